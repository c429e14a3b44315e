// The Shell image from power-on: its start-up options, the countdown, and a person at the
// prompt editing, recalling, completing, paging and interrupting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "emu/runtime/internal/Runtime.h"
#include "emu/vm/TestMachine.h"

namespace {

namespace fs = std::filesystem;

constexpr EFI_GUID kEnvStore = {0x158def5a, 0xf656, 0x419c, {0xb0, 0x27, 0x7a, 0x31, 0x92, 0xc0, 0x79, 0xd2}};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ShellStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("shell-startup-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "vol" / "docs");
    Write("readme.txt", "hello\r\n");
    Write("docs/notes.txt", "n");
    Write("startup.nsh", "echo from-startup\r\n");
  }
  void TearDown() override { fs::remove_all(root_); }
  void Write(const std::string& name, const std::string& text) { std::ofstream(root_ / "vol" / name) << text; }
  void StoreShellOpt(const std::u16string& text) {
    emu::runtime::StoreFile store;
    emu::runtime::StoredVariable v;
    v.name = u"ShellOpt";
    v.guid = kEnvStore;
    v.attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
    // No terminator: the shell must not read past the data.
    v.data.assign(reinterpret_cast<const uint8_t*>(text.data()),
                  reinterpret_cast<const uint8_t*>(text.data() + text.size()));
    store.variables.push_back(v);
    std::string error;
    ASSERT_TRUE(emu::runtime::WriteStoreFile((root_ / "vars.bin").string(), store, &error)) << error;
  }

  emu::TestRun Run(const std::string& args, const std::string& keys, uint32_t mode = 0) {
    emu::VmOptions o;  // the default image: the shell
    o.fsDirs = {(root_ / "vol").string()};
    o.varsFile = (root_ / "vars.bin").string();
    o.args = args;
    o.keysGiven = true;
    o.keys = keys;
    o.mode = mode;
    o.screenFile = (root_ / "screen.txt").string();
    return emu::RunTestMachine(o, FW_IMAGE_DIR);
  }
  fs::path root_;
};

