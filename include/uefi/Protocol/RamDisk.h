// EFI_RAM_DISK_PROTOCOL and the RAM disk type GUIDs (UEFI specification, sections 10.3.5.9 and 13.20).
#pragma once

#include "uefi/Protocol/DevicePath.h"

// Describes how a memory range is published as a disk and withdrawn. Register produces a device
// path, which the caller keeps because Unregister identifies the disk by it.
inline constexpr EFI_GUID EFI_RAM_DISK_PROTOCOL_GUID = {0xab38a0df, 0x6873, 0x44a9, {0x87, 0xe6, 0xd4, 0xeb, 0x56, 0x14, 0x84, 0x49}};

// Passed as RamDiskType to choose how the range is presented.
inline constexpr EFI_GUID EFI_VIRTUAL_DISK_GUID = {0x77ab535a, 0x45fc, 0x624b, {0x55, 0x60, 0xf7, 0xb2, 0x81, 0xd1, 0xf9, 0x6e}};
inline constexpr EFI_GUID EFI_VIRTUAL_CD_GUID = {0x3d5abd30, 0x4175, 0x87ce, {0x6d, 0x64, 0xd2, 0xad, 0xe5, 0x23, 0xc4, 0xbb}};

struct EFI_RAM_DISK_PROTOCOL {
  // The range is used in place, so its memory must stay allocated until Unregister.
  EFI_STATUS(EFIAPI* Register)(UINT64 RamDiskBase, UINT64 RamDiskSize, const EFI_GUID* RamDiskType,
                               const EFI_DEVICE_PATH_PROTOCOL* ParentDevicePath, EFI_DEVICE_PATH_PROTOCOL** DevicePath);
  EFI_STATUS(EFIAPI* Unregister)(const EFI_DEVICE_PATH_PROTOCOL* DevicePath);
};
static_assert(sizeof(EFI_RAM_DISK_PROTOCOL) == 16);
EFI_GUID_OF(EFI_RAM_DISK_PROTOCOL, EFI_RAM_DISK_PROTOCOL_GUID);
