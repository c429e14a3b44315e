// Arbitrary text as a --keys script: a refusal says why; an accepted script types at most one
// key per byte, and only its last step can be a pause alone.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "emu/console/KeyScript.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<emu::KeyStep> steps;
  std::string error;
  if (!emu::ParseKeyScript(std::string_view(reinterpret_cast<const char*>(data), size), &steps, &error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  if (steps.size() > size) std::abort();
  for (size_t i = 0; i + 1 < steps.size(); ++i)
    if (!steps[i].isKey) std::abort();
  return 0;
}
