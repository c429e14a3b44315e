// EFI_PARTITION_INFO_PROTOCOL (UEFI specification, section 13.18). The partition record
// union after System is kept as bytes.
#pragma once

#include "uefi/Base.h"

inline constexpr UINT32 PARTITION_TYPE_OTHER = 0;
inline constexpr UINT32 PARTITION_TYPE_MBR = 1;
inline constexpr UINT32 PARTITION_TYPE_GPT = 2;

#pragma pack(push, 1)
struct EFI_PARTITION_INFO_PROTOCOL {
  UINT32 Revision;
  UINT32 Type;
  UINT8 System;
  UINT8 Reserved[7];
  UINT8 Info[128];  // MBR_PARTITION_RECORD or EFI_PARTITION_ENTRY
};
#pragma pack(pop)

inline constexpr EFI_GUID EFI_PARTITION_INFO_PROTOCOL_GUID = {0x8cf2f62c, 0xbc9b, 0x4821, {0x80, 0x8d, 0xec, 0x9e, 0xc4, 0x21, 0xa1, 0xa0}};
EFI_GUID_OF(EFI_PARTITION_INFO_PROTOCOL, EFI_PARTITION_INFO_PROTOCOL_GUID);
