// Arbitrary text as a strings file: a refusal says why; an accepted file gives packages whose
// lengths add up and a package list.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/hiipack/HiiPack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string source(reinterpret_cast<const char*>(data), size);
  hiipack::StringsFile file;
  std::string error;
  if (!hiipack::Parse(source, &file, &error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  const std::vector<uint8_t> packages = hiipack::StringPackages(file);
  const std::vector<uint8_t> blob = hiipack::Blob(file);
  if (blob.size() != packages.size() + 4) std::abort();
  // Each package header's 24-bit length steps to the next, ending exactly at the end.
  size_t at = 0;
  while (at < packages.size()) {
    if (packages.size() - at < 4) std::abort();
    const size_t n = packages[at] | packages[at + 1] << 8 | packages[at + 2] << 16;
    if (n < 4 || n > packages.size() - at) std::abort();
    at += n;
  }
  std::vector<uint8_t> list;
  hiipack::PackageList(file, "8e2f8c3a-6e0f-4a47-9d4b-3c1a5e7f9b20", &list, &error);
  std::string header, sourceOut;
  hiipack::Generate(file, "FuzzStrings", file.guid, !file.guid.empty(), &header, &sourceOut, &error);
  return 0;
}
