// Start-up pieces on one instance: the start-up words, the exit request and the prompt's read.
#include <vector>

#include "tests/shell/ShellCoreFixture.h"

namespace shelltest {
namespace {

class ShellStartupUnitTest : public ShellCoreTest {};

std::vector<std::string> Words(CHAR16** argv, UINTN argc) {
  std::vector<std::string> words;
  for (UINTN i = 0; i < argc; ++i) words.push_back(Narrow(argv[i]));
  return words;
}

TEST_F(ShellStartupUnitTest, StartupWordsFromShellOptAndLoadOptions) {
  struct Case {
    std::u16string shellOpt;  // stored without a terminator
    std::u16string load;
    bool loadTerminated;
    std::vector<std::string> words;
  } cases[] = {
      {u"", u"", false, {}},
      {u"-nomap -noversion", u"", false, {"-nomap", "-noversion"}},
      {u"", u"Shell.efi -exit x.nsh", true, {"Shell.efi", "-exit", "x.nsh"}},
      // Both: the variable's words come after the image name and before a named file.
      {u"-nomap", u"Shell.efi x.nsh a", true, {"Shell.efi", "-nomap", "x.nsh", "a"}},
      {u"-nomap", u"Shell.efi", false, {"Shell.efi", "-nomap"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(reinterpret_cast<const CHAR16*>(c.load.c_str())));
    // Exactly sized copies, so a read past either text is caught.
    std::vector<char16_t> opt(c.shellOpt.begin(), c.shellOpt.end());
    std::vector<char16_t> load(c.load.begin(), c.load.end());
    if (c.loadTerminated) load.push_back(0);
    CHAR16** argv = nullptr;
    UINTN argc = 0;
    ASSERT_EQ(BuildStartupArgv(opt.empty() ? nullptr : opt.data(), opt.size() * 2,
                               load.empty() ? nullptr : load.data(), load.size() * 2, &argv, &argc),
              EFI_SUCCESS);
    EXPECT_EQ(Words(argv, argc), c.words);
    FreeArgv(argv, argc);
  }
}

TEST_F(ShellStartupUnitTest, ExitRequestIsSetNotToggled) {
  SetExitRequest(FALSE, 7);
  SetExitRequest(FALSE, 9);  // "-exit" after a file that already ran exit
  EXPECT_TRUE(gShell->Script.ExitRequested);
  EXPECT_EQ(gShell->Script.ExitCode, 7u);
  ClearExitRequest();
  SetExitRequest(TRUE, 3);
  SetExitRequest(FALSE, 4);  // a full exit while a script-only one is pending ends everything
  EXPECT_TRUE(gShell->Script.ExitRequested);
  EXPECT_FALSE(gShell->Script.ExitScriptOnly);
  ClearExitRequest();
}

// bcfg takes the Debug1 profile only beside the Debug1 set, and a profile is listed once.
SHELL_STATUS NoOp(EFI_HANDLE, EFI_SYSTEM_TABLE*) { return SHELL_SUCCESS; }
constexpr CommandSetCommand kDebugCommands[] = {{u"dbgprobe", NoOp, 0, TRUE, 0}};
constexpr CommandSetCommand kBcfgCommands[] = {{u"bcfgprobe", NoOp, 0, FALSE, 0}};

constexpr EFI_GUID kStandInLists[] = {{0x3c1f5d20, 0x7a41, 0x4b6e, {0x8e, 0x12, 0x45, 0x9a, 0x0b, 0x7c, 0x21, 0x01}},
                                      {0x3c1f5d20, 0x7a41, 0x4b6e, {0x8e, 0x12, 0x45, 0x9a, 0x0b, 0x7c, 0x21, 0x02}}};

// Stand-ins over the level-2 strings: one under the Debug1 profile, one in bcfg's place.
CommandSet StandIn(CommandSetId Id, const CommandSetCommand* Command) {
  CommandSet set = gLevel2CommandSet;
  set.Id = Id;
  set.PackageListGuid = &kStandInLists[Id == CommandSetBcfg ? 1 : 0];
  set.Profile = u"Debug1";
  set.Commands = Command;
  set.CommandCount = 1;
  set.Aliases = nullptr;
  set.AliasCount = 0;
  return set;
}
const CommandSet kDebugSet = StandIn(CommandSetLevel3, kDebugCommands);
const CommandSet kBcfgSet = StandIn(CommandSetBcfg, kBcfgCommands);

class BcfgAloneTest : public ShellCoreTest {
 protected:
  std::span<const CommandSet* const> Sets() override { return kBcfgSets; }
  static inline const CommandSet* const kBcfgSets[] = {&gLevel2CommandSet, &kBcfgSet};
};

TEST_F(BcfgAloneTest, ProfileIsInstall1WithoutDebug1) {
  EXPECT_EQ(Narrow(gShell->Registry.Profiles), ";Install1;");
  EXPECT_EQ(Narrow(shell_->GetEnv(u"profiles")), ";Install1;");
  EXPECT_TRUE(IsCommandKnown(u"bcfgprobe"));
}

class BcfgWithDebug1Test : public ShellCoreTest {
 protected:
  std::span<const CommandSet* const> Sets() override { return kDebugSets; }
  static inline const CommandSet* const kDebugSets[] = {&kDebugSet, &kBcfgSet};
};

TEST_F(BcfgWithDebug1Test, ProfileIsDebug1Once) {
  EXPECT_EQ(Narrow(gShell->Registry.Profiles), ";Debug1;");
  EXPECT_TRUE(IsCommandKnown(u"bcfgprobe"));
}

class PromptReadTest : public ShellCoreTest {
 protected:
  void Populate() override { Write("long.txt", std::string(10000, 'a')); }
};

// A file as StdIn fills all it is offered: the terminator must still land inside the buffer.
TEST_F(PromptReadTest, FileStdInLeavesRoomForTheTerminator) {
  SHELL_FILE_HANDLE file = nullptr;
  ASSERT_EQ(shell_->OpenFileByName(u"fs0:\\long.txt", &file, EFI_FILE_MODE_READ), EFI_SUCCESS);
  SHELL_FILE_HANDLE saved = gShell->OwnParameters->StdIn;
  gShell->OwnParameters->StdIn = file;
  CHAR16* line = nullptr;
  EXPECT_EQ(ReadCommandLine(gShell, &line), EFI_SUCCESS);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(WideLength(line), 80u * 25u - 1u);
  PoolFree(line);
  gShell->OwnParameters->StdIn = saved;
  shell_->CloseFile(file);
}

}  // namespace
}  // namespace shelltest
