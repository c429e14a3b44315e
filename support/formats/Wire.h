// Network wire headers as packed records of bytes: every multi-byte field is kept in network
// byte order and read or written only through its accessors, so no caller swaps bytes.
// Records are byte arrays (alignment 1), so a view may sit at any offset of a frame.
#pragma once

#include "support/formats/Bytes.h"

namespace formats {

inline constexpr UINT16 kEtherTypeIpv4 = 0x0800;
inline constexpr UINT16 kEtherTypeArp = 0x0806;
inline constexpr UINT16 kEtherTypeIpv6 = 0x86DD;
inline constexpr UINT8 kIpProtocolIcmp = 1;
inline constexpr UINT8 kIpProtocolIgmp = 2;
inline constexpr UINT8 kIpProtocolTcp = 6;
inline constexpr UINT8 kIpProtocolUdp = 17;

// A big-endian field of N bytes.
struct Be16Field {
  UINT8 Bytes[2];
  UINT16 Get() const { return GetBe16(Bytes); }
  VOID Set(UINT16 V) { PutBe16(Bytes, V); }
};
struct Be32Field {
  UINT8 Bytes[4];
  UINT32 Get() const { return GetBe32(Bytes); }
  VOID Set(UINT32 V) { PutBe32(Bytes, V); }
};
static_assert(sizeof(Be16Field) == 2 && alignof(Be16Field) == 1);
static_assert(sizeof(Be32Field) == 4 && alignof(Be32Field) == 1);

struct EthernetHeader {
  UINT8 Destination[6];
  UINT8 Source[6];
  Be16Field EtherType;
  UINT16 Type() const { return EtherType.Get(); }
  VOID SetType(UINT16 V) { EtherType.Set(V); }
};
static_assert(sizeof(EthernetHeader) == 14);
static_assert(offsetof(EthernetHeader, Source) == 6 && offsetof(EthernetHeader, EtherType) == 12);

// ARP for Ethernet and IPv4 (RFC 826).
inline constexpr UINT16 kArpHardwareEthernet = 1;
inline constexpr UINT16 kArpRequest = 1;
inline constexpr UINT16 kArpReply = 2;
struct ArpPacket {
  Be16Field HardwareType;
  Be16Field ProtocolType;
  UINT8 HardwareLength;
  UINT8 ProtocolLength;
  Be16Field Operation;
  UINT8 SenderHardware[6];
  UINT8 SenderProtocol[4];
  UINT8 TargetHardware[6];
  UINT8 TargetProtocol[4];
};
static_assert(sizeof(ArpPacket) == 28);
static_assert(offsetof(ArpPacket, Operation) == 6 && offsetof(ArpPacket, SenderHardware) == 8 &&
              offsetof(ArpPacket, SenderProtocol) == 14 && offsetof(ArpPacket, TargetHardware) == 18 &&
              offsetof(ArpPacket, TargetProtocol) == 24);

// IPv4 (RFC 791): the fixed 20 bytes; options follow up to HeaderLength().
struct Ipv4Header {
  UINT8 VersionAndLength;
  UINT8 TypeOfService;
  Be16Field TotalLength;
  Be16Field Identification;
  Be16Field FlagsAndFragment;
  UINT8 TimeToLive;
  UINT8 Protocol;
  Be16Field Checksum;
  UINT8 Source[4];
  UINT8 Destination[4];
  UINT8 Version() const { return UINT8(VersionAndLength >> 4); }
  UINT32 HeaderLength() const { return UINT32(VersionAndLength & 0x0F) * 4; }  // bytes
  VOID SetVersionAndLength(UINT8 Version, UINT32 HeaderBytes) {
    VersionAndLength = UINT8(Version << 4 | ((HeaderBytes / 4) & 0x0F));
  }
  BOOLEAN DontFragment() const { return (FlagsAndFragment.Get() & 0x4000) != 0; }
  BOOLEAN MoreFragments() const { return (FlagsAndFragment.Get() & 0x2000) != 0; }
  UINT32 FragmentOffset() const { return UINT32(FlagsAndFragment.Get() & 0x1FFF) * 8; }  // bytes
};
static_assert(sizeof(Ipv4Header) == 20);
static_assert(offsetof(Ipv4Header, TotalLength) == 2 && offsetof(Ipv4Header, TimeToLive) == 8 &&
              offsetof(Ipv4Header, Protocol) == 9 && offsetof(Ipv4Header, Checksum) == 10 &&
              offsetof(Ipv4Header, Source) == 12 && offsetof(Ipv4Header, Destination) == 16);

// ICMP (RFC 792): echo messages use the rest of the header as identifier and sequence.
inline constexpr UINT8 kIcmpEchoReply = 0;
inline constexpr UINT8 kIcmpEchoRequest = 8;
struct IcmpHeader {
  UINT8 Type;
  UINT8 Code;
  Be16Field Checksum;
  Be16Field Identifier;
  Be16Field Sequence;
};
static_assert(sizeof(IcmpHeader) == 8);
static_assert(offsetof(IcmpHeader, Checksum) == 2 && offsetof(IcmpHeader, Identifier) == 4 &&
              offsetof(IcmpHeader, Sequence) == 6);

// IGMP version 2 (RFC 2236); a version 1 report has the same layout.
inline constexpr UINT8 kIgmpMembershipQuery = 0x11;
inline constexpr UINT8 kIgmpV1Report = 0x12;
inline constexpr UINT8 kIgmpV2Report = 0x16;
inline constexpr UINT8 kIgmpLeaveGroup = 0x17;
struct IgmpHeader {
  UINT8 Type;
  UINT8 MaxResponseTime;  // tenths of a second
  Be16Field Checksum;
  UINT8 Group[4];
};
static_assert(sizeof(IgmpHeader) == 8);
static_assert(offsetof(IgmpHeader, Checksum) == 2 && offsetof(IgmpHeader, Group) == 4);

// UDP (RFC 768).
struct UdpHeader {
  Be16Field SourcePort;
  Be16Field DestinationPort;
  Be16Field Length;
  Be16Field Checksum;
};
static_assert(sizeof(UdpHeader) == 8);
static_assert(offsetof(UdpHeader, DestinationPort) == 2 && offsetof(UdpHeader, Length) == 4 &&
              offsetof(UdpHeader, Checksum) == 6);

// The record at Offset of Bytes when all of it is there, else nullptr.
template <class T>
const T* WireAt(ByteView Bytes, UINT64 Offset) {
  static_assert(alignof(T) == 1, "wire records are byte arrays");
  return Bytes.Has(Offset, sizeof(T)) ? reinterpret_cast<const T*>(Bytes.Data() + Offset) : nullptr;
}
template <class T>
T* WireAt(VOID* Bytes, UINT64 Size, UINT64 Offset) {
  static_assert(alignof(T) == 1, "wire records are byte arrays");
  return Offset <= Size && sizeof(T) <= Size - Offset ? reinterpret_cast<T*>(static_cast<UINT8*>(Bytes) + Offset)
                                                      : nullptr;
}

}  // namespace formats
