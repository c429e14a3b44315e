// Test equipment: the PE32+ images of the firmware build, for tests that load or parse them.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace fwtest {

// Images from the firmware build, when one exists next to the sources or is named by
// FW_PE_TEST_IMAGES (a directory).
inline std::vector<std::filesystem::path> FirmwareImages(const std::filesystem::path& sourceDir) {
  std::vector<std::filesystem::path> dirs = {sourceDir / "build/firmware"};
  if (const char* d = std::getenv("FW_PE_TEST_IMAGES")) dirs.insert(dirs.begin(), d);
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (const auto& dir : dirs) {
    if (!std::filesystem::is_directory(dir, ec)) continue;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->is_regular_file(ec) && it->path().extension() == ".efi") found.push_back(it->path());
    }
    if (!found.empty()) break;
  }
  return found;
}

inline std::vector<uint8_t> ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace fwtest
