// A host directory served as EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, usable without a machine (the
// protocol functions are plain calls); Storage.cpp puts it on a handle.
#pragma once

#include <string>

#include "emu/storage/Storage.h"
#include "uefi/Protocol/SimpleFileSystem.h"

namespace emu::storage {

class Volume;

// nullptr when hostDir is not an openable directory.
Volume* CreateVolume(const std::string& hostDir, const VolumeOptions& options);
// Closes the handles still open and returns how many there were.
size_t DestroyVolume(Volume* volume);

EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* FileSystemOf(Volume* volume);
size_t OpenHandleCount(const Volume* volume);
uint64_t EntriesRead(const Volume* volume);
void SetOrder(Volume* volume, const char16_t* dir, ListingOrder order);
void InjectFault(Volume* volume, FileOp op, EFI_STATUS status, uint64_t partialBytes);

}  // namespace emu::storage
