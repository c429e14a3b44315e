// The bench's ACPI tables: both protocols over one list, the XSDT and RSDP following it, and
// the checks a strict platform makes.
#include "emu/acpi/Acpi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "emu/core/Machine.h"
#include "uefi/Protocol/AcpiTable.h"

namespace {

// Builds a table the protocol accepts: signature, true length, filler bytes and a checksum at
// offset 9. The size must be at least 10 for that byte to exist. With goodSum false the bytes add
// up to 1 instead of 0.
std::vector<uint8_t> Table(const char* sig, size_t size, bool goodSum = true) {
  std::vector<uint8_t> t(size, 0x5A);
  std::memcpy(t.data(), sig, 4);
  const uint32_t length = uint32_t(size);
  std::memcpy(t.data() + 4, &length, 4);
  // Cleared first, so the sum below leaves the checksum byte out.
  t[9] = 0;
  uint8_t sum = 0;
  for (uint8_t b : t) sum = uint8_t(sum + b);
  // For "SSDT" of 60 bytes the rest sums to 4968, which is 0x68 modulo 256; the byte becomes 0x98,
  // and 0x68 + 0x98 wraps to 0.
  t[9] = uint8_t(0x100 - sum + (goodSum ? 0 : 1));
  return t;
}

// The plain byte sum, 0 for an intact table. It is worked out here rather than through the
// services, so the tests check their checksums independently.
uint8_t Sum(const void* p, size_t n) {
  uint8_t s = 0;
  for (size_t i = 0; i < n; ++i) s = uint8_t(s + static_cast<const uint8_t*>(p)[i]);
  return s;
}

// Gives each test a freshly booted machine with the default revision 2 services, and both
// protocols found through LocateProtocol as a driver would find them.
class Acpi : public testing::Test {
 protected:
  void SetUp() override {
    emu::Boot(emu::MachineConfig{});
    emu::InstallAcpiServices();
    EFI_BOOT_SERVICES* bs = emu::BootServices();
    ASSERT_EQ(bs->LocateProtocol(&EFI_ACPI_TABLE_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID**>(&table_)), EFI_SUCCESS);
    ASSERT_EQ(bs->LocateProtocol(&EFI_ACPI_SDT_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID**>(&sdt_)), EFI_SUCCESS);
  }
  void TearDown() override {
    // Has to come before Shutdown, because the removal still calls boot services to free its
    // pages.
    emu::RemoveAcpiServices();
    emu::Shutdown();
  }
  // The tables the XSDT behind the system table's RSDP lists, by signature.
  std::vector<std::string> Published() {
    // Starts from the system table and follows the pointers as an operating system would, so it
    // also checks each link on the way: the GUID entry, the RSDP and the XSDT.
    const EFI_SYSTEM_TABLE* st = emu::SystemTable();
    const EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER* rsdp = nullptr;
    for (UINTN i = 0; i < st->NumberOfTableEntries; ++i)
      if (std::memcmp(&st->ConfigurationTable[i].VendorGuid, &EFI_ACPI_20_TABLE_GUID, 16) == 0)
        rsdp = static_cast<const EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER*>(st->ConfigurationTable[i].VendorTable);
    EXPECT_NE(rsdp, nullptr);
    // EXPECT_NE does not stop the function, so this return keeps a missing RSDP from being
    // dereferenced.
    if (rsdp == nullptr) return {};
    EXPECT_EQ(std::memcmp(&rsdp->Signature, "RSD PTR ", 8), 0);
    EXPECT_EQ(rsdp->Revision, 2);
    // The first checksum covers 20 bytes, the extended one all 36 of the revision 2 structure.
    EXPECT_EQ(Sum(rsdp, 20), 0);
    EXPECT_EQ(Sum(rsdp, 36), 0);
    const auto* xsdt = reinterpret_cast<const EFI_ACPI_DESCRIPTION_HEADER*>(rsdp->XsdtAddress);
    EXPECT_EQ(std::memcmp(&xsdt->Signature, "XSDT", 4), 0);
    EXPECT_EQ(Sum(xsdt, xsdt->Length), 0);
    std::vector<std::string> out;
    // Entries follow the 36-byte header. With two tables the length is 52, so the loop reads at 36
    // and 44 and stops at 52.
    for (size_t at = sizeof *xsdt; at + 8 <= xsdt->Length; at += 8) {
      uint64_t address;
      std::memcpy(&address, reinterpret_cast<const uint8_t*>(xsdt) + at, 8);
      // Takes the first four bytes at the listed address, which are the table's signature; a wrong
      // address would show up here.
      out.emplace_back(reinterpret_cast<const char*>(address), 4);
    }
    return out;
  }
  EFI_ACPI_TABLE_PROTOCOL* table_ = nullptr;
  EFI_ACPI_SDT_PROTOCOL* sdt_ = nullptr;
};

// Follows two tables through install, lookup and uninstall, and compares what the SDT protocol,
// the XSDT and the bench's own list say after the changes.
TEST_F(Acpi, InstalledTablesAreListedByBothProtocolsAndTheXsdt) {
  UINTN a = 0, b = 0;
  const auto ssdt = Table("SSDT", 60), nfit = Table("NFIT", 96);
  ASSERT_EQ(table_->InstallAcpiTable(table_, ssdt.data(), ssdt.size(), &a), EFI_SUCCESS);
  ASSERT_EQ(table_->InstallAcpiTable(table_, nfit.data(), nfit.size(), &b), EFI_SUCCESS);
  EXPECT_NE(a, b);
  EXPECT_EQ(Published(), (std::vector<std::string>{"SSDT", "NFIT"}));

  EFI_ACPI_SDT_HEADER* got = nullptr;
  EFI_ACPI_TABLE_VERSION version = 0;
  UINTN key = 0;
  // Index 1 is the second table installed, as the list keeps installation order.
  ASSERT_EQ(sdt_->GetAcpiTable(1, &got, &version, &key), EFI_SUCCESS);
  EXPECT_EQ(key, b);
  EXPECT_EQ(std::memcmp(got, nfit.data(), nfit.size()), 0);
  EXPECT_TRUE(emu::MemoryRangeMapped(reinterpret_cast<uint64_t>(got), got->Length));
  EXPECT_EQ(sdt_->GetAcpiTable(2, &got, &version, &key), EFI_NOT_FOUND);

  ASSERT_EQ(table_->UninstallAcpiTable(table_, a), EFI_SUCCESS);
  // The key went with its table, so using it twice finds nothing.
  EXPECT_EQ(table_->UninstallAcpiTable(table_, a), EFI_NOT_FOUND);
  EXPECT_EQ(Published(), (std::vector<std::string>{"NFIT"}));
  // NFIT moved from index 1 to 0 when SSDT left, but keeps its key b.
  ASSERT_EQ(sdt_->GetAcpiTable(0, &got, &version, &key), EFI_SUCCESS);
  EXPECT_EQ(key, b);
  EXPECT_EQ(emu::AcpiTablesOf("NFIT").size(), 1u);
}

// Goes through the refusals first, then an injected failure, and last a bad checksum, which breaks
// a rule but still installs.
TEST_F(Acpi, RefusesMalformedTablesAndInjectedFailuresKeepTheList) {
  const auto good = Table("NFIT", 96);
  UINTN key = 0;
  EXPECT_EQ(table_->InstallAcpiTable(table_, nullptr, 96, &key), EFI_INVALID_PARAMETER);
  EXPECT_EQ(table_->InstallAcpiTable(table_, good.data(), 95, &key), EFI_INVALID_PARAMETER);  // Length says 96
  // 20 bytes cannot hold the 36-byte header.
  EXPECT_EQ(table_->InstallAcpiTable(table_, good.data(), 20, &key), EFI_INVALID_PARAMETER);
  emu::FailNthAcpiInstall(1);
  EXPECT_EQ(table_->InstallAcpiTable(table_, good.data(), good.size(), &key), EFI_OUT_OF_RESOURCES);
  // Neither the malformed calls nor the injected failure left an entry behind.
  EXPECT_TRUE(emu::AcpiTables().empty());
  // The same call now succeeds, since the countdown went off once and stopped at 0.
  EXPECT_EQ(table_->InstallAcpiTable(table_, good.data(), good.size(), &key), EFI_SUCCESS);

  // Announced ahead of the install that breaks the rule.
  emu::ExpectRule("ACPI table checksum");
  const auto bad = Table("SSDT", 40, false);
  EXPECT_EQ(table_->InstallAcpiTable(table_, bad.data(), bad.size(), &key), EFI_SUCCESS);
}

// Lets a real disassembler judge the dumped files, the XSDT included.
TEST_F(Acpi, DumpIsReadByIasl) {
  if (std::system("command -v iasl >/dev/null 2>&1") != 0) GTEST_SKIP() << "iasl not installed (tools/deps)";
  const auto nfit = Table("NFIT", 40);
  UINTN key = 0;
  ASSERT_EQ(table_->InstallAcpiTable(table_, nfit.data(), nfit.size(), &key), EFI_SUCCESS);
  // The process id keeps test runs going on at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("acpi-dump-" + std::to_string(getpid()));
  std::string error;
  ASSERT_TRUE(emu::DumpAcpiTables(dir.string(), &error)) << error;
  // Runs inside the directory because iasl puts nfit.dsl beside its input, where the next lines
  // read it.
  ASSERT_EQ(std::system(("cd " + dir.string() + " && iasl -d nfit.dat xsdt.dat >/dev/null 2>&1").c_str()), 0);
  std::ifstream dsl(dir / "nfit.dsl");
  std::string text((std::istreambuf_iterator<char>(dsl)), {});
  EXPECT_NE(text.find("Signature : \"NFIT\""), std::string::npos) << text;
  std::filesystem::remove_all(dir);
}

// Revision 0 (RSDT only, under the ACPI 1.0 GUID) and revision 2 (both root tables, under both
// GUIDs), with the OEM ids a test chooses.
TEST(AcpiRoots, RevisionAndOemIds) {
  // Each pass boots its own machine, as the revision is fixed when the services are installed.
  for (uint8_t revision : {0, 2}) {
    SCOPED_TRACE(int(revision));
    emu::Boot(emu::MachineConfig{});
    emu::AcpiConfig config;
    config.rsdpRevision = revision;
    config.oemId = "OEMABC";
    config.oemTableId = "TABLE123";
    emu::InstallAcpiServices(config);
    EFI_ACPI_TABLE_PROTOCOL* table = nullptr;
    ASSERT_EQ(emu::BootServices()->LocateProtocol(&EFI_ACPI_TABLE_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID**>(&table)),
              EFI_SUCCESS);
    const auto ssdt = Table("SSDT", 60);
    UINTN key = 0;
    ASSERT_EQ(table->InstallAcpiTable(table, ssdt.data(), ssdt.size(), &key), EFI_SUCCESS);
    const EFI_SYSTEM_TABLE* st = emu::SystemTable();
    const void *v1 = nullptr, *v2 = nullptr;
    // Looks for both GUIDs in one pass; a pointer left null means that entry was not published.
    for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
      if (std::memcmp(&st->ConfigurationTable[i].VendorGuid, &EFI_ACPI_10_TABLE_GUID, 16) == 0) v1 = st->ConfigurationTable[i].VendorTable;
      if (std::memcmp(&st->ConfigurationTable[i].VendorGuid, &EFI_ACPI_20_TABLE_GUID, 16) == 0) v2 = st->ConfigurationTable[i].VendorTable;
    }
    ASSERT_NE(v1, nullptr);
    EXPECT_EQ(v2 != nullptr, revision == 2);
    // Serves both revisions, because the same RSDP is published under the 1.0 GUID in either case.
    const auto* rsdp = static_cast<const EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER*>(v1);
    EXPECT_EQ(rsdp->Revision, revision);
    EXPECT_EQ(Sum(rsdp, 20), 0);
    EXPECT_EQ(std::memcmp(rsdp->OemId, "OEMABC", 6), 0);
    ASSERT_NE(rsdp->RsdtAddress, 0u);
    ASSERT_TRUE(emu::MemoryRangeMapped(rsdp->RsdtAddress, sizeof(EFI_ACPI_DESCRIPTION_HEADER)));
    const auto* rsdt = reinterpret_cast<const EFI_ACPI_DESCRIPTION_HEADER*>(uintptr_t(rsdp->RsdtAddress));
    EXPECT_EQ(std::memcmp(&rsdt->Signature, "RSDT", 4), 0);
    // One installed table gives one 4-byte entry: 36 + 4 = 40 bytes.
    EXPECT_EQ(rsdt->Length, sizeof *rsdt + 4);
    EXPECT_EQ(Sum(rsdt, rsdt->Length), 0);
    EXPECT_EQ(std::memcmp(rsdt->OemId, "OEMABC", 6), 0);
    EXPECT_EQ(std::memcmp(&rsdt->OemTableId, "TABLE123", 8), 0);
    // The entry is a 32-bit address, widened to a pointer before the signature behind it is read.
    uint32_t entry = 0;
    std::memcpy(&entry, reinterpret_cast<const uint8_t*>(rsdt) + sizeof *rsdt, 4);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(uintptr_t(entry)), "SSDT", 4), 0);
    if (revision == 2) {
      // The sum over 36 bytes is checked at revision 2 only; at revision 0 the extended checksum
      // is not filled in.
      EXPECT_EQ(Sum(rsdp, 36), 0);
      const auto* xsdt = reinterpret_cast<const EFI_ACPI_DESCRIPTION_HEADER*>(rsdp->XsdtAddress);
      EXPECT_EQ(std::memcmp(&xsdt->OemTableId, "TABLE123", 8), 0);
    }
    // Without this the next pass would find the services marked as installed, and
    // InstallAcpiServices would return without applying its configuration.
    emu::RemoveAcpiServices();
    emu::Shutdown();
  }
}

}  // namespace
