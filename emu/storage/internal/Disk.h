// An image file as EFI_BLOCK_IO_PROTOCOL and EFI_DISK_IO_PROTOCOL, and windows of it for the
// partitions found on it. Usable without a machine; Storage.cpp puts them on handles.
#pragma once

#include <string>

#include "emu/storage/Storage.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/DiskIo.h"

namespace emu::storage {

class Disk;

inline constexpr UINT32 kDiskBlockSize = 512;

// nullptr when the image cannot be opened or is not a whole, non-zero number of blocks.
Disk* CreateDisk(const std::string& imageFile, const DiskOptions& options);
// A logical partition over blocks [start, start + blocks) of the parent's medium.
Disk* CreatePartition(Disk* parent, UINT64 start, UINT64 blocks);
// Partitions first, then the disk they belong to.
void DestroyDisk(Disk* disk);

EFI_BLOCK_IO_PROTOCOL* BlockIoOf(Disk* disk);
EFI_DISK_IO_PROTOCOL* DiskIoOf(Disk* disk);

// Medium events, seen by the disk and every partition of it.
void ChangeMedium(Disk* disk);
void SetPresent(Disk* disk, bool present);

}  // namespace emu::storage
