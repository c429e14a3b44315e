// The configuration-table GUID under which the driver stage finds the HOB list (PI
// specification, volume 3, "HOB Table").
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID EFI_HOB_LIST_GUID = {0x7739f24c, 0x93d7, 0x11d4, {0x9a, 0x3a, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
