// The Shell image end to end: keys typed at the prompt, the screen read back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "emu/vm/TestMachine.h"

namespace {

namespace fs = std::filesystem;

class ShellLsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("shell-ls-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "sub" / "deep");
    Write("a.txt", "hello\n");
    Write("b.txt", "hi\n");
    Write("big.bin", std::string(2000, 'x'));
    Write("prog.EFI", "");
    Write("sub/c.txt", "c");
    Write("sub/deep/d.txt", "dd");
    chmod((root_ / "b.txt").c_str(), 0444);
  }
  void TearDown() override { fs::remove_all(root_); }
  void Write(const std::string& name, const std::string& text) { std::ofstream(root_ / name) << text; }

  emu::TestRun Run(const std::string& keys) {
    emu::VmOptions o;
    o.image = "Shell";
    o.args = "Shell.efi -nostartup";  // no countdown to take the first key typed
    o.fsDirs = {root_.string()};
    o.keysGiven = true;
    o.keys = keys;
    o.mode = 1;  // 80x50: room for the listings
    return emu::RunTestMachine(o, FW_IMAGE_DIR);
  }
  fs::path root_;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(ShellLsTest, ListsDirectoryWithSizesAttributesAndTotals) {
  emu::TestRun r = Run("fs0:\nls\n");
  EXPECT_TRUE(Has(r.screenText, "Directory of: FS0:\\")) << r.screenText;
  EXPECT_TRUE(Has(r.screenText, "2,000  big.bin")) << r.screenText;
  EXPECT_TRUE(Has(r.screenText, " r           3  b.txt")) << r.screenText;
  EXPECT_TRUE(Has(r.screenText, "<DIR>             0  sub")) << r.screenText;
  EXPECT_TRUE(Has(r.screenText, "          4 File(s)       2,009 bytes\n          1 Dir(s)")) << r.screenText;
  // The prompt follows the current directory.
  EXPECT_TRUE(Has(r.screenText, "FS0:\\> ls")) << r.screenText;
}

TEST_F(ShellLsTest, ColoursNamesByKind) {
  emu::TestRun r = Run("fs0:\nls\n");
  // Find the row of each name and check the attribute of its first letter.
  auto attrOf = [&](const std::string& name) -> int {
    for (uint32_t row = 0; row < 50; ++row) {
      std::string line;
      for (uint32_t col = 0; col < 80; ++col) line += static_cast<char>(r.screen.At(col, row).ch);
      size_t at = line.find("  " + name);
      if (at != std::string::npos && line.find(':') < at) return r.screen.At(static_cast<uint32_t>(at + 2), row).attr & 0x0F;
    }
    return -1;
  };
  EXPECT_EQ(attrOf("prog.EFI"), 0x0A);
  EXPECT_EQ(attrOf("sub"), 0x09);
  EXPECT_EQ(attrOf("a.txt"), 0x07);
}

// Output into a file is written without colours, its pieces gathered: the file holds exactly
// the text the screen shows, nothing lost, doubled or reordered.
TEST_F(ShellLsTest, ListingIntoAFileIsTheScreensText) {
  // A directory two down: making out.txt changes the time of FS0:\ only, which neither of its
  // "." and ".." lines shows.
  emu::TestRun r = Run("fs0:\nls sub\\deep\nls sub\\deep > fs0:\\out.txt\n");
  std::ifstream in(root_ / "out.txt", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto tidy = [](const std::string& text) {  // lines without trailing blanks or carriage returns
    std::string out, line;
    for (char c : text + "\n") {
      if (c == '\r') continue;
      if (c != '\n') {
        line += c;
        continue;
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out += line + "\n";
      line.clear();
    }
    return out;
  };
  std::string file;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    unsigned c = static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (c != 0xFEFF) file += static_cast<char>(c);
  }
  const std::string& s = r.screenText;
  const std::string command = "FS0:\\> ls sub\\deep\n";
  size_t start = s.find(command);
  ASSERT_NE(start, std::string::npos) << s;
  start += command.size();
  size_t end = s.find("FS0:\\>", start);
  ASSERT_NE(end, std::string::npos) << s;
  EXPECT_TRUE(Has(file, "d.txt")) << file;
  EXPECT_EQ(tidy(file), tidy(s.substr(start, end - start)));
}

TEST_F(ShellLsTest, RecursiveWildcardAndSubdirectory) {
  emu::TestRun r = Run("fs0:\nls -r *.txt\nls FS0:\\sub\n");
  const std::string& s = r.screenText;
  size_t top = s.find("Directory of: FS0:\\\n");
  size_t sub = s.find("Directory of: FS0:\\sub\\\n");
  size_t deep = s.find("Directory of: FS0:\\sub\\deep\\\n");
  ASSERT_NE(top, std::string::npos) << s;
  ASSERT_NE(sub, std::string::npos) << s;
  ASSERT_NE(deep, std::string::npos) << s;
  EXPECT_LT(top, sub);  // pre-order
  EXPECT_LT(sub, deep);
  EXPECT_TRUE(Has(s, "2  d.txt")) << s;
  EXPECT_FALSE(Has(s.substr(0, s.find("ls FS0:")), "big.bin")) << s;
  // ls FS0:\sub lists the directory itself, with . and ..
  EXPECT_TRUE(Has(s.substr(s.find("ls FS0:\\sub")), "<DIR>             0  ..")) << s;
}

TEST_F(ShellLsTest, StandardFormatOutput) {
  emu::TestRun r = Run("fs0:\nls -sfo\n");
  const std::string& s = r.log;
  EXPECT_TRUE(Has(s, "ShellCommand,\"ls\"\n")) << s;
  EXPECT_TRUE(Has(s, "VolumeInfo,\"VOLUME\",\"67108864\",\"FALSE\",")) << s;
  EXPECT_TRUE(Has(s, "FileInfo,\"FS0:\\b.txt\",\"3\",\"4096\",\"ar\",")) << s;
  EXPECT_TRUE(Has(s, "FileInfo,\"FS0:\\sub\",\"0\",\"0\",\"d\",")) << s;
  EXPECT_FALSE(Has(s, "File(s)")) << s;
  EXPECT_FALSE(Has(s, "Directory of")) << s;
}

// An argument beginning with '\\' is taken from the root of the current mapping.
TEST_F(ShellLsTest, ArgumentFromTheRootOfTheMapping) {
  emu::TestRun r = Run("fs0:\ncd sub\nls \\\nls \\sub\\deep\nls \\*.bin\n");
  const std::string& s = r.screenText;
  size_t root = s.find("Directory of: FS0:\\\n");
  ASSERT_NE(root, std::string::npos) << s;
  EXPECT_TRUE(Has(s.substr(root), "2,000  big.bin")) << s;
  EXPECT_TRUE(Has(s, "Directory of: FS0:\\sub\\deep\\\n")) << s;
  EXPECT_TRUE(Has(s, "2  d.txt")) << s;
  EXPECT_FALSE(Has(s, "File Not Found")) << s;
  EXPECT_FALSE(Has(s, "1  c.txt")) << s;  // sub itself is never listed
}

TEST_F(ShellLsTest, MissingFileSetsLastError) {
  // lasterror is read back through variable expansion on the next line.
  emu::TestRun r = Run("fs0:\nls nothere\nls %lasterror%\n");
  EXPECT_TRUE(Has(r.screenText, "ls: File Not Found - 'FS0:\\nothere'")) << r.screenText;
  EXPECT_TRUE(Has(r.screenText, "ls: File Not Found - 'FS0:\\0xE'")) << r.screenText;
}

TEST_F(ShellLsTest, BadInputMessages) {
  struct Case {
    const char* line;
    const char* shows;
  } cases[] = {
      {"ls -x", "ls: Unknown flag - '-x'"},
      {"ls -ax", "ls: Invalid argument - '-ax'"},
      {"ls a b", "ls: Too many arguments."},
      {"fs9:", "'fs9:' is not a valid mapping."},
      {"bogus", "'bogus' is not recognized as an internal or external command"},
      {"ls", "ls: Current directory not specified."},
  };
  for (const Case& c : cases) {
    // The last case runs before any drive is chosen.
    std::string keys = std::string(c.line) == "ls" ? "ls\n" : std::string("fs0:\n") + c.line + "\n";
    emu::TestRun r = Run(keys);
    EXPECT_TRUE(Has(r.screenText, c.shows)) << c.line << "\n" << r.screenText;
  }
}

TEST_F(ShellLsTest, CommentsAliasesAndHiddenFilter) {
  emu::TestRun r = Run("fs0:\ndir sub # ls big.bin\nls -ad\n");
  EXPECT_TRUE(Has(r.screenText, "1  c.txt")) << r.screenText;       // "dir" is the built-in alias of ls
  EXPECT_FALSE(Has(r.screenText, "2,000  big.bin")) << r.screenText;  // the comment never ran
  EXPECT_TRUE(Has(r.screenText, "          0 File(s)           0 bytes\n          1 Dir(s)")) << r.screenText;
}

}  // namespace
