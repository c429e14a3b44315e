// The bench machine's security phase: pieces shared between its files. Freestanding, runs from
// flash with no writable globals; everything it keeps lives at the fixed RAM ranges of Layout.h.
#pragma once

#include "emu/qemu/Layout.h"
#include "uefi/Base.h"
#include "uefi/Pi/FirmwareVolume.h"
#include "uefi/Pi/PeiServices.h"

namespace sec {

inline void Out8(UINT16 port, UINT8 value) { __asm__ volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
inline void Out32(UINT16 port, UINT32 value) { __asm__ volatile("outl %0, %1" : : "a"(value), "Nd"(port)); }
inline UINT8 In8(UINT16 port) {
  UINT8 value;
  __asm__ volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

// Text goes to the debug console port and to COM1 alike.
void ConsoleInit();
void PutChar(char c);
void Print(const char* text);
void PrintHex(UINT64 value);
[[noreturn]] void ExitMachine(UINT32 value);

void InstallIdt();

// The SMBIOS capture flash: prints fw_cfg's SMBIOS entry point and table, then ends the run.
[[noreturn]] void CaptureSmbios();
// The PCI capture flash: prints every function's configuration space, then ends the run.
[[noreturn]] void CapturePci();

// The boot volume: a checked header, then its files and their sections.
bool VolumeValid(const EFI_FIRMWARE_VOLUME_HEADER* fv, UINT64 maxSize);
// The first file of the type that is valid in the volume's erase polarity, or nullptr.
const UINT8* FindFile(const EFI_FIRMWARE_VOLUME_HEADER* fv, UINT8 type, UINT64* fileSize);
// The data of the file's first section of the type (leaf sections only), or nullptr.
const UINT8* FindSection(const UINT8* file, UINT64 fileSize, UINT8 type, UINT64* dataSize);

// Loads a PE32+ image into dest (or keeps it where it is when it was laid out to run there)
// and returns its entry point, or 0 when the image cannot run.
UINT64 LoadPeImage(const UINT8* image, UINT64 size, UINT8* dest, UINT64 destSize);

// The PPI list the SEC hands to the pre-memory core.
const EFI_PEI_PPI_DESCRIPTOR* SecPpiList();
const EFI_PEI_PPI_DESCRIPTOR* SecPpiListWithoutMigration();

}  // namespace sec
