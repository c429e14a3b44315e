// Connecting devices and consoles: the handles along one device path, the consoles the
// ConIn/ConOut/ErrOut variables name (installed in the system table), and everything.
#pragma once

#include "uefi/Protocol/DevicePath.h"

// ConIn, ConOut, ErrOut (written NV+BS+RT), then ConInDev, ConOutDev, ErrOutDev (BS+RT).
extern const CHAR16* const ConsoleVariableNames[6];

// Connects the handles down DevicePath; runs the driver dispatcher when no deeper handle
// appears, but only at TPL_APPLICATION. *Handle (optional) is the last handle connected.
EFI_STATUS ConnectDevicePath(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, EFI_HANDLE* Handle);
// Connects every instance of console variable Index; instances that cannot be connected are
// removed from the variable (USB short forms stay). EFI_NOT_FOUND when none connected.
EFI_STATUS ConnectConsoleVariable(UINTN Index);
BOOLEAN UpdateConsoleHandle(EFI_HANDLE* HandleField, VOID** InterfaceField, const CHAR16* VariableName,
                            const EFI_GUID* ProtocolGuid);
// EFI_DEVICE_ERROR when none of the three console variables connected.
EFI_STATUS BringUpConsoles();
VOID ConnectEverything();
// USB class or WWID short form: connects the USB host controllers (PCI class 0C/03) for it.
EFI_STATUS ConnectUsbShortForm(const EFI_DEVICE_PATH_PROTOCOL* ShortForm);
// A new pool copy of Multi without the instances equal to Single; NULL when none is left.
EFI_DEVICE_PATH_PROTOCOL* DevicePathRemoveInstance(const EFI_DEVICE_PATH_PROTOCOL* Multi,
                                                   const EFI_DEVICE_PATH_PROTOCOL* Single);
