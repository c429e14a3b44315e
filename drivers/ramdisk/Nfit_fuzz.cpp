// Arbitrary NFITs another image installed: a disk is published into each and taken out again;
// neither ever reads past the table's own length nor past a structure's.
#include <cstdint>
#include <cstring>
#include <vector>

#include "drivers/ramdisk/MemDisk.h"
#include "emu/acpi/Acpi.h"
#include "emu/core/Machine.h"
#include "support/uefi/ImageContext.h"
#include "uefi/Protocol/AcpiTable.h"

namespace {

EFI_ACPI_TABLE_PROTOCOL* gTable;
EFI_ACPI_SDT_PROTOCOL* gSdt;
RamDiskRecord gDisk;

VOID EFIAPI Nothing(EFI_EVENT, VOID*) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  emu::Boot(emu::MachineConfig{});
  emu::InstallAcpiServices();
  UefiImageInit(nullptr, emu::SystemTable());
  EFI_BOOT_SERVICES* bs = emu::BootServices();
  bs->LocateProtocol(&EFI_ACPI_TABLE_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID**>(&gTable));
  bs->LocateProtocol(&EFI_ACPI_SDT_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID**>(&gSdt));
  // Ready-to-boot as the driver hears it: from here disks are published.
  EFI_EVENT event = nullptr;
  bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Nothing, nullptr, &event);
  OnReadyToBootPublishNfit(event, nullptr);
  VOID* memory = nullptr;
  bs->AllocatePool(EfiReservedMemoryType, 4096, &memory);
  gDisk.Base = reinterpret_cast<UINT64>(memory);
  gDisk.Size = 4096;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  // The input after the signature and length is the table; the checksum is made right, as the
  // platform would refuse nothing else.
  std::vector<uint8_t> table(8 + size > 36 ? 8 + size : 36, 0);
  if (size > 0) std::memcpy(table.data() + 8, data, size);
  std::memcpy(table.data(), "NFIT", 4);
  const uint32_t length = uint32_t(table.size());
  std::memcpy(table.data() + 4, &length, 4);
  table[9] = 0;
  uint8_t sum = 0;
  for (uint8_t b : table) sum = uint8_t(sum + b);
  table[9] = uint8_t(0x100 - sum);
  UINTN key = 0;
  if (gTable->InstallAcpiTable(gTable, table.data(), table.size(), &key) != EFI_SUCCESS) return 0;
  if (size >= 16) std::memcpy(&gDisk.TypeGuid, data + size - 16, 16);
  gDisk.PublishedInNfit = 0;
  if (PublishDiskInNfit(&gDisk) == EFI_SUCCESS) (void)RemoveDiskFromNfit(&gDisk);
  // Whatever is left goes, for the next input.
  for (;;) {
    EFI_ACPI_SDT_HEADER* t = nullptr;
    EFI_ACPI_TABLE_VERSION version = 0;
    if (gSdt->GetAcpiTable(0, &t, &version, &key) != EFI_SUCCESS) break;
    gTable->UninstallAcpiTable(gTable, key);
  }
  return 0;
}
