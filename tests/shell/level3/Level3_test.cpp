// The level-3 commands on a running shell instance.
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "emu/runtime/Runtime.h"
#include "support/uefi/Pool.h"
#include "tests/shell/level3/Level3Fixture.h"

namespace level3test {
namespace {

// Runs the level-3 commands through the dispatcher of a live shell instance and checks their
// status, their console text and side effects such as file times and script state. Tests on the
// plain fixture cover arguments, aliases, colours, echo, the counter, ver and pause. One derived
// fixture adds files with awkward contents and an old timestamp; the other replaces the source of
// help text and installs two dynamic commands. Most cases match part of the output, while a few
// compare it whole to pin down exact spacing.
TEST_F(Level3Test, ArgumentErrors) {
  // Two rows pair success with an error text: touch and type report a missing file on the console
  // but still return SHELL_SUCCESS.
  struct Case {
    const char16_t* line;
    UINT64 status;
    const char* shows;
  } cases[] = {
      {u"alias -x", SHELL_INVALID_PARAMETER, "alias: Unknown flag - '-x'"},
      {u"alias -v a", SHELL_INVALID_PARAMETER, "alias: Too few arguments"},
      {u"alias -v a b c", SHELL_INVALID_PARAMETER, "alias: Too many arguments"},
      {u"alias -d a b", SHELL_INVALID_PARAMETER, "alias: Too many arguments"},
      {u"alias -d a -v", SHELL_INVALID_PARAMETER, "alias: Too many arguments"},
      {u"alias nosuch", SHELL_INVALID_PARAMETER, "alias: Invalid argument - 'nosuch'"},
      {u"cls 8", SHELL_INVALID_PARAMETER, "cls: Invalid argument - '8'"},
      {u"cls 1 16", SHELL_INVALID_PARAMETER, "cls: Invalid argument - '16'"},
      {u"cls a", SHELL_INVALID_PARAMETER, "cls: Invalid argument - 'a'"},
      {u"cls 1 2 3", SHELL_INVALID_PARAMETER, "cls: Too many arguments"},
      {u"cls -sfo 1", SHELL_INVALID_PARAMETER, "cls: Too many arguments"},
      {u"getmtc 1", SHELL_INVALID_PARAMETER, "getmtc: Too many arguments"},
      {u"help ls -usage -section NAME -v", SHELL_INVALID_PARAMETER, "help: Parameters conflict"},
      {u"pause", SHELL_UNSUPPORTED, "The command 'pause' is not allowed outside of a script"},
      {u"touch", SHELL_INVALID_PARAMETER, "touch: Too few arguments"},
      {u"touch gone.txt", SHELL_SUCCESS, "touch: File not found - 'gone.txt'"},
      {u"type", SHELL_INVALID_PARAMETER, "type: Too few arguments"},
      {u"type -a -u x", SHELL_INVALID_PARAMETER, "type: Invalid argument - '-a & -u'"},
      {u"type gone.txt", SHELL_SUCCESS, "type: File not found - 'gone.txt'"},
      {u"ver -s -t", SHELL_INVALID_PARAMETER, "ver: Flags conflict with - '-t or -terse' and '-s'"},
  };
  for (const Case& c : cases) {
    Ran r = Run(c.line);
    EXPECT_EQ(r.status, c.status) << Narrow(c.line);
    EXPECT_TRUE(Has(r.output, c.shows)) << Narrow(c.line) << "\n" << r.output;
  }
}

TEST_F(Level3Test, AliasDefineListDelete) {
  EXPECT_EQ(Run(u"alias ll \"ls -r\"").status, SHELL_SUCCESS);
  EXPECT_EQ(Run(u"alias -v tmp ls").status, SHELL_SUCCESS);
  // A listed name is right-aligned so that marker and name take twelve columns together: for tmp
  // that is a star, eight blanks and three letters.
  std::string list = Run(u"alias").output;
  EXPECT_TRUE(Has(list, "          ll:ls -r\n")) << list;  // non-volatile: blank, quotes gone
  EXPECT_TRUE(Has(list, "*        tmp:ls\n")) << list;
  EXPECT_TRUE(Has(list, "         dir:ls\n")) << list;   // built in, stored volatile, shown blank
  EXPECT_TRUE(Has(list, "         cat:type\n")) << list;
  EXPECT_EQ(Run(u"alias -d tmp").status, SHELL_SUCCESS);
  EXPECT_FALSE(Has(Run(u"alias").output, "tmp:"));
  // Deleting twice gives "not found", while a built-in alias is refused with "access denied", so
  // the two failures stay distinguishable.
  Ran gone = Run(u"alias -d tmp");
  EXPECT_EQ(gone.status, SHELL_NOT_FOUND);
  EXPECT_TRUE(Has(gone.output, "alias: 'tmp' does not exist.")) << gone.output;
  Ran builtin = Run(u"alias -d dir");
  EXPECT_EQ(builtin.status, SHELL_ACCESS_DENIED);
  EXPECT_TRUE(Has(builtin.output, "alias: Access denied.")) << builtin.output;
}

TEST_F(Level3Test, ClsColoursAndStandardFormat) {
  Run(u"cls 1 14");
  Run(u"echo hi");
  const emu::Screen& screen = emu::ConsoleScreen();
  // Clearing also homes the cursor, so the next output starts in the top-left cell.
  EXPECT_EQ(screen.At(0, 0).ch, u'h');
  EXPECT_EQ(screen.At(0, 0).attr, 0x1E);
  EXPECT_EQ(screen.At(40, 10).attr, 0x1E);  // the cleared screen has the new colours
  Run(u"cls 2");                            // foreground kept
  EXPECT_EQ(emu::SystemTable()->ConOut->Mode->Attribute, 0x2E);
  // The three numbers are the whole attribute, the foreground and the background: 0x2E is 46,
  // which is 2 * 16 + 14.
  Ran sfo = Run(u"cls -sfo");
  EXPECT_TRUE(Has(sfo.output, "ShellCommand,\"cls\"\nConOutAttribInfo,\"46\",\"14\",\"2\"\n")) << sfo.output;
}

TEST_F(Level3Test, EchoTextAndState) {
  // Runs of blanks between arguments collapse to one, and -7 is echoed as text instead of being
  // rejected as a flag.
  EXPECT_TRUE(Has(Run(u"echo a   b 12 -7").output, "a b 12 -7\n"));
  EXPECT_TRUE(Has(Run(u"echo").output, "Echo is on."));
  Run(u"echo -off");
  EXPECT_FALSE(gShell->Script.Echo);
  EXPECT_TRUE(Has(Run(u"echo").output, "Echo is off."));
  Run(u"echo -on");
  EXPECT_TRUE(gShell->Script.Echo);
}

// Two replacements for the counter service that fail in different ways, so each error's mapping to
// a shell status can be checked. Neither writes the count.
EFI_STATUS EFIAPI CountFails(UINT64*) { return EFI_SECURITY_VIOLATION; }
EFI_STATUS EFIAPI CountBroken(UINT64*) { return EFI_DEVICE_ERROR; }

TEST_F(Level3Test, GetMtcCountsAndFailures) {
  std::string first = Run(u"getmtc").output, second = Run(u"getmtc").output;
  // Sixteen hexadecimal digits of a 64-bit count and a line end make 17 characters. This is an
  // ASSERT because stoull throws when it finds no digits.
  ASSERT_EQ(first.size(), 17u) << first;
  EXPECT_LT(std::stoull(first, nullptr, 16), std::stoull(second, nullptr, 16));
  // Only EXPECT checks run while the service is replaced, so a failed one does not return early
  // and skip the restore below.
  auto saved = emu::BootServices()->GetNextMonotonicCount;
  emu::BootServices()->GetNextMonotonicCount = CountFails;
  EXPECT_EQ(Run(u"getmtc").status, SHELL_SECURITY_VIOLATION);
  emu::BootServices()->GetNextMonotonicCount = CountBroken;
  EXPECT_EQ(Run(u"getmtc").status, SHELL_DEVICE_ERROR);
  emu::BootServices()->GetNextMonotonicCount = saved;
}

TEST_F(Level3Test, VerForms) {
  EFI_SYSTEM_TABLE* st = emu::SystemTable();
  std::string full = Run(u"ver").output;
  EXPECT_TRUE(Has(full, "UEFI Interactive Shell v2.2\nNolt\nUEFI v")) << full;
  char uefi[64];
  // The upper half of the revision is the major number and the lower half the minor, printed with
  // at least two digits: 0x00020046 gives "v2.70".
  std::snprintf(uefi, sizeof(uefi), "UEFI v%u.%02u (", st->Hdr.Revision >> 16, st->Hdr.Revision & 0xFFFF);
  EXPECT_TRUE(Has(full, uefi)) << full;
  EXPECT_EQ(Run(u"ver -s").output, "2.2\n");
  EXPECT_EQ(Run(u"ver -t").output, "UEFI Interactive Shell v2.2\n");
  EXPECT_EQ(Run(u"ver -s -_pa").output, "2.2\n64\n");
}

// Reports an active script although none is running, because pause refuses to work outside one.
BOOLEAN EFIAPI InScript() { return TRUE; }

TEST_F(Level3Test, PauseInsideAScript) {
  gShell->Protocol.BatchIsActive = InScript;
  // An upper-case Q quits just as q does, and -q hides the prompt but still waits for the key.
  struct Case {
    const char16_t* line;
    char16_t key;
    UINT64 status;
    bool ends;
    bool prompt;
  } cases[] = {
      {u"pause", u'x', SHELL_SUCCESS, false, true},
      {u"pause", u'Q', SHELL_ABORTED, true, true},
      {u"pause -q", u'q', SHELL_ABORTED, true, false},
  };
  for (const Case& c : cases) {
    EFI_KEY_DATA key = {};
    key.Key.UnicodeChar = c.key;
    // The key is queued before the command runs, since nothing could supply it once pause is
    // waiting inside Run.
    emu::ConsoleKeyboard().Push(key);
    Ran r = Run(c.line);
    EXPECT_EQ(r.status, c.status) << Narrow(c.line);
    EXPECT_EQ(gShell->Script.ExitRequested != FALSE, c.ends) << Narrow(c.line);
    if (c.ends) {
      EXPECT_TRUE(gShell->Script.ExitScriptOnly);
    }
    EXPECT_EQ(Has(r.output, "Enter 'q' to quit, any other key to continue:"), c.prompt) << r.output;
    // Without this reset the third case would pass on the flag left by the second, even if pause
    // -q had not set it.
    gShell->Script.ExitRequested = FALSE;
  }
}

// Adds files for type and touch. Four of them are dated back to kOld, so a touch shows up as a
// departure from that time.
class Level3FileTest : public Level3Test {
 protected:
  void Populate() override {
    // Mixes a bare LF, a CR LF, unprintable bytes, a %H that must come out as plain text, and a
    // zero byte. The zero byte is appended as its own string because converting a literal would
    // stop at it.
    Write("lf.txt", std::string("one\ntwo\r\nthree\x01\x7f\xff%H") + std::string(1, '\0') + "z");
    // UTF-16 with its mark: "hi\n" then a tab.
    Write("u16.txt", std::string("\xff\xfeh\0i\0\n\0\t\0", 10));
    Write("tree/a.txt", "a");
    Write("tree/sub/b.txt", "b");
    Write("ro.txt", "r");
    Write("plain.txt", "p");
    // The times are set after the writes, which would otherwise move them to the present.
    for (const char* f : {"tree/a.txt", "tree/sub/b.txt", "ro.txt", "plain.txt"}) fs::last_write_time(root_ / f, kOld);
    chmod((root_ / "ro.txt").c_str(), 0444);
  }
  // Meaningful only for the four files that Populate dates back; the time of the others differs
  // from kOld from the start.
  bool Touched(const char* name) { return fs::last_write_time(root_ / name) != kOld; }
  // Computed once per process, so the value Populate sets is the one Touched compares with.
  static inline const fs::file_time_type kOld = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
};

TEST_F(Level3FileTest, TypeRendersAsciiAndUcs2) {
  // Starts at a value that is not success, so the check fails if Capture leaves it unset.
  UINT64 status = 99;
  // The bare LF gains a CR and the existing CR LF is not doubled. Bytes 0x01, 0x7f, 0xff and 0
  // each become a dot, and a final line end is added.
  EXPECT_EQ(Capture(u"type lf.txt", &status), u"one\r\ntwo\r\nthree...%H.z\r\n");
  EXPECT_EQ(status, SHELL_SUCCESS);
  // The mark selects UTF-16 and is not shown itself; the tab becomes a dot.
  EXPECT_EQ(Capture(u"type u16.txt"), u"hi\r\n.\r\n");
  // With -a the same file is read byte by byte: the two mark bytes give "..", "h" and "i" are each
  // followed by a dot for their zero byte, and after the line feed the bytes 0, 9, 0 give "...".
  EXPECT_EQ(Capture(u"type -a u16.txt"), u"..h.i.\r\n...\r\n");
  EXPECT_EQ(Capture(u"cat plain.txt"), u"p\r\n");  // the built-in alias
  Ran dir = Run(u"type tree");
  EXPECT_EQ(dir.status, SHELL_NOT_FOUND);
  EXPECT_TRUE(Has(dir.output, "type: 'FS0:\\tree' is a directory")) << dir.output;
}

TEST_F(Level3FileTest, TypeKeepsAMarkThatIsNotAtTheStart) {
  // 2048 characters fill the first block exactly; the second block begins with U+FEFF.
  std::u16string text = u"\uFEFF" + std::u16string(2047, u'x') + u"\uFEFFend";
  // The characters are written as raw memory, two bytes each, so the file has the host's byte
  // order and the mark at its front agrees with it.
  Write("marks.txt", std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2));
  std::u16string shown = Capture(u"type marks.txt");
  // substr(1) drops just the leading mark; the one that opens the second block has to survive as
  // text.
  EXPECT_EQ(shown, text.substr(1) + u"\r\n");
}

TEST_F(Level3FileTest, TouchFilesTreesAndRefusals) {
  EXPECT_EQ(Run(u"touch plain.txt").status, SHELL_SUCCESS);
  EXPECT_TRUE(Touched("plain.txt"));
  // The recursive form must reach both the file directly in tree and the one a level below.
  EXPECT_EQ(Run(u"touch -r tree").status, SHELL_SUCCESS);
  EXPECT_TRUE(Touched("tree/a.txt"));
  EXPECT_TRUE(Touched("tree/sub/b.txt"));
  Ran ro = Run(u"touch ro.txt");
  EXPECT_EQ(ro.status, SHELL_NOT_FOUND);
  EXPECT_TRUE(Has(ro.output, "touch: Cannot open file - 'FS0:\\ro.txt'")) << ro.output;
  EXPECT_FALSE(Touched("ro.txt"));
}

TEST_F(Level3FileTest, TouchReportsAClockThatCannotBeRead) {
  emu::FailGetTime(EFI_DEVICE_ERROR);
  Ran r = Run(u"touch plain.txt");
  // Passing EFI_SUCCESS switches the forced failure off again, so only the one touch command runs
  // with a broken clock.
  emu::FailGetTime(EFI_SUCCESS);
  EXPECT_EQ(r.status, SHELL_DEVICE_ERROR);
  EXPECT_TRUE(Has(r.output, "touch: Cannot read the clock for 'FS0:\\plain.txt'")) << r.output;
  EXPECT_FALSE(Touched("plain.txt"));
}

// help over a stand-in for the manual pages: it names what was asked, so the listing's
// choice of names and sections is what the tests see.
EFI_STATUS EFIAPI FakeHelpText(const CHAR16* Command, const CHAR16* Sections, CHAR16** HelpText) {
  *HelpText = nullptr;
  if (Command == nullptr || !IsCommandKnown(Command)) return EFI_NOT_FOUND;
  // The fixture installs brokenpage as a dynamic command, which gets it past the check above. Its
  // error differs from "not found", so help can report a damaged page instead of a missing one.
  if (ShellLibCompareNoCase(Command, u"brokenpage") == 0) return EFI_DEVICE_ERROR;
  // Null sections stand for the whole page and are echoed as ALL, which is how the test of "help
  // ls -v" recognises the request.
  std::u16string text = u"[" + std::u16string(Command) + u"|" + (Sections != nullptr ? Sections : u"ALL") + u"]\r\n";
  *HelpText = static_cast<CHAR16*>(PoolAllocateZeroed((text.size() + 1) * sizeof(CHAR16)));
  // The terminator is not copied: the allocation is zeroed and one character longer than the text.
  // The buffer comes from pool because the caller has to free it.
  std::memcpy(*HelpText, text.data(), text.size() * sizeof(CHAR16));
  return EFI_SUCCESS;
}

// Gives the dynamic commands a handler to point to; the help tests look the commands up but do not
// run them.
SHELL_STATUS EFIAPI DynHandler(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL*, EFI_SYSTEM_TABLE*, EFI_SHELL_PARAMETERS_PROTOCOL*,
                               EFI_SHELL_PROTOCOL*) {
  return SHELL_SUCCESS;
}

// Adds two dynamic commands and the fake help source to a running shell. The base SetUp has to
// come first because it provides gShell and the boot services. TearDown runs the other way round:
// the protocols point into this object, so they are removed while the boot services still exist.
class Level3HelpTest : public Level3Test {
 protected:
  void SetUp() override {
    Level3Test::SetUp();
    gShell->Protocol.GetHelpText = FakeHelpText;
    // Each handle starts out null, so every install creates a new one. Two are needed because a
    // handle cannot carry the same protocol twice.
    for (size_t i = 0; i < 2; ++i)
      ASSERT_EQ(emu::BootServices()->InstallProtocolInterface(&dynHandles_[i], &EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL_GUID,
                                                               EFI_NATIVE_INTERFACE, &dyn_[i]),
                EFI_SUCCESS);
  }
  void TearDown() override {
    for (size_t i = 0; i < 2; ++i)
      emu::BootServices()->UninstallProtocolInterface(dynHandles_[i], &EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL_GUID, &dyn_[i]);
    Level3Test::TearDown();
  }
  EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL dyn_[2] = {{u"Alpha", DynHandler, nullptr}, {u"brokenpage", DynHandler, nullptr}};
  EFI_HANDLE dynHandles_[2] = {};
};

TEST_F(Level3HelpTest, ListingIsSortedAndMerged) {
  Ran r = Run(u"help");
  std::vector<std::string> names;
  // Finds each "|NAME]" and walks back to the nearest '[' to cut out the name. In "[ls|NAME]" the
  // bracket is at 0 and the match at 3, so two characters from position 1 are taken. The ++at
  // moves the search beyond the current match.
  for (size_t at = 0; (at = r.output.find("|NAME]", at)) != std::string::npos; ++at)
    names.push_back(r.output.substr(r.output.rfind('[', at) + 1, at - r.output.rfind('[', at) - 1));
  std::vector<std::string> sorted = names;
  // Case is ignored because the listing mixes "Alpha" with lower-case names; a plain byte sort
  // would put the capital first.
  std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  });
  EXPECT_EQ(names, sorted);
  auto alpha = std::find(names.begin(), names.end(), "Alpha");  // the dynamic command, in its place
  ASSERT_NE(alpha, names.end());
  // "alias" and "Alpha" first differ at the third letter, where i comes before p, so the built-in
  // command stands directly ahead of the dynamic one.
  EXPECT_EQ(alpha[-1], "alias");
  for (const char* n : {"alias", "ls", "type", "ver", "help"})
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  EXPECT_TRUE(Has(r.output, "ls            - [ls|NAME]\n")) << r.output;
  EXPECT_TRUE(Has(r.output, "The help data for command 'brokenpage' was incorrect format.")) << r.output;
  EXPECT_TRUE(Has(r.output, "\nHelp usage:help [cmd|pattern|special] [-usage] [-verbose] [-section name][-b]\n"))
      << r.output;
}

