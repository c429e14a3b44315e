// PE32, PE32+ and TE headers read through the byte view; every offset is checked in 64-bit
// arithmetic, so no sum taken from a header can wrap.
#include "support/formats/PeImage.h"

namespace formats {

namespace {

// The optional headers up to their data directories.
constexpr UINT32 kOptionalFixed32 = offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory);
// 112 bytes against 96 for PE32: ImageBase and the four stack and heap sizes grow from 4 to 8
// bytes each, while BaseOfData drops out.
constexpr UINT32 kOptionalFixed32Plus = offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory);
// The COFF header follows the 4-byte "PE\0\0".
constexpr UINT64 kCoffAt = sizeof(UINT32);

// Field offsets, each inside its record.
#define AT(Record, Field) UINT64(offsetof(Record, Field))
// The top bit of both fields of a resource entry: in Name it marks the offset of a string instead
// of an id, in OffsetToData the offset of a subdirectory instead of a data entry. The low 31 bits
// count from the start of the resource directory.
constexpr UINT32 kSubdirectory = 0x80000000u;

}  // namespace

// Fills the view in file order and stops at the first thing that cannot be read, so after a
// refusal the fields read so far stay set. Kind leaves None only when no later check can fail,
// which is why Directory() may trust it without asking how Open ended.
PeOpen PeView::Open(ByteView Image) {
  *this = PeView{};
  Bytes = Image;
  // An image of fewer than two bytes skips this branch and is refused by the 4-byte check at
  // offset 0.
  if (Image.Has(0, 2) && Image.U16(0) == kPeDosSignature) {
    if (!Image.Has(0, sizeof(IMAGE_DOS_HEADER))) return PeOpen::Truncated;
    HasDosHeader = TRUE;
    HeaderOffset = Image.U32(kPeDosLfanew);
  }
  // Widened before anything is added: with e_lfanew 0xFFFFFFFF, h + 4 is 0x100000003, where 32
  // bits would give 3 and seem to lie inside.
  const UINT64 h = HeaderOffset;
  if (!Image.Has(h, 4)) return PeOpen::Truncated;
  // A TE header counts only at offset 0. "VZ" reached through a DOS header falls through to the PE
  // signature test and ends as NoSignature.
  if (Image.U16(h) == kPeTeSignature && !HasDosHeader) {
    if (!Image.Has(h, kPeTeHeaderSize)) return PeOpen::Truncated;
    Kind = PeKind::Te;
    HasFileHeader = TRUE;
    Machine = Image.U16(h + AT(EFI_TE_IMAGE_HEADER, Machine));
    // The section count and the subsystem are single bytes in a TE header, 16-bit fields in PE.
    NumberOfSections = Image.U8(h + AT(EFI_TE_IMAGE_HEADER, NumberOfSections));
    Subsystem = Image.U8(h + AT(EFI_TE_IMAGE_HEADER, Subsystem));
    StrippedSize = Image.U16(h + AT(EFI_TE_IMAGE_HEADER, StrippedSize));
    EntryRva = Image.U32(h + AT(EFI_TE_IMAGE_HEADER, AddressOfEntryPoint));
    ImageBase = Image.U64(h + AT(EFI_TE_IMAGE_HEADER, ImageBase));
    ImageBaseOffset = UINT32(h + AT(EFI_TE_IMAGE_HEADER, ImageBase));
    // The TE header stores two slots, base relocations and then debug. Directory() picks between
    // them by PE index and does not consult this count.
    DirectoryCount = 2;
    SectionTable = UINT32(h + kPeTeHeaderSize);
    // TE has no such field, so it is worked out: three sections give 40 + 3 * 40 = 160.
    SizeOfHeaders = kPeTeHeaderSize + UINT32(NumberOfSections) * kPeSectionHeaderSize;
    // StrippedSize bytes of the PE headers gave way to the 40-byte TE header. With StrippedSize
    // 440 the shift is 400, and RVA 0x1000 lies at file offset 0xE70. A StrippedSize below 40
    // gives 0, since the unsigned subtraction would wrap.
    TeShift = StrippedSize > kPeTeHeaderSize ? StrippedSize - kPeTeHeaderSize : 0;
    return PeOpen::Ok;
  }
  if (Image.U32(h) != kPeSignature) return PeOpen::NoSignature;
  if (!Image.Has(h, kCoffAt + kPeCoffSize)) return PeOpen::Truncated;
  HasFileHeader = TRUE;
  const UINT64 c = h + kCoffAt;
  Machine = Image.U16(c + AT(IMAGE_FILE_HEADER, Machine));
  NumberOfSections = Image.U16(c + AT(IMAGE_FILE_HEADER, NumberOfSections));
  OptionalSize = Image.U16(c + AT(IMAGE_FILE_HEADER, SizeOfOptionalHeader));
  Characteristics = Image.U16(c + AT(IMAGE_FILE_HEADER, Characteristics));
  OptionalOffset = UINT32(c + kPeCoffSize);
  // Taken from the stored size of the optional header, not from its magic or directory count, so
  // extra bytes behind the directories are stepped over.
  SectionTable = OptionalOffset + OptionalSize;
  const UINT64 o = OptionalOffset;
  // Two bytes are the least that hold Magic. Because all OptionalSize bytes are shown to be
  // present here, later reads need only stay below OptionalSize.
  if (OptionalSize < 2 || !Image.Has(o, OptionalSize)) return PeOpen::OptionalTruncated;
  Magic = Image.U16(o);
  if (Magic != kPeMagic32 && Magic != kPeMagic32Plus) return PeOpen::UnknownMagic;
  const BOOLEAN plus = Magic == kPeMagic32Plus;
  // The size needed depends on the magic: 100 bytes are enough for PE32 (96) but OptionalTruncated
  // for PE32+ (112).
  if (OptionalSize < (plus ? kOptionalFixed32Plus : kOptionalFixed32)) return PeOpen::OptionalTruncated;
  Kind = plus ? PeKind::Pe32Plus : PeKind::Pe32;
  // Up to ImageBase and from SectionAlignment on to the directory count, both headers agree.
  EntryRva = Image.U32(o + AT(IMAGE_OPTIONAL_HEADER64, AddressOfEntryPoint));
  // At 24 in PE32+ but at 28 in PE32, where BaseOfData comes first. The offset is kept so that the
  // field can be found again in the file.
  ImageBaseOffset =
      UINT32(o + (plus ? AT(IMAGE_OPTIONAL_HEADER64, ImageBase) : AT(IMAGE_OPTIONAL_HEADER32, ImageBase)));
  ImageBase = plus ? Image.U64(ImageBaseOffset) : Image.U32(ImageBaseOffset);
  SectionAlignment = Image.U32(o + AT(IMAGE_OPTIONAL_HEADER64, SectionAlignment));
  FileAlignment = Image.U32(o + AT(IMAGE_OPTIONAL_HEADER64, FileAlignment));
  SizeOfImage = Image.U32(o + AT(IMAGE_OPTIONAL_HEADER64, SizeOfImage));
  SizeOfHeaders = Image.U32(o + AT(IMAGE_OPTIONAL_HEADER64, SizeOfHeaders));
  Subsystem = Image.U16(o + AT(IMAGE_OPTIONAL_HEADER64, Subsystem));
  DllCharacteristics = Image.U16(o + AT(IMAGE_OPTIONAL_HEADER64, DllCharacteristics));
  // Behind the stack and heap sizes the two layouts part again: the count is at 108 in PE32+ and
  // at 92 in PE32.
  DirectoryCount = Image.U32(
      o + (plus ? AT(IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes) : AT(IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes)));
  return PeOpen::Ok;
}

