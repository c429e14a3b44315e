// EFI_PEI_READ_ONLY_VARIABLE2_PPI (PI specification, volume 1).
#pragma once

#include "uefi/Base.h"

// Reads variables by name and GUID and walks the names that exist; the table has no member that
// writes.
struct EFI_PEI_READ_ONLY_VARIABLE2_PPI {
  EFI_STATUS(EFIAPI* GetVariable)(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* This, const CHAR16* VariableName,
                                  const EFI_GUID* VariableGuid, UINT32* Attributes, UINTN* DataSize, VOID* Data);
  // The name and GUID are both input and output: start with an empty string, then pass each result
  // back unchanged to get the next one.
  EFI_STATUS(EFIAPI* NextVariableName)(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* This, UINTN* VariableNameSize,
                                       CHAR16* VariableName, EFI_GUID* VariableGuid);
};
static_assert(sizeof(EFI_PEI_READ_ONLY_VARIABLE2_PPI) == 16);

inline constexpr EFI_GUID EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID = {0x2ab86ef5, 0xecb5, 0x4134, {0xb5, 0x56, 0x38, 0x54, 0xca, 0x1f, 0xe1, 0xb4}};
EFI_GUID_OF(EFI_PEI_READ_ONLY_VARIABLE2_PPI, EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID);
