// EFI_DHCP4_PROTOCOL and its service binding (UEFI specification, section 29.2), slot for slot.
#pragma once

#include "uefi/Protocol/ServiceBinding.h"

// Lays out the DHCPv4 client interface: its states and events, the packet as it travels on the
// wire, and the configuration and mode records. A caller creates a child through the service
// binding, opens EFI_DHCP4_PROTOCOL on it, then calls Configure before Start. While the exchange
// runs, the driver reports each event to Dhcp4Callback with the current state, and GetModeData
// afterwards yields the lease. The assertions hold the structures to the firmware's 64-bit layout.
enum EFI_DHCP4_STATE : UINT32 {
  Dhcp4Stopped,
  Dhcp4Init,
  Dhcp4Selecting,
  Dhcp4Requesting,
  Dhcp4Bound,
  Dhcp4Renewing,
  Dhcp4Rebinding,
  Dhcp4InitReboot,
  Dhcp4Rebooting
};

// Numbering starts at 1, unlike the states, and runs on to 12 for Dhcp4Fail; inserting a name
// would shift the ones after it.
enum EFI_DHCP4_EVENT : UINT32 {
  Dhcp4SendDiscover = 1,
  Dhcp4RcvdOffer,
  Dhcp4SelectOffer,
  Dhcp4SendRequest,
  Dhcp4RcvdAck,
  Dhcp4RcvdNak,
  Dhcp4SendDecline,
  Dhcp4BoundCompleted,
  Dhcp4EnterRenewing,
  Dhcp4EnterRebinding,
  Dhcp4AddressLost,
  Dhcp4Fail
};

#pragma pack(push, 1)
// Wire format, so multi-byte numbers are in network byte order. The fixed part is 12 bytes of
// small fields, 16 of addresses, 16 of hardware address and 64 + 128 of names, which makes 236.
struct EFI_DHCP4_HEADER {
  UINT8 OpCode;
  UINT8 HwType;
  UINT8 HwAddrLen;
  UINT8 Hops;
  UINT32 Xid;
  UINT16 Seconds;
  UINT16 Reserved;
  EFI_IPv4_ADDRESS ClientAddr;
  EFI_IPv4_ADDRESS YourAddr;
  EFI_IPv4_ADDRESS ServerAddr;
  EFI_IPv4_ADDRESS GatewayAddr;
  UINT8 ClientHwAddr[16];
  CHAR8 ServerName[64];
  CHAR8 BootFileName[128];
};
static_assert(sizeof(EFI_DHCP4_HEADER) == 236);

// Size and Length leave out their own 8 bytes. Option begins at 8 + 236 + 4 = 248 and runs past
// its declared single byte, so allocate by the option bytes needed and not by sizeof.
struct EFI_DHCP4_PACKET {
  UINT32 Size;    // bytes of the buffer from Dhcp4 on
  UINT32 Length;  // bytes of the message in it
  struct {
    EFI_DHCP4_HEADER Header;
    UINT32 Magik;
    UINT8 Option[1];
  } Dhcp4;
};
static_assert(offsetof(EFI_DHCP4_PACKET, Dhcp4.Option) == 248);

// Length counts only the Data bytes, so an option with 4 data bytes occupies 6.
struct EFI_DHCP4_PACKET_OPTION {
  UINT8 OpCode;
  UINT8 Length;
  UINT8 Data[1];
};
#pragma pack(pop)

struct EFI_DHCP4_PROTOCOL;

using EFI_DHCP4_CALLBACK = EFI_STATUS(EFIAPI*)(EFI_DHCP4_PROTOCOL* This, VOID* Context, EFI_DHCP4_STATE CurrentState,
                                               EFI_DHCP4_EVENT Dhcp4Event, EFI_DHCP4_PACKET* Packet,
                                               EFI_DHCP4_PACKET** NewPacket);

