// Reserved-memory disks described to the operating system: one SPA Range Structure each in the
// ACPI NFIT, and the SSDT carried in the driver's own firmware file, installed with the first.
#include <stddef.h>

#include "drivers/ramdisk/MemDisk.h"
#include "support/base/BaseLib.h"
#include "support/uefi/ImageContext.h"
#include "support/uefi/Pool.h"
#include "support/uefi/Protocols.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/AcpiTable.h"
#include "uefi/Protocol/FirmwareVolume2.h"
#include "uefi/Protocol/LoadedImage.h"

namespace {

#pragma pack(push, 1)
// The packed layouts must match the table byte for byte. The 36-byte ACPI header and the reserved
// word make 40 bytes, so the first structure starts at offset 40.
struct NfitHeader {
  EFI_ACPI_DESCRIPTION_HEADER Header;
  UINT32 Reserved;
};
struct NfitSpaRange {
  UINT16 Type;
  UINT16 Length;
  UINT16 SpaRangeStructureIndex;
  UINT16 Flags;
  UINT32 Reserved;
  UINT32 ProximityDomain;
  EFI_GUID AddressRangeType;
  UINT64 SystemPhysicalAddressRangeBase;
  UINT64 SystemPhysicalAddressRangeLength;
  UINT64 AddressRangeMemoryMappingAttribute;
};
// The prefix shared by the structures in the table, enough to step over kinds this code does not
// know.
struct NfitStructureHeader {
  UINT16 Type;
  UINT16 Length;
};
#pragma pack(pop)
static_assert(sizeof(NfitHeader) == 40);
static_assert(sizeof(NfitSpaRange) == 56);
static_assert(offsetof(NfitSpaRange, AddressRangeType) == 16);
static_assert(offsetof(NfitSpaRange, SystemPhysicalAddressRangeBase) == 32);

constexpr UINT32 kNfitSignature = 0x5449464E;  // "NFIT"
constexpr UINT8 kRamDiskOemTableId[8] = {'R', 'a', 'm', 'D', 'i', 's', 'k', ' '};
constexpr UINT16 kSpaRangeType = 0;

// Both pointers are set or both are null; the ready-to-boot handler keeps them paired.
EFI_ACPI_TABLE_PROTOCOL* gAcpiTable;
EFI_ACPI_SDT_PROTOCOL* gAcpiSdt;
// Meaningful only while gSsdtInstalled is TRUE.
UINTN gSsdtKey;
BOOLEAN gSsdtInstalled;

EFI_BOOT_SERVICES* Bs() { return gImage.BootServices; }

// Returns the byte that brings the sum of the table to zero modulo 256. Bytes adding up to 0x1F0
// leave 0xF0 in Sum and give 0x10; a sum of zero gives 0x100, which the cast cuts to 0.
UINT8 Checksum(const VOID* Table, UINTN Length) {
  UINT8 Sum = 0;
  for (UINTN i = 0; i < Length; ++i) Sum = static_cast<UINT8>(Sum + static_cast<const UINT8*>(Table)[i]);
  return static_cast<UINT8>(0x100 - Sum);
}

VOID SetChecksum(EFI_ACPI_DESCRIPTION_HEADER* Table) {
  // The old checksum must not count in the new sum. Call this last, once Length and the contents
  // are final.
  Table->Checksum = 0;
  Table->Checksum = Checksum(Table, Table->Length);
}

// Whether one reserved-memory descriptor covers [Base, Base + Size) whole.
EFI_STATUS CoveredByReservedMemory(UINT64 Base, UINT64 Size) {
  UINTN MapSize = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  EFI_MEMORY_DESCRIPTOR* Map = nullptr;
  EFI_STATUS S = Bs()->GetMemoryMap(&MapSize, nullptr, &Key, &DescriptorSize, &Version);
  // Allocating the buffer can itself split descriptors and enlarge the map, so one retry may not
  // be enough. A call that fails this way leaves the needed size in MapSize.
  while (S == EFI_BUFFER_TOO_SMALL) {
    PoolFree(Map);
    MapSize += 4 * DescriptorSize;  // room for the descriptors this allocation adds
    Map = static_cast<EFI_MEMORY_DESCRIPTOR*>(PoolAllocate(MapSize));
    if (Map == nullptr) return EFI_OUT_OF_RESOURCES;
    S = Bs()->GetMemoryMap(&MapSize, Map, &Key, &DescriptorSize, &Version);
  }
  // A stride shorter than the structure would let the copy below read past an entry, and a zero
  // stride would never advance.
  if (EFI_ERROR(S) || DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) {
    PoolFree(Map);
    return EFI_ERROR(S) ? S : EFI_DEVICE_ERROR;
  }
  S = EFI_NOT_FOUND;
  // Entries lie DescriptorSize apart, which firmware may make larger than the structure, so the
  // map cannot be indexed as an array.
  for (UINTN Offset = 0; Offset + DescriptorSize <= MapSize; Offset += DescriptorSize) {
    EFI_MEMORY_DESCRIPTOR D;
    MemCopy(&D, reinterpret_cast<UINT8*>(Map) + Offset, sizeof D);
    if (D.Type != EfiReservedMemoryType || D.PhysicalStart > Base) continue;
    const UINT64 Pages = D.NumberOfPages;
    // Skips an entry whose end would not fit in 64 bits, so the sum below cannot wrap.
    if (Pages > (~0ULL - D.PhysicalStart) / EFI_PAGE_SIZE) continue;
    // For a disk at 0x100000 of size 0x4000, an entry starting at 0xFF000 needs five pages to
    // reach 0x104000. Two adjoining entries that cover the disk only together do not count.
    if (D.PhysicalStart + Pages * EFI_PAGE_SIZE >= Base + Size) {
      S = EFI_SUCCESS;
      break;
    }
  }
  PoolFree(Map);
  return S;
}

// The installed NFIT, found afresh through the SDT protocol; NULL when there is none.
EFI_ACPI_DESCRIPTION_HEADER* FindNfit(UINTN* Key) {
  for (UINTN Index = 0;; ++Index) {
    EFI_ACPI_SDT_HEADER* Table = nullptr;
    EFI_ACPI_TABLE_VERSION Version = 0;
    // The walk ends when the index runs past the last table. Key then belongs to the table just
    // returned, and is what uninstalling it takes.
    if (EFI_ERROR(gAcpiSdt->GetAcpiTable(Index, &Table, &Version, Key)) || Table == nullptr) return nullptr;
    if (Table->Signature == kNfitSignature) return Table;
  }
}

// Installs the SSDT: the first raw section of our file whose OEM Table ID is ours.
EFI_STATUS InstallSsdt() {
  EFI_LOADED_IMAGE_PROTOCOL* Loaded = nullptr;
  EFI_STATUS S = HandleProtocol(gImage.ImageHandle, &Loaded);
  if (EFI_ERROR(S)) return S;
  EFI_FIRMWARE_VOLUME2_PROTOCOL* Fv = nullptr;
  // The handle the driver was loaded from must carry the firmware volume, since the SSDT is read
  // from there.
  if (Loaded->DeviceHandle == nullptr || EFI_ERROR(HandleProtocol(Loaded->DeviceHandle, &Fv))) return EFI_NOT_FOUND;
  for (UINTN Instance = 0;; ++Instance) {
    // A null buffer pointer asks ReadSection to allocate from pool, so each section read has to be
    // freed here.
    VOID* Section = nullptr;
    UINTN Size = 0;
    UINT32 Auth = 0;
    S = Fv->ReadSection(Fv, &MEM_DISK_DRIVER_FILE_GUID, EFI_SECTION_RAW, Instance, &Section, &Size, &Auth);
    // Running out of raw sections also ends here, so a missing SSDT comes back as the read error.
    if (EFI_ERROR(S)) return S;
    const auto* Table = static_cast<const EFI_ACPI_DESCRIPTION_HEADER*>(Section);
    // The size test comes first because the ID may be read only if a whole header is present.
    if (Size < sizeof(EFI_ACPI_DESCRIPTION_HEADER) || MemCompare(&Table->OemTableId, kRamDiskOemTableId, 8) != 0) {
      PoolFree(Section);
      continue;
    }
    // A section may carry padding after the table; the table is what its header says.
    const UINTN Length = Table->Length <= Size ? Table->Length : Size;
    S = gAcpiTable->InstallAcpiTable(gAcpiTable, Section, Length, &gSsdtKey);
    if (!EFI_ERROR(S)) gSsdtInstalled = TRUE;
    PoolFree(Section);
    return S;
  }
}

VOID FillRange(NfitSpaRange* Range, const RamDiskRecord* R) {
  // Fields not assigned below stay zero.
  MemZero(Range, sizeof *Range);
  Range->Type = kSpaRangeType;
  Range->Length = sizeof(NfitSpaRange);
  Range->AddressRangeType = R->TypeGuid;
  Range->SystemPhysicalAddressRangeBase = R->Base;
  Range->SystemPhysicalAddressRangeLength = R->Size;
}

// A disk is recognised by the base, size and type GUID that FillRange wrote. The caller must
// already know that 56 bytes are readable; the copy avoids relying on the alignment of Structure.
BOOLEAN RangeIsDisk(const UINT8* Structure, const RamDiskRecord* R) {
  NfitSpaRange Range;
  MemCopy(&Range, Structure, sizeof Range);
  return Range.Type == kSpaRangeType && Range.Length == sizeof(NfitSpaRange) &&
         Range.SystemPhysicalAddressRangeBase == R->Base && Range.SystemPhysicalAddressRangeLength == R->Size &&
         GuidEqual(&Range.AddressRangeType, &R->TypeGuid);
}

// Replaces the installed table (Key) by New; when New cannot be installed the old one, kept in
// Old, goes back, so disks published earlier never vanish from the NFIT.
EFI_STATUS ReplaceTable(UINTN Key, const EFI_ACPI_DESCRIPTION_HEADER* Old, const EFI_ACPI_DESCRIPTION_HEADER* New) {
  // The old table goes first, so for a moment no NFIT is installed. Old must be a private copy,
  // because the installed one is gone after this call.
  EFI_STATUS S = gAcpiTable->UninstallAcpiTable(gAcpiTable, Key);
  if (EFI_ERROR(S)) return S;
  // The new key is not kept, since FindNfit looks it up again for each change.
  UINTN NewKey = 0;
  S = gAcpiTable->InstallAcpiTable(gAcpiTable, New, New->Length, &NewKey);
  if (EFI_ERROR(S)) (void)gAcpiTable->InstallAcpiTable(gAcpiTable, Old, Old->Length, &NewKey);  // best effort
  return S;
}

}  // namespace

