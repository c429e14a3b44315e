// EFI_PEI_STATUS_CODE_PPI (PI volume 1): where the pre-memory stage's status codes go.
#pragma once

#include "uefi/Pi/PeiServices.h"

// Carries one status code per call: its type and value, the reporting instance, and the caller's
// GUID and extra data, both passed by pointer.
struct EFI_PEI_PROGRESS_CODE_PPI {
  EFI_STATUS(EFIAPI* ReportStatusCode)(EFI_PEI_SERVICES_PP PeiServices, EFI_STATUS_CODE_TYPE Type,
                                       EFI_STATUS_CODE_VALUE Value, UINT32 Instance, const EFI_GUID* CallerId,
                                       const EFI_STATUS_CODE_DATA* Data);
};
static_assert(sizeof(EFI_PEI_PROGRESS_CODE_PPI) == 8);
using EFI_PEI_STATUS_CODE_PPI = EFI_PEI_PROGRESS_CODE_PPI;

inline constexpr EFI_GUID EFI_PEI_STATUS_CODE_PPI_GUID = {0x229832d3, 0x7a30, 0x4b36, {0xb8, 0x27, 0xf4, 0x0c, 0xb7, 0xd4, 0x54, 0x36}};
// The alias above names the same type, so this one line serves both names.
EFI_GUID_OF(EFI_PEI_PROGRESS_CODE_PPI, EFI_PEI_STATUS_CODE_PPI_GUID);
