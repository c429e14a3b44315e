// EFI_SEC_HOB_DATA_PPI (PI volume 1): HOBs the security phase wants in the HOB list.
#pragma once

#include "uefi/Pi/Hob.h"

struct EFI_SEC_HOB_DATA_PPI {
  EFI_STATUS(EFIAPI* GetHobs)(const EFI_SEC_HOB_DATA_PPI* This, EFI_HOB_GENERIC_HEADER** HobList);
};
static_assert(sizeof(EFI_SEC_HOB_DATA_PPI) == 8);

inline constexpr EFI_GUID EFI_SEC_HOB_DATA_PPI_GUID = {0x3ebdaf20, 0x6667, 0x40d8, {0xb4, 0xee, 0xf5, 0x99, 0x9a, 0xc1, 0xb7, 0x1f}};
EFI_GUID_OF(EFI_SEC_HOB_DATA_PPI, EFI_SEC_HOB_DATA_PPI_GUID);
