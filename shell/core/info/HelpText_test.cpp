// Help pages from a command's HII page, a dynamic command and a .man file (through fakes of
// the core's hooks).
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "shell/core/info/testing/InfoFixture.h"
#include "support/base/BaseLib.h"

namespace {

using infotest::InfoTest;
using infotest::Take;

// The page holds a # line, a section name of two words and a second page that has its own NAME
// section, so that text leaking from any of them would show up in the results.
constexpr char16_t kLsPage[] =
    u".TH ls 0 \"Lists the contents of a directory or file information.\"\r\n"
    u".SH NAME\r\n"
    u"Lists the contents of a directory or file information.\r\n"
    u"# not shown\r\n"
    u".SH SYNOPSIS\r\n"
    u"ls [-r] [file]\r\n"
    u".SH RETURN VALUES\r\n"
    u"SHELL_SUCCESS\r\n"
    u".TH next 0 \"Another page.\"\r\n"
    u".SH NAME\r\n"
    u"next\r\n";

// Stands in for the file system, keyed by the exact name the lookup builds. It outlives a single
// test, so SetUp empties it.
std::map<std::u16string, std::u16string> gFiles;
EFI_HII_HANDLE gPackage;

// Knows only "ls". String id 1 in gPackage is the page that SetUp registered.
BOOLEAN FakeInternal(const CHAR16* Command, const CHAR16** ManualName, EFI_HII_HANDLE* Package, EFI_STRING_ID* Id) {
  if (std::u16string(Command) != u"ls") return FALSE;
  *ManualName = u"ShellCommands";
  *Package = gPackage;
  *Id = 1;
  return TRUE;
}

// The text is a pool copy because ManualPageLookup frees what it gets. The + 1 takes the
// terminator along.
EFI_STATUS FakeManualFile(const CHAR16* Name, CHAR16** Text) {
  auto it = gFiles.find(Name);
  if (it == gFiles.end()) return EFI_NOT_FOUND;
  *Text = static_cast<CHAR16*>(PoolDuplicate((it->second.size() + 1) * 2, it->second.c_str()));
  return EFI_SUCCESS;
}

// Also a pool copy, since the lookup frees it; sizeof(page) already counts the terminator.
CHAR16* EFIAPI DynamicHelp(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL*, const CHAR8*) {
  constexpr char16_t page[] = u".TH dyn 0 \"A dynamic one.\"\r\n.SH NAME\r\nDynamic help.\r\n";
  return static_cast<CHAR16*>(PoolDuplicate(sizeof(page), page));
}
EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL gDynamic = {u"dyn", nullptr, DynamicHelp};
EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL* FakeDynamic(const CHAR16* Command) {
  return std::u16string(Command) == u"dyn" ? &gDynamic : nullptr;
}

class HelpTextTest : public InfoTest {
 protected:
  // The base fixture is set up first. The package has to be registered before a lookup runs,
  // because FakeInternal hands out gPackage.
  void SetUp() override {
    InfoTest::SetUp();
    hiitest::Bytes blob = hiitest::Blob(hiitest::StringPackage("en-US", {kLsPage}));
    gPackage = HiiAddPackageLists(&kListGuid, nullptr, blob.data());
    ASSERT_NE(gPackage, nullptr);
    ShellInfoHooks& hooks = ShellInfoStateGet()->Hooks;
    hooks.InternalCommandHelp = FakeInternal;
    hooks.ManualFileRead = FakeManualFile;
    hooks.DynamicCommand = FakeDynamic;
    gFiles.clear();
  }
  void TearDown() override {
    // The package list is removed while the base fixture is still up, the reverse of the order in
    // SetUp.
    HiiRemovePackageList(gPackage);
    InfoTest::TearDown();
  }
  static constexpr EFI_GUID kListGuid = {0x3e1a2b4c, 0x5d6e, 0x4f70, {0x81, 0x92, 0xa3, 0xb4, 0xc5, 0xd6, 0xe7, 0xf8}};

