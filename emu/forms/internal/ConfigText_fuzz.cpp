// Arbitrary UTF-16 text as config-routing strings: parsing, ConfigToBlock, BlockToConfig and
// GetAltConfig never crash and put Progress inside the text; an answer to a request parses.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emu/forms/internal/ConfigText.h"

using namespace emu::forms;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text(size / 2, u'\0');
  if (!text.empty()) std::memcpy(text.data(), data, text.size() * 2);
  std::vector<ConfigSection> sections;
  size_t errorAt = 0;
  if (!ParseMultiConfig(text, &sections, &errorAt) && errorAt > text.size()) std::abort();

  uint8_t block[64];
  for (size_t i = 0; i < sizeof block; ++i) block[i] = uint8_t(i * 7);
  size_t blockSize = sizeof block, progress = 0;
  ConfigToBlockText(text, block, &blockSize, &progress);
  if (progress > text.size()) std::abort();

  std::u16string out;
  progress = 0;
  if (BlockToConfigText(text, block, sizeof block, &out, &progress) == EFI_SUCCESS) {
    std::vector<ConfigSection> answer;
    if (!ParseMultiConfig(out, &answer, &errorAt)) std::abort();
  } else if (progress > text.size()) {
    std::abort();
  }
  const uint16_t alt = 0;
  AltConfigText(text, nullptr, nullptr, nullptr, 0, &alt, &out);
  AltConfigText(text, nullptr, nullptr, nullptr, 0, nullptr, &out);
  return 0;
}
