// Arbitrary bytes as the NV store file: a store that decodes encodes back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emu/runtime/internal/Runtime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  emu::runtime::StoreFile store;
  std::string error;
  if (!emu::runtime::DecodeStore(data, size, &store, &error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  const std::vector<uint8_t> back = emu::runtime::EncodeStore(store);
  if (back.size() != size || (size != 0 && std::memcmp(back.data(), data, size) != 0)) std::abort();
  return 0;
}
