// EFI_ADAPTER_INFORMATION_PROTOCOL and its standard information types (UEFI specification,
// section 11.12).
#pragma once

#include "uefi/Base.h"

// Lets a caller read and set facts about a network adapter as untyped blocks, each selected by a
// GUID. GetSupportedTypes lists the GUIDs an adapter knows; one of them goes to GetInformation,
// and the block that comes back is cast to the struct for that GUID. Nothing in the block says
// what it holds, so each struct must stay paired with its GUID constant.
struct EFI_ADAPTER_INFORMATION_PROTOCOL {
  // *InformationBlock and *InfoTypesBuffer are pool memory the caller frees.
  EFI_STATUS(EFIAPI* GetInformation)(EFI_ADAPTER_INFORMATION_PROTOCOL* This, const EFI_GUID* InformationType,
                                     VOID** InformationBlock, UINTN* InformationBlockSize);
  EFI_STATUS(EFIAPI* SetInformation)(EFI_ADAPTER_INFORMATION_PROTOCOL* This, const EFI_GUID* InformationType,
                                     const VOID* InformationBlock, UINTN InformationBlockSize);
  EFI_STATUS(EFIAPI* GetSupportedTypes)(EFI_ADAPTER_INFORMATION_PROTOCOL* This, EFI_GUID** InfoTypesBuffer,
                                        UINTN* InfoTypesBufferCount);
};

// The block carries its own status, separate from the one GetInformation returns, so check the
// call's result first and MediaState second.
struct EFI_ADAPTER_INFO_MEDIA_STATE {
  EFI_STATUS MediaState;
};
struct EFI_ADAPTER_INFO_NETWORK_BOOT {
  BOOLEAN iScsiIpv4BootCapablity;
  BOOLEAN iScsiIpv6BootCapablity;
  BOOLEAN FCoeBootCapablity;
  BOOLEAN OffloadCapability;
  BOOLEAN iScsiMpioCapability;
  BOOLEAN iScsiIpv4Boot;
  BOOLEAN iScsiIpv6Boot;
  BOOLEAN FCoeBoot;
};
// The field has the full 32-byte width of a UEFI MAC address; an Ethernet address fills just the
// first six bytes.
struct EFI_ADAPTER_INFO_SAN_MAC_ADDRESS {
  UINT8 SanMacAddress[32];  // EFI_MAC_ADDRESS
};
struct EFI_ADAPTER_INFO_UNDI_IPV6_SUPPORT {
  BOOLEAN Ipv6Support;
};

inline constexpr EFI_GUID EFI_ADAPTER_INFORMATION_PROTOCOL_GUID = {0xe5dd1403, 0xd622, 0xc24e, {0x84, 0x88, 0xc7, 0x1b, 0x17, 0xf5, 0xe8, 0x02}};
inline constexpr EFI_GUID EFI_ADAPTER_INFO_MEDIA_STATE_GUID = {0xd7c74207, 0xa831, 0x4a26, {0xb1, 0xf5, 0xd1, 0x93, 0x06, 0x5c, 0xe8, 0xb6}};
inline constexpr EFI_GUID EFI_ADAPTER_INFO_NETWORK_BOOT_GUID = {0x1fbd2960, 0x4130, 0x41e5, {0x94, 0xac, 0xd2, 0xcf, 0x03, 0x7f, 0xb3, 0x7c}};
inline constexpr EFI_GUID EFI_ADAPTER_INFO_SAN_MAC_ADDRESS_GUID = {0x114da5ef, 0x2cf1, 0x4e12, {0x9b, 0xbb, 0xc4, 0x70, 0xb5, 0x52, 0x05, 0xd9}};
inline constexpr EFI_GUID EFI_ADAPTER_INFO_UNDI_IPV6_SUPPORT_GUID = {0x4bd56be3, 0x4975, 0x4d8a, {0xa0, 0xad, 0xc4, 0x91, 0x20, 0x4b, 0x5d, 0x4d}};
// Only the protocol is tied to its GUID here. The information GUIDs are plain arguments, so
// callers name them explicitly.
EFI_GUID_OF(EFI_ADAPTER_INFORMATION_PROTOCOL, EFI_ADAPTER_INFORMATION_PROTOCOL_GUID);
