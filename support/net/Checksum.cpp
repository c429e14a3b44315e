#include "support/net/Checksum.h"

namespace {

// An unaligned little-endian 64-bit load; the compiler makes it one move.
inline UINT64 Load64(const UINT8* p) {
  UINT64 word;
  __builtin_memcpy(&word, p, sizeof(word));
  return word;
}

UINT16 Fold(UINT64 sum) {
  sum = (sum & 0xFFFFFFFF) + (sum >> 32);
  sum = (sum & 0xFFFFFFFF) + (sum >> 32);
  sum = (sum & 0xFFFF) + (sum >> 16);
  sum = (sum & 0xFFFF) + (sum >> 16);
  sum = (sum & 0xFFFF) + (sum >> 16);
  return UINT16(sum);
}

}  // namespace

UINT16 BlockChecksum(const VOID* Bytes, UINTN Length) {
  if (Bytes == nullptr) return 0;
  const UINT8* p = static_cast<const UINT8*>(Bytes);
  // Little-endian 64-bit words summed and folded give the sum of the 16-bit words in memory
  // order (RFC 1071, section 2). Each lane counts its carries out of bit 63 apart; since
  // 2^64 is 1 modulo 0xFFFF, a carry is worth 1 at the end.
  UINT64 sum[4] = {}, carry[4] = {};
  for (; Length >= 32; p += 32, Length -= 32) {
    for (int k = 0; k < 4; ++k) {
      UINT64 word = Load64(p + 8 * k);
      sum[k] += word;
      carry[k] += sum[k] < word;
    }
  }
  for (; Length >= 8; p += 8, Length -= 8) {
    UINT64 word = Load64(p);
    sum[0] += word;
    carry[0] += sum[0] < word;
  }
  UINT64 tail = 0;
  for (; Length >= 2; p += 2, Length -= 2) tail += UINT64(p[0]) | UINT64(p[1]) << 8;
  if (Length == 1) tail += p[0];
  UINT64 total = Fold(tail);
  for (int k = 0; k < 4; ++k) total += UINT64(Fold(sum[k])) + Fold(carry[k]);
  return Fold(total);
}

UINT16 ChecksumAdd(UINT16 A, UINT16 B) {
  UINT32 sum = UINT32(A) + B;
  return UINT16((sum & 0xFFFF) + (sum >> 16));
}

UINT16 PacketBufferChecksum(const PacketBuffer* Buffer) {
  if (Buffer == nullptr) return 0;
  UINT16 sum = 0;
  UINT32 offset = 0;
  for (UINT32 i = 0; i < Buffer->SegmentCount; ++i) {
    const PacketBufferSegment& segment = Buffer->Segments[i];
    if (segment.Size == 0) continue;
    UINT16 part = BlockChecksum(segment.Head, segment.Size);
    // A block that starts at an odd offset has its bytes in the other halves of the words.
    if ((offset & 1) != 0) part = UINT16(part << 8 | part >> 8);
    sum = ChecksumAdd(sum, part);
    offset += segment.Size;
  }
  return sum;
}

UINTN Ipv4AddressClass(UINT32 Address) {
  if ((Address & 0x80000000) == 0) return 1;
  if ((Address & 0xC0000000) == 0x80000000) return 2;
  if ((Address & 0xE0000000) == 0xC0000000) return 3;
  if ((Address & 0xF0000000) == 0xE0000000) return 4;
  return 5;
}

UINT32 Ipv4PrefixMask(UINTN PrefixLength) {
  if (PrefixLength == 0) return 0;
  if (PrefixLength >= 32) return 0xFFFFFFFF;
  return ~((UINT32(1) << (32 - PrefixLength)) - 1);
}

UINTN Ipv4PrefixLength(UINT32 Mask) {
  for (UINTN length = 0; length <= 32; ++length)
    if (Ipv4PrefixMask(length) == Mask) return length;
  return 33;
}

BOOLEAN Ipv4IsUnicastAddress(UINT32 Address, UINT32 Mask) {
  if (Address == 0 || Address == 0xFFFFFFFF) return FALSE;
  if (Mask == 0xFFFFFFFE) return TRUE;
  UINT32 host = Address & ~Mask;
  return host != 0 && host != ~Mask;
}
