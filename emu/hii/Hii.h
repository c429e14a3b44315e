// The bench's HII database and string protocols, and the package lists images carry.
#pragma once

namespace emu {

// Installs EFI_HII_DATABASE_PROTOCOL and EFI_HII_STRING_PROTOCOL and registers the image hook
// that puts EFI_HII_PACKAGE_LIST_PROTOCOL on images carrying packages (call after Boot).
void InstallHiiServices();

}  // namespace emu
