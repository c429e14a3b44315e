/*
 * Runs built PE images through Parse and Load and checks the result in the process's own memory:
 * moved pointers, page rights and, for the built images, the value the entry point returns. Good
 * images come from a builder that also reports where it put each header and section; the refusal
 * cases use those positions to corrupt one thing at a time. A shared helper compares a loaded
 * image with its unrelocated layout. Images from a firmware build, and pefile as a second reader,
 * join in when they are present.
 */
#include "tools/pe/PeLoader.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "tools/pe/testing/PeBuilder.h"
#include "uefi/Base.h"

namespace pe {
namespace {

using testing::Layout;
using testing::MinimalImage;
using testing::PeBuilder;
using testing::Put16;
using testing::Put32;

// Copies instead of casting the pointer, because fixups may sit at unaligned addresses.
uint64_t Read64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Fixes the values the loading tests below rely on, such as three sections in the order .text,
// .data, .reloc and exactly two fixups.
TEST(PeParse, RecordOfTheMinimalImage) {
  Layout l;
  std::vector<uint8_t> f = MinimalImage().Build(&l);
  Image img;
  std::string err;
  ASSERT_TRUE(Parse(f.data(), f.size(), &img, &err)) << err;
  EXPECT_EQ(img.machine, 0x8664);
  EXPECT_EQ(img.subsystem, 10);
  EXPECT_EQ(img.dllCharacteristics, 0x160);
  EXPECT_EQ(img.imageBase, 0x140000000u);
  // The entry is the first byte of .text, which lets the load test below use that address for both
  // the entry and the pointer in .data.
  EXPECT_EQ(img.entryPoint, l.sectionRva[0]);
  ASSERT_EQ(img.sections.size(), 3u);
  EXPECT_EQ(img.sections[0].name, ".text");
  EXPECT_EQ(img.sections[1].name, ".data");
  EXPECT_EQ(img.sections[1].memorySize, 64u);
  EXPECT_EQ(img.sections[2].name, ".reloc");
  EXPECT_EQ(img.directories.size(), 16u);
  EXPECT_EQ(img.Directory(kDirBaseReloc).rva, l.sectionRva[2]);
  ASSERT_EQ(img.relocations.size(), 2u);  // the ABSOLUTE padding is not listed
  // Fixups come in directory order: first the one inside the code, then the pointer in .data.
  EXPECT_EQ(img.relocations[0].rva, l.sectionRva[0] + 2);
  EXPECT_EQ(img.relocations[1].rva, l.sectionRva[1] + 8);
  EXPECT_EQ(img.importDescriptors, 0u);
}

// Loads, checks every fixup moved by the same delta, and runs the entry when asked.
void ExpectLoadsRelocated(const std::vector<uint8_t>& f, bool run) {
  Image img;
  std::string err;
  ASSERT_TRUE(Parse(f.data(), f.size(), &img, &err)) << err;
  // The image as it would lie at its preferred base, with pointers still unmoved; it serves as the
  // reference for the comparison below.
  std::vector<uint8_t> flat = Materialize(img, f.data());
  LoadedImage li;
  ASSERT_TRUE(Load(f.data(), f.size(), &li, &err)) << err;
  // Load promises never to use the preferred base, since otherwise delta would be zero and the
  // fixups would prove nothing.
  EXPECT_NE(reinterpret_cast<uint64_t>(li.base), img.imageBase);
  EXPECT_EQ(reinterpret_cast<uint64_t>(li.base) % 4096, 0u);
  EXPECT_EQ(li.relocationsApplied, img.relocations.size());
  // Taken modulo 2^64, as in the loader, so it also holds when the host maps below the preferred
  // base.
  uint64_t delta = reinterpret_cast<uint64_t>(li.base) - img.imageBase;
  for (const Relocation& r : img.relocations)
    EXPECT_EQ(Read64(li.base + r.rva), Read64(flat.data() + r.rva) + delta) << "fixup at " << r.rva;
  if (run) {
    // UEFI code on x86-64 uses the Microsoft calling convention, which differs from that of a
    // Linux host; EFIAPI makes this call match it.
    auto entry = reinterpret_cast<uint64_t(EFIAPI*)(void*, void*)>(li.entry);
    EXPECT_EQ(entry(nullptr, nullptr), testing::kMinimalValue);
  }
  Unload(&li);
  // Unload must clear the record, so that a stale base is not used or unmapped again.
  EXPECT_EQ(li.base, nullptr);
}

// The permissions of the host mapping that holds address, as /proc/self/maps shows them.
std::string Protection(const void* address) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  uintptr_t a = reinterpret_cast<uintptr_t>(address);
  while (std::getline(maps, line)) {
    unsigned long long lo, hi;
    // Four permission letters and the terminating NUL; the %4s below keeps to that size.
    char perms[5] = {};
    // Each line starts with a range whose end is exclusive, so an address equal to hi belongs to a
    // later mapping.
    if (sscanf(line.c_str(), "%llx-%llx %4s", &lo, &hi, perms) == 3 && a >= lo && a < hi) return perms;
  }
  // An unmapped address gives an empty string, which equals none of the expected permissions.
  return "";
}

TEST(PeLoad, RelocatesAndRuns) {
  Layout l;
  std::vector<uint8_t> f = MinimalImage().Build(&l);
  ExpectLoadsRelocated(f, true);

  // The helper has unloaded its copy; this second load is kept mapped so that its contents and
  // page rights can be looked at.
  LoadedImage li;
  std::string err;
  ASSERT_TRUE(Load(f.data(), f.size(), &li, &err)) << err;
  EXPECT_EQ(li.subsystem, 10);
  EXPECT_EQ(li.entry, reinterpret_cast<uint64_t>(li.base) + l.sectionRva[0]);
  // The pointer in .data now points at the loaded .text; the rest of .data is zero.
  EXPECT_EQ(Read64(li.base + l.sectionRva[1] + 8), reinterpret_cast<uint64_t>(li.base) + l.sectionRva[0]);
  // .data is 64 bytes long and its pointer takes bytes 8 to 15, so the check runs from 16 to the
  // end.
  for (uint32_t i = 16; i < 64; ++i) EXPECT_EQ(li.base[l.sectionRva[1] + i], 0) << i;
  // The base page holds the headers, which belong to no section and so stay read-only. The final p
  // marks a private mapping.
  EXPECT_EQ(Protection(li.base), "r--p");
  EXPECT_EQ(Protection(li.base + l.sectionRva[0]), "r-xp");
  // Data is writable but not executable, and .text above the reverse: with page-aligned sections
  // no page has both rights.
  EXPECT_EQ(Protection(li.base + l.sectionRva[1]), "rw-p");
  EXPECT_EQ(Protection(li.base + l.sectionRva[2]), "r--p");
  Unload(&li);

  PeBuilder compact = MinimalImage();
  compact.sectionAlignment = compact.fileAlignment = 0x20;
  f = compact.Build();
  // li can be used again because Load resets it before doing anything else.
  ASSERT_TRUE(Load(f.data(), f.size(), &li, &err)) << err;
  EXPECT_EQ(Protection(li.base), "rwxp");  // sections share pages
  Unload(&li);
}

// Unusual but valid layouts, each made by one change to the minimal image before it is built.
TEST(PeLoad, AcceptsWhatRealLinkersEmit) {
  struct Case {
    const char* what;
    std::function<void(PeBuilder&)> change;
  };
  const Case cases[] = {
      {"empty import terminator", [](PeBuilder& b) { b.imports = testing::Imports::EmptyTerminator; }},
      {"no .reloc", [](PeBuilder& b) {
         // An image without fixups must load as long as the header does not mark its relocations
         // as stripped.
         b.fixups.clear();
         // The code is replaced as well, because the original contains a value that needs a fixup.
         b.sections[0].data = {0x31, 0xC0, 0xC3};  // xor eax, eax; ret
       }},
      {"0x20 alignment", [](PeBuilder& b) { b.sectionAlignment = b.fileAlignment = 0x20; }},
      {"64 KiB alignment", [](PeBuilder& b) { b.sectionAlignment = 0x10000; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PeBuilder b = MinimalImage();
    c.change(b);
    // The image without fixups is only loaded and not run: its replacement code returns 0 and not
    // the builder's value.
    ExpectLoadsRelocated(b.Build(), !b.fixups.empty());
  }
}

// Each case damages one thing in a copy of the same good file, and Load must refuse it with a
// reason and leave the record empty.
TEST(PeLoad, RefusesMalformedFiles) {
  struct Case {
    const char* what;
    // Gets the file to change and the builder's Layout, so no offset depends on a fixed image
    // layout.
    std::function<void(std::vector<uint8_t>&, const Layout&)> corrupt;
  };
  // Offsets from peOffset include the 4-byte signature: machine at +4, section count at +6,
  // optional header size at +20, characteristics at +22. Most cases fail in Parse; the HIGHLOW,
  // unknown type and stripped cases parse and are refused by Load's own checks.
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
         // Moves the block's page so that it covers the last 0x1000 bytes of the image.
         Put32(f, l.sectionRaw[l.relocSection], l.sizeOfImage - 0x1000);
         // The first entry follows the 8-byte block header. 0xAFFC is type 10, DIR64, at offset
         // 0xFFC, so the 8 bytes to patch start 4 before the end of the image and finish 4 past
         // it.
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
    // A fresh copy for each case, so that damage does not add up.
    std::vector<uint8_t> f = good;
    c.corrupt(f, l);
    LoadedImage li;
    std::string err;
    EXPECT_FALSE(Load(f.data(), f.size(), &li, &err));
    // Each way of refusing has to give a reason, since the tools print this text.
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(li.base, nullptr);
  }
}

TEST(PeLoad, RefusesImports) {
  PeBuilder b = MinimalImage();
  b.imports = testing::Imports::OneModule;
  std::vector<uint8_t> f = b.Build();
  Image img;
  std::string err;
  // Parse must succeed here, so that the refusal below comes from the loader's rule and not from a
  // malformed file.
  ASSERT_TRUE(Parse(f.data(), f.size(), &img, &err)) << err;
  EXPECT_EQ(img.importDescriptors, 1u);
  LoadedImage li;
  EXPECT_FALSE(Load(f.data(), f.size(), &li, &err));
  // Looks for the word in the message, to be sure the file is refused for its imports and not for
  // something else.
  EXPECT_NE(err.find("import"), std::string::npos) << err;
}

// Cuts the file at each length from 0 up to one byte short, which takes the end through the DOS
// header, the PE headers, the section table and the raw data. Even the last byte matters, because
// the last section's data reaches the end of the file.
TEST(PeLoad, EveryPrefixOfAGoodFileIsRefused) {
  const std::vector<uint8_t> f = MinimalImage().Build();
  for (size_t n = 0; n < f.size(); ++n) {
    LoadedImage li;
    std::string err;
    // Stops at the first prefix that loads, and the message gives its length.
    ASSERT_FALSE(Load(f.data(), n, &li, &err)) << "prefix " << n;
  }
}

// Images from the firmware build, when one exists next to the sources or is named by
// FW_PE_TEST_IMAGES (a directory).
std::vector<std::filesystem::path> FirmwareImages() {
  std::vector<std::filesystem::path> dirs = {std::filesystem::path(FW_SOURCE_DIR) / "build/firmware"};
  // A directory named in the environment goes to the front, so it is searched before the default
  // build output.
  if (const char* d = std::getenv("FW_PE_TEST_IMAGES")) dirs.insert(dirs.begin(), d);
  std::vector<std::filesystem::path> found;
  // The error_code forms report a missing or unreadable directory through ec where the others
  // would throw.
  std::error_code ec;
  for (const auto& dir : dirs) {
    if (!std::filesystem::is_directory(dir, ec)) continue;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->is_regular_file(ec) && it->path().extension() == ".efi") found.push_back(it->path());
    }
    // The first directory that has any images wins; results from the two are not mixed.
    if (!found.empty()) break;
  }
  return found;
}

