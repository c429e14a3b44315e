// Bench status-code printer of the platform flash: a handler of the router that prints each
// code as the SEC's printer does ("status TYPE VALUE [instance N]") and ends the run on an
// error of major severity or worse. Once the router has taken the SEC's place, the log and
// the stop come from here.
#include "emu/qemu/bench/BenchConsole.h"
#include "uefi/Pi/PeiServices.h"
#include "uefi/Ppi/ReportStatusCodeHandler.h"
#include "uefi/Protocol/StatusCode.h"

namespace {

EFI_STATUS EFIAPI PrintStatusCode(EFI_PEI_SERVICES_PP, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value,
                                  UINT32 instance, const EFI_GUID*, const EFI_STATUS_CODE_DATA*) {
  bench::Print("status ");
  bench::PrintHex(type);
  bench::Print(" ");
  bench::PrintHex(value);
  if (instance) {
    bench::Print(" instance ");
    bench::PrintHex(instance);
  }
  bench::Print("\n");
  if ((type & EFI_STATUS_CODE_TYPE_MASK) == EFI_ERROR_CODE && (type & EFI_STATUS_CODE_SEVERITY_MASK) >= EFI_ERROR_MAJOR) {
    bench::Print("bench: major error reported, stopping\n");
    bench::Out32(SEC_EXIT_PORT, SEC_EXIT_CORE_STOP);
    for (;;) __asm__ volatile("hlt");
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** Services) {
  VOID* ppi = nullptr;
  EFI_STATUS status = (*Services)->LocatePpi(Services, &EFI_PEI_RSC_HANDLER_PPI_GUID, 0, nullptr, &ppi);
  if (status != EFI_SUCCESS) {
    bench::Print("bench: no status-code router\n");
    return status;
  }
  return static_cast<EFI_PEI_RSC_HANDLER_PPI*>(ppi)->Register(PrintStatusCode);
}
