// A person at the RAM disk form: keys typed into the display engine make a disk, which the
// list then shows with its address range, and remove it again.
#include <gtest/gtest.h>

#include <string>

#include "emu/vm/TestMachine.h"

namespace {

constexpr const char* kFormSet = "2A46715F-3581-4A55-8E73-2B769AAA30C5";

emu::TestRun Walk(const std::string& keys) {
  emu::VmOptions o;
  o.image = "FormsSend";
  o.args = kFormSet;
  o.drivers = {"MemDiskDriver", "FormPresenter"};
  o.keysGiven = true;
  o.keys = keys;
  return emu::RunTestMachine(o, FW_IMAGE_DIR);
}

int RowOf(const emu::Screen& s, const std::string& needle) {
  for (uint32_t r = 0; r < s.Rows(); ++r)
    if (s.RowText(r).find(needle) != std::string::npos) return int(r);
  return -1;
}

TEST(RamDiskFormKeys, CreateRawWithTheDefaultSizeListsTheDisk) {
  // Down to "Create raw", into its form, down to "Create & Exit".
  emu::TestRun r = Walk("{down}{enter}{wait 100}{down}{enter}{wait 200}");
  EXPECT_EQ(r.exitCode, 0) << r.message;
  const emu::Screen& s = r.screen;
  EXPECT_GE(RowOf(s, "RAM Disk HII Main Screen"), 0);
  const int listed = RowOf(s, "RAM Disk 0:");
  ASSERT_GE(listed, 0) << r.log;
  EXPECT_GT(listed, RowOf(s, "Created RAM disk list:"));
  EXPECT_LT(listed, RowOf(s, "Remove selected RAM disk(s)."));
  // The range is 4096 bytes: the end's last three hex digits are the start's plus 0xFFF.
  const std::string text = s.RowText(uint32_t(listed + 1)) + s.RowText(uint32_t(listed + 2));
  const size_t a = text.find("[0x"), b = text.find("0x", a + 3);
  ASSERT_NE(b, std::string::npos) << text;
  const unsigned long long start = std::stoull(text.substr(a + 3), nullptr, 16);
  const unsigned long long end = std::stoull(text.substr(b + 2), nullptr, 16);
  EXPECT_EQ(end - start, 0xFFFu) << text;
}

TEST(RamDiskFormKeys, DiscardMakesNothing) {
  emu::TestRun r = Walk("{down}{enter}{wait 100}{down}{down}{enter}{wait 200}");
  EXPECT_EQ(r.exitCode, 0) << r.message;
  EXPECT_GE(RowOf(r.screen, "RAM Disk HII Main Screen"), 0);
  EXPECT_EQ(RowOf(r.screen, "RAM Disk 0:"), -1);
}

}  // namespace
