// GUID comparison, lookup and parsing.
#pragma once

#include "uefi/Base.h"

BOOLEAN GuidEqual(const EFI_GUID* A, const EFI_GUID* B);
// First entry equal to Guid in an array of ArraySize bytes (rounded down to whole entries),
// NULL when none.
EFI_GUID* GuidArrayFind(const VOID* Array, UINTN ArraySize, const EFI_GUID* Guid);
// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (either case; what follows is not examined).
// EFI_INVALID_PARAMETER for NULLs, EFI_UNSUPPORTED for a bad digit or separator; *Guid is
// written only on success.
EFI_STATUS TextToGuid(const CHAR16* Text, EFI_GUID* Guid);