BOOLEAN NfitPublishing() { return gAcpiTable != nullptr && gAcpiSdt != nullptr; }

// Forgets the state only; tables already installed stay installed.
VOID NfitReset() {
  gAcpiTable = nullptr;
  gAcpiSdt = nullptr;
  gSsdtKey = 0;
  gSsdtInstalled = FALSE;
}

// Until this runs PublishDiskInNfit answers EFI_NOT_READY, so disks registered earlier wait on the
// list and are published here. Later ones can be published directly.
VOID EFIAPI OnReadyToBootPublishNfit(EFI_EVENT Event, VOID* Context) {
  // It fires once.
  (void)Bs()->CloseEvent(Event);
  // Context points to the variable holding the event, which must not keep a closed handle.
  if (Context != nullptr) *static_cast<EFI_EVENT*>(Context) = nullptr;
  gAcpiTable = ProtocolFind<EFI_ACPI_TABLE_PROTOCOL>();
  if (gAcpiTable == nullptr) return;
  gAcpiSdt = ProtocolFind<EFI_ACPI_SDT_PROTOCOL>();
  if (gAcpiSdt == nullptr) {
    gAcpiTable = nullptr;
    return;
  }
  // A disk that cannot be published stays a disk; the others are published regardless.
  for (ListLink* L = gRegisteredDiskList.ForwardLink; L != &gRegisteredDiskList; L = L->ForwardLink)
    (void)PublishDiskInNfit(RamDiskFromLink(L));
}

