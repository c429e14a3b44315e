// The checked walk over a file of exported HII package lists: every list and every package must
// lie inside what was read, so the import applies nothing from a damaged file.
#pragma once

#include "uefi/Hii.h"
#include "uefi/Protocol/DevicePath.h"

// Called for each device-path package: the list it is in (its length checked) and the path
// (ended within the package). Returning FALSE stops the walk.
using HiiImportVisit = BOOLEAN (*)(VOID* Context, const EFI_HII_PACKAGE_LIST_HEADER* List,
                                   const EFI_DEVICE_PATH_PROTOCOL* Path);

// EFI_SUCCESS when every list header, list length and package length lies within Size (a list
// ends at its end package or at its length); EFI_VOLUME_CORRUPTED otherwise, and then nothing
// was visited. Visit may be NULL (check only).
EFI_STATUS HiiImportWalk(const UINT8* Buffer, UINTN Size, HiiImportVisit Visit, VOID* Context);
// TRUE when Size bytes at Path hold a device path that ends within them.
BOOLEAN DevicePathWithin(const UINT8* Path, UINTN Size);
