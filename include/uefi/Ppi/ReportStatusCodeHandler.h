// EFI_PEI_RSC_HANDLER_PPI (PI volume 3, status-code router): handlers that receive every
// status code reported in the pre-memory stage.
#pragma once

#include "uefi/Pi/PeiServices.h"

using EFI_PEI_RSC_HANDLER_CALLBACK = EFI_STATUS(EFIAPI*)(EFI_PEI_SERVICES_PP PeiServices, EFI_STATUS_CODE_TYPE Type,
                                                         EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                                         const EFI_GUID* CallerId, const EFI_STATUS_CODE_DATA* Data);

// Adds and removes status code callbacks. Neither member takes a This pointer or a context, so the
// function address alone identifies a handler, and Unregister needs the same one that Register was
// given.
struct EFI_PEI_RSC_HANDLER_PPI {
  EFI_STATUS(EFIAPI* Register)(EFI_PEI_RSC_HANDLER_CALLBACK Callback);
  EFI_STATUS(EFIAPI* Unregister)(EFI_PEI_RSC_HANDLER_CALLBACK Callback);
};
static_assert(sizeof(EFI_PEI_RSC_HANDLER_PPI) == 16);

// The first field is written without its leading zeros and equals 0x0065d394.
inline constexpr EFI_GUID EFI_PEI_RSC_HANDLER_PPI_GUID = {0x65d394, 0x9951, 0x4144, {0x82, 0xa3, 0x0a, 0xfc, 0x85, 0x79, 0xc2, 0x51}};
EFI_GUID_OF(EFI_PEI_RSC_HANDLER_PPI, EFI_PEI_RSC_HANDLER_PPI_GUID);
