// The image entry SEC calls once, on its stack in temporary RAM.
#include "premem/core/Core.h"

// Returns only when it refuses the hand-off record (EFI_INVALID_PARAMETER), finds no IDT
// (EFI_NOT_READY) or cannot fit its tables in the temporary heap (EFI_OUT_OF_RESOURCES).
EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(const EFI_SEC_PEI_HAND_OFF* HandOff, const EFI_PEI_PPI_DESCRIPTOR* SecPpiList) {
  return core::CoreStartupFromImage(HandOff, SecPpiList, reinterpret_cast<const VOID*>(&efi_main));
}
