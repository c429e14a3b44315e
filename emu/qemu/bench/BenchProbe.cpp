// Bench probe: says where it runs and, while that is not yet permanent memory, asks to be
// started again from there.
#include "emu/qemu/bench/BenchConsole.h"
#include "uefi/Pi/PeiServices.h"

EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_PEI_FILE_HANDLE File, const EFI_PEI_SERVICES** Services) {
  UINT64 at = reinterpret_cast<UINTN>(&efi_main);
  bool memory = at >= SEC_BENCH_MEMORY && at < SEC_BENCH_MEMORY + SEC_BENCH_MEMORY_SIZE;
  bench::Print(memory ? "probe: running from memory at " : "probe: running from temporary placement at ");
  bench::PrintHex(at);
  bench::Print("\n");
  if (!memory) {
    EFI_STATUS status = (*Services)->RegisterForShadow(File);
    bench::Print(status == EFI_SUCCESS ? "probe: registered for shadow\n" : "probe: shadow refused\n");
  }
  return EFI_SUCCESS;
}
