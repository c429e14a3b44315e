// The level-2 command set's handlers and what they share.
#pragma once

#include "shell/core/CommandSet.h"
#include "uefi/SystemTable.h"

SHELL_STATUS LsCommand(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
// Shifts the clock fields of Time to the zone Zone (minutes from UTC).
VOID ShiftTimeToZone(EFI_TIME* Time, INT16 Zone);
