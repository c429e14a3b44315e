// Paths and quoting on a served host directory: every command works on the file the whole
// path names, and a line it cannot split runs nothing; the host tree checked before and after.
#include <map>

#include "tests/shell/ShellCoreFixture.h"

namespace {

namespace fs = std::filesystem;

class ShellPathTest : public shelltest::ShellCoreTest {
 protected:
  void Populate() override {
    Write("keep.txt", "top keep");
    Write("victim.txt", "top victim");
    Write("d/keep.txt", "inner keep");
    Write("d/victim.txt", "inner victim");
    Write("d/sub/x.txt", "x");
  }
  // Every file and directory below the root: relative name -> content ("/" for a directory).
  std::map<std::string, std::string> Tree() {
    std::map<std::string, std::string> tree;
    for (const auto& e : fs::recursive_directory_iterator(root_))
      tree[fs::relative(e.path(), root_).string()] = e.is_directory() ? "/" : Read(fs::relative(e.path(), root_).string());
    return tree;
  }
  std::string LastError() { return shelltest::Narrow(shell_->GetEnv(u"lasterror")); }
};

TEST_F(ShellPathTest, DotDotAfterARelativeItemLeavesThatItem) {
  struct Case {
    const CHAR16* line;
    std::map<std::string, std::string> changed;  // name -> new content, "" for gone
    bool refused;
  } cases[] = {
      {u"rm -q d\\..\\keep.txt", {{"keep.txt", ""}}, false},
      {u"cp -q keep.txt d\\..\\victim.txt", {{"victim.txt", "top keep"}}, false},
      {u"cp -q d\\sub\\..\\..\\keep.txt d\\sub\\..\\victim.txt", {{"d/victim.txt", "top keep"}}, false},
      {u"mkdir d\\..\\e", {{"e", "/"}}, false},
      {u"mv d\\..\\keep.txt d\\..\\d\\sub", {{"keep.txt", ""}, {"d/sub/keep.txt", "top keep"}}, false},
      // The root itself: refused, nothing deleted.
      {u"rm -q d\\..", {}, true},
      {u"rm -q d\\sub\\..\\..", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shelltest::Narrow(c.line));
    for (const auto& e : fs::directory_iterator(root_)) fs::remove_all(e.path());
    Populate();
    std::map<std::string, std::string> expected = Tree();
    for (const auto& [name, content] : c.changed)
      if (content.empty())
        expected.erase(name);
      else
        expected[name] = content;
    ASSERT_EQ(DispatchCommandLine(u"fs0:", nullptr), EFI_SUCCESS);
    DispatchCommandLine(c.line, nullptr);
    EXPECT_EQ(Tree(), expected) << Screen();
    if (c.refused)
      EXPECT_NE(LastError(), "0x0") << Screen();
    else
      EXPECT_EQ(LastError(), "0x0") << Screen();
  }
}

// A quote that is never closed refuses the whole line; it never runs without its last word.
TEST_F(ShellPathTest, OpenQuoteRunsNothing) {
  struct Case {
    const CHAR16* line;
    bool refused;
  } cases[] = {
      {u"cp -q d\\keep.txt \"d\\sub\\new.txt", true},
      {u"cp -q \"d\\keep.txt", true},
      {u"rm -q victim.txt \"d\\victim.txt", true},
      {u"cp -q \"d\\keep.txt\" \"d\\sub\\new.txt\"", false},
      {u"set v ^\"x", false},  // an escaped quote is a plain one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shelltest::Narrow(c.line));
    for (const auto& e : fs::directory_iterator(root_)) fs::remove_all(e.path());
    Populate();
    std::map<std::string, std::string> before = Tree();
    ASSERT_EQ(DispatchCommandLine(u"fs0:", nullptr), EFI_SUCCESS);
    emu::SystemTable()->ConOut->ClearScreen(emu::SystemTable()->ConOut);
    EFI_STATUS s = DispatchCommandLine(c.line, nullptr);
    if (c.refused) {
      EXPECT_EQ(s, EFI_INVALID_PARAMETER);
      EXPECT_EQ(Tree(), before) << Screen();
      EXPECT_NE(Screen().find("never closed; nothing was run"), std::string::npos) << Screen();
      EXPECT_EQ(LastError(), "0x2");
    } else {
      EXPECT_EQ(s, EFI_SUCCESS);
      EXPECT_EQ(Screen().find("never closed"), std::string::npos) << Screen();
    }
  }
}

}  // namespace
