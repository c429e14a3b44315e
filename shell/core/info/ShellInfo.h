// What the shell tells people about protocols and commands: the protocol-name table (names
// both ways, names registered at run time), the protocol dumpers behind dh -v, and the help
// pages cut out of manual-page text.
//
// The state lives in the running shell's own state record; the core hands it out through
// ShellInfoStateGet and fills its hooks at start-up. Every string returned here is pool memory
// the caller frees, unless said otherwise.
#pragma once

#include "uefi/SystemTable.h"
#include "uefi/Hii.h"
#include "uefi/Protocol/ShellDynamicCommand.h"
#include "uefi/Protocol/UnicodeCollation.h"

// ---- State and the core's hooks ----

// A dumper describes the protocol instance on Handle: a short form for lists, a verbose one for
// dh -v. NULL when there is nothing to show or the interface cannot be reached.
using ProtocolDumper = CHAR16* (*)(EFI_HANDLE Handle, BOOLEAN Verbose);

struct ProtocolInfoEntry {
  EFI_STRING_ID NameId;  // in the protocol-name package
  EFI_GUID Guid;
  BOOLEAN HasGuid;       // FALSE: named, but no published GUID to match
  ProtocolDumper Dumper;
};

struct ShellInfoHooks {
  // Handle numbers for the dumpers; NULL prints 0.
  UINT64 (*HandleToNumber)(EFI_HANDLE Handle);
  // Takes ownership of Buffer until the current command ends (GetGuidName's result). NULL: the
  // name is kept in the state instead and freed at ShellInfoStateFree.
  VOID* (*DeferredFree)(VOID* Buffer);
  // A registered internal command (case-insensitive): its manual-file routine's name (may be
  // NULL) and its help string. FALSE when Command is not registered.
  BOOLEAN (*InternalCommandHelp)(const CHAR16* Command, const CHAR16** ManualName, EFI_HII_HANDLE* Package,
                                 EFI_STRING_ID* HelpId);
  EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL* (*DynamicCommand)(const CHAR16* Command);
  // Finds FileName on "path" (then on the shell image's own volume), opens it and gives its
  // whole text as UTF-16 (ASCII files converted). EFI_NOT_FOUND when no such file opens.
  EFI_STATUS (*ManualFileRead)(const CHAR16* FileName, CHAR16** Text);
  // Finds FileName on "path" and gives a new device path for LoadImage; NULL when absent.
  EFI_DEVICE_PATH_PROTOCOL* (*ProgramPathFind)(const CHAR16* FileName);
};

struct ShellInfoState {
  EFI_HII_HANDLE NamePackage;   // NULL until first use
  UINT64 RegisteredCount;
  ProtocolInfoEntry* Registered;
  ShellInfoHooks Hooks;
  EFI_UNICODE_COLLATION_PROTOCOL* Collation;  // NULL: ASCII letters compared without case
  CHAR16** KeptNames;           // GetGuidName results when there is no DeferredFree hook
  UINTN KeptCount;
  const ProtocolInfoEntry** BuiltInSlots;  // the built-in rows by GUID, built at the first lookup
  UINTN BuiltInSlotCount;
  // The names a listing asked for last, by string id and language: a listing names the same few
  // protocols on every handle.
  struct {
    EFI_STRING_ID Id;
    CHAR8 Language[16];
    CHAR16* Text;
  } Names[8];
  UINTN NextName;
};

// Implemented by the core: the running shell's record.
ShellInfoState* ShellInfoStateGet();
// Removes the package and frees the registered rows (the image entry calls it at exit).
VOID ShellInfoStateFree(ShellInfoState* State);

// ---- Protocol names (ProtocolNames.cpp) ----

inline constexpr UINTN ProtocolInfoTableRows = 296;
inline constexpr UINTN ProtocolInfoExtraRows = 3;
// The built-in rows: the extra table's first, then the main table, each ended by a zero row.
const ProtocolInfoEntry* ProtocolInfoExtraTable();
const ProtocolInfoEntry* ProtocolInfoMainTable();

