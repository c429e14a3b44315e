// EFI_IP4_PROTOCOL and its service binding (UEFI specification, section 28.3), slot for slot.
#pragma once

#include "uefi/Protocol/ManagedNetwork.h"
#include "uefi/Protocol/ServiceBinding.h"
#include "uefi/Protocol/SimpleNetwork.h"

// ICMP errors reported in completion tokens of the IPv4 and TCP4 protocols.
inline constexpr EFI_STATUS EFI_NETWORK_UNREACHABLE = EncodeError(100);
inline constexpr EFI_STATUS EFI_HOST_UNREACHABLE = EncodeError(101);
inline constexpr EFI_STATUS EFI_PROTOCOL_UNREACHABLE = EncodeError(102);
inline constexpr EFI_STATUS EFI_PORT_UNREACHABLE = EncodeError(103);

// The ten one-byte members and two addresses take 18 bytes, so two bytes of padding bring
// ReceiveTimeout to offset 20. Adding a member would break the binary layout shared with the
// firmware.
struct EFI_IP4_CONFIG_DATA {
  UINT8 DefaultProtocol;
  BOOLEAN AcceptAnyProtocol;
  BOOLEAN AcceptIcmpErrors;
  BOOLEAN AcceptBroadcast;
  BOOLEAN AcceptPromiscuous;
  // When TRUE, the instance uses the interface's default address, and StationAddress and
  // SubnetMask are not taken from the caller.
  BOOLEAN UseDefaultAddress;
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT8 TypeOfService;
  UINT8 TimeToLive;
  BOOLEAN DoNotFragment;
  BOOLEAN RawData;
  UINT32 ReceiveTimeout;   // microseconds; 0: none
  UINT32 TransmitTimeout;
};
static_assert(sizeof(EFI_IP4_CONFIG_DATA) == 28);
static_assert(offsetof(EFI_IP4_CONFIG_DATA, ReceiveTimeout) == 20);

struct EFI_IP4_ROUTE_TABLE {
  EFI_IPv4_ADDRESS SubnetAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  EFI_IPv4_ADDRESS GatewayAddress;
};
static_assert(sizeof(EFI_IP4_ROUTE_TABLE) == 12);

struct EFI_IP4_ICMP_TYPE {
  UINT8 Type;
  UINT8 Code;
};
static_assert(sizeof(EFI_IP4_ICMP_TYPE) == 2);

// ConfigData starts at offset 8 and ends at 36, and padding after IsConfigured and each 32-bit
// count keeps the following members aligned. Each count gives the number of entries in the table
// whose pointer follows it.
struct EFI_IP4_MODE_DATA {
  BOOLEAN IsStarted;
  UINT32 MaxPacketSize;
  EFI_IP4_CONFIG_DATA ConfigData;
  BOOLEAN IsConfigured;
  UINT32 GroupCount;
  EFI_IPv4_ADDRESS* GroupTable;
  UINT32 RouteCount;
  EFI_IP4_ROUTE_TABLE* RouteTable;
  UINT32 IcmpTypeCount;
  EFI_IP4_ICMP_TYPE* IcmpTypeList;
};
static_assert(sizeof(EFI_IP4_MODE_DATA) == 88);
static_assert(offsetof(EFI_IP4_MODE_DATA, GroupTable) == 48);
static_assert(offsetof(EFI_IP4_MODE_DATA, IcmpTypeList) == 80);

// The header as it lies on the wire: multi-byte fields in network byte order.
#pragma pack(push, 1)
struct EFI_IP4_HEADER {
  // Bit-fields fill from the low bits here, so the length comes before the version. A first byte
  // of 0x45 reads as HeaderLength 5, which is 20 bytes, and Version 4.
  UINT8 HeaderLength : 4;  // in 32-bit words
  UINT8 Version : 4;
  UINT8 TypeOfService;
  // Counts header and payload together, so the payload length is this value minus HeaderLength *
  // 4, after conversion from network order.
  UINT16 TotalLength;
  UINT16 Identification;
  // Holds three flag bits above a 13-bit offset in units of 8 bytes; convert the byte order before
  // masking.
  UINT16 Fragmentation;
  UINT8 TimeToLive;
  UINT8 Protocol;
  // Covers the header alone, options included, so changing a field such as TimeToLive requires a
  // new checksum.
  UINT16 Checksum;
  EFI_IPv4_ADDRESS SourceAddress;
  EFI_IPv4_ADDRESS DestinationAddress;
};
#pragma pack(pop)
static_assert(sizeof(EFI_IP4_HEADER) == 20);

struct EFI_IP4_FRAGMENT_DATA {
  UINT32 FragmentLength;
  VOID* FragmentBuffer;
};
static_assert(sizeof(EFI_IP4_FRAGMENT_DATA) == 16);

struct EFI_IP4_RECEIVE_DATA {
  EFI_TIME TimeStamp;
  EFI_EVENT RecycleSignal;  // signalled by the receiver when it is done with the data
  UINT32 HeaderLength;
  EFI_IP4_HEADER* Header;
  UINT32 OptionsLength;
  VOID* Options;
  UINT32 DataLength;
  UINT32 FragmentCount;
  // Declared with one element but holding FragmentCount of them. Three fragments take 64 + 3 * 16
  // = 112 bytes, so sizeof covers just the one-fragment case.
  EFI_IP4_FRAGMENT_DATA FragmentTable[1];
};
static_assert(sizeof(EFI_IP4_RECEIVE_DATA) == 80);
static_assert(offsetof(EFI_IP4_RECEIVE_DATA, FragmentTable) == 64);

