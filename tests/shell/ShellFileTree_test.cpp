// cp, mv, rm, mkdir, cd, map, vol and attrib end to end: keys at the prompt, results read back
// from the host directories behind the volumes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "emu/vm/TestMachine.h"

namespace {

namespace fs = std::filesystem;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ShellFileTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("shell-tree-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    a_ = base_ / "a";
    b_ = base_ / "b";
    fs::create_directories(a_ / "sub" / "deep");
    fs::create_directories(b_);
    Write(a_ / "a.txt", "alpha\n");
    Write(a_ / "b.txt", "bravo\n");
    Write(a_ / "sub" / "c.txt", "charlie");
    Write(a_ / "sub" / "deep" / "d.txt", "delta");
    std::mt19937 rng(7);
    std::string big(3 * 1024 * 1024 + 123, '\0');  // several copy blocks and a short tail
    for (char& c : big) c = static_cast<char>(rng());
    Write(a_ / "big.bin", big);
  }
  void TearDown() override { fs::remove_all(base_); }

  static void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  emu::TestRun Run(const std::string& keys, std::vector<std::string> dirs = {}, uint64_t capacity = 0) {
    emu::VmOptions o;
    o.fsCapacity = capacity;
    o.image = "Shell";
    o.args = "Shell.efi -nostartup";  // no countdown to take the first key typed
    o.fsDirs = dirs.empty() ? std::vector<std::string>{a_.string(), b_.string()} : dirs;
    o.keysGiven = true;
    o.keys = keys;
    o.mode = 1;
    return emu::RunTestMachine(o, FW_IMAGE_DIR);
  }
  fs::path base_, a_, b_;
};

TEST_F(ShellFileTreeTest, CopiesFilesAndTreesOnOneAndTwoVolumes) {
  emu::TestRun r = Run(
      "fs0:\ncp a.txt a2.txt\nmkdir sub2\ncp -r sub sub2\nmkdir both\ncp a.txt b.txt both\n"
      "cp fs0:\\big.bin fs1:\\\ncp -r fs0:\\sub fs1:\\\ncp sub x\n");
  const std::string& s = r.screenText;
  EXPECT_EQ(Read(a_ / "a2.txt"), "alpha\n");
  EXPECT_EQ(Read(a_ / "sub2" / "sub" / "deep" / "d.txt"), "delta");
  EXPECT_EQ(Read(a_ / "both" / "b.txt"), "bravo\n");
  EXPECT_TRUE(Read(b_ / "big.bin") == Read(a_ / "big.bin")) << "bytes differ";
  EXPECT_EQ(Read(b_ / "sub" / "c.txt"), "charlie");
  EXPECT_EQ(Read(b_ / "sub" / "deep" / "d.txt"), "delta");
  EXPECT_TRUE(Has(s, "Copying FS0:\\a.txt -> FS0:\\a2.txt")) << s;
  EXPECT_TRUE(Has(s, "- [ok]")) << s;
  EXPECT_TRUE(Has(s, "cp: Copying a directory requires -r.")) << s;
  EXPECT_FALSE(fs::exists(a_ / "x"));
}

TEST_F(ShellFileTreeTest, CopyRefusals) {
  struct Case {
    const char* line;
    const char* shows;
  } cases[] = {
      {"cp a.txt A.TXT", "cp: The source and destination are the same."},
      {"cp -r sub sub\\deep", "cp: The source and destination are the same."},
      {"cp a.txt nothere.txt both", "cp: File not found - 'nothere.txt'"},
      {"cp -r sub newdir", "cp: 'FS0:\\newdir' is not a directory."},
      {"cp -r sub fs0:\\", "cp: The destination is a parent of the source."},
      {"cp a.txt b.txt big.bin", "is not a directory."},
      {"cp", "cp: Too few arguments."},
      {"cp -z a.txt b", "cp: Unknown flag - '-z'"},
  };
  for (const Case& c : cases) {
    emu::TestRun r = Run(std::string("fs0:\n") + c.line + "\n");
    EXPECT_TRUE(Has(r.screenText, c.shows)) << c.line << "\n" << r.screenText;
  }
  EXPECT_EQ(Read(a_ / "a.txt"), "alpha\n");
  EXPECT_EQ(Read(a_ / "b.txt"), "bravo\n");
}

