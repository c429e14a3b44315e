// Runs the file explorer once and hands the choice back: the load options are the file-type
// filter (none when empty); the exit data is the text of the chosen device path.
#include "support/base/BaseLib.h"
#include "support/fileexplorer/FileExplorer.h"
#include "support/hii/HiiLib.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/LoadedImage.h"

namespace {

constexpr EFI_GUID kTestAppGuid = {0xa5edbb31, 0x0d31, 0x401d, {0xb1, 0x1a, 0xd9, 0x99, 0xa2, 0x26, 0x00, 0xf2}};

// The load options as a filter: NULL when there are none.
const CHAR16* FilterOf(EFI_HANDLE Image) {
  EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
  if (EFI_ERROR(HandleProtocol(Image, &loaded)) || loaded->LoadOptions == nullptr ||
      loaded->LoadOptionsSize < 2 * sizeof(CHAR16))
    return nullptr;
  return static_cast<const CHAR16*>(loaded->LoadOptions);
}

}  // namespace

EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_HANDLE Image, EFI_SYSTEM_TABLE* SystemTable) {
  UefiImageInit(Image, SystemTable, &kTestAppGuid);
  EFI_STATUS status = HiiLibInit();
  if (EFI_ERROR(status)) return status;
  status = FileExplorerSetup(&kTestAppGuid);
  if (EFI_ERROR(status)) return status;

  EFI_DEVICE_PATH_PROTOCOL* chosen = nullptr;
  status = BrowseForFile(nullptr, FilterOf(Image), nullptr, &chosen);
  FileExplorerTeardown();
  if (EFI_ERROR(status)) return status;
  if (chosen == nullptr) return EFI_NOT_FOUND;
  CHAR16* text = DevicePathToTextString(chosen, FALSE, FALSE);
  PoolFree(chosen);
  if (text == nullptr) return EFI_OUT_OF_RESOURCES;
  return gImage.BootServices->Exit(Image, EFI_SUCCESS, WideSizeBytes(text), text);
}
