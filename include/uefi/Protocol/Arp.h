// EFI_ARP_PROTOCOL and its service binding (UEFI specification, section 29.1).
#pragma once

#include "uefi/Protocol/ServiceBinding.h"

struct EFI_ARP_CONFIG_DATA {
  UINT16 SwAddressType;  // 0x0800 for IPv4
  UINT8 SwAddressLength;
  VOID* StationAddress;  // SwAddressLength bytes, network byte order
  UINT32 EntryTimeOut;   // 100 ns units; 0: the driver's default
  UINT32 RetryCount;     // 0: the driver's default
  UINT32 RetryTimeOut;   // 100 ns units; 0: the driver's default
};
static_assert(sizeof(EFI_ARP_CONFIG_DATA) == 32);
static_assert(offsetof(EFI_ARP_CONFIG_DATA, StationAddress) == 8 && offsetof(EFI_ARP_CONFIG_DATA, RetryTimeOut) == 24);

// Followed by the software and then the hardware address.
struct EFI_ARP_FIND_DATA {
  UINT32 Size;
  BOOLEAN DenyFlag;
  BOOLEAN StaticFlag;
  UINT16 HwAddressType;
  UINT16 SwAddressType;
  UINT8 HwAddressLength;
  UINT8 SwAddressLength;
};
static_assert(sizeof(EFI_ARP_FIND_DATA) == 12);

struct EFI_ARP_PROTOCOL {
  EFI_STATUS(EFIAPI* Configure)(EFI_ARP_PROTOCOL* This, EFI_ARP_CONFIG_DATA* ConfigData);
  EFI_STATUS(EFIAPI* Add)(EFI_ARP_PROTOCOL* This, BOOLEAN DenyFlag, VOID* TargetSwAddress, VOID* TargetHwAddress,
                          UINT32 TimeoutValue, BOOLEAN Overwrite);
  EFI_STATUS(EFIAPI* Find)(EFI_ARP_PROTOCOL* This, BOOLEAN BySwAddress, VOID* AddressBuffer, UINT32* EntryLength,
                           UINT32* EntryCount, EFI_ARP_FIND_DATA** Entries, BOOLEAN Refresh);
  EFI_STATUS(EFIAPI* Delete)(EFI_ARP_PROTOCOL* This, BOOLEAN BySwAddress, VOID* AddressBuffer);
  EFI_STATUS(EFIAPI* Flush)(EFI_ARP_PROTOCOL* This);
  EFI_STATUS(EFIAPI* Request)(EFI_ARP_PROTOCOL* This, VOID* TargetSwAddress, EFI_EVENT ResolvedEvent,
                              VOID* TargetHwAddress);
  EFI_STATUS(EFIAPI* Cancel)(EFI_ARP_PROTOCOL* This, VOID* TargetSwAddress, EFI_EVENT ResolvedEvent);
};
static_assert(sizeof(EFI_ARP_PROTOCOL) == 56);

// The service binding has no type of its own; this tag ties its GUID to the common shape.
struct EFI_ARP_SERVICE_BINDING_PROTOCOL : EFI_SERVICE_BINDING_PROTOCOL {};

inline constexpr EFI_GUID EFI_ARP_SERVICE_BINDING_PROTOCOL_GUID = {0xf44c00ee, 0x1f2c, 0x4a00, {0xaa, 0x09, 0x1c, 0x9f, 0x3e, 0x08, 0x00, 0xa3}};
inline constexpr EFI_GUID EFI_ARP_PROTOCOL_GUID = {0xf4b427bb, 0xba21, 0x4f16, {0xbc, 0x4e, 0x43, 0xe4, 0x16, 0xab, 0x61, 0x9c}};
EFI_GUID_OF(EFI_ARP_SERVICE_BINDING_PROTOCOL, EFI_ARP_SERVICE_BINDING_PROTOCOL_GUID);
EFI_GUID_OF(EFI_ARP_PROTOCOL, EFI_ARP_PROTOCOL_GUID);
