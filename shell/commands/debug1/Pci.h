// What pci's parts share: the configuration space as read and its decoders.
#pragma once

#include "shell/commands/debug1/Debug1.h"

// The 256 bytes of a function, and the 3840 of its extended space when they were read.
struct PciConfigView {
  const UINT8* Base;
  const UINT8* Extended;  // configuration offsets 0x100-0xFFF; NULL when not read
};

// A register of Width bytes at a configuration offset; FALSE when any of it lies outside what
// was read.
BOOLEAN PciConfigGet(const PciConfigView& View, UINTN Offset, UINTN Width, UINT32* Value);
// The offset of the PCI Express capability in the 256 bytes, 0 when there is none. The walk
// ends at a pointer below 0x40 or misaligned, a pointer to itself, or after 48 steps (all a
// list in 0x40-0xFF can hold), so a cycle ends too.
UINT8 PciFindExpressCapability(const UINT8* Config);
// The next extended capability after the header at Offset; 0 ends the walk: a next pointer of
// 0, below 0x100, misaligned, past 0xFFC or already seen (Seen: 960 bits, one per header).
UINTN PciNextExtended(const PciConfigView& View, UINTN Offset, UINT8* Seen);

VOID PciPrintClassName(const UINT8* ClassCode, BOOLEAN IncludeInterface);
// The PCI Express capability at CapOffset, register by register; SHELL_ABORTED never: a pending
// break ends it quietly.
VOID PciExplainExpress(const PciConfigView& View, UINTN CapOffset);
// Every extended capability (or only those of Id when Filter), each explained and dumped.
VOID PciExplainExtended(const PciConfigView& View, UINTN CapOffset, BOOLEAN Filter, UINT16 Id);
