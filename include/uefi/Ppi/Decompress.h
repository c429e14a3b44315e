// EFI_PEI_DECOMPRESS_PPI (PI volume 1): opens a compression section. The output stays valid
// for the rest of the phase.
#pragma once

#include "uefi/Pi/PeiServices.h"
#include "uefi/Pi/Section.h"

struct EFI_PEI_DECOMPRESS_PPI {
  EFI_STATUS(EFIAPI* Decompress)(const EFI_PEI_DECOMPRESS_PPI* This, const EFI_COMPRESSION_SECTION* InputSection,
                                 VOID** OutputBuffer, UINTN* OutputSize);
};
static_assert(sizeof(EFI_PEI_DECOMPRESS_PPI) == 8);

inline constexpr EFI_GUID EFI_PEI_DECOMPRESS_PPI_GUID = {0x1a36e4e7, 0xfab6, 0x476a, {0x8e, 0x75, 0x69, 0x5a, 0x05, 0x76, 0xfd, 0xd7}};
EFI_GUID_OF(EFI_PEI_DECOMPRESS_PPI, EFI_PEI_DECOMPRESS_PPI_GUID);
