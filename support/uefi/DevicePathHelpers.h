// Device paths through the platform's device-path protocols, with pool results or NULL
// instead of statuses, and the few node operations done here (end node, file-path node).
#pragma once

#include "uefi/Protocol/DevicePath.h"

// New pool text of the path (ConvertDevicePathToText); NULL for a NULL path, without the
// to-text protocol or when it fails.
CHAR16* DevicePathToTextString(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, BOOLEAN DisplayOnly,
                               BOOLEAN AllowShortcuts);
// The handle's own device path (not a copy), NULL when it has none.
EFI_DEVICE_PATH_PROTOCOL* HandleDevicePath(EFI_HANDLE Handle);

// The utilities protocol's operations; each result is new pool memory, NULL when the protocol
// is absent or fails.
EFI_DEVICE_PATH_PROTOCOL* DevicePathAppend(const EFI_DEVICE_PATH_PROTOCOL* First,
                                           const EFI_DEVICE_PATH_PROTOCOL* Second);
EFI_DEVICE_PATH_PROTOCOL* DevicePathDuplicate(const EFI_DEVICE_PATH_PROTOCOL* DevicePath);
// Bytes including the end node; 0 for NULL or without the protocol.
UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* DevicePath);
EFI_DEVICE_PATH_PROTOCOL* DevicePathAppendNode(const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                               const EFI_DEVICE_PATH_PROTOCOL* Node);
EFI_DEVICE_PATH_PROTOCOL* DevicePathAppendInstance(const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                                   const EFI_DEVICE_PATH_PROTOCOL* Instance);
// A pool copy of the instance at *Cursor; the cursor moves to the next instance or becomes
// NULL after the last. NULL when the cursor is NULL.
EFI_DEVICE_PATH_PROTOCOL* DevicePathNextInstance(EFI_DEVICE_PATH_PROTOCOL** Cursor, UINTN* InstanceSize);

// TRUE for the end-of-entire-path node (7F FF). A NULL node counts as the end, so no walk
// runs past it.
BOOLEAN DevicePathIsEnd(const EFI_DEVICE_PATH_PROTOCOL* Node);
// Writes the four end-node bytes 7F FF 04 00 at Position.
VOID DevicePathEndSet(VOID* Position);

// New pool path: the handle's device path (none for a NULL handle) followed by one file-path
// node (4/4) holding FileName, then the end node. NULL on failure.
EFI_DEVICE_PATH_PROTOCOL* FilePathOfHandle(EFI_HANDLE Handle, const CHAR16* FileName);
// Text (not display-only, no shortcuts) of the device path of the driver handle that registered
// the HII package list; NULL when any step fails.
CHAR16* HandleDevicePathText(VOID* HiiHandle);

// A and B point to EFI_DEVICE_PATH_PROTOCOL* elements: NULL paths first, then paths without a
// text, then the case-insensitive comparison of their texts.
INTN DevicePathTextCompare(const VOID* A, const VOID* B);
// Sorts the array of paths by DevicePathTextCompare.
VOID DevicePathsSortByText(EFI_DEVICE_PATH_PROTOCOL** Paths, UINTN Count);
