// The UEFI compression format (the "EFI" variant: 8 KB window, matches of 3-256 bytes,
// 510 character/length symbols, 14 position symbols). A header of two little-endian
// UINT32s (compressed size after the header, original size) precedes an MSB-first stream
// of Huffman-coded blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fv {

// Compresses size bytes. Any input gives a valid image; the ratio is good, not optimal.
std::vector<uint8_t> Compress(const uint8_t* data, size_t size);

// Reads the header: false when it is short or its compressed size exceeds srcSize.
bool DecompressGetInfo(const uint8_t* src, size_t srcSize, uint32_t* originalSize);

// Decodes into dst, which must hold the original size, with the shared decoder. Fully
// validated: corrupt input gives false and a reason, never a write outside dst or a read
// outside src.
bool Decompress(const uint8_t* src, size_t srcSize, uint8_t* dst, size_t dstSize, std::string* error);

// As above into a vector; images whose original size exceeds maxSize are refused.
bool Decompress(const uint8_t* src, size_t srcSize, std::vector<uint8_t>* out, size_t maxSize,
                std::string* error);

}  // namespace fv