// A file that cannot be opened gives an empty vector, which Parse refuses as shorter than a DOS
// header.
std::vector<uint8_t> ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(PeLoad, FirmwareBuildImages) {
  std::vector<std::filesystem::path> images = FirmwareImages();
  if (images.empty()) GTEST_SKIP() << "no firmware build images";
  for (const auto& p : images) {
    SCOPED_TRACE(p.string());
    // Not run: the helper passes null for both arguments, and real firmware code expects a live
    // image handle and system table.
    ExpectLoadsRelocated(ReadFile(p), false);
  }
}

// python3-pefile, when installed, judges our record of the same files.
TEST(PeParse, AgreesWithPefile) {
  std::string python;
  // An interpreter without the module counts as absent, so the test is skipped and does not fail
  // on such a host.
  for (const char* candidate : {"/usr/bin/python3", "python3"})
    if (std::system((std::string(candidate) + " -c 'import pefile' >/dev/null 2>&1").c_str()) == 0) {
      python = candidate;
      break;
    }
  if (python.empty()) GTEST_SKIP() << "no python3 with pefile";
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("pe_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // May be empty; the three images built below still give pefile something to judge.
  std::vector<std::filesystem::path> files = FirmwareImages();
  PeBuilder compact = MinimalImage();
  compact.sectionAlignment = compact.fileAlignment = 0x20;
  PeBuilder withIdata = MinimalImage();
  withIdata.imports = testing::Imports::EmptyTerminator;
  // Covers the default layout, sections closer together than a page, and an import directory with
  // only its terminator.
  for (auto [name, b] : {std::pair{"minimal.efi", MinimalImage()}, {"compact.efi", compact}, {"idata.efi", withIdata}}) {
    std::vector<uint8_t> f = b.Build();
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), f.size());
    files.push_back(dir / name);
  }
  // The script has to apply the same conventions as our record: padding entries are not counted,
  // and a section with no virtual size reports its raw size.
  const char* script =
      "import pefile,sys\n"
      "p=pefile.PE(sys.argv[1])\n"
      "o=p.OPTIONAL_HEADER\n"
      "r=sum(1 for b in getattr(p,'DIRECTORY_ENTRY_BASERELOC',[]) for e in b.entries if e.type!=0)\n"
      "i=len(getattr(p,'DIRECTORY_ENTRY_IMPORT',[]))\n"
      "print(o.AddressOfEntryPoint,o.Subsystem,o.DllCharacteristics,o.SizeOfImage,o.ImageBase,r,i)\n"
      "for s in p.sections:\n"
      " print(s.Name.rstrip(b'\\0').decode(),s.VirtualAddress,s.Misc_VirtualSize or s.SizeOfRawData,"
      "s.SizeOfRawData,s.Characteristics)\n";
  std::ofstream(dir / "dump.py") << script;
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    std::string cmd = python + " " + (dir / "dump.py").string() + " '" + file.string() + "'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string theirs;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) theirs += buf;
    // A nonzero status means pefile itself rejected the image or the script failed, which is not
    // the same as a difference in the fields.
    ASSERT_EQ(pclose(p), 0) << theirs;

    std::vector<uint8_t> f = ReadFile(file);
    Image img;
    std::string err;
    ASSERT_TRUE(Parse(f.data(), f.size(), &img, &err)) << err;
    std::ostringstream ours;
    // Relocations and imports are compared by number only; their addresses and names are not.
    ours << img.entryPoint << ' ' << img.subsystem << ' ' << img.dllCharacteristics << ' ' << img.sizeOfImage << ' '
         << img.imageBase << ' ' << img.relocations.size() << ' ' << img.importDescriptors << '\n';
    for (const Section& s : img.sections)
      ours << s.name << ' ' << s.virtualAddress << ' ' << s.memorySize << ' ' << s.rawSize << ' ' << s.characteristics
           << '\n';
    // One string comparison covers all fields and also the number and order of the sections.
    EXPECT_EQ(ours.str(), theirs);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pe
