// Arbitrary bytes as a HOB list of known size: the walk stays inside and ends.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/formats/Hob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint64_t> list((size + 7) / 8);  // HOBs are 8-byte aligned
  if (size) __builtin_memcpy(list.data(), data, size);
  formats::HobWalk walk(list.data(), size);
  UINT64 count = 0;
  while (const EFI_HOB_GENERIC_HEADER* h = walk.Next()) {
    if (formats::HobAs<EFI_HOB_GUID_TYPE>(h, EFI_HOB_TYPE_GUID_EXTENSION) != nullptr) ++count;
    if (walk.Walked() > size) __builtin_trap();
  }
  if (walk.Ended() && walk.ListSize() > size) __builtin_trap();
  return int(count & 0);
}
