// The level-2 command set's handlers and what they share.
#pragma once

#include "shell/core/CommandSet.h"
#include "uefi/SystemTable.h"

SHELL_STATUS LsCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
// Shifts the clock fields of Time to the zone Zone (minutes from UTC).
VOID ShiftTimeToZone(EFI_TIME* Time, INT16 Zone);
SHELL_STATUS SetCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS ParseCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS LoadCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS ResetCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS DateCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS TimeCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS TimezoneCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
// Loads, checks and starts one driver image; connects every controller afterwards on request.
EFI_STATUS LoadDriverImage(const CHAR16* Path, BOOLEAN Connect);
// Digits with Minimum to Maximum separators between them, after an optional '-'.
BOOLEAN IsDigitsWithSeparators(const CHAR16* Text, CHAR16 Separator, UINTN Minimum, UINTN Maximum, BOOLEAN MinusAllowed);
SHELL_STATUS CpCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS MvCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS RmCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS MkdirCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS CdCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS MapCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS VolCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
SHELL_STATUS AttribCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
