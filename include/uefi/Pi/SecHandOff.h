// The record the security phase passes to the pre-memory core (PI volume 1, "SEC Handoff").
#pragma once

#include "uefi/Base.h"

struct EFI_SEC_PEI_HAND_OFF {
  UINT16 DataSize;  // bytes of this record
  VOID* BootFirmwareVolumeBase;
  UINTN BootFirmwareVolumeSize;
  VOID* TemporaryRamBase;
  UINTN TemporaryRamSize;
  VOID* PeiTemporaryRamBase;
  UINTN PeiTemporaryRamSize;
  VOID* StackBase;
  UINTN StackSize;
};
static_assert(sizeof(EFI_SEC_PEI_HAND_OFF) == 72 && offsetof(EFI_SEC_PEI_HAND_OFF, BootFirmwareVolumeBase) == 8 &&
              offsetof(EFI_SEC_PEI_HAND_OFF, StackSize) == 64);
