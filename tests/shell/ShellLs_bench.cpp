// ls of a directory of 10,000 files through the whole road (key script, prompt, dispatch, file
// list, formatting, console) next to GNU ls -l of the same directory.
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
  const int count = bench::Quick() ? 500 : 10000;
  fs::path dir = fs::temp_directory_path() / ("shell-ls-bench-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (int i = 0; i < count; ++i) std::ofstream(dir / ("file" + std::to_string(i) + ".txt")) << i;

  emu::VmOptions o;
  o.image = "Shell";
  o.args = "Shell.efi -nostartup";  // no countdown to take the first key typed
  o.fsDirs = {dir.string()};
  o.keysGiven = true;
  o.keys = "fs0:\nls\n";
  bool listed = false;
  double ours = bench::BestSeconds([&] {
    emu::TestRun r = emu::RunTestMachine(o, FW_IMAGE_DIR);
    listed = r.screenText.find("File(s)") != std::string::npos;
  });
  double peer = bench::BestSeconds([&] {
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string path = dir.string();
    char* argv[] = {const_cast<char*>("ls"), const_cast<char*>("-l"), path.data(), nullptr};
    if (posix_spawnp(&pid, "ls", &actions, nullptr, argv, environ) == 0) waitpid(pid, nullptr, 0);
    posix_spawn_file_actions_destroy(&actions);
  });
  fs::remove_all(dir);
  if (!listed) {
    std::fprintf(stderr, "shell_ls: the listing did not finish\n");
    return 1;
  }
  bench::Report("shell_ls_10000", ours, peer);
  return 0;
}
