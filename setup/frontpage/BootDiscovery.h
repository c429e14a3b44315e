// Boot options for every bootable device: candidates from block devices, file systems and
// load-file devices, each described by what the device says it is, kept in step with the stored
// Boot#### options that carry DISCOVERED_OPTION_GUID. Options without it are the user's and are
// never touched here.
#pragma once

#include "uefi/Protocol/DevicePath.h"

inline constexpr EFI_GUID DISCOVERED_OPTION_GUID = {0x8108ac4e, 0x9f11, 0x4d59, {0x85, 0x0e, 0xe2, 0x1a, 0x52, 0x2c, 0x59, 0xb2}};
// The firmware-file name of the front page itself.
inline constexpr EFI_GUID FRONT_MENU_FILE_GUID = {0x462caa21, 0x7614, 0x4503, {0x83, 0x6e, 0x8a, 0xb6, 0xf4, 0x66, 0x23, 0x31}};

VOID SyncDiscoveredBootOptions();
// "UEFI " and the first builder's text, as new pool memory; NULL without memory.
CHAR16* BootDescriptionMake(EFI_HANDLE Handle);
// In place: no leading blanks, every run of blanks folded into one.
VOID StripExtraSpaces(CHAR16* Text);
// TRUE when the path leads through a firmware volume to the front page's own file.
BOOLEAN IsOwnFirmwareFile(const EFI_DEVICE_PATH_PROTOCOL* DevicePath);
