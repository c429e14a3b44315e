/*
 * Checks the image rules, the map rules and the pecheck command. Image cases start from
 * MinimalImage, change the builder before Build or the bytes after it, and expect either no
 * problem or exactly one containing the given words. Map cases append a tail to a shared map head
 * and judge CheckMap the same way. The last test writes such files to a temporary directory, runs
 * the program on them and looks at exit status and output.
 */
#include "tools/pecheck/PeCheck.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>

#include "tools/pe/PeImage.h"
#include "tools/pe/testing/PeBuilder.h"

namespace pecheck {
namespace {

using pe::testing::Layout;
using pe::testing::MinimalImage;
using pe::testing::PeBuilder;

// The address .text has at the preferred base in MinimalImage's layout.
constexpr uint64_t kTextAddress = 0x140001000;

// Leaves the same eight bytes in .data+8 that the fixup would have produced, but without a
// relocation entry for them. This relies on that fixup being the last in MinimalImage's list and
// on .text being at RVA 0x1000.
void PutAddressInData(PeBuilder& b) {
  b.fixups.pop_back();  // the one for .data+8
  for (int i = 0; i < 8; ++i) b.sections[1].data[8 + i] = uint8_t(kTextAddress >> (8 * i));
}

TEST(PeCheck, ImageRules) {
  struct Case {
    const char* what;
    std::function<void(PeBuilder&)> build;
    std::function<void(std::vector<uint8_t>&, const Layout&)> patch;
    int subsystem;
    const char* expected;  // nullptr: passes
  };
  // A null build or patch means no change at that stage. Patches alter a field in the finished
  // file and leave its layout alone. The HIGHLOW case rewrites the first entry after the 8-byte
  // block header, turning type 10 into 3 at the same offset; that entry belongs to .text, which
  // the address scan skips, so no second problem appears. 0x22F is the builder's default 0x22E
  // with the stripped bit set.
  const Case cases[] = {
      {"good", nullptr, nullptr, 10, nullptr},
      {"empty import terminator", [](PeBuilder& b) { b.imports = pe::testing::Imports::EmptyTerminator; }, nullptr, 10, nullptr},
      {"no addresses, no .reloc", [](PeBuilder& b) {
         // With no fixups Build adds no .reloc, and the replacement code has no address operand
         // that would need one.
         b.fixups.clear();
         b.sections[0].data = {0x31, 0xC0, 0xC3};
       }, nullptr, 10, nullptr},
      {"W+X forced by small alignment", [](PeBuilder& b) {
         // Three section headers end at 328 + 3 * 40 = 0x1C0, already a multiple of 0x20, so .text
         // starts at RVA 0x1C0 and no section begins on a page of its own.
         b.sectionAlignment = b.fileAlignment = 0x20;
         b.sections[0].characteristics |= pe::kScnMemWrite;
       }, nullptr, 10, nullptr},
      {"wrong subsystem", nullptr, nullptr, 11, "subsystem 10, expected 11"},
      {"entry in .data", [](PeBuilder& b) { b.entrySection = 1; }, nullptr, 10, "not in an executable section"},
      {"imports", [](PeBuilder& b) { b.imports = pe::testing::Imports::OneModule; }, nullptr, 10, "imports from 1 module"},
      {"address not relocated", PutAddressInData, nullptr, 10, "1 absolute address(es) without a base relocation, first at RVA 0x2008"},
      {"address and no .reloc", [](PeBuilder& b) {
         // This must come before clear(), because it pops a fixup and popping an empty vector is
         // undefined. Clearing then drops the fixup in .text as well, which adds no problem since
         // executable sections are not scanned.
         PutAddressInData(b);
         b.fixups.clear();
       }, nullptr, 10, "(no relocation directory)"},
      {"writable code", [](PeBuilder& b) { b.sections[0].characteristics |= pe::kScnMemWrite; }, nullptr, 10,
       "section .text is both writable and executable"},
      {"HIGHLOW relocation", nullptr, [](auto& f, auto& l) { pe::testing::Put16(f, l.sectionRaw[l.relocSection] + 8, 0x3002); },
       10, "relocation type 3"},
      {"relocations stripped", nullptr, [](auto& f, auto& l) { pe::testing::Put16(f, l.peOffset + 22, 0x22F); }, 10,
       "relocations stripped"},
      {"PE32", nullptr, [](auto& f, auto& l) { pe::testing::Put16(f, l.optionalOffset, 0x10B); }, 10,
       "not a valid PE32+ x86-64 image: optional header is not PE32+"},
      {"i386", nullptr, [](auto& f, auto& l) { pe::testing::Put16(f, l.peOffset + 4, 0x14C); }, 10,
       "not a valid PE32+ x86-64 image: machine is not x86-64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PeBuilder b = MinimalImage();
    if (c.build) c.build(b);
    Layout l;
    // The layout is taken from the same Build call, so the patch finds its fields even when the
    // case changed alignments or sections.
    std::vector<uint8_t> f = b.Build(&l);
    if (c.patch) c.patch(f, l);
    std::vector<std::string> problems = CheckImage(f.data(), f.size(), {c.subsystem});
    if (!c.expected) {
      // The streamed text is evaluated only when the expectation fails, so front() is not called
      // on an empty vector.
      EXPECT_TRUE(problems.empty()) << problems.front();
      continue;
    }
    // Exactly one problem is required, so a fault that also trips an unrelated rule fails the
    // case. ASSERT leaves the test here, which protects the index below.
    ASSERT_EQ(problems.size(), 1u) << (problems.empty() ? "" : problems[0] + " / " + problems.back());
    EXPECT_NE(problems[0].find(c.expected), std::string::npos) << problems[0];
  }
}

// The head must itself give no failures. It holds near misses: a non-empty .ctors among the
// discarded sections, before the memory map heading, and a *(.ctors) pattern line without a size.
// It ends in a newline so that a tail starts in column 0.
constexpr const char* kMapHead =
    "Discarded input sections\n\n"
    " .ctors         0x0000000000000000        0x8 dropped.o\n\n"
    "Memory Configuration\n\nName             Origin             Length             Attributes\n\n"
    "Linker script and memory map\n\n"
    ".text           0x0000000140001000      0x200\n"
    " *(.text)\n"
    " .text          0x0000000140001000       0x40 main.o\n"
    "                0x0000000140001050        0x4 LONG 0xffffffffffffffff\n"
    " *(.ctors)\n";

TEST(PeCheck, MapRules) {
  struct Case {
    const char* what;
    const char* tail;
    const char* expected;
  };
  // The .CRT line starts in column 0 and is passed over as an output section although its size is
  // 8. The wrapped case puts address and size on the line after the name.
  const Case cases[] = {
      {"none", " *(SORT_BY_NAME(.ctors.*))\n", nullptr},
      {"empty .ctors", " .ctors         0x0000000140001058        0x0 a.o\n", nullptr},
      {"output section .CRT", ".CRT            0x0000000140008000        0x8\n", nullptr},
      {".ctors", " .ctors         0x0000000140001058        0x8 a.o\n", "(.ctors, 0x8 bytes) from a.o"},
      {"wrapped .init_array", " .init_array.00099\n                0x0000000140001058       0x10 b.o\n",
       "(.init_array.00099, 0x10 bytes) from b.o"},
      {".CRT$XCU", " .CRT$XCU       0x0000000140008000        0x8 c.o\n", "(.CRT$XCU, 0x8 bytes) from c.o"},
      {"not a constructor", " .ctorsx        0x0000000140001058        0x8 a.o\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> problems = CheckMap(std::string(kMapHead) + c.tail);
    if (!c.expected) {
      EXPECT_TRUE(problems.empty()) << problems.front();
      continue;
    }
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find(c.expected), std::string::npos) << problems[0];
  }
}

// The command itself: exit status, one line per failure, silence on success.
TEST(PeCheck, Command) {
  // The process id keeps test processes running at the same time out of each other's files.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("pecheck_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const char* name, const std::string& bytes) {
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before its path is handed out.
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  };
  std::vector<uint8_t> good = MinimalImage().Build();
  PeBuilder writableCode = MinimalImage();
  writableCode.sections[0].characteristics |= pe::kScnMemWrite;
  std::vector<uint8_t> bad = writableCode.Build();
  std::string goodPath = write("good.efi", std::string(good.begin(), good.end()));
  std::string badPath = write("bad.efi", std::string(bad.begin(), bad.end()));
  std::string mapPath = write("bad.map", std::string(kMapHead) + " .ctors         0x0000000140001058        0x8 a.o\n");

  // Standard error is merged into the output, so an empty string means silence on both streams.
  // The command passes through a shell, so paths must not contain blanks or shell characters. The
  // result is the exit status, or -1 if the program did not exit normally.
  auto run = [](const std::string& args, std::string* output) {
    FILE* p = popen((std::string(PECHECK_PATH) + " " + args + " 2>&1").c_str(), "r");
    char buf[512];
    output->clear();
    while (fgets(buf, sizeof buf, p)) *output += buf;
    // pclose waits for the program and returns a wait status, from which the exit code still has
    // to be extracted.
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  std::string out;
  EXPECT_EQ(run("--subsystem 10 " + goodPath, &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(run("-v " + goodPath, &out), 0);
  EXPECT_EQ(out, goodPath + ": ok\n");
  // The map and the first image already fail here, and the last image must still be reported: a
  // failure does not end the run.
  EXPECT_EQ(run("--subsystem 11 --map " + mapPath + " " + goodPath + " " + badPath, &out), 1);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4) << out;  // map; subsystem twice; W+X
  EXPECT_NE(out.find(mapPath + ": global constructors"), std::string::npos) << out;
  EXPECT_NE(out.find(badPath + ": section .text is both writable and executable"), std::string::npos) << out;
  // A file that cannot be read counts as a failed check with status 1, while a malformed option
  // gives 2.
  EXPECT_EQ(run((dir / "missing.efi").string(), &out), 1);
  EXPECT_EQ(run("--subsystem x " + goodPath, &out), 2);
  // The checks above are all EXPECT, so this cleanup is reached even after one of them fails.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pecheck
