// Byte blocks: copy, fill, compare, scan, and a few bit helpers. Lengths are in bytes.
#pragma once

#include "uefi/Base.h"

// Each returns its first argument. MemCopy handles any overlap; same address or length 0
// returns at once.
VOID* MemCopy(VOID* Destination, const VOID* Source, UINTN Length);
// The copy without the shortcuts: Length >= 1 and different addresses.
VOID* MemCopyRaw(VOID* Destination, const VOID* Source, UINTN Length);
VOID* MemFill(VOID* Buffer, UINTN Length, UINT8 Value);
// Stores Length / 2 copies of Value.
VOID* MemFill16(VOID* Buffer, UINTN Length, UINT16 Value);
VOID* MemZero(VOID* Buffer, UINTN Length);

// 0 when equal, else the first differing byte of A minus that of B (unsigned bytes).
INTN MemCompare(const VOID* A, const VOID* B, UINTN Length);
// The compare without the shortcuts: Length >= 1.
INTN MemCompareRaw(const VOID* A, const VOID* B, UINTN Length);
// First byte equal to Value, NULL when none (and for Length 0).
VOID* MemFindByte(const VOID* Buffer, UINTN Length, UINT8 Value);
// TRUE when every byte is 0; Length 0 gives TRUE.
BOOLEAN MemIsZero(const VOID* Buffer, UINTN Length);
// Wrap-around sum of the Length / 4 32-bit words.
UINT32 Sum32(const VOID* Buffer, UINTN Length);

UINT32 ByteOrderReverse32(UINT32 Value);
// Index of the highest set bit, -1 for 0.
INTN HighestSetBit64(UINT64 Value);
// Largest power of two not above Value, 0 for 0.
UINT64 PowerOfTwoFloor64(UINT64 Value);

// The slot of a pointer in an open-addressed table of Size slots (a power of two): its bits
// mixed so that aligned pointers spread over every slot.
inline UINTN PointerSlot(const VOID* Pointer, UINTN Size) {
  UINT64 v = reinterpret_cast<UINT64>(Pointer);
  v ^= v >> 33;
  v *= 0xff51afd7ed558ccdULL;
  v ^= v >> 33;
  return static_cast<UINTN>(v & (Size - 1));
}
