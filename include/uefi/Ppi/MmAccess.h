// EFI_PEI_MM_ACCESS_PPI and EFI_PEI_MM_COMMUNICATION_PPI (PI volume 4): opening, closing and
// locking management-mode memory, and messages to management-mode handlers, in the
// pre-memory stage.
#pragma once

#include "uefi/Pi/PeiServices.h"

// Describes management-mode memory regions and the tables that control them and pass messages.
// GetCapabilities fills an array of these descriptors, and a position in that array is the
// DescriptorIndex that Open, Close and Lock take. Communicate belongs to a separate table with its
// own GUID.
struct EFI_MMRAM_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_PHYSICAL_ADDRESS CpuStart;
  UINT64 PhysicalSize;
  UINT64 RegionState;
};
static_assert(sizeof(EFI_MMRAM_DESCRIPTOR) == 32);

struct EFI_PEI_MM_ACCESS_PPI {
  EFI_STATUS(EFIAPI* Open)(EFI_PEI_SERVICES** PeiServices, EFI_PEI_MM_ACCESS_PPI* This, UINTN DescriptorIndex);
  EFI_STATUS(EFIAPI* Close)(EFI_PEI_SERVICES** PeiServices, EFI_PEI_MM_ACCESS_PPI* This, UINTN DescriptorIndex);
  EFI_STATUS(EFIAPI* Lock)(EFI_PEI_SERVICES** PeiServices, EFI_PEI_MM_ACCESS_PPI* This, UINTN DescriptorIndex);
  // MmramMapSize is in bytes and is updated by the call: a map of two descriptors needs 2 * 32 =
  // 64. A buffer that is too small yields EFI_BUFFER_TOO_SMALL and the size needed.
  EFI_STATUS(EFIAPI* GetCapabilities)(EFI_PEI_SERVICES** PeiServices, EFI_PEI_MM_ACCESS_PPI* This,
                                      UINTN* MmramMapSize, EFI_MMRAM_DESCRIPTOR* MmramMap);
  BOOLEAN LockState;
  BOOLEAN OpenState;
};
// Four pointers put LockState at 32; the two flag bytes end at 34, and alignment to 8 pads the
// size to 40.
static_assert(offsetof(EFI_PEI_MM_ACCESS_PPI, LockState) == 32 && sizeof(EFI_PEI_MM_ACCESS_PPI) == 40);

inline constexpr EFI_GUID EFI_PEI_MM_ACCESS_PPI_GUID = {0x268f33a9, 0xcccd, 0x48be, {0x88, 0x17, 0x86, 0x05, 0x3a, 0xc3, 0x2e, 0xd6}};
EFI_GUID_OF(EFI_PEI_MM_ACCESS_PPI, EFI_PEI_MM_ACCESS_PPI_GUID);

struct EFI_PEI_MM_COMMUNICATION_PPI {
  EFI_STATUS(EFIAPI* Communicate)(const EFI_PEI_MM_COMMUNICATION_PPI* This, VOID* CommBuffer, UINTN* CommSize);
};
static_assert(sizeof(EFI_PEI_MM_COMMUNICATION_PPI) == 8);

inline constexpr EFI_GUID EFI_PEI_MM_COMMUNICATION_PPI_GUID = {0xae933e1c, 0xcc47, 0x4e38, {0x8f, 0x0e, 0xe2, 0xf6, 0x1d, 0x26, 0x05, 0xdf}};
EFI_GUID_OF(EFI_PEI_MM_COMMUNICATION_PPI, EFI_PEI_MM_COMMUNICATION_PPI_GUID);