PeDirectory PeView::Directory(UINT32 Index) const {
  if (Kind == PeKind::Te) {
    // 2 stands for a directory that TE does not store.
    UINT32 te = Index == kPeDirBaseReloc ? 0 : Index == kPeDirDebug ? 1 : 2;
    if (te == 2) return {};
    // No bounds check is needed: both slots are part of the TE header, which Open found complete
    // before it set Kind.
    UINT64 at = HeaderOffset + AT(EFI_TE_IMAGE_HEADER, DataDirectory) + sizeof(EFI_IMAGE_DATA_DIRECTORY) * te;
    return {Bytes.U32(at + AT(EFI_IMAGE_DATA_DIRECTORY, VirtualAddress)),
            Bytes.U32(at + AT(EFI_IMAGE_DATA_DIRECTORY, Size))};
  }
  if (Kind == PeKind::None || Index >= DirectoryCount) return {};
  // Relative to the optional header, not to the file.
  UINT64 at = UINT64(Kind == PeKind::Pe32Plus ? kOptionalFixed32Plus : kOptionalFixed32) +
              sizeof(EFI_IMAGE_DATA_DIRECTORY) * UINT64(Index);
  // The stored count may promise more than the header holds. With PE32+ and OptionalSize 152,
  // index 4 ends at 112 + 4 * 8 + 8 = 152 and is read; index 5 would end at 160 and reads as zero.
  if (at + sizeof(EFI_IMAGE_DATA_DIRECTORY) > OptionalSize) return {};
  return {Bytes.U32(OptionalOffset + at + AT(EFI_IMAGE_DATA_DIRECTORY, VirtualAddress)),
          Bytes.U32(OptionalOffset + at + AT(EFI_IMAGE_DATA_DIRECTORY, Size))};
}