TEST_F(ShellFileTreeTest, OverwriteQuestionAnsweredEachWay) {
  struct Case {
    const char* keys;  // answers to the questions, in order
    const char* aText;
    const char* bText;
    const char* lastError;
    size_t questions;
  } cases[] = {
      {"n", "old-a", "old-b", "0x0", 2},  // No holds for one file: b.txt asks again
      {"yy", "alpha\n", "bravo\n", "0x0", 2},
      {"a", "alpha\n", "bravo\n", "0x0", 1},  // All: one question for the level
      {"c", "old-a", "old-b", "0x15", 1},
  };
  for (const Case& c : cases) {
    fs::create_directories(b_);
    Write(b_ / "a.txt", "old-a");
    Write(b_ / "b.txt", "old-b");
    std::string answers = c.keys;
    if (answers == "n") answers = "nn";
    emu::TestRun r = Run("fs0:\ncp a.txt b.txt fs1:\\\n" + answers + "echo %lasterror%\n");
    EXPECT_EQ(Read(b_ / "a.txt"), c.aText) << c.keys << "\n" << r.screenText;
    EXPECT_EQ(Read(b_ / "b.txt"), c.bText) << c.keys << "\n" << r.screenText;
    EXPECT_TRUE(Has(r.screenText, std::string("\n") + c.lastError + "\n")) << c.keys << "\n" << r.screenText;
    size_t asked = 0;
    for (size_t at = r.screenText.find("Overwrite?"); at != std::string::npos; at = r.screenText.find("Overwrite?", at + 1))
      ++asked;
    EXPECT_EQ(asked, c.questions) << c.keys << "\n" << r.screenText;
    EXPECT_EQ(fs::directory_iterator(b_) == fs::directory_iterator(), false);
    for (const auto& e : fs::directory_iterator(b_))
      EXPECT_EQ(e.path().filename().string().find('~'), std::string::npos) << "a working copy was left behind";
  }
}

