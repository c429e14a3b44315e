// The driver's entry and unload.
#include "KeyHelpStrings.h"
#include "EngineStrings.h"
#include "setup/display/Engine.h"
#include "support/base/BaseLib.h"
#include "support/hii/HiiLib.h"
#include "support/uefi/ImageContext.h"
#include "support/uefi/Pool.h"
#include "uefi/Protocol/LoadedImage.h"

// Brings the display engine up when its image starts and tears it down on unload, with gEngine
// carrying the state from one to the other. Entry resets that state, loads two string packages
// into per-id text slots, publishes the form and pop-up protocols on one handle, then offers two
// hot keys to the browser. Unload withdraws the protocols before it frees the texts and buffers
// behind them.
EFI_STATUS EFIAPI PresenterUnload(EFI_HANDLE) {
  gEngine.BootServices->UninstallMultipleProtocolInterfaces(gEngine.ProtocolHandle, &FORM_PRESENTER_PROTOCOL_GUID,
                                                            &gPresenter, &EFI_HII_POPUP_PROTOCOL_GUID, &gPopup, nullptr);
  HiiRemovePackageList(gEngine.EnginePackage);
  // Slot 0 stays null because ids start at 1, so the null check skips it, as it does a text that
  // was never fetched.
  for (CHAR16*& s : gEngine.Strings)
    if (s) PoolFree(s), s = nullptr;
  HiiRemovePackageList(gEngine.KeyHelpPackage);
  for (CHAR16*& s : gEngine.KeyHelp)
    if (s) PoolFree(s), s = nullptr;
  if (gEngine.BlankLine) PoolFree(gEngine.BlankLine);
  if (gEngine.Banner) PoolFree(gEngine.Banner);
  if (gEngine.Memory.Highlight.OpCopy) PoolFree(gEngine.Memory.Highlight.OpCopy);
  if (gEngine.Memory.Top.OpCopy) PoolFree(gEngine.Memory.Top.OpCopy);
  gEngine.Memory = {};
  HelpPagesFree();
  HeldFreeAll();
  ScreenItemsFree();  // the last form's items stay until the next one, or until now
  gEngine.BlankLine = nullptr;
  gEngine.Banner = nullptr;
  return EFI_SUCCESS;
}

EFI_STATUS PresenterEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  UefiImageInit(ImageHandle, SystemTable);
  // The bench runs entry repeatedly in one process, so pointers from an earlier run must go;
  // fields and the list head are set only after this.
  gEngine = {};
  gEngine.ImageHandle = ImageHandle;
  gEngine.SystemTable = SystemTable;
  gEngine.BootServices = SystemTable->BootServices;
  ListInitHead(&gEngine.Items);
  HiiLibInit();
  gEngine.KeyHelpPackage = HiiAddPackageLists(&PRESENTER_KEY_HELP_PACKAGE_GUID, ImageHandle, KeyHelpStrings);
  for (UINTN i = 1; i <= kKeyHelpCount; ++i) gEngine.KeyHelp[i] = StringFetch(gEngine.KeyHelpPackage, EFI_STRING_ID(i));
  // Room for 1000 blanks and the terminator. A failed allocation leaves null and entry carries on.
  gEngine.BlankLine = static_cast<CHAR16*>(PoolAllocate(1001 * sizeof(CHAR16)));
  if (gEngine.BlankLine != nullptr) {
    for (UINTN i = 0; i < 1000; ++i) gEngine.BlankLine[i] = u' ';
    gEngine.BlankLine[1000] = 0;
  }
  EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
  if (!EFI_ERROR(gEngine.BootServices->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                      reinterpret_cast<VOID**>(&loaded))) && loaded != nullptr)
    loaded->Unload = PresenterUnload;
  gEngine.EnginePackage = HiiAddPackageLists(&PRESENTER_ENGINE_PACKAGE_GUID, ImageHandle, EngineStrings);
  // The handle is null after the reset, so the firmware creates one and stores it here for unload
  // to use.
  gEngine.BootServices->InstallMultipleProtocolInterfaces(&gEngine.ProtocolHandle, &FORM_PRESENTER_PROTOCOL_GUID,
                                                          &gPresenter, &EFI_HII_POPUP_PROTOCOL_GUID, &gPopup, nullptr);
  // Slot index equals string id, so the hot keys below find id 7 in Strings[7].
  for (UINTN i = 1; i <= kEngineCount; ++i) gEngine.Strings[i] = StringFetch(gEngine.EnginePackage, EFI_STRING_ID(i));
  BROWSER_EXTRAS_PROTOCOL* extras = nullptr;
  // Without the extras protocol entry still succeeds, just with no hot keys.
  if (!EFI_ERROR(gEngine.BootServices->LocateProtocol(&BROWSER_EXTRAS_PROTOCOL_GUID, nullptr,
                                                      reinterpret_cast<VOID**>(&extras))) && extras != nullptr) {
    EFI_INPUT_KEY f10 = {SCAN_F10, 0}, f9 = {SCAN_F9, 0};
    extras->AddHotKey(&f10, BROWSER_ACTION_SUBMIT, 0, gEngine.Strings[7]);
    extras->AddHotKey(&f9, BROWSER_ACTION_DEFAULT, 0, gEngine.Strings[6]);
  }
  return EFI_SUCCESS;
}
