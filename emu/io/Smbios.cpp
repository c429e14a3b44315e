/*
 * Publishes an SMBIOS dump as a firmware configuration table. PublishSmbiosTables checks the entry
 * point, copies the dump into freshly allocated pages, rewrites the table address and checksums
 * for the new location, and installs the result under the GUID its anchor selects. gPublished
 * remembers the pages for each of the two kinds, so that Drop can later withdraw and free them,
 * either for a replacement or on removal.
 */
#include "emu/io/Smbios.h"

#include <cstring>

#include "emu/core/Machine.h"

namespace emu {

namespace {

constexpr EFI_GUID kSmbiosGuid = {0xeb9d2d31, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
constexpr EFI_GUID kSmbios3Guid = {0xf2fd1544, 0x9794, 0x4a2c, {0x99, 0x2e, 0xe5, 0xbb, 0xcf, 0x20, 0xe3, 0x94}};
constexpr size_t kTableAt = 0x20;

struct Published {
  EFI_PHYSICAL_ADDRESS pages = 0;
  UINTN count = 0;
};
Published gPublished[2];  // 2.x, 3.x

// Returns the byte that brings the sum of the range to 0 modulo 256: a sum of 0xF3 gives 0x0D. The
// checksum field itself must be zero beforehand.
uint8_t Checksum(const uint8_t* p, size_t n) {
  uint8_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum = uint8_t(sum + p[i]);
  return uint8_t(-sum);
}

// Only the entry this machine still holds is ours to remove: a record left from an earlier
// machine names memory that is gone (and may have been handed out again).
void Drop(int which) {
  Published& p = gPublished[which];
  if (p.count == 0) return;
  const EFI_GUID* guid = which ? &kSmbios3Guid : &kSmbiosGuid;
  const EFI_SYSTEM_TABLE* st = SystemTable();
  bool held = false;
  for (UINTN i = 0; st != nullptr && i < st->NumberOfTableEntries; ++i)
    held = held || (std::memcmp(&st->ConfigurationTable[i].VendorGuid, guid, sizeof(EFI_GUID)) == 0 &&
                    reinterpret_cast<uint64_t>(st->ConfigurationTable[i].VendorTable) == p.pages);
  if (held) {
    // The entry is withdrawn before its pages are freed, so the configuration table does not point
    // at released memory.
    BootServices()->InstallConfigurationTable(const_cast<EFI_GUID*>(guid), nullptr);
    BootServices()->FreePages(p.pages, p.count);
  }
  p = {};
}

}  // namespace

std::string PublishSmbiosTables(const std::vector<uint8_t>& Dump, SmbiosPublished* Out) {
  if (Dump.size() < kTableAt) return "shorter than an entry point and its padding (0x20 bytes)";
  const bool three = std::memcmp(Dump.data(), "_SM3_", 5) == 0;
  if (!three && std::memcmp(Dump.data(), "_SM_", 4) != 0) return "no _SM_ or _SM3_ anchor at offset 0";
  const size_t epsLength = Dump[three ? 6 : 5];
  // The upper bound keeps the entry point clear of the structure table at 0x20, and the lower one
  // covers the fields patched below.
  if (epsLength > kTableAt || epsLength < (three ? 0x18u : 0x1Fu)) return "entry point length does not fit its layout";
  const int which = three ? 1 : 0;
  // Comes after the format checks, so a rejected dump leaves the earlier table published.
  Drop(which);
  const size_t bytes = Dump.size();
  const UINTN pages = (bytes + 0xFFF) / 0x1000;
  // On input this is the highest acceptable address, on output the one allocated. The limit lets
  // the 2.x entry point hold the table address in 32 bits.
  EFI_PHYSICAL_ADDRESS at = 0xFFFFFFFF;
  if (BootServices()->AllocatePages(AllocateMaxAddress, EfiRuntimeServicesData, pages, &at) != EFI_SUCCESS)
    return "no memory below 4 GiB for it";
  auto* base = reinterpret_cast<uint8_t*>(at);
  std::memset(base, 0, pages * 0x1000);
  std::memcpy(base, Dump.data(), bytes);
  const uint64_t table = at + kTableAt;
  if (three) {
    std::memcpy(base + 0x10, &table, 8);
    base[5] = 0;
    base[5] = Checksum(base, epsLength);
  } else {
    const uint32_t table32 = uint32_t(table);
    std::memcpy(base + 0x18, &table32, 4);
    // The inner checksum covers 0x10 to 0x1E, including the new address. It must be settled first,
    // because the outer one sums over it too.
    base[0x15] = 0;
    base[0x15] = Checksum(base + 0x10, 0x0F);
    base[4] = 0;
    base[4] = Checksum(base, epsLength);
  }
  if (BootServices()->InstallConfigurationTable(const_cast<EFI_GUID*>(three ? &kSmbios3Guid : &kSmbiosGuid), base) !=
      EFI_SUCCESS) {
    BootServices()->FreePages(at, pages);
    return "cannot install the configuration table";
  }
  gPublished[which] = {at, pages};
  if (Out) *Out = {at, table, three};
  return {};
}

void RemoveSmbiosTables() {
  Drop(0);
  Drop(1);
}

}  // namespace emu
