// Arbitrary text as an fvtool description (files are looked up in a directory that does not
// exist): a refusal says why; nothing crashes.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "tools/fv/Description.h"

namespace {

// Sizes past 64 MiB are the tool's to build but more than the fuzzer's memory: such inputs are
// skipped (the tool's own limits are checked by its tests).
bool AsksForTooMuch(const std::string& text) {
  for (size_t at = text.find("size"); at != std::string::npos; at = text.find("size", at + 4)) {
    size_t p = at + 4;
    while (p < text.size() && (text[p] == '=' || text[p] == ' ' || text[p] == '\t')) ++p;
    const unsigned long long n = std::strtoull(text.c_str() + p, nullptr, 0);
    if (n > (64ull << 20)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (AsksForTooMuch(text)) return 0;
  // An absolute path in the text would read a host file; that is the tool's job, not a fault.
  fv::Description out;
  std::string error;
  const std::map<std::string, std::string> variables = {{"OUT", "out"}, {"ARCH", "X64"}};
  if (!fv::BuildDescription(text, "/nonexistent/fvtool-fuzz", variables, &out, &error) && error.empty())
    std::abort();
  return 0;
}
