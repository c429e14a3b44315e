// The PPIs the SEC hands to the pre-memory core: a status-code printer, temporary-RAM
// migration (left out by the SEC_NO_MIGRATION_PPI images) and temporary-RAM done. The descriptors live in flash; the core only reads them.
#include "uefi/Ppi/StatusCode.h"
#include "uefi/Ppi/TemporaryRam.h"
#include "emu/qemu/Sec.h"

// Reset.S: copies the temporary RAM and moves the stack with it.
extern "C" EFI_STATUS EFIAPI SecTemporaryRamMigration(EFI_PEI_SERVICES_PP PeiServices, EFI_PHYSICAL_ADDRESS TemporaryMemoryBase,
                                                     EFI_PHYSICAL_ADDRESS PermanentMemoryBase, UINTN CopySize);

namespace sec {

namespace {

// Each code on one line; a major or worse error ends the run, since the core only spins
// after one and a bench run should not wait for its time limit.
EFI_STATUS EFIAPI ReportStatusCode(EFI_PEI_SERVICES_PP, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value,
                                   UINT32 instance, const EFI_GUID*, const EFI_STATUS_CODE_DATA*) {
  Print("status ");
  PrintHex(type);
  Print(" ");
  PrintHex(value);
  if (instance) {
    Print(" instance ");
    PrintHex(instance);
  }
  Print("\n");
  bool error = (type & EFI_STATUS_CODE_TYPE_MASK) == EFI_ERROR_CODE;
  if (error && (type & EFI_STATUS_CODE_SEVERITY_MASK) >= EFI_ERROR_MAJOR) {
    Print("sec: major error reported, stopping\n");
    ExitMachine(SEC_EXIT_CORE_STOP);
  }
  return EFI_SUCCESS;
}

// QEMU has real RAM under the old range, so nothing needs switching off; poisoning it turns a
// pointer the core forgot to move into a fault instead of a silent read of stale data.
// 0xAF bytes make a non-canonical address.
EFI_STATUS EFIAPI TemporaryRamDone() {
  auto* ram = reinterpret_cast<volatile UINT8*>(SEC_TEMP_RAM);
  for (UINT32 i = 0; i < SEC_TEMP_RAM_SIZE; ++i) ram[i] = 0xAF;
  Print("sec: temporary RAM given up\n");
  return EFI_SUCCESS;
}

const EFI_PEI_PROGRESS_CODE_PPI kStatusCodePpi = {ReportStatusCode};
const EFI_PEI_TEMPORARY_RAM_SUPPORT_PPI kTemporaryRamSupportPpi = {SecTemporaryRamMigration};
const EFI_PEI_TEMPORARY_RAM_DONE_PPI kTemporaryRamDonePpi = {TemporaryRamDone};

constexpr EFI_GUID* MutableGuid(const EFI_GUID& guid) { return const_cast<EFI_GUID*>(&guid); }
constexpr VOID* PpiOf(const void* ppi) { return const_cast<void*>(ppi); }

const EFI_PEI_PPI_DESCRIPTOR kSecPpis[] = {
    {EFI_PEI_PPI_DESCRIPTOR_PPI, MutableGuid(EFI_PEI_STATUS_CODE_PPI_GUID), PpiOf(&kStatusCodePpi)},
    {EFI_PEI_PPI_DESCRIPTOR_PPI, MutableGuid(EFI_TEMPORARY_RAM_SUPPORT_PPI_GUID), PpiOf(&kTemporaryRamSupportPpi)},
    {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, MutableGuid(EFI_TEMPORARY_RAM_DONE_PPI_GUID),
     PpiOf(&kTemporaryRamDonePpi)},
};

// The same without the migration PPI: the core then moves itself.
const EFI_PEI_PPI_DESCRIPTOR kSecPpisWithoutMigration[] = {
    {EFI_PEI_PPI_DESCRIPTOR_PPI, MutableGuid(EFI_PEI_STATUS_CODE_PPI_GUID), PpiOf(&kStatusCodePpi)},
    {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, MutableGuid(EFI_TEMPORARY_RAM_DONE_PPI_GUID),
     PpiOf(&kTemporaryRamDonePpi)},
};

}  // namespace

const EFI_PEI_PPI_DESCRIPTOR* SecPpiList() { return kSecPpis; }
const EFI_PEI_PPI_DESCRIPTOR* SecPpiListWithoutMigration() { return kSecPpisWithoutMigration; }

}  // namespace sec
