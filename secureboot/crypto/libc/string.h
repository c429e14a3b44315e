/* The C library of the crypto library: string and memory routines over the support library's
   (CrtLibc.cpp), memset over CrtMemset. Names are macros so that a host build never replaces
   the process's own C library. */
#ifndef FW_CRT_STRING_H
#define FW_CRT_STRING_H
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
void *CrtMemcpy(void *Destination, const void *Source, size_t Count);
void *CrtMemmove(void *Destination, const void *Source, size_t Count);
void *CrtMemset(void *Buffer, int Value, size_t Count);
int CrtMemcmp(const void *A, const void *B, size_t Count);
void *CrtMemchr(const void *Buffer, int Value, size_t Count);
size_t CrtStrlen(const char *Text);
int CrtStrcmp(const char *A, const char *B);
int CrtStrncmp(const char *A, const char *B, size_t Count);
char *CrtStrchr(const char *Text, int Char);
char *CrtStrrchr(const char *Text, int Char);
char *CrtStrncpy(char *Destination, const char *Source, size_t Count);
#ifdef __cplusplus
}
#endif
#define memcpy CrtMemcpy
#define memmove CrtMemmove
#define memset CrtMemset
#define memcmp CrtMemcmp
#define memchr CrtMemchr
#define strlen CrtStrlen
#define strcmp CrtStrcmp
#define strncmp CrtStrncmp
#define strchr CrtStrchr
#define strrchr CrtStrrchr
#define strncpy CrtStrncpy
#endif
