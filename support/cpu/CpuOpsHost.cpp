// The privileged operations forwarded to the bench's CPU model (host build). The model is the
// process's exported FW_CPU_SEAM table, looked up once; no model is a bench set-up fault.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "support/cpu/CpuOps.h"

namespace {

// Null until the first lookup succeeds. A non-null value therefore always points to a table that
// passed the checks in Seam(); the table belongs to its publisher and is not freed here.
std::atomic<const FW_CPU_SEAM*> gSeam{nullptr};

// Every operation below goes through here, so the first one used triggers the lookup and later
// ones cost one atomic load. Threads racing on first use may each do the lookup, but they store
// the same address.
const FW_CPU_SEAM& Seam() {
  const FW_CPU_SEAM* seam = gSeam.load(std::memory_order_acquire);
  if (seam == nullptr) {
    // The symbol's address is taken as the table itself, so the publisher has to export an
    // FW_CPU_SEAM object, not a pointer to one. RTLD_DEFAULT searches the program and its globally
    // visible libraries.
    seam = static_cast<const FW_CPU_SEAM*>(dlsym(RTLD_DEFAULT, FW_CPU_SEAM_SYMBOL));
    // The null test must come first, since the other two read the table. A Size above ours passes,
    // which allows a publisher with extra members at the end; a smaller one is refused because
    // calls through the later members would read beyond its table.
    if (seam == nullptr || seam->Revision != FW_CPU_SEAM_REVISION || seam->Size < sizeof(FW_CPU_SEAM)) {
      std::fprintf(stderr, "support_cpu: no CPU model in this process (link emu_cpu)\n");
      std::abort();
    }
    // Release pairs with the acquire load above, so a thread that sees the pointer also sees what
    // was written before it was published.
    gSeam.store(seam, std::memory_order_release);
  }
  return *seam;
}

}  // namespace

// One model entry serves all three widths, told apart by the byte count. The cast keeps just the
// port's width, so a model answer of 0x1234 to an 8-bit read becomes 0x34.
UINT8 CpuIn8(UINT16 Port) { return UINT8(Seam().In(Port, 1)); }
UINT16 CpuIn16(UINT16 Port) { return UINT16(Seam().In(Port, 2)); }
UINT32 CpuIn32(UINT16 Port) { return Seam().In(Port, 4); }
VOID CpuOut8(UINT16 Port, UINT8 Value) { Seam().Out(Port, 1, Value); }
VOID CpuOut16(UINT16 Port, UINT16 Value) { Seam().Out(Port, 2, Value); }
VOID CpuOut32(UINT16 Port, UINT32 Value) { Seam().Out(Port, 4, Value); }
VOID CpuInString(UINT16 Port, UINT32 Width, UINTN Count, VOID* Buffer) { Seam().InString(Port, Width, Count, Buffer); }
VOID CpuOutString(UINT16 Port, UINT32 Width, UINTN Count, const VOID* Buffer) {
  Seam().OutString(Port, Width, Count, Buffer);
}

UINT64 CpuMemRead(UINTN Address, UINT32 Width) { return Seam().MemRead(Address, Width); }
VOID CpuMemWrite(UINTN Address, UINT32 Width, UINT64 Value) { Seam().MemWrite(Address, Width, Value); }
VOID CpuMemReadBlock(UINTN Address, UINTN Size, VOID* Buffer) { Seam().MemReadBlock(Address, Size, Buffer); }
VOID* CpuPhysicalPointer(UINT64 Address, UINTN Size) { return Seam().PhysicalPointer(Address, Size); }

UINT64 CpuMsrRead(UINT32 Index) { return Seam().MsrRead(Index); }
VOID CpuMsrWrite(UINT32 Index, UINT64 Value) { Seam().MsrWrite(Index, Value); }
VOID CpuCpuid(UINT32 Leaf, UINT32 Subleaf, UINT32 Registers[4]) { Seam().Cpuid(Leaf, Subleaf, Registers); }

UINTN CpuCr0Read() { return Seam().Cr0Read(); }
VOID CpuCr0Write(UINTN Value) { Seam().Cr0Write(Value); }
UINTN CpuCr3Read() { return Seam().Cr3Read(); }
VOID CpuCr3Write(UINTN Value) { Seam().Cr3Write(Value); }
UINTN CpuCr4Read() { return Seam().Cr4Read(); }
VOID CpuCr4Write(UINTN Value) { Seam().Cr4Write(Value); }
VOID CpuWbinvd() { Seam().Wbinvd(); }

VOID CpuCli() { Seam().Cli(); }
VOID CpuSti() { Seam().Sti(); }
BOOLEAN CpuInterruptFlag() { return Seam().InterruptFlag(); }
VOID CpuHlt() { Seam().Hlt(); }
VOID CpuPause() { Seam().Pause(); }
VOID CpuBspRoleExchange(VOID* Own, VOID* Other) { Seam().BspRoleExchange(Own, Other); }

VOID CpuIdtrRead(IA32_DESCRIPTOR* Idtr) { Seam().IdtrRead(Idtr); }
VOID CpuIdtrWrite(const IA32_DESCRIPTOR* Idtr) { Seam().IdtrWrite(Idtr); }
VOID CpuGdtrRead(IA32_DESCRIPTOR* Gdtr) { Seam().GdtrRead(Gdtr); }
UINT16 CpuCsRead() { return Seam().SegmentRead(0); }
UINT16 CpuDsRead() { return Seam().SegmentRead(1); }
// The index is passed on unfiltered, so the treatment of numbers other than 0-3, 6 and 7 rests
// with the model.
UINTN CpuDrRead(UINT32 Index) { return Seam().DrRead(Index); }
VOID CpuDrWrite(UINT32 Index, UINTN Value) { Seam().DrWrite(Index, Value); }
