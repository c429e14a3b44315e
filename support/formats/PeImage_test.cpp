// The PE/TE view over built images: header fields of PE32+ and its TE form, every truncation of
// the headers, the relocation walk and its faults, debug entries and the resource lookup.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/formats/PeImage.h"
#include "tools/fv/ImageConvert.h"
#include "tools/pe/testing/PeBuilder.h"

namespace {

using formats::ByteView;
using formats::PeOpen;
using formats::PeView;

// Opens one built image as PE32+, then converts it to TE and opens that. File offsets differ
// between the two forms, while the entry point and directory RVAs must stay equal.
TEST(PeView, HeadersOfPeAndTe) {
  pe::testing::Layout l;
  pe::testing::PeBuilder b = pe::testing::MinimalImage();
  std::vector<UINT8> file = b.Build(&l);
  PeView v;
  ASSERT_EQ(v.Open(ByteView(file.data(), file.size())), PeOpen::Ok);
  EXPECT_EQ(v.Kind, formats::PeKind::Pe32Plus);
  EXPECT_EQ(v.Machine, 0x8664);
  EXPECT_EQ(v.OptionalOffset, l.optionalOffset);
  EXPECT_EQ(v.SectionTable, l.sectionTable);
  EXPECT_EQ(v.SizeOfImage, l.sizeOfImage);
  EXPECT_EQ(v.ImageBase, b.imageBase);
  // 24 is where PE32+ keeps ImageBase in its optional header.
  EXPECT_EQ(v.ImageBaseOffset, l.optionalOffset + 24);
  EXPECT_EQ(v.Directory(formats::kPeDirBaseReloc).VirtualAddress, l.sectionRva[l.relocSection]);
  EXPECT_EQ(v.Directory(16).Size, 0u) << "past the table";
  ASSERT_TRUE(v.SectionTableFits());
  formats::PeSection s;
  ASSERT_TRUE(v.Section(1, &s));
  // The length is given because the 8-byte name need not end in a zero.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(s.Name), 5), ".data");
  EXPECT_EQ(s.VirtualAddress, l.sectionRva[1]);
  EXPECT_FALSE(v.Section(v.NumberOfSections, &s));

  fv::PreparedImage te;
  std::string error;
  ASSERT_TRUE(fv::PrepareImage(file.data(), file.size(), true, false, &te, &error)) << error;
  PeView t;
  ASSERT_EQ(t.Open(ByteView(te.bytes.data(), te.bytes.size())), PeOpen::Ok);
  EXPECT_TRUE(t.IsTe());
  EXPECT_EQ(t.StrippedSize, te.strippedSize);
  // The same distance with opposite signs: a StrippedSize of 440 would give a TeShift of 400 and
  // an rvaZero of -400. The cast is needed because TeShift is unsigned.
  EXPECT_EQ(INT64(t.TeShift), -te.rvaZero);
  EXPECT_EQ(t.EntryRva, v.EntryRva);
  EXPECT_EQ(t.ImageBaseOffset, te.imageBaseField);
  // The same PE index on both sides, though TE keeps this directory in its first slot.
  EXPECT_EQ(t.Directory(formats::kPeDirBaseReloc).VirtualAddress, v.Directory(formats::kPeDirBaseReloc).VirtualAddress);
  EXPECT_EQ(t.Directory(formats::kPeDirResource).Size, 0u) << "a TE image has no resource directory";
}

// Cuts the file at every length below the size of its headers, starting with the empty image.
TEST(PeView, EveryTruncationIsRefusedOrReadInside) {
  pe::testing::Layout l;
  std::vector<UINT8> file = pe::testing::MinimalImage().Build(&l);
  for (size_t cut = 0; cut < l.sizeOfHeaders; ++cut) {
    std::vector<UINT8> part(file.begin(), file.begin() + cut);  // its own allocation: ASan sees overreads
    PeView v;
    PeOpen r = v.Open(ByteView(part.data(), part.size()));
    // The section table starts where the optional header ends, so a cut exactly there is the first
    // that opens.
    if (cut < l.sectionTable) {  // the whole optional header must be there
      EXPECT_NE(r, PeOpen::Ok) << cut;
    } else {
      EXPECT_EQ(r, PeOpen::Ok) << cut;
      // Each section header takes 40 bytes: with three sections the table would fit only from 120
      // bytes past its start, though Open succeeds all the way.
      EXPECT_EQ(v.SectionTableFits(), cut >= l.sectionTable + 40u * v.NumberOfSections) << cut;
    }
  }
  std::vector<UINT8> bad = file;
  // Magic is the first field of the optional header; 0x107 is neither 0x10B nor 0x20B.
  pe::testing::Put16(bad, l.optionalOffset, 0x107);
  PeView v;
  EXPECT_EQ(v.Open(ByteView(bad.data(), bad.size())), PeOpen::UnknownMagic);
  bad = file;
  bad[l.peOffset] = 'Q';
  EXPECT_EQ(v.Open(ByteView(bad.data(), bad.size())), PeOpen::NoSignature);
}

// Runs the walk to its end before asking Bad(), which is settled only then. Fixups found ahead of
// a fault are still returned.
std::vector<formats::PeFixup> Walk(const std::vector<UINT8>& Dir, bool* Bad, BOOLEAN Even = FALSE) {
  formats::PeRelocationWalk w(ByteView(Dir.data(), Dir.size()), Even);
  std::vector<formats::PeFixup> out;
  formats::PeFixup f;
  while (w.Next(&f)) out.push_back(f);
  *Bad = w.Bad();
  return out;
}

// A section placed off its alignment: refused when sections own their pages, accepted when the
// alignment is below a page and sections share pages anyway (as option ROM drivers are linked).
TEST(PeView, UnalignedSectionsOnlyBelowAPage) {
  for (UINT32 alignment : {0x20u, 0x1000u}) {
    pe::testing::PeBuilder b = pe::testing::MinimalImage();
    b.sectionAlignment = alignment;
    // The file alignment may not exceed the section alignment, so it drops to 0x20 along with it;
    // otherwise that rule would be the one to fail.
    b.fileAlignment = alignment < 0x200 ? alignment : 0x200;
    pe::testing::Layout l;
    std::vector<UINT8> file = b.Build(&l);
    // The last section is moved because no later section can then be overlapped.
    const UINT32 last = UINT32(l.sectionRva.size() - 1);
    // 12 is the offset of VirtualAddress in a section header. Eight bytes is a multiple of neither
    // 0x20 nor 0x1000.
    pe::testing::Put32(file, l.SectionHeader(last) + 12, l.sectionRva[last] + 8);
    // 56 is the offset of SizeOfImage. It grows by one alignment step so that the moved section
    // still ends inside the image; that bound is checked before alignment.
    pe::testing::Put32(file, l.optionalOffset + 56, l.sizeOfImage + alignment);
    PeView v;
    ASSERT_EQ(v.Open(ByteView(file.data(), file.size())), PeOpen::Ok);
    const CHAR8* fault = formats::PeLayoutFault(v, 1u << 20);
    if (alignment < 0x1000)
      EXPECT_EQ(fault, nullptr) << fault;
    else
      EXPECT_STREQ(fault, "section not section aligned");
  }
}

TEST(PeRelocationWalk, BlocksAndTheirFaults) {
  // Two blocks: page 0x1000 with a DIR64 and padding, page 0x3000 with a HIGHLOW.
  std::vector<UINT8> dir(12 + 10, 0);
  pe::testing::Put32(dir, 0, 0x1000);
  pe::testing::Put32(dir, 4, 12);
  // Type 10 at offset 8 of page 0x1000, hence the expected 0x1008.
  pe::testing::Put16(dir, 8, 0xA008);
  // An ABSOLUTE entry, which fills the block up to its 12 bytes and must not show up as a fixup.
  pe::testing::Put16(dir, 10, 0x0000);
  pe::testing::Put32(dir, 12, 0x3000);
  // An 8-byte header and a single entry: even, but no multiple of four, and still accepted.
  pe::testing::Put32(dir, 16, 10);
  // Type 3 at offset 0xFFC. On page 0x3000 the RVA happens to equal the raw entry.
  pe::testing::Put16(dir, 20, 0x3FFC);
  bool bad = true;
  auto fixups = Walk(dir, &bad);
  EXPECT_FALSE(bad);
  ASSERT_EQ(fixups.size(), 2u);
  EXPECT_EQ(fixups[0].Rva, 0x1008u);
  EXPECT_EQ(fixups[0].Type, formats::kPeRelDir64);
  EXPECT_EQ(fixups[1].Rva, 0x3FFCu);
  EXPECT_EQ(fixups[1].Type, formats::kPeRelHighLow);
  // Sizes 12 and 10 are both even, so the stricter walk accepts them too.
  Walk(dir, &bad, TRUE);
  EXPECT_FALSE(bad);

  struct Case {
    const char* what;
    size_t at;
    UINT32 value;
    bool evenOnly;
  };
  // Offsets 4 and 16 are the size fields of the two blocks. The second block starts at 12 and has
  // 10 bytes left, so 6 is below its header and 12 is too long. 9 fits and is refused only when
  // even blocks are demanded.
  const Case cases[] = {
      {"block size 0", 4, 0, false},
      {"block size below its header", 16, 6, false},
      {"block past the directory", 16, 12, false},
      {"odd block size", 16, 9, true},
  };
  for (const Case& c : cases) {
    std::vector<UINT8> d = dir;
    pe::testing::Put32(d, c.at, c.value);
    Walk(d, &bad, c.evenOnly);
    EXPECT_TRUE(bad) << c.what;
  }
  // Leaves 4 of the 8 bytes of the second header.
  std::vector<UINT8> stub(dir.begin(), dir.begin() + 12 + 4);  // a second header cut short
  Walk(stub, &bad);
  EXPECT_TRUE(bad);

  // 0xFFFFFFF0 in little-endian order. Adding 0x20 gives 0x10, and the zero upper half shows
  // whether a carry escaped the 32-bit field.
  UINT8 slot[8] = {0xF0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  formats::PeApplyFixup(slot, formats::kPeRelHighLow, 0x20);
  EXPECT_EQ(formats::Get64(slot), 0x10u) << "HIGHLOW wraps in 32 bits";
  // A Delta of 2^32 changes only the upper half, which proves that all eight bytes take part.
  formats::PeApplyFixup(slot, formats::kPeRelDir64, 0x100000000ull);
  EXPECT_EQ(formats::Get64(slot), 0x100000010ull);
  EXPECT_EQ(formats::PeFixupWidth(4), 0u);
}

TEST(PeDebugDirectory, EntriesAndCodeViewNames) {
  std::vector<UINT8> dir(28 * 2 + 5, 0);
  // The second entry starts at 28; its type, data size and RVA are at 12, 16 and 20 within it.
  pe::testing::Put32(dir, 28 + 12, formats::kPeDebugTypeCodeView);
  pe::testing::Put32(dir, 28 + 16, 40);
  pe::testing::Put32(dir, 28 + 20, 0x2000);
  ByteView v(dir.data(), dir.size());
  EXPECT_EQ(formats::PeDebugEntryCount(v), 2u) << "a partial entry is not counted";
  formats::PeDebugEntry e;
  ASSERT_TRUE(formats::PeDebugEntryAt(v, 1, &e));
  EXPECT_EQ(e.Type, formats::kPeDebugTypeCodeView);
  EXPECT_EQ(e.SizeOfData, 40u);
  EXPECT_EQ(e.AddressOfRawData, 0x2000u);
  // Index 2 would start at 56, where only 5 of 28 bytes remain.
  EXPECT_FALSE(formats::PeDebugEntryAt(v, 2, &e));
  // The signatures read as little-endian numbers: the low byte 0x52 is 'R', the first letter of
  // RSDS. NB10 and MTOC follow.
  EXPECT_EQ(formats::PeCodeViewNameOffset(0x53445352), 24u);
  EXPECT_EQ(formats::PeCodeViewNameOffset(0x3031424E), 16u);
  EXPECT_EQ(formats::PeCodeViewNameOffset(0x434F544D), 20u);
  EXPECT_EQ(formats::PeCodeViewNameOffset(0x12345678), 0u);
}

// A root with one named entry, a subdirectory with one id entry, and its data entry.
std::vector<UINT8> ResourceTree() {
  // The root header is at 0 with its entry at 0x10, the subdirectory at 0x18 with its entry at
  // 0x28, the name string at 0x30 and the data entry at 0x40. The bytes from 0x50 on are spare, so
  // that an offset can start inside the directory and still run out of it.
  std::vector<UINT8> r(0x60, 0);
  // The count of named entries is at 12 in a directory header, the count of id entries at 14.
  pe::testing::Put16(r, 12, 1);
  pe::testing::Put32(r, 16, 0x80000000u | 0x30);
  pe::testing::Put32(r, 20, 0x80000000u | 0x18);
  pe::testing::Put16(r, 0x18 + 14, 1);
  pe::testing::Put32(r, 0x28, 1);
  // The top bit is clear, so this leads to the data entry and not to another level.
  pe::testing::Put32(r, 0x2C, 0x40);
  pe::testing::Put16(r, 0x30, 3);
  pe::testing::Put16(r, 0x32, u'H');
  pe::testing::Put16(r, 0x34, u'I');
  pe::testing::Put16(r, 0x36, u'I');
  pe::testing::Put32(r, 0x40, 0x5000);
  pe::testing::Put32(r, 0x44, 0x10);
  return r;
}

TEST(PeFindResource, NamedEntryThroughItsLevels) {
  struct Case {
    const char* what;
    size_t at;
    UINT32 value;
    bool put16;
    formats::PeLookup result;
  };
  // Each case overwrites one field of the tree. Its end is 0x60: a length at 0x5F needs two bytes,
  // a subdirectory at 0x50 needs 24 and a data entry at 0x58 needs 16, so all three run past it.
  // The longer name still lies inside and fails on its length alone. The last case points the
  // subdirectory's entry back at the subdirectory itself, a loop that only the level limit ends.
  const Case cases[] = {
      {"found", 0, 0, false, formats::PeLookup::Found},
      {"another name", 0x36, u'X', true, formats::PeLookup::Absent},
      {"a longer name", 0x30, 4, true, formats::PeLookup::Absent},
      {"name outside", 16, 0x80000000u | 0x5F, false, formats::PeLookup::Malformed},
      {"subdirectory outside", 20, 0x80000000u | 0x50, false, formats::PeLookup::Malformed},
      {"data entry outside", 0x2C, 0x58, false, formats::PeLookup::Malformed},
      {"deeper than three levels", 0x2C, 0x80000000u | 0x18, false, formats::PeLookup::Absent},
  };
  const CHAR16 hii[] = u"HII";
  for (const Case& c : cases) {
    std::vector<UINT8> r = ResourceTree();
    // The "found" case uses the tree unchanged; its offset and value are not applied.
    if (c.what != std::string("found")) {
      if (c.put16)
        pe::testing::Put16(r, c.at, UINT16(c.value));
      else
        pe::testing::Put32(r, c.at, c.value);
    }
    formats::PeDirectory data{};
    EXPECT_EQ(formats::PeFindResource(ByteView(r.data(), r.size()), hii, 3, &data), c.result) << c.what;
    if (c.result == formats::PeLookup::Found) {
      EXPECT_EQ(data.VirtualAddress, 0x5000u);
      EXPECT_EQ(data.Size, 0x10u);
    }
  }
  std::vector<UINT8> r = ResourceTree();
  formats::PeDirectory data{};
  // Eight bytes cannot hold the 16-byte root header, so even the entry count is not read.
  EXPECT_EQ(formats::PeFindResource(ByteView(r.data(), 8), hii, 3, &data), formats::PeLookup::Malformed);
}

}  // namespace
