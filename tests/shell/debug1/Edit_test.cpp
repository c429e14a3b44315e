// edit end to end: the Shell image on the bench with a volume over a temporary directory, key
// scripts typed at its prompt, the screen (characters and attributes) compared with screen
// files, and the files the editor wrote compared byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "emu/vm/TestMachine.h"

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

// The screen as text rows, then each row's attributes as runs ("07*80").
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

class EditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("edit-test-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the shell, goes to FS0: (unless Keys says otherwise) and types Keys.
  emu::TestRun Run(const std::string& keys, bool cd = true, uint64_t capacity = 0, std::array<uint64_t, 2> res = {8, 8}) {
    emu::VmOptions o;
    o.image = "Shell";
    o.args = "Shell.efi -nostartup -noversion -nomap";
    o.fsDirs = {dir_.string()};
    o.fsCapacity = capacity;
    o.pointerResolution = res;
    o.keysGiven = true;
    o.keys = (cd ? "fs0:\n" : "") + keys;
    return emu::RunTestMachine(o, FW_IMAGE_DIR);
  }

  static std::string Row(const emu::TestRun& r, uint32_t row) { return r.screen.RowText(row); }
  static std::string Status(const emu::TestRun& r) { return Row(r, r.screen.Rows() - 1); }

  // Compares the screen with screens/NAME.txt (UPDATE_SCREENS=1 writes it).
  static void Screen(const emu::TestRun& r, const std::string& name) {
    fs::path file = fs::path(SCREENS_DIR) / (name + ".txt");
    std::string grid = Grid(r.screen);
    if (std::getenv("UPDATE_SCREENS")) Write(file, grid);
    EXPECT_EQ(grid, Slurp(file)) << name << "\n" << r.screenText;
  }

  fs::path dir_;
};

std::string Lines(int n, const char* end = "\r\n") {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + end;
  return s;
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  while (n-- > 0) out += s;
  return out;
}

