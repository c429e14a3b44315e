// A test driver that manages nothing, has a name longer than a listing's column and cannot be
// unloaded: the shell shows it as idle and reports the refused unload.
#include "uefi/Protocol/ComponentName.h"
#include "uefi/Protocol/DriverBinding.h"

namespace {

// Publishes a driver binding and an English driver name on the image's own handle and leaves both
// there for callers to find. Supported turns down whatever controller it is offered, so Start has
// nothing to manage, and there is likewise no controller name to give. Both protocol tables are
// static objects inside the image, and the entry point registers no unload handler.
EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE, UINTN, EFI_HANDLE*) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI Name(EFI_COMPONENT_NAME2_PROTOCOL*, const CHAR8* Language, CHAR16** DriverName) {
  if (DriverName == nullptr || Language == nullptr) return EFI_INVALID_PARAMETER;
  // Only two characters are compared, so "en" and "en-US" both match. An empty or one-character
  // string fails at its terminator, before anything past it is read.
  if (Language[0] != 'e' || Language[1] != 'n') return EFI_UNSUPPORTED;
  *DriverName = const_cast<CHAR16*>(u"Fixture Idle Driver With A Rather Long Name");
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI NoController(EFI_COMPONENT_NAME2_PROTOCOL*, EFI_HANDLE, EFI_HANDLE, const CHAR8*, CHAR16**) {
  return EFI_UNSUPPORTED;
}

EFI_DRIVER_BINDING_PROTOCOL gBinding = {Supported, Start, Stop, 0x0A, nullptr, nullptr};
EFI_COMPONENT_NAME2_PROTOCOL gNames = {Name, NoController, "en-US"};

}  // namespace

EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
  // The image handle is known only at load time, so the binding is completed before the install
  // makes it visible.
  gBinding.ImageHandle = image;
  gBinding.DriverBindingHandle = image;
  EFI_HANDLE handle = image;
  return st->BootServices->InstallMultipleProtocolInterfaces(&handle, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &gBinding,
                                                             &EFI_COMPONENT_NAME2_PROTOCOL_GUID, &gNames, nullptr);
}
