// EFI_DECOMPRESS_PROTOCOL (UEFI, section 19.5): the UEFI compression format's decoder.
#pragma once

#include "uefi/SystemTable.h"

// Decompresses a buffer in two steps: GetInfo reads the sizes from the compressed data, the caller
// allocates both buffers, and Decompress fills the destination.
inline constexpr EFI_GUID EFI_DECOMPRESS_PROTOCOL_GUID = {0xd8117cfe, 0x94a6, 0x11d4, {0x9a, 0x3a, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

struct EFI_DECOMPRESS_PROTOCOL {
  EFI_STATUS(EFIAPI* GetInfo)(EFI_DECOMPRESS_PROTOCOL* This, VOID* Source, UINT32 SourceSize,
                              UINT32* DestinationSize, UINT32* ScratchSize);
  // The caller owns Scratch, which is working space and can be released after the call.
  EFI_STATUS(EFIAPI* Decompress)(EFI_DECOMPRESS_PROTOCOL* This, VOID* Source, UINT32 SourceSize, VOID* Destination,
                                 UINT32 DestinationSize, VOID* Scratch, UINT32 ScratchSize);
};
static_assert(sizeof(EFI_DECOMPRESS_PROTOCOL) == 16);
EFI_GUID_OF(EFI_DECOMPRESS_PROTOCOL, EFI_DECOMPRESS_PROTOCOL_GUID);
