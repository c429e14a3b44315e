// EFI_PEI_GUIDED_SECTION_EXTRACTION_PPI (PI volume 1): opens GUID-defined sections. Each
// instance is installed under the section definition GUID it understands.
#pragma once

#include "uefi/Pi/PeiServices.h"

struct EFI_PEI_GUIDED_SECTION_EXTRACTION_PPI {
  EFI_STATUS(EFIAPI* ExtractSection)(const EFI_PEI_GUIDED_SECTION_EXTRACTION_PPI* This, const VOID* InputSection,
                                     VOID** OutputBuffer, UINTN* OutputSize, UINT32* AuthenticationStatus);
};
static_assert(sizeof(EFI_PEI_GUIDED_SECTION_EXTRACTION_PPI) == 8);

// Authentication status bits a section extraction reports.
inline constexpr UINT32 EFI_AUTH_STATUS_PLATFORM_OVERRIDE = 0x01;
inline constexpr UINT32 EFI_AUTH_STATUS_IMAGE_SIGNED = 0x02;
inline constexpr UINT32 EFI_AUTH_STATUS_NOT_TESTED = 0x04;
inline constexpr UINT32 EFI_AUTH_STATUS_TEST_FAILED = 0x08;
