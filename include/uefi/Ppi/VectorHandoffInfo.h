// EFI_PEI_VECTOR_HANDOFF_INFO_PPI (PI volume 1): the interrupt vectors an earlier phase keeps
// handlers on, and whether later handlers run before or after them or leave them alone.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID EFI_PEI_VECTOR_HANDOFF_INFO_PPI_GUID = {0x3cd652b4, 0x6d33, 0x4dce, {0x89, 0xdb, 0x83, 0xdf, 0x97, 0x66, 0xfc, 0xca}};

inline constexpr UINT32 EFI_VECTOR_HANDOFF_DO_NOT_HOOK = 0;
inline constexpr UINT32 EFI_VECTOR_HANDOFF_HOOK_BEFORE = 1;
inline constexpr UINT32 EFI_VECTOR_HANDOFF_HOOK_AFTER = 2;
inline constexpr UINT32 EFI_VECTOR_HANDOFF_LAST_ENTRY = 0x80000000;

struct EFI_VECTOR_HANDOFF_INFO {
  UINT32 VectorNumber;
  UINT32 Attribute;
  EFI_GUID Owner;
};
static_assert(sizeof(EFI_VECTOR_HANDOFF_INFO) == 24);

struct EFI_PEI_VECTOR_HANDOFF_INFO_PPI {
  EFI_VECTOR_HANDOFF_INFO* Info;
};
