// Any bytes: the parser and loader refuse or load, never crash, leak or touch outside the file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/pe/PeLoader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pe::Image image;
  std::string error;
  if (!pe::Parse(data, size, &image, &error)) return 0;
  // Huge but valid layouts only cost time to zero-fill; the bounds logic is the same.
  if (image.sizeOfImage > (16u << 20)) return 0;
  std::vector<uint8_t> flat = pe::Materialize(image, data);
  pe::LoadedImage loaded;
  if (pe::Load(data, size, &loaded, &error)) pe::Unload(&loaded);
  return 0;
}