// Open succeeds even when the section table is cut off, so a reader that needs all of it has to
// ask here.
BOOLEAN PeView::SectionTableFits() const {
  return Bytes.Has(SectionTable, UINT64(NumberOfSections) * kPeSectionHeaderSize);
}

BOOLEAN PeView::Section(UINT32 Index, PeSection* Out) const {
  if (Index >= NumberOfSections) return FALSE;
  UINT64 at = SectionTable + UINT64(Index) * kPeSectionHeaderSize;
  // Each header is checked by itself, so the leading ones of a cut table can still be read. Out is
  // untouched on FALSE.
  if (!Bytes.Has(at, kPeSectionHeaderSize)) return FALSE;
  // Eight raw bytes: a name that fills them has no terminating zero.
  Bytes.Copy(at + AT(IMAGE_SECTION_HEADER, Name), Out->Name, sizeof(Out->Name));
  Out->VirtualSize = Bytes.U32(at + AT(IMAGE_SECTION_HEADER, VirtualSize));
  Out->VirtualAddress = Bytes.U32(at + AT(IMAGE_SECTION_HEADER, VirtualAddress));
  Out->SizeOfRawData = Bytes.U32(at + AT(IMAGE_SECTION_HEADER, SizeOfRawData));
  Out->PointerToRawData = Bytes.U32(at + AT(IMAGE_SECTION_HEADER, PointerToRawData));
  Out->Characteristics = Bytes.U32(at + AT(IMAGE_SECTION_HEADER, Characteristics));
  return TRUE;
}

// The order of the checks matters: later ones build on what earlier ones have established, and the
// first broken rule is the one reported.
const CHAR8* PeLayoutFault(const PeView& Pe, UINT64 MaxImageSize) {
  // v & (v - 1) clears the lowest set bit: 0x200 leaves 0, 0x300 leaves 0x200 and is refused. Zero
  // would pass that test, so it is excluded first.
  auto powerOfTwo = [](UINT32 v) { return v != 0 && (v & (v - 1)) == 0; };
  if (Pe.Kind != PeKind::Pe32 && Pe.Kind != PeKind::Pe32Plus) return "not a PE32 or PE32+ image";
  if (Pe.NumberOfSections == 0 || Pe.NumberOfSections > 96) return "section count out of range";
  UINT64 fixed = Pe.Is64() ? kOptionalFixed32Plus : kOptionalFixed32;
  // Sixteen directories need 112 + 128 = 240 bytes in PE32+ and 96 + 128 = 224 in PE32. Once this
  // holds, Directory() finds every index below the count.
  if (Pe.DirectoryCount > 16 || fixed + UINT64(Pe.DirectoryCount) * 8 > Pe.OptionalSize)
    return "data directory count out of range";
  if (!powerOfTwo(Pe.SectionAlignment) || !powerOfTwo(Pe.FileAlignment) || Pe.FileAlignment > Pe.SectionAlignment)
    return "bad section or file alignment";
  if (Pe.SizeOfImage == 0 || Pe.SizeOfImage > MaxImageSize) return "SizeOfImage out of range";
  // This is what lets the loop below ignore the result of Section().
  if (!Pe.SectionTableFits()) return "section table past the end of the file";
  UINT64 tableEnd = UINT64(Pe.SectionTable) + UINT64(Pe.NumberOfSections) * kPeSectionHeaderSize;
  if (Pe.SizeOfHeaders < tableEnd || Pe.SizeOfHeaders > Pe.Bytes.Size() || Pe.SizeOfHeaders > Pe.SizeOfImage)
    return "SizeOfHeaders does not cover the headers or exceeds the file";
  // Starting from the end of the headers lets one comparison cover both the first section against
  // the headers and each later section against its predecessor.
  UINT64 previousEnd = Pe.SizeOfHeaders;
  for (UINT32 i = 0; i < Pe.NumberOfSections; ++i) {
    PeSection s;
    Pe.Section(i, &s);
    UINT32 memory = PeSectionMemorySize(s);
    // A section without raw data may carry any file pointer.
    if (s.SizeOfRawData && !Pe.Bytes.Has(s.PointerToRawData, s.SizeOfRawData))
      return "section raw data past the end of the file";
    // Added in 64 bits: 0xFFFFF000 + 0x2000 would wrap to 0x1000 in 32.
    if (UINT64(s.VirtualAddress) + memory > Pe.SizeOfImage) return "section extends past SizeOfImage";
    // Touching is allowed, overlap and descending order are not. After a section at 0x1000 of size
    // 0x1200, one at 0x2000 is refused and one at 0x3000 passes.
    if (s.VirtualAddress < previousEnd) return "section overlaps the headers or the section before";
    // Below a page, sections share pages and some linkers place small ones unaligned (iPXE's
    // option ROM drivers do); the order and overlap checks above still hold them apart.
    if (Pe.SectionAlignment >= 0x1000 && s.VirtualAddress % Pe.SectionAlignment != 0)
      return "section not section aligned";
    previousEnd = UINT64(s.VirtualAddress) + memory;
  }
  for (UINT32 i = 0; i < Pe.DirectoryCount; ++i) {
    PeDirectory d = Pe.Directory(i);
    UINT64 limit = i == kPeDirSecurity ? Pe.Bytes.Size() : Pe.SizeOfImage;
    // An empty directory passes whatever its address.
    if (d.Size != 0 && UINT64(d.VirtualAddress) + d.Size > limit) return "data directory out of bounds";
  }
  if (Pe.EntryRva == 0 || Pe.EntryRva >= Pe.SizeOfImage) return "entry point outside the image";
  return nullptr;
}

