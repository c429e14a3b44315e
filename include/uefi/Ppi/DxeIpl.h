// EFI_DXE_IPL_PPI (PI volume 1): the last call of the pre-memory stage, which never returns.
#pragma once

#include "uefi/Pi/PeiServices.h"

struct EFI_DXE_IPL_PPI {
  EFI_STATUS(EFIAPI* Entry)(const EFI_DXE_IPL_PPI* This, EFI_PEI_SERVICES** PeiServices, VOID* HobList);
};
static_assert(sizeof(EFI_DXE_IPL_PPI) == 8);

inline constexpr EFI_GUID EFI_DXE_IPL_PPI_GUID = {0x0ae8ce5d, 0xe448, 0x4437, {0xa8, 0xd7, 0xeb, 0xf5, 0xf1, 0x94, 0xf7, 0x31}};
EFI_GUID_OF(EFI_DXE_IPL_PPI, EFI_DXE_IPL_PPI_GUID);
