// smbiosview of a 2,000-structure table to NUL through the whole road (key script, prompt,
// dispatch, the walk and every decoder, the bench's published table) next to dmidecode's
// decode of the same file.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "emu/vm/TestMachine.h"
#include "tests/shell/debug1/SmbiosBuilder.h"
#include "tools/benchlib/Bench.h"

// Builds one SMBIOS table, writes it as a dump file and times two readers of it: smbiosview typed
// at the Shell's prompt in the emulated machine, and dmidecode run as a child process. The table
// and file are made before either timer starts, so their cost is in neither figure. The two best
// times are reported only if the last Shell run logged a zero status.
extern char** environ;

namespace fs = std::filesystem;

int main() {
  const int structures = 2000;
  smbiostest::Builder b;
  // Adds 1,999 structures, leaving one of the 2,000 for End(); handles run from 0x100 to 0x8CE, so
  // none repeats.
  for (int i = 0; i + 1 < structures; ++i) {
    const uint16_t handle = uint16_t(0x100 + i);
    switch (i % 4) {
      case 0: {  // memory device
        smbiostest::Bytes f(0x24, 0);
        // The builder takes the bytes after the 4-byte structure header, hence the "- 4" on
        // offsets counted from the structure's start: 0x0E lands at index 10.
        f[0x0E - 4] = 9;
        f[0x10 - 4] = 1;
        f[0x11 - 4] = 2;
        f[0x12 - 4] = 0x1A;
        b.Add(17, handle, f, {"DIMM " + std::to_string(i), "Bank 0"});
        break;
      }
      case 1: {  // slot
        smbiostest::Bytes f(0x0D, 0);
        f[0] = 1;
        f[1] = 0xAA;
        f[2] = 0x0D;
        f[3] = 3;
        f[4] = 4;
        b.Add(9, handle, f, {"PCIe Slot " + std::to_string(i)});
        break;
      }
      case 2: {  // cache
        smbiostest::Bytes f(0x0F, 0);
        f[0] = 1;
        f[1] = 0x80;
        f[2] = 1;
        b.Add(7, handle, f, {"L" + std::to_string(i % 3 + 1)});
        break;
      }
      default: b.Add(11, handle, {2}, {"oem one", "oem two"});
    }
  }
  b.End();
  fs::path dir = fs::temp_directory_path() / ("smbiosview-bench-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string file = (dir / "table.bin").string();
  smbiostest::WriteFile(file, b.Dump3(3, 2));

  emu::VmOptions o;
  o.image = "Shell";
  o.args = "Shell.efi -nostartup";
  o.smbiosFiles = {file};
  o.keysGiven = true;
  o.keys = "smbiosview > NUL\necho smbiosview status %lasterror%\n";
  bool finished = false;
  double ours = bench::BestSeconds([&] {
    emu::TestRun r = emu::RunTestMachine(o, FW_IMAGE_DIR);
    // The typed echo line follows a prompt and holds the unexpanded %lasterror%, so this text can
    // match only what the echo printed.
    finished = r.log.find("\nsmbiosview status 0x0\n") != std::string::npos;
  });
  double peer = bench::BestSeconds([&] {
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("dmidecode"), const_cast<char*>("--from-dump"), const_cast<char*>(file.c_str()),
                    nullptr};
    // Waiting inside the timed lambda makes the figure cover the whole process, its start
    // included.
    if (posix_spawnp(&pid, "dmidecode", &actions, nullptr, argv, environ) == 0) waitpid(pid, nullptr, 0);
    posix_spawn_file_actions_destroy(&actions);
  });
  fs::remove_all(dir);
  if (!finished) {
    std::fprintf(stderr, "smbiosview_2000: the run did not finish with success\n");
    return 1;
  }
  bench::Report("smbiosview_2000", ours, peer);
  return 0;
}
