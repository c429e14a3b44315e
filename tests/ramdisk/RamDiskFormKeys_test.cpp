// A person at the RAM disk form: keys typed into the display engine make a disk, which the
// list then shows with its address range, and remove it again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "emu/vm/TestMachine.h"

namespace {

constexpr const char* kFormSet = "2A46715F-3581-4A55-8E73-2B769AAA30C5";

emu::TestRun Walk(const std::string& keys, const std::string& volume = {}) {
  emu::VmOptions o;
  if (!volume.empty()) o.fsDirs = {volume};
  o.image = "FormsSend";
  o.args = kFormSet;
  o.drivers = {"MemDiskDriver", "FormPresenter"};
  o.keysGiven = true;
  o.keys = keys;
  return emu::RunTestMachine(o, FW_IMAGE_DIR);
}

// The range of the list's first disk as the screen shows it: end - start + 1.
unsigned long long ListedSize(const emu::Screen& s, int listed) {
  const std::string text = s.RowText(uint32_t(listed + 1)) + s.RowText(uint32_t(listed + 2));
  const size_t a = text.find("[0x"), b = text.find("0x", a + 3);
  if (a == std::string::npos || b == std::string::npos) return 0;
  return std::stoull(text.substr(b + 2), nullptr, 16) - std::stoull(text.substr(a + 3), nullptr, 16) + 1;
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
  EXPECT_EQ(ListedSize(s, listed), 0x1000u) << s.RowText(uint32_t(listed + 1));
}

TEST(RamDiskFormKeys, DiscardMakesNothing) {
  emu::TestRun r = Walk("{down}{enter}{wait 100}{down}{down}{enter}{wait 200}");
  EXPECT_EQ(r.exitCode, 0) << r.message;
  EXPECT_GE(RowOf(r.screen, "RAM Disk HII Main Screen"), 0);
  EXPECT_EQ(RowOf(r.screen, "RAM Disk 0:"), -1);
}

// "Create from file" opens the file explorer; the FAT image picked there becomes a disk of its size.
TEST(RamDiskFormKeys, CreateFromAFatImageFile) {
  if (std::system("command -v mkfs.fat >/dev/null 2>&1") != 0) GTEST_SKIP() << "dosfstools missing (tools/deps)";
  const auto dir = std::filesystem::temp_directory_path() / ("ramdisk-keys-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  ASSERT_EQ(std::system(("mkfs.fat -C " + (dir / "disk.img").string() + " 256 >/dev/null").c_str()), 0);
  // Down to "Create from file"; the explorer's volume list, then the volume's listing, where
  // the image follows "***NEW FILE***" and "***NEW FOLDER***".
  emu::TestRun r = Walk("{down}{down}{enter}{wait 100}{enter}{wait 100}{down}{down}{enter}{wait 300}", dir.string());
  std::filesystem::remove_all(dir);
  EXPECT_EQ(r.exitCode, 0) << r.message;
  const int listed = RowOf(r.screen, "RAM Disk 0:");
  ASSERT_GE(listed, 0) << r.log;
  EXPECT_EQ(ListedSize(r.screen, listed), 256u * 1024);
}

}  // namespace
