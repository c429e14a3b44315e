// ACPI tables on the bench: EFI_ACPI_TABLE_PROTOCOL and EFI_ACPI_SDT_PROTOCOL over one list of
// installed tables, published to the operating system as an XSDT behind an ACPI 2.0 RSDP in the
// system table. A table installed with a wrong checksum breaks the rule "ACPI table checksum".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "uefi/Base.h"

namespace emu {

// After Boot; both protocols on one handle. Idempotent.
void InstallAcpiServices();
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
// signature as <sig>2.dat, ...), the form `iasl -d` reads, and the XSDT as xsdt.dat. False with
// a reason when the directory cannot be written.
bool DumpAcpiTables(const std::string& Dir, std::string* Error);

}  // namespace emu