// Each option's effect, seen on the screen or in the run's status.
TEST_F(ShellStartupTest, StartupOptionTable) {
  struct Case {
    const char* args;
    const char* keys;
    EFI_STATUS status;
    std::vector<const char*> shown;
    std::vector<const char*> absent;
  } cases[] = {
      {"", "{esc}", EFI_SUCCESS, {"UEFI Interactive Shell v2.2", "Nolt", "Mapping table", "in 5 seconds", "Shell>"}, {}},
      {"Shell.efi -noversion -nostartup", "", EFI_SUCCESS, {"Mapping table", "Shell>"}, {"UEFI Interactive", "seconds"}},
      {"Shell.efi -NOMAP -nostartup", "", EFI_SUCCESS, {"UEFI Interactive Shell"}, {"Mapping table"}},
      {"Shell.efi -foo", "", EFI_INVALID_PARAMETER, {"The argument '-foo' is incorrect."}, {"Shell>"}},
      {"Shell.efi -delay 3", "{esc}", EFI_SUCCESS, {"in 3 seconds"}, {"in 5 seconds"}},
      {"Shell.efi -delay :3", "{esc}", EFI_SUCCESS, {"in 3 seconds"}, {"in 5 seconds"}},
      // Not a number: left for the next round, where it is the file to run.
      {"Shell.efi -delay x", "", EFI_SUCCESS, {"'x' is not recognized"}, {"seconds"}},
      {"Shell.efi -nointerrupt -delay 10", "", EFI_SUCCESS, {"Shell>"}, {"seconds"}},
      {"Shell.efi -startup -nostartup", "{esc}", EFI_SUCCESS, {"in 5 seconds"}, {}},
      {"Shell.efi -nostartup -nonest", "echo %nonesting%\n", EFI_SUCCESS, {"True"}, {}},
      {"Shell.efi -nostartup", "echo %nonesting% %uefishellsupport% %uefishellversion% %uefiversion%\n", EFI_SUCCESS,
       {"False 3 2.2 2.100"}, {}},
      // bcfg joins the Debug1 set's profile (alone it is "Install1": see the unit test).
      {"Shell.efi -nostartup", "echo %profiles%\n", EFI_SUCCESS, {";Debug1;"}, {"Install1"}},
      // Options after the file name belong to the file.
      {"Shell.efi x -exit", "", EFI_SUCCESS, {"'x' is not recognized", "Shell>"}, {}},
      {"Shell.efi -exit echo two", "", EFI_SUCCESS, {"two"}, {"Shell>"}},
      {"Shell.efi -exit cd nosuchdir", "", EFI_ERROR_BIT | 14, {}, {"Shell>"}},
      {"Shell.efi \"my file\"", "", EFI_SUCCESS, {"'my file' is not recognized"}, {}},
      {"Shell.efi -noconsoleout -exit echo hidden", "", EFI_SUCCESS, {}, {"hidden"}},
      // No console input: the start-up work, then back without a prompt (and no key read).
      {"Shell.efi -noconsolein -delay 1", "echo typed\n", EFI_SUCCESS, {"in 1 seconds", "from-startup"}, {"typed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    emu::TestRun r = Run(c.args, c.keys);
    if (c.status == EFI_SUCCESS && r.poweredOff) {
      EXPECT_EQ(r.powerOff.why, "key script used up") << r.screenText;
    } else {
      EXPECT_FALSE(r.poweredOff) << r.screenText;
      EXPECT_EQ(r.status, c.status) << r.screenText;
    }
    for (const char* text : c.shown) EXPECT_TRUE(Has(r.screenText, text)) << text << "\n" << r.screenText;
    for (const char* text : c.absent) EXPECT_FALSE(Has(r.screenText, text)) << text << "\n" << r.screenText;
  }
}

// "ShellOpt" and the load options together: neither is lost, and the variable's options stay
// options ahead of the named file.
TEST_F(ShellStartupTest, ShellOptJoinsTheLoadOptions) {
  struct Case {
    const char16_t* shellOpt;
    const char* args;
    std::vector<const char*> shown;
    std::vector<const char*> absent;
  } cases[] = {
      {u"-noversion -nostartup", "", {"Shell>"}, {"UEFI Interactive", "seconds"}},
      {u"-noversion", "Shell.efi -nomap -nostartup", {"Shell>"}, {"UEFI Interactive", "Mapping table", "seconds"}},
      {u"-noversion", "Shell.efi echo joined", {"joined"}, {"UEFI Interactive"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    StoreShellOpt(c.shellOpt);
    emu::TestRun r = Run(c.args, "");
    for (const char* text : c.shown) EXPECT_TRUE(Has(r.screenText, text)) << text << "\n" << r.screenText;
    for (const char* text : c.absent) EXPECT_FALSE(Has(r.screenText, text)) << text << "\n" << r.screenText;
  }
}

TEST_F(ShellStartupTest, CountdownEscSkipsStartupScriptAndAnyOtherKeyRunsIt) {
  struct Case {
    const char* keys;
    bool runs;
  } cases[] = {{"{esc}", false}, {"x", true}, {"{wait 2500}x", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    emu::TestRun r = Run("", c.keys);
    EXPECT_EQ(Has(r.screenText, "from-startup\n"), c.runs) << r.screenText;
  }
  // Untouched, the countdown runs its five seconds down and then the script.
  emu::TestRun r = Run("", "{wait 7000}{esc}");
  EXPECT_TRUE(Has(r.screenText, "in 1 seconds")) << r.screenText;
  EXPECT_TRUE(Has(r.screenText, "from-startup\n")) << r.screenText;
  // No script: the countdown still comes first and takes the first key; then the prompt.
  std::filesystem::remove(root_ / "vol" / "startup.nsh");
  struct Untouched {
    const char* first;
    const char* shown;
  } firsts[] = {{"{esc}", "in 5 seconds"}, {"x", "in 5 seconds"}, {"{wait 7000}", "in 1 seconds"}};
  for (const Untouched& c : firsts) {
    SCOPED_TRACE(c.first);
    r = Run("", std::string(c.first) + "echo first\n");
    EXPECT_TRUE(Has(r.screenText, c.shown)) << r.screenText;
    EXPECT_FALSE(Has(r.screenText, "from-startup")) << r.screenText;
    EXPECT_TRUE(Has(r.screenText, "Shell> echo first\nfirst")) << r.screenText;
  }
}

// A person at the prompt: cursor edits, history, Tab completion, Page Up and Ctrl-C. The screen
// is compared whole with the expected screen file.
TEST_F(ShellStartupTest, EditingHistoryCompletionAndPagingAtThePrompt) {
  const std::string keys =
      "fs0:\n"
      "echo wrld{left}{left}{left}o{end} again\n"  // insert in the middle
      "{up}{home}{del}{del}{del}{del}type\n"      // recall, then overwrite the command word
      "{up}{up}{end}{bs}{bs}{bs}{bs}{bs}{bs}\n"    // two back: "echo world again" cut to "echo world"
      "type rea{tab}\n"                           // completes readme.txt
      "cd do{tab}\n";
  emu::TestRun r = Run("Shell.efi -nostartup -noversion -nomap", keys);
  std::string expected = Slurp(fs::path(SCREENS_DIR) / "prompt-editing.txt");
  EXPECT_EQ(Slurp(root_ / "screen.txt"), expected) << r.screenText;
}

TEST_F(ShellStartupTest, PageUpShowsWhatScrolledAway) {
  std::string keys = "fs0:\n";
  for (int i = 1; i <= 15; ++i) keys += "echo line" + std::to_string(i) + "\n";
  emu::TestRun r = Run("Shell.efi -nostartup -noversion -nomap", keys + "{pgup}");
  // Half a screen back: the first echoes are on the screen again.
  EXPECT_TRUE(Has(r.screenText, "line1\n")) << r.screenText;
  r = Run("Shell.efi -nostartup -noversion -nomap", keys);
  EXPECT_FALSE(Has(r.screenText, "line1\n")) << r.screenText;
}

// "-exit" hands back a code given to exit as it was given, from "exit 9" and from "exit /b 7"
// alike; a command's failure comes back as an error status.
TEST_F(ShellStartupTest, ExitStatusesOfNamedFiles) {
  Write("b7.nsh", "exit /b 7\r\n");
  Write("e9.nsh", "exit 9\r\n");
  Write("fails.nsh", "cd nosuchdir\r\n");
  struct Case {
    const char* args;
    EFI_STATUS status;
  } cases[] = {
      {"Shell.efi -nomap -exit fs0:\\b7.nsh", 7},
      {"Shell.efi -nomap -exit fs0:\\e9.nsh", 9},
      {"Shell.efi -nomap -exit fs0:\\fails.nsh", EFI_ERROR_BIT | 14},
      {"Shell.efi -nomap -exit cd nosuchdir", EFI_ERROR_BIT | 14},
  };
  for (const Case& c : cases) {
    emu::TestRun r = Run(c.args, "");
    EXPECT_FALSE(r.poweredOff) << c.args << "\n" << r.screenText;
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.screenText;
  }
}

// "-b" on a listing three screens long: the page-break question is printed while the listing's
// own coloured print is still writing, and the line after each question comes out whole.
TEST_F(ShellStartupTest, PagedListingKeepsEveryLine) {
  auto name = [](int i) { return std::string(i < 10 ? "v0" : "v") + std::to_string(i); };
  std::string keys;
  for (int i = 1; i <= 60; ++i) keys += "set " + name(i) + " value" + std::to_string(i) + "\n";
  emu::TestRun r = Run("Shell.efi -nostartup -noversion -nomap", keys + "cls\nset -b\n\n\n");
  EXPECT_EQ(Slurp(root_ / "screen.txt"), Slurp(fs::path(SCREENS_DIR) / "paged-listing.txt")) << r.screenText;
  size_t questions = 0;
  for (size_t at = r.log.find("Press ENTER"); at != std::string::npos; at = r.log.find("Press ENTER", at + 1)) ++questions;
  EXPECT_EQ(questions, 2u) << r.log;
  for (int i = 1; i <= 60; ++i)
    EXPECT_TRUE(Has(r.log, "\n     " + name(i) + " = value" + std::to_string(i) + "\n")) << name(i) << "\n" << r.log;
}

TEST_F(ShellStartupTest, CtrlCInterruptsALongListing) {
  for (int i = 0; i < 400; ++i) Write("f" + std::to_string(1000 + i) + ".txt", "x");
  emu::TestRun whole = Run("Shell.efi -nostartup -noversion -nomap", "fs0:\nls\n", 1);
  EXPECT_TRUE(Has(whole.screenText, "File(s)")) << whole.screenText;
  emu::TestRun r = Run("Shell.efi -nostartup -noversion -nomap", "fs0:\nls\n{ctrl-c}echo after\n", 1);
  EXPECT_FALSE(Has(r.screenText, "File(s)")) << r.screenText;
  EXPECT_TRUE(Has(r.screenText, "FS0:\\> echo after\nafter")) << r.screenText;
  // Without the Ctrl-C notification the listing runs to its end.
  r = Run("Shell.efi -nostartup -noversion -nomap -nointerrupt", "fs0:\nls\n{ctrl-c}", 1);
  EXPECT_TRUE(Has(r.screenText, "File(s)")) << r.screenText;
}

}  // namespace
