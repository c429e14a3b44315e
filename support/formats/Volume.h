// Checked views of firmware volumes, their files and section streams. A view checks only what
// reading needs (every header and size inside what encloses it); which states, checksums and
// file types count is the reader's decision.
#pragma once

#include "support/formats/Bytes.h"
#include "uefi/Pi/FirmwareFile.h"
#include "uefi/Pi/FirmwareVolume.h"
#include "uefi/Pi/Section.h"

namespace formats {

constexpr UINT64 AlignUp(UINT64 Value, UINT64 Alignment) { return (Value + Alignment - 1) & ~(Alignment - 1); }

// A volume header: signature, FvLength within MaxLength, HeaderLength within FvLength and at
// least up to the block map, and an extension header (when there is one) inside the volume.
struct FvVolumeView {
  ByteView Bytes;       // FvLength bytes
  UINT64 HeaderLength = 0;
  UINT64 FirstFile = 0;  // after the headers, 8-byte aligned when an extension header ends them
  UINT32 Attributes = 0;
  UINT16 ExtHeaderOffset = 0;
  BOOLEAN Ffs3 = FALSE;
  BOOLEAN ErasePolarity = FALSE;

  BOOLEAN Open(const VOID* Volume, UINT64 MaxLength = ~UINT64(0));
  const EFI_FIRMWARE_VOLUME_HEADER* Header() const {
    return reinterpret_cast<const EFI_FIRMWARE_VOLUME_HEADER*>(Bytes.Data());
  }
  // The 16-bit sum of the header words is zero (HeaderLength even and inside the volume).
  BOOLEAN HeaderChecksumGood() const;
  UINT8 ErasedByte() const { return ErasePolarity ? 0xFF : 0x00; }
  // Count bytes at Offset are all in the erased state (free space).
  BOOLEAN Erased(UINT64 Offset, UINT64 Count) const;
};

// A file header inside its volume: OpenHeader checks the header (24 bytes, or 32 for a large
// file) lies inside, SizeFits that the whole size (24-bit, or the extended size) does.
struct FvFileView {
  const EFI_FFS_FILE_HEADER* Header = nullptr;
  UINT64 Offset = 0;
  UINT64 HeaderSize = 0;
  UINT64 Size = 0;  // read by SizeFits
  BOOLEAN Large = FALSE;

  BOOLEAN OpenHeader(const FvVolumeView& Volume, UINT64 Offset);
  BOOLEAN SizeFits(const FvVolumeView& Volume);
  BOOLEAN Open(const FvVolumeView& Volume, UINT64 At) { return OpenHeader(Volume, At) && SizeFits(Volume); }
  // The highest state bit set, read in the volume's erase polarity, among those in Mask.
  UINT8 HighestState(BOOLEAN ErasePolarity, UINT8 Mask = 0xFF) const;
  // The header sums to zero (the state and the data checksum not counted).
  BOOLEAN HeaderChecksumGood() const;
  // The data sums to zero with its checksum, or the checksum is the fixed value when the file
  // says it carries none.
  BOOLEAN DataChecksumGood() const;
  ByteView Data() const { return ByteView(reinterpret_cast<const UINT8*>(Header) + HeaderSize, Size - HeaderSize); }
  UINT64 Next() const { return AlignUp(Offset + Size, 8); }
};

// The sum of Length bytes modulo 256, as the 8-bit checksums take it.
UINT8 FvByteSum(const VOID* Data, UINT64 Length);

// One section of a stream: a 4-byte header, or 8 bytes when the 24-bit size is 0xFFFFFF.
struct FvSectionView {
  const UINT8* Header = nullptr;
  UINT64 Offset = 0;  // in its stream
  UINT64 HeaderSize = 0;
  UINT64 Size = 0;
  UINT8 Type = 0;
  BOOLEAN Large = FALSE;
  ByteView Data() const { return ByteView(Header + HeaderSize, Size - HeaderSize); }
  ByteView Whole() const { return ByteView(Header, Size); }
};

// The header at the start of Bytes; FALSE when it, or the size it gives, does not fit.
BOOLEAN FvSectionOpen(ByteView Bytes, FvSectionView* Out);
// For the section interfaces that receive only a pointer: the caller vouches for the size the
// header gives. FALSE when that size is below the header's own.
BOOLEAN FvSectionAt(const VOID* Section, FvSectionView* Out);

// The data size of a section of the type, read from the header in front of Data (where the
// section services point); 0 when no header of that type is there.
UINT64 FvSectionDataSizeBefore(const VOID* Data, UINT8 Type);

// The sections of a stream in order, each start 4-byte aligned. A header or size that does not
// fit ends the walk as Bad(): nothing after it can be found.
class FvSectionWalk {
 public:
  explicit FvSectionWalk(ByteView Stream) : stream_(Stream) {}
  BOOLEAN Next(FvSectionView* Out);
  BOOLEAN Bad() const { return bad_; }

 private:
  ByteView stream_;
  UINT64 offset_ = 0;
  BOOLEAN bad_ = FALSE;
};

// The fields after the common header of a GUID-defined section.
struct FvGuidDefined {
  EFI_GUID SectionDefinitionGuid;
  UINT16 DataOffset;  // from the start of the section
  UINT16 Attributes;
};
inline constexpr UINT64 kFvGuidDefinedFields = sizeof(EFI_GUID_DEFINED_SECTION) - sizeof(EFI_COMMON_SECTION_HEADER);
// FALSE when the section is too short to hold them.
BOOLEAN FvGuidDefinedOf(const FvSectionView& Section, FvGuidDefined* Out);

// The fields after the common header of a compression section.
struct FvCompression {
  UINT32 UncompressedLength;
  UINT8 CompressionType;
};
inline constexpr UINT64 kFvCompressionFields = sizeof(EFI_COMPRESSION_SECTION) - sizeof(EFI_COMMON_SECTION_HEADER);
BOOLEAN FvCompressionOf(const FvSectionView& Section, FvCompression* Out);

}  // namespace formats
