// Arbitrary bytes through the decompressor: no crash, no access outside the buffers, and
// output bounded by the limit given.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/fv/UefiCompress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  std::string why;
  if (fv::Decompress(data, size, &out, 1 << 20, &why) && out.size() > (1 << 20)) __builtin_trap();
  return 0;
}
