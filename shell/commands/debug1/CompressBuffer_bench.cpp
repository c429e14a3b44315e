// CompressBuffer over a 16 MiB corpus gathered at run time from what Debian installs (half
// programs, half texts), both calls as eficompress makes them, next to gzip -9 of the same
// bytes: the time, then the sizes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "emu/core/Machine.h"
#include "shell/commands/debug1/CompressBuffer.h"
#include "support/uefi/UefiLib.h"
#include "tools/benchlib/Bench.h"

// Times the sizing call and the filling call together as one run inside the emulated machine, then
// shuts that machine down before gzip is started as a separate process. Both sides get the same
// corpus, ours from memory and gzip from a temporary file written before its timing begins. A
// corpus that falls short ends the program before anything is booted. An empty result on either
// side is reported only after the temporary directory is gone.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// Regular files under root in name order, appended until want bytes are taken.
void Gather(const char* root, size_t want, std::vector<uint8_t>* out) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
  // Directory iteration has no defined order, so sorting is what keeps the corpus the same from
  // run to run on the same installed files.
  std::sort(files.begin(), files.end());
  const size_t goal = out->size() + want;
  for (const fs::path& f : files) {
    if (out->size() >= goal) break;
    std::ifstream in(f, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    // The last file is cut so that the corpus ends exactly at goal: with 100 bytes still wanted, a
    // 300-byte file gives its first 100.
    out->insert(out->end(), bytes.begin(), bytes.begin() + long(std::min(bytes.size(), goal - out->size())));
  }
}

}  // namespace

int main() {
  const size_t size = bench::Quick() ? size_t(1) << 20 : size_t(16) << 20;
  std::vector<uint8_t> corpus;
  Gather("/usr/bin", size / 2, &corpus);
  // Each root is asked only for what is still missing, so once the corpus is full the later roots
  // add nothing.
  for (const char* texts : {"/usr/share/doc", "/usr/include", "/usr/share"}) Gather(texts, size - corpus.size(), &corpus);
  if (corpus.size() < size) {
    std::fprintf(stderr, "eficompress bench: only %zu bytes of corpus found\n", corpus.size());
    return 1;
  }
  emu::Boot(emu::MachineConfig{});
  UefiImageInit(nullptr, emu::SystemTable());
  std::vector<uint8_t> image;
  double ours = bench::BestSeconds([&] {
    UINTN needed = 0;
    // With no destination and a size of 0, too small is the expected answer, and needed then holds
    // the image size for the second call.
    if (CompressBuffer(corpus.data(), corpus.size(), nullptr, &needed) != EFI_BUFFER_TOO_SMALL) return;
    image.assign(needed, 0);
    if (CompressBuffer(corpus.data(), corpus.size(), image.data(), &needed) != EFI_SUCCESS) image.clear();
  }, bench::Quick() ? 1 : 3);
  emu::Shutdown();

  const fs::path dir = fs::temp_directory_path() / ("eficompress-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string in = (dir / "corpus").string(), out = (dir / "corpus.gz").string();
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(corpus.data()), std::streamsize(corpus.size()));
  double peer = bench::BestSeconds([&] {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 is the child's standard output, where -c sends the compressed data; O_TRUNC
    // makes each repeat start from an empty file.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>("gzip"), const_cast<char*>("-9"), const_cast<char*>("-c"),
                    const_cast<char*>(in.c_str()), nullptr};
    // Waiting inside the timed function makes the figure cover gzip's whole life, process start
    // included.
    if (posix_spawnp(&pid, "gzip", &actions, nullptr, argv, environ) == 0) waitpid(pid, nullptr, 0);
    posix_spawn_file_actions_destroy(&actions);
  }, bench::Quick() ? 1 : 3);
  // The size has to be read before the directory is removed.
  const uintmax_t gz = fs::file_size(out);
  fs::remove_all(dir);
  if (image.empty() || gz == 0) {
    std::fprintf(stderr, "eficompress bench: a compressor failed\n");
    return 1;
  }
  const char* name = bench::Quick() ? "eficompress_1MiB" : "eficompress_16MiB";
  bench::Report(name, ours, peer);
  // A ratio below 1 means our image is smaller than gzip's.
  std::printf("bench %s_size: ours=%zu peer=%ju ratio=%.3f\n", name, image.size(), gz, double(image.size()) / double(gz));
  return 0;
}
