// Signature types of the image security databases (UEFI specification, "Signature Database").
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID EFI_CERT_SHA256_GUID = {0xc1c41626, 0x504c, 0x4092, {0xac, 0xa9, 0x41, 0xf9, 0x36, 0x93, 0x43, 0x28}};
