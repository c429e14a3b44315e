/*
 * Serves the ACPI table and SDT protocols over one list of table copies and keeps the root tables
 * in step with it. Installing or uninstalling a table changes gTables; Republish then builds fresh
 * root tables from that list, swaps them in and points the RSDP at them. The RSDP stays at one
 * address from InstallAcpiServices to RemoveAcpiServices, so the configuration table need not
 * change with the list. A change whose root tables cannot be built is undone and answered with
 * EFI_OUT_OF_RESOURCES. The state is global, so one set of services exists at a time.
 */
#include "emu/acpi/Acpi.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "emu/core/Machine.h"
#include "uefi/Protocol/AcpiTable.h"

namespace emu {
namespace {

// One table the bench holds: pages is the address of its own copy, size the bytes in use, and
// pageCount what FreePages has to be given.
struct Installed {
  UINTN key;
  EFI_PHYSICAL_ADDRESS pages;
  UINTN pageCount;
  UINTN size;
};

std::vector<Installed> gTables;
// Not wound back when an install fails to republish, so a stale key cannot match a later table
// until InstallAcpiServices starts over at 1.
UINTN gNextKey = 1;
EFI_HANDLE gHandle;
EFI_PHYSICAL_ADDRESS gRsdp, gXsdt, gRsdt;
UINTN gXsdtPages, gRsdtPages;
AcpiConfig gConfig;
// Countdown to the injected failure; 0 means none is pending.
uint64_t gFailAt;
EFI_STATUS gFailStatus = EFI_OUT_OF_RESOURCES;

// Gives the byte that brings the sum of the data to 0 modulo 256: a sum of 0xFE gives 0x02. Data
// that already sums to 0 gives 0, which lets InstallAcpiTable use it as a test.
uint8_t Checksum(const void* data, size_t size) {
  uint8_t sum = 0;
  for (size_t i = 0; i < size; ++i) sum = uint8_t(sum + static_cast<const uint8_t*>(data)[i]);
  return uint8_t(0x100 - sum);
}

// Rounds up to whole 4 KiB pages: 0x1000 bytes take one, 0x1001 take two.
UINTN Pages(size_t bytes) { return (bytes + 0xFFF) / 0x1000; }

EFI_PHYSICAL_ADDRESS Allocate(size_t bytes) {
  // AllocateMaxAddress reads this as the highest address allowed and replaces it with the address
  // found.
  EFI_PHYSICAL_ADDRESS at = 0xFFFFFFFF;
  if (BootServices()->AllocatePages(AllocateMaxAddress, EfiACPIReclaimMemory, Pages(bytes), &at) != EFI_SUCCESS) return 0;
  // Callers rely on the zeroes: RootTable sums a header whose Checksum is still 0, and the RSDP's
  // Length stays 0 at revision 0.
  std::memset(reinterpret_cast<void*>(at), 0, Pages(bytes) * 0x1000);
  return at;
}

// Writes a fixed-width id without a terminator: "ABC" in 6 bytes becomes ABC and three spaces, and
// text beyond the width is cut off.
void FillIds(void* to, size_t size, const std::string& text) {
  std::memset(to, ' ', size);
  std::memcpy(to, text.data(), std::min(size, text.size()));
}

// A root table (RSDT with 4-byte, XSDT with 8-byte entries) listing every installed table.
EFI_PHYSICAL_ADDRESS RootTable(const char* sig, size_t entrySize, size_t* bytes) {
  // Two tables make an XSDT of 36 + 8 * 2 = 52 bytes and an RSDT of 36 + 4 * 2 = 44.
  const size_t size = sizeof(EFI_ACPI_DESCRIPTION_HEADER) + entrySize * gTables.size();
  EFI_PHYSICAL_ADDRESS at = Allocate(size);
  if (at == 0) return 0;
  auto* h = reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER*>(at);
  std::memcpy(&h->Signature, sig, 4);
  h->Length = uint32_t(size);
  h->Revision = 1;
  FillIds(h->OemId, 6, gConfig.oemId);
  FillIds(&h->OemTableId, 8, gConfig.oemTableId);
  h->OemRevision = 1;
  std::memcpy(&h->CreatorId, "EMU ", 4);
  h->CreatorRevision = 1;
  // A 4-byte entry takes the low half of the little-endian address, which loses nothing because
  // Allocate stays below 4 GiB.
  for (size_t i = 0; i < gTables.size(); ++i)
    std::memcpy(reinterpret_cast<uint8_t*>(at) + sizeof *h + entrySize * i, &gTables[i].pages, entrySize);
  h->Checksum = Checksum(h, size);
  *bytes = size;
  return at;
}

// The RSDT and XSDT list every installed table; the RSDP points at them. Rebuilt at each change.
EFI_STATUS Republish() {
  size_t rsdtSize = 0, xsdtSize = 0;
  // Both new root tables are built before an old one is freed, so running out of memory leaves the
  // published ones in force.
  EFI_PHYSICAL_ADDRESS rsdt = RootTable("RSDT", 4, &rsdtSize);
  if (rsdt == 0) return EFI_OUT_OF_RESOURCES;
  EFI_PHYSICAL_ADDRESS xsdt = 0;
  if (gConfig.rsdpRevision >= 2) {
    xsdt = RootTable("XSDT", 8, &xsdtSize);
    if (xsdt == 0) {
      BootServices()->FreePages(rsdt, Pages(rsdtSize));
      return EFI_OUT_OF_RESOURCES;
    }
  }
  if (gRsdt != 0) BootServices()->FreePages(gRsdt, gRsdtPages);
  if (gXsdt != 0) BootServices()->FreePages(gXsdt, gXsdtPages);
  gRsdt = rsdt;
  gRsdtPages = Pages(rsdtSize);
  gXsdt = xsdt;
  gXsdtPages = xsdt ? Pages(xsdtSize) : 0;

  auto* rsdp = reinterpret_cast<EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER*>(gRsdp);
  rsdp->RsdtAddress = uint32_t(gRsdt);
  // The field lies inside the range it covers, so its old value must be cleared before summing
  // again.
  rsdp->Checksum = 0;
  if (gConfig.rsdpRevision >= 2) {
    rsdp->XsdtAddress = gXsdt;
    rsdp->Checksum = Checksum(rsdp, 20);
    // The extended sum spans the whole structure, the first checksum included, and so has to be
    // worked out after it.
    rsdp->ExtendedChecksum = 0;
    rsdp->ExtendedChecksum = Checksum(rsdp, sizeof *rsdp);
  } else {
    rsdp->Checksum = Checksum(rsdp, 20);
  }
  return EFI_SUCCESS;
}

// Copies the caller's table into pages of its own, so the buffer may be reused afterwards. The key
// is written on success only.
EFI_STATUS EFIAPI InstallAcpiTable(EFI_ACPI_TABLE_PROTOCOL*, const VOID* buffer, UINTN size, UINTN* key) {
  EnterService("AcpiTable.InstallAcpiTable", TPL_NOTIFY);
  if (buffer == nullptr || key == nullptr || size < sizeof(EFI_ACPI_DESCRIPTION_HEADER)) return EFI_INVALID_PARAMETER;
  EFI_ACPI_DESCRIPTION_HEADER header;
  std::memcpy(&header, buffer, sizeof header);
  if (header.Length != size) return EFI_INVALID_PARAMETER;
  // Reached only by calls with valid parameters, so malformed ones do not count. With gFailAt at
  // 2, the first call lowers it to 1 and goes on; the second reaches 0, fails, and leaves the
  // countdown off.
  if (gFailAt != 0 && --gFailAt == 0) return gFailStatus;
  // A bad sum is reported but does not stop the install.
  if (Checksum(buffer, size) != 0) {
    char sig[5] = {};
    std::memcpy(sig, &header.Signature, 4);
    // Subtracting the checksum from 0x100 gives back the byte sum: a sum of 1 has the checksum
    // 0xFF, and 0x100 - 0xFF is 1.
    RuleBroken("ACPI table checksum", "%s table of %zu bytes installed with a byte sum of 0x%02x, not 0", sig,
               size_t(size), unsigned(uint8_t(0x100 - Checksum(buffer, size))));
  }
  BenchCalls bench;
  EFI_PHYSICAL_ADDRESS at = Allocate(size);
  if (at == 0) return EFI_OUT_OF_RESOURCES;
  std::memcpy(reinterpret_cast<void*>(at), buffer, size);
  // The entry has to be in the list before Republish, which reads gTables; on failure it is taken
  // out again and its pages are freed.
  gTables.push_back({gNextKey++, at, Pages(size), size});
  if (Republish() != EFI_SUCCESS) {
    gTables.pop_back();
    BootServices()->FreePages(at, Pages(size));
    return EFI_OUT_OF_RESOURCES;
  }
  *key = gTables.back().key;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UninstallAcpiTable(EFI_ACPI_TABLE_PROTOCOL*, UINTN key) {
  EnterService("AcpiTable.UninstallAcpiTable", TPL_NOTIFY);
  for (size_t i = 0; i < gTables.size(); ++i) {
    if (gTables[i].key != key) continue;
    BenchCalls bench;
    // Copied because the erase below destroys the entry, while its pages are needed for the
    // rollback or the free.
    const Installed gone = gTables[i];
    gTables.erase(gTables.begin() + long(i));
    if (Republish() != EFI_SUCCESS) {
      // Goes back to the same index, so the installation order is unchanged.
      gTables.insert(gTables.begin() + long(i), gone);
      return EFI_OUT_OF_RESOURCES;
    }
    // Freed only now that no published root table points at these pages.
    BootServices()->FreePages(gone.pages, gone.pageCount);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// Hands out the address of the live table, not a copy. An index shifts down when an earlier table
// is uninstalled, while the key stays with its table.
EFI_STATUS EFIAPI GetAcpiTable(UINTN index, EFI_ACPI_SDT_HEADER** table, EFI_ACPI_TABLE_VERSION* version, UINTN* key) {
  EnterService("AcpiSdt.GetAcpiTable", TPL_NOTIFY);
  if (table == nullptr || version == nullptr || key == nullptr) return EFI_INVALID_PARAMETER;
  if (index >= gTables.size()) return EFI_NOT_FOUND;
  *table = reinterpret_cast<EFI_ACPI_SDT_HEADER*>(gTables[index].pages);
  *version = EFI_ACPI_TABLE_VERSION_2_0;
  *key = gTables[index].key;
  return EFI_SUCCESS;
}

// The AML parts of the SDT protocol are not served.
EFI_STATUS EFIAPI RegisterNotify(BOOLEAN, EFI_ACPI_NOTIFICATION_FN) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI Open(VOID*, EFI_ACPI_HANDLE*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI OpenSdt(UINTN, EFI_ACPI_HANDLE*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI Close(EFI_ACPI_HANDLE) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI GetChild(EFI_ACPI_HANDLE, EFI_ACPI_HANDLE*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI GetOption(EFI_ACPI_HANDLE, UINTN, UINT32*, const VOID**, UINTN*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetOption(EFI_ACPI_HANDLE, UINTN, const VOID*, UINTN) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI FindPath(EFI_ACPI_HANDLE, VOID*, EFI_ACPI_HANDLE*) { return EFI_UNSUPPORTED; }

EFI_ACPI_TABLE_PROTOCOL gTableProtocol = {InstallAcpiTable, UninstallAcpiTable};
EFI_ACPI_SDT_PROTOCOL gSdtProtocol = {EFI_ACPI_TABLE_VERSION_2_0, GetAcpiTable, RegisterNotify, Open, OpenSdt, Close,
                                      GetChild, GetOption, SetOption, FindPath};

}  // namespace

void InstallAcpiServices(const AcpiConfig& config) {
  // A second call returns here and keeps the first configuration, even if it passes another.
  if (gHandle != nullptr) return;
  BenchCalls bench;
  gConfig = config;
  gTables.clear();
  gNextKey = 1;
  gFailAt = 0;
  // Republish frees any non-zero root table address, so these must not carry over from an earlier
  // run.
  gXsdt = gRsdt = 0;
  gRsdp = Allocate(sizeof(EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER));
  if (gRsdp == 0) return;
  auto* rsdp = reinterpret_cast<EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER*>(gRsdp);
  // Signature, ids, revision and length have to be in place before Republish, whose checksums
  // cover them.
  std::memcpy(&rsdp->Signature, "RSD PTR ", 8);
  FillIds(rsdp->OemId, 6, gConfig.oemId);
  rsdp->Revision = gConfig.rsdpRevision >= 2 ? 2 : 0;
  if (rsdp->Revision >= 2) rsdp->Length = sizeof *rsdp;
  const bool v2 = rsdp->Revision >= 2;
  // Republish runs first, so the RSDP is complete by the time the configuration table shows it.
  if (Republish() != EFI_SUCCESS ||
      (v2 && BootServices()->InstallConfigurationTable(const_cast<EFI_GUID*>(&EFI_ACPI_20_TABLE_GUID), rsdp) !=
                 EFI_SUCCESS) ||
      BootServices()->InstallConfigurationTable(const_cast<EFI_GUID*>(&EFI_ACPI_10_TABLE_GUID), rsdp) != EFI_SUCCESS) {
    // A null pointer removes the entry for that GUID.
    if (v2) BootServices()->InstallConfigurationTable(const_cast<EFI_GUID*>(&EFI_ACPI_20_TABLE_GUID), nullptr);
    BootServices()->FreePages(gRsdp, 1);
    gRsdp = 0;
    return;
  }
  EFI_HANDLE h = nullptr;
  if (BootServices()->InstallMultipleProtocolInterfaces(&h, &EFI_ACPI_TABLE_PROTOCOL_GUID, &gTableProtocol,
                                                        &EFI_ACPI_SDT_PROTOCOL_GUID, &gSdtProtocol, nullptr) ==
      EFI_SUCCESS)
    gHandle = h;
}

void RemoveAcpiServices() {
  if (gHandle == nullptr) return;
  BenchCalls bench;
  // The firmware calls are made only while the machine is booted; the globals are reset in either
  // case so that a later install starts afresh.
  if (Booted()) {
    BootServices()->UninstallMultipleProtocolInterfaces(gHandle, &EFI_ACPI_TABLE_PROTOCOL_GUID, &gTableProtocol,
                                                        &EFI_ACPI_SDT_PROTOCOL_GUID, &gSdtProtocol, nullptr);
    if (gConfig.rsdpRevision >= 2)
      BootServices()->InstallConfigurationTable(const_cast<EFI_GUID*>(&EFI_ACPI_20_TABLE_GUID), nullptr);
    BootServices()->InstallConfigurationTable(const_cast<EFI_GUID*>(&EFI_ACPI_10_TABLE_GUID), nullptr);
    // The protocols and configuration entries are gone by now, so nothing published leads to the
    // pages being freed.
    for (const Installed& t : gTables) BootServices()->FreePages(t.pages, t.pageCount);
    if (gXsdt != 0) BootServices()->FreePages(gXsdt, gXsdtPages);
    if (gRsdt != 0) BootServices()->FreePages(gRsdt, gRsdtPages);
    if (gRsdp != 0) BootServices()->FreePages(gRsdp, 1);
  }
  gTables.clear();
  gHandle = nullptr;
  gXsdt = gRsdt = gRsdp = 0;
  gFailAt = 0;
}

// Copies size bytes of each table, leaving out the padding up to the page end.
std::vector<std::vector<uint8_t>> AcpiTables() {
  std::vector<std::vector<uint8_t>> out;
  for (const Installed& t : gTables) {
    const auto* p = reinterpret_cast<const uint8_t*>(t.pages);
    out.emplace_back(p, p + t.size);
  }
  return out;
}

// Comparing 4 bytes stays in bounds, as InstallAcpiTable refuses anything shorter than a table
// header.
std::vector<std::vector<uint8_t>> AcpiTablesOf(const char* sig) {
  std::vector<std::vector<uint8_t>> out;
  for (auto& t : AcpiTables())
    if (std::memcmp(t.data(), sig, 4) == 0) out.push_back(std::move(t));
  return out;
}

// Replaces a countdown still running.
void FailNthAcpiInstall(uint64_t n, EFI_STATUS status) {
  gFailAt = n;
  gFailStatus = status;
}

bool DumpAcpiTables(const std::string& dir, std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The error code is not examined: if the directory is missing, the first file fails to open and
  // write reports it.
  fs::create_directories(dir, ec);
  std::map<std::string, int> seen;
  auto write = [&](const std::string& name, const uint8_t* data, size_t size) {
    std::ofstream f(fs::path(dir) / name, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    if (!f) *error = "cannot write " + (fs::path(dir) / name).string();
    return bool(f);
  };
  for (const auto& t : AcpiTables()) {
    std::string sig(reinterpret_cast<const char*>(t.data()), 4);
    for (char& c : sig) c = char(std::tolower(static_cast<unsigned char>(c)));
    // Counts tables per signature: the first SSDT goes to ssdt.dat, the second to ssdt2.dat.
    const int n = ++seen[sig];
    if (!write(sig + (n > 1 ? std::to_string(n) : "") + ".dat", t.data(), t.size())) return false;
  }
  for (auto [name, at] : {std::pair{"rsdt.dat", gRsdt}, std::pair{"xsdt.dat", gXsdt}}) {
    // There is no XSDT at revision 0, and neither root table while the services are not installed.
    if (at == 0) continue;
    const auto* h = reinterpret_cast<const EFI_ACPI_DESCRIPTION_HEADER*>(at);
    if (!write(name, reinterpret_cast<const uint8_t*>(at), h->Length)) return false;
  }
  return true;
}

}  // namespace emu
