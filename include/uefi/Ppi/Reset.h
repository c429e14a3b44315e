// EFI_PEI_RESET_PPI and EFI_PEI_RESET2_PPI (PI volume 1): platform reset in the pre-memory stage.
#pragma once

#include "uefi/Pi/PeiServices.h"

// Two reset tables under separate GUIDs. Both name their member ResetSystem but with different
// signatures, so the GUID used for a lookup must match the type.
struct EFI_PEI_RESET_PPI {
  EFI_STATUS(EFIAPI* ResetSystem)(EFI_PEI_SERVICES_PP PeiServices);
};
static_assert(sizeof(EFI_PEI_RESET_PPI) == 8);

struct EFI_PEI_RESET2_PPI {
  // Returns nothing, so unlike the older member it cannot report a failure. DataSize is the byte
  // count at ResetData.
  VOID(EFIAPI* ResetSystem)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID* ResetData);
};
static_assert(sizeof(EFI_PEI_RESET2_PPI) == 8);

inline constexpr EFI_GUID EFI_PEI_RESET_PPI_GUID = {0xef398d58, 0x9dfd, 0x4103, {0xbf, 0x94, 0x78, 0xc6, 0xf4, 0xfe, 0x71, 0x2f}};
inline constexpr EFI_GUID EFI_PEI_RESET2_PPI_GUID = {0x6cc45765, 0xcce4, 0x42fd, {0xbc, 0x56, 0x01, 0x1a, 0xaa, 0xc6, 0xc9, 0xa8}};
EFI_GUID_OF(EFI_PEI_RESET_PPI, EFI_PEI_RESET_PPI_GUID);
EFI_GUID_OF(EFI_PEI_RESET2_PPI, EFI_PEI_RESET2_PPI_GUID);
