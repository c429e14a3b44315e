// Turning a boot option's path into full paths of a file, one candidate at a time: short forms
// (partition, file path, USB class or WWID, URI), whole media, firmware-volume files and
// network boots that download a disk image into a RAM disk. Partitions that worked are kept,
// most recent first, in the "HDDP" cache.
#pragma once

#include "uefi/Protocol/DevicePath.h"

inline constexpr EFI_GUID PARTITION_PATH_CACHE_GUID = {0xfab7e9e1, 0x39dd, 0x4f2b, {0x84, 0x08, 0xe2, 0x0e, 0x90, 0x6c, 0xb6, 0xde}};
inline constexpr UINTN PartitionPathCacheMaxInstances = 12;
inline constexpr const CHAR16* PartitionPathCacheName = u"HDDP";

// The candidate after Previous (the first for NULL), as new pool memory; NULL when there is none.
EFI_DEVICE_PATH_PROTOCOL* ExpandShortFormPath(const EFI_DEVICE_PATH_PROTOCOL* FilePath,
                                              const EFI_DEVICE_PATH_PROTOCOL* Previous);
// Every candidate at once, in the same order (one expansion, so one download per load-file
// device); the caller frees each and the array. NULL with *Count 0 when there is none.
EFI_DEVICE_PATH_PROTOCOL** ExpandShortFormPathList(const EFI_DEVICE_PATH_PROTOCOL* FilePath, UINTN* Count);
// The default file of the medium (or of each file system on the block device) DevicePath names.
EFI_DEVICE_PATH_PROTOCOL* ExpandMediaPath(const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                          const EFI_DEVICE_PATH_PROTOCOL* Previous);
// What a load-file boot through Handle starts from: the handle's path for an executable, the
// default file on the RAM disk a downloaded disk image became. NULL otherwise.
EFI_DEVICE_PATH_PROTOCOL* ExpandLoadFilePath(EFI_HANDLE Handle, const EFI_DEVICE_PATH_PROTOCOL* FilePath);
EFI_DEVICE_PATH_PROTOCOL* ExpandFirmwareFilePath(const EFI_DEVICE_PATH_PROTOCOL* DevicePath);
BOOLEAN MatchHardDriveNode(const EFI_DEVICE_PATH_PROTOCOL* FullPath, const EFI_DEVICE_PATH_PROTOCOL* ShortForm);
// Puts PartitionPath first in *Cache (replacing it), at most twelve instances kept.
VOID UpdatePartitionPathCache(EFI_DEVICE_PATH_PROTOCOL** Cache, const EFI_DEVICE_PATH_PROTOCOL* PartitionPath);
// TRUE for a well-formed "HDDP" value of Size bytes.
BOOLEAN PartitionPathCacheValid(const VOID* Value, UINTN Size);
// The path cut after the RAM-disk node that follows a load-file device, or NULL.
EFI_DEVICE_PATH_PROTOCOL* RamDiskPathOf(const EFI_DEVICE_PATH_PROTOCOL* DevicePath);
// Unregisters the downloaded RAM disk and frees its pages. Only a disk over pages that a
// download of this boot allocated is touched; any other path does nothing.
VOID ReleaseDownloadedRamDisk(const EFI_DEVICE_PATH_PROTOCOL* RamDiskPath);
// Downloads whose pages are still held (for tests of what a boot leaves behind).
UINTN DownloadedRamDiskCount();
// The text after the last backslash of the path's text (the whole text when it has none).
CHAR16* FileNameOfDevicePath(const EFI_DEVICE_PATH_PROTOCOL* DevicePath);

// The default file of a medium.
inline constexpr const CHAR16* DefaultBootFileName = u"\\EFI\\BOOT\\BOOTX64.EFI";
