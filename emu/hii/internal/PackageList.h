// A package list parsed at the edge into checked packages; the rest of the database trusts it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "emu/hii/internal/StringPackage.h"
#include "uefi/Hii.h"

namespace emu::hii {

struct Package {
  uint8_t type = 0;
  std::vector<uint8_t> raw;  // the package bytes, for every type but strings
  StringPackage strings;     // for string packages

  EFI_GUID Guid() const;  // the GUID of a GUID package
  bool Bytes(std::vector<uint8_t>* out) const;
};

struct ParsedList {
  EFI_GUID guid{};
  std::vector<Package> packages;  // in the order given, the end package left out
};

// Parses the package list at data; size is how many bytes may be read. Every package must lie
// inside PackageLength, and the list must close with an end package.
bool ParsePackageList(const uint8_t* data, size_t size, ParsedList* out, std::string* why);

}  // namespace emu::hii
