// Small applications that each break one UEFI rule and otherwise return success; the runner must
// fail every one of them with the rule's name. RULE_BREAKER picks the rule (one image per rule).
#include "uefi/SystemTable.h"

namespace {

// Not a standard protocol: only for the image that leaves it installed.
constexpr EFI_GUID kLeftBehindGuid = {0x5d0b7e31, 0x2c84, 0x4f6a, {0x9e, 0x13, 0x70, 0xa2, 0x4b, 0xc8, 0x5e, 0x09}};
UINT32 gInterface;
UINT8 gMap[256 * 1024];  // not pool memory: it must outlive the boot services

[[maybe_unused]] EFI_STATUS TplNotRestored(EFI_BOOT_SERVICES* bs) {
  bs->RaiseTPL(TPL_CALLBACK);
  return EFI_SUCCESS;
}

[[maybe_unused]] EFI_STATUS AllocationAboveItsCeiling(EFI_BOOT_SERVICES* bs) {
  const EFI_TPL old = bs->RaiseTPL(TPL_HIGH_LEVEL);
  VOID* p = nullptr;
  const EFI_STATUS s = bs->AllocatePool(EfiLoaderData, 16, &p);
  bs->RestoreTPL(old);
  if (s == EFI_SUCCESS) bs->FreePool(p);
  return EFI_SUCCESS;
}

[[maybe_unused]] EFI_STATUS DoubleFree(EFI_BOOT_SERVICES* bs) {
  VOID* p = nullptr;
  if (bs->AllocatePool(EfiLoaderData, 16, &p) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  bs->FreePool(p);
  bs->FreePool(p);
  return EFI_SUCCESS;
}

[[maybe_unused]] EFI_STATUS CallAfterExitBootServices(EFI_HANDLE image, EFI_BOOT_SERVICES* bs) {
  UINTN size = sizeof gMap, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  EFI_STATUS s = bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(gMap), &key, &descriptorSize, &version);
  if (s != EFI_SUCCESS) return s;
  s = bs->ExitBootServices(image, key);
  if (s != EFI_SUCCESS) return s;
  // The table pointer was cached before the exit: the service behind it is gone all the same.
  VOID* iface = nullptr;
  bs->LocateProtocol(&kLeftBehindGuid, nullptr, &iface);
  return EFI_SUCCESS;
}

[[maybe_unused]] EFI_STATUS LeakAtExit(EFI_BOOT_SERVICES* bs) {
  VOID* p = nullptr;
  return bs->AllocatePool(EfiLoaderData, 16, &p);
}

[[maybe_unused]] EFI_STATUS UnloadWithAProtocolInstalled(EFI_BOOT_SERVICES* bs) {
  EFI_HANDLE handle = nullptr;
  return bs->InstallProtocolInterface(&handle, &kLeftBehindGuid, EFI_NATIVE_INTERFACE, &gInterface);
}

[[maybe_unused]] EFI_STATUS ExitDataNotPoolMemory(EFI_HANDLE image, EFI_BOOT_SERVICES* bs) {
  static CHAR16 data[] = u"bye";
  return bs->Exit(image, EFI_SUCCESS, sizeof data, data);
}

}  // namespace

EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
  EFI_BOOT_SERVICES* bs = st->BootServices;
  (void)image;
#if RULE_BREAKER == 1
  return TplNotRestored(bs);
#elif RULE_BREAKER == 2
  return AllocationAboveItsCeiling(bs);
#elif RULE_BREAKER == 3
  return DoubleFree(bs);
#elif RULE_BREAKER == 4
  return CallAfterExitBootServices(image, bs);
#elif RULE_BREAKER == 5
  return LeakAtExit(bs);
#elif RULE_BREAKER == 6
  return UnloadWithAProtocolInstalled(bs);
#else
  return ExitDataNotPoolMemory(image, bs);
#endif
}
