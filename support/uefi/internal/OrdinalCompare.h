// The comparison the collation-based routines fall back to when no collation protocol exists:
// ordinal, with ASCII letters folded to upper case.
#pragma once

#include "uefi/Base.h"

INTN WideCompareNoCaseOrdinal(const CHAR16* A, const CHAR16* B);
