// The application processors' start-up code: copied to the wake-up page, entered in real mode
// at its first byte by a start-up IPI, it switches to long mode with the BSP's GDT, IDT and
// page tables from the hand-off block behind it, takes an index and a stack, leaves the BIST
// at stack top - 8, calls InitHook and CEntry(hand-off block, index).
#pragma once

#include "premem/platform/apstartup/MpData.h"

// Where the assembled code lies, the offset of its long-mode entry and its size (a multiple
// of 8), all from the code's own symbols.
StartupCodeMapRecord StartupCodeMapGet();
