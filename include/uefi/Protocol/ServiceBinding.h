// EFI_SERVICE_BINDING_PROTOCOL (UEFI specification, section 11.6). Every network service
// binding has this shape under its own GUID.
#pragma once

#include "uefi/Base.h"

struct EFI_SERVICE_BINDING_PROTOCOL {
  EFI_STATUS(EFIAPI* CreateChild)(EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE* ChildHandle);
  EFI_STATUS(EFIAPI* DestroyChild)(EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE ChildHandle);
};
static_assert(sizeof(EFI_SERVICE_BINDING_PROTOCOL) == 16);
