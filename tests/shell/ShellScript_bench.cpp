// A counted script loop with set, if and echo into NUL through the whole Shell image, next to
// dash running the same loop; both reported per iteration, start-up taken away.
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

namespace {

// Seconds for a loop of count iterations through the Shell image (best of five); 0 when the
// loop did not finish.
double ShellLoop(const fs::path& dir, int count) {
  std::ofstream(dir / "loop.nsh") << "@echo -off\n"
                                  << "for %a run (1 " << count << ")\n"
                                  << "  set -v x %a\n"
                                  << "  if %x% == 5 then\n"
                                  << "    echo five > NUL\n"
                                  << "  endif\n"
                                  << "endfor\n"
                                  << "echo loop done %x%\n";
  emu::VmOptions o;
  o.image = "Shell";
  o.fsDirs = {dir.string()};
  o.keysGiven = true;
  o.keys = "\nfs0:\nloop.nsh\nexit\n";
  bool finished = true;
  double best = bench::BestSeconds([&] {
    emu::TestRun r = emu::RunTestMachine(o, FW_IMAGE_DIR);
    finished = finished && r.screenText.find("loop done " + std::to_string(count)) != std::string::npos;
  }, 5);
  return finished ? best : 0;
}

double DashLoop(int count) {
  std::string script = "i=1; while [ $i -le " + std::to_string(count) +
                       " ]; do x=$i; if [ \"$x\" = 5 ]; then echo five > /dev/null; fi; i=$((i+1)); done";
  return bench::BestSeconds([&] {
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>("dash"), const_cast<char*>("-c"), script.data(), nullptr};
    if (posix_spawnp(&pid, "dash", nullptr, nullptr, argv, environ) == 0) waitpid(pid, nullptr, 0);
  }, 5);
}

}  // namespace

int main() {
  const int count = bench::Quick() ? 2000 : 20000;
  fs::path dir = fs::temp_directory_path() / ("shell-script-bench-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Per iteration: a one-iteration run takes away the start-up of the machine and of dash.
  double ours = ShellLoop(dir, count), oursStart = ShellLoop(dir, 1);
  double peer = DashLoop(count), peerStart = DashLoop(1);
  fs::remove_all(dir);
  if (ours == 0 || oursStart == 0) {
    std::fprintf(stderr, "shell_script: the loop did not finish\n");
    return 1;
  }
  bench::Report(("shell_script_loop_" + std::to_string(count)).c_str(), (ours - oursStart) / (count - 1),
                (peer - peerStart) / (count - 1));
  return 0;
}
