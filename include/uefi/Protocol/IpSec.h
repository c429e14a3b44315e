// EFI_IPSEC2_PROTOCOL (UEFI specification, section 35.5): only its GUID, for its arrival.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID EFI_IPSEC2_PROTOCOL_GUID = {0xa3979e64, 0xace8, 0x4ddc, {0xbc, 0x07, 0x4d, 0x66, 0xb8, 0xfd, 0x09, 0x77}};
