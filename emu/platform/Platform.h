// Platform protocols of the bench: device-path text and utilities, Unicode collation.
#pragma once

#include "uefi/Protocol/DevicePathFromText.h"
#include "uefi/Protocol/DevicePathToText.h"
#include "uefi/Protocol/DevicePathUtilities.h"
#include "uefi/Protocol/UnicodeCollation.h"

namespace emu {

// Installs EFI_DEVICE_PATH_TO_TEXT_PROTOCOL, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL,
// EFI_DEVICE_PATH_UTILITIES_PROTOCOL and the Unicode collation protocols, versions 2 ("en")
// and 1 ("eng"), each on a new handle (call after Boot). From then on the memory they return
// comes from the machine's pool.
void InstallPlatformProtocols();

// The protocol instances themselves, for bench code and tests that run without a machine
// (their memory then comes from the host heap; free it with platform::PoolFree).
EFI_DEVICE_PATH_TO_TEXT_PROTOCOL* DevicePathToTextProtocol();
EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* DevicePathFromTextProtocol();
EFI_DEVICE_PATH_UTILITIES_PROTOCOL* DevicePathUtilitiesProtocol();
EFI_UNICODE_COLLATION_PROTOCOL* UnicodeCollation2Protocol();
EFI_UNICODE_COLLATION_PROTOCOL* UnicodeCollationProtocol();  // version 1

}  // namespace emu
