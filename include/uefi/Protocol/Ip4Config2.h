// EFI_IP4_CONFIG2_PROTOCOL (UEFI specification, section 28.5), slot for slot.
#pragma once

#include "uefi/Protocol/Ip4.h"

// Describes how the IPv4 settings of a network interface are read and changed through one typed
// get/set interface. The data type passed to SetData or GetData decides how the untyped Data
// buffer is interpreted, and an event can be registered to learn when that kind of data changes.
// Policy comes first: manual address, gateway and DNS server are writable under the static policy,
// not while DHCP supplies them.
enum EFI_IP4_CONFIG2_DATA_TYPE : UINT32 {
  Ip4Config2DataTypeInterfaceInfo,
  Ip4Config2DataTypePolicy,
  Ip4Config2DataTypeManualAddress,
  Ip4Config2DataTypeGateway,
  Ip4Config2DataTypeDnsServer,
  // Equals 5, the number of data types before it; it is a bound and not a type to request.
  Ip4Config2DataTypeMaximum
};

enum EFI_IP4_CONFIG2_POLICY : UINT32 { Ip4Config2PolicyStatic, Ip4Config2PolicyDhcp, Ip4Config2PolicyMax };

// Counts CHAR16 units, so the name occupies 64 bytes.
inline constexpr UINTN EFI_IP4_CONFIG2_INTERFACE_INFO_NAME_SIZE = 32;

// The hardware address field has a fixed size of 32 bytes, and HwAddressSize tells how many of
// them count, such as 6 for Ethernet.
struct EFI_IP4_CONFIG2_INTERFACE_INFO {
  CHAR16 Name[EFI_IP4_CONFIG2_INTERFACE_INFO_NAME_SIZE];
  UINT8 IfType;
  UINT32 HwAddressSize;
  EFI_MAC_ADDRESS HwAddress;
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT32 RouteTableSize;
  EFI_IP4_ROUTE_TABLE* RouteTable;
};
static_assert(sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO) == 128);
static_assert(offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, HwAddress) == 72);
static_assert(offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, RouteTable) == 120);

struct EFI_IP4_CONFIG2_MANUAL_ADDRESS {
  EFI_IPv4_ADDRESS Address;
  EFI_IPv4_ADDRESS SubnetMask;
};
static_assert(sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS) == 8);

struct EFI_IP4_CONFIG2_PROTOCOL {
  EFI_STATUS(EFIAPI* SetData)(EFI_IP4_CONFIG2_PROTOCOL* This, EFI_IP4_CONFIG2_DATA_TYPE DataType, UINTN DataSize,
                              VOID* Data);
  // DataSize is in and out: a buffer that is too small makes the call fail and return the size
  // needed.
  EFI_STATUS(EFIAPI* GetData)(EFI_IP4_CONFIG2_PROTOCOL* This, EFI_IP4_CONFIG2_DATA_TYPE DataType, UINTN* DataSize,
                              VOID* Data);
  EFI_STATUS(EFIAPI* RegisterDataNotify)(EFI_IP4_CONFIG2_PROTOCOL* This, EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                         EFI_EVENT Event);
  EFI_STATUS(EFIAPI* UnregisterDataNotify)(EFI_IP4_CONFIG2_PROTOCOL* This, EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                           EFI_EVENT Event);
};
static_assert(sizeof(EFI_IP4_CONFIG2_PROTOCOL) == 32);

inline constexpr EFI_GUID EFI_IP4_CONFIG2_PROTOCOL_GUID = {0x5b446ed1, 0xe30b, 0x4faa, {0x87, 0x1a, 0x36, 0x54, 0xec, 0xa3, 0x60, 0x80}};
EFI_GUID_OF(EFI_IP4_CONFIG2_PROTOCOL, EFI_IP4_CONFIG2_PROTOCOL_GUID);
