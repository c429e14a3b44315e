// The bench's volumes and disks: a host directory served as a file system, an image file
// served as a block device. Each gets a device handle with a realistic device path.
#pragma once

#include <string>

#include "uefi/Base.h"

namespace emu {

struct VolumeOptions {
  bool readOnly = false;
  std::u16string label = u"VOLUME";
};

// Call after Boot. Volumes and disks are numbered in the order they are added.
EFI_HANDLE AddVolume(const std::string& hostDir, const VolumeOptions& options = {});
EFI_HANDLE AddDisk(const std::string& imageFile, bool readOnly = false);

}  // namespace emu