// Editing sessions left open when the script ends: the screen is the editor's.
TEST_F(EditTest, ScreensOfEditingSessions) {
  struct Case {
    const char* name;
    std::string file;  // f.txt before the session ("" with none: a new file)
    std::string keys;
    std::string status;  // how the status line starts
    uint32_t row;        // a text row to check
    std::string text;    // what it holds
  } cases[] = {
      {"edit-typing", "", "Hello, world{enter}second 100%", " 2,12", 2, "second 100%"},
      {"edit-enter-splits", "abcdef", "{right}{right}{right}{enter}", " 2,1", 2, "def"},
      {"edit-backspace-joins", "abc\r\ndef\r\nghi", "{down}{bs}", " 1,4", 1, "abcdef"},
      {"edit-delete-joins", "abc\r\ndef\r\nghi", "{down}{end}{del}", " 2,4", 2, "defghi"},
      {"edit-insert-overwrite", "abcdef", "X{ins}YZ{end}W", " 1,9", 1, "XYZcdefW"},
      {"edit-page-down", Lines(60), "{pgdn}{pgdn}{pgdn}", " 61,1", 14, "line 60"},
      {"edit-page-up", Lines(60), "{pgdn}{pgdn}{pgdn}{pgup}", " 38,1", 15, "line 38"},
      {"edit-scroll-down", Lines(60), Repeat("{down}", 23), " 24,1", 1, "line 2"},
      {"edit-scroll-up", Lines(60), "{pgdn}{up}", " 23,1", 1, "line 23"},
      {"edit-long-line", std::string(100, 'a') + "bcdefghij" + "\r\nshort", "{end}", " 1,110", 1,
       std::string(70, 'a') + "bcdefghij"},
      {"edit-search-find-next", "xx.xx\r\nfoo xx", "{ctrl-f}xx\nyy", "Find Next (Yes/No) ?", 2, "foo xx"},
      {"edit-search-not-found", "xx.xx\r\nfoo xx", "{ctrl-f}xx\nyyy", " 2,5       Search String Not Found", 1,
       "xx.xx"},
      {"edit-replace-y-n-all", "cat cat cat\r\ncat\r\ncat", "{ctrl-r}cat\ndog\nyynyyn{down}{home}{ctrl-r}cat\ndog\na",
       " 2,1", 2, "dog"},
      {"edit-replace-all-grows", "a a\r\na", "{ctrl-r}a\naa\na", " 1,1", 1, "aa aa"},
      {"edit-cut-paste", "one\r\ntwo\r\nthree", "{down}{ctrl-k}{ctrl-u}{ctrl-u}", " 2,1", 3, "two"},
      {"edit-cut-last-line", "one\r\ntwo", "{down}{ctrl-k}{ctrl-k}", " 2,1       Nothing to Cut", 2, ""},
      {"edit-go-to-line", Lines(30), "{ctrl-g}14\n{ctrl-g}a\n", " 10,1", 10, "line 10"},
      {"edit-go-to-line-0", Lines(30), "{f1}14\n{f1}0\n", " 14,1       No Such Line", 14, "line 14"},
      {"edit-file-type", "abc", "{f9}", " 1,1", 0, "UEFI EDIT f.txt                       UNICODE              Modified"},
      {"edit-file-type-f10-f11", "abc", "{f9}{f10}{f11}", " 1,1       Unknown Command", 0,
       "UEFI EDIT f.txt                       ASCII                Modified"},
      {"edit-help", std::string(78, 'w'), "{ctrl-e}", " 1,1", 15, "Use Ctrl-W to exit this help"},
      {"edit-help-left", "abc", "{ctrl-e}{ctrl-w}", " 1,1", 1, "abc"},
      {"edit-pointer-click", "abc\r\ndef\r\nghi", "{mouse 10 16}{mouse-down}{mouse-up}", " 2,3", 2, "def"},
      {"edit-save-question", "abc", "{f2}", "File to Save: [f.txt]", 1, "abc"},
      {"edit-exit-question", "abc", "x{ctrl-q}", "File modified. Save (Yes/No/Cancel) ?", 1, "xabc"},
      {"edit-exit-cancel", "abc", "x{ctrl-q}c", " 1,2", 1, "xabc"},
      {"edit-percent", "100% a%Hb%N", "", " 1,1       1 Lines Read", 1, "100% a%Hb%N"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "f.txt");
    if (!c.file.empty()) Write(dir_ / "f.txt", c.file);
    emu::TestRun r = Run("edit f.txt\n" + c.keys);
    EXPECT_EQ(Status(r).substr(0, c.status.size()), c.status) << Status(r);
    EXPECT_EQ(Row(r, c.row), c.text);
    Screen(r, c.name);
  }
}

bool Same(const fs::path& a, const fs::path& b) {
  return std::system(("cmp -s '" + a.string() + "' '" + b.string() + "'").c_str()) == 0;
}

// Saved under another name unchanged, the file comes back byte for byte.
TEST_F(EditTest, SavedFilesKeepTheirBytes) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"crlf", "abc\r\ndef"},
      {"final-lf", "a\nb\n"},
      {"mixed", "a\rb\nc\n\rd"},
      {"empty", ""},
      {"one-byte", "x"},
      {"nul-and-percent", std::string("a\0b%N\r\n", 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(dir_ / "f.txt", c.bytes);
    fs::remove(dir_ / "g.txt");
    Run("edit f.txt\n{f2}g.txt\n{ctrl-q}");
    EXPECT_TRUE(Same(dir_ / "g.txt", dir_ / "f.txt")) << Slurp(dir_ / "g.txt");
  }
  // UTF-16 with its byte-order mark, as iconv writes it.
  Write(dir_ / "in.txt", "h\xc3\xa9llo\r\nw\xc3\xb6rld \xe2\x9c\x93\r\n");
  ASSERT_EQ(std::system(("iconv -f UTF-8 -t UTF-16 '" + (dir_ / "in.txt").string() + "' > '" + (dir_ / "f.txt").string() +
                         "'").c_str()),
            0);
  ASSERT_EQ(Slurp(dir_ / "f.txt").substr(0, 2), "\xff\xfe");
  fs::remove(dir_ / "g.txt");
  emu::TestRun r = Run("edit f.txt\n{ctrl-s}g.txt\n{ctrl-q}");
  EXPECT_TRUE(Same(dir_ / "g.txt", dir_ / "f.txt"));
  EXPECT_EQ(Row(r, 0).find("UNICODE"), std::string::npos);  // the editor has left
}

