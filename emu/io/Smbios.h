// SMBIOS tables on the bench: a table file in dmidecode's dump layout (the entry point at 0, the
// structure table at 0x20) published under SMBIOS_TABLE_GUID or SMBIOS3_TABLE_GUID by its anchor,
// in run-time data below 4 GiB, with the entry point's table address and checksums fixed up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "uefi/Base.h"

namespace emu {

struct SmbiosPublished {
  uint64_t entryPoint = 0;  // where the entry point is
  uint64_t table = 0;       // where the structure table is
  bool three = false;       // a 3.x (64-bit) entry point
};

// An error message, or empty. A later file with the same anchor replaces the earlier one.
std::string PublishSmbiosTables(const std::vector<uint8_t>& Dump, SmbiosPublished* Out = nullptr);
// Removes both configuration-table entries and frees their memory.
void RemoveSmbiosTables();

}  // namespace emu
