// EFI_ISCSI_INITIATOR_NAME_PROTOCOL (UEFI specification, section 16.2). Sizes are in bytes of
// 8-bit text, the terminator included.
#pragma once

#include "uefi/Base.h"

struct EFI_ISCSI_INITIATOR_NAME_PROTOCOL {
  EFI_STATUS(EFIAPI* Get)(EFI_ISCSI_INITIATOR_NAME_PROTOCOL* This, UINTN* BufferSize, VOID* Buffer);
  EFI_STATUS(EFIAPI* Set)(EFI_ISCSI_INITIATOR_NAME_PROTOCOL* This, UINTN* BufferSize, VOID* Buffer);
};
static_assert(sizeof(EFI_ISCSI_INITIATOR_NAME_PROTOCOL) == 16);

inline constexpr EFI_GUID EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID = {0x59324945, 0xec44, 0x4c0d, {0xb1, 0xcd, 0x9d, 0xb1, 0x39, 0xdf, 0x07, 0x0c}};
EFI_GUID_OF(EFI_ISCSI_INITIATOR_NAME_PROTOCOL, EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID);
