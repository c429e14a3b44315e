// Bench memory module: describes the machine's RAM above the fixed ranges and installs it as
// permanent memory, which starts the move out of temporary RAM.
#include "emu/qemu/bench/BenchConsole.h"
#include "uefi/Pi/Hob.h"
#include "uefi/Pi/PeiServices.h"

// A build may install less, down to what cannot hold the move out of temporary RAM.
#ifndef BENCH_MEMORY_SIZE
#define BENCH_MEMORY_SIZE SEC_BENCH_MEMORY_SIZE
#endif

EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** Services) {
  EFI_PEI_SERVICES_PP s = const_cast<EFI_PEI_SERVICES_PP>(Services);
  VOID* hob = nullptr;
  if ((*s)->CreateHob(s, EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR), &hob) == EFI_SUCCESS) {
    auto* r = static_cast<EFI_HOB_RESOURCE_DESCRIPTOR*>(hob);
    r->Owner = {};
    r->ResourceType = EFI_RESOURCE_SYSTEM_MEMORY;
    r->ResourceAttribute = EFI_RESOURCE_ATTRIBUTE_PRESENT;
    r->PhysicalStart = SEC_BENCH_MEMORY;
    r->ResourceLength = BENCH_MEMORY_SIZE;
  }
  bench::Print("memory: installing ");
  bench::PrintHex(SEC_BENCH_MEMORY);
  bench::Print(" size ");
  bench::PrintHex(BENCH_MEMORY_SIZE);
  bench::Print("\n");
  return (*s)->InstallPeiMemory(s, SEC_BENCH_MEMORY, BENCH_MEMORY_SIZE);
}