// One file under two names: a second mapping name of one volume, or one host directory served
// as two volumes. A copy or move onto itself must keep the data.
TEST_F(ShellFileTreeTest, OneFileUnderTwoNamesLosesNothing) {
  struct Case {
    const char* line;
    bool twoVolumesOneDirectory;
    const char* refusal;
  } cases[] = {
      {"map x fs0:\ncp fs0:\\a.txt x:\\a.txt\ny", false, "cp: The source and destination are the same."},
      {"map x fs0:\nmv fs0:\\a.txt x:\\A.TXT\ny", false, "Cannot move a directory into itself"},
      {"cp fs0:\\a.txt fs1:\\a.txt\ny", true, "cp: The source and destination are the same."},
      {"mv fs0:\\a.txt fs1:\\a.txt\ny", true, "Cannot move a directory into itself"},
      {"mv a.txt a.txt\ny", false, "Cannot move a directory into itself"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> dirs = {a_.string(), c.twoVolumesOneDirectory ? a_.string() : b_.string()};
    emu::TestRun r = Run(std::string("fs0:\n") + c.line + "\n", dirs);
    EXPECT_EQ(Read(a_ / "a.txt"), "alpha\n") << c.line << "\n" << r.screenText;
    EXPECT_TRUE(Has(r.screenText, c.refusal)) << c.line << "\n" << r.screenText;
  }
}

// One host directory served as two volumes, full: finding out that both names are one file
// writes nothing to the user's volume (the directory is not even touched), and the file stays.
TEST_F(ShellFileTreeTest, OneFileUnderTwoNamesFoundWithoutWriting) {
  for (const char* line : {"cp fs0:\\a.txt fs1:\\a.txt\ny", "mv fs0:\\a.txt fs1:\\a.txt\ny"}) {
    fs::file_time_type before = fs::last_write_time(a_);
    emu::TestRun r = Run(std::string("fs0:\n") + line + "\n", {a_.string(), a_.string()}, 4096);
    EXPECT_EQ(Read(a_ / "a.txt"), "alpha\n") << line << "\n" << r.screenText;
    EXPECT_FALSE(Has(r.screenText, "- [ok]")) << line << "\n" << r.screenText;
    EXPECT_TRUE(fs::last_write_time(a_) == before) << line << ": the directory was written to";
  }
}

TEST_F(ShellFileTreeTest, MovesAndRenamesOnOneAndTwoVolumes) {
  emu::TestRun r = Run(
      "fs0:\nmv a.txt renamed.txt\nmv sub fs0:\\moved\nmv fs0:\\big.bin fs1:\\\nmv b.txt fs1:\\bb.txt\n"
      "mkdir fs1:\\dir\nmv fs0:\\moved fs1:\\dir\n");
  const std::string& s = r.screenText;
  EXPECT_EQ(Read(a_ / "renamed.txt"), "alpha\n") << s;
  EXPECT_FALSE(fs::exists(a_ / "a.txt"));
  EXPECT_TRUE(Has(s, "Moving FS0:\\a.txt -> FS0:\\renamed.txt")) << s;
  EXPECT_FALSE(fs::exists(a_ / "big.bin"));
  EXPECT_EQ(fs::file_size(b_ / "big.bin"), 3u * 1024 * 1024 + 123);
  EXPECT_EQ(Read(b_ / "bb.txt"), "bravo\n");
  EXPECT_EQ(Read(b_ / "dir" / "moved" / "deep" / "d.txt"), "delta") << s;
  EXPECT_FALSE(fs::exists(a_ / "moved"));
}

// A destination from the root ("\\", "\\sub") that is an existing directory takes the source inside
// it; it is never replaced by the source.
TEST_F(ShellFileTreeTest, MovesIntoDirectoriesNamedFromTheRoot) {
  emu::TestRun r = Run("fs0:\ncd sub\nmv c.txt \\\ncd \\\nmv a.txt \\sub\n");
  const std::string& s = r.screenText;
  EXPECT_TRUE(Has(s, "Moving FS0:\\sub\\c.txt -> FS0:\\c.txt")) << s;
  EXPECT_TRUE(Has(s, "Moving FS0:\\a.txt -> FS0:\\sub\\a.txt")) << s;
  EXPECT_FALSE(Has(s, "Overwrite?")) << s;
  EXPECT_EQ(Read(a_ / "c.txt"), "charlie");
  EXPECT_EQ(Read(a_ / "sub" / "a.txt"), "alpha\n");
  EXPECT_EQ(Read(a_ / "sub" / "deep" / "d.txt"), "delta");
  for (const auto& e : fs::directory_iterator(a_))
    EXPECT_EQ(e.path().filename().string().find('~'), std::string::npos) << e.path();
}

TEST_F(ShellFileTreeTest, MoveRefusalsKeepTheSource) {
  chmod((a_ / "b.txt").c_str(), 0444);
  emu::TestRun r = Run("fs0:\ncd sub\nmv fs0:\\sub fs1:\\\nmv fs0:\\b.txt fs1:\\\ncd \\\nmv fs0:\\sub fs0:\\sub\\deep\n");
  const std::string& s = r.screenText;
  EXPECT_TRUE(Has(s, "Cannot move current working directory or its subdirectory.")) << s;
  // A read-only file does not open for writing: sources are opened so, and it is not found.
  EXPECT_TRUE(Has(s, "mv: File not found - 'fs0:\\b.txt'")) << s;
  EXPECT_TRUE(Has(s, "Cannot move a directory into itself or its subdirectory.")) << s;
  EXPECT_TRUE(fs::exists(a_ / "sub" / "deep" / "d.txt"));
  EXPECT_TRUE(fs::exists(a_ / "b.txt"));
}

TEST_F(ShellFileTreeTest, DeletesFilesAndTrees) {
  chmod((a_ / "b.txt").c_str(), 0444);
  emu::TestRun r = Run(
      "fs0:\nrm a.txt\nrm sub\nn\nrm -q sub\nrm b.txt\nrm fs0:\\\nmkdir one\ncd one\nrm fs0:\\one\n"
      "rm nothing\n");
  const std::string& s = r.screenText;
  EXPECT_FALSE(fs::exists(a_ / "a.txt"));
  EXPECT_TRUE(Has(s, "Deleting 'FS0:\\a.txt'")) << s;
  EXPECT_TRUE(Has(s, "Delete successful.")) << s;
  EXPECT_TRUE(Has(s, "Remove Subtree 'FS0:\\sub' [y/n]?")) << s;
  EXPECT_FALSE(fs::exists(a_ / "sub"));  // -q removed it after the refused question
  EXPECT_TRUE(Has(s, "rm: File not found - 'b.txt'")) << s;  // a read-only file does not open for writing
  EXPECT_TRUE(fs::exists(a_ / "b.txt"));
  EXPECT_TRUE(Has(s, "Delete error.  Invalid target 'fs0:\\'")) << s;
  EXPECT_TRUE(Has(s, "Delete error.  Invalid target 'fs0:\\one'")) << s;
  EXPECT_TRUE(fs::exists(a_ / "one"));
  EXPECT_TRUE(Has(s, "rm: File not found - 'nothing'")) << s;
}

// A one-letter name at the root is an entry like any other; only the root itself is refused.
TEST_F(ShellFileTreeTest, RemovesOneLetterNamesAtTheRoot) {
  Write(a_ / "x", "one letter");
  fs::create_directories(b_ / "m" / "n");
  emu::TestRun r = Run("fs0:\nrm x\nrm -q fs1:\\m\nrm fs0:\\.\n");
  const std::string& s = r.screenText;
  EXPECT_FALSE(fs::exists(a_ / "x")) << s;
  EXPECT_FALSE(fs::exists(b_ / "m")) << s;
  EXPECT_TRUE(Has(s, "Deleting 'FS0:\\x'")) << s;
  EXPECT_TRUE(Has(s, "Delete error.  Invalid target 'fs0:\\'")) << s;
  EXPECT_TRUE(fs::exists(a_ / "a.txt"));
}

// The current directory's name holds wildcard characters: a pattern match would miss it.
TEST_F(ShellFileTreeTest, RemoveRefusesCurrentDirectoryWithWildcardName) {
  fs::create_directories(a_ / "x[1]" / "in");
  emu::TestRun r = Run("fs0:\ncd x[1]\\in\nrm -q fs0:\\x*\n");
  EXPECT_TRUE(fs::exists(a_ / "x[1]" / "in")) << r.screenText;
  EXPECT_TRUE(Has(r.screenText, "Delete error.  Invalid target")) << r.screenText;
}

// '[' and ']' are legal in names: a tree under "x[a]" is walked by reading its directories, and a
// destination named "x[a]" is that directory, not "xa" beside it. Sources stay patterns ("x?a?").
TEST_F(ShellFileTreeTest, TreesWithBracketsInTheirNames) {
  auto populate = [&](const fs::path& top) {
    fs::create_directories(top / "in[1]");
    Write(top / "f.txt", "foxtrot");
    Write(top / "in[1]" / "g.txt", "golf");
  };
  populate(a_ / "x[a]");
  fs::create_directories(a_ / "xa");
  Write(a_ / "h.txt", "hotel");
  emu::TestRun r = Run(
      "fs0:\nmkdir copy\ncp -r x* copy\nls x[a]\ncp h.txt x[a]\nmv fs0:\\x?a? fs1:\\\nrm fs1:\\x?a?\ny\ny\n");
  const std::string& s = r.screenText;
  EXPECT_EQ(Read(a_ / "copy" / "x[a]" / "f.txt"), "foxtrot") << s;
  EXPECT_EQ(Read(a_ / "copy" / "x[a]" / "in[1]" / "g.txt"), "golf") << s;
  EXPECT_TRUE(Has(s, "f.txt")) << s;  // ls lists the directory's own entries
  EXPECT_FALSE(fs::exists(a_ / "xa" / "h.txt")) << s;
  EXPECT_FALSE(fs::exists(a_ / "x[a]")) << s;  // moved whole, then removed from fs1
  EXPECT_TRUE(Has(s, "Remove Subtree 'fs1:\\x[a]' [y/n]?")) << s;
  EXPECT_FALSE(fs::exists(b_ / "x[a]")) << s;
  EXPECT_FALSE(Has(s, "Delete error")) << s;
}

// A path item that names an entry exactly as typed is that entry, however it reads as a
// pattern: "x[a]" is never "xa".
TEST_F(ShellFileTreeTest, BracketNamesAreTheEntriesTheyName) {
  fs::create_directories(a_ / "x[a]" / "in[1]");
  Write(a_ / "x[a]" / "f.txt", "foxtrot");
  fs::create_directories(a_ / "xa");
  Write(a_ / "xa" / "keep.txt", "kept");
  emu::TestRun r = Run("fs0:\ntype x[a]\\f.txt\ncd x[a]\\in[1]\ncd \\\nls -r f.*\nrm -q x[a]\n");
  const std::string& s = r.screenText;
  // The root holds no match: its listing prints nothing, not even totals.
  EXPECT_TRUE(Has(s, "ls -r f.*\nDirectory of: FS0:\\x[a]\\\n")) << s;
  EXPECT_TRUE(Has(s, "type x[a]\\f.txt\nfoxtrot")) << s;
  EXPECT_TRUE(Has(s, "FS0:\\x[a]\\in[1]\\> cd")) << s;
  EXPECT_FALSE(fs::exists(a_ / "x[a]")) << s;
  EXPECT_EQ(Read(a_ / "xa" / "keep.txt"), "kept") << s;
}

// mv keeps what it carries across volumes: every file below "x[a]" arrives before the source goes.
TEST_F(ShellFileTreeTest, MoveAcrossVolumesCarriesBracketTrees) {
  fs::create_directories(a_ / "x[a]" / "in[1]");
  Write(a_ / "x[a]" / "f.txt", "foxtrot");
  Write(a_ / "x[a]" / "in[1]" / "g.txt", "golf");
  Write(a_ / "h.txt", "hotel");
  fs::create_directories(a_ / "xa");
  emu::TestRun r = Run("fs0:\nmv fs0:\\x?a? fs1:\\\nmkdir x[a]\nmv h.txt x[a]\n");
  const std::string& s = r.screenText;
  EXPECT_EQ(Read(b_ / "x[a]" / "f.txt"), "foxtrot") << s;
  EXPECT_EQ(Read(b_ / "x[a]" / "in[1]" / "g.txt"), "golf") << s;
  EXPECT_EQ(Read(a_ / "x[a]" / "h.txt"), "hotel") << s;
  EXPECT_FALSE(fs::exists(a_ / "xa" / "h.txt")) << s;
}

TEST_F(ShellFileTreeTest, MakesDirectoriesWithParents) {
  emu::TestRun r = Run("fs0:\nmkdir p\\q\\r s\nmkdir sub t\nmkdir\n");
  EXPECT_TRUE(fs::is_directory(a_ / "p" / "q" / "r"));
  EXPECT_TRUE(fs::is_directory(a_ / "s"));
  EXPECT_TRUE(fs::is_directory(a_ / "t"));
  EXPECT_TRUE(Has(r.screenText, "Directory 'sub' already exists.")) << r.screenText;
  EXPECT_TRUE(Has(r.screenText, "mkdir: Too few arguments.")) << r.screenText;
}

TEST_F(ShellFileTreeTest, ChangesDirectory) {
  emu::TestRun r = Run("fs0:\ncd \"sub\"\ncd\ncd deep\\..\\..\\sub\\deep\ncd\ncd a.txt\ncd fs1:\\\ncd \\\ncd\ncd a b\n");
  const std::string& s = r.screenText;
  EXPECT_TRUE(Has(s, "\nFS0:\\sub\n")) << s;
  EXPECT_TRUE(Has(s, "\nFS0:\\sub\\deep\n")) << s;
  EXPECT_TRUE(Has(s, "cd: 'FS0:\\sub\\deep\\a.txt' is not a directory.")) << s;  // missing there
  EXPECT_TRUE(Has(s, "cd: No mapping found.")) << s;
  EXPECT_TRUE(Has(s, "FS0:\\> cd\nFS0:\n")) << s;
  EXPECT_TRUE(Has(s, "cd: Too many arguments.")) << s;
}

TEST_F(ShellFileTreeTest, MapListsRebuildsDeletesAndNames) {
  emu::TestRun r = Run("map\nmap fs1\nmap -sfo fs1\nmap x fs0:\nmap x! fs0:\nmap -d x:\nmap -d x:\nmap -r\nmap -d x: -r\nmap -sfo y fs1:\n");
  const std::string& s = r.screenText;
  EXPECT_TRUE(Has(s, "Mapping table")) << s;
  EXPECT_TRUE(Has(s, "FS0: Alias(s):")) << s;
  EXPECT_TRUE(Has(s, "FS1: Alias(s):")) << s;
  EXPECT_TRUE(Has(s, "USB(0x1,0x0)")) << s;
  // map -sfo fs1 lists fs1 only.
  size_t sfo = s.find("ShellCommand,\"map\"");
  ASSERT_NE(sfo, std::string::npos) << s;
  std::string records = s.substr(sfo, s.find("map x fs0:") - sfo);
  EXPECT_TRUE(Has(records, "Mappings,\"FS1:\"")) << records;
  EXPECT_FALSE(Has(records, "Mappings,\"FS0:\"")) << records;
  EXPECT_TRUE(Has(s, "Alias(s):HD0a0b:;x:")) << s;
  EXPECT_TRUE(Has(s, "map: Invalid argument - 'x!'")) << s;
  EXPECT_TRUE(Has(s, "map: Cannot find mapped device - 'x:'")) << s;
  EXPECT_TRUE(Has(s, "map: Parameters conflict.")) << s;
  // A new name is listed as the one-name listing would show it, here as records.
  std::string created = s.substr(s.find("map -sfo y fs1:"));
  EXPECT_TRUE(Has(created, "ShellCommand,\"map\"\nMappings,\"FS1:\"")) << created;
  EXPECT_FALSE(Has(created, "Mapping table")) << created;
}

// map -u names only the volumes without a name; the names there are, and the current
// directory, stay.
TEST_F(ShellFileTreeTest, MapUpdateKeepsExistingNames) {
  Write(b_ / "e.txt", "echo");
  emu::TestRun r = Run("fs0:\ncd sub\nmap x fs0:\nmap -d hd*\nmap -d fs1:\nmap -u\nmap\ncd\nls fs2:\n");
  const std::string& s = r.screenText;
  EXPECT_TRUE(Has(s, "FS0: Alias(s):x:")) << s;
  EXPECT_TRUE(Has(s, "FS2: Alias(s):HD0b0b:")) << s;
  EXPECT_TRUE(Has(s, "FS0:\\sub\\> cd\nFS0:\\sub\n")) << s;
  EXPECT_TRUE(Has(s, "Directory of: fs2:\\")) << s;
}

TEST_F(ShellFileTreeTest, VolumeLabels) {
  emu::TestRun r = Run("fs0:\nvol\nvol -n DATA\nvol fs1:\nvol -n TWELVECHARSX\nvol -n a*b\nvol -d -n X\nvol -d\n");
  const std::string& s = r.screenText;
  EXPECT_TRUE(Has(s, "Volume VOLUME (rw)\n67108864 bytes total disk space\n")) << s;
  EXPECT_TRUE(Has(s, "Volume DATA (rw)")) << s;
  EXPECT_TRUE(Has(s, "4096 bytes in each allocation unit")) << s;
  EXPECT_TRUE(Has(s, "vol: Bad value - 'TWELVECHARSX' for flag - '-n'")) << s;
  EXPECT_TRUE(Has(s, "vol: Invalid argument - 'a*b'")) << s;
  EXPECT_TRUE(Has(s, "vol: Flags conflict with - '-d' and '-n'")) << s;
  EXPECT_TRUE(Has(s, "Volume  (rw)")) << s;
}

TEST_F(ShellFileTreeTest, AttributesSetAndCleared) {
  emu::TestRun r = Run("fs0:\nattrib +r +h a.txt\nattrib a.txt\nattrib -r -h a.txt\nattrib a.txt\nattrib +r -r a.txt\n"
                       "attrib sub\n");
  const std::string& s = r.screenText;
  EXPECT_TRUE(Has(s, "Attrib:  A HR a.txt")) << s;
  EXPECT_TRUE(Has(s, "Attrib:  A    a.txt")) << s;
  EXPECT_TRUE(Has(s, "attrib: Parameters conflict.")) << s;
  EXPECT_TRUE(Has(s, "Attrib: D")) << s;
  struct stat st = {};
  ASSERT_EQ(stat((a_ / "a.txt").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IWUSR, 0u);
}

}  // namespace
