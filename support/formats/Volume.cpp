// Volume, file and section headers read through the byte view.
#include "support/formats/Volume.h"

namespace formats {

// Checks raw bytes from the outside in: a volume first, then a file header in it, then the
// sections of a stream. Each opener reads a short fixed header, learns the real size from it and
// accepts that size only if it fits. Views point into the caller's bytes, so those must outlive
// them, and their fields count only after TRUE. OpenHeader comes before SizeFits, and SizeFits
// before the data checksum, which needs Size.
BOOLEAN FvVolumeView::Open(const VOID* Volume, UINT64 MaxLength) {
  *this = FvVolumeView{};
  if (Volume == nullptr || MaxLength < offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap)) return FALSE;
  // The fixed part first: FvLength is not known until it is read.
  ByteView fixed(Volume, offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap));
  if (fixed.U32(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature)) != EFI_FVH_SIGNATURE) return FALSE;
  UINT64 length = fixed.U64(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength));
  UINT64 header = fixed.U16(offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength));
  // With these bounds met, the volume holds at least the fixed header, so the field reads below
  // stay inside Bytes.
  if (length > MaxLength || header < offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) || header > length) return FALSE;
  Bytes = ByteView(Volume, length);
  HeaderLength = header;
  Attributes = Bytes.U32(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes));
  ExtHeaderOffset = Bytes.U16(offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset));
  Ffs3 = Header()->FileSystemGuid == EFI_FIRMWARE_FILE_SYSTEM3_GUID;
  ErasePolarity = (Attributes & EFI_FVB2_ERASE_POLARITY) != 0;
  FirstFile = HeaderLength;
  if (ExtHeaderOffset != 0) {
    UINT64 at = ExtHeaderOffset;
    if (!Bytes.Has(at, sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER))) return FALSE;
    UINT32 size = Bytes.U32(at + offsetof(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize));
    if (size < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) || !Bytes.Has(at, size)) return FALSE;
    // An extension header at 72 of 20 bytes ends at 92, so files start at 96. Rounding can step
    // past the volume's end, which OpenHeader's own check catches.
    FirstFile = AlignUp(at + size, 8);
  }
  return TRUE;
}

BOOLEAN FvVolumeView::HeaderChecksumGood() const {
  // With an odd length the last word would take in a byte beyond the header.
  if (HeaderLength % 2 != 0 || !Bytes.Has(0, HeaderLength)) return FALSE;
  UINT16 sum = 0;
  for (UINT64 i = 0; i < HeaderLength; i += 2) sum = UINT16(sum + Bytes.U16(i));
  return sum == 0;
}

BOOLEAN FvVolumeView::Erased(UINT64 Offset, UINT64 Count) const {
  // A range that leaves the volume counts as not erased.
  if (!Bytes.Has(Offset, Count)) return FALSE;
  for (UINT64 i = 0; i < Count; ++i)
    if (Bytes.U8(Offset + i) != ErasedByte()) return FALSE;
  return TRUE;
}

BOOLEAN FvFileView::OpenHeader(const FvVolumeView& Volume, UINT64 At) {
  *this = FvFileView{};
  // The short header is enough to reach Attributes, which tells whether the 32-byte form needs the
  // second check below.
  if (!Volume.Bytes.Has(At, sizeof(EFI_FFS_FILE_HEADER))) return FALSE;
  Offset = At;
  Header = reinterpret_cast<const EFI_FFS_FILE_HEADER*>(Volume.Bytes.Data() + At);
  Large = (Header->Attributes & FFS_ATTRIB_LARGE_FILE) != 0;
  HeaderSize = Large ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
  return Volume.Bytes.Has(At, HeaderSize);
}

BOOLEAN FvFileView::SizeFits(const FvVolumeView& Volume) {
  Size = Large ? Volume.Bytes.U64(Offset + offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize))
               : Volume.Bytes.U24(Offset + offsetof(EFI_FFS_FILE_HEADER, Size));
  // The lower bound keeps Size - HeaderSize from wrapping in Data() and makes Next() move forward.
  return Size >= HeaderSize && Volume.Bytes.Has(Offset, Size);
}

UINT8 FvFileView::HighestState(BOOLEAN ErasePolarity, UINT8 Mask) const {
  // With erase polarity 1 a state bit is set by clearing it: a stored 0xF8 inverts to 0x07, whose
  // highest bit is 0x04.
  UINT8 state = UINT8((ErasePolarity ? UINT8(~Header->State) : Header->State) & Mask);
  for (UINT8 bit = 0x80; bit != 0; bit >>= 1)
    if ((state & bit) != 0) return bit;
  return 0;
}

UINT8 FvByteSum(const VOID* Data, UINT64 Length) {
  auto* p = static_cast<const UINT8*>(Data);
  constexpr UINT64 kLanes = 0x00FF00FF00FF00FFull;
  UINT64 sum = 0;
  // Eight bytes a step into 16-bit lanes; 256 steps add at most 256 * 255 to a lane, so the
  // lanes are folded before they can overflow into each other.
  while (Length >= 8) {
    UINT64 steps = Length / 8 < 256 ? Length / 8 : 256;
    UINT64 even = 0, odd = 0;
    for (UINT64 i = 0; i < steps; ++i, p += 8) {
      UINT64 w;
      // Copying allows p at any alignment. Byte order does not matter, because all eight lanes are
      // added together.
      __builtin_memcpy(&w, p, 8);
      even += w & kLanes;
      odd += (w >> 8) & kLanes;
    }
    UINT64 lanes = (even & 0xFFFF) + ((even >> 16) & 0xFFFF) + ((even >> 32) & 0xFFFF) + (even >> 48);
    sum += lanes + (odd & 0xFFFF) + ((odd >> 16) & 0xFFFF) + ((odd >> 32) & 0xFFFF) + (odd >> 48);
    Length -= steps * 8;
  }
  for (; Length > 0; --Length) sum += *p++;
  return UINT8(sum);
}

