// EFI_PEI_MASTER_BOOT_MODE_PPI (PI volume 1): a PPI with no interface, installed by the module
// that decided the boot mode; modules that depend on the boot mode wait for it.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID EFI_PEI_MASTER_BOOT_MODE_PPI_GUID = {0x7408d748, 0xfc8c, 0x4ee6, {0x92, 0x36, 0xc4, 0xd5, 0xe9, 0x0f, 0x4e, 0x35}};
