// Arbitrary bytes as a device path (bounded by their length) and as UTF-16 text. Every node's
// full text must read back to the node's exact bytes, and every path built from text must
// convert back to text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emu/platform/internal/NodeText.h"

using namespace emu::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text;
  if (PathToText(data, size, false, true, &text)) {
    PathToText(data, size, true, false, &text);
    size_t total = DevicePathSize(data, size);
    for (size_t at = 0, n; at < total; at += n) {
      n = size_t(data[at + 2] | data[at + 3] << 8);
      if (data[at] == 0x7f) continue;
      for (bool shortcuts : {true, false}) {
        std::vector<uint8_t> back;
        if (!TextToNode(NodeToText(data + at, n, false, shortcuts), &back) || back.size() != n ||
            std::memcmp(back.data(), data + at, n) != 0)
          std::abort();
      }
    }
  }
  std::u16string asText(size / 2, u'\0');
  std::memcpy(asText.data(), data, asText.size() * 2);
  std::vector<uint8_t> path;
  if (TextToPath(asText, &path) && !PathToText(path.data(), path.size(), false, true, &text)) std::abort();
  return 0;
}
