// The general in-place sort and the case-insensitive text comparison that serves as its
// compare routine.
#pragma once

#include "uefi/Base.h"

// Compare routines get pointers to two array elements and return below 0, 0 or above 0.
using SortCompare = INTN (*)(const VOID* A, const VOID* B);

// Sorts Count elements of ElementSize bytes in place. SwapBuffer is the caller's room for one
// element; nothing is allocated. Not stable. O(n log n) comparisons and O(log n) stack for any
// input (sorted, reversed and all-equal included). Count below 2, ElementSize 0 or a NULL
// pointer leave the array as it is.
VOID QuickSortWithBuffer(VOID* Array, UINTN Count, UINTN ElementSize, SortCompare Compare, VOID* SwapBuffer);

// A and B point to CHAR16* elements: StriColl of the two texts through the Unicode collation
// protocol, or an ordinal comparison with ASCII case folding when that protocol is absent.
// A NULL text sorts before any other.
INTN WideCompareNoCase(const VOID* A, const VOID* B);
