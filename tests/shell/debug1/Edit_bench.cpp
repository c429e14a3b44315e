// edit reading and saving a file of 1,000,000 CR LF lines (key script: open, Ctrl-S, Enter,
// Ctrl-Q) next to sed rewriting the same file.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "emu/vm/TestMachine.h"
#include "tools/benchlib/Bench.h"

// Times an editor session that loads and saves a large generated file, then sed copying that file.
// The machine's start and end count in the editor's time, as the start of sh does in sed's.
// Figures are reported only if the saved bytes equal the generated text.
extern char** environ;

namespace fs = std::filesystem;

namespace {

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main() {
  const int lines = bench::Quick() ? 50000 : 1000000;
  fs::path dir = fs::temp_directory_path() / ("shell-edit-bench-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string text;
  for (int i = 1; i <= lines; ++i) text += "line " + std::to_string(i) + " of the benchmark's file\r\n";
  std::ofstream(dir / "big.txt", std::ios::binary) << text;
  emu::VmOptions o;
  o.image = "Shell";
  o.args = "Shell.efi -nostartup -nomap -noversion";
  o.fsDirs = {dir.string()};
  // A save writes the new text to a second file before replacing the old one, so the volume needs
  // room for both.
  o.fsCapacity = uint64_t(text.size()) * 4;
  o.keysGiven = true;
  o.keys = "fs0:\nedit big.txt\n{ctrl-s}\n{ctrl-q}";
  double ours = bench::BestSeconds([&] { emu::RunTestMachine(o, FW_IMAGE_DIR); });
  // Each run saves over its own input, so the next one loads that result; compare before the
  // directory is removed.
  bool same = Slurp(dir / "big.txt") == text;
  std::string in = (dir / "big.txt").string(), out = (dir / "sed.txt").string();
  double peer = bench::BestSeconds([&] {
    pid_t pid = 0;
    // With sh -c the first argument after the script becomes $0 and the next $1, here the input
    // and output paths.
    const char* script = "sed -e '' \"$0\" > \"$1\"";
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script), in.data(), out.data(),
                    nullptr};
    if (posix_spawnp(&pid, "sh", nullptr, nullptr, argv, environ) == 0) waitpid(pid, nullptr, 0);
  });
  fs::remove_all(dir);
  if (!same) {
    std::fprintf(stderr, "edit_1M_lines: the saved file differs from the one read\n");
    return 1;
  }
  bench::Report(bench::Quick() ? "edit_50k_lines" : "edit_1M_lines", ours, peer);
  return 0;
}
