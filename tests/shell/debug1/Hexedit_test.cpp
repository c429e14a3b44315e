// hexedit end to end: the Shell image on the bench (with CPU I/O 2, which every source needs),
// key scripts typed at its prompt, the screen compared with screen files, and the bytes it
// wrote to files and disks compared byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "emu/vm/TestMachine.h"
#include "tools/testlib/Command.h"

namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string Grid(const emu::Screen& s) {
  std::string out = s.Text();
  out += "--\n";
  for (uint32_t row = 0; row < s.Rows(); ++row) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%02u", row);
    out += buf;
    for (uint32_t c = 0; c < s.Columns();) {
      uint32_t n = 1;
      while (c + n < s.Columns() && s.At(c + n, row).attr == s.At(c, row).attr) ++n;
      std::snprintf(buf, sizeof(buf), " %02x*%u", s.At(c, row).attr, n);
      out += buf;
      c += n;
    }
    out += "\n";
  }
  return out;
}

std::string Bytes(int n, int from = 0) {
  std::string s;
  for (int i = 0; i < n; ++i) s += char(from + i);
  return s;
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  while (n-- > 0) out += s;
  return out;
}

std::string Shell(const std::string& command) { return testlib::CommandOutput(command); }

class HexeditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("hexedit-test-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "fs");
  }
  void TearDown() override { fs::remove_all(dir_); }

  emu::TestRun Run(const std::string& keys, bool cpuIo = true, std::vector<std::string> disks = {}) {
    emu::VmOptions o;
    o.image = "Shell";
    o.args = "Shell.efi -nostartup -noversion";
    o.fsDirs = {(dir_ / "fs").string()};
    o.disks = std::move(disks);
    if (cpuIo) o.pciDumps = {std::string(FW_SOURCE_DIR) + "tests/shell/debug1/fixtures/small-machine.txt"};
    o.keysGiven = true;
    o.keys = "fs0:\n" + keys;
    return emu::RunTestMachine(o, FW_IMAGE_DIR);
  }

  static std::string Row(const emu::TestRun& r, uint32_t row) { return r.screen.RowText(row); }
  static std::string Status(const emu::TestRun& r) { return Row(r, r.screen.Rows() - 1); }

  static void Screen(const emu::TestRun& r, const std::string& name) {
    fs::path file = fs::path(SCREENS_DIR) / (name + ".txt");
    std::string grid = Grid(r.screen);
    if (std::getenv("UPDATE_SCREENS")) Write(file, grid);
    EXPECT_EQ(grid, Slurp(file)) << name << "\n" << r.screenText;
  }

  fs::path File(const char* name) { return dir_ / "fs" / name; }
  fs::path dir_;
};

