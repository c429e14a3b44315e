// Writes the read-only SecureBoot variable, as no caller may.
#include "uefi/SystemTable.h"

EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
  UINT8 enabled = 1;
  return st->RuntimeServices->SetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE,
                                          EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, 1,
                                          &enabled);
}
