// The UEFI compression format's decoder (the "EFI" variant: 8 KB window, matches of 3-256
// bytes, 510 character/length symbols, 14 position symbols). A header of two little-endian
// UINT32s (compressed size after the header, original size) precedes an MSB-first stream of
// Huffman-coded blocks. Fully validated: corrupt input gives FALSE and a reason, never a write
// outside the destination or a read outside the source.
#pragma once

#include "uefi/Base.h"

namespace formats {

inline constexpr UINT32 kDecompressHeaderSize = 8;

// The format's constants, shared by the decoder and the build tools' encoder.
namespace compress {
inline constexpr UINT32 kMaxMatch = 256;
inline constexpr UINT32 kThreshold = 3;
inline constexpr int kNC = 0xFF + kMaxMatch + 2 - kThreshold;  // 510: literals, then lengths 3..256
inline constexpr int kCBits = 9;
inline constexpr int kNP = 14;  // position symbols: bit length of (distance - 1)
inline constexpr int kPBits = 4;
inline constexpr int kNT = 19;  // symbols coding the character lengths
inline constexpr int kTBits = 5;
inline constexpr int kMaxCodeLength = 16;
}  // namespace compress

// Reads the header: FALSE when it is short or its compressed size exceeds SourceSize.
BOOLEAN DecompressGetInfo(const VOID* Source, UINT64 SourceSize, UINT32* OriginalSize);

// Decodes into Destination, which must hold the original size. Why (may be null) gets a
// short reason on failure.
BOOLEAN Decompress(const VOID* Source, UINT64 SourceSize, VOID* Destination, UINT64 DestinationSize,
                   const CHAR8** Why);

}  // namespace formats
