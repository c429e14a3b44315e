// What every image keeps from its entry: its handle, the system table and the two service
// tables, and the file GUID it reports status codes under. The helpers of this library use
// these and nothing else to reach the machine.
#pragma once

#include "uefi/SystemTable.h"

struct UefiImageContext {
  EFI_HANDLE ImageHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_BOOT_SERVICES* BootServices;
  EFI_RUNTIME_SERVICES* RuntimeServices;
  const EFI_GUID* FileGuid;  // caller id of status-code reports; NULL when the image has none
};

// One per image (each image links its own copy of this library).
extern UefiImageContext gImage;

// Called first thing at the image's entry. Also forgets every interface the helpers cached, so
// a test can boot a fresh machine and start over.
VOID UefiImageInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable, const EFI_GUID* FileGuid = nullptr);