  // text starts as null, and a lookup that finds nothing leaves it so; Take shows that as
  // "<null>".
  std::u16string Help(const CHAR16* Command, const CHAR16* Sections, EFI_STATUS expected = EFI_SUCCESS) {
    CHAR16* text = nullptr;
    EXPECT_EQ(ShellGetHelpText(Command, Sections, &text), expected);
    return Take(text);
  }
};

TEST_F(HelpTextTest, SectionsOfAnInternalPage) {
  struct Case {
    const CHAR16* Sections;
    const char16_t* Text;
  } cases[] = {
      {u"NAME", u"Lists the contents of a directory or file information.\r\n"},
      {u"NAME,SYNOPSIS", u"Lists the contents of a directory or file information.\r\nls [-r] [file]\r\n"},
      {nullptr, u"Lists the contents of a directory or file information.\r\nls [-r] [file]\r\nSHELL_SUCCESS\r\n"},
      {u"RETURN", u"SHELL_SUCCESS\r\n"},  // an HII page's section name ends at the first blank
  };
  // The null case also shows that the # line is left out and that the page stops at the next .TH.
  for (const Case& c : cases) EXPECT_EQ(Help(u"ls", c.Sections), c.Text);
  // Whole names only: a prefix or a longer name containing the section selects nothing.
  EXPECT_EQ(Help(u"ls", u"SYN", EFI_NOT_FOUND), u"<null>");
  EXPECT_EQ(Help(u"ls", u"FILENAME", EFI_NOT_FOUND), u"<null>");
}

TEST_F(HelpTextTest, DynamicCommandPage) { EXPECT_EQ(Help(u"dyn", u"NAME"), u"Dynamic help.\r\n"); }

TEST_F(HelpTextTest, ManualFiles) {
  // The file has text before its title, one line ending in a bare LF, and a title in capitals, all
  // of which the file reader accepts. The lookup gets from "foo.efi" to this "foo.man" by swapping
  // the extension.
  gFiles[u"fs0:\\tools\\foo.man"] =
      u"leading text\n.TH FOO 0 \"Foo.\"\r\n.SH NAME\r\nfoo does things\r\n.SH RETURN VALUES\r\nzero\r\n";
  EXPECT_EQ(Help(u"fs0:\\tools\\foo.efi", u"NAME"), u"foo does things\r\n");
  // A .man file's section name is the whole rest of the line.
  EXPECT_EQ(Help(u"fs0:\\tools\\foo.efi", u"RETURN VALUES"), u"zero\r\n");

  // The page for "bar" is there, but only behind another title, so it is not reached.
  gFiles[u"bar.man"] = u".TH other 0 \"x\"\r\n.SH NAME\r\nother\r\n.TH bar 0 \"y\"\r\n.SH NAME\r\nbar\r\n";
  EXPECT_EQ(Help(u"bar", u"NAME", EFI_NOT_FOUND), u"<null>");  // the first title decides
  gFiles[u"barn.man"] = u".TH barnacle 0 \"y\"\r\n.SH NAME\r\nb\r\n";
  EXPECT_EQ(Help(u"barn", nullptr, EFI_NOT_FOUND), u"<null>");  // the title word must end
  EXPECT_EQ(Help(u"missing", nullptr, EFI_NOT_FOUND), u"<null>");
}

TEST_F(HelpTextTest, PageFindEdges) {
  // The summary's opening quote has no partner, which is a damaged page rather than a missing one.
  const CHAR16* text = u"junk .TH cmd 0 \"no end";
  EXPECT_EQ(ManualPageFind(&text, u"cmd"), EFI_DEVICE_ERROR);
  // The empty line and the indentation before the body are skipped, and the directory in "dir\cmd"
  // is ignored.
  text = u".TH cmd 0 \"Summary.\"\r\n\r\n  body";
  ASSERT_EQ(ManualPageFind(&text, u"dir\\cmd"), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(text), u"body");
  EXPECT_EQ(ManualPageFind(&text, u"CMD"), EFI_NOT_FOUND);  // the page title is case-sensitive
  EXPECT_EQ(ManualPageFind(nullptr, u"cmd"), EFI_INVALID_PARAMETER);
}

}  // namespace
