// What the option ROM test driver leaves on the PCI function it binds to.
#pragma once

#include "uefi/Base.h"

// Installed on the function's handle while the driver manages it; its interface is null.
inline constexpr EFI_GUID kRomDriverMarkGuid = {0x5b1c7e32, 0x0d4a, 0x4f61, {0x9e, 0x27, 0x3a, 0x51, 0xc8, 0x60, 0x14, 0xbd}};
// The function it drives: vendor and device of QEMU's e1000 (Intel 82540EM).
inline constexpr UINT32 kRomDriverPciId = 0x100E8086;