// Replaces these settings for a single datagram, leaving the instance's configuration as it is.
struct EFI_IP4_OVERRIDE_DATA {
  EFI_IPv4_ADDRESS SourceAddress;
  EFI_IPv4_ADDRESS GatewayAddress;
  UINT8 Protocol;
  UINT8 TypeOfService;
  UINT8 TimeToLive;
  BOOLEAN DoNotFragment;
};
static_assert(sizeof(EFI_IP4_OVERRIDE_DATA) == 12);

struct EFI_IP4_TRANSMIT_DATA {
  EFI_IPv4_ADDRESS DestinationAddress;
  EFI_IP4_OVERRIDE_DATA* OverrideData;  // NULL: the instance's configuration
  UINT32 OptionsLength;
  VOID* OptionsBuffer;
  // Must equal the sum of the FragmentLength values in the table; the options are counted
  // separately in OptionsLength.
  UINT32 TotalDataLength;
  UINT32 FragmentCount;
  // The same variable-length tail as in the receive data, here from offset 40: two fragments need
  // 40 + 2 * 16 = 72 bytes.
  EFI_IP4_FRAGMENT_DATA FragmentTable[1];
};
static_assert(sizeof(EFI_IP4_TRANSMIT_DATA) == 56);
static_assert(offsetof(EFI_IP4_TRANSMIT_DATA, FragmentTable) == 40);

// Links an asynchronous request to its result. The caller must keep the token alive until Event is
// signalled, and read Status after that. The call decides the union member: Transmit reads TxData,
// while Receive fills in RxData.
struct EFI_IP4_COMPLETION_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  union {
    EFI_IP4_RECEIVE_DATA* RxData;
    EFI_IP4_TRANSMIT_DATA* TxData;
  } Packet;
};
static_assert(sizeof(EFI_IP4_COMPLETION_TOKEN) == 24);

struct EFI_IP4_PROTOCOL {
  EFI_STATUS(EFIAPI* GetModeData)(EFI_IP4_PROTOCOL* This, EFI_IP4_MODE_DATA* Ip4ModeData,
                                  EFI_MANAGED_NETWORK_CONFIG_DATA* MnpConfigData, EFI_SIMPLE_NETWORK_MODE* SnpModeData);
  // Has to succeed before Transmit or Receive can be used. A null IpConfigData resets the
  // instance.
  EFI_STATUS(EFIAPI* Configure)(EFI_IP4_PROTOCOL* This, EFI_IP4_CONFIG_DATA* IpConfigData);
  // Leaving with a null GroupAddress leaves all joined groups.
  EFI_STATUS(EFIAPI* Groups)(EFI_IP4_PROTOCOL* This, BOOLEAN JoinFlag, EFI_IPv4_ADDRESS* GroupAddress);
  EFI_STATUS(EFIAPI* Routes)(EFI_IP4_PROTOCOL* This, BOOLEAN DeleteRoute, EFI_IPv4_ADDRESS* SubnetAddress,
                             EFI_IPv4_ADDRESS* SubnetMask, EFI_IPv4_ADDRESS* GatewayAddress);
  EFI_STATUS(EFIAPI* Transmit)(EFI_IP4_PROTOCOL* This, EFI_IP4_COMPLETION_TOKEN* Token);
  EFI_STATUS(EFIAPI* Receive)(EFI_IP4_PROTOCOL* This, EFI_IP4_COMPLETION_TOKEN* Token);
  // A null Token cancels all pending requests of this instance.
  EFI_STATUS(EFIAPI* Cancel)(EFI_IP4_PROTOCOL* This, EFI_IP4_COMPLETION_TOKEN* Token);
  EFI_STATUS(EFIAPI* Poll)(EFI_IP4_PROTOCOL* This);
};
static_assert(sizeof(EFI_IP4_PROTOCOL) == 64);

// The service binding has no type of its own; this tag ties its GUID to the common shape.
struct EFI_IP4_SERVICE_BINDING_PROTOCOL : EFI_SERVICE_BINDING_PROTOCOL {};

inline constexpr EFI_GUID EFI_IP4_SERVICE_BINDING_PROTOCOL_GUID = {0xc51711e7, 0xb4bf, 0x404a, {0xbf, 0xb8, 0x0a, 0x04, 0x8e, 0xf1, 0xff, 0xe4}};
inline constexpr EFI_GUID EFI_IP4_PROTOCOL_GUID = {0x41d94cd2, 0x35b6, 0x455a, {0x82, 0x58, 0xd4, 0xe5, 0x13, 0x34, 0xaa, 0xdd}};
EFI_GUID_OF(EFI_IP4_SERVICE_BINDING_PROTOCOL, EFI_IP4_SERVICE_BINDING_PROTOCOL_GUID);
EFI_GUID_OF(EFI_IP4_PROTOCOL, EFI_IP4_PROTOCOL_GUID);
