#include "tools/fv/ImageConvert.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tools/pe/PeImage.h"
#include "tools/pe/testing/PeBuilder.h"
#include "uefi/Pi/TeImage.h"

namespace fv {
namespace {

using pe::testing::PeBuilder;

uint64_t Get64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The minimal image: a zero-filled tail in .data, and raw offsets that differ from virtual
// ones (file alignment below section alignment, as linkers lay images out).
PeBuilder TestImage() {
  PeBuilder b = pe::testing::MinimalImage();
  b.sectionAlignment = 0x1000;
  b.fileAlignment = 0x200;
  return b;
}

TEST(ImageConvert, TeHeaderAndStrippedBytes) {
  pe::testing::Layout layout;
  std::vector<uint8_t> file = TestImage().Build(&layout);
  pe::Image img;
  std::string why;
  ASSERT_TRUE(pe::Parse(file.data(), file.size(), &img, &why)) << why;
  PreparedImage te;
  ASSERT_TRUE(PrepareImage(file.data(), file.size(), true, false, &te, &why)) << why;

  EFI_TE_IMAGE_HEADER h;
  std::memcpy(&h, te.bytes.data(), sizeof h);
  EXPECT_EQ(h.Signature, EFI_TE_IMAGE_HEADER_SIGNATURE);
  EXPECT_EQ(h.Machine, 0x8664);
  EXPECT_EQ(h.NumberOfSections, img.sections.size());
  EXPECT_EQ(h.Subsystem, img.subsystem);
  EXPECT_EQ(h.StrippedSize, layout.sectionTable);
  EXPECT_EQ(h.AddressOfEntryPoint, img.entryPoint);
  EXPECT_EQ(h.ImageBase, img.imageBase);
  EXPECT_EQ(h.DataDirectory[0].VirtualAddress, img.Directory(pe::kDirBaseReloc).rva);
  EXPECT_EQ(h.DataDirectory[0].Size, img.Directory(pe::kDirBaseReloc).size);
  // Everything from the section table on is kept byte for byte.
  ASSERT_EQ(te.bytes.size(), file.size() - layout.sectionTable + sizeof h);
  EXPECT_TRUE(std::equal(te.bytes.begin() + sizeof h, te.bytes.end(), file.begin() + layout.sectionTable));
  EXPECT_EQ(te.rvaZero, int64_t(sizeof h) - layout.sectionTable);
}

// Loads the prepared image the way firmware runs an XIP module: in place, at address, with
// RVA r at address + rvaZero + r. Compares with the PE parser's own memory image rebased.
void ExpectRunsInPlace(const PreparedImage& p, const std::vector<uint8_t>& original, uint64_t address) {
  pe::Image img;
  std::string why;
  ASSERT_TRUE(pe::Parse(original.data(), original.size(), &img, &why)) << why;
  std::vector<uint8_t> expect = pe::Materialize(img, original.data());
  uint64_t base = address + uint64_t(p.rvaZero);
  for (const pe::Relocation& r : img.relocations)
    if (r.type == pe::kRelDir64) {
      uint64_t v = Get64(expect.data() + r.rva) - img.imageBase + base;
      std::memcpy(expect.data() + r.rva, &v, 8);
    }
  std::vector<uint8_t> placed = p.bytes;
  RebaseImage(p, placed.data(), address);
  for (const pe::Section& s : img.sections) {
    SCOPED_TRACE(s.name);
    int64_t at = int64_t(s.virtualAddress) + p.rvaZero;
    ASSERT_GE(at, 0);
    ASSERT_LE(uint64_t(at) + s.memorySize, placed.size()) << "no uninitialised tail";
    EXPECT_TRUE(std::equal(placed.begin() + at, placed.begin() + at + s.memorySize, expect.begin() + s.virtualAddress));
  }
  EXPECT_EQ(Get64(placed.data() + p.imageBaseField), base);
}

TEST(ImageConvert, ExecuteInPlace) {
  std::vector<uint8_t> file = TestImage().Build();
  for (bool te : {false, true}) {
    SCOPED_TRACE(te ? "TE" : "PE32");
    PreparedImage p;
    std::string why;
    ASSERT_TRUE(PrepareImage(file.data(), file.size(), te, true, &p, &why)) << why;
    EXPECT_EQ(p.fixupOffsets.size(), 2u);
    ExpectRunsInPlace(p, file, 0xFFF81000 + p.AddressPhase());
    if (te) continue;
    // The PE form re-parses with raw data at virtual offsets covering the virtual size.
    std::vector<uint8_t> rebased = p.bytes;
    RebaseImage(p, rebased.data(), 0xFFF80000);
    pe::Image img;
    ASSERT_TRUE(pe::Parse(rebased.data(), rebased.size(), &img, &why)) << why;
    EXPECT_EQ(img.imageBase, 0xFFF80000u);
    EXPECT_EQ(img.relocations.size(), 2u);
    for (const pe::Section& s : img.sections) {
      EXPECT_EQ(s.rawOffset, s.virtualAddress) << s.name;
      EXPECT_GE(s.rawSize, s.memorySize) << s.name;
    }
  }
}

TEST(ImageConvert, Refusals) {
  struct Case {
    const char* name;
    PeBuilder builder;
    bool te, xip;
  };
  PeBuilder imports = TestImage();
  imports.imports = pe::testing::Imports::OneModule;
  std::vector<Case> cases = {{"imports", imports, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> file = c.builder.Build();
    PreparedImage p;
    std::string why;
    EXPECT_FALSE(PrepareImage(file.data(), file.size(), c.te, c.xip, &p, &why));
  }
  {
    // Section data that starts inside the headers TE strips has no place in a TE file.
    pe::testing::Layout layout;
    std::vector<uint8_t> file = TestImage().Build(&layout);
    pe::testing::Put32(file, layout.SectionHeader(1) + 20, 0x40);
    PreparedImage p;
    std::string why;
    ASSERT_TRUE(PrepareImage(file.data(), file.size(), false, false, &p, &why)) << why;
    EXPECT_FALSE(PrepareImage(file.data(), file.size(), true, false, &p, &why));
    EXPECT_NE(why.find("inside the stripped headers"), std::string::npos) << why;
  }
  std::vector<uint8_t> garbage(100, 0x4D);
  PreparedImage p;
  std::string why;
  EXPECT_FALSE(PrepareImage(garbage.data(), garbage.size(), true, true, &p, &why));
}

}  // namespace
}  // namespace fv
