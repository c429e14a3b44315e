// The bench's PE32+ loader: relocation against the checked record, page protections, what
// real linkers emit, and refusals of malformed, importing and cut-short files.
#include "emu/core/PeLoader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "tools/pe/PeImage.h"
#include "tools/pe/testing/FirmwareImages.h"
#include "tools/pe/testing/PeBuilder.h"
#include "uefi/Base.h"

namespace emu {
namespace {

using pe::Image;
using pe::Relocation;
using pe::testing::Layout;
using pe::testing::MinimalImage;
using pe::testing::PeBuilder;
using pe::testing::Put16;
using pe::testing::Put32;
using LoadedImage = LoadedPe;

bool Load(const uint8_t* file, size_t size, LoadedPe* out, std::string* error) { return LoadPe(file, size, out, error); }
void Unload(LoadedPe* image) { UnloadPe(image); }

// Copies the bytes because a fixup may sit at an unaligned address, where reading through a cast
// pointer would be undefined.
uint64_t Read64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Loads, checks every fixup moved by the same delta, and runs the entry when asked.
void ExpectLoadsRelocated(const std::vector<uint8_t>& f, bool run) {
  Image img;
  std::string err;
  // The tools' parser is the reference the loader is compared with. A failed ASSERT returns from
  // this helper only, and the calling test goes on.
  ASSERT_TRUE(pe::Parse(f.data(), f.size(), &img, &err)) << err;
  std::vector<uint8_t> flat = pe::Materialize(img, f.data());
  LoadedImage li;
  ASSERT_TRUE(Load(f.data(), f.size(), &li, &err)) << err;
  // LoadPe maps a second time if the host happens to pick the preferred base. The delta is
  // therefore never zero, and skipped relocation cannot pass the comparison below.
  EXPECT_NE(reinterpret_cast<uint64_t>(li.base), img.imageBase);
  EXPECT_EQ(reinterpret_cast<uint64_t>(li.base) % 4096, 0u);
  EXPECT_EQ(li.relocationsApplied, img.relocations.size());
  // Unsigned arithmetic wraps when the image lands below its preferred base, and the sum still
  // comes out right: from 0x140000000 to 0x10000000 the delta is 0xFFFFFFFED0000000, and
  // 0x140001000 plus it gives 0x10001000.
  uint64_t delta = reinterpret_cast<uint64_t>(li.base) - img.imageBase;
  for (const Relocation& r : img.relocations)
    EXPECT_EQ(Read64(li.base + r.rva), Read64(flat.data() + r.rva) + delta) << "fixup at " << r.rva;
  if (run) {
    // EFIAPI matters here: the image's code expects the Microsoft x64 calling convention, while
    // host functions use the System V one.
    auto entry = reinterpret_cast<uint64_t(EFIAPI*)(void*, void*)>(li.entry);
    EXPECT_EQ(entry(nullptr, nullptr), pe::testing::kMinimalValue);
  }
  // UnloadPe also resets the record, which is why base can be checked for null afterwards.
  Unload(&li);
  EXPECT_EQ(li.base, nullptr);
}

// The permissions of the host mapping that holds address, as /proc/self/maps shows them.
std::string Protection(const void* address) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  uintptr_t a = reinterpret_cast<uintptr_t>(address);
  while (std::getline(maps, line)) {
    unsigned long long lo, hi;
    // Four permission letters and the terminator; the %4s below keeps sscanf within that.
    char perms[5] = {};
    // The end address is exclusive: in 1000-2000 the address 2000 belongs to the next mapping.
    if (sscanf(line.c_str(), "%llx-%llx %4s", &lo, &hi, perms) == 3 && a >= lo && a < hi) return perms;
  }
  // An address in no mapping gives an empty string, which equals none of the expected permissions.
  return "";
}

TEST(PeLoad, RelocatesAndRuns) {
  Layout l;
  std::vector<uint8_t> f = MinimalImage().Build(&l);
  ExpectLoadsRelocated(f, true);

  // The helper has already unloaded its copy, so the image is loaded again to look at its memory
  // and protections.
  LoadedImage li;
  std::string err;
  ASSERT_TRUE(Load(f.data(), f.size(), &li, &err)) << err;
  EXPECT_EQ(li.subsystem, 10);
  // Holds because the minimal image's entry point is the start of its first section.
  EXPECT_EQ(li.entry, reinterpret_cast<uint64_t>(li.base) + l.sectionRva[0]);
  // The pointer in .data now points at the loaded .text; the rest of .data is zero.
  EXPECT_EQ(Read64(li.base + l.sectionRva[1] + 8), reinterpret_cast<uint64_t>(li.base) + l.sectionRva[0]);
  for (uint32_t i = 16; i < 64; ++i) EXPECT_EQ(li.base[l.sectionRva[1] + i], 0) << i;
  // The headers belong to no section. They keep the read-only right Protect gives the whole
  // mapping before it sets each section's own.
  EXPECT_EQ(Protection(li.base), "r--p");
  EXPECT_EQ(Protection(li.base + l.sectionRva[0]), "r-xp");
  EXPECT_EQ(Protection(li.base + l.sectionRva[1]), "rw-p");
  EXPECT_EQ(Protection(li.base + l.sectionRva[2]), "r--p");
  // Needed before li is used again: LoadPe clears the record first without unmapping what it
  // points to, so the old mapping would leak.
  Unload(&li);

  PeBuilder compact = MinimalImage();
  // 0x20 is not a multiple of the 4096-byte page, which sends Protect down the branch that gives
  // the whole mapping every right.
  compact.sectionAlignment = compact.fileAlignment = 0x20;
  f = compact.Build();
  ASSERT_TRUE(Load(f.data(), f.size(), &li, &err)) << err;
  EXPECT_EQ(Protection(li.base), "rwxp");  // sections share pages
  Unload(&li);
}

TEST(PeLoad, AcceptsWhatRealLinkersEmit) {
  struct Case {
    const char* what;
    std::function<void(PeBuilder&)> change;
  };
  // Each case edits the builder before the file is made. With 64 KiB section alignment LoadPe
  // aligns the base to 0x10000 too, by reserving more than it needs and trimming both ends.
  const Case cases[] = {
      {"empty import terminator", [](PeBuilder& b) { b.imports = pe::testing::Imports::EmptyTerminator; }},
      {"no .reloc", [](PeBuilder& b) {
         // With no fixups left the code may not hold an absolute address, so it is replaced by
         // three bytes that need none.
         b.fixups.clear();
         b.sections[0].data = {0x31, 0xC0, 0xC3};  // xor eax, eax; ret
       }},
      {"0x20 alignment", [](PeBuilder& b) { b.sectionAlignment = b.fileAlignment = 0x20; }},
      {"64 KiB alignment", [](PeBuilder& b) { b.sectionAlignment = 0x10000; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PeBuilder b = MinimalImage();
    c.change(b);
    // The case without fixups has different code, so its entry is not run and its return value not
    // compared.
    ExpectLoadsRelocated(b.Build(), !b.fixups.empty());
  }
}

TEST(PeLoad, RefusesMalformedFiles) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&, const Layout&)> corrupt;
  };
  // Each case spoils one thing in a good file, at offsets taken from the Layout. The relocation
  // block cases are found only after mapping, so they also go through the path that unmaps a
  // refused image.
  const Case cases[] = {
      {"truncated in the DOS header", [](auto& f, auto&) { f.resize(0x30); }},
      {"truncated in the COFF header", [](auto& f, auto& l) { f.resize(l.peOffset + 10); }},
      {"truncated in the optional header", [](auto& f, auto& l) { f.resize(l.optionalOffset + 60); }},
      {"truncated in the section table", [](auto& f, auto& l) { f.resize(l.sectionTable + 50); }},
      {"truncated in the last section", [](auto& f, auto&) { f.resize(f.size() - 1); }},
      {"no MZ", [](auto& f, auto&) { f[0] = 'X'; }},
      {"e_lfanew past the end", [](auto& f, auto&) { Put32(f, 0x3C, uint32_t(f.size()) - 8); }},
      {"e_lfanew near 4 GiB", [](auto& f, auto&) { Put32(f, 0x3C, 0xFFFFFFF0); }},
      {"no PE signature", [](auto& f, auto& l) { f[l.peOffset + 1] = 'X'; }},
      {"i386 machine", [](auto& f, auto& l) { Put16(f, l.peOffset + 4, 0x14C); }},
      {"PE32 magic", [](auto& f, auto& l) { Put16(f, l.optionalOffset, 0x10B); }},
      {"no sections", [](auto& f, auto& l) { Put16(f, l.peOffset + 6, 0); }},
      {"more sections than the headers hold", [](auto& f, auto& l) { Put16(f, l.peOffset + 6, 90); }},
      {"optional header size too small", [](auto& f, auto& l) { Put16(f, l.peOffset + 20, 100); }},
      {"17 data directories", [](auto& f, auto& l) { Put32(f, l.optionalOffset + 108, 17); }},
      {"section alignment not a power of two", [](auto& f, auto& l) { Put32(f, l.optionalOffset + 32, 0x1800); }},
      {"SizeOfHeaders past the file", [](auto& f, auto& l) { Put32(f, l.optionalOffset + 60, uint32_t(f.size()) + 1); }},
      {"SizeOfHeaders short of the section table", [](auto& f, auto& l) { Put32(f, l.optionalOffset + 60, l.sectionTable); }},
      {"section raw data past the end", [](auto& f, auto& l) { Put32(f, l.SectionHeader(1) + 20, uint32_t(f.size()) - 4); }},
      {"section raw offset wraps", [](auto& f, auto& l) { Put32(f, l.SectionHeader(1) + 20, 0xFFFFFF00); }},
      {"SizeOfImage smaller than a section", [](auto& f, auto& l) { Put32(f, l.optionalOffset + 56, l.sectionRva[1] + 4); }},
      {"SizeOfImage zero", [](auto& f, auto& l) { Put32(f, l.optionalOffset + 56, 0); }},
      {"sections overlap", [](auto& f, auto& l) { Put32(f, l.SectionHeader(1) + 12, l.sectionRva[0]); }},
      {"section over the headers", [](auto& f, auto& l) { Put32(f, l.SectionHeader(0) + 12, 0); }},
      {"entry point outside the image", [](auto& f, auto& l) { Put32(f, l.optionalOffset + 16, l.sizeOfImage); }},
      {"relocation directory outside the image", [](auto& f, auto& l) { Put32(f, l.DirectoryOffset(5), 0xFFFFFFF0); }},
      {"relocation directory shorter than a block header", [](auto& f, auto& l) { Put32(f, l.DirectoryOffset(5) + 4, 4); }},
      {"relocation block size 0", [](auto& f, auto& l) { Put32(f, l.sectionRaw[l.relocSection] + 4, 0); }},
      {"relocation block past the directory", [](auto& f, auto& l) { Put32(f, l.sectionRaw[l.relocSection] + 4, 0x1000); }},
      {"relocation target outside the image", [](auto& f, auto& l) { Put32(f, l.sectionRaw[l.relocSection], l.sizeOfImage); }},
      {"relocation target straddles the end", [](auto& f, auto& l) {
         // The block's page is set to the last 0x1000 bytes of the image, and the entry 0xAFFC
         // means type 10 (DIR64) at offset 0xFFC. The 8-byte target starts 4 bytes before the end
         // of the image and runs 4 bytes past it.
         Put32(f, l.sectionRaw[l.relocSection], l.sizeOfImage - 0x1000);
         Put16(f, l.sectionRaw[l.relocSection] + 8, 0xAFFC);
       }},
      {"HIGHLOW relocation", [](auto& f, auto& l) { Put16(f, l.sectionRaw[l.relocSection] + 8, 0x3000 | 2); }},
      {"unknown relocation type", [](auto& f, auto& l) { Put16(f, l.sectionRaw[l.relocSection] + 8, 0xF000); }},
      {"relocations stripped", [](auto& f, auto& l) { Put16(f, l.peOffset + 22, 0x22F); }},
  };
  Layout l;
  const std::vector<uint8_t> good = MinimalImage().Build(&l);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so that damage does not add up and hide which check refused the
    // file.
    std::vector<uint8_t> f = good;
    c.corrupt(f, l);
    LoadedImage li;
    std::string err;
    EXPECT_FALSE(Load(f.data(), f.size(), &li, &err));
    EXPECT_FALSE(err.empty());
    // LoadPe clears the record on entry and fills it only after every step has succeeded, so a
    // refusal leaves nothing to unload.
    EXPECT_EQ(li.base, nullptr);
  }
}