EFI_STATUS PublishDiskInNfit(RamDiskRecord* R) {
  if (!NfitPublishing()) return EFI_NOT_READY;
  // Checked before any table is touched: a disk outside reserved memory gets EFI_NOT_FOUND and
  // changes nothing.
  EFI_STATUS S = CoveredByReservedMemory(R->Base, R->Size);
  if (EFI_ERROR(S)) return S;

  UINTN Key = 0;
  const EFI_ACPI_DESCRIPTION_HEADER* Old = FindNfit(&Key);
  UINT8* Table = nullptr;
  UINTN Length = 0;
  if (Old != nullptr) {
    // Another image's table: never read past the length it gives, nor trust one under a header.
    if (Old->Length < sizeof(NfitHeader) || Old->Length > ~UINT32{0} - sizeof(NfitSpaRange)) return EFI_VOLUME_CORRUPTED;
    const UINTN OldLength = Old->Length;
    // The new structure goes at the end, so existing ones keep their offsets: a 96-byte table with
    // one disk grows to 152.
    Length = OldLength + sizeof(NfitSpaRange);
    Table = static_cast<UINT8*>(PoolAllocateZeroed(Length));
    if (Table == nullptr) return EFI_OUT_OF_RESOURCES;
    MemCopy(Table, Old, OldLength);
    auto* Grown = reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER*>(Table);
    FillRange(reinterpret_cast<NfitSpaRange*>(Table + OldLength), R);
    Grown->Length = static_cast<UINT32>(Length);
    SetChecksum(Grown);
    // The old table as it was, to put back should the grown one be refused.
    auto* Before = static_cast<EFI_ACPI_DESCRIPTION_HEADER*>(PoolDuplicate(OldLength, Old));
    if (Before == nullptr) {
      PoolFree(Table);
      return EFI_OUT_OF_RESOURCES;
    }
    // Before is passed instead of Old, which does not outlive the uninstall.
    S = ReplaceTable(Key, Before, Grown);
    PoolFree(Before);
    PoolFree(Table);
    if (EFI_ERROR(S)) return S;
  } else {
    // The SSDT accompanies the first NFIT. If it goes in and a later step fails, the flag stays
    // set and the next attempt does not install it twice.
    if (!gSsdtInstalled) {
      S = InstallSsdt();
      if (EFI_ERROR(S)) return S;
    }
    // 40 bytes of header and 56 for one range, 96 in all.
    Length = sizeof(NfitHeader) + sizeof(NfitSpaRange);
    Table = static_cast<UINT8*>(PoolAllocateZeroed(Length));
    if (Table == nullptr) return EFI_OUT_OF_RESOURCES;
    auto* H = reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER*>(Table);
    H->Signature = kNfitSignature;
    H->Length = static_cast<UINT32>(Length);
    H->Revision = 1;
    MemCopy(H->OemId, "ZANTO ", 6);
    MemCopy(&H->OemTableId, "NOLT    ", 8);
    H->OemRevision = 2;
    H->CreatorId = 0x20202020;
    H->CreatorRevision = 0x01000013;
    FillRange(reinterpret_cast<NfitSpaRange*>(Table + sizeof(NfitHeader)), R);
    SetChecksum(H);
    UINTN NewKey = 0;
    S = gAcpiTable->InstallAcpiTable(gAcpiTable, Table, Length, &NewKey);
    PoolFree(Table);
    if (EFI_ERROR(S)) return S;
  }
  // Set only once the table is in, because RemoveDiskFromNfit acts on this flag alone.
  R->PublishedInNfit = 1;
  return EFI_SUCCESS;
}

