// The terse executable header (PI volume 1): a PE32+ image with its DOS, COFF and optional
// headers replaced by this one. Section headers follow it. An RVA r of the image lies at
// header address + sizeof(EFI_TE_IMAGE_HEADER) - StrippedSize + r.
#pragma once

#include "uefi/Base.h"

inline constexpr UINT16 EFI_TE_IMAGE_HEADER_SIGNATURE = 0x5A56;  // "VZ"

inline constexpr UINT32 EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC = 0;
inline constexpr UINT32 EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG = 1;

#pragma pack(push, 1)

struct EFI_IMAGE_DATA_DIRECTORY {
  UINT32 VirtualAddress;
  UINT32 Size;
};
static_assert(sizeof(EFI_IMAGE_DATA_DIRECTORY) == 8);

struct EFI_TE_IMAGE_HEADER {
  UINT16 Signature;
  UINT16 Machine;
  UINT8 NumberOfSections;
  UINT8 Subsystem;
  UINT16 StrippedSize;  // bytes of the original file replaced by this header
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[2];  // base relocations, debug
};
static_assert(sizeof(EFI_TE_IMAGE_HEADER) == 40);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, ImageBase) == 16);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, DataDirectory) == 24);

#pragma pack(pop)
