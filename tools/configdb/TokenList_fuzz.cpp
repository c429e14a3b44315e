// Arbitrary text as a token list: a refusal names the line; accepted definitions build images
// or say why they cannot.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/configdb/ImageWriter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  cfgdb::ImageDef preMem, dxe;
  std::string error;
  if (!cfgdb::ParseTokenList(text, &preMem, &dxe, &error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  std::string why;
  const std::vector<uint8_t> first = cfgdb::BuildImage(preMem, 0, &why);
  if (first.empty() && why.empty()) std::abort();
  why.clear();
  const std::vector<uint8_t> second = cfgdb::BuildImage(dxe, unsigned(preMem.Tokens.size()), &why);
  if (second.empty() && why.empty()) std::abort();
  return 0;
}