EFI_STATUS RemoveDiskFromNfit(RamDiskRecord* R) {
  // A disk that was never published counts as removed, so callers need not check first.
  if (!R->PublishedInNfit || !NfitPublishing()) return EFI_SUCCESS;
  UINTN Key = 0;
  const EFI_ACPI_DESCRIPTION_HEADER* Old = FindNfit(&Key);
  if (Old == nullptr) {
    R->PublishedInNfit = 0;
    return EFI_SUCCESS;
  }
  if (Old->Length < sizeof(NfitHeader)) return EFI_VOLUME_CORRUPTED;
  const UINTN OldLength = Old->Length;
  const auto* Bytes = reinterpret_cast<const UINT8*>(Old);
  // The disk's structure, walking structures by their own lengths inside the table only.
  UINTN Found = 0;
  // At stays below OldLength inside the loop, so the subtractions cannot wrap.
  for (UINTN At = sizeof(NfitHeader); At < OldLength;) {
    if (OldLength - At < sizeof(NfitStructureHeader)) return EFI_VOLUME_CORRUPTED;
    NfitStructureHeader H;
    MemCopy(&H, Bytes + At, sizeof H);
    // A zero length would loop forever, and one beyond the table would carry the walk outside it.
    if (H.Length < sizeof(NfitStructureHeader) || H.Length > OldLength - At) return EFI_VOLUME_CORRUPTED;
    // The length test comes first: together with the bound above it guarantees the 56 bytes
    // RangeIsDisk copies.
    if (H.Length == sizeof(NfitSpaRange) && RangeIsDisk(Bytes + At, R)) {
      Found = At;
      break;
    }
    At += H.Length;
  }
  // Zero can mean "not found" because no structure starts before offset 40.
  if (Found == 0) {
    // Someone else took it out already.
    R->PublishedInNfit = 0;
    return EFI_SUCCESS;
  }

  EFI_STATUS S = EFI_SUCCESS;
  const UINTN Length = OldLength - sizeof(NfitSpaRange);
  // That was the only structure, so the whole table goes instead of leaving a bare header.
  if (Length == sizeof(NfitHeader)) {
    S = gAcpiTable->UninstallAcpiTable(gAcpiTable, Key);
    if (EFI_ERROR(S)) return S;
    // If the SSDT cannot be uninstalled its flag and key stay, and the next publish reuses it. The
    // disk still counts as removed, since the NFIT is already gone.
    if (gSsdtInstalled && !EFI_ERROR(gAcpiTable->UninstallAcpiTable(gAcpiTable, gSsdtKey))) {
      gSsdtInstalled = FALSE;
      gSsdtKey = 0;
    }
    R->PublishedInNfit = 0;
    return EFI_SUCCESS;
  }
  auto* Before = static_cast<EFI_ACPI_DESCRIPTION_HEADER*>(PoolDuplicate(OldLength, Old));
  auto* Table = static_cast<UINT8*>(PoolAllocateZeroed(Length));
  if (Before == nullptr || Table == nullptr) {
    PoolFree(Before);
    PoolFree(Table);
    return EFI_OUT_OF_RESOURCES;
  }
  const auto* From = reinterpret_cast<const UINT8*>(Before);
  // Closes the gap: with 152 bytes and the disk at 40, the first 40 bytes are copied, then the 56
  // from offset 96 land at 40, leaving 96.
  MemCopy(Table, From, Found);
  MemCopy(Table + Found, From + Found + sizeof(NfitSpaRange), OldLength - Found - sizeof(NfitSpaRange));
  auto* Shrunk = reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER*>(Table);
  Shrunk->Length = static_cast<UINT32>(Length);
  SetChecksum(Shrunk);
  S = ReplaceTable(Key, Before, Shrunk);
  PoolFree(Before);
  PoolFree(Table);
  // The flag stays set on failure, so the removal can be tried again.
  if (EFI_ERROR(S)) return S;
  R->PublishedInNfit = 0;
  return EFI_SUCCESS;
}
