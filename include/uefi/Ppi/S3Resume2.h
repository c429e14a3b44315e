// EFI_PEI_S3_RESUME2_PPI (PI volume 1): the S3 resume entry the driver-stage loader calls on a
// BOOT_ON_S3_RESUME boot instead of loading the driver stage; it does not return.
#pragma once

#include "uefi/Base.h"

struct EFI_PEI_S3_RESUME2_PPI {
  EFI_STATUS(EFIAPI* S3RestoreConfig2)(EFI_PEI_S3_RESUME2_PPI* This);
};
static_assert(sizeof(EFI_PEI_S3_RESUME2_PPI) == 8);

inline constexpr EFI_GUID EFI_PEI_S3_RESUME2_PPI_GUID = {0x6d582dbc, 0xdb85, 0x4514, {0x8f, 0xcc, 0x5a, 0xdf, 0x62, 0x27, 0xb1, 0x47}};
EFI_GUID_OF(EFI_PEI_S3_RESUME2_PPI, EFI_PEI_S3_RESUME2_PPI_GUID);

// EFI_PEI_END_OF_PEI_PHASE_PPI (PI volume 1): a PPI with no interface, installed when the
// pre-memory stage ends.
inline constexpr EFI_GUID EFI_PEI_END_OF_PEI_PHASE_PPI_GUID = {0x605ea650, 0xc65c, 0x42e1, {0xba, 0x80, 0x91, 0xa5, 0x2a, 0xb6, 0x18, 0xc6}};
