// Variables read into pool memory: ask for the size, allocate, read.
#include "support/uefi/UefiLib.h"

EFI_STATUS VariableReadPool(const CHAR16* Name, const EFI_GUID* VendorGuid, VOID** Value, UINTN* Size) {
  if (Value != nullptr) *Value = nullptr;
  if (Size != nullptr) *Size = 0;
  if (Name == nullptr || VendorGuid == nullptr || Value == nullptr) return EFI_INVALID_PARAMETER;
  EFI_RUNTIME_SERVICES* rt = gImage.RuntimeServices;
  if (rt == nullptr) return EFI_UNSUPPORTED;

  UINTN size = 0;
  EFI_STATUS status = rt->GetVariable(Name, VendorGuid, nullptr, &size, nullptr);
  // A variable always has data, so anything but "too small" is the answer itself.
  if (status != EFI_BUFFER_TOO_SMALL) return status;

  // The variable may grow between the two calls; a few rounds catch that.
  for (int round = 0; round < 4; ++round) {
    VOID* buffer = PoolAllocate(size);
    if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
    status = rt->GetVariable(Name, VendorGuid, nullptr, &size, buffer);
    if (Size != nullptr) *Size = size;
    if (!EFI_ERROR(status)) {
      *Value = buffer;
      return status;
    }
    PoolFree(buffer);
    if (status != EFI_BUFFER_TOO_SMALL) break;
  }
  return status;
}

EFI_STATUS GlobalVariableReadPool(const CHAR16* Name, VOID** Value, UINTN* Size) {
  return VariableReadPool(Name, &EFI_GLOBAL_VARIABLE, Value, Size);
}
