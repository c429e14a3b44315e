// Names both configuration-database stages share.
#pragma once

#include "uefi/Base.h"

// The driver-stage service's own firmware file; its raw section is the driver-stage image.
inline constexpr EFI_GUID CONFIG_DB_DXE_FILE_GUID = {0x80cf7257, 0x87ab, 0x47f9, {0xa3, 0xfe, 0xd5, 0x0b, 0x76, 0xd8, 0x95, 0x41}};
// The GUID HOB that carries the pre-memory image (with every value set) into the driver stage.
inline constexpr EFI_GUID PEI_CONFIG_DB_HOB_GUID = {0xea296d92, 0x0b69, 0x423c, {0x8c, 0x28, 0x33, 0xb4, 0xe0, 0xa9, 0x12, 0x68}};
// The pre-memory stage's callback slots: 8 per token.
inline constexpr EFI_GUID PCD_CALLBACK_HOB_GUID = {0x9b3ada4f, 0xae56, 0x4c24, {0x8d, 0xea, 0xf0, 0x3b, 0x75, 0x58, 0xae, 0x50}};
