// The bcfg command set: boot and driver options and hot keys in the variable store.
#pragma once

#include "shell/core/CommandSet.h"
#include "uefi/SystemTable.h"

SHELL_STATUS BcfgCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
const CHAR16* BcfgManualName();
// A new pool path: the loaded image's device followed by its file path.
EFI_STATUS DriverImageDevicePath(EFI_HANDLE Image, EFI_DEVICE_PATH_PROTOCOL** DevicePath);

// The set as the image entry registers it (profile "Debug1").
extern const CommandSet gBcfgCommandSet;
