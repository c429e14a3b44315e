// EFI_HII_PACKAGE_LIST_PROTOCOL (UEFI specification, section 33.4): installed on an image
// handle when the image carries HII packages; the interface is the package list itself.
#pragma once

#include "uefi/Hii.h"

using EFI_HII_PACKAGE_LIST_PROTOCOL = EFI_HII_PACKAGE_LIST_HEADER;

inline constexpr EFI_GUID EFI_HII_PACKAGE_LIST_PROTOCOL_GUID = {0x6a1ee763, 0xd47a, 0x43b4, {0xaa, 0xbe, 0xef, 0x1d, 0xe2, 0xab, 0x56, 0xfc}};
EFI_GUID_OF(EFI_HII_PACKAGE_LIST_PROTOCOL, EFI_HII_PACKAGE_LIST_PROTOCOL_GUID);
