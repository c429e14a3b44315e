// What a command set hands the shell core: its strings, its commands and its aliases.
#pragma once

#include "uefi/Hii.h"
#include "uefi/Protocol/Shell.h"
#include "uefi/SystemTable.h"

using CommandRoutine = SHELL_STATUS (*)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
using ManualNameCallback = const CHAR16* (*)();

struct CommandSetCommand {
  const CHAR16* Name;
  CommandRoutine Handler;
  UINT32 MinimumLevel;
  BOOLEAN CanAffectLastError;
  EFI_STRING_ID HelpId;
};

struct CommandSetAlias {
  const CHAR16* Alias;
  const CHAR16* Command;
};

// Index of a set's HII handle in the shell state.
enum CommandSetId : UINTN {
  CommandSetLevel2,
  CommandSetLevel1,
  CommandSetLevel3,
  CommandSetBcfg,
  CommandSetDriver1,
  CommandSetDebug1,
  CommandSetNetwork1,
  CommandSetTftp,
  CommandSetCount
};

struct CommandSet {
  CommandSetId Id;
  const EFI_GUID* PackageListGuid;
  const UINT8* Strings;  // hiipack blob
  ManualNameCallback ManualName;
  const CHAR16* Profile;
  const CommandSetCommand* Commands;
  UINTN CommandCount;
  const CommandSetAlias* Aliases;
  UINTN AliasCount;
};

// The HII handle of a registered set in the running shell (NULL when absent).
EFI_HII_HANDLE CommandSetHii(CommandSetId Id);
// Collation-backed comparison for command handlers; EFI_DEVICE_ERROR without the protocol.
EFI_STATUS EnsureUnicodeCollation();

extern const CommandSet gLevel1CommandSet;
extern const CommandSet gLevel2CommandSet;
extern const CommandSet gLevel3CommandSet;
extern const CommandSet gBcfgCommandSet;
extern const CommandSet gDriver1CommandSet;
extern const CommandSet gDebug1CommandSet;
extern const CommandSet gNetwork1CommandSet;
extern const CommandSet gTftpCommandSet;

// ---- Core services for command sets ----
// Handle numbers: built on first use, kept across commands; 0 / NULL for unknown ones.
EFI_HANDLE NumberToHandle(UINT64 Number);
UINT64 HandleToNumber(EFI_HANDLE Handle);
// HandleToNumber of a handle the caller has just found in the database (a listing's own
// LocateHandle snapshot): the existence check is the caller's.
UINT64 HandleToNumberOfListed(EFI_HANDLE Handle);
// The numbers Handles (a listing's own snapshot, in the database's order) already have, each
// 0 when it has none yet or one past 32 bits; no handle is given a number.
VOID HandleNumbersOfListed(const EFI_HANDLE* Handles, UINTN Count, UINT32* Numbers);
// NULL-terminated pool arrays of handles (Guid NULL: every handle), NULL when there are none.
EFI_HANDLE* HandlesWithProtocol(const EFI_GUID* Guid);
EFI_HANDLE* HandlesWithAnyProtocol(const EFI_GUID* const* Guids);
// A driver's name through its component-name protocols (the driver's string, not a copy).
CHAR16* DriverNameByComponentName(EFI_HANDLE DriverHandle, const CHAR8* Language);
// The protocol-name table: names (pool, NULL when unnamed), GUIDs by name (pointer into the
// table), the per-protocol dumpers (pool text or NULL) and every GUID the table knows.
CHAR16* ProtocolNameByGuid(const EFI_GUID* Guid, const CHAR8* Language);
// The name without a copy, valid until the next few lookups: used at once.
const CHAR16* ProtocolNameLookup(const EFI_GUID* Guid, const CHAR8* Language);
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
EFI_STATUS ProtocolNamePairsCopy(EFI_GUID* Buffer, UINTN* Count);
