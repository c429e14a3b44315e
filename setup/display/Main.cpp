// FormPresenter's image entry.
#include "setup/display/Engine.h"

// Passes the image handle and system table to PresenterEntry and returns its status.
EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return PresenterEntry(ImageHandle, SystemTable);
}
