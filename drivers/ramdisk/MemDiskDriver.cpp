// MemDiskDriver's entry and unload: the RAM disk protocol and the form state on one handle,
// the form on another, and the ready-to-boot event that starts publishing disks in the NFIT.
#include "drivers/ramdisk/MemDisk.h"
#include "support/base/BaseLib.h"
#include "support/fileexplorer/FileExplorer.h"
#include "support/hii/HiiLib.h"
#include "support/uefi/ImageContext.h"
#include "support/uefi/Protocols.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/DevicePathUtilities.h"
#include "uefi/Protocol/LoadedImage.h"

namespace {

EFI_HANDLE gProtocolHandle;
EFI_EVENT gReadyToBootEvent;

EFI_BOOT_SERVICES* Bs() { return gImage.BootServices; }

}  // namespace

EFI_STATUS EFIAPI MemDiskDriverUnload(EFI_HANDLE ImageHandle);

EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  UefiImageInit(ImageHandle, SystemTable, &MEM_DISK_DRIVER_FILE_GUID);
  ListInitHead(&gRegisteredDiskList);
  NfitReset();
  gProtocolHandle = nullptr;
  gReadyToBootEvent = nullptr;
  // Without HII the form cannot be shown, but disks still can be made through the protocol.
  (void)HiiLibInit();
  if (ProtocolFind<EFI_DEVICE_PATH_UTILITIES_PROTOCOL>() == nullptr) return EFI_NOT_FOUND;
  (void)FileExplorerSetup(&MEM_DISK_DRIVER_FILE_GUID);  // without it "Create from file" finds no file
  EFI_LOADED_IMAGE_PROTOCOL* Loaded = nullptr;
  if (!EFI_ERROR(HandleProtocol(ImageHandle, &Loaded))) Loaded->Unload = MemDiskDriverUnload;

  if (ProtocolFind<EFI_RAM_DISK_PROTOCOL>() != nullptr) {
    FileExplorerTeardown();
    return EFI_ALREADY_STARTED;
  }
  EFI_STATUS S = EFI_SUCCESS;
  RamDiskFormState* State = RamDiskFormCreate(&S);
  if (State == nullptr) {
    FileExplorerTeardown();
    return S;
  }
  S = Bs()->InstallMultipleProtocolInterfaces(&gProtocolHandle, &ProtocolGuid<EFI_RAM_DISK_PROTOCOL>, &gRamDiskProtocol,
                                              &MEM_DISK_DRIVER_FILE_GUID, State, nullptr);
  if (EFI_ERROR(S)) {
    gProtocolHandle = nullptr;
    FreeRamDiskFormState(State);
    FileExplorerTeardown();
    return S;
  }
  if (SystemTable->Hdr.Revision > 0x1FFFF) {
    // Without the event no disk is ever published; the disks themselves work all the same.
    if (EFI_ERROR(Bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBootPublishNfit, &gReadyToBootEvent,
                                      &EFI_EVENT_GROUP_READY_TO_BOOT, &gReadyToBootEvent)))
      gReadyToBootEvent = nullptr;
  }
  return EFI_SUCCESS;
}

// Published disks leave the NFIT before their memory can go back to the pool: an operating
// system must never be told of memory that is no longer a disk. Should one refuse to leave,
// the driver stays loaded with every disk.
EFI_STATUS EFIAPI MemDiskDriverUnload(EFI_HANDLE) {
  RamDiskFormState* State = nullptr;
  EFI_STATUS S = Bs()->HandleProtocol(gProtocolHandle, &MEM_DISK_DRIVER_FILE_GUID, reinterpret_cast<VOID**>(&State));
  if (EFI_ERROR(S)) return S;
  for (ListLink* L = gRegisteredDiskList.ForwardLink; L != &gRegisteredDiskList; L = L->ForwardLink) {
    S = RemoveDiskFromNfit(RamDiskFromLink(L));
    if (EFI_ERROR(S)) return S;
  }
  while (!ListIsEmpty(&gRegisteredDiskList)) {
    S = RamDiskRemove(RamDiskFromLink(gRegisteredDiskList.ForwardLink));
    if (EFI_ERROR(S)) return S;
  }
  S = Bs()->UninstallMultipleProtocolInterfaces(gProtocolHandle, &ProtocolGuid<EFI_RAM_DISK_PROTOCOL>,
                                                &gRamDiskProtocol, &MEM_DISK_DRIVER_FILE_GUID, State, nullptr);
  if (EFI_ERROR(S)) return S;
  gProtocolHandle = nullptr;
  FreeRamDiskFormState(State);
  FileExplorerTeardown();
  if (gReadyToBootEvent != nullptr) (void)Bs()->CloseEvent(gReadyToBootEvent);
  gReadyToBootEvent = nullptr;
  return EFI_SUCCESS;
}
