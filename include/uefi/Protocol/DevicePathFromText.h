// EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL (UEFI specification, section 10.6).
#pragma once

#include "uefi/Protocol/DevicePath.h"

inline constexpr EFI_GUID EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID = {0x05c99a21, 0xc70f, 0x4ad2, {0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e}};

// Both return a new pool device path (the caller frees it with FreePool), or NULL for bad text.
using EFI_DEVICE_PATH_FROM_TEXT_NODE = EFI_DEVICE_PATH_PROTOCOL*(EFIAPI*)(const CHAR16* TextDeviceNode);
using EFI_DEVICE_PATH_FROM_TEXT_PATH = EFI_DEVICE_PATH_PROTOCOL*(EFIAPI*)(const CHAR16* TextDevicePath);

struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
  EFI_DEVICE_PATH_FROM_TEXT_NODE ConvertTextToDeviceNode;
  EFI_DEVICE_PATH_FROM_TEXT_PATH ConvertTextToDevicePath;
};
EFI_GUID_OF(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID);
