// The bench's PCI: a configuration-space model per function (256 or 4096 bytes; absent
// functions read as all ones) and EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL instances over it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "uefi/Protocol/PciRootBridgeIo.h"

namespace emu {

struct PciFunction {
  uint16_t segment = 0;
  uint8_t bus = 0, device = 0, function = 0;
  std::vector<uint8_t> config;  // 256 bytes (conventional) or 4096 (PCI Express)
  std::vector<uint8_t> rom;     // its option ROM (PCI I/O's RomImage), none when empty
};

// Functions of the machine, found by segment, bus, device and function.
void AddPciFunction(const PciFunction& function);
void ClearPciFunctions();
// Reads lspci's hex dump form ("[SSSS:]BB:DD.F ..." then "OO: xx xx ..." lines), the form
// `lspci -F` reads back; false with a message on a malformed file.
bool LoadPciDump(const std::string& text, std::vector<PciFunction>* functions, std::string* error);
// Configuration space of one function; a register past its space, or of an absent function,
// reads as all ones.
uint32_t PciConfigRead(uint16_t segment, uint8_t bus, uint8_t device, uint8_t function, uint32_t reg, uint32_t width);
// The option ROM of a function (empty when it has none or is absent).
std::vector<uint8_t> PciFunctionRom(uint16_t segment, uint8_t bus, uint8_t device, uint8_t function);
void PciConfigWrite(uint16_t segment, uint8_t bus, uint8_t device, uint8_t function, uint32_t reg, uint32_t width,
                    uint32_t value);

struct RootBridgeOptions {
  uint16_t segment = 0;
  uint8_t busMin = 0, busMax = 0xFF;
  bool descriptors = true;  // false: Configuration answers EFI_UNSUPPORTED
  uint64_t memMin = 0, memMax = 0;  // a memory window (none when max is 0)
  uint64_t ioMin = 0, ioMax = 0;    // an I/O window (none when max is 0)
};

// A root bridge on a handle of its own with its ACPI device path; returns the handle.
EFI_HANDLE InstallPciRootBridge(const RootBridgeOptions& options);
void RemovePciRootBridges();
// The next `count` calls of the members of every root bridge (Pci, Mem, Io, Configuration)
// return `status` without acting.
void FailPciRootBridge(EFI_STATUS status, unsigned count = ~0u);

// The bus driver's work: for every function behind every root bridge a child handle with
// EFI_PCI_IO_PROTOCOL (configuration access, location, option ROM) and its device path (the
// bridge's path and a PCI node). Returns the number of children made.
size_t InstallPciIoChildren();
void RemovePciIoChildren();

}  // namespace emu
