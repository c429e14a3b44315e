// Writes BootOrder without EFI_VARIABLE_NON_VOLATILE, which the variable does not take.
#include "uefi/SystemTable.h"

EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
  UINT16 order[] = {1};
  return st->RuntimeServices->SetVariable(u"BootOrder", &EFI_GLOBAL_VARIABLE,
                                          EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, sizeof order,
                                          order);
}