TEST(PeLoad, RefusesImports) {
  PeBuilder b = MinimalImage();
  b.imports = pe::testing::Imports::OneModule;
  std::vector<uint8_t> f = b.Build();
  Image img;
  std::string err;
  // The parser accepts an importing image and only counts its descriptors; refusing it is the
  // loader's own rule.
  ASSERT_TRUE(pe::Parse(f.data(), f.size(), &img, &err)) << err;
  EXPECT_EQ(img.importDescriptors, 1u);
  LoadedImage li;
  EXPECT_FALSE(Load(f.data(), f.size(), &li, &err));
  // Checks the reason as well, so a refusal on other grounds does not pass for this one.
  EXPECT_NE(err.find("import"), std::string::npos) << err;
}

TEST(PeLoad, EveryPrefixOfAGoodFileIsRefused) {
  const std::vector<uint8_t> f = MinimalImage().Build();
  // Runs from the empty file to one byte short of the whole, so the last section's data must reach
  // the very end of the file.
  for (size_t n = 0; n < f.size(); ++n) {
    LoadedImage li;
    std::string err;
    ASSERT_FALSE(Load(f.data(), n, &li, &err)) << "prefix " << n;
  }
}

std::vector<std::filesystem::path> FirmwareImages() { return fwtest::FirmwareImages(FW_SOURCE_DIR); }
using fwtest::ReadFile;

TEST(PeLoad, FirmwareBuildImages) {
  std::vector<std::filesystem::path> images = FirmwareImages();
  // Reports the test as skipped where nothing has been built, instead of passing on an empty loop.
  if (images.empty()) GTEST_SKIP() << "no firmware build images";
  for (const auto& p : images) {
    SCOPED_TRACE(p.string());
    // Real firmware entry points are not run: the helper passes null arguments and expects the
    // minimal image's return value.
    ExpectLoadsRelocated(ReadFile(p), false);
  }
}

}  // namespace
}  // namespace emu