// Each turn either opens the next block or consumes one entry. Both ends are lasting: after a
// clean end or a fault, further calls return FALSE again. Rva is not compared with any image size,
// so the caller must check it together with PeFixupWidth() before patching.
BOOLEAN PeRelocationWalk::Next(PeFixup* Out) {
  while (!bad_) {
    // An entry needs two bytes. In a block of 11 bytes the one at 8 is read and the last byte is
    // passed over.
    if (blockSize_ == 0 || entry_ + 2 > blockSize_) {
      if (blockSize_ != 0) block_ += blockSize_;
      // Cleared so that a call after the end does not step over the last block a second time.
      blockSize_ = 0;
      if (block_ >= dir_.Size()) return FALSE;
      // One to seven bytes left over are a fault, not an end.
      if (!dir_.Has(block_, sizeof(IMAGE_BASE_RELOCATION))) break;
      page_ = dir_.U32(block_ + AT(IMAGE_BASE_RELOCATION, VirtualAddress));
      UINT64 size = dir_.U32(block_ + AT(IMAGE_BASE_RELOCATION, SizeOfBlock));
      // The lower bound also guarantees progress, as a size of 0 would reopen the same block
      // forever. The subtraction cannot wrap, since block_ is below the directory size here.
      if (size < sizeof(IMAGE_BASE_RELOCATION) || size > dir_.Size() - block_ || (even_ && size % 2 != 0)) break;
      blockSize_ = size;
      entry_ = sizeof(IMAGE_BASE_RELOCATION);
      // Back to the top, because a block of exactly 8 bytes has no entry to read.
      continue;
    }
    UINT16 e = dir_.U16(block_ + entry_);
    entry_ += 2;
    // The top four bits are the type, the low twelve the offset in the page: 0xA008 on page 0x1000
    // is type 10 at 0x1008.
    UINT16 type = UINT16(e >> 12);
    if (type == kPeRelAbsolute) continue;
    Out->Rva = UINT64(page_) + (e & 0xFFF);
    Out->Type = type;
    return TRUE;
  }
  bad_ = TRUE;
  return FALSE;
}

UINT32 PeFixupWidth(UINT16 Type) {
  switch (Type) {
    case kPeRelHigh:
    case kPeRelLow: return 2;
    case kPeRelHighLow: return 4;
    case kPeRelDir64: return 8;
    default: return 0;
  }
}

// Additions wrap at the width of the field, so a move to a lower base works with a wrapped Delta:
// for a move down by 0x10000, HIGHLOW adds 0xFFFF0000 and 0x00405000 becomes 0x003F5000. Other
// types leave the bytes alone without notice, so test PeFixupWidth() for 0 first.
VOID PeApplyFixup(UINT8* P, UINT16 Type, UINT64 Delta) {
  switch (Type) {
    case kPeRelHigh: Put16(P, UINT16(Get16(P) + UINT16(Delta >> 16))); break;
    case kPeRelLow: Put16(P, UINT16(Get16(P) + UINT16(Delta))); break;
    case kPeRelHighLow: Put32(P, Get32(P) + UINT32(Delta)); break;
    case kPeRelDir64: Put64(P, Get64(P) + Delta); break;
    default: break;
  }
}

UINT64 PeDebugEntryCount(ByteView Directory) { return Directory.Size() / kPeDebugEntrySize; }

