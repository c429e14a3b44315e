// A PCI driver as an option ROM carries one: it binds to the function with its vendor and device
// IDs, holding the function's PCI I/O by driver, and marks it while it manages it.
#include "tests/shell/debug1/RomDriver.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Protocol/PciIo.h"

namespace {

// Set by efi_main before the binding is installed, because the callbacks depend on it.
EFI_BOOT_SERVICES* gBs;
// The firmware keeps using this structure after efi_main returns, so it cannot be a local.
EFI_DRIVER_BINDING_PROTOCOL gBinding;

// Opening by driver claims the controller: while it lasts, another driver's attempt of this kind
// is refused.
EFI_STATUS OpenPciIo(EFI_HANDLE Controller, EFI_PCI_IO_PROTOCOL** PciIo) {
  return gBs->OpenProtocol(Controller, &EFI_PCI_IO_PROTOCOL_GUID, reinterpret_cast<VOID**>(PciIo),
                           gBinding.DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
}
void ClosePciIo(EFI_HANDLE Controller) {
  gBs->CloseProtocol(Controller, &EFI_PCI_IO_PROTOCOL_GUID, gBinding.DriverBindingHandle, Controller);
}

// Opens, reads and closes again, so a probe leaves no claim that would make the open in Start
// fail.
EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL*) {
  EFI_PCI_IO_PROTOCOL* pciIo = nullptr;
  EFI_STATUS status = OpenPciIo(Controller, &pciIo);
  if (EFI_ERROR(status)) return status;
  UINT32 id = 0;
  // One 32-bit read covers both IDs, the vendor in the low half and the device in the high half.
  status = pciIo->Pci.Read(pciIo, EfiPciIoWidthUint32, 0, 1, &id);
  ClosePciIo(Controller);
  if (EFI_ERROR(status)) return status;
  return id == kRomDriverPciId ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// On success PCI I/O stays open until Stop. The mark has no interface; its presence on the handle
// is the whole signal.
EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL*) {
  EFI_PCI_IO_PROTOCOL* pciIo = nullptr;
  EFI_STATUS status = OpenPciIo(Controller, &pciIo);
  if (EFI_ERROR(status)) return status;
  EFI_HANDLE handle = Controller;
  status = gBs->InstallProtocolInterface(&handle, &kRomDriverMarkGuid, EFI_NATIVE_INTERFACE, nullptr);
  // Gives the claim back, so a failed start leaves nothing behind.
  if (EFI_ERROR(status)) ClosePciIo(Controller);
  return status;
}

// Removes the mark first: if that fails, PCI I/O is still held and the driver still counts as
// started.
EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE Controller, UINTN, EFI_HANDLE*) {
  EFI_STATUS status = gBs->UninstallProtocolInterface(Controller, &kRomDriverMarkGuid, nullptr);
  if (EFI_ERROR(status)) return status;
  ClosePciIo(Controller);
  return EFI_SUCCESS;
}

}  // namespace

EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
  gBs = st->BootServices;
  gBinding = {Supported, Start, Stop, 0x10, image, image};
  EFI_HANDLE handle = image;
  return gBs->InstallProtocolInterface(&handle, &EFI_DRIVER_BINDING_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &gBinding);
}
