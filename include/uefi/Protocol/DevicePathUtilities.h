// EFI_DEVICE_PATH_UTILITIES_PROTOCOL (UEFI specification, section 10.5).
#pragma once

#include "uefi/Protocol/DevicePath.h"

// Describes the firmware's table of device path helpers, so callers can measure, copy, join and
// split paths through it. Callers reach it by the GUID, which EFI_GUID_OF ties to the struct. The
// slots are called by position, so their order is fixed.
inline constexpr EFI_GUID EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID = {0x0379be4e, 0xd706, 0x437d, {0xb0, 0x37, 0xed, 0xb8, 0x2f, 0xb7, 0x72, 0xa4}};

// Every path returned is new pool memory that the caller frees with FreePool.
struct EFI_DEVICE_PATH_UTILITIES_PROTOCOL {
  UINTN(EFIAPI* GetDevicePathSize)(const EFI_DEVICE_PATH_PROTOCOL* DevicePath);
  EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* DuplicateDevicePath)(const EFI_DEVICE_PATH_PROTOCOL* DevicePath);
  EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* AppendDevicePath)(const EFI_DEVICE_PATH_PROTOCOL* Src1,
                                                       const EFI_DEVICE_PATH_PROTOCOL* Src2);
  EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* AppendDeviceNode)(const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                                       const EFI_DEVICE_PATH_PROTOCOL* DeviceNode);
  // Adds an alternative path beside the existing ones, whereas AppendDevicePath lengthens a single
  // path.
  EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* AppendDevicePathInstance)(const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                                               const EFI_DEVICE_PATH_PROTOCOL* DevicePathInstance);
  // Moves *DevicePathInstance on to the next instance and sets it to NULL after the last, so keep
  // a separate copy of the start for freeing the original path.
  EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* GetNextDevicePathInstance)(EFI_DEVICE_PATH_PROTOCOL** DevicePathInstance,
                                                                UINTN* DevicePathInstanceSize);
  BOOLEAN(EFIAPI* IsDevicePathMultiInstance)(const EFI_DEVICE_PATH_PROTOCOL* DevicePath);
  EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* CreateDeviceNode)(UINT8 NodeType, UINT8 NodeSubType, UINT16 NodeLength);
};
EFI_GUID_OF(EFI_DEVICE_PATH_UTILITIES_PROTOCOL, EFI_DEVICE_PATH_UTILITIES_PROTOCOL_GUID);
