// Bench stall module: sets up the PM timer as the application-processor module does, then
// times one 100 ms stall by the timer and by the TSC and prints both, with the timer's port.
// Under -icount shift=0,sleep=off the TSC counts nanoseconds of guest time.
#include "emu/qemu/bench/BenchConsole.h"
#include "premem/platform/apic/LocalApic.h"
#include "uefi/Pi/PeiServices.h"

// isa-debug-exit value: QEMU exits with (0x45 << 1) | 1.
#define BENCH_EXIT_STALL 0x45

namespace {

UINT64 Rdtsc() {
  UINT32 lo, hi;
  __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return UINT64(hi) << 32 | lo;
}

}  // namespace

EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES**) {
  PmTimerInit();
  const UINT32 before = PmTimerRead();
  const UINT64 start = Rdtsc();
  StallMicroseconds(100000);
  const UINT64 end = Rdtsc();
  const UINT32 after = PmTimerRead();
  bench::Print("stall: port ");
  bench::PrintHex(PmTimerPort);
  bench::Print(" tsc ");
  bench::PrintHex(end - start);
  bench::Print(" ticks ");
  bench::PrintHex((after - before) & PM_TIMER_MASK);
  bench::Print("\n");
  bench::Out32(SEC_EXIT_PORT, BENCH_EXIT_STALL);
  for (;;) __asm__ volatile("hlt");
}
