// EFI_SEC_PLATFORM_INFORMATION_PPI and EFI_SEC_PLATFORM_INFORMATION2_PPI (PI volume 1): the
// security phase's record of the processors' built-in self-test results. Both members answer
// EFI_BUFFER_TOO_SMALL with the size needed when the caller's size is too small.
#pragma once

#include "uefi/Pi/PeiServices.h"

inline constexpr EFI_GUID EFI_SEC_PLATFORM_INFORMATION_GUID = {0x6f8c2b35, 0xfef4, 0x448d, {0x82, 0x56, 0xe1, 0x1b, 0x19, 0xd6, 0x10, 0x77}};
inline constexpr EFI_GUID EFI_SEC_PLATFORM_INFORMATION2_GUID = {0x9e9f374b, 0x8f16, 0x4230, {0x98, 0x24, 0x58, 0x46, 0xee, 0x76, 0x6a, 0x97}};

// Version 1: the boot processor's health flags (0 = passed) in the first 32 bits.
struct EFI_SEC_PLATFORM_INFORMATION_RECORD {
  UINT32 IA32HealthFlags;
};

// Version 2: NumberOfCpus, then one 64-byte entry per processor from offset 8.
struct EFI_SEC_PLATFORM_INFORMATION_CPU {
  UINT32 CpuLocation;
  UINT32 Reserved;
  UINT32 HealthFlags;  // EFI_SEC_PLATFORM_INFORMATION_RECORD's first word
  UINT8 Rest[52];
};
static_assert(sizeof(EFI_SEC_PLATFORM_INFORMATION_CPU) == 64);
struct EFI_SEC_PLATFORM_INFORMATION_RECORD2 {
  UINT32 NumberOfCpus;
  UINT32 Reserved;
  EFI_SEC_PLATFORM_INFORMATION_CPU CpuInstance[1];
};
static_assert(offsetof(EFI_SEC_PLATFORM_INFORMATION_RECORD2, CpuInstance) == 8);

struct EFI_SEC_PLATFORM_INFORMATION_PPI {
  EFI_STATUS(EFIAPI* PlatformInformation)(const EFI_PEI_SERVICES** PeiServices, UINT64* StructureSize,
                                          EFI_SEC_PLATFORM_INFORMATION_RECORD* PlatformInformationRecord);
};
struct EFI_SEC_PLATFORM_INFORMATION2_PPI {
  EFI_STATUS(EFIAPI* PlatformInformation2)(const EFI_PEI_SERVICES** PeiServices, UINT64* StructureSize,
                                           EFI_SEC_PLATFORM_INFORMATION_RECORD2* PlatformInformationRecord2);
};
