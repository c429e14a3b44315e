// A minimal reader of the boot volume: enough to find the pre-memory core's image. Files are
// read in the volume's erase polarity; encapsulated sections are not opened here. Headers are
// read through the shared volume views.
#include "emu/qemu/Sec.h"
#include "support/formats/Volume.h"

namespace sec {

bool VolumeValid(const EFI_FIRMWARE_VOLUME_HEADER* fv, UINT64 maxSize) {
  formats::FvVolumeView v;
  return v.Open(fv, maxSize) && v.HeaderLength >= sizeof(EFI_FIRMWARE_VOLUME_HEADER) && v.HeaderChecksumGood();
}

const UINT8* FindFile(const EFI_FIRMWARE_VOLUME_HEADER* fv, UINT8 type, UINT64* fileSize) {
  formats::FvVolumeView v;
  if (!v.Open(fv)) return nullptr;
  for (UINT64 offset = formats::AlignUp(v.FirstFile, 8); v.Bytes.Has(offset, sizeof(EFI_FFS_FILE_HEADER));) {
    if (v.Erased(offset, sizeof(EFI_FFS_FILE_HEADER))) return nullptr;  // free space
    formats::FvFileView f;
    if (!f.Open(v, offset)) return nullptr;
    // A file counts when its highest state bit says its data is valid (or valid and about to
    // be replaced, which still makes it the current copy).
    UINT8 state = f.HighestState(v.ErasePolarity, 0x3F);
    if (f.Header->Type == type && (state == EFI_FILE_DATA_VALID || state == EFI_FILE_MARKED_FOR_UPDATE)) {
      *fileSize = f.Size;
      return reinterpret_cast<const UINT8*>(f.Header);
    }
    offset = f.Next();
  }
  return nullptr;
}

const UINT8* FindSection(const UINT8* file, UINT64 fileSize, UINT8 type, UINT64* dataSize) {
  auto* header = reinterpret_cast<const EFI_FFS_FILE_HEADER*>(file);
  UINT64 offset = (header->Attributes & FFS_ATTRIB_LARGE_FILE) ? sizeof(EFI_FFS_FILE_HEADER2)
                                                                : sizeof(EFI_FFS_FILE_HEADER);
  if (offset > fileSize) return nullptr;
  formats::FvSectionWalk walk(formats::ByteView(file + offset, fileSize - offset));
  formats::FvSectionView s;
  while (walk.Next(&s))
    if (s.Type == type) {
      *dataSize = s.Size - s.HeaderSize;
      return s.Header + s.HeaderSize;
    }
  return nullptr;
}

}  // namespace sec
