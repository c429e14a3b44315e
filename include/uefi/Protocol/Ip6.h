// EFI_IP6_PROTOCOL and its service binding (UEFI specification, section 29.3), slot for slot.
// The mode data is only passed through here: no user of ours reads it.
#pragma once

#include "uefi/Protocol/ManagedNetwork.h"
#include "uefi/Protocol/ServiceBinding.h"
#include "uefi/Protocol/SimpleNetwork.h"

// Declares the IPv6 driver's function table and the structures that pass through it. A caller
// creates an instance through the service binding, applies a configuration, and then queues
// completion tokens with Transmit or Receive. The token's event reports the end of a request, and
// the union in the token points to its data. Mode data stays an incomplete type, so code here can
// pass a pointer to it but cannot allocate or read one.
struct EFI_IP6_MODE_DATA;

// Four single bytes and two 16-byte addresses reach offset 36; the two bytes after them and two of
// padding place FlowLabel at 40.
struct EFI_IP6_CONFIG_DATA {
  UINT8 DefaultProtocol;
  BOOLEAN AcceptAnyProtocol;
  BOOLEAN AcceptIcmpErrors;
  BOOLEAN AcceptPromiscuous;
  EFI_IPv6_ADDRESS DestinationAddress;
  EFI_IPv6_ADDRESS StationAddress;
  UINT8 TrafficClass;
  UINT8 HopLimit;
  UINT32 FlowLabel;
  UINT32 ReceiveTimeout;
  UINT32 TransmitTimeout;
};
static_assert(sizeof(EFI_IP6_CONFIG_DATA) == 52);
static_assert(offsetof(EFI_IP6_CONFIG_DATA, StationAddress) == 20);
static_assert(offsetof(EFI_IP6_CONFIG_DATA, FlowLabel) == 40);

// The header as it lies on the wire: multi-byte fields in network byte order.
#pragma pack(push, 1)
struct EFI_IP6_HEADER {
  // The traffic class and flow label straddle byte borders, so each is split, with the low half of
  // a byte declared first. Traffic class 0xB8 gives TrafficClassH 0xB and TrafficClassL 0x8,
  // making the first byte 0x6B.
  UINT8 TrafficClassH : 4;
  UINT8 Version : 4;
  UINT8 FlowLabelH : 4;
  UINT8 TrafficClassL : 4;
  // Lower 16 bits of the 20-bit flow label, in network order: label 0x12345 is FlowLabelH 1 and
  // 0x2345 here.
  UINT16 FlowLabelL;
  // Leaves out the fixed 40-byte header but includes extension headers, unlike the IPv4
  // TotalLength.
  UINT16 PayloadLength;
  UINT8 NextHeader;
  UINT8 HopLimit;
  EFI_IPv6_ADDRESS SourceAddress;
  EFI_IPv6_ADDRESS DestinationAddress;
};
#pragma pack(pop)
static_assert(sizeof(EFI_IP6_HEADER) == 40);

struct EFI_IP6_FRAGMENT_DATA {
  UINT32 FragmentLength;
  VOID* FragmentBuffer;
};
static_assert(sizeof(EFI_IP6_FRAGMENT_DATA) == 16);

struct EFI_IP6_RECEIVE_DATA {
  EFI_TIME TimeStamp;
  EFI_EVENT RecycleSignal;  // signalled by the receiver when it is done with the data
  UINT32 HeaderLength;
  EFI_IP6_HEADER* Header;
  UINT32 DataLength;
  UINT32 FragmentCount;
  // Holds FragmentCount elements despite the declared one: three fragments take 48 + 3 * 16 = 96
  // bytes.
  EFI_IP6_FRAGMENT_DATA FragmentTable[1];
};
static_assert(sizeof(EFI_IP6_RECEIVE_DATA) == 64);
static_assert(offsetof(EFI_IP6_RECEIVE_DATA, FragmentTable) == 48);

// Two bytes of padding after HopLimit align FlowLabel at offset 4, which gives the 8 bytes
// asserted below.
struct EFI_IP6_OVERRIDE_DATA {
  UINT8 Protocol;
  UINT8 HopLimit;
  UINT32 FlowLabel;
};
static_assert(sizeof(EFI_IP6_OVERRIDE_DATA) == 8);