// Sessions left open when the script ends: the screen is the editor's.
TEST_F(HexeditTest, ScreensOfEditingSessions) {
  struct Case {
    const char* name;
    std::string file;
    std::string keys;
    std::string status;  // how the status line starts
    uint32_t row;        // a row to check
    std::string text;    // how it starts
  } cases[] = {
      {"hexedit-layout", "AB\n\x7f" + Bytes(16, 0x41) + "\xe9", "", "  2 Lines Read", 2,
       "      10 4D 4E 4F 50 E9"},
      {"hexedit-digits", Bytes(3), "41", "", 1, "       0 41 01 02 "},
      {"hexedit-digit-high", Bytes(3), "4", "", 1, "       0 04 01 02 "},
      {"hexedit-append", "ab", "{end}7", "", 1, "       0 61 62 07"},
      {"hexedit-append-second", "ab", "{end}7f", "", 1, "       0 61 62 7F"},
      {"hexedit-cut", Bytes(32, 0x30), "{right}{right}{right}{right}{f4}{down}{left}{f5}{f6}", "", 1,
       "       0 30 31 32 33 44 45 46"},
      {"hexedit-select-end-before-start", Bytes(32), "{right}{right}{f4}{left}{f5}", "  Invalid Block End", 1,
       "       0 00 01"},
      {"hexedit-paste-before-first", Bytes(18, 0x40), "{down}{f4}{right}{f5}{f6}{up}{home}{f7}", "", 1,
       "       0 50 51 40 41"},
      {"hexedit-go-to-offset", Bytes(64), "{f1}10\n", "", 2, "      10 10 11"},
      {"hexedit-go-to-size", Bytes(64), "{f1}40\n", "  Invalid Offset", 1, "       0 00"},
      {"hexedit-open-memory-range", Bytes(4), "{f10}FFFFFFF0\n20\n", "  Invalid parameter", 1, "       0 00"},
      {"hexedit-enter-asks", Bytes(4), "{enter}", "Starting Offset:", 1, "       0 00"},
      {"hexedit-tab-asks", Bytes(4), "{tab}", "Block Device to Open:", 1, "       0 00"},
      {"hexedit-drag", Bytes(16, 0x61), "{mouse 30 0}{mouse-down}{mouse 60 0}{mouse-up}", "", 1, "       0 61"},
      {"hexedit-drag-back", Bytes(16, 0x61), "{mouse 30 0}{mouse-down}{mouse 60 0}{mouse -70 0}{mouse-up}", "", 1,
       "       0 61"},
      {"hexedit-help", Bytes(4), "{ctrl-e}", "", 16, "Use Ctrl-W to exit this help"},
      {"hexedit-exit-question", Bytes(4), "1{ctrl-q}", "Buffer modified. Save (Yes/No/Cancel) ?", 1, "       0 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(File("f.bin"), c.file);
    emu::TestRun r = Run("hexedit f.bin\n" + c.keys);
    EXPECT_EQ(Status(r).substr(0, c.status.size()), c.status) << Status(r);
    EXPECT_EQ(Row(r, c.row).substr(0, c.text.size()), c.text) << Row(r, c.row);
    Screen(r, c.name);
  }
}

bool Same(const fs::path& a, const fs::path& b) {
  return std::system(("cmp -s '" + a.string() + "' '" + b.string() + "'").c_str()) == 0;
}

TEST_F(HexeditTest, EditedFilesAreWrittenAsTheyLook) {
  struct Case {
    const char* name;
    std::string before, keys, after;
  } cases[] = {
      {"two-digits", Bytes(3), "41", std::string("\x41\x01\x02", 3)},
      {"append-on-empty-line", Bytes(16), "{down}7f", Bytes(16) + "\x7f"},
      {"new-line-after-16", Bytes(15), "{end}12", Bytes(15) + "\x12"},
      {"delete-and-backspace", "abcdef", "{right}{del}{right}{bs}", "adef"},
      {"backspace-joins-lines", Bytes(17, 0x41), "{down}{bs}", Bytes(15, 0x41) + "Q"},
      {"cut-and-paste", "0123456789", "{f4}{right}{right}{f5}{f6}{end}{f7}", "3456789012"},
      {"empty-file", "", "ab", "\xab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(File("f.bin"), c.before);
    Run("hexedit f.bin\n" + c.keys + "{ctrl-q}y");
    EXPECT_EQ(Slurp(File("f.bin")), c.after);
  }
  emu::TestRun r0;
  // Checked as a tool sees it, and a copy saved under another name matches byte for byte.
  Write(File("f.bin"), Bytes(20, 0x30));
  Run("hexedit f.bin\nff{ctrl-s}\n{f2}g.bin\n{ctrl-q}");
  EXPECT_EQ(Shell("xxd -l 4 -p '" + File("f.bin").string() + "'"), "ff313233\n");
  EXPECT_TRUE(Same(File("f.bin"), File("g.bin")));
  // A new file is made when it is saved, and only then.
  Run("hexedit n.bin\n12{ctrl-q}n");
  EXPECT_FALSE(fs::exists(File("n.bin")));
  Run("hexedit n.bin\n12{ctrl-s}\n{ctrl-q}");
  EXPECT_EQ(Slurp(File("n.bin")), "\x12");
  // A read-only file is not saved over.
  Write(File("r.bin"), "r");
  r0 = Run("attrib +r r.bin\nhexedit r.bin\n1{ctrl-s}\n");
  EXPECT_EQ(Status(r0).substr(0, 15), "  Access Denied");
  EXPECT_EQ(Slurp(File("r.bin")), "r");
  // Without a name: the first NewFile name not in use.
  Write(File("NewFile0.bin"), "0");
  emu::TestRun r = Run("hexedit\n34");
  EXPECT_EQ(Row(r, 0).substr(0, 26), "UEFI HEXEDIT NewFile1.bin ");
}

TEST_F(HexeditTest, ExitAnswers) {
  Write(File("e.bin"), "e");
  emu::TestRun r = Run("hexedit e.bin\n0{ctrl-q}c{ctrl-q}n");
  EXPECT_EQ(Slurp(File("e.bin")), "e");
  EXPECT_NE(r.screenText.find("FS0:\\>"), std::string::npos);
  Run("hexedit e.bin\n1{f3}y");
  EXPECT_EQ(Slurp(File("e.bin")), "\x51");
}

// A disk range read by mapping name, edited, and written back as the range it was.
TEST_F(HexeditTest, DiskBlocks) {
  fs::path disk = dir_ / "disk.img";
  Write(disk, Repeat(std::string(512, '\x11'), 8));
  // Edit the second block's first byte; a deleted byte leaves a zero at the end of the range.
  emu::TestRun r = Run("hexedit -d blk0 1 2\n42{right}{del}{ctrl-s}y{ctrl-q}", true, {disk.string()});
  EXPECT_EQ(Row(r, 0).find("Offset 1 | Size 2"), std::string::npos);  // the editor has left
  std::string after = Slurp(disk);
  std::string expected = Repeat(std::string(512, '\x11'), 8);
  expected[512] = '\x42';
  expected.erase(514, 1);
  expected.insert(1535, 1, '\0');
  EXPECT_EQ(after, expected);
  EXPECT_EQ(Shell("dd if='" + disk.string() + "' bs=512 skip=1 count=1 status=none | xxd -p -l 3"), "421111\n");
  // The title, the length warning and the "Dangerous" question.
  r = Run("hexedit -d blk0 7 1\n{del}", true, {disk.string()});
  EXPECT_NE(Row(r, 0).find("Offset 7 | Size 1"), std::string::npos) << Row(r, 0);
  EXPECT_EQ(Status(r).substr(0, 46), "  Disk/Mem Buffer Length should not be changed");
  Screen(r, "hexedit-disk-length");
  r = Run("hexedit -d blk0 7 1\n1{f2}", true, {disk.string()});
  EXPECT_EQ(Status(r), "Dangerous to save disk/mem buffer. Save (Yes/No/Cancel) ?");
  // The range must lie on the medium and hold at least one block; a count that would wrap
  // or overflow the size is refused too.
  for (const char* range : {"7 2", "8 1", "0 0", "2 FFFFFFFFFFFFFFFF", "0 8000000000000000"}) {
    SCOPED_TRACE(range);
    r = Run(std::string("hexedit -d blk0 ") + range + "\n", true, {disk.string()});
    EXPECT_NE(r.screenText.find("Invalid Offset + Size"), std::string::npos) << r.screenText;
  }
  r = Run("hexedit -d blk0 0 8\n", true, {disk.string()});
  EXPECT_EQ(Status(r).substr(0, 16), "  257 Lines Read");
  // Open Disk (Tab) from a file buffer; a range off the medium reads the file again and says why.
  Write(File("f.bin"), "abc");
  r = Run("hexedit f.bin\n{tab}blk0\n1\n2\n", true, {disk.string()});
  EXPECT_NE(Row(r, 0).find("blk0"), std::string::npos) << Row(r, 0);
  EXPECT_NE(Row(r, 0).find("Offset 1 | Size 2"), std::string::npos) << Row(r, 0);
  EXPECT_EQ(Row(r, 1).substr(0, 11), "       0 42");
  r = Run("hexedit f.bin\n{tab}blk0\n7\n2\n", true, {disk.string()});
  EXPECT_NE(Row(r, 0).find("f.bin"), std::string::npos) << Row(r, 0);
  EXPECT_EQ(Status(r).substr(0, 23), "  Invalid Offset + Size");
  // Open Memory (Enter) of an unmapped range: the file again, and the read's failure told.
  r = Run("hexedit f.bin\n{enter}10\n10\n", true, {disk.string()});
  EXPECT_NE(Row(r, 0).find("f.bin"), std::string::npos) << Row(r, 0);
  EXPECT_EQ(Status(r).substr(0, 20), "  Read Device Error!");
  EXPECT_EQ(Row(r, 1).substr(0, 11), "       0 61");
}

TEST_F(HexeditTest, ArgumentsAndStartFailures) {
  fs::create_directories(dir_ / "fs" / "sub");
  struct Case {
    const char* line;
    const char* message;
    bool cpuIo;
  } cases[] = {
      {"hexedit -d blk0 1\n", "hexedit: Too few arguments.", true},
      {"hexedit -d blk0 x 1\n", "hexedit: Missing argument for flag - '-d'", true},
      {"hexedit -d blk0 1 2 3\n", "hexedit: Too many arguments.", true},
      {"hexedit -f \"a|b\"\n", "hexedit: Invalid argument - 'a|b'", true},
      {"hexedit -m 1000\n", "hexedit: Too few arguments.", true},
      {"hexedit a b\n", "hexedit: Too many arguments.", true},
      {"hexedit -x\n", "hexedit: Unknown flag - '-x'", true},
      // A range past 4 GiB is refused, as Open Memory refuses it.
      {"hexedit -m 0x100000000 10\n", "hexedit: Invalid argument - '0x100000000'", true},
      // Start-up failures are told after the screen is cleared, each with its own message.
      {"hexedit f.bin\n", "MainEditor init failed on BufferImage init", false},
      {"hexedit sub\n", "Read error on file sub: Invalid Parameter", true},
      {"hexedit -d nodisk 0 1\n", "Cannot Find Device", true},
      {"hexedit -m 10 10\n", "Memory Specified Not Accessible", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    emu::TestRun r = Run(c.line, c.cpuIo);
    EXPECT_NE(r.log.find(c.message), std::string::npos) << r.log;
    EXPECT_EQ(r.screenText.find("UEFI HEXEDIT"), std::string::npos);
  }
  // Without CPU I/O 2: 48, then 76, then 77, and SHELL_UNSUPPORTED.
  emu::TestRun r = Run("hexedit f.bin\necho %lasterror%\n", false);
  size_t a = r.log.find("MainEditor init failed on BufferImage init");
  size_t b = r.log.find("hexedit: Initialization failed");
  size_t c = r.log.find("hexedit: Unknown editor error");
  ASSERT_NE(c, std::string::npos) << r.log;
  ASSERT_NE(a, std::string::npos) << r.log;
  // The last is told after the screen is cleared.
  EXPECT_NE(r.screenText.find("hexedit: Unknown editor error"), std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_NE(r.screenText.find("0x3"), std::string::npos) << r.screenText;
  // A directory is no memory shortage.
  r = Run("hexedit sub\n");
  EXPECT_EQ(r.screenText.find("Memory allocation"), std::string::npos) << r.screenText;
}

// Open File: Esc or a refused name leaves the buffer as it was, changes included; a failed
// read of another file reads the current one again.
TEST_F(HexeditTest, OpenFileKeepsTheBuffer) {
  Write(File("f.bin"), "abc");
  fs::create_directories(dir_ / "fs" / "sub");
  emu::TestRun r = Run("hexedit f.bin\n99{ctrl-o}n{esc}");
  EXPECT_EQ(Row(r, 1).substr(0, 11), "       0 99");
  r = Run("hexedit f.bin\n99{ctrl-o}nx>y\n");
  EXPECT_EQ(Row(r, 1).substr(0, 11), "       0 99");
  EXPECT_EQ(Status(r).substr(0, 19), "  Invalid File Name");
  r = Run("hexedit f.bin\n99{ctrl-o}nsub\n");
  EXPECT_EQ(Row(r, 1).substr(0, 11), "       0 61");
  EXPECT_NE(Status(r).find("Read error on file sub"), std::string::npos) << Status(r);
  Write(File("g.bin"), "xyz");
  r = Run("hexedit f.bin\n{ctrl-o}g.bin\n");
  EXPECT_NE(Row(r, 0).find("g.bin"), std::string::npos);
  EXPECT_EQ(Row(r, 1).substr(0, 11), "       0 78");
}

// Bytes removed behind a block shrink it: Cut then takes only bytes that are there, and a
// later Paste inserts exactly those.
TEST_F(HexeditTest, CutAfterDeletionsBehindTheBlock) {
  Write(File("f.bin"), "0123456789");
  // Cut "0", select 5..9 ("56789" now at 4..8), delete the last byte, cut, paste at the start.
  Run("hexedit f.bin\n{f4}{f5}{f6}{right}{right}{right}{right}{f4}{end}{left}{f5}{del}{f6}{home}{f7}{ctrl-q}y");
  EXPECT_EQ(Slurp(File("f.bin")), "56781234");
}

// A save that cannot complete leaves the file as it was.
TEST_F(HexeditTest, FailedSaveKeepsTheOriginal) {
  std::string original(6000, 'x');
  Write(File("f.bin"), original);
  emu::VmOptions o;
  o.image = "Shell";
  o.args = "Shell.efi -nostartup -noversion";
  o.fsDirs = {(dir_ / "fs").string()};
  o.fsCapacity = 3 * 4096;
  o.pciDumps = {std::string(FW_SOURCE_DIR) + "tests/shell/debug1/fixtures/small-machine.txt"};
  o.keysGiven = true;
  // Select everything and paste it twice: more than the volume holds beside the old file.
  o.keys = "fs0:\nhexedit f.bin\n{f4}{ctrl-g}176f\n{f5}{f6}{f7}{f7}{f7}{ctrl-s}\n";
  emu::TestRun r = emu::RunTestMachine(o, FW_IMAGE_DIR);
  EXPECT_EQ(Slurp(File("f.bin")), original);
  EXPECT_NE(Row(r, 0).find("Modified"), std::string::npos);
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "fs")) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
  // A replaced file keeps its attributes (less read-only), as edit keeps them.
  Write(File("h.bin"), "h");
  r = Run("attrib +h h.bin\nhexedit h.bin\n1{ctrl-s}\n{ctrl-q}attrib h.bin\n");
  EXPECT_EQ(Slurp(File("h.bin")), "\x81");
  EXPECT_NE(r.screenText.find(" H  "), std::string::npos) << r.screenText;
}

// Allocations failing anywhere in a session: no rule broken, the file whole, and a Paste that
// cannot grow the buffer says so and leaves the run going.
TEST_F(HexeditTest, FailingAllocations) {
  emu::VmOptions o;
  o.image = "Shell";
  o.args = "Shell.efi -nostartup -noversion";
  o.fsDirs = {(dir_ / "fs").string()};
  o.pciDumps = {std::string(FW_SOURCE_DIR) + "tests/shell/debug1/fixtures/small-machine.txt"};
  o.keysGiven = true;
  o.keys = "fs0:\nhexedit f.bin\n{f4}{f5}{f6}{f7}{f7}";
  const std::string original = Bytes(40);
  Write(File("f.bin"), original);
  const uint64_t total = emu::RunTestMachine(o, FW_IMAGE_DIR).allocations;
  emu::VmOptions before = o;
  before.keys = "fs0:\n";
  const uint64_t start = emu::RunTestMachine(before, FW_IMAGE_DIR).allocations;
  ASSERT_LT(start, total);
  bool told = false;
  for (uint64_t n = start; n <= total; ++n) {
    SCOPED_TRACE(n);
    o.failAlloc = n;
    emu::TestRun r = emu::RunTestMachine(o, FW_IMAGE_DIR);
    EXPECT_EQ(Slurp(File("f.bin")), original);
    told = told || r.screen.RowText(r.screen.Rows() - 1).find("Paste failed: out of memory") != std::string::npos;
  }
  EXPECT_TRUE(told);
}

}  // namespace
