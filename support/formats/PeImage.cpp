// PE32, PE32+ and TE headers read through the byte view; every offset is checked in 64-bit
// arithmetic, so no sum taken from a header can wrap.
#include "support/formats/PeImage.h"

namespace formats {

namespace {

constexpr UINT32 kOptionalFixed32 = 96;       // PE32 optional header up to the data directories
constexpr UINT32 kOptionalFixed32Plus = 112;  // PE32+
constexpr UINT32 kSubdirectory = 0x80000000u;

}  // namespace

PeOpen PeView::Open(ByteView Image) {
  *this = PeView{};
  Bytes = Image;
  if (Image.Has(0, 2) && Image.U16(0) == kPeDosSignature) {
    if (!Image.Has(0, 64)) return PeOpen::Truncated;
    HasDosHeader = TRUE;
    HeaderOffset = Image.U32(kPeDosLfanew);
  }
  const UINT64 h = HeaderOffset;
  if (!Image.Has(h, 4)) return PeOpen::Truncated;
  if (Image.U16(h) == kPeTeSignature && !HasDosHeader) {
    if (!Image.Has(h, kPeTeHeaderSize)) return PeOpen::Truncated;
    Kind = PeKind::Te;
    HasFileHeader = TRUE;
    Machine = Image.U16(h + 2);
    NumberOfSections = Image.U8(h + 4);
    Subsystem = Image.U8(h + 5);
    StrippedSize = Image.U16(h + 6);
    EntryRva = Image.U32(h + 8);
    ImageBase = Image.U64(h + 16);
    ImageBaseOffset = UINT32(h + 16);
    DirectoryCount = 2;
    SectionTable = UINT32(h + kPeTeHeaderSize);
    SizeOfHeaders = kPeTeHeaderSize + UINT32(NumberOfSections) * kPeSectionHeaderSize;
    TeShift = StrippedSize > kPeTeHeaderSize ? StrippedSize - kPeTeHeaderSize : 0;
    return PeOpen::Ok;
  }
  if (Image.U32(h) != kPeSignature) return PeOpen::NoSignature;
  if (!Image.Has(h, 4 + kPeCoffSize)) return PeOpen::Truncated;
  HasFileHeader = TRUE;
  Machine = Image.U16(h + 4);
  NumberOfSections = Image.U16(h + 6);
  OptionalSize = Image.U16(h + 20);
  Characteristics = Image.U16(h + 22);
  OptionalOffset = UINT32(h + 4 + kPeCoffSize);
  SectionTable = OptionalOffset + OptionalSize;
  const UINT64 o = OptionalOffset;
  if (OptionalSize < 2 || !Image.Has(o, OptionalSize)) return PeOpen::OptionalTruncated;
  Magic = Image.U16(o);
  if (Magic != kPeMagic32 && Magic != kPeMagic32Plus) return PeOpen::UnknownMagic;
  const BOOLEAN plus = Magic == kPeMagic32Plus;
  if (OptionalSize < (plus ? kOptionalFixed32Plus : kOptionalFixed32)) return PeOpen::OptionalTruncated;
  Kind = plus ? PeKind::Pe32Plus : PeKind::Pe32;
  EntryRva = Image.U32(o + 16);
  ImageBaseOffset = UINT32(o + (plus ? 24 : 28));
  ImageBase = plus ? Image.U64(o + 24) : Image.U32(o + 28);
  SectionAlignment = Image.U32(o + 32);
  FileAlignment = Image.U32(o + 36);
  SizeOfImage = Image.U32(o + 56);
  SizeOfHeaders = Image.U32(o + 60);
  Subsystem = Image.U16(o + 68);
  DllCharacteristics = Image.U16(o + 70);
  DirectoryCount = Image.U32(o + (plus ? kOptionalFixed32Plus : kOptionalFixed32) - 4);
  return PeOpen::Ok;
}

PeDirectory PeView::Directory(UINT32 Index) const {
  if (Kind == PeKind::Te) {
    UINT32 te = Index == kPeDirBaseReloc ? 0 : Index == kPeDirDebug ? 1 : 2;
    if (te == 2) return {};
    return {Bytes.U32(HeaderOffset + 24 + 8 * te), Bytes.U32(HeaderOffset + 28 + 8 * te)};
  }
  if (Kind == PeKind::None || Index >= DirectoryCount) return {};
  UINT64 at = UINT64(Kind == PeKind::Pe32Plus ? kOptionalFixed32Plus : kOptionalFixed32) + 8 * UINT64(Index);
  if (at + 8 > OptionalSize) return {};
  return {Bytes.U32(OptionalOffset + at), Bytes.U32(OptionalOffset + at + 4)};
}

BOOLEAN PeView::SectionTableFits() const {
  return Bytes.Has(SectionTable, UINT64(NumberOfSections) * kPeSectionHeaderSize);
}

BOOLEAN PeView::Section(UINT32 Index, PeSection* Out) const {
  if (Index >= NumberOfSections) return FALSE;
  UINT64 at = SectionTable + UINT64(Index) * kPeSectionHeaderSize;
  if (!Bytes.Has(at, kPeSectionHeaderSize)) return FALSE;
  Bytes.Copy(at, Out->Name, 8);
  Out->VirtualSize = Bytes.U32(at + 8);
  Out->VirtualAddress = Bytes.U32(at + 12);
  Out->SizeOfRawData = Bytes.U32(at + 16);
  Out->PointerToRawData = Bytes.U32(at + 20);
  Out->Characteristics = Bytes.U32(at + 36);
  return TRUE;
}

const CHAR8* PeLayoutFault(const PeView& Pe, UINT64 MaxImageSize) {
  auto powerOfTwo = [](UINT32 v) { return v != 0 && (v & (v - 1)) == 0; };
  if (Pe.Kind != PeKind::Pe32 && Pe.Kind != PeKind::Pe32Plus) return "not a PE32 or PE32+ image";
  if (Pe.NumberOfSections == 0 || Pe.NumberOfSections > 96) return "section count out of range";
  UINT64 fixed = Pe.Is64() ? kOptionalFixed32Plus : kOptionalFixed32;
  if (Pe.DirectoryCount > 16 || fixed + UINT64(Pe.DirectoryCount) * 8 > Pe.OptionalSize)
    return "data directory count out of range";
  if (!powerOfTwo(Pe.SectionAlignment) || !powerOfTwo(Pe.FileAlignment) || Pe.FileAlignment > Pe.SectionAlignment)
    return "bad section or file alignment";
  if (Pe.SizeOfImage == 0 || Pe.SizeOfImage > MaxImageSize) return "SizeOfImage out of range";
  if (!Pe.SectionTableFits()) return "section table past the end of the file";
  UINT64 tableEnd = UINT64(Pe.SectionTable) + UINT64(Pe.NumberOfSections) * kPeSectionHeaderSize;
  if (Pe.SizeOfHeaders < tableEnd || Pe.SizeOfHeaders > Pe.Bytes.Size() || Pe.SizeOfHeaders > Pe.SizeOfImage)
    return "SizeOfHeaders does not cover the headers or exceeds the file";
  UINT64 previousEnd = Pe.SizeOfHeaders;
  for (UINT32 i = 0; i < Pe.NumberOfSections; ++i) {
    PeSection s;
    Pe.Section(i, &s);
    UINT32 memory = PeSectionMemorySize(s);
    if (s.SizeOfRawData && !Pe.Bytes.Has(s.PointerToRawData, s.SizeOfRawData))
      return "section raw data past the end of the file";
    if (UINT64(s.VirtualAddress) + memory > Pe.SizeOfImage) return "section extends past SizeOfImage";
    if (s.VirtualAddress < previousEnd) return "section overlaps the headers or the section before";
    if (s.VirtualAddress % Pe.SectionAlignment != 0) return "section not section aligned";
    previousEnd = UINT64(s.VirtualAddress) + memory;
  }
  for (UINT32 i = 0; i < Pe.DirectoryCount; ++i) {
    PeDirectory d = Pe.Directory(i);
    UINT64 limit = i == kPeDirSecurity ? Pe.Bytes.Size() : Pe.SizeOfImage;
    if (d.Size != 0 && UINT64(d.VirtualAddress) + d.Size > limit) return "data directory out of bounds";
  }
  if (Pe.EntryRva == 0 || Pe.EntryRva >= Pe.SizeOfImage) return "entry point outside the image";
  return nullptr;
}

BOOLEAN PeRelocationWalk::Next(PeFixup* Out) {
  while (!bad_) {
    if (blockSize_ == 0 || entry_ + 2 > blockSize_) {
      if (blockSize_ != 0) block_ += blockSize_;
      blockSize_ = 0;
      if (block_ >= dir_.Size()) return FALSE;
      if (!dir_.Has(block_, 8)) break;
      page_ = dir_.U32(block_);
      UINT64 size = dir_.U32(block_ + 4);
      if (size < 8 || size > dir_.Size() - block_ || (even_ && size % 2 != 0)) break;
      blockSize_ = size;
      entry_ = 8;
      continue;
    }
    UINT16 e = dir_.U16(block_ + entry_);
    entry_ += 2;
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
  UINT64 at = Index * kPeDebugEntrySize;
  if (Index >= PeDebugEntryCount(Directory)) return FALSE;
  Out->Type = Directory.U32(at + 12);
  Out->SizeOfData = Directory.U32(at + 16);
  Out->AddressOfRawData = Directory.U32(at + 20);
  Out->PointerToRawData = Directory.U32(at + 24);
  return TRUE;
}

UINT32 PeCodeViewNameOffset(UINT32 Signature) {
  switch (Signature) {
    case 0x3031424E: return 16;  // "NB10"
    case 0x53445352: return 24;  // "RSDS"
    case 0x434F544D: return 20;  // "MTOC"
    default: return 0;
  }
}

PeLookup PeFindResource(ByteView Directory, const CHAR16* Name, UINT16 Length, PeDirectory* Data) {
  constexpr UINT64 kHeader = 16, kEntry = 8, kDataEntry = 16;
  if (!Directory.Has(0, kHeader)) return PeLookup::Malformed;
  UINT16 named = Directory.U16(12);
  for (UINT64 i = 0; i < named; ++i) {
    UINT64 entry = kHeader + i * kEntry;
    if (!Directory.Has(entry, kEntry)) return PeLookup::Malformed;
    UINT32 name = Directory.U32(entry), target = Directory.U32(entry + 4);
    if ((name & kSubdirectory) == 0) continue;
    UINT64 text = name & ~kSubdirectory;
    if (!Directory.Has(text, 2)) return PeLookup::Malformed;
    UINT16 length = Directory.U16(text);
    if (!Directory.Has(text + 2, UINT64(length) * 2)) return PeLookup::Malformed;
    if (length != Length) continue;
    BOOLEAN same = TRUE;
    for (UINT16 c = 0; c < length && same; ++c) same = Directory.U16(text + 2 + 2 * UINT64(c)) == UINT16(Name[c]);
    if (!same) continue;
    for (int level = 0; level < 2 && (target & kSubdirectory) != 0; ++level) {
      UINT64 sub = target & ~kSubdirectory;
      if (!Directory.Has(sub, kHeader + kEntry)) return PeLookup::Malformed;
      target = Directory.U32(sub + kHeader + 4);
    }
    if ((target & kSubdirectory) != 0) return PeLookup::Absent;  // deeper than resources go
    if (!Directory.Has(target, kDataEntry)) return PeLookup::Malformed;
    Data->VirtualAddress = Directory.U32(target);
    Data->Size = Directory.U32(target + 4);
    return PeLookup::Found;
  }
  return PeLookup::Absent;
}

}  // namespace formats
