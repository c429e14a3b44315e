// The PE32+ record: its fields for a built image, the imports it counts, and agreement with
// pefile over built and firmware images.
#include "tools/pe/PeImage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "tools/pe/testing/FirmwareImages.h"
#include "tools/pe/testing/PeBuilder.h"
#include "uefi/Base.h"

namespace pe {
namespace {

using testing::Layout;
using testing::MinimalImage;
using testing::PeBuilder;
using testing::Put16;
using testing::Put32;


// The builder reports through Layout where it placed things, so addresses are compared with its
// layout and not with fixed numbers.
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
  EXPECT_EQ(img.entryPoint, l.sectionRva[0]);
  ASSERT_EQ(img.sections.size(), 3u);
  EXPECT_EQ(img.sections[0].name, ".text");
  EXPECT_EQ(img.sections[1].name, ".data");
  // The section's memory size, not the size of its padded raw data in the file.
  EXPECT_EQ(img.sections[1].memorySize, 64u);
  EXPECT_EQ(img.sections[2].name, ".reloc");
  EXPECT_EQ(img.directories.size(), 16u);
  EXPECT_EQ(img.Directory(kDirBaseReloc).rva, l.sectionRva[2]);
  ASSERT_EQ(img.relocations.size(), 2u);  // the ABSOLUTE padding is not listed
  // Two bytes into .text, so the 8-byte value to patch is not aligned.
  EXPECT_EQ(img.relocations[0].rva, l.sectionRva[0] + 2);
  EXPECT_EQ(img.relocations[1].rva, l.sectionRva[1] + 8);
  EXPECT_EQ(img.importDescriptors, 0u);
}

TEST(PeParse, CountsImports) {
  PeBuilder b = MinimalImage();
  // One real descriptor followed by the zero terminator must count as 1. Parse accepts such a
  // file; refusing imports is the loader's part.
  b.imports = testing::Imports::OneModule;
  std::vector<uint8_t> f = b.Build();
  Image img;
  std::string err;
  ASSERT_TRUE(Parse(f.data(), f.size(), &img, &err)) << err;
  EXPECT_EQ(img.importDescriptors, 1u);
}

std::vector<std::filesystem::path> FirmwareImages() { return fwtest::FirmwareImages(FW_SOURCE_DIR); }
using fwtest::ReadFile;

// python3-pefile, when installed, judges our record of the same files.
TEST(PeParse, AgreesWithPefile) {
  // Takes the first interpreter that can import pefile, judged by the exit status of a one-line
  // script, and skips the test when neither can.
  std::string python;
  for (const char* candidate : {"/usr/bin/python3", "python3"})
    if (std::system((std::string(candidate) + " -c 'import pefile' >/dev/null 2>&1").c_str()) == 0) {
      python = candidate;
      break;
    }
  if (python.empty()) GTEST_SKIP() << "no python3 with pefile";
  // The process id in the name keeps test runs at the same time out of each other's files.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("pe_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::vector<std::filesystem::path> files = FirmwareImages();
  PeBuilder compact = MinimalImage();
  // At 0x20 alignment the sections lie closer together than a page, a layout the default image
  // does not cover.
  compact.sectionAlignment = compact.fileAlignment = 0x20;
  PeBuilder withIdata = MinimalImage();
  // A directory holding just the terminator must give zero descriptors on both sides.
  withIdata.imports = testing::Imports::EmptyTerminator;
  // pefile reads from a path, so the built images are written out and join the firmware images in
  // one list.
  for (auto [name, b] : {std::pair{"minimal.efi", MinimalImage()}, {"compact.efi", compact}, {"idata.efi", withIdata}}) {
    std::vector<uint8_t> f = b.Build();
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), f.size());
    files.push_back(dir / name);
  }
  // Prints the fields in the order used for ours below. Type 0 entries are left out because our
  // record drops ABSOLUTE padding, and a zero VirtualSize falls back to the raw size, as
  // memorySize does.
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
    // The quotes keep a path with spaces as one argument.
    std::string cmd = python + " " + (dir / "dump.py").string() + " '" + file.string() + "'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string theirs;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) theirs += buf;
    // A failed script is reported here with whatever it printed, before its output is compared.
    ASSERT_EQ(pclose(p), 0) << theirs;

    std::vector<uint8_t> f = ReadFile(file);
    Image img;
    std::string err;
    ASSERT_TRUE(Parse(f.data(), f.size(), &img, &err)) << err;
    std::ostringstream ours;
    // Spaces, line ends and decimal numbers must match the script exactly, since the two texts are
    // compared whole. A new field has to be added on both sides.
    ours << img.entryPoint << ' ' << img.subsystem << ' ' << img.dllCharacteristics << ' ' << img.sizeOfImage << ' '
         << img.imageBase << ' ' << img.relocations.size() << ' ' << img.importDescriptors << '\n';
    // Sections are compared in table order, which also checks that Parse keeps that order.
    for (const Section& s : img.sections)
      ours << s.name << ' ' << s.virtualAddress << ' ' << s.memorySize << ' ' << s.rawSize << ' ' << s.characteristics
           << '\n';
    EXPECT_EQ(ours.str(), theirs);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pe
