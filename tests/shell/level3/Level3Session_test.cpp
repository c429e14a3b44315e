// The level-3 commands typed at the Shell image's prompt, the screen read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "emu/vm/TestMachine.h"

namespace {

namespace fs = std::filesystem;

// Boots the Shell image in a test machine, feeds it one fixed run of keystrokes and checks the
// console log and the final screen. The volume is a temporary host directory holding note.txt. The
// keys form a single session in which later commands rely on earlier ones, so their order matters:
// the aliases are listed before ll is deleted, and cls comes near the end so that the screen still
// shows its effect.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(Level3Session, GeneralCommandsAtThePrompt) {
  // The process id keeps test runs in parallel out of each other's directory.
  fs::path root = fs::temp_directory_path() / ("shell-l3-session-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  std::ofstream(root / "note.txt") << "first\nsecond\n";
  emu::VmOptions o;
  o.image = "Shell";
  o.args = "Shell.efi -nostartup";  // no countdown to take the first key typed
  o.fsDirs = {root.string()};
  o.keysGiven = true;
  o.mode = 1;
  o.keys =
      "fs0:\necho -off\necho\necho -on\necho hello there\nalias -v nn note.txt\nalias ll \"ls -r\"\nalias\n"
      "alias -d ll\ntouch note.txt\ntype note.txt\nver\ngetmtc\nhelp -usage\nhelp ls\npause\ncls 1 14\necho blue\n";
  emu::TestRun r = emu::RunTestMachine(o, FW_IMAGE_DIR);
  fs::remove_all(root);
  const std::string& log = r.log;
  EXPECT_TRUE(Has(log, "Echo is off.")) << log;
  EXPECT_TRUE(Has(log, "hello there\n")) << log;
  EXPECT_TRUE(Has(log, "*         nn:note.txt\n")) << log;
  EXPECT_TRUE(Has(log, "          ll:ls -r\n")) << log;
  EXPECT_TRUE(Has(log, "first\nsecond\n")) << log;
  EXPECT_TRUE(Has(log, "UEFI Interactive Shell v2.2\nNolt\nUEFI v")) << log;
  EXPECT_TRUE(Has(log, "Help usage:help [cmd|pattern|special]")) << log;
  EXPECT_TRUE(Has(log, "The command 'pause' is not allowed outside of a script")) << log;
  EXPECT_FALSE(Has(log, "Unknown flag")) << log;
  // After cls 1 14 the screen is blue with yellow text from the top.
  ASSERT_EQ(r.screen.At(0, 0).ch, u'F') << r.screenText;
  // The attribute holds the background in the high four bits and the foreground in the low four: 1
  // * 16 + 14 is 0x1E.
  EXPECT_EQ(r.screen.At(0, 0).attr, 0x1E);
  EXPECT_TRUE(Has(r.screenText, "blue")) << r.screenText;
}

}  // namespace
