// comp of two equal 64 MiB files through the whole road (key script, prompt, dispatch, the
// comparison, bench volumes) next to cmp of the same files.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "emu/vm/TestMachine.h"
#include "tools/benchlib/Bench.h"

// Writes two identical files, times a Shell run that compares them from a bench volume, then times
// cmp on the same host files and reports both times. The report is made only if the Shell's log
// says that no differences were found; otherwise the exit code is 1.
extern char** environ;

namespace fs = std::filesystem;

int main() {
  const size_t size = bench::Quick() ? size_t(4) << 20 : size_t(64) << 20;
  fs::path dir = fs::temp_directory_path() / ("shell-comp-bench-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  for (const char* name : {"a.bin", "b.bin"}) {
    std::ofstream out(dir / name, std::ios::binary);
    // Both sizes are whole multiples of the 1 MiB block, so the loop ends exactly at size, after
    // 64 blocks or 4.
    for (size_t done = 0; done < size; done += block.size()) out.write(block.data(), std::streamsize(block.size()));
  }
  emu::VmOptions o;
  o.image = "Shell";
  o.args = "Shell.efi -nostartup";
  o.fsDirs = {dir.string()};
  // The two files fill half of this: 128 MiB of 256 MiB in the full run.
  o.fsCapacity = uint64_t(size) * 4;
  o.keysGiven = true;
  o.keys = "comp fs0:\\a.bin fs0:\\b.bin\n";
  bool equal = false;
  double ours = bench::BestSeconds([&] {
    emu::TestRun r = emu::RunTestMachine(o, FW_IMAGE_DIR);
    equal = r.log.find("[no differences encountered]") != std::string::npos;
  });
  std::string a = (dir / "a.bin").string(), b = (dir / "b.bin").string();
  double peer = bench::BestSeconds([&] {
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>("cmp"), a.data(), b.data(), nullptr};
    if (posix_spawnp(&pid, "cmp", nullptr, nullptr, argv, environ) == 0) waitpid(pid, nullptr, 0);
  });
  fs::remove_all(dir);
  if (!equal) {
    std::fprintf(stderr, "shell_comp: the comparison did not finish\n");
    return 1;
  }
  bench::Report(bench::Quick() ? "shell_comp_4MiB" : "shell_comp_64MiB", ours, peer);
  return 0;
}
