// The bench's HII database and string protocols, and the package lists images carry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "uefi/Protocol/HiiDatabase.h"
#include "uefi/Protocol/HiiPackageList.h"
#include "uefi/Protocol/HiiString.h"

namespace emu {

// Installs EFI_HII_DATABASE_PROTOCOL and EFI_HII_STRING_PROTOCOL (one handle each, with an
// empty database) and registers the image hook that puts EFI_HII_PACKAGE_LIST_PROTOCOL on
// images carrying packages (call after Boot). Memory the protocols hand out (font info) comes
// from the machine's pool.
void InstallHiiServices();

// The protocol instances, for bench code and tests.
EFI_HII_DATABASE_PROTOCOL* HiiDatabaseProtocol();
EFI_HII_STRING_PROTOCOL* HiiStringProtocol();

// The package list an image file carries: the data of its "HII" resource (PE32+) or its
// ".hiipkg" section (shared object). False when there is none or it does not fit the file.
bool FindCarriedPackageList(const uint8_t* file, size_t size, const uint8_t** list, size_t* listSize);

}  // namespace emu
