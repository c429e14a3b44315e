/*
 * Gives the crypto library its heap, fill, clock and sort routines on top of UEFI pool memory and
 * the runtime services' GetTime. Each block carries a 16-byte header in front of the pointer
 * handed out: realloc reads the old size from it, and free steps back over it to reach the pool
 * block. A pointer given to free or realloc must therefore come from these allocators. The sort
 * borrows its one temporary element from the same place.
 */
#include "secureboot/crypto/CrtRuntime.h"

#include "support/base/Memory.h"
#include "support/uefi/UefiLib.h"

namespace {

constexpr UINT32 kSecondsPerDay = 86400;

// Days before each month, common and leap year; the last column is the year's length.
constexpr UINT32 kDaysBeforeMonth[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

BOOLEAN IsLeapYear(UINT32 Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; }

// A block with its header for Size bytes (Size + 16 must not wrap).
VOID* AllocateWithHeader(UINTN Size) {
  // Compares with the maximum minus 16 because the sum itself could wrap: a Size of the maximum
  // minus 8 would ask the pool for 7 bytes.
  if (Size > ~UINTN(0) - sizeof(CrtAllocationHeader)) return nullptr;
  auto* Header = static_cast<CrtAllocationHeader*>(PoolAllocateBootData(Size + sizeof(CrtAllocationHeader)));
  if (Header == nullptr) return nullptr;
  Header->Signature = kCrtAllocationSignature;
  Header->Reserved = 0;
  Header->Size = Size;
  return Header + 1;
}

CrtAllocationHeader* HeaderOf(VOID* Pointer) { return static_cast<CrtAllocationHeader*>(Pointer) - 1; }

VOID Exchange(UINT8* A, UINT8* B, UINTN Size, UINT8* Temporary) {
  MemCopy(Temporary, A, Size);
  MemCopy(A, B, Size);
  MemCopy(B, Temporary, Size);
}

// Last-element pivot. The smaller part is sorted by recursion and the larger one by the loop,
// so the depth stays within log2(Count) even on sorted input.
VOID QuickSortWorker(UINT8* Base, UINTN Count, UINTN ElementSize, int (*Compare)(const void*, const void*),
                     UINT8* Temporary) {
  while (Count > 1 && ElementSize != 0) {
    UINT8* Pivot = Base + (Count - 1) * ElementSize;
    UINTN Store = 0;
    for (UINTN I = 0; I + 1 < Count; ++I) {
      UINT8* Element = Base + I * ElementSize;
      if (Compare(Element, Pivot) <= 0) {
        if (Store != I) Exchange(Base + Store * ElementSize, Element, ElementSize, Temporary);
        ++Store;
      }
    }
    if (Store != Count - 1) Exchange(Base + Store * ElementSize, Pivot, ElementSize, Temporary);
    const UINTN Before = Store, After = Count - Store - 1;
    if (Before < After) {
      QuickSortWorker(Base, Before, ElementSize, Compare, Temporary);
      Base += (Store + 1) * ElementSize;
      Count = After;
    } else {
      QuickSortWorker(Base + (Store + 1) * ElementSize, After, ElementSize, Compare, Temporary);
      Count = Before;
    }
  }
}

}  // namespace

extern "C" {

VOID* CrtMalloc(UINTN Size) { return Size == 0 ? nullptr : AllocateWithHeader(Size); }

VOID CrtFree(VOID* Pointer) {
  if (Pointer != nullptr) PoolFree(HeaderOf(Pointer));
}

VOID* CrtRealloc(VOID* Pointer, UINTN NewSize) {
  if (Pointer == nullptr) return CrtMalloc(NewSize);
  if (NewSize == 0) {
    CrtFree(Pointer);
    return nullptr;
  }
  VOID* Block = AllocateWithHeader(NewSize);
  if (Block == nullptr) return nullptr;
  const UINT64 OldSize = HeaderOf(Pointer)->Size;
  // The smaller size bounds both the read from the old block and the write to the new one: growing
  // 4 bytes to 10 copies 4.
  MemCopy(Block, Pointer, OldSize < NewSize ? UINTN(OldSize) : NewSize);
  CrtFree(Pointer);
  return Block;
}

VOID* CrtMemset(VOID* Pointer, int Value, UINTN Count) {
  volatile UINT8* Byte = static_cast<volatile UINT8*>(Pointer);
  // Volatile writes may not be dropped by the compiler, even when the memory is freed right after.
  for (UINTN I = 0; I < Count; ++I) Byte[I] = UINT8(Value);
  return Pointer;
}

UINT32 CrtTime(UINT32* Out) {
  EFI_TIME Now = {};
  UINT32 Seconds = 0;
  // An unreadable clock, or a date the sums below cannot count, gives the epoch.
  if (gImage.RuntimeServices != nullptr && !EFI_ERROR(gImage.RuntimeServices->GetTime(&Now, nullptr)) &&
      Now.Year >= 1970 && Now.Month >= 1 && Now.Month <= 12) {
    // For 1972-03-01 the loop adds 2 * 365 days and the month row for leap years 60 more: 790
    // days, or 68256000 seconds.
    for (UINT32 Year = 1970; Year < Now.Year; ++Year) Seconds += kSecondsPerDay * kDaysBeforeMonth[IsLeapYear(Year)][12];
    // TimeZone is in minutes and is added to local time to reach UTC. A negative zone becomes a
    // large unsigned value whose wrapping addition subtracts.
    if (Now.TimeZone != EFI_UNSPECIFIED_TIMEZONE) Seconds += UINT32(INT32(Now.TimeZone) * 60);
    Seconds += kSecondsPerDay * kDaysBeforeMonth[IsLeapYear(Now.Year)][Now.Month - 1];
    if (Now.Day != 0) Seconds += (UINT32(Now.Day) - 1) * kSecondsPerDay;
    Seconds += UINT32(Now.Hour) * 3600 + UINT32(Now.Minute) * 60 + Now.Second;
  }
  if (Out != nullptr) *Out = Seconds;
  return Seconds;
}

VOID CrtQuickSort(VOID* Base, UINTN Count, UINTN ElementSize, int (*Compare)(const void*, const void*)) {
  if (Base == nullptr || Compare == nullptr || Count < 2 || ElementSize == 0) return;
  auto* Temporary = static_cast<UINT8*>(AllocateWithHeader(ElementSize));
  if (Temporary == nullptr) return;
  QuickSortWorker(static_cast<UINT8*>(Base), Count, ElementSize, Compare, Temporary);
  CrtFree(Temporary);
}

}  // extern "C"
