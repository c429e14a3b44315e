// Load options (Boot####, Driver####) and hot keys (Key####) as stored: every record read from
// the store is checked here before anything looks inside it, since any OS can write these. The
// shell's bcfg and the front page read and write options through this one layout.
#pragma once

#include "uefi/Protocol/DevicePath.h"

inline constexpr UINT32 LoadOptionActive = 0x00000001;
inline constexpr UINTN LoadOptionHeaderSize = 6;  // Attributes + FilePathListLength

// A checked view into a stored record; the pointers point into the caller's buffer.
struct LoadOptionView {
  UINT32 Attributes;
  UINT16 FilePathListLength;
  const CHAR16* Description;  // terminated inside the record
  UINTN DescriptionSize;      // bytes, terminator included
  const EFI_DEVICE_PATH_PROTOCOL* FilePathList;  // NULL when FilePathListLength is 0
  const UINT8* OptionalData;
  UINTN OptionalDataSize;
  UINTN FixedSize;  // header, description and path list: where the optional data begins
};

// TRUE when Data holds a whole record: the description ends inside it, the path list lies inside
// it and is made of whole nodes (each at least a header long) ending with an end node.
BOOLEAN LoadOptionParse(const VOID* Data, UINTN Size, LoadOptionView* View);
// A new pool record; NULL without memory or when the path list does not fit its 16-bit length.
VOID* LoadOptionBuild(UINT32 Attributes, const CHAR16* Description, const VOID* PathList, UINTN PathListSize,
                      const VOID* OptionalData, UINTN OptionalDataSize, UINTN* Size);
// "Boot", "Driver", "SysPrep" or "PlatformRecovery" followed by exactly four upper-case hex digits.
BOOLEAN LoadOptionNameValid(const CHAR16* Name);
// Prefix followed by four upper-case hex digits: the option number, else -1.
INT32 OptionNumberOfName(const CHAR16* Name, const CHAR16* Prefix);

// EFI_KEY_OPTION: KeyData, BootOptionCrc, BootOption, then the keys (scan code, character).
inline constexpr UINTN KeyOptionHeaderSize = 10;
inline constexpr UINTN KeyOptionMaxKeys = 3;
