// EFI_DRIVER_BINDING_PROTOCOL (UEFI specification, section 11.1).
#pragma once

#include "uefi/SystemTable.h"

// Lets the firmware match a driver to controllers. It calls Supported to probe, Start to take the
// controller over when the probe succeeds, and Stop to release it again. Supported must leave the
// controller as it found it, since a probe need not lead to Start.
struct EFI_DRIVER_BINDING_PROTOCOL {
  EFI_STATUS(EFIAPI* Supported)(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath);
  EFI_STATUS(EFIAPI* Start)(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                            EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath);
  // With NumberOfChildren at 0 the controller itself is stopped; otherwise only the listed
  // children are.
  EFI_STATUS(EFIAPI* Stop)(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE ControllerHandle, UINTN NumberOfChildren,
                           EFI_HANDLE* ChildHandleBuffer);
  UINT32 Version;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DriverBindingHandle;
};
static_assert(sizeof(EFI_DRIVER_BINDING_PROTOCOL) == 48);
inline constexpr EFI_GUID EFI_DRIVER_BINDING_PROTOCOL_GUID = {0x18A031AB, 0xB443, 0x4D1A, {0xA5, 0xC0, 0x0C, 0x09, 0x26, 0x1E, 0x9F, 0x71}};
EFI_GUID_OF(EFI_DRIVER_BINDING_PROTOCOL, EFI_DRIVER_BINDING_PROTOCOL_GUID);
