// smbiosview typed at the Shell image's prompt on a machine with QEMU's captured tables (vm
// --smbios), the screen read back: both tables, the sticky "-a", a break.
#include <gtest/gtest.h>

#include <string>

#include "emu/vm/TestMachine.h"

namespace {

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(SmbiosSession, TablesAtThePrompt) {
  const std::string dir = std::string(FW_SOURCE_DIR) + "tests/shell/debug1/fixtures/smbios/";
  emu::VmOptions o;
  o.image = "Shell";
  o.args = "Shell.efi -nostartup";
  o.smbiosFiles = {dir + "qemu-pc-64.bin", dir + "qemu-pc-32.bin"};
  o.keysGiven = true;
  o.keys = "smbiosview -t 17\nsmbiosview -a > NUL\nsmbiosview -h 0x400\nsmbiosview\n{ctrl-c}echo %lasterror%\n";
  emu::TestRun r = emu::RunTestMachine(o, FW_IMAGE_DIR);
  ASSERT_NE(r.message.find("key script used up"), std::string::npos) << r.message << "\n" << r.log;
  const size_t first = r.log.find("Shell> smbiosview -t 17"), second = r.log.find("Shell> smbiosview -h 0x400");
  ASSERT_NE(first, std::string::npos) << r.log;
  ASSERT_NE(second, std::string::npos) << r.log;
  const std::string types = r.log.substr(first, second - first);
  // Both tables, the 2.x one first, each with its memory device.
  EXPECT_LT(types.find("SMBIOS Entry Point Structure:"), types.find("SMBIOS 3.0 (64-bit) Entry Point Structure:"));
  EXPECT_EQ(Count(types, "Structure Type: Memory Device"), 2u) << types;
  EXPECT_EQ(Count(types, "DeviceLocator: DIMM 0"), 2u) << types;
  // After "-a" every run shows everything.
  const std::string handle = r.log.substr(second);
  EXPECT_NE(handle.find("ShowType    = SHOW_ALL"), std::string::npos) << handle;
  EXPECT_EQ(Count(handle.substr(0, handle.find("Shell> smbiosview\n")), "Dump Structure as:\nIndex=0,"), 2u) << handle;
  // A break after the first structure ends the run with SHELL_NOT_FOUND.
  EXPECT_NE(r.log.find("Shell> echo %lasterror%\n0xE\n"), std::string::npos) << r.log;

  // A second machine in the same process publishes its own tables afresh.
  o.keys = "smbiosview -t 1\n";
  r = emu::RunTestMachine(o, FW_IMAGE_DIR);
  EXPECT_EQ(Count(r.log, "Structure Type: System Information"), 2u) << r.message << "\n" << r.log;
}

}  // namespace
