// Booting a load option: the option stored and published in BootCurrent, ready-to-boot and
// driver repair, next boot's memory reservations, then the first candidate path whose file is
// a UEFI application for this machine is loaded and started. The outcome stays in the record.
#pragma once

#include "setup/frontpage/LoadOptions.h"

inline constexpr EFI_GUID MEMORY_TYPE_PAGES_GUID = {0x4c19049f, 0x4137, 0x4dd3, {0x9c, 0x10, 0x8b, 0x97, 0xa8, 0x3f, 0xfd, 0xfa}};
inline constexpr const CHAR16* MemoryTypeInformationName = u"MemoryTypeInformation";

// One entry of the memory-type HOB, configuration table and variable; a list ends with the
// entry of type 15.
struct MemoryTypePageCount {
  UINT32 Type;
  UINT32 NumberOfPages;
};
static_assert(sizeof(MemoryTypePageCount) == 8);

// Status codes of a boot attempt.
inline constexpr UINT32 ReadyToBootSignalledCode = 0x03051001;
inline constexpr UINT32 BootNoImageCode = 0x03051002;
inline constexpr UINT32 BootStartFailedCode = 0x03051003;
inline constexpr UINT32 BootLoadImageCode = 0x03058000;
inline constexpr UINT32 BootStartImageCode = 0x03058001;

// The watchdog an image starts under, in seconds.
inline constexpr UINTN BootWatchdogSeconds = 300;

VOID BootLoadOption(LoadOptionRecord* Record);
// TRUE for a UEFI application for this machine (x64 or EFI byte code) of Size bytes.
BOOLEAN IsBootableImage(const VOID* Bytes, UINTN Size);
// Next boot's page counts from this boot's use (the HOB's counts against the table's).
VOID UpdateMemoryTypeInformation();
