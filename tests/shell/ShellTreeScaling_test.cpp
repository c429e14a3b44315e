// The tree commands' work on the bench volume, counted in host directory entries read, grows
// linearly with the entries: doubling a directory at most about doubles the count, so a command
// that searches its directory once per entry (quadratic) fails here without any timing.
#include <map>
#include <string>

#include "tests/shell/ShellCoreFixture.h"

namespace {

using ShellTreeScalingTest = shelltest::ShellCoreTest;
namespace fs = std::filesystem;

TEST_F(ShellTreeScalingTest, TreeCommandsReadEachDirectoryAboutOnce) {
  // A second volume, for mv between two volumes (a copy, then a delete of the source tree).
  fs::path other = fs::temp_directory_path() / (root_.filename().string() + "-other");
  fs::remove_all(other);
  fs::create_directories(other);
  EFI_HANDLE second = emu::AddVolume(other.string());
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(RebuildMappings(), EFI_SUCCESS);
  const std::vector<int> sizes = {100, 200};
  for (int n : sizes) {
    for (int i = 0; i < n; ++i) Write("src" + std::to_string(n) + "/sub/f" + std::to_string(i) + ".txt", "x");
    for (int i = 0; i < n; ++i) Write("src" + std::to_string(n) + "/g" + std::to_string(i) + ".txt", "y");
    fs::create_directories(root_ / ("out" + std::to_string(n)));
  }
  const char* commands[] = {"cp -r -q fs0:\\src{} fs0:\\out{}", "ls -r fs0:\\out{}", "attrib +a fs0:\\out{}\\src{}\\*",
                            "mv fs0:\\out{}\\src{} fs1:\\", "rm -q fs1:\\src{}"};
  std::map<std::string, std::vector<uint64_t>> reads;
  for (int n : sizes) {
    for (const char* pattern : commands) {
      std::string text = pattern;
      for (size_t at; (at = text.find("{}")) != std::string::npos;) text.replace(at, 2, std::to_string(n));
      std::u16string line(text.begin(), text.end());
      uint64_t before = emu::HostEntriesRead(volume_) + emu::HostEntriesRead(second);
      EFI_STATUS reported = EFI_NOT_READY;
      DispatchCommandLine(reinterpret_cast<const CHAR16*>(line.c_str()), &reported);
      EXPECT_EQ(reported, EFI_SUCCESS) << text << "\n" << Screen();
      reads[pattern].push_back(emu::HostEntriesRead(volume_) + emu::HostEntriesRead(second) - before);
    }
    EXPECT_FALSE(fs::exists(root_ / ("out" + std::to_string(n)) / ("src" + std::to_string(n))));
    EXPECT_FALSE(fs::exists(other / ("src" + std::to_string(n))));
  }
  EXPECT_EQ(emu::OpenFileHandles(second), 0u);
  fs::remove_all(other);
  for (const auto& [command, counts] : reads) {
    EXPECT_GT(counts[0], 0u) << command;
    EXPECT_LE(double(counts[1]), 2.5 * double(counts[0])) << command << ": " << counts[0] << " then " << counts[1];
  }
}

}  // namespace
