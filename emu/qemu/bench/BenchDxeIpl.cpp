// Bench DXE IPL stand-in: the end of the pre-memory stage. Prints the HOB list it is handed
// and ends the machine with the bench's success value.
#include "emu/qemu/bench/BenchConsole.h"
#include "support/formats/Hob.h"
#include "uefi/Pi/Hob.h"
#include "uefi/Pi/PeiServices.h"
#include "uefi/Ppi/DxeIpl.h"

namespace {

void Field(const char* name, UINT64 value) {
  bench::Print(name);
  bench::PrintHex(value);
}

EFI_STATUS EFIAPI Entry(const EFI_DXE_IPL_PPI*, EFI_PEI_SERVICES**, VOID* HobList) {
  // Where the interrupt table is: the core moves it to memory when it migrates by itself.
  struct __attribute__((packed)) {
    UINT16 Limit;
    UINT64 Base;
  } idtr = {};
  __asm__ volatile("sidt %0" : "=m"(idtr));
  bench::Print("dxe ipl: idt at ");
  bench::PrintHex(idtr.Base);
  bench::Print("\n");
  bench::Print("dxe ipl: hob list at ");
  bench::PrintHex(reinterpret_cast<UINTN>(HobList));
  bench::Print("\n");
  // Each HOB the walk gives, then the one it stopped at: the end HOB, or a malformed one.
  formats::HobWalk walk(HobList);
  for (const EFI_HOB_GENERIC_HEADER* h = walk.Next(), *last = nullptr; last == nullptr; h = walk.Next()) {
    if (h == nullptr) h = last = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(static_cast<const UINT8*>(HobList) + walk.Walked());
    Field("hob type ", h->HobType);
    Field(" length ", h->HobLength);
    if (h->HobType == EFI_HOB_TYPE_HANDOFF) {
      auto* t = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(h);
      Field(" memory ", t->EfiMemoryBottom);
      Field("-", t->EfiMemoryTop);
      Field(" free ", t->EfiFreeMemoryBottom);
      Field("-", t->EfiFreeMemoryTop);
    } else if (h->HobType == EFI_HOB_TYPE_MEMORY_ALLOCATION) {
      auto& a = reinterpret_cast<const EFI_HOB_MEMORY_ALLOCATION*>(h)->AllocDescriptor;
      Field(" allocation ", a.MemoryBaseAddress);
      Field(" size ", a.MemoryLength);
      Field(" type ", a.MemoryType);
      if (a.Name == EFI_HOB_MEMORY_ALLOC_STACK_GUID) bench::Print(" stack");
    } else if (h->HobType == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR) {
      auto* r = reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR*>(h);
      Field(" resource ", r->ResourceType);
      Field(" start ", r->PhysicalStart);
      Field(" size ", r->ResourceLength);
    } else if (h->HobType == EFI_HOB_TYPE_GUID_EXTENSION) {
      auto* g = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(h);
      Field(" guid ", g->Name.Data1);
    }
    bench::Print("\n");
  }
  bench::Print("dxe ipl: end of the pre-memory stage\n");
  bench::Out32(SEC_EXIT_PORT, SEC_EXIT_DXE_IPL);
  for (;;) __asm__ volatile("hlt");
}

const EFI_DXE_IPL_PPI kDxeIpl = {Entry};
const EFI_PEI_PPI_DESCRIPTOR kDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                            const_cast<EFI_GUID*>(&EFI_DXE_IPL_PPI_GUID),
                                            const_cast<EFI_DXE_IPL_PPI*>(&kDxeIpl)};

}  // namespace

EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** Services) {
  bench::Print("dxe ipl: installed\n");
  return (*Services)->InstallPpi(Services, &kDescriptor);
}