struct EFI_DHCP4_CONFIG_DATA {
  UINT32 DiscoverTryCount;
  UINT32* DiscoverTimeout;
  UINT32 RequestTryCount;
  UINT32* RequestTimeout;
  // The 4-byte address ends at offset 36; natural alignment then puts the callback at 40, which is
  // why this struct stays outside the packed region.
  EFI_IPv4_ADDRESS ClientAddress;
  EFI_DHCP4_CALLBACK Dhcp4Callback;
  VOID* CallbackContext;
  UINT32 OptionCount;
  EFI_DHCP4_PACKET_OPTION** OptionList;
};
static_assert(sizeof(EFI_DHCP4_CONFIG_DATA) == 72);
static_assert(offsetof(EFI_DHCP4_CONFIG_DATA, Dhcp4Callback) == 40);

// ConfigData starts at 8 after padding behind State, and its 72 bytes put ClientAddress at 80.
struct EFI_DHCP4_MODE_DATA {
  EFI_DHCP4_STATE State;
  EFI_DHCP4_CONFIG_DATA ConfigData;
  EFI_IPv4_ADDRESS ClientAddress;
  EFI_MAC_ADDRESS ClientMacAddress;
  EFI_IPv4_ADDRESS ServerAddress;
  EFI_IPv4_ADDRESS RouterAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT32 LeaseTime;
  EFI_DHCP4_PACKET* ReplyPacket;
};
static_assert(sizeof(EFI_DHCP4_MODE_DATA) == 144);
static_assert(offsetof(EFI_DHCP4_MODE_DATA, ClientAddress) == 80);
static_assert(offsetof(EFI_DHCP4_MODE_DATA, ReplyPacket) == 136);

struct EFI_DHCP4_PROTOCOL {
  EFI_STATUS(EFIAPI* GetModeData)(EFI_DHCP4_PROTOCOL* This, EFI_DHCP4_MODE_DATA* Dhcp4ModeData);
  EFI_STATUS(EFIAPI* Configure)(EFI_DHCP4_PROTOCOL* This, EFI_DHCP4_CONFIG_DATA* Dhcp4CfgData);
  EFI_STATUS(EFIAPI* Start)(EFI_DHCP4_PROTOCOL* This, EFI_EVENT CompletionEvent);
  EFI_STATUS(EFIAPI* RenewRebind)(EFI_DHCP4_PROTOCOL* This, BOOLEAN RebindRequest, EFI_EVENT CompletionEvent);
  EFI_STATUS(EFIAPI* Release)(EFI_DHCP4_PROTOCOL* This);
  EFI_STATUS(EFIAPI* Stop)(EFI_DHCP4_PROTOCOL* This);
  EFI_STATUS(EFIAPI* Build)(EFI_DHCP4_PROTOCOL* This, EFI_DHCP4_PACKET* SeedPacket, UINT32 DeleteCount,
                            UINT8* DeleteList, UINT32 AppendCount, EFI_DHCP4_PACKET_OPTION** AppendList,
                            EFI_DHCP4_PACKET** NewPacket);
  EFI_STATUS(EFIAPI* TransmitReceive)(EFI_DHCP4_PROTOCOL* This, VOID* Token);
  // OptionCount is in/out: it brings the capacity of PacketOptionList and returns the number of
  // options found.
  EFI_STATUS(EFIAPI* Parse)(EFI_DHCP4_PROTOCOL* This, EFI_DHCP4_PACKET* Packet, UINT32* OptionCount,
                            EFI_DHCP4_PACKET_OPTION** PacketOptionList);
};
static_assert(sizeof(EFI_DHCP4_PROTOCOL) == 72);

// The service binding has no type of its own; this tag ties its GUID to the common shape.
struct EFI_DHCP4_SERVICE_BINDING_PROTOCOL : EFI_SERVICE_BINDING_PROTOCOL {};

inline constexpr EFI_GUID EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID = {0x9d9a39d8, 0xbd42, 0x4a73, {0xa4, 0xd5, 0x8e, 0xe9, 0x4b, 0xe1, 0x13, 0x80}};
inline constexpr EFI_GUID EFI_DHCP4_PROTOCOL_GUID = {0x8a219718, 0x4ef5, 0x4761, {0x91, 0xc8, 0xc0, 0xf0, 0x4b, 0xda, 0x9e, 0x56}};
EFI_GUID_OF(EFI_DHCP4_SERVICE_BINDING_PROTOCOL, EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID);
EFI_GUID_OF(EFI_DHCP4_PROTOCOL, EFI_DHCP4_PROTOCOL_GUID);
