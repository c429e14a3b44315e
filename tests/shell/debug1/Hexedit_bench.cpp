// hexedit on a 16 MiB file (key script: open, cut one byte, 200 Deletes and 200 Pastes at the
// start, save, exit) next to the same edits on a Python bytearray written out.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "emu/vm/TestMachine.h"
#include "tools/benchlib/Bench.h"

// Times one hexedit session in the emulated machine against a Python script that makes the same
// edits on a bytearray. Both results must equal a string worked out beforehand, otherwise nothing
// is reported and the exit code is 1. Everything happens in a temporary directory that also serves
// as the machine's file system.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, which then fails the comparison with the
// expected bytes.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  while (n-- > 0) out += s;
  return out;
}

}  // namespace

int main() {
  const size_t size = bench::Quick() ? (size_t(1) << 20) : (size_t(16) << 20);
  fs::path dir = fs::temp_directory_path() / ("shell-hexedit-bench-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string bytes(size, '\0');
  // The second term shifts the pattern every 251 bytes, so blocks of 256 do not repeat and
  // misplaced data shows.
  for (size_t i = 0; i < size; ++i) bytes[i] = char((i * 7 + i / 251) & 0xFF);
  std::ofstream(dir / "big.bin", std::ios::binary) << bytes;
  // What the edits make: the first byte cut, 200 bytes deleted, then the cut byte pasted 200 times.
  std::string expected = std::string(200, bytes[0]) + bytes.substr(201);
  emu::VmOptions o;
  o.image = "Shell";
  o.args = "Shell.efi -nostartup -nomap -noversion";
  o.fsDirs = {dir.string()};
  // Leaves room for the saved copy beside the old file.
  o.fsCapacity = uint64_t(size) * 4;
  o.pciDumps = {std::string(FW_SOURCE_DIR) + "tests/shell/debug1/fixtures/small-machine.txt"};
  o.keysGiven = true;
  // F4 and F5 mark the first byte as both start and end of the block, F6 cuts it and F7 pastes it.
  o.keys = "fs0:\nhexedit big.bin\n{f4}{f5}{f6}" + Repeat("{del}", 200) + Repeat("{f7}", 200) + "{ctrl-s}\n{ctrl-q}";
  bool same = true;
  double ours = bench::BestSeconds([&] {
    // Each run saves over its input, so the original has to be written again first.
    std::ofstream(dir / "big.bin", std::ios::binary) << bytes;
    emu::RunTestMachine(o, FW_IMAGE_DIR);
    same = same && Slurp(dir / "big.bin") == expected;
  });
  // Restores the original for Python, which writes its result to another file and so needs this
  // only once.
  std::ofstream(dir / "big.bin", std::ios::binary) << bytes;
  std::string in = (dir / "big.bin").string(), out = (dir / "py.bin").string();
  double peer = bench::BestSeconds([&] {
    pid_t pid = 0;
    const char* script =
        "import sys\n"
        "b = bytearray(open(sys.argv[1], 'rb').read())\n"
        "clip = b[0:1]\n"
        "del b[0:1]\n"
        "for _ in range(200): del b[0]\n"
        "for i in range(200): b[i:i] = clip\n"
        "open(sys.argv[2], 'wb').write(b)\n";
    char* argv[] = {const_cast<char*>("python3"), const_cast<char*>("-c"), const_cast<char*>(script), in.data(),
                    out.data(), nullptr};
    // If Python cannot be started, py.bin is missing and the check below fails.
    if (posix_spawnp(&pid, "python3", nullptr, nullptr, argv, environ) == 0) waitpid(pid, nullptr, 0);
  });
  bool peerSame = Slurp(dir / "py.bin") == expected;
  fs::remove_all(dir);
  if (!same || !peerSame) {
    std::fprintf(stderr, "hexedit_16MiB: the saved file differs from the edits made (%s)\n", same ? "Python" : "hexedit");
    return 1;
  }
  bench::Report(bench::Quick() ? "hexedit_1MiB" : "hexedit_16MiB", ours, peer);
  return 0;
}
