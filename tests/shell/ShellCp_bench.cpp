// cp of one large file between two volumes through the whole road (key script, prompt,
// dispatch, copy engine, bench volumes) next to GNU cp of the same file.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "emu/vm/TestMachine.h"
#include "tools/benchlib/Bench.h"

extern char** environ;

namespace fs = std::filesystem;

int main() {
  // 1 GiB, or 16 MiB in quick mode; the volumes are made large enough for it.
  const size_t size = bench::Quick() ? size_t(16) << 20 : size_t(1) << 30;
  fs::path dir = fs::temp_directory_path() / ("shell-cp-bench-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  {
    std::ofstream out(dir / "a" / "big.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (size_t done = 0; done < size; done += block.size()) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  emu::VmOptions o;
  o.image = "Shell";
  o.args = "Shell.efi -nostartup";  // no countdown to take the first key typed
  o.fsDirs = {(dir / "a").string(), (dir / "b").string()};
  o.fsCapacity = uint64_t(size) * 2;
  o.keysGiven = true;
  o.keys = "cp -q fs0:\\big.bin fs1:\\big.bin\n";
  bool copied = false;
  double ours = bench::BestSeconds([&] {
    fs::remove(dir / "b" / "big.bin");
    emu::RunTestMachine(o, FW_IMAGE_DIR);
    copied = fs::exists(dir / "b" / "big.bin") && fs::file_size(dir / "b" / "big.bin") == size;
  });
  std::string from = (dir / "a" / "big.bin").string(), to = (dir / "b" / "peer.bin").string();
  double peer = bench::BestSeconds([&] {
    fs::remove(to);
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>("cp"), from.data(), to.data(), nullptr};
    if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) == 0) waitpid(pid, nullptr, 0);
  });
  fs::remove_all(dir);
  if (!copied) {
    std::fprintf(stderr, "shell_cp: the copy did not finish\n");
    return 1;
  }
  bench::Report(bench::Quick() ? "shell_cp_16MiB" : "shell_cp_1GiB", ours, peer);
  return 0;
}
