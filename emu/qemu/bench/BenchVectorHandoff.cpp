// Bench module of the MP-services flash playing an earlier phase that keeps a handler of its
// own: with the fw_cfg file "opt/qarv/bench-handoff" set to "before" it points the #BP gate
// at its handler and hands vector 3 off as HOOK_BEFORE; with "after" it does so for #UD
// (vector 6) as HOOK_AFTER. The handler writes "old handler" on COM1 and returns.
#include "emu/qemu/bench/BenchConsole.h"
#include "premem/platform/vmplatform/FwCfg.h"
#include "uefi/Pi/PeiServices.h"
#include "uefi/Ppi/VectorHandoffInfo.h"

extern "C" VOID BenchOldHandler();
__asm__(
    ".text\n"
    ".globl BenchOldHandler\n"
    "BenchOldHandler:\n"
    "  push %rax\n  push %rdx\n  push %rsi\n"
    "  lea 1f(%rip), %rsi\n"
    "  mov $0x3F8, %dx\n"
    "2:\n  lodsb\n  test %al, %al\n  jz 3f\n  out %al, %dx\n  jmp 2b\n"
    "3:\n  pop %rsi\n  pop %rdx\n  pop %rax\n  iretq\n"
    "1:\n  .asciz \"old handler\\r\\n\"\n");

namespace {

EFI_VECTOR_HANDOFF_INFO gInfo[2];
EFI_PEI_VECTOR_HANDOFF_INFO_PPI gPpi = {gInfo};
EFI_PEI_PPI_DESCRIPTOR gDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                      const_cast<EFI_GUID*>(&EFI_PEI_VECTOR_HANDOFF_INFO_PPI_GUID), &gPpi};

struct __attribute__((packed)) Idtr {
  UINT16 Limit;
  UINT64 Base;
};

}  // namespace

EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** Services) {
  FwCfgProbe();
  UINT16 selector = 0;
  UINT64 size = 0;
  if (LookupFwCfgFile("opt/qarv/bench-handoff", &selector, &size) != EFI_SUCCESS) return EFI_SUCCESS;
  char text[8] = {};
  FwCfgSelectItem(selector);
  ReadFwCfgItem(size < 7 ? size : 7, text);
  const bool before = text[0] == 'b';
  const UINT32 vector = before ? 3 : 6;
  gInfo[0] = {vector, before ? EFI_VECTOR_HANDOFF_HOOK_BEFORE : EFI_VECTOR_HANDOFF_HOOK_AFTER, {}};
  gInfo[1] = {0, EFI_VECTOR_HANDOFF_LAST_ENTRY, {}};
  Idtr idtr{};
  __asm__ volatile("sidt %0" : "=m"(idtr));
  auto* gate = reinterpret_cast<UINT8*>(UINTN(idtr.Base + 16 * vector));
  const UINT64 handler = UINT64(UINTN(&BenchOldHandler));
  *reinterpret_cast<UINT16*>(gate) = UINT16(handler);
  *reinterpret_cast<UINT16*>(gate + 6) = UINT16(handler >> 16);
  *reinterpret_cast<UINT32*>(gate + 8) = UINT32(handler >> 32);
  return (*Services)->InstallPpi(Services, &gDescriptor);
}
