// The status codes PI (volume 1, "Additional Error Codes") adds to UEFI's.
#pragma once

#include "uefi/Base.h"

// Errors of the PI phases: the top bit and the bit two below it.
constexpr EFI_STATUS PiPhaseError(UINTN n) { return EFI_ERROR_BIT | EFI_ERROR_BIT >> 2 | n; }

inline constexpr EFI_STATUS EFI_REQUEST_UNLOAD_IMAGE = PiPhaseError(1);
inline constexpr EFI_STATUS EFI_NOT_AVAILABLE_YET = PiPhaseError(2);
