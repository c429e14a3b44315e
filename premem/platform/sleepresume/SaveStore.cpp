// The store walk, the checks on its entries and the restore of saved buffers.
#include "premem/platform/sleepresume/SleepResume.h"
#include "support/base/Guid.h"
#include "support/base/Memory.h"

namespace {

// Reads the table of saved buffers in the store page and copies a buffer back only after its
// ranges pass the checks. RestoreSavedBuffer finds an entry by name, takes the stage's bounds from
// the HOB list and tests both of the entry's ranges before copying. Entries are first copied out
// of the page, so the values checked are the values used.
constexpr UINT64 kLegacyHoleBase = 0xA0000, kLegacyHoleEnd = 0x100000;
constexpr UINT64 kStageFixedBase = 0x800000, kStageFixedEnd = 0x900000;

// Ranges are half-open: 0x9F000 with size 0x1000 ends at 0xA0000 and misses the legacy hole, while
// one byte more hits it. Address + Size must not wrap, which the first test in
// SaveStoreRangeUsable ensures.
BOOLEAN Overlaps(UINT64 Address, UINT64 Size, UINT64 Base, UINT64 End) { return Address < End && Base < Address + Size; }

}  // namespace

BOOLEAN SaveStoreEntryAt(const UINT8* Store, UINTN Index, S3SaveEntry* Entry) {
  if (Index >= S3_SAVE_ENTRY_COUNT) return FALSE;
  MemCopy(Entry, Store + S3_SAVE_TABLE_OFFSET + Index * sizeof(S3SaveEntry), sizeof(S3SaveEntry));
  return Entry->Size != 0 ? TRUE : FALSE;
}

INTN SaveStoreFind(const UINT8* Store, const EFI_GUID* Name, S3SaveEntry* Entry) {
  for (UINTN i = 0; SaveStoreEntryAt(Store, i, Entry) != FALSE; ++i) {
    EFI_GUID name;
    MemCopy(&name, reinterpret_cast<const UINT8*>(Entry) + offsetof(S3SaveEntry, Name), sizeof(name));
    if (GuidEqual(&name, Name) != FALSE) return INTN(i);
  }
  // After a miss, *Entry holds the last entry read, not a match.
  return -1;
}

// The sizes are the OS's to write: the end is computed only once it cannot wrap.
BOOLEAN SaveStoreRangeUsable(UINT64 Address, UINT64 Size, const SaveStoreBounds* Bounds) {
  // Size is compared first so that MemoryTop - Size cannot go below zero.
  if (Size == 0 || Size > Bounds->MemoryTop || Address > Bounds->MemoryTop - Size) return FALSE;
  if (Overlaps(Address, Size, kLegacyHoleBase, kLegacyHoleEnd)) return FALSE;
  if (Overlaps(Address, Size, kStageFixedBase, kStageFixedEnd)) return FALSE;
  if (Overlaps(Address, Size, S3_SAVE_STORE, S3_SAVE_STORE + S3_SAVE_STORE_SIZE)) return FALSE;
  if (Bounds->StageBottom < Bounds->StageTop && Overlaps(Address, Size, Bounds->StageBottom, Bounds->StageTop))
    return FALSE;
  return TRUE;
}

BOOLEAN SaveStoreEntryUsable(const S3SaveEntry* Entry, const SaveStoreBounds* Bounds) {
  return SaveStoreRangeUsable(Entry->RestoreAddress, Entry->Size, Bounds) != FALSE &&
                 SaveStoreRangeUsable(Entry->CopyAddress, Entry->Size, Bounds) != FALSE
             ? TRUE
             : FALSE;
}

UINT8* SaveStorePage() { return static_cast<UINT8*>(CpuPhysicalPointer(S3_SAVE_STORE, S3_SAVE_STORE_SIZE)); }

// The stage's memory from the hand-off table; without one, nothing is usable.
SaveStoreBounds SaveStoreBoundsOfStage() {
  VOID* list = nullptr;
  if (HobListGet(&list) != EFI_SUCCESS || list == nullptr) return {0, 0, 0};
  const auto* phit = static_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(list);
  // MemoryTop equals StageTop here, so while the stage's range is not empty, a usable buffer must
  // end at or below StageBottom.
  return {phit->EfiMemoryTop, phit->EfiMemoryBottom, phit->EfiMemoryTop};
}

EFI_STATUS RestoreSavedBuffer(const EFI_GUID* Name, VOID* Buffer, UINT32* Size) {
  const UINT8* store = SaveStorePage();
  S3SaveEntry entry;
  if (store == nullptr || SaveStoreFind(store, Name, &entry) < 0) return EFI_NOT_FOUND;
  if (Buffer == nullptr && (entry.Attributes & S3_SAVE_RESTORE_IN_PLACE) == 0) return EFI_WRITE_PROTECTED;
  if (Size != nullptr) {
    // *Size is set even when the entry is refused as too large, so the caller learns the size
    // needed. Without Size, Buffer must have room for the whole entry.
    const UINT32 room = *Size;
    *Size = entry.Size;
    if (entry.Size > room) return EFI_BUFFER_TOO_SMALL;
  }
  const SaveStoreBounds bounds = SaveStoreBoundsOfStage();
  // Both ranges must pass even when Buffer takes the place of the restore address.
  if (SaveStoreEntryUsable(&entry, &bounds) == FALSE) return EFI_SECURITY_VIOLATION;
  const VOID* copy = CpuPhysicalPointer(entry.CopyAddress, entry.Size);
  VOID* target = Buffer != nullptr ? Buffer : CpuPhysicalPointer(entry.RestoreAddress, entry.Size);
  if (copy == nullptr || target == nullptr) return EFI_SECURITY_VIOLATION;
  MemCopy(target, copy, entry.Size);
  return EFI_SUCCESS;
}
