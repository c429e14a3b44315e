// Arbitrary bytes through the decoder: no crash, no access outside the buffers, and output
// bounded by the size the header gives.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/formats/Decompress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  UINT32 original = 0;
  if (!formats::DecompressGetInfo(data, size, &original) || original > (1u << 20)) return 0;
  std::vector<uint8_t> out(original);
  (void)formats::Decompress(data, size, out.data(), out.size(), nullptr);
  return 0;
}
