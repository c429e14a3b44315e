// The level-3 command set's handlers and what they share.
#pragma once

#include "shell/core/CommandSet.h"
#include "shell/core/library/ShellLib.h"
#include "uefi/SystemTable.h"

extern const CommandSet gLevel3CommandSet;

SHELL_STATUS AliasCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS ClsCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS EchoCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS GetMtcCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS HelpCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS PauseCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS TouchCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS TypeCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS VerCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// One command's help: brief is the "name - summary" line of a listing.
EFI_STATUS PrintCommandHelp(const CHAR16* Name, const CHAR16* Sections, BOOLEAN Brief);

#define LEVEL3_PRINT(Id, ...) PrintHiiString(-1, -1, nullptr, Id, CommandSetHii(CommandSetLevel3) __VA_OPT__(, ) __VA_ARGS__)

// Rebinds the library and parses; on a parse failure it has printed what it must and returns
// FALSE with *Result set.
BOOLEAN Level3Parse(const CHAR16* Name, const OptionTableEntry* Options, BOOLEAN AllowNumbers,
                    ParameterPackage** Package, SHELL_STATUS* Result);
