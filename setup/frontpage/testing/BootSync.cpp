// A stand-in for the front page's start-up until it exists: connects everything and brings the
// discovered boot options in line with the devices present.
#include "setup/frontpage/BootDiscovery.h"
#include "setup/frontpage/Consoles.h"
#include "support/print/Print.h"
#include "support/uefi/UefiLib.h"

EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  UefiImageInit(ImageHandle, SystemTable);
  PrintSetSystemTable(SystemTable);
  ConnectEverything();
  SyncDiscoveredBootOptions();
  return EFI_SUCCESS;
}