BOOLEAN FvFileView::HeaderChecksumGood() const {
  UINT8 sum = FvByteSum(Header, HeaderSize);
  // The sum took in the whole header, so the two bytes that do not count are subtracted again.
  return UINT8(sum - Header->IntegrityCheck.Checksum.File - Header->State) == 0;
}

BOOLEAN FvFileView::DataChecksumGood() const {
  if ((Header->Attributes & FFS_ATTRIB_CHECKSUM) == 0) return Header->IntegrityCheck.Checksum.File == FFS_FIXED_CHECKSUM;
  UINT8 sum = FvByteSum(reinterpret_cast<const UINT8*>(Header) + HeaderSize, Size - HeaderSize);
  // Data summing to 0x30 needs a stored 0xD0: together 0x100, which is 0 in eight bits.
  return UINT8(sum + Header->IntegrityCheck.Checksum.File) == 0;
}

BOOLEAN FvSectionOpen(ByteView Bytes, FvSectionView* Out) {
  *Out = FvSectionView{};
  if (!Bytes.Has(0, sizeof(EFI_COMMON_SECTION_HEADER))) return FALSE;
  Out->Header = Bytes.Data();
  Out->Type = Bytes.U8(3);
  Out->Size = Bytes.U24(0);
  Out->HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER);
  if (Out->Size == EFI_SECTION_LARGE_SIZE) {
    if (!Bytes.Has(0, sizeof(EFI_COMMON_SECTION_HEADER2))) return FALSE;
    Out->Large = TRUE;
    Out->Size = Bytes.U32(4);
    Out->HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER2);
  }
  return Out->Size >= Out->HeaderSize && Out->Size <= Bytes.Size();
}

BOOLEAN FvSectionAt(const VOID* Section, FvSectionView* Out) {
  ByteView header(Section, sizeof(EFI_COMMON_SECTION_HEADER2));
  // Only the 4-byte header is known to be there until the size says more.
  UINT32 small = ByteView(Section, sizeof(EFI_COMMON_SECTION_HEADER)).U24(0);
  // The header's own size becomes the bound, so FvSectionOpen can refuse only a size that is too
  // small.
  UINT64 size = small == EFI_SECTION_LARGE_SIZE ? header.U32(4) : small;
  return FvSectionOpen(ByteView(Section, size), Out);
}

UINT64 FvSectionDataSizeBefore(const VOID* Data, UINT8 Type) {
  auto* p = static_cast<const UINT8*>(Data);
  FvSectionView s;
  // The type is the last byte of a 4-byte header, but byte 3 of an 8-byte one, hence p[-1] and
  // p[-5]. Testing Large drops a chance match whose header has the other length.
  if (p[-1] == Type && FvSectionAt(p - sizeof(EFI_COMMON_SECTION_HEADER), &s) && !s.Large) return s.Size - s.HeaderSize;
  if (p[-5] == Type && FvSectionAt(p - sizeof(EFI_COMMON_SECTION_HEADER2), &s) && s.Large) return s.Size - s.HeaderSize;
  return 0;
}

BOOLEAN FvSectionWalk::Next(FvSectionView* Out) {
  // Reaching the end is not a fault; after a bad header every later call also stops here.
  if (bad_ || offset_ >= stream_.Size()) return FALSE;
  if (!FvSectionOpen(stream_.From(offset_), Out)) {
    bad_ = TRUE;
    return FALSE;
  }
  Out->Offset = offset_;
  // A 7-byte section moves the walk by 8. An unpadded last section may carry offset_ past the end,
  // which the >= test above accepts.
  offset_ += AlignUp(Out->Size, 4);
  return TRUE;
}

BOOLEAN FvGuidDefinedOf(const FvSectionView& Section, FvGuidDefined* Out) {
  ByteView s = Section.Whole();
  if (!s.Has(Section.HeaderSize, kFvGuidDefinedFields)) return FALSE;
  s.Read(Section.HeaderSize, &Out->SectionDefinitionGuid);
  // The fields after the common header, which is 4 or 8 bytes.
  constexpr UINT64 kFields = sizeof(EFI_COMMON_SECTION_HEADER);
  // DataOffset is handed on unchecked, so the caller compares it with the section size before
  // using it.
  Out->DataOffset = s.U16(Section.HeaderSize + offsetof(EFI_GUID_DEFINED_SECTION, DataOffset) - kFields);
  Out->Attributes = s.U16(Section.HeaderSize + offsetof(EFI_GUID_DEFINED_SECTION, Attributes) - kFields);
  return TRUE;
}

BOOLEAN FvCompressionOf(const FvSectionView& Section, FvCompression* Out) {
  ByteView s = Section.Whole();
  if (!s.Has(Section.HeaderSize, kFvCompressionFields)) return FALSE;
  constexpr UINT64 kFields = sizeof(EFI_COMMON_SECTION_HEADER);
  // The length is read at 4 after a short header and at 8 after a large one. The section's type is
  // not checked here.
  Out->UncompressedLength = s.U32(Section.HeaderSize + offsetof(EFI_COMPRESSION_SECTION, UncompressedLength) - kFields);
  Out->CompressionType = s.U8(Section.HeaderSize + offsetof(EFI_COMPRESSION_SECTION, CompressionType) - kFields);
  return TRUE;
}

}  // namespace formats