TEST_F(Level3HelpTest, SectionsAliasesAndMisses) {
  // Aliases lead to the page of their command whatever the case: dir shows ls and CAT shows type.
  struct Case {
    const char16_t* line;
    UINT64 status;
    const char* shows;
  } cases[] = {
      {u"help ls", SHELL_SUCCESS, "[ls|NAME,SYNOPSIS,OPTIONS,DESCRIPTION,EXAMPLES]\n"},
      {u"help ls -usage", SHELL_SUCCESS, "[ls|NAME,SYNOPSIS]\n"},
      {u"help ls -v", SHELL_SUCCESS, "[ls|ALL]\n"},
      {u"help ls -section OPTIONS", SHELL_SUCCESS, "[ls|OPTIONS]\n"},
      {u"help dir", SHELL_SUCCESS, "[ls|NAME,SYNOPSIS,OPTIONS,DESCRIPTION,EXAMPLES]\n"},
      {u"help CAT", SHELL_SUCCESS, "[type|"},
      {u"help nothing", SHELL_NOT_FOUND, "No help could be found for command 'nothing'."},
      {u"help brokenpage", SHELL_NOT_FOUND, "The help data for command 'brokenpage' was incorrect format."},
  };
  for (const Case& c : cases) {
    Ran r = Run(c.line);
    EXPECT_EQ(r.status, c.status) << Narrow(c.line);
    EXPECT_TRUE(Has(r.output, c.shows)) << Narrow(c.line) << "\n" << r.output;
    // The usage line belongs to the full listing and must not follow a single topic, even when the
    // lookup fails.
    EXPECT_FALSE(Has(r.output, "Help usage")) << Narrow(c.line);
  }
}

TEST_F(Level3HelpTest, SpecialCharacters) {
  Ran r = Run(u"help SPECIAL");
  // Compared whole, so column widths and the blank at the end of the dashed line count. The
  // capitals in the request show that the keyword ignores case.
  EXPECT_EQ(r.output,
            "Character    Description\n"
            "---------    ---------------------------------------------- \n"
            "<newline>    Ends a command line.\n"
            "<space>      Ends an argument, if it is not in a quotation.\n"
            "#            Starts a comment.\n"
            ">            Used for output redirection.\n"
            "<            Used for input redirection.\n"
            "|            Used for pipe command support.\n"
            "%            Used to delimit a variable or an argument.\n"
            "\"            Used to delimit a quotation.\n"
            "^            Prevents the next character from being\n"
            "             interpreted as having special meaning.\n"
            "             Can be used inside quoted strings.\n"
            "*, ?, [, ]   Wildcards to specify multiple similar file names.\n");
}

}  // namespace
}  // namespace level3test
