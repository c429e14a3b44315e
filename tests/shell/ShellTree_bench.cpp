// Tree commands through the whole road (key script, prompt, dispatch, the commands, bench
// volumes) next to GNU cp -r and rm -r on the same host trees: cp -r of 10,000 small files in
// 100 directories from one volume to another, of 2,000 and of 1,000 files in one directory (the
// 2,000 / 1,000 ratio shows whether the cost grows linearly), and rm of such a tree. Both
// sides read the same source and write to an empty directory of the same host file system,
// each timed as the best of three; our side also starts and ends the machine.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "emu/vm/TestMachine.h"
#include "tools/benchlib/Bench.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

fs::path gDir;

void MakeTree(const fs::path& top, int dirs, int filesPerDir) {
  fs::create_directories(top);
  for (int d = 0; d < dirs; ++d) {
    fs::path dir = dirs == 1 ? top : top / ("dir" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < filesPerDir; ++f)
      std::ofstream(dir / ("file" + std::to_string(f) + ".txt"), std::ios::binary) << "small file " << d << " " << f << "\n";
  }
}

size_t CountFiles(const fs::path& top) {
  size_t n = 0;
  if (!fs::exists(top)) return 0;
  for (const auto& e : fs::recursive_directory_iterator(top))
    if (e.is_regular_file()) ++n;
  return n;
}

void Spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0) waitpid(pid, nullptr, 0);
}

void RunShell(const std::string& keys) {
  emu::VmOptions o;
  o.image = "Shell";
  o.args = "Shell.efi -nostartup";
  o.fsDirs = {(gDir / "a").string(), (gDir / "b").string()};
  o.fsCapacity = uint64_t(1) << 30;
  o.keysGiven = true;
  o.keys = keys;
  emu::RunTestMachine(o, FW_IMAGE_DIR);
}

template <class F>
double Seconds(F&& run) {
  auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// cp -r of a:\<name> into b:\ (making b:\<name>), and GNU cp -r of it into an existing empty
// directory beside; false when the copy is incomplete.
bool BenchCopy(const char* bench, const std::string& name, size_t files, double* ours) {
  fs::path source = gDir / "a" / name, copy = gDir / "b" / name, peerInto = gDir / "peer";
  // Best of three on both sides, each run into a destination made empty before it.
  *ours = 1e300;
  for (int i = 0; i < 3; ++i) {
    fs::remove_all(copy);
    *ours = std::min(*ours, Seconds([&] { RunShell("cp -r -q fs0:\\" + name + " fs1:\\\n"); }));
  }
  size_t copied = CountFiles(copy);
  double peer = bench::BestSeconds([&] {
    fs::remove_all(peerInto);
    fs::create_directories(peerInto);
    Spawn({"cp", "-r", source.string(), peerInto.string()});
  });
  fs::path peerCopy = peerInto;
  fs::remove_all(peerCopy);
  if (copied != files) {
    std::printf("%s: %zu of %zu files copied\n", bench, copied, files);
    return false;
  }
  bench::Report(bench, *ours, peer);
  return true;
}

}  // namespace

int main() {
  const bool quick = bench::Quick();
  gDir = fs::temp_directory_path() / ("shell-tree-bench-" + std::to_string(getpid()));
  fs::remove_all(gDir);
  fs::create_directories(gDir / "b");
  const int dirs = quick ? 10 : 100, perDir = 100, flat = quick ? 400 : 2000;
  MakeTree(gDir / "a" / "tree", dirs, perDir);
  MakeTree(gDir / "a" / "flat", 1, flat);
  MakeTree(gDir / "a" / "half", 1, flat / 2);
  int failures = 0;
  const std::string treeName = "shell_cp_tree_" + std::to_string(dirs * perDir);
  double tree = 0, full = 0, half = 0;
  if (!BenchCopy(treeName.c_str(), "tree", size_t(dirs) * perDir, &tree)) ++failures;
  if (!BenchCopy(("shell_cp_flat_" + std::to_string(flat)).c_str(), "flat", size_t(flat), &full)) ++failures;
  if (!BenchCopy(("shell_cp_flat_" + std::to_string(flat / 2)).c_str(), "half", size_t(flat / 2), &half)) ++failures;
  if (failures == 0) {
    std::printf("shell_cp_flat: %d files take %.2fx the time of %d\n", flat, full / half, flat / 2);
    if (!quick && full / half >= 2.5) {
      std::printf("shell_cp_flat: the cost grows faster than linearly\n");
      ++failures;
    }
  }
  // rm of a tree next to rm -r of the same tree: each side deletes, best of three, a fresh host
  // copy of the source made the same way just before, so both find its files equally new.
  fs::path copy = gDir / "b" / "tree", peerCopy = gDir / "peer" / "tree";
  if (fs::exists(copy)) {
    double ours = 1e300, peer = 1e300;
    bool removed = true;
    for (int i = 0; i < 3; ++i) {
      fs::remove_all(copy);
      Spawn({"cp", "-r", (gDir / "a" / "tree").string(), copy.string()});
      ours = std::min(ours, Seconds([&] { RunShell("rm -q fs1:\\tree\n"); }));
      removed = removed && !fs::exists(copy);
      fs::create_directories(gDir / "peer");
      Spawn({"cp", "-r", (gDir / "a" / "tree").string(), peerCopy.string()});
      peer = std::min(peer, Seconds([&] { Spawn({"rm", "-r", peerCopy.string()}); }));
    }
    if (!removed) {
      std::printf("shell_rm_tree: the tree is still there\n");
      ++failures;
    } else {
      bench::Report(("shell_rm_tree_" + std::to_string(dirs * perDir)).c_str(), ours, peer);
    }
  }
  fs::remove_all(gDir);
  return failures == 0 ? 0 : 1;
}
