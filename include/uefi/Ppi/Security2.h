// EFI_PEI_SECURITY2_PPI (PI volume 1): the platform's verdict on a module before it runs.
#pragma once

#include "uefi/Pi/PeiServices.h"

// Receives a module's authentication status with its volume and file handles, and answers in two
// ways: the returned status, and DeferExecution, which asks for the module to be held back for
// now. Callers must check both.
struct EFI_PEI_SECURITY2_PPI {
  EFI_STATUS(EFIAPI* AuthenticationState)(EFI_PEI_SERVICES_PP PeiServices, const EFI_PEI_SECURITY2_PPI* This,
                                          UINT32 AuthenticationStatus, EFI_PEI_FV_HANDLE FvHandle,
                                          EFI_PEI_FILE_HANDLE FileHandle, BOOLEAN* DeferExecution);
};
static_assert(sizeof(EFI_PEI_SECURITY2_PPI) == 8);

inline constexpr EFI_GUID EFI_PEI_SECURITY2_PPI_GUID = {0xdcd0be23, 0x9586, 0x40f4, {0xb6, 0x43, 0x06, 0x52, 0x2c, 0xed, 0x4e, 0xde}};
EFI_GUID_OF(EFI_PEI_SECURITY2_PPI, EFI_PEI_SECURITY2_PPI_GUID);
