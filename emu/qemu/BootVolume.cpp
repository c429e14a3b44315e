// A minimal reader of the boot volume: enough to find the pre-memory core's image. Files are
// read in the volume's erase polarity; encapsulated sections are not opened here.
#include "uefi/Pi/FirmwareFile.h"
#include "uefi/Pi/Section.h"
#include "emu/qemu/Sec.h"

namespace sec {

namespace {

UINT64 Align(UINT64 value, UINT64 alignment) { return (value + alignment - 1) & ~(alignment - 1); }

UINT32 Size24(const UINT8* size) { return UINT32(size[0]) | UINT32(size[1]) << 8 | UINT32(size[2]) << 16; }

bool IsErased(const UINT8* bytes, UINT64 count, UINT8 erased) {
  for (UINT64 i = 0; i < count; ++i)
    if (bytes[i] != erased) return false;
  return true;
}

// A file counts when its highest state bit says its data is valid (or valid and about to be
// replaced, which still makes it the current copy).
bool FileStateValid(UINT8 state, bool erasePolarity) {
  if (erasePolarity) state = UINT8(~state);
  state &= 0x3F;
  UINT8 highest = 0;
  for (UINT8 bit = 0x20; bit; bit >>= 1)
    if (state & bit) {
      highest = bit;
      break;
    }
  return highest == EFI_FILE_DATA_VALID || highest == EFI_FILE_MARKED_FOR_UPDATE;
}

}  // namespace

bool VolumeValid(const EFI_FIRMWARE_VOLUME_HEADER* fv, UINT64 maxSize) {
  if (fv->Signature != EFI_FVH_SIGNATURE) return false;
  if (fv->FvLength > maxSize || fv->HeaderLength < sizeof(EFI_FIRMWARE_VOLUME_HEADER) ||
      fv->HeaderLength > fv->FvLength || (fv->HeaderLength & 1))
    return false;
  UINT16 sum = 0;
  auto* words = reinterpret_cast<const UINT16*>(fv);
  for (UINT32 i = 0; i < fv->HeaderLength / 2u; ++i) sum = UINT16(sum + words[i]);
  return sum == 0;
}

const UINT8* FindFile(const EFI_FIRMWARE_VOLUME_HEADER* fv, UINT8 type, UINT64* fileSize) {
  auto* base = reinterpret_cast<const UINT8*>(fv);
  bool polarity = (fv->Attributes & EFI_FVB2_ERASE_POLARITY) != 0;
  UINT8 erased = polarity ? 0xFF : 0x00;
  UINT64 offset = fv->HeaderLength;
  if (fv->ExtHeaderOffset != 0) {
    if (fv->ExtHeaderOffset + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) > fv->FvLength) return nullptr;
    auto* ext = reinterpret_cast<const EFI_FIRMWARE_VOLUME_EXT_HEADER*>(base + fv->ExtHeaderOffset);
    offset = UINT64(fv->ExtHeaderOffset) + ext->ExtHeaderSize;
  }
  for (offset = Align(offset, 8); offset + sizeof(EFI_FFS_FILE_HEADER) <= fv->FvLength;) {
    auto* file = reinterpret_cast<const EFI_FFS_FILE_HEADER*>(base + offset);
    if (IsErased(base + offset, sizeof(EFI_FFS_FILE_HEADER), erased)) return nullptr;  // free space
    UINT64 size = Size24(file->Size);
    UINT64 headerSize = sizeof(EFI_FFS_FILE_HEADER);
    if (file->Attributes & FFS_ATTRIB_LARGE_FILE) {
      if (offset + sizeof(EFI_FFS_FILE_HEADER2) > fv->FvLength) return nullptr;
      size = reinterpret_cast<const EFI_FFS_FILE_HEADER2*>(file)->ExtendedSize;
      headerSize = sizeof(EFI_FFS_FILE_HEADER2);
    }
    if (size < headerSize || size > fv->FvLength - offset) return nullptr;
    if (file->Type == type && FileStateValid(file->State, polarity)) {
      *fileSize = size;
      return base + offset;
    }
    offset = Align(offset + size, 8);
  }
  return nullptr;
}

const UINT8* FindSection(const UINT8* file, UINT64 fileSize, UINT8 type, UINT64* dataSize) {
  auto* header = reinterpret_cast<const EFI_FFS_FILE_HEADER*>(file);
  UINT64 offset = (header->Attributes & FFS_ATTRIB_LARGE_FILE) ? sizeof(EFI_FFS_FILE_HEADER2)
                                                                : sizeof(EFI_FFS_FILE_HEADER);
  while (offset + sizeof(EFI_COMMON_SECTION_HEADER) <= fileSize) {
    auto* section = reinterpret_cast<const EFI_COMMON_SECTION_HEADER*>(file + offset);
    UINT64 size = Size24(section->Size);
    UINT64 headerSize = sizeof(EFI_COMMON_SECTION_HEADER);
    if (size == EFI_SECTION_LARGE_SIZE) {
      if (offset + sizeof(EFI_COMMON_SECTION_HEADER2) > fileSize) return nullptr;
      size = reinterpret_cast<const EFI_COMMON_SECTION_HEADER2*>(section)->ExtendedSize;
      headerSize = sizeof(EFI_COMMON_SECTION_HEADER2);
    }
    if (size < headerSize || size > fileSize - offset) return nullptr;
    if (section->Type == type) {
      *dataSize = size - headerSize;
      return file + offset + headerSize;
    }
    offset = Align(offset + size, 4);
  }
  return nullptr;
}

}  // namespace sec
