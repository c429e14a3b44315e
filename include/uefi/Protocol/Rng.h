// EFI_RNG_PROTOCOL (UEFI specification, section 37.5).
#pragma once

#include "uefi/Base.h"

using EFI_RNG_ALGORITHM = EFI_GUID;

struct EFI_RNG_PROTOCOL {
  // The list size is in bytes and is read and written. Two algorithms need 2 * 16 = 32; a smaller
  // buffer fails and the needed size is returned.
  EFI_STATUS(EFIAPI* GetInfo)(EFI_RNG_PROTOCOL* This, UINTN* RNGAlgorithmListSize, EFI_RNG_ALGORITHM* RNGAlgorithmList);
  // A NULL algorithm asks for the default one.
  EFI_STATUS(EFIAPI* GetRNG)(EFI_RNG_PROTOCOL* This, EFI_RNG_ALGORITHM* RNGAlgorithm, UINTN RNGValueLength,
                             UINT8* RNGValue);
};
static_assert(sizeof(EFI_RNG_PROTOCOL) == 16);

inline constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID = {0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
// Selects output taken directly from the entropy source, suited to seeding another generator.
inline constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW = {0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};
EFI_GUID_OF(EFI_RNG_PROTOCOL, EFI_RNG_PROTOCOL_GUID);
