// The PCI capture flash: numbers the buses behind the machine's bridges, then prints every
// function's configuration space in hexadecimal on the debug console, once as the port pair
// reads it (256 bytes) and once through the memory-mapped window (4096 bytes), and ends the
// run. The window is q35's: the host bridge's PCIEXBAR is set to put it at 0xB0000000.
#include "emu/qemu/Sec.h"

namespace sec {

namespace {

constexpr UINT16 kConfigAddress = 0xCF8;
constexpr UINT16 kConfigData = 0xCFC;
constexpr UINT64 kEcamBase = 0xB0000000;
constexpr UINT32 kPciExBar = 0x60;  // the q35 host bridge's window register (64 bits)
constexpr UINT8 kHeaderBridge = 1;

UINT32 In32(UINT16 port) {
  UINT32 value;
  __asm__ volatile("inl %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

UINT32 PortAddress(UINT32 bus, UINT32 device, UINT32 function, UINT32 reg) {
  return 0x80000000u | (bus << 16) | (device << 11) | (function << 8) | (reg & 0xFC);
}
UINT32 PortRead(UINT32 bus, UINT32 device, UINT32 function, UINT32 reg) {
  Out32(kConfigAddress, PortAddress(bus, device, function, reg));
  return In32(kConfigData);
}
void PortWrite(UINT32 bus, UINT32 device, UINT32 function, UINT32 reg, UINT32 value) {
  Out32(kConfigAddress, PortAddress(bus, device, function, reg));
  Out32(kConfigData, value);
}
UINT32 EcamRead(UINT32 bus, UINT32 device, UINT32 function, UINT32 reg) {
  const UINT64 at = kEcamBase + (UINT64(bus) << 20) + (UINT64(device) << 15) + (UINT64(function) << 12) + reg;
  return *reinterpret_cast<volatile UINT32*>(at);
}

bool Present(UINT32 bus, UINT32 device, UINT32 function) {
  return (PortRead(bus, device, function, 0) & 0xFFFF) != 0xFFFF;
}
UINT8 HeaderType(UINT32 bus, UINT32 device, UINT32 function) {
  return UINT8(PortRead(bus, device, function, 0x0C) >> 16);
}
// Functions 1-7 count only on a device whose function 0 says it has them.
UINT32 FunctionCount(UINT32 bus, UINT32 device) {
  if (!Present(bus, device, 0)) return 0;
  return (HeaderType(bus, device, 0) & 0x80) != 0 ? 8 : 1;
}

// Depth first, as firmware numbers them: each bridge takes the next bus and, once its side is
// numbered, the last bus found there as its subordinate. Returns the last bus used.
UINT32 NumberBuses(UINT32 bus, UINT32 last) {
  for (UINT32 device = 0; device < 32; ++device) {
    const UINT32 functions = FunctionCount(bus, device);
    for (UINT32 function = 0; function < functions; ++function) {
      if (!Present(bus, device, function) || (HeaderType(bus, device, function) & 0x7F) != kHeaderBridge) continue;
      if (last == 0xFF) return last;
      const UINT32 secondary = last + 1;
      const UINT32 keep = PortRead(bus, device, function, 0x18) & 0xFF000000u;  // secondary latency timer
      PortWrite(bus, device, function, 0x18, keep | (0xFFu << 16) | (secondary << 8) | bus);
      last = NumberBuses(secondary, secondary);
      PortWrite(bus, device, function, 0x18, keep | (last << 16) | (secondary << 8) | bus);
    }
  }
  return last;
}

void Hex2(UINT32 value) {
  Out8(SEC_DEBUG_PORT, UINT8("0123456789abcdef"[(value >> 4) & 0xF]));
  Out8(SEC_DEBUG_PORT, UINT8("0123456789abcdef"[value & 0xF]));
}

void PrintSpace(const char* how, UINT32 bus, UINT32 device, UINT32 function, bool ecam) {
  Print("pci: ");
  Print(how);
  Print(" ");
  Hex2(bus);
  Print(":");
  Hex2(device);
  Print(".");
  PutChar("01234567"[function & 7]);
  Print(" ");
  const UINT32 size = ecam ? 0x1000 : 0x100;
  for (UINT32 reg = 0; reg < size; reg += 4) {
    const UINT32 v = ecam ? EcamRead(bus, device, function, reg) : PortRead(bus, device, function, reg);
    for (UINT32 i = 0; i < 4; ++i) Hex2(v >> (8 * i));
  }
  Print("\n");
}

}  // namespace

void CapturePci() {
  // The window: 256 MiB (all 256 buses) at its base, enabled.
  PortWrite(0, 0, 0, kPciExBar + 4, UINT32(kEcamBase >> 32));
  PortWrite(0, 0, 0, kPciExBar, UINT32(kEcamBase) | 1);
  const UINT32 last = NumberBuses(0, 0);
  for (int pass = 0; pass < 2; ++pass) {
    for (UINT32 bus = 0; bus <= last; ++bus) {
      for (UINT32 device = 0; device < 32; ++device) {
        const UINT32 functions = FunctionCount(bus, device);
        for (UINT32 function = 0; function < functions; ++function)
          if (Present(bus, device, function)) PrintSpace(pass == 0 ? "cf8" : "ecam", bus, device, function, pass == 1);
      }
    }
  }
  Print("pci: done\n");
  ExitMachine(SEC_EXIT_PCI_CAPTURE);
}

}  // namespace sec
