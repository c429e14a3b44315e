// The privileged processor operations the CPU helpers are built on. In the firmware build
// each is the instruction itself; in the host build each goes to the CPU model the bench
// publishes (see README.md). Callers cannot tell the two apart.
#pragma once

#include "uefi/Base.h"

// The operand of SIDT and LIDT.
struct __attribute__((packed)) IA32_DESCRIPTOR {
  UINT16 Limit;
  UINTN Base;
};
static_assert(sizeof(IA32_DESCRIPTOR) == 10);

UINT8 CpuIn8(UINT16 Port);
UINT16 CpuIn16(UINT16 Port);
UINT32 CpuIn32(UINT16 Port);
VOID CpuOut8(UINT16 Port, UINT8 Value);
VOID CpuOut16(UINT16 Port, UINT16 Value);
VOID CpuOut32(UINT16 Port, UINT32 Value);
// REP INS / REP OUTS of Count elements of Width bytes (1, 2 or 4).
VOID CpuInString(UINT16 Port, UINT32 Width, UINTN Count, VOID* Buffer);
VOID CpuOutString(UINT16 Port, UINT32 Width, UINTN Count, const VOID* Buffer);

// Loads and stores of Width bytes (1, 2, 4 or 8) at a physical address, as one instruction
// does them. On the bench an address outside the machine's memory breaks a rule: the load
// gives all ones and the store is dropped.
UINT64 CpuMemRead(UINTN Address, UINT32 Width);
VOID CpuMemWrite(UINTN Address, UINT32 Width, UINT64 Value);
// Size bytes from Address into Buffer (checked as one range on the bench).
VOID CpuMemReadBlock(UINTN Address, UINTN Size, VOID* Buffer);
// A pointer through which code reaches Size bytes at a fixed physical address (a range the
// platform defines, not memory it was handed). The address itself in the firmware build; on
// the bench the range the test placed there, NULL when it placed none.
VOID* CpuPhysicalPointer(UINT64 Address, UINTN Size);

UINT64 CpuMsrRead(UINT32 Index);
VOID CpuMsrWrite(UINT32 Index, UINT64 Value);
// Registers[0..3] = EAX, EBX, ECX, EDX.
VOID CpuCpuid(UINT32 Leaf, UINT32 Subleaf, UINT32 Registers[4]);

UINTN CpuCr0Read();
VOID CpuCr0Write(UINTN Value);
UINTN CpuCr3Read();
VOID CpuCr3Write(UINTN Value);
UINTN CpuCr4Read();
VOID CpuCr4Write(UINTN Value);
VOID CpuWbinvd();

VOID CpuCli();
VOID CpuSti();
// RFLAGS.IF.
BOOLEAN CpuInterruptFlag();
VOID CpuHlt();
VOID CpuPause();

VOID CpuIdtrRead(IA32_DESCRIPTOR* Idtr);
VOID CpuIdtrWrite(const IA32_DESCRIPTOR* Idtr);
VOID CpuGdtrRead(IA32_DESCRIPTOR* Gdtr);
// The CS and DS selectors.
UINT16 CpuCsRead();
UINT16 CpuDsRead();
// DR0-DR3, DR6 and DR7 (Index 0-3, 6, 7); other indices read 0 and drop the write.
UINTN CpuDrRead(UINT32 Index);
VOID CpuDrWrite(UINT32 Index, UINTN Value);

// Two processors trade places: each calls this with its own 40-byte exchange record and the
// other's (State u8 at 0, stack pointer at 8, GDTR image at 16, IDTR image at 26) and returns
// where the other one called it, with the other's registers, flags, CR0, CR4, GDTR, IDTR and
// stack. What stays is the processor's own: its APIC, MSRs and CPUID answers.
VOID CpuBspRoleExchange(VOID* Own, VOID* Other);

#if !defined(FW_FIRMWARE)
// Host build: the table of host functions a CPU model provides, found at first use as the
// exported symbol FW_CPU_SEAM_SYMBOL of the running process.
#define FW_CPU_SEAM_SYMBOL "FwCpuSeam"
inline constexpr UINT32 FW_CPU_SEAM_REVISION = 1;

struct FW_CPU_SEAM {
  UINT32 Revision;
  UINT32 Size;  // sizeof(FW_CPU_SEAM) of the publisher
  UINT32 (*In)(UINT16 Port, UINT32 Width);
  VOID (*Out)(UINT16 Port, UINT32 Width, UINT32 Value);
  VOID (*InString)(UINT16 Port, UINT32 Width, UINTN Count, VOID* Buffer);
  VOID (*OutString)(UINT16 Port, UINT32 Width, UINTN Count, const VOID* Buffer);
  UINT64 (*MsrRead)(UINT32 Index);
  VOID (*MsrWrite)(UINT32 Index, UINT64 Value);
  VOID (*Cpuid)(UINT32 Leaf, UINT32 Subleaf, UINT32 Registers[4]);
  UINTN (*Cr0Read)();
  VOID (*Cr0Write)(UINTN Value);
  UINTN (*Cr3Read)();
  VOID (*Cr3Write)(UINTN Value);
  VOID (*Wbinvd)();
  VOID (*Cli)();
  VOID (*Sti)();
  BOOLEAN (*InterruptFlag)();
  VOID (*Hlt)();
  VOID (*Pause)();
  VOID (*IdtrRead)(IA32_DESCRIPTOR* Idtr);
  VOID (*IdtrWrite)(const IA32_DESCRIPTOR* Idtr);
  // Added after the first layout; a publisher's Size covers them.
  UINTN (*Cr4Read)();
  VOID (*Cr4Write)(UINTN Value);
  UINT64 (*MemRead)(UINTN Address, UINT32 Width);
  VOID (*MemWrite)(UINTN Address, UINT32 Width, UINT64 Value);
  VOID (*MemReadBlock)(UINTN Address, UINTN Size, VOID* Buffer);
  VOID* (*PhysicalPointer)(UINT64 Address, UINTN Size);
  VOID (*GdtrRead)(IA32_DESCRIPTOR* Gdtr);
  UINT16 (*SegmentRead)(UINT32 Which);  // 0 CS, 1 DS
  UINTN (*DrRead)(UINT32 Index);
  VOID (*DrWrite)(UINT32 Index, UINTN Value);
  VOID (*BspRoleExchange)(VOID* Own, VOID* Other);
};
#endif
