// Help pages and protocol names through the shell protocol of a running instance: the
// command sets' pages, .man files along "path", and GUID names both ways.
#include <cstring>

#include "support/uefi/UefiLib.h"
#include "tests/shell/level3/Level3Fixture.h"
#include "uefi/Protocol/DevicePath.h"

namespace level3test {
namespace {

// Asks a running shell instance for help text and GUID names through direct protocol calls, and
// for one command's -? output through the fixture's Run. The fixture's volume holds two manual
// files in man, reachable only while "path" names that directory. Help text comes back in a buffer
// the caller owns, so each result is copied and freed at once.
std::u16string Take(CHAR16* text) {
  std::u16string s = text != nullptr ? std::u16string(text) : u"<null>";
  PoolFree(text);
  return s;
}

class ShellInfoWiringTest : public Level3Test {
 protected:
  void Populate() override {
    Write("man/tool.man", ".TH tool 0 \"A tool.\"\r\n.SH NAME\r\nAn ASCII page.\r\n.SH SYNOPSIS\r\ntool [-x]\r\n");
    // The bytes FF FE are the little-endian byte order mark; a zero after each ASCII character
    // makes it a UTF-16 unit, so 'T' is stored as 54 00.
    std::string wide = "\xFF\xFE";
    for (char c : std::string(".TH wide 0 \"Wide.\"\r\n.SH NAME\r\nA UTF-16 page.\r\n")) wide += {c, '\0'};
    Write("man/wide.man", wide);
  }
  EFI_SHELL_PROTOCOL* Shell() { return &gShell->Protocol; }
};

TEST_F(ShellInfoWiringTest, HelpTextFromPagesAndManualFiles) {
  ASSERT_EQ(Shell()->SetEnv(u"path", u"fs0:\\;fs0:\\man", TRUE), EFI_SUCCESS);
  struct Case {
    const CHAR16* command;
    const CHAR16* sections;
    EFI_STATUS status;
    // Searched for in the returned text; "<null>" is what Take gives for a null pointer, so the
    // "absent" row also checks that no text was handed out.
    const char* part;
  } cases[] = {
      {u"type", u"SYNOPSIS", EFI_SUCCESS, "type [-a|-u] file [file ...]\r\n"},
      {u"type", u"NAME", EFI_SUCCESS, "print a file to StdOut\r\n"},
      {u"tool", u"SYNOPSIS", EFI_SUCCESS, "tool [-x]\r\n"},
      {u"wide", nullptr, EFI_SUCCESS, "A UTF-16 page.\r\n"},
      {u"absent", nullptr, EFI_NOT_FOUND, "<null>"},
  };
  for (const Case& c : cases) {
    // Cleared for each row, so that a call that sets nothing is not seen with the pointer the
    // previous row already freed.
    CHAR16* text = nullptr;
    EXPECT_EQ(Shell()->GetHelpText(c.command, c.sections, &text), c.status) << Narrow(c.command);
    std::string got = Narrow(Take(text));
    EXPECT_TRUE(Has(got, c.part)) << Narrow(c.command) << ": " << got;
  }
  // Not on "path": the manual file is not found.
  ASSERT_EQ(Shell()->SetEnv(u"path", u"fs0:\\", TRUE), EFI_SUCCESS);
  CHAR16* text = nullptr;
  EXPECT_EQ(Shell()->GetHelpText(u"tool", nullptr, &text), EFI_NOT_FOUND);
}

TEST_F(ShellInfoWiringTest, QuestionMarkGivesTheCommandsHelp) {
  Ran r = Run(u"type -?");
  EXPECT_TRUE(Has(r.output, "type [-a|-u] file [file ...]")) << r.output;
}

TEST_F(ShellInfoWiringTest, GuidNamesBothWays) {
  const CHAR16* name = nullptr;
  ASSERT_EQ(Shell()->GetGuidName(&ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>, &name), EFI_SUCCESS);
  EXPECT_EQ(Narrow(name), "DevicePath");
  EFI_GUID guid = {};
  ASSERT_EQ(Shell()->GetGuidFromName(u"DevicePath", &guid), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(&guid, &ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>, sizeof(guid)), 0);
  constexpr EFI_GUID kMine = {0x1d1e7c3a, 0x55aa, 0x4b21, {0x9c, 0x03, 0x71, 0x0e, 0x2a, 0x64, 0xd8, 0x90}};
  ASSERT_EQ(Shell()->RegisterGuidName(&kMine, u"MineProtocol"), EFI_SUCCESS);
  // guid still holds the device path GUID here, so the comparison below passes only if this lookup
  // wrote the new value.
  ASSERT_EQ(Shell()->GetGuidFromName(u"mineprotocol", &guid), EFI_SUCCESS);  // collation: no case
  EXPECT_EQ(std::memcmp(&guid, &kMine, sizeof(guid)), 0);
  DeferredFreeDrain(&gShell->DeferredFreeList);
}

}  // namespace
}  // namespace level3test
