/*
 * Copies, fills, compares and scans byte blocks. Copy, byte fill, compare and zero test go eight
 * bytes at a time and finish the remainder byte by byte. The load and store helpers go through
 * __builtin_memcpy, so they need no aligned pointers. MemCopy and MemCompare settle the trivial
 * cases and hand the rest to their Raw forms, which rely on that.
 */
#include "support/base/Memory.h"

namespace {

inline UINT64 Load64(const UINT8* p) {
  UINT64 v;
  __builtin_memcpy(&v, p, 8);  // unaligned-safe single move
  return v;
}
inline void Store64(UINT8* p, UINT64 v) { __builtin_memcpy(p, &v, 8); }
inline UINT32 Load32(const UINT8* p) {
  UINT32 v;
  __builtin_memcpy(&v, p, 4);
  return v;
}

}  // namespace

// Length 0 would make Length - 1 wrap in the direction test, hence the rule that Length is at
// least 1.
VOID* MemCopyRaw(VOID* Destination, const VOID* Source, UINTN Length) {
  auto* d = static_cast<UINT8*>(Destination);
  auto* s = static_cast<const UINT8*>(Source);
  auto da = reinterpret_cast<UINTN>(d);
  auto sa = reinterpret_cast<UINTN>(s);
  // Forward is safe when the source starts at or after the destination, or ends below it.
  if (sa >= da || sa + (Length - 1) < da) {
    while (Length >= 8) {
      Store64(d, Load64(s));
      d += 8;
      s += 8;
      Length -= 8;
    }
    while (Length-- != 0) *d++ = *s++;
  } else {
    // The destination starts inside the source, so copying runs from the end down. With the
    // destination 3 above the source and Length 10, bytes 2-9 move first, then 1 and 0, each read
    // before it is overwritten.
    while (Length >= 8) {
      Length -= 8;
      Store64(d + Length, Load64(s + Length));
    }
    while (Length-- != 0) d[Length] = s[Length];
  }
  return Destination;
}

VOID* MemCopy(VOID* Destination, const VOID* Source, UINTN Length) {
  if (Length == 0 || Destination == Source) return Destination;
  return MemCopyRaw(Destination, Source, Length);
}

VOID* MemFill(VOID* Buffer, UINTN Length, UINT8 Value) {
  auto* d = static_cast<UINT8*>(Buffer);
  // The multiplication repeats the byte in all eight places: 0x5A gives 0x5A5A5A5A5A5A5A5A.
  UINT64 word = 0x0101010101010101ULL * Value;
  while (Length >= 8) {
    Store64(d, word);
    d += 8;
    Length -= 8;
  }
  while (Length-- != 0) *d++ = Value;
  return Buffer;
}

VOID* MemFill16(VOID* Buffer, UINTN Length, UINT16 Value) {
  auto* d = static_cast<UINT8*>(Buffer);
  for (UINTN n = Length / 2; n != 0; --n, d += 2) __builtin_memcpy(d, &Value, 2);
  return Buffer;
}

VOID* MemZero(VOID* Buffer, UINTN Length) { return MemFill(Buffer, Length, 0); }

INTN MemCompareRaw(const VOID* A, const VOID* B, UINTN Length) {
  auto* a = static_cast<const UINT8*>(A);
  auto* b = static_cast<const UINT8*>(B);
  // Stops at the first unequal word without consuming it, so the byte loop below finds the
  // difference in memory order whatever the machine's byte order.
  while (Length >= 8 && Load64(a) == Load64(b)) {
    a += 8;
    b += 8;
    Length -= 8;
  }
  for (; Length != 0; --Length, ++a, ++b)
    if (*a != *b) return INTN(*a) - INTN(*b);
  return 0;
}

INTN MemCompare(const VOID* A, const VOID* B, UINTN Length) {
  if (Length == 0 || A == B) return 0;
  return MemCompareRaw(A, B, Length);
}

VOID* MemFindByte(const VOID* Buffer, UINTN Length, UINT8 Value) {
  // Length 0 finds nothing rather than reading one byte past the block.
  auto* p = static_cast<const UINT8*>(Buffer);
  for (; Length != 0; --Length, ++p)
    if (*p == Value) return const_cast<UINT8*>(p);
  return nullptr;
}

BOOLEAN MemIsZero(const VOID* Buffer, UINTN Length) {
  auto* p = static_cast<const UINT8*>(Buffer);
  for (; Length >= 8; Length -= 8, p += 8)
    if (Load64(p) != 0) return FALSE;
  for (; Length != 0; --Length, ++p)
    if (*p != 0) return FALSE;
  return TRUE;
}

UINT32 Sum32(const VOID* Buffer, UINTN Length) {
  auto* p = static_cast<const UINT8*>(Buffer);
  UINT32 sum = 0;
  for (UINTN n = Length / 4; n != 0; --n, p += 4) sum += Load32(p);
  return sum;
}

UINT32 ByteOrderReverse32(UINT32 Value) { return __builtin_bswap32(Value); }

// __builtin_clzll is undefined for 0, hence the separate case; 1000 has 54 leading zeros and gives
// 9.
INTN HighestSetBit64(UINT64 Value) { return Value == 0 ? -1 : 63 - __builtin_clzll(Value); }

UINT64 PowerOfTwoFloor64(UINT64 Value) { return Value == 0 ? 0 : UINT64(1) << HighestSetBit64(Value); }
