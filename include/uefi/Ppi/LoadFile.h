// EFI_PEI_LOAD_FILE_PPI (PI volume 1): turns a module's file into a runnable image.
#pragma once

#include "uefi/Pi/PeiServices.h"

// Takes a file handle and, through the pointer arguments, hands back the loaded image's address
// and size, its entry point and its authentication state.
struct EFI_PEI_LOAD_FILE_PPI {
  EFI_STATUS(EFIAPI* LoadFile)(const EFI_PEI_LOAD_FILE_PPI* This, EFI_PEI_FILE_HANDLE FileHandle,
                               EFI_PHYSICAL_ADDRESS* ImageAddress, UINT64* ImageSize, EFI_PHYSICAL_ADDRESS* EntryPoint,
                               UINT32* AuthenticationState);
};
// The table is one pointer, with no data of its own.
static_assert(sizeof(EFI_PEI_LOAD_FILE_PPI) == 8);

inline constexpr EFI_GUID EFI_PEI_LOAD_FILE_PPI_GUID = {0xb9e0abfe, 0x5979, 0x4914, {0x97, 0x7f, 0x6d, 0xee, 0x78, 0xc2, 0x78, 0xa6}};
EFI_GUID_OF(EFI_PEI_LOAD_FILE_PPI, EFI_PEI_LOAD_FILE_PPI_GUID);
