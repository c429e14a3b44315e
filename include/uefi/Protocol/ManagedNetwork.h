// EFI_MANAGED_NETWORK_PROTOCOL and its service binding (UEFI specification, section 24.2).
#pragma once

#include "uefi/Protocol/ServiceBinding.h"
#include "uefi/Protocol/SimpleNetwork.h"

// Describes raw frame exchange shared by several users of one network interface. A caller creates
// a child through the service binding, configures it with the filters in the first structure, and
// queues tokens with Transmit and Receive. Completion arrives through the token's event, and a
// received frame stays on loan until its RecycleEvent is signalled. Poll gives the driver a chance
// to move packets, which matters most when background polling is disabled.
struct EFI_MANAGED_NETWORK_CONFIG_DATA {
  UINT32 ReceivedQueueTimeoutValue;  // microseconds; 0: no time-out
  UINT32 TransmitQueueTimeoutValue;
  UINT16 ProtocolTypeFilter;  // 0: every type
  BOOLEAN EnableUnicastReceive;
  BOOLEAN EnableMulticastReceive;
  BOOLEAN EnableBroadcastReceive;
  BOOLEAN EnablePromiscuousReceive;
  BOOLEAN FlushQueuesOnReset;
  BOOLEAN EnableReceiveTimestamps;
  BOOLEAN DisableBackgroundPolling;
};
static_assert(sizeof(EFI_MANAGED_NETWORK_CONFIG_DATA) == 20);

struct EFI_MANAGED_NETWORK_RECEIVE_DATA {
  EFI_TIME Timestamp;
  EFI_EVENT RecycleEvent;  // signalled by the receiver when it is done with the data
  // The whole frame, media header included: an Ethernet frame with 1500 data bytes has
  // PacketLength 1514, HeaderLength 14 and DataLength 1500.
  UINT32 PacketLength;
  UINT32 HeaderLength;
  UINT32 AddressLength;
  UINT32 DataLength;
  BOOLEAN BroadcastFlag;
  BOOLEAN MulticastFlag;
  BOOLEAN PromiscuousFlag;
  // Three flag bytes end at offset 43, so one byte of padding puts this at 44.
  UINT16 ProtocolType;
  VOID* DestinationAddress;
  VOID* SourceAddress;
  // MediaHeader and PacketData point into the received frame, as do the two addresses, so none of
  // them may be used after RecycleEvent is signalled.
  VOID* MediaHeader;
  VOID* PacketData;
};
static_assert(sizeof(EFI_MANAGED_NETWORK_RECEIVE_DATA) == 80);
static_assert(offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, ProtocolType) == 44);

struct EFI_MANAGED_NETWORK_FRAGMENT_DATA {
  UINT32 FragmentLength;
  VOID* FragmentBuffer;
};
static_assert(sizeof(EFI_MANAGED_NETWORK_FRAGMENT_DATA) == 16);

struct EFI_MANAGED_NETWORK_TRANSMIT_DATA {
  EFI_MAC_ADDRESS* DestinationAddress;  // with HeaderLength 0: the service builds the media header
  EFI_MAC_ADDRESS* SourceAddress;
  UINT16 ProtocolType;
  UINT32 DataLength;    // bytes after the media header
  UINT16 HeaderLength;  // media-header bytes at the start of the fragments, or 0
  UINT16 FragmentCount;
  // Holds FragmentCount elements, starting at 32: two fragments need 32 + 2 * 16 = 64 bytes. Their
  // lengths must add up to HeaderLength + DataLength.
  EFI_MANAGED_NETWORK_FRAGMENT_DATA FragmentTable[1];
};
static_assert(sizeof(EFI_MANAGED_NETWORK_TRANSMIT_DATA) == 48);
static_assert(offsetof(EFI_MANAGED_NETWORK_TRANSMIT_DATA, FragmentTable) == 32);

// The driver owns the token from a successful Transmit or Receive until Event is signalled; Status
// has no meaning before that.
struct EFI_MANAGED_NETWORK_COMPLETION_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  union {
    EFI_MANAGED_NETWORK_RECEIVE_DATA* RxData;
    EFI_MANAGED_NETWORK_TRANSMIT_DATA* TxData;
  } Packet;
};
static_assert(sizeof(EFI_MANAGED_NETWORK_COMPLETION_TOKEN) == 24);

struct EFI_MANAGED_NETWORK_PROTOCOL {
  EFI_STATUS(EFIAPI* GetModeData)(EFI_MANAGED_NETWORK_PROTOCOL* This, EFI_MANAGED_NETWORK_CONFIG_DATA* MnpConfigData,
                                  EFI_SIMPLE_NETWORK_MODE* SnpModeData);
  // A null MnpConfigData resets the child and cancels its pending requests.
  EFI_STATUS(EFIAPI* Configure)(EFI_MANAGED_NETWORK_PROTOCOL* This, EFI_MANAGED_NETWORK_CONFIG_DATA* MnpConfigData);
  // Maps a multicast IP address to the hardware address that Groups expects; Ipv6Flag tells which
  // member of the IpAddress union is set.
  EFI_STATUS(EFIAPI* McastIpToMac)(EFI_MANAGED_NETWORK_PROTOCOL* This, BOOLEAN Ipv6Flag, EFI_IP_ADDRESS* IpAddress,
                                   EFI_MAC_ADDRESS* MacAddress);
  // With JoinFlag FALSE, a null MacAddress leaves all groups.
  EFI_STATUS(EFIAPI* Groups)(EFI_MANAGED_NETWORK_PROTOCOL* This, BOOLEAN JoinFlag, EFI_MAC_ADDRESS* MacAddress);
  EFI_STATUS(EFIAPI* Transmit)(EFI_MANAGED_NETWORK_PROTOCOL* This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN* Token);
  EFI_STATUS(EFIAPI* Receive)(EFI_MANAGED_NETWORK_PROTOCOL* This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN* Token);
  // A null Token cancels all pending tokens of this child.
  EFI_STATUS(EFIAPI* Cancel)(EFI_MANAGED_NETWORK_PROTOCOL* This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN* Token);
  EFI_STATUS(EFIAPI* Poll)(EFI_MANAGED_NETWORK_PROTOCOL* This);
};
static_assert(sizeof(EFI_MANAGED_NETWORK_PROTOCOL) == 64);

// The service binding has no type of its own; this tag ties its GUID to the common shape.
struct EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL : EFI_SERVICE_BINDING_PROTOCOL {};

inline constexpr EFI_GUID EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID = {0xf36ff770, 0xa7e1, 0x42cf, {0x9e, 0xd2, 0x56, 0xf0, 0xf2, 0x71, 0xf4, 0x4c}};
inline constexpr EFI_GUID EFI_MANAGED_NETWORK_PROTOCOL_GUID = {0x7ab33a91, 0xace5, 0x4326, {0xb5, 0x72, 0xe7, 0xee, 0x33, 0xd3, 0x9f, 0x16}};
EFI_GUID_OF(EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL, EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID);
EFI_GUID_OF(EFI_MANAGED_NETWORK_PROTOCOL, EFI_MANAGED_NETWORK_PROTOCOL_GUID);
