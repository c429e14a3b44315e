// Prepares a PE32+ image for a firmware file: as it is, converted to TE, and for images that
// execute in place, laid out with raw offsets equal to virtual ones and rebased to the
// address where the file will sit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fv {

struct PreparedImage {
  std::vector<uint8_t> bytes;  // the section payload: a PE32+ or TE file
  bool te = false;
  bool xip = false;
  uint16_t strippedSize = 0;   // TE only
  // Offset of RVA 0 from the first byte: 0 for PE32+, 40 - StrippedSize for TE.
  int64_t rvaZero = 0;
  uint64_t imageBase = 0;
  uint32_t sectionAlignment = 1;
  uint32_t imageBaseField = 0;          // offset in bytes of the ImageBase field
  std::vector<uint32_t> fixupOffsets;   // offsets in bytes of DIR64 fixups (XIP only)

  // For XIP: the first byte must sit at an address congruent to this modulo
  // sectionAlignment, so that RVA 0 lands on the image's own alignment.
  uint32_t AddressPhase() const {
    return uint32_t((uint64_t(-rvaZero) % sectionAlignment + sectionAlignment) % sectionAlignment);
  }
};

// Refuses images with imports, certificates (when converting or laying out), relocation
// types other than DIR64 (for XIP), and layouts that cannot put raw data at virtual offsets.
bool PrepareImage(const uint8_t* file, size_t size, bool te, bool xip, PreparedImage* out, std::string* error);

// Relocates an XIP image in place: bytes (image.bytes.size() of them, usually a copy inside a
// volume) will run with their first byte at address.
void RebaseImage(const PreparedImage& image, uint8_t* bytes, uint64_t address);

}  // namespace fv
