// type of a 10 MB ASCII file to the shell's NUL stream next to cat of it to /dev/null.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "emu/console/Console.h"
#include "emu/core/Machine.h"
#include "emu/hii/Hii.h"
#include "emu/platform/Platform.h"
#include "emu/storage/Storage.h"
#include "shell/commands/level3/Level3.h"
#include "shell/core/internal/ShellCore.h"
#include "support/uefi/UefiLib.h"
#include "tools/benchlib/Bench.h"

// Times the shell's type command on a generated text file against the host's cat and reports the
// two figures together. It writes the file, boots an emulated machine with that directory as a
// volume, starts a shell instance and measures type; then it takes the machine down before
// measuring cat. The host directory has to outlive both measurements, as both read the same file.
extern char** environ;

namespace fs = std::filesystem;

int main() {
  const size_t bytes = bench::Quick() ? (1u << 20) : (10u << 20);
  fs::path dir = fs::temp_directory_path() / ("shell-type-bench-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    std::string line = "The quick brown fox jumps over the lazy dog, 0123456789.\n";
    std::ofstream out(dir / "big.txt", std::ios::binary);
    // Whole lines are written, so the file can exceed the requested size by less than one line.
    for (size_t n = 0; n < bytes; n += line.size()) out << line;
  }

  emu::Boot(emu::MachineConfig{});
  emu::InstallConsoles(emu::ConsoleOptions{});
  emu::InstallPlatformProtocols();
  emu::InstallHiiServices();
  emu::AddVolume(dir.string());
  static int marker = 0;
  static constexpr EFI_GUID kMarker = {0x7c4d2a19, 0x0e6b, 0x4f58, {0xa2, 0x31, 0x94, 0x5e, 0x1b, 0x77, 0x0c, 0x3d}};
  EFI_HANDLE image = nullptr;
  // Installing a protocol on a null handle creates the handle. The marker has no other use here:
  // the shell needs an image handle to start with.
  emu::BootServices()->InstallProtocolInterface(&image, &kMarker, EFI_NATIVE_INTERFACE, &marker);
  UefiImageInit(image, emu::SystemTable());
  PrintSetSystemTable(emu::SystemTable());
  const CommandSet* sets[] = {&gLevel2CommandSet, &gLevel3CommandSet};
  if (ShellInstanceStart(image, emu::SystemTable(), sets, 2) != EFI_SUCCESS) return 1;
  // Makes the volume current, so that the bare name big.txt resolves.
  DispatchCommandLine(u"fs0:", nullptr);
  // The dispatcher's redirection is not there yet: standard output goes to NUL directly.
  gShell->OwnParameters->StdOut = ConsoleNul();
  EFI_STATUS status = EFI_SUCCESS;
  // Each run overwrites the status, so the check below sees that of the last run.
  double ours = bench::BestSeconds([&] { DispatchCommandLine(u"type big.txt", &status); });
  ShellInstanceStop(EFI_SUCCESS);
  emu::RemoveConsoles();
  emu::ShutdownStorage();
  emu::Shutdown();

  std::string path = (dir / "big.txt").string();
  double peer = bench::BestSeconds([&] {
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("cat"), path.data(), nullptr};
    // A zero result means the child was started and pid is valid; only then is there something to
    // wait for. The measured time includes starting the process.
    if (posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ) == 0) waitpid(pid, nullptr, 0);
    posix_spawn_file_actions_destroy(&actions);
  });
  fs::remove_all(dir);
  if (status != EFI_SUCCESS) {
    std::fprintf(stderr, "shell_type: type failed\n");
    return 1;
  }
  bench::Report(bench::Quick() ? "shell_type_1mb" : "shell_type_10mb", ours, peer);
  return 0;
}