EFI_HII_HANDLE ProtocolNamePackageAdd();
const ProtocolInfoEntry* ProtocolInfoByGuid(const EFI_GUID* Guid);
CHAR16* ProtocolNameByGuid(const EFI_GUID* Guid, const CHAR8* Language);
// The same name without a copy: it stays valid until the next lookups push it out of a small
// cache, so it is used (copied, printed) at once.
const CHAR16* ProtocolNameLookup(const EFI_GUID* Guid, const CHAR8* Language);
// *GuidPointer points into a table row (not a copy).
EFI_STATUS ProtocolGuidByName(const CHAR16* Name, const CHAR8* Language, const EFI_GUID** GuidPointer);
CHAR16* ProtocolDumpByGuid(EFI_HANDLE Handle, const EFI_GUID* Guid, BOOLEAN Verbose);
// A device path's dump shows the path's Text thus: verbose, two blanks and all of it; else a
// text up to 30 characters whole, a longer one as ".." and its last 28. Returns the part of Text
// shown; *Lead gets what comes before it.
const CHAR16* DevicePathDumpOfText(const CHAR16* Text, BOOLEAN Verbose, const CHAR16** Lead);
// The same for a Text of Length characters.
const CHAR16* DevicePathDumpOfTextLength(const CHAR16* Text, UINTN Length, BOOLEAN Verbose, const CHAR16** Lead);
// Whether Guid's dump is that text of the handle's device path.
BOOLEAN ProtocolDumpIsDevicePath(const EFI_GUID* Guid);
// Buffer gets *Count GUIDs: the extra table, the main table (rows with a GUID), the registered.
EFI_STATUS ProtocolNamePairsCopy(EFI_GUID* Buffer, UINTN* Count);
// A format string of the package in the best language (the dumpers' texts).
CHAR16* ProtocolInfoString(EFI_STRING_ID Id);

EFI_STATUS EFIAPI ShellGetGuidName(const EFI_GUID* Guid, const CHAR16** GuidName);
EFI_STATUS EFIAPI ShellGetGuidFromName(const CHAR16* GuidName, EFI_GUID* Guid);
EFI_STATUS EFIAPI ShellRegisterGuidName(const EFI_GUID* Guid, const CHAR16* GuidName);

// ---- Dumpers (ProtocolDumpers.cpp) ----

// Appends one line per 16 bytes ("    OOOOOOOO: hex  *chars*"); Text is freed and replaced.
// Indent and Offset are accepted for the callers' sake and do not change the text.
CHAR16* AppendHexDump(CHAR16* Text, UINTN Indent, UINTN Offset, UINTN Size, const VOID* Data);
CHAR16* MemoryTypeName(UINT32 Type);
// The CodeView debug file name of a PE32, PE32+ or TE image of ImageSize bytes at Image, or
// NULL. Every offset the image gives is checked against ImageSize.
const CHAR8* ImageDebugFileName(const VOID* Image, UINT64 ImageSize);

// ---- Help (HelpText.cpp) ----

EFI_STATUS EFIAPI ShellGetHelpText(const CHAR16* Command, const CHAR16* Sections, CHAR16** HelpText);
EFI_STATUS ManualPageLookup(const CHAR16* ManFileName, const CHAR16* Command, const CHAR16* Sections,
                            CHAR16** HelpText);
EFI_STATUS ManualPageFind(const CHAR16** Text, const CHAR16* Command);
EFI_STATUS ManualPageSections(const CHAR16* Text, const CHAR16* Sections, CHAR16** HelpText, UINTN* HelpSize);
// A .man file's text: the page whose first title names Command's base name.
EFI_STATUS ManualFileSections(const CHAR16* FileText, const CHAR16* Command, const CHAR16* Sections,
                              CHAR16** HelpText, UINTN* HelpSize);

inline constexpr EFI_GUID SHELL_MAN_VENDOR_GUID = {0xf62ccd0c, 0x2449, 0x453c, {0x8a, 0xcb, 0x8c, 0xc5, 0x7c, 0xf0, 0x2a, 0x97}};
inline constexpr EFI_GUID PROTOCOL_NAME_STRINGS_GUID = {0x71f658b2, 0x6251, 0x4429, {0xaf, 0x7d, 0x83, 0x62, 0x25, 0xfe, 0x0c, 0x83}};
