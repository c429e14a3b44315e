// Internet checksums (RFC 1071) over flat blocks and packet buffers, and IPv4 address
// classification. Addresses and masks are 32-bit values in host byte order.
#pragma once

#include "support/net/PacketBuffer.h"

// The 16-bit one's-complement sum of the block read as 16-bit words in memory order, carries
// folded in, not complemented; an odd last byte counts as a word whose other byte is 0. A
// header holding a correct checksum sums to 0xFFFF.
UINT16 BlockChecksum(const VOID* Bytes, UINTN Length);
// The same sum over the buffer's data, segment by segment.
UINT16 PacketBufferChecksum(const PacketBuffer* Buffer);
// Adds two partial sums with the end-around carry.
UINT16 ChecksumAdd(UINT16 A, UINT16 B);

// 1 (class A) to 5 (class E) from the leading bits.
UINTN Ipv4AddressClass(UINT32 Address);
// Leading one bits of a contiguous mask (0 to 32); 33 when the mask is not contiguous.
UINTN Ipv4PrefixLength(UINT32 Mask);
// The contiguous mask of a prefix length (0 to 32; anything longer gives the /32 mask).
UINT32 Ipv4PrefixMask(UINTN PrefixLength);
// FALSE for 0.0.0.0 and 255.255.255.255; TRUE under a 31-bit mask; otherwise TRUE when the
// host part is neither all zeros nor all ones (so nothing under a 32-bit mask).
BOOLEAN Ipv4IsUnicastAddress(UINT32 Address, UINT32 Mask);
