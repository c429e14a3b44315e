// EFI_IP6_CONFIG_PROTOCOL (UEFI specification, section 29.5), slot for slot.
#pragma once

#include "uefi/Protocol/Ip6.h"

// Gives typed access to the IPv6 settings of an interface, with the same four calls as the IPv4
// counterpart: the data type selects the layout behind Data, and events report changes. The
// numbering differs from IPv4, where policy is 1 and not 2, so constants of the two enums must not
// be mixed.
enum EFI_IP6_CONFIG_DATA_TYPE : UINT32 {
  Ip6ConfigDataTypeInterfaceInfo,
  Ip6ConfigDataTypeAltInterfaceId,
  Ip6ConfigDataTypePolicy,
  Ip6ConfigDataTypeDupAddrDetectTransmits,
  Ip6ConfigDataTypeManualAddress,
  Ip6ConfigDataTypeGateway,
  Ip6ConfigDataTypeDnsServer,
  Ip6ConfigDataTypeMaximum
};

// Has no tail padding, so array elements lie 17 bytes apart.
struct EFI_IP6_ADDRESS_INFO {
  EFI_IPv6_ADDRESS Address;
  UINT8 PrefixLength;
};
static_assert(sizeof(EFI_IP6_ADDRESS_INFO) == 17);

// Gateway comes before Destination here, the reverse of the IPv4 route entry, which matters for
// positional initializers.
struct EFI_IP6_ROUTE_TABLE {
  EFI_IPv6_ADDRESS Gateway;
  EFI_IPv6_ADDRESS Destination;
  UINT8 PrefixLength;
};
static_assert(sizeof(EFI_IP6_ROUTE_TABLE) == 33);

// Name takes 64 bytes and HwAddress lies at 72 to 103, so AddressInfoCount sits at 104 and padding
// moves the AddressInfo pointer to 112.
struct EFI_IP6_CONFIG_INTERFACE_INFO {
  CHAR16 Name[32];
  UINT8 IfType;
  UINT32 HwAddressSize;
  EFI_MAC_ADDRESS HwAddress;
  UINT32 AddressInfoCount;
  EFI_IP6_ADDRESS_INFO* AddressInfo;
  UINT32 RouteCount;
  EFI_IP6_ROUTE_TABLE* RouteTable;
};
static_assert(sizeof(EFI_IP6_CONFIG_INTERFACE_INFO) == 136);
static_assert(offsetof(EFI_IP6_CONFIG_INTERFACE_INFO, AddressInfo) == 112);

struct EFI_IP6_CONFIG_PROTOCOL {
  EFI_STATUS(EFIAPI* SetData)(EFI_IP6_CONFIG_PROTOCOL* This, EFI_IP6_CONFIG_DATA_TYPE DataType, UINTN DataSize, VOID* Data);
  EFI_STATUS(EFIAPI* GetData)(EFI_IP6_CONFIG_PROTOCOL* This, EFI_IP6_CONFIG_DATA_TYPE DataType, UINTN* DataSize, VOID* Data);
  EFI_STATUS(EFIAPI* RegisterDataNotify)(EFI_IP6_CONFIG_PROTOCOL* This, EFI_IP6_CONFIG_DATA_TYPE DataType, EFI_EVENT Event);
  EFI_STATUS(EFIAPI* UnregisterDataNotify)(EFI_IP6_CONFIG_PROTOCOL* This, EFI_IP6_CONFIG_DATA_TYPE DataType, EFI_EVENT Event);
};
static_assert(sizeof(EFI_IP6_CONFIG_PROTOCOL) == 32);

inline constexpr EFI_GUID EFI_IP6_CONFIG_PROTOCOL_GUID = {0x937fe521, 0x95ae, 0x4d1a, {0x89, 0x29, 0x48, 0xbc, 0xd9, 0x0a, 0xd3, 0x1a}};
EFI_GUID_OF(EFI_IP6_CONFIG_PROTOCOL, EFI_IP6_CONFIG_PROTOCOL_GUID);
