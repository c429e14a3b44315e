// EFI_TEMPORARY_RAM_SUPPORT_PPI and EFI_TEMPORARY_RAM_DONE_PPI (PI volume 1): moving out of the
// temporary RAM the security phase set up, and giving it up.
#pragma once

#include "uefi/Pi/PeiServices.h"

struct EFI_PEI_TEMPORARY_RAM_SUPPORT_PPI {
  EFI_STATUS(EFIAPI* TemporaryRamMigration)(EFI_PEI_SERVICES_PP PeiServices, EFI_PHYSICAL_ADDRESS TemporaryMemoryBase,
                                            EFI_PHYSICAL_ADDRESS PermanentMemoryBase, UINTN CopySize);
};
static_assert(sizeof(EFI_PEI_TEMPORARY_RAM_SUPPORT_PPI) == 8);

struct EFI_PEI_TEMPORARY_RAM_DONE_PPI {
  EFI_STATUS(EFIAPI* TemporaryRamDone)();
};
static_assert(sizeof(EFI_PEI_TEMPORARY_RAM_DONE_PPI) == 8);

inline constexpr EFI_GUID EFI_TEMPORARY_RAM_SUPPORT_PPI_GUID = {0xdbe23aa9, 0xa345, 0x4b97, {0x85, 0xb6, 0xb2, 0x26, 0xf1, 0x61, 0x73, 0x89}};
inline constexpr EFI_GUID EFI_TEMPORARY_RAM_DONE_PPI_GUID = {0xceab683c, 0xec56, 0x4a2d, {0xa9, 0x06, 0x40, 0x53, 0xfa, 0x4e, 0x9c, 0x16}};
EFI_GUID_OF(EFI_PEI_TEMPORARY_RAM_SUPPORT_PPI, EFI_TEMPORARY_RAM_SUPPORT_PPI_GUID);
EFI_GUID_OF(EFI_PEI_TEMPORARY_RAM_DONE_PPI, EFI_TEMPORARY_RAM_DONE_PPI_GUID);
