/* Allocation and sorting for the crypto library: the driver's run-time routines. */
#ifndef FW_CRT_STDLIB_H
#define FW_CRT_STDLIB_H
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
void *CrtMalloc(size_t Size);
void CrtFree(void *Pointer);
void *CrtRealloc(void *Pointer, size_t NewSize);
void CrtQuickSort(void *Base, size_t Count, size_t ElementSize, int (*Compare)(const void *, const void *));
#ifdef __cplusplus
}
#endif
#define malloc CrtMalloc
#define free CrtFree
#define realloc CrtRealloc
#define qsort CrtQuickSort
#endif