TEST_F(EditTest, EditedFilesAreWrittenAsTheyLook) {
  struct Case {
    const char* name;
    std::string before, keys, after;
  } cases[] = {
      // A split line has no ending of its own: it is written with the one above it.
      {"split-takes-ending-above", "a\nbc", "{down}{right}{enter}", "a\nb\nc"},
      {"split-default-crlf", "abc", "{right}{enter}", "a\r\nbc"},
      {"typed-insert-overwrite", "abcdef", "X{ins}YZ{end}W", "XYZcdefW"},
      {"tab-inserts-nothing", "ab", "{tab}x", "xab"},
      {"backspace-delete-join", "ab\r\ncd\r\nef", "{down}{bs}{end}{del}", "abcdef"},
      {"cut-paste", "one\r\ntwo\r\nthree\r\n", "{down}{ctrl-k}{down}{ctrl-u}", "one\r\nthree\r\ntwo\r\n"},
      {"replace-all-empty", "a-b-c\r\n-", "{ctrl-r}-\n\na", "abc\r\n"},
      // To ASCII, a character above 0xFF keeps its low 8 bits.
      {"to-ascii", std::string("\xff\xfe" "a\x00\x13\x27", 6), "{f9}", "a\x13"},
      {"to-unicode", "ab", "{ctrl-t}", std::string("\xff\xfe" "a\x00" "b\x00", 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(dir_ / "f.txt", c.before);
    Run("edit f.txt\n" + c.keys + "{ctrl-q}y");
    EXPECT_EQ(Slurp(dir_ / "f.txt"), c.after);
  }
}

TEST_F(EditTest, SaveAsExitAndNewFiles) {
  // Save under another name that exists: asked, and written on Y only.
  Write(dir_ / "a.txt", "aaa");
  Write(dir_ / "b.txt", "bbb");
  emu::TestRun r = Run("edit a.txt\n{f2}b.txt\n");
  EXPECT_EQ(Status(r), "File exists. Overwrite (Yes/No/Cancel) ?");
  Screen(r, "edit-overwrite-question");
  Run("edit a.txt\nx{f2}b.txt\nn{ctrl-q}n");
  EXPECT_EQ(Slurp(dir_ / "b.txt"), "bbb");
  r = Run("edit a.txt\nx{f2}b.txt\ny");
  EXPECT_EQ(Slurp(dir_ / "b.txt"), "xaaa");
  EXPECT_EQ(Slurp(dir_ / "a.txt"), "aaa");
  EXPECT_EQ(Row(r, 0).substr(0, 20), "UEFI EDIT b.txt     ");  // the buffer took the name
  EXPECT_EQ(Status(r).substr(0, 30), " 1,2       1 Lines Wrote      ");
  // The buffer's own name in other case is the same file: saved without a question.
  r = Run("edit a.txt\ny{f2}A.TXT\n");
  EXPECT_EQ(Status(r).substr(0, 30), " 1,2       1 Lines Wrote      ");

  // Exit: C goes back, N leaves the file, Y saves it.
  Write(dir_ / "e.txt", "e");
  r = Run("edit e.txt\nx{ctrl-q}cy{ctrl-q}n");
  EXPECT_EQ(Slurp(dir_ / "e.txt"), "e");
  EXPECT_NE(r.screenText.find("FS0:\\>"), std::string::npos);
  Run("edit e.txt\nz{f3}y");
  EXPECT_EQ(Slurp(dir_ / "e.txt"), "ze");

  // A new file is made only when saved; the default name skips names in use.
  Write(dir_ / "NewFile0.txt", "0");
  r = Run("edit\nabc");
  EXPECT_EQ(Row(r, 0).substr(0, 23), "UEFI EDIT NewFile1.txt ");
  EXPECT_EQ(Row(r, 0).find("UNICODE"), 38u);
  EXPECT_FALSE(fs::exists(dir_ / "NewFile1.txt"));
  r = Run("edit \"a|b\"\n");
  EXPECT_EQ(Row(r, 0).substr(0, 23), "UEFI EDIT NewFile1.txt ");
  Run("edit n.txt\nnew{ctrl-q}n");
  EXPECT_FALSE(fs::exists(dir_ / "n.txt"));
  Run("edit n.txt\nnew{ctrl-s}\n{ctrl-q}");
  EXPECT_EQ(Slurp(dir_ / "n.txt"), std::string("\xff\xfe" "n\0e\0w\0", 8));
}

TEST_F(EditTest, FilesItCannotEdit) {
  Write(dir_ / "odd.txt", "\xff\xfe" "a");
  fs::create_directories(dir_ / "sub");
  struct Case {
    const char* line;
    const char* message;
  } cases[] = {
      {"edit odd.txt\n", "edit: File Format Wrong"},
      {"edit sub\n", "edit: Directory Can Not Be Edited"},
      {"edit a b\n", "edit: Too many arguments."},
      {"edit -x\n", "edit: Unknown flag - '-x'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    emu::TestRun r = Run(c.line);
    // Told at the prompt, on a cleared screen.
    EXPECT_NE(r.screenText.find(c.message), std::string::npos) << r.screenText;
    EXPECT_EQ(r.screenText.find("UEFI EDIT"), std::string::npos);
  }
  // Open File of a file that cannot be read reads the current one again and says why.
  Write(dir_ / "f.txt", "keep");
  emu::TestRun r = Run("edit f.txt\n{ctrl-o}odd.txt\n");
  EXPECT_EQ(Status(r).substr(0, 28), " 1,1       File Format Wrong");
  EXPECT_EQ(Row(r, 1), "keep");
  r = Run("edit f.txt\n{ctrl-o}x>y\n");
  EXPECT_EQ(Status(r).substr(0, 28), " 1,1       Invalid File Name");
  // A read-only file is shown but neither changed nor saved over.
  r = Run("attrib +r f.txt\nedit f.txt\nx");
  EXPECT_EQ(Status(r).substr(0, 45), " 1,1       Read Only File Can Not Be Modified");
  EXPECT_EQ(Row(r, 0), "UEFI EDIT f.txt                       ASCII     ReadOnly");
  r = Run("attrib +r f.txt\nedit f.txt\n{ctrl-k}{f9}{ctrl-s}\n");
  EXPECT_EQ(Status(r).substr(0, 24), " 1,1       Access Denied");
  EXPECT_EQ(Row(r, 1), "keep");
  EXPECT_EQ(Slurp(dir_ / "f.txt"), "keep");
}

// A save that cannot complete leaves the file as it was: the new text goes to a file of its
// own first, and the old one is replaced only once that is written and closed.
TEST_F(EditTest, FullVolumeKeepsTheOriginal) {
  std::string original = std::string(3000, 'x') + "\r\n" + std::string(3000, 'y');
  Write(dir_ / "f.txt", original);
  // Three 4 KiB clusters: the old file takes two; four more long lines fit in neither case.
  emu::TestRun r = Run("edit f.txt\n{ctrl-k}{ctrl-u}{ctrl-u}{ctrl-u}{ctrl-u}{ctrl-s}\n", true, 3 * 4096);
  EXPECT_EQ(Slurp(dir_ / "f.txt"), original);
  // Through its control key the failure is told as through F2.
  EXPECT_EQ(Status(r).substr(0, 32), " 1,1       Disk Error. Try Again");
  EXPECT_NE(Row(r, 0).find("Modified"), std::string::npos);
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir_)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);  // no half-written file left beside it
}

// A line longer than the 2 MiB write cache goes out in pieces.
TEST_F(EditTest, LineLongerThanTheWriteCache) {
  std::string line(3 * 1024 * 1024 + 5, 'q');
  Write(dir_ / "f.txt", line + "\r\nend");
  Run("edit f.txt\nA{ctrl-s}\n{ctrl-q}");
  EXPECT_TRUE(Slurp(dir_ / "f.txt") == "A" + line + "\r\nend");
}

// Joining lines copies by size: a NUL inside a line loses nothing, and the joined line's
// room is what it holds, so typing on grows it in time.
TEST_F(EditTest, JoinKeepsNulsAndRoom) {
  Write(dir_ / "f.txt", std::string("ab\0cd\r\nef", 9));
  Run("edit f.txt\n{end}Z{del}12345678901234567890{ctrl-s}\n{ctrl-q}");
  EXPECT_EQ(Slurp(dir_ / "f.txt"), std::string("ab\0cdZ12345678901234567890ef", 28));
}

// Without a current directory the editor works in the root of the mapping "path" starts with.
TEST_F(EditTest, DefaultDirectoryIsTheRootOfPathsFirstMapping) {
  emu::TestRun r = Run("edit x.txt\nhere{ctrl-s}\n{ctrl-q}", false);
  EXPECT_EQ(Slurp(dir_ / "x.txt"), std::string("\xff\xfe" "h\0e\0r\0e\0", 10));
  EXPECT_NE(r.screenText.find("FS0:\\>"), std::string::npos);
}

// Allocations failing anywhere in a session: no rule broken, no crash, the file whole, nothing
// left beside it, and a run that ends for memory says so.
TEST_F(EditTest, FailingAllocations) {
  const std::string keys = "edit f.txt\nxy{enter}{ctrl-k}{ctrl-u}{ctrl-f}d\nn{ctrl-r}d\nD\na{ctrl-s}\n{ctrl-q}";
  emu::VmOptions o;
  o.image = "Shell";
  o.args = "Shell.efi -nostartup -noversion -nomap";
  o.fsDirs = {dir_.string()};
  o.keysGiven = true;
  o.keys = "fs0:\n" + keys;
  Write(dir_ / "f.txt", "abc\r\ndef\r\n");
  const uint64_t total = emu::RunTestMachine(o, FW_IMAGE_DIR).allocations;
  const std::string saved = Slurp(dir_ / "f.txt");
  ASSERT_EQ(saved, "xy\r\nabc\r\nDef\r\n");
  emu::VmOptions before = o;
  before.keys = "fs0:\n";
  const uint64_t start = emu::RunTestMachine(before, FW_IMAGE_DIR).allocations;
  ASSERT_LT(start, total);
  bool told = false;
  // Each allocation of the editor's start, then every fifth of the session.
  for (uint64_t n = start; n <= total; n += n < start + 80 ? 1 : 5) {
    SCOPED_TRACE(n);
    Write(dir_ / "f.txt", "abc\r\ndef\r\n");
    o.failAlloc = n;
    emu::TestRun r = emu::RunTestMachine(o, FW_IMAGE_DIR);
    std::string now = Slurp(dir_ / "f.txt");
    // A key whose line cannot grow is dropped, so a save may hold less than was typed, but
    // never a file cut short.
    EXPECT_TRUE(now == "abc\r\ndef\r\n" || (now.size() > 8 && now.substr(now.size() - 4) == "ef\r\n")) << now;
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir_)) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
    told = told || r.screenText.find("edit: Memory allocation was not successful.") != std::string::npos;
  }
  EXPECT_TRUE(told);
}

TEST_F(EditTest, PointerAxesAndScrolledClicks) {
  Write(dir_ / "f.txt", "abcdefgh\r\n" + std::string(100, 'a') + "bcdefghij\r\nz");
  // An axis of resolution 0 is not reported: it moves nothing (the other one still does).
  emu::TestRun r = Run("edit f.txt\n{mouse 5000 16}{mouse-down}{mouse-up}", true, 0, {0, 8});
  EXPECT_EQ(Status(r).substr(0, 5), " 2,1 ");
  // A movement far past the screen's edge stops at the edge.
  r = Run("edit f.txt\n{mouse 2000000000 -2000000000}{mouse 0 16}{mouse-down}{mouse-up}");
  EXPECT_EQ(Status(r).substr(0, 6), " 2,80 ");
  // A click in a view scrolled sideways lands on the character under the pointer.
  r = Run("edit f.txt\n{down}{end}{mouse 40 16}{mouse-down}{mouse-up}");
  EXPECT_EQ(Status(r).substr(0, 6), " 2,39 ");
  Screen(r, "edit-pointer-scrolled");
}

}  // namespace
