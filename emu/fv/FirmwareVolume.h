// Firmware volumes on the bench: a volume file (as fvtool writes it) read through one checked
// view and served as EFI_FIRMWARE_VOLUME2_PROTOCOL on a handle whose device path is FvVol(name);
// the drivers in it can be loaded and started with their FvVol(...)/FvFile(...) paths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "uefi/Protocol/FirmwareVolume2.h"

namespace emu {

struct FvFileView {
  EFI_GUID name{};
  EFI_FV_FILETYPE type = 0;
  EFI_FFS_FILE_ATTRIBUTES attributes = 0;
  size_t dataOffset = 0;  // of the file's data in the volume
  size_t dataSize = 0;
};

// The files of a volume, every header and length checked against the bytes. False with a
// reason for a damaged volume.
bool ReadVolumeFiles(const std::vector<uint8_t>& volume, std::vector<FvFileView>* files, EFI_GUID* name,
                     std::string* error);
// Instance Instance of the sections of type Type in a section stream, encapsulations (stored or
// standard compression, GUID-defined sections needing no processing) opened; type 0 matches
// every leaf. The section's data without its header. False when there is none.
bool FindSection(const uint8_t* stream, size_t size, EFI_SECTION_TYPE type, size_t instance,
                 std::vector<uint8_t>* data);

// Installs the volume (after Boot). Null with a reason when it is damaged.
EFI_HANDLE InstallFirmwareVolume(const std::vector<uint8_t>& volume, std::string* error);
// Loads and starts every driver file of the volume; false with a reason when one fails.
bool StartVolumeDrivers(EFI_HANDLE volume, std::string* error);
// Forgets every volume (the machine is going away).
void RemoveFirmwareVolumes();

}  // namespace emu
