// Platform protocols of the bench: device-path text and utilities, Unicode collation.
#pragma once

namespace emu {

// Installs EFI_DEVICE_PATH_TO_TEXT_PROTOCOL, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL,
// EFI_DEVICE_PATH_UTILITIES_PROTOCOL and the Unicode collation protocols (call after Boot).
void InstallPlatformProtocols();

}  // namespace emu
