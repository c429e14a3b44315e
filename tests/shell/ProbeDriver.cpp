// A driver that only says when a controller is offered to it, so a test can tell whether the
// loader connected controllers. Built once as a boot-services driver and once as an
// application, which a loader of drivers must refuse.
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Protocol/SimpleTextOut.h"

namespace {

EFI_SYSTEM_TABLE* gSt;
BOOLEAN gProbed;

EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*) {
  if (!gProbed) gSt->ConOut->OutputString(gSt->ConOut, const_cast<CHAR16*>(u"probe driver offered a controller\r\n"));
  gProbed = TRUE;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE, UINTN, EFI_HANDLE*) { return EFI_SUCCESS; }

EFI_DRIVER_BINDING_PROTOCOL gBinding = {Supported, Start, Stop, 0x10, nullptr, nullptr};

}  // namespace

EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
  gSt = st;
  gBinding.ImageHandle = image;
  gBinding.DriverBindingHandle = image;
  EFI_HANDLE handle = image;
  return st->BootServices->InstallProtocolInterface(&handle, &EFI_DRIVER_BINDING_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                    &gBinding);
}