BOOLEAN PeDebugEntryAt(ByteView Directory, UINT64 Index, PeDebugEntry* Out) {
  // May wrap for a huge Index, but is used only after Index has passed the count check.
  UINT64 at = Index * kPeDebugEntrySize;
  if (Index >= PeDebugEntryCount(Directory)) return FALSE;
  Out->Type = Directory.U32(at + AT(IMAGE_DEBUG_DIRECTORY, Type));
  Out->SizeOfData = Directory.U32(at + AT(IMAGE_DEBUG_DIRECTORY, SizeOfData));
  Out->AddressOfRawData = Directory.U32(at + AT(IMAGE_DEBUG_DIRECTORY, AddressOfRawData));
  Out->PointerToRawData = Directory.U32(at + AT(IMAGE_DEBUG_DIRECTORY, PointerToRawData));
  return TRUE;
}

UINT32 PeCodeViewNameOffset(UINT32 Signature) {
  switch (Signature) {
    // After the signature: offset and time stamp, then the age.
    case Signature32('N', 'B', '1', '0'):
      // 4 + 4 + 4 + 4.
      return 16;
    // A GUID, then the age.
    case Signature32('R', 'S', 'D', 'S'):
      // 4 + 16 + 4.
      return 24;
    // A UUID.
    case Signature32('M', 'T', 'O', 'C'):
      // 4 + 16, with no age behind it.
      return 20;
    default: return 0;
  }
}

PeLookup PeFindResource(ByteView Directory, const CHAR16* Name, UINT16 Length, PeDirectory* Data) {
  constexpr UINT64 kHeader = sizeof(IMAGE_RESOURCE_DIRECTORY), kEntry = sizeof(IMAGE_RESOURCE_DIRECTORY_ENTRY);
  constexpr UINT64 kTarget = AT(IMAGE_RESOURCE_DIRECTORY_ENTRY, OffsetToData);
  if (!Directory.Has(0, kHeader)) return PeLookup::Malformed;
  // Named entries are stored ahead of the id entries, so the search can stop after them.
  UINT16 named = Directory.U16(AT(IMAGE_RESOURCE_DIRECTORY, NumberOfNamedEntries));
  for (UINT64 i = 0; i < named; ++i) {
    UINT64 entry = kHeader + i * kEntry;
    // A count larger than the directory is noticed only when the scan gets that far; a match
    // before that point is still returned.
    if (!Directory.Has(entry, kEntry)) return PeLookup::Malformed;
    UINT32 name = Directory.U32(entry + AT(IMAGE_RESOURCE_DIRECTORY_ENTRY, Name)),
           target = Directory.U32(entry + kTarget);
    if ((name & kSubdirectory) == 0) continue;
    // A name string: its length in characters, then the UTF-16 characters.
    UINT64 text = name & ~kSubdirectory;
    if (!Directory.Has(text, 2)) return PeLookup::Malformed;
    UINT16 length = Directory.U16(text);
    if (!Directory.Has(text + 2, UINT64(length) * 2)) return PeLookup::Malformed;
    // Equal lengths are required before comparing, which keeps Name[c] within the caller's Length
    // characters. The comparison is exact, including case.
    if (length != Length) continue;
    BOOLEAN same = TRUE;
    for (UINT16 c = 0; c < length && same; ++c) same = Directory.U16(text + 2 + 2 * UINT64(c)) == UINT16(Name[c]);
    if (!same) continue;
    // Follows the entry directly behind each subdirectory header. The limit of two also ends a
    // chain of offsets that leads back to itself.
    for (int level = 0; level < 2 && (target & kSubdirectory) != 0; ++level) {
      UINT64 sub = target & ~kSubdirectory;
      if (!Directory.Has(sub, kHeader + kEntry)) return PeLookup::Malformed;
      target = Directory.U32(sub + kHeader + kTarget);
    }
    if ((target & kSubdirectory) != 0) return PeLookup::Absent;  // deeper than resources go
    if (!Directory.Has(target, sizeof(IMAGE_RESOURCE_DATA_ENTRY))) return PeLookup::Malformed;
    // An RVA here, unlike the field of the same name in a directory entry, which counts from the
    // start of the directory.
    Data->VirtualAddress = Directory.U32(target + AT(IMAGE_RESOURCE_DATA_ENTRY, OffsetToData));
    Data->Size = Directory.U32(target + AT(IMAGE_RESOURCE_DATA_ENTRY, Size));
    return PeLookup::Found;
  }
  return PeLookup::Absent;
}

#undef AT

}  // namespace formats
