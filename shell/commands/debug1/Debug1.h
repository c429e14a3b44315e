// The Debug1 command set's handlers and what they share.
#pragma once

#include "shell/core/CommandSet.h"
#include "shell/core/library/ShellLib.h"
#include "uefi/SystemTable.h"

extern const CommandSet gDebug1CommandSet;

const CHAR16* Debug1ManualName();

SHELL_STATUS CompCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS DblkCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS EditCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS HexeditCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS DmemCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS LoadpciromCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS MemmapCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS MmCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS ModeCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS PciCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS SermodeCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS SetsizeCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS SmbiosviewCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

#define DEBUG1_PRINT(Id, ...) PrintHiiString(-1, -1, nullptr, Id, CommandSetHii(CommandSetDebug1) __VA_OPT__(, ) __VA_ARGS__)

// Rebinds the library (and, unless Plain, the collation) and parses; on a parse failure it has
// printed what it must and returns FALSE with *Result set.
BOOLEAN Debug1Parse(const CHAR16* Name, const OptionTableEntry* Options, BOOLEAN Plain, ParameterPackage** Package,
                    SHELL_STATUS* Result);
// Loads and starts the EFI images of one option ROM file (Name names them "Name[index]"):
// EFI_SUCCESS when at least one started, else EFI_NOT_FOUND.
EFI_STATUS LoadRomImages(const VOID* Rom, UINTN Size, const CHAR16* Name);
// A forced-hexadecimal argument; FALSE when it is not a number.
BOOLEAN Debug1Hex(const CHAR16* Text, UINT64* Value);

// ---- Variables and compression ----
SHELL_STATUS SetvarCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS DmpstoreCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS EficompressCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS EfidecompressCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
// The attribute bits as text ("NV+RT+BS", "Invalid" when none applies), a new pool string.
CHAR16* VariableAttributeText(UINT32 Attributes);
// One item of setvar's data (the text after "="), as bytes: the count in *Size, the bytes
// when Buffer holds them (EFI_SUCCESS), else EFI_BUFFER_TOO_SMALL.
EFI_STATUS SetvarDataItemToBytes(const CHAR16* Text, VOID* Buffer, UINTN* Size);
// TRUE when every character is a hexadecimal digit (also for "").
BOOLEAN AllHexDigits(const CHAR16* Text);
// The -guid value, or the global variable GUID without one; FALSE (message printed) when bad.
BOOLEAN Debug1VariableGuid(const CHAR16* Command, ParameterPackage* Package, EFI_GUID* Guid);
// The name of an option given twice (compared exactly), NULL when none is.
const CHAR16* Debug1RepeatedOption(const ParameterPackage* Package);
// A variable's attributes and data (new pool memory, *Data NULL unless EFI_SUCCESS).
EFI_STATUS Debug1ReadVariable(const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes, UINT8** Data, UINTN* Size);
