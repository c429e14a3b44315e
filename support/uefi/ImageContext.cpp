/*
 * Holds the image's global context and the library's interface caches, and resets both at entry.
 * Without a system table the service pointers stay null, which the pool, protocol and lock helpers
 * test before use.
 */
#include "support/uefi/ImageContext.h"

#include "support/print/Print.h"
#include "support/uefi/internal/Caches.h"

UefiImageContext gImage = {};
UefiLibCaches gUefiLibCaches = {};

VOID UefiImageInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable, const EFI_GUID* FileGuid) {
  gImage.ImageHandle = ImageHandle;
  gImage.SystemTable = SystemTable;
  gImage.BootServices = SystemTable != nullptr ? SystemTable->BootServices : nullptr;
  gImage.RuntimeServices = SystemTable != nullptr ? SystemTable->RuntimeServices : nullptr;
  gImage.FileGuid = FileGuid;
  gUefiLibCaches = UefiLibCaches{};
  PrintSetSystemTable(SystemTable);  // the console and pool of the print front ends
}
