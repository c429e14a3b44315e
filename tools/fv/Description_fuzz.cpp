// Arbitrary text as an fvtool description (files are looked up in a directory that does not
// exist): a refusal says why; nothing crashes.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "tools/fv/Description.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // An absolute path in the text would read a host file; that is the tool's job, not a fault.
  fv::Description out;
  std::string error;
  const std::map<std::string, std::string> variables = {{"OUT", "out"}, {"ARCH", "X64"}};
  if (!fv::BuildDescription(text, "/nonexistent/fvtool-fuzz", variables, &out, &error) && error.empty())
    std::abort();
  return 0;
}
