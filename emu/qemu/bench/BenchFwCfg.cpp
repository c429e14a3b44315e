// Bench fw_cfg and MTRR module: prints fw_cfg's directory and the bytes of a few items read by
// DMA and again by port, then programs the MTRRs for the machine's low memory (the CMOS low
// top) as the platform module does, prints every MTRR and the stack the solver used, and ends
// the run.
#include "emu/qemu/bench/BenchConsole.h"
#include "premem/platform/mtrr/Mtrr.h"
#include "premem/platform/vmplatform/FwCfg.h"
#include "support/base/Memory.h"
#include "support/cpu/CpuOps.h"
#include "uefi/Pi/PeiServices.h"

// isa-debug-exit value: QEMU exits with (0x44 << 1) | 1.
#define BENCH_EXIT_FWCFG 0x44

namespace {

void PrintBytes(const UINT8* Bytes, UINT64 Size) {
  for (UINT64 i = 0; i < Size; ++i) {
    bench::Out8(SEC_DEBUG_PORT, UINT8("0123456789abcdef"[Bytes[i] >> 4]));
    bench::Out8(SEC_DEBUG_PORT, UINT8("0123456789abcdef"[Bytes[i] & 0xF]));
  }
}

// Every entry of the directory: selector, size, name.
void PrintDirectory() {
  // Selecting an item restarts its data at byte 0, and each later read continues where the last
  // one ended, so the count has to be read before the entries.
  FwCfgSelectItem(FW_CFG_FILE_DIR);
  UINT32 count = 0;
  ReadFwCfgItem(sizeof(count), &count);
  // Directory integers are big-endian: without the swap a count of 0x15 would read as 0x15000000.
  count = __builtin_bswap32(count);
  bench::Print("fwcfg: directory ");
  bench::PrintHex(count);
  bench::Print(" entries\n");
  for (UINT32 i = 0; i < count; ++i) {
    FwCfgFileEntry e;
    ReadFwCfgItem(sizeof(e), &e);
    // Ends a name that fills its whole field, so that Print stops inside the entry.
    e.Name[sizeof(e.Name) - 1] = 0;
    bench::Print("fwcfg: file ");
    bench::PrintHex(__builtin_bswap16(e.Select));
    bench::Print(" ");
    bench::PrintHex(__builtin_bswap32(e.Size));
    bench::Print(" ");
    bench::Print(e.Name);
    bench::Print("\n");
  }
}

UINT8 gBuffer[4096];

// Path is only a label for the output line; the caller picks DMA or port through gFwCfgState
// beforehand.
void PrintFile(const char* Name, const char* Path) {
  UINT16 sel = 0;
  UINT64 size = 0;
  EFI_STATUS status = LookupFwCfgFile(Name, &sel, &size);
  bench::Print("fwcfg: ");
  bench::Print(Path);
  bench::Print(" ");
  bench::Print(Name);
  // A file larger than gBuffer is reported as absent too, which keeps the read inside the buffer.
  if (EFI_ERROR(status) || size > sizeof(gBuffer)) {
    bench::Print(" absent\n");
    return;
  }
  // Bytes the read fails to deliver show up as aa instead of leftovers from the previous file.
  MemFill(gBuffer, sizeof(gBuffer), 0xAA);
  FwCfgSelectItem(sel);
  ReadFwCfgItem(size, gBuffer);
  bench::Print(" ");
  PrintBytes(gBuffer, size);
  bench::Print("\n");
}

void PrintItems(const char* Path) {
  PrintFile("etc/e820", Path);
  PrintFile("etc/system-states", Path);
  UINT16 cpus = 0xAAAA;
  FwCfgSelectItem(FW_CFG_NB_CPUS);
  ReadFwCfgItem(sizeof(cpus), &cpus);
  bench::Print("fwcfg: ");
  bench::Print(Path);
  bench::Print(" item5 ");
  // Printed in memory order, so 4 processors appear as 0400.
  PrintBytes(reinterpret_cast<UINT8*>(&cpus), sizeof(cpus));
  bench::Print("\n");
}

UINT8 CmosRead(UINT8 Register) {
  // The index write chooses the register that the following data read returns, so the pair must
  // stay in this order.
  CpuOut8(0x70, Register);
  return CpuIn8(0x71);
}

void PrintMsr(const char* Label, UINT32 Index) {
  bench::Print(Label);
  bench::PrintHex(Index);
  bench::Print(" ");
  bench::PrintHex(CpuMsrRead(Index));
  bench::Print("\n");
}

constexpr UINT8 kStackPaint = 0x5A;

UINT64 StackPointer() {
  UINT64 rsp;
  __asm__ volatile("mov %%rsp, %0" : "=r"(rsp));
  return rsp;
}

}  // namespace

EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES**) {
  FwCfgProbe();
  bench::Print("fwcfg: present ");
  bench::PrintHex(gFwCfgState.FwCfgPresent);
  bench::Print(" dma ");
  bench::PrintHex(gFwCfgState.FwCfgDmaUsable);
  bench::Print("\n");
  PrintDirectory();
  PrintItems(gFwCfgState.FwCfgDmaUsable != FALSE ? "dma" : "first");
  // The flag is shared state: it is cleared just for the second pass and then put back as the
  // probe left it.
  BOOLEAN dma = gFwCfgState.FwCfgDmaUsable;
  gFwCfgState.FwCfgDmaUsable = FALSE;
  PrintItems("port");
  gFwCfgState.FwCfgDmaUsable = dma;

  // The low top of RAM from the CMOS: 64 KB units above 16 MB.
  UINT64 lowTop = ((UINT64(CmosRead(0x35)) << 8 | CmosRead(0x34)) << 16) + 0x1000000;
  // For example, 0x07 in register 0x35 and 0 in 0x34 give 0x7000000 + 0x1000000 = 0x8000000, or
  // 128 MB.
  bench::Print("mtrr: cmos low top ");
  bench::PrintHex(lowTop);
  bench::Print("\n");
  PrintMsr("mtrr: cap ", MSR_IA32_MTRRCAP);
  bench::Print("mtrr: width ");
  bench::PrintHex(MtrrPhysicalAddressBits());
  bench::Print("\n");
  if (MtrrCapabilityPresent() == FALSE) {
    bench::Print("mtrr: absent\n");
  } else {
    MtrrSettings settings;
    ReadAllMtrrs(&settings);
    // Each byte types one sub-range, and 6 is write-back.
    for (UINT64& f : settings.Fixed) f = 0x0606060606060606ull;
    // A zero mask has its valid bit clear, so every variable pair starts out free.
    for (MtrrVariablePair& v : settings.Variables) v = {0, 0};
    // Bit 11 turns the MTRRs on, bit 10 the fixed ranges, and the low byte is the default type,
    // write-back.
    settings.DefaultType |= 0xC06;
    MtrrSettingsWrite(&settings);

    // The solver's stack: paint what lies below us, run, find the deepest byte written.
    UINT64 rsp = StackPointer() - 512;
    auto* low = reinterpret_cast<volatile UINT8*>(UINTN(SEC_STACK));
    bool onSecStack = rsp > SEC_STACK && rsp < SEC_STACK + SEC_STACK_SIZE;
    // Painting starts at SEC_STACK, so it is done only while we still run on that stack; the 512
    // bytes taken off rsp keep it clear of live data.
    if (onSecStack)
      for (UINT64 a = SEC_STACK; a < rsp; ++a) low[a - SEC_STACK] = kStackPaint;
    EFI_STATUS legacy = ApplyRangeCacheType(0xA0000, 0x60000, MTRR_CACHE_UNCACHEABLE);
    EFI_STATUS high = ApplyRangeCacheType(lowTop, 0x100000000ull - lowTop, MTRR_CACHE_UNCACHEABLE);
    if (onSecStack) {
      // The stack grows down, so the first changed byte from the bottom marks the deepest use.
      UINT64 a = SEC_STACK;
      while (a < rsp && low[a - SEC_STACK] == kStackPaint) ++a;
      bench::Print("mtrr: stack used ");
      // Adding 512 back measures from the real stack pointer: with that at SEC_STACK + 0x1000 and
      // a at SEC_STACK + 0x600, this prints 0xa00. Untouched paint gives 0x200.
      bench::PrintHex(rsp + 512 - a);
      bench::Print(" of ");
      bench::PrintHex(rsp + 512 - SEC_STACK);
      bench::Print(" left\n");
    }
    bench::Print("mtrr: apply legacy ");
    bench::PrintHex(legacy);
    bench::Print(" high ");
    bench::PrintHex(high);
    bench::Print("\n");
    PrintMsr("mtrr: msr ", MSR_IA32_MTRR_DEF_TYPE);
    for (const MtrrFixedRange& r : kMtrrFixedRanges) PrintMsr("mtrr: msr ", r.Msr);
    UINT32 count = VariableMtrrCountGet();
    // Base and mask registers alternate, so 8 pairs take 16 consecutive MSRs.
    for (UINT32 n = 0; n < 2 * count; ++n) PrintMsr("mtrr: msr ", MSR_IA32_MTRR_PHYSBASE0 + n);
  }
  bench::Print("fwcfg: done\n");
  bench::Out32(SEC_EXIT_PORT, BENCH_EXIT_FWCFG);
  return EFI_SUCCESS;
}
