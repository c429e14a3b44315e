// Storage drivers of the bench for devices that appear while the machine runs (RAM disks,
// downloads). A read-only FAT12/16/32 file-system driver binds to any Block I/O handle
// whose block 0 is a FAT boot sector (a whole-medium volume, or a partition child) and puts
// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL on that handle. Long names are read; names compare without
// case; nothing is ever written (writes give EFI_WRITE_PROTECTED).
#pragma once

#include <cstddef>

namespace emu {

// Installs the driver's binding (call after each Boot).
void InstallFatDriver();
// Files the driver's volumes have open now (roots included).
size_t FatOpenFiles();

// The partition driver: a Block I/O device (not itself a partition) with a GPT or MBR gets one
// child per partition, its path the device's plus a hard-drive node (call after each Boot).
void InstallPartitionDriver();

}  // namespace emu
