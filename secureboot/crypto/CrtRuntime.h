// The run-time routines the crypto library expects of its platform, over UEFI pool memory and
// the firmware clock. The C library of the crypto library (libc/) maps malloc, free, realloc,
// memset, qsort and its clock onto these.
#pragma once

#include "uefi/Base.h"

// In front of every block handed out: "cmhd" and the size the caller asked for.
struct CrtAllocationHeader {
  UINT32 Signature;
  UINT32 Reserved;
  UINT64 Size;
};
static_assert(sizeof(CrtAllocationHeader) == 16 && offsetof(CrtAllocationHeader, Size) == 8);
inline constexpr UINT32 kCrtAllocationSignature = Signature32('c', 'm', 'h', 'd');

extern "C" {
// NULL for Size 0 or when the pool is exhausted.
VOID* CrtMalloc(UINTN Size);
// NULL does nothing.
VOID CrtFree(VOID* Pointer);
// NULL Pointer acts as CrtMalloc, NewSize 0 frees and gives NULL; otherwise a new block holding
// the smaller of the two sizes' bytes. When it cannot be allocated: NULL, the old block kept.
VOID* CrtRealloc(VOID* Pointer, UINTN NewSize);
// Byte by byte; OpenSSL's clearing of secrets calls it through a volatile pointer.
VOID* CrtMemset(VOID* Pointer, int Value, UINTN Count);
// Seconds since 1970-01-01 00:00:00 UTC from GetTime, also stored at Out when not NULL. 0 when
// the clock fails or reads a date before 1970 or outside the calendar.
UINT32 CrtTime(UINT32* Out);
// In place, not stable. Without memory for its one temporary element it leaves Base as it is.
VOID CrtQuickSort(VOID* Base, UINTN Count, UINTN ElementSize, int (*Compare)(const void*, const void*));
}