struct EFI_IP6_TRANSMIT_DATA {
  EFI_IPv6_ADDRESS DestinationAddress;
  EFI_IP6_OVERRIDE_DATA* OverrideData;
  UINT32 ExtHdrsLength;
  VOID* ExtHdrs;
  // Names the protocol of what follows; with extension headers present, it is the type of the
  // first one.
  UINT8 NextHeader;
  UINT32 DataLength;
  UINT32 FragmentCount;
  // Starts at 56 and not 52, because the pointer inside each element needs 8-byte alignment.
  // Compute sizes from this offset: two fragments need 56 + 2 * 16 = 88 bytes.
  EFI_IP6_FRAGMENT_DATA FragmentTable[1];
};
static_assert(sizeof(EFI_IP6_TRANSMIT_DATA) == 72);
static_assert(offsetof(EFI_IP6_TRANSMIT_DATA, DataLength) == 44);
static_assert(offsetof(EFI_IP6_TRANSMIT_DATA, FragmentTable) == 56);

// Must stay valid until Event is signalled, since the driver writes Status and, for a receive,
// RxData into it.
struct EFI_IP6_COMPLETION_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  union {
    EFI_IP6_RECEIVE_DATA* RxData;
    EFI_IP6_TRANSMIT_DATA* TxData;
  } Packet;
};
static_assert(sizeof(EFI_IP6_COMPLETION_TOKEN) == 24);

struct EFI_IP6_PROTOCOL {
  EFI_STATUS(EFIAPI* GetModeData)(EFI_IP6_PROTOCOL* This, EFI_IP6_MODE_DATA* Ip6ModeData,
                                  EFI_MANAGED_NETWORK_CONFIG_DATA* MnpConfigData, EFI_SIMPLE_NETWORK_MODE* SnpModeData);
  EFI_STATUS(EFIAPI* Configure)(EFI_IP6_PROTOCOL* This, EFI_IP6_CONFIG_DATA* Ip6ConfigData);
  EFI_STATUS(EFIAPI* Groups)(EFI_IP6_PROTOCOL* This, BOOLEAN JoinFlag, EFI_IPv6_ADDRESS* GroupAddress);
  // Takes a prefix length where the IPv4 call takes a subnet mask; 64 matches the first 8 bytes of
  // Destination.
  EFI_STATUS(EFIAPI* Routes)(EFI_IP6_PROTOCOL* This, BOOLEAN DeleteRoute, EFI_IPv6_ADDRESS* Destination,
                             UINT8 PrefixLength, EFI_IPv6_ADDRESS* GatewayAddress);
  // Timeout is in units of 100 ns, with 0 meaning that the entry does not expire. Override decides
  // whether an existing entry for the same address may be replaced.
  EFI_STATUS(EFIAPI* Neighbors)(EFI_IP6_PROTOCOL* This, BOOLEAN DeleteFlag, EFI_IPv6_ADDRESS* TargetIp6Address,
                                EFI_MAC_ADDRESS* TargetLinkAddress, UINT32 Timeout, BOOLEAN Override);
  EFI_STATUS(EFIAPI* Transmit)(EFI_IP6_PROTOCOL* This, EFI_IP6_COMPLETION_TOKEN* Token);
  EFI_STATUS(EFIAPI* Receive)(EFI_IP6_PROTOCOL* This, EFI_IP6_COMPLETION_TOKEN* Token);
  EFI_STATUS(EFIAPI* Cancel)(EFI_IP6_PROTOCOL* This, EFI_IP6_COMPLETION_TOKEN* Token);
  EFI_STATUS(EFIAPI* Poll)(EFI_IP6_PROTOCOL* This);
};
static_assert(sizeof(EFI_IP6_PROTOCOL) == 72);

// The service binding has no type of its own; this tag ties its GUID to the common shape.
struct EFI_IP6_SERVICE_BINDING_PROTOCOL : EFI_SERVICE_BINDING_PROTOCOL {};

inline constexpr EFI_GUID EFI_IP6_SERVICE_BINDING_PROTOCOL_GUID = {0xec835dd3, 0xfe0f, 0x617b, {0xa6, 0x21, 0xb3, 0x50, 0xc3, 0xe1, 0x33, 0x88}};
inline constexpr EFI_GUID EFI_IP6_PROTOCOL_GUID = {0x2c8759d5, 0x5c2d, 0x66ef, {0x92, 0x5f, 0xb6, 0x6c, 0x10, 0x19, 0x57, 0xe2}};
EFI_GUID_OF(EFI_IP6_SERVICE_BINDING_PROTOCOL, EFI_IP6_SERVICE_BINDING_PROTOCOL_GUID);
EFI_GUID_OF(EFI_IP6_PROTOCOL, EFI_IP6_PROTOCOL_GUID);
