// Any bytes: the record and the bench's loader refuse or load, never crash, leak or touch
// outside the file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "emu/core/PeLoader.h"
#include "tools/pe/PeImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pe::Image image;
  std::string error;
  if (!pe::Parse(data, size, &image, &error)) return 0;
  // Huge but valid layouts only cost time to zero-fill; the bounds logic is the same.
  if (image.sizeOfImage > (16u << 20)) return 0;
  std::vector<uint8_t> flat = pe::Materialize(image, data);
  emu::LoadedPe loaded;
  if (emu::LoadPe(data, size, &loaded, &error)) emu::UnloadPe(&loaded);
  return 0;
}
