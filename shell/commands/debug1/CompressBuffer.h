// The shell's encoder of the UEFI compression format (the "EFI" variant). Every choice the
// format leaves open (matching, block size, Huffman construction, table forms) is fixed, so the
// same input always gives the same bytes.
#pragma once

#include "uefi/Base.h"

// Compresses SourceSize bytes into a UefiCompressedImage. *DestinationSize holds the size of
// Destination on entry (Destination may be NULL when it is 0) and the size of the whole image
// on return: EFI_SUCCESS when it fitted, else EFI_BUFFER_TOO_SMALL (nothing is stored past the
// buffer). EFI_OUT_OF_RESOURCES without working memory, *DestinationSize unchanged;
// EFI_INVALID_PARAMETER for NULL pointers or a source the 32-bit header cannot describe.
EFI_STATUS CompressBuffer(const VOID* Source, UINTN SourceSize, VOID* Destination, UINTN* DestinationSize);

// The same with working memory from Allocate (zeroed pool blocks, given back with PoolFree),
// for tests that decide which allocation fails.
using CompressAllocate = VOID* (*)(UINTN Size);
EFI_STATUS CompressBufferUsing(const VOID* Source, UINTN SourceSize, VOID* Destination, UINTN* DestinationSize,
                               CompressAllocate Allocate);

// Bytes of the staging buffer a call starts with, and the floor below which it gives up.
inline constexpr UINTN kCompressStagingSize = 16384;
inline constexpr UINTN kCompressStagingFloor = 4096;
