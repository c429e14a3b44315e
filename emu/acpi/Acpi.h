// ACPI tables on the bench: EFI_ACPI_TABLE_PROTOCOL and EFI_ACPI_SDT_PROTOCOL over one list of
// installed tables, published to the operating system as an RSDT and (revision 2) an XSDT behind
// an RSDP in the system table: revision 2 under both ACPI GUIDs, revision 0 under the 1.0 one. A table installed with a wrong checksum breaks the rule "ACPI table checksum".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "uefi/Base.h"

namespace emu {

struct AcpiConfig {
  uint8_t rsdpRevision = 2;                // 0 (ACPI 1.0: RSDT only) or 2
  std::string oemId = "EMUBEN";            // 6 characters, of the RSDP, RSDT and XSDT
  std::string oemTableId = "EMUROOT ";     // 8 characters, of the RSDT and XSDT
};

// After Boot; both protocols on one handle. Idempotent. Every table lies below 4 GiB, where
// the RSDT can point at it.
void InstallAcpiServices(const AcpiConfig& Config = {});
// Before Shutdown: uninstalls both protocols and frees every table, the XSDT and the RSDP.
void RemoveAcpiServices();

// The installed tables in installation order (copies of their bytes).
std::vector<std::vector<uint8_t>> AcpiTables();
// The installed tables with signature Sig (4 characters).
std::vector<std::vector<uint8_t>> AcpiTablesOf(const char* Sig);

// The n-th InstallAcpiTable from now (1 = the next) fails with Status, leaving the list as it
// was; 0 cancels.
void FailNthAcpiInstall(uint64_t n, EFI_STATUS Status = EFI_OUT_OF_RESOURCES);

// Writes every installed table as DIR/<signature in lower case>.dat (a second table of the same
// signature as <sig>2.dat, ...), the form `iasl -d` reads, the RSDT as rsdt.dat and the XSDT as
// xsdt.dat. False with
// a reason when the directory cannot be written.
bool DumpAcpiTables(const std::string& Dir, std::string* Error);

}  // namespace emu
