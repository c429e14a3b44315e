// Device doubles for boot-option tests: handles carrying a device path and whichever of block
// I/O (media only), disk information, USB I/O (descriptors and strings), load file, a file
// system, or an NVMe controller's pass-through a test asks for. They move no data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "uefi/Base.h"

namespace emu {

struct DeviceDouble {
  std::vector<uint8_t> path;  // whole device path, end node included
  bool blockIo = false;
  bool removable = false;
  bool logicalPartition = false;
  bool fileSystem = false;  // a file system whose OpenVolume gives EFI_NO_MEDIA
  bool loadFile = false;    // a load file that has nothing to give (EFI_NOT_FOUND)
  bool diskInfo = false;
  EFI_GUID diskInterface = {};
  std::vector<uint8_t> identify;  // what Identify gives (512 bytes for ATA)
  std::vector<uint8_t> inquiry;   // what Inquiry gives (96 bytes for SCSI)
  bool usb = false;
  // Strings in language 0x0409; an empty one has no string index.
  std::u16string manufacturer, product, serial;
  bool usbStringsFail = false;  // every string read gives EFI_DEVICE_ERROR
  // The device descriptor's class 0 leaves the class to the one interface (mass storage, SCSI,
  // bulk-only by default).
  uint8_t usbInterfaceNumber = 0, usbClass = 8, usbSubClass = 6, usbProtocol = 0x50;
};

// Call after Boot. A double's record outlives its machine (its handle does not): tests start
// each machine with new doubles.
EFI_HANDLE AddDeviceDouble(const DeviceDouble& spec);
// Uninstalls every protocol of the double (the device is unplugged).
void RemoveDeviceDouble(EFI_HANDLE handle);

// An NVMe controller at path whose Identify Controller data holds model and serial (ASCII,
// blank padded to 40 and 20 bytes). Namespaces are doubles of their own under its path.
struct NvmeDouble {
  std::vector<uint8_t> path;
  std::string model, serial;
};
EFI_HANDLE AddNvmeController(const NvmeDouble& spec);
// The admin commands the controller took: opcode, CDW10, transfer length, time-out.
struct NvmeCommandRecord {
  uint8_t opcode;
  uint32_t cdw10;
  uint32_t flags;
  uint32_t transferLength;
  uint64_t timeout;
};
const std::vector<NvmeCommandRecord>& NvmeCommands();

}  // namespace emu
