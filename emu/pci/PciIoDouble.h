// A minimal PCI function for tests: EFI_PCI_IO_PROTOCOL over a 256-byte configuration space
// (vendor, device and class code set), with the device path PciRoot(0x0)/Pci(Device,Function).
// Only configuration reads and writes and GetLocation work; everything else is unsupported.
#pragma once

#include <cstdint>

#include "uefi/SystemTable.h"

namespace emu {

struct PciFunctionSpec {
  uint8_t device = 0x14;
  uint8_t function = 0;
  uint16_t vendorId = 0x8086;
  uint16_t deviceId = 0x1234;
  uint8_t baseClass = 0x0C;  // serial bus
  uint8_t subClass = 0x03;   // USB
  uint8_t interface = 0x30;  // xHCI
};

// Installs one function on a new handle (after Boot). NULL when it cannot.
EFI_HANDLE AddPciIoDouble(const PciFunctionSpec& spec);
// Forgets every function (the machine is going away).
void RemovePciIoDoubles();

}  // namespace emu
