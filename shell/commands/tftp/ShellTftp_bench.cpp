// 16 MiB through the shell's tftp with a block size of 1468 from tftpd-hpa on loopback, next to
// curl fetching the same file from the same server with the same block size. Real time. Needs
// in.tftpd and curl (otherwise it says so and reports nothing).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "emu/console/Console.h"
#include "emu/core/Machine.h"
#include "emu/hii/Hii.h"
#include "emu/net/Mtftp4.h"
#include "emu/net/Net.h"
#include "emu/platform/Platform.h"
#include "emu/storage/Storage.h"
#include "shell/commands/tftp/Tftp.h"
#include "shell/core/internal/ShellCore.h"
#include "support/uefi/UefiLib.h"
#include "tools/benchlib/Bench.h"

namespace {

namespace fs = std::filesystem;
// At a block size of 1468 this is 11429 data blocks, the last one 912 bytes long, so TFTP's 16-bit
// block number never wraps during a run.
constexpr uint64_t kBytes = 16ull << 20;

// Returns the command's exit code, or -1 when it did not exit normally, for example when a signal
// ended it.
int Shell(const std::string& command) {
  const int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Seconds for the shell's download into `into`, negative on failure.
double OurSeconds(int port, const fs::path& into) {
  emu::MachineConfig config;
  config.time = emu::TimeMode::Real;
  emu::Boot(config);
  double seconds = -1;
  emu::ConsoleOptions console;
  console.virtualTime = false;
  // Stays null when the consoles cannot be installed, which skips the shell part below while the
  // teardown at the end still runs.
  EFI_HANDLE volume = nullptr;
  if (emu::InstallConsoles(console) == EFI_SUCCESS) {
    emu::InstallPlatformProtocols();
    emu::InstallHiiServices();
    volume = emu::AddVolume(into.string());
  }
  // Installing this otherwise meaningless protocol on a null handle makes the firmware create a
  // handle, which then serves as the shell's image handle.
  static constexpr EFI_GUID kMarker = {0x1f4c9a02, 0x6d3e, 0x4b81, {0xa5, 0x0c, 0x7e, 0x92, 0x13, 0x4d, 0xb6, 0x28}};
  static int marker = 0;
  EFI_HANDLE image = nullptr;
  static const CommandSet* const kSets[] = {&gTftpCommandSet};
  if (volume != nullptr &&
      emu::BootServices()->InstallProtocolInterface(&image, &kMarker, EFI_NATIVE_INTERFACE, &marker) == EFI_SUCCESS) {
    UefiImageInit(image, emu::SystemTable());
    PrintSetSystemTable(emu::SystemTable());
    if (ShellInstanceStart(image, emu::SystemTable(), kSets, 1) == EFI_SUCCESS) {
      {
        // The network objects live in their own scope, so they are destroyed, last one first,
        // before ShellInstanceStop runs.
        emu::net::MemoryWire wire;
        emu::net::Nic nic(emu::net::NicConfig{}, &wire);
        emu::net::ManagedNetworkService mnp(nic.Handle(), nic.Snp());
        emu::net::Mtftp4Service mtftp(nic.Handle());
        const std::string text = "tftp -s 1468 -r " + std::to_string(port) + " 127.0.0.1 big.bin";
        const std::u16string line(text.begin(), text.end());
        EFI_STATUS reported = EFI_SUCCESS;
        // Both results must be good: the dispatcher's own status and the one the command reported.
        bool ok = DispatchCommandLine(u"fs0:", &reported) == EFI_SUCCESS && reported == EFI_SUCCESS;
        seconds = bench::BestSeconds(
            [&] {
              // After a failed round the && skips the remaining ones; their times do not matter
              // because ok then turns the result into -1.
              ok = ok && DispatchCommandLine(line.c_str(), &reported) == EFI_SUCCESS && reported == EFI_SUCCESS;
              DeferredFreeDrain(&gShell->DeferredFreeList);
            },
            bench::Quick() ? 1 : 3);
        std::error_code ec;
        // With an error code argument file_size returns the largest value for a missing file, so
        // absence fails this comparison too.
        if (!ok || fs::file_size(into / "big.bin", ec) != kBytes) {
          seconds = -1;
          emu::FlushConsoleLog();
          const std::string log = emu::ConsoleLog();
          // Prints at most the last 2000 characters of the console log, where the failing round's
          // messages are.
          std::fprintf(stderr, "shell_tftp_16MiB: the shell said:\n%s\n", log.substr(log.size() > 2000 ? log.size() - 2000 : 0).c_str());
        }
      }
      ShellInstanceStop(EFI_SUCCESS);
    }
  }
  emu::RemoveConsoles();
  emu::ShutdownStorage();
  emu::Shutdown();
  return seconds;
}

double PeerSeconds(int port, const fs::path& into) {
  const std::string cmd = "curl -s --tftp-blksize 1468 -o " + (into / "big.bin").string() + " tftp://127.0.0.1:" +
                          std::to_string(port) + "/big.bin";
  bool ok = true;
  const double seconds = bench::BestSeconds([&] { ok = ok && Shell(cmd) == 0; }, bench::Quick() ? 1 : 3);
  std::error_code ec;
  return ok && fs::file_size(into / "big.bin", ec) == kBytes ? seconds : -1;
}

}  // namespace

int main() {
  if (Shell("command -v in.tftpd >/dev/null && command -v curl >/dev/null") != 0) {
    std::printf("shell_tftp_16MiB: in.tftpd or curl not installed (tools/deps); nothing measured\n");
    return 0;
  }
  // The process id in the name keeps two runs at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("shell-tftp-bench-" + std::to_string(getpid()));
  fs::remove_all(dir);
  for (const char* sub : {"served", "ours", "peer"}) fs::create_directories(dir / sub);
  {
    std::vector<char> data(kBytes);
    for (size_t i = 0; i < data.size(); ++i) data[i] = char((i * 131 + i / 4096) % 251);
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the server can read it.
    std::ofstream(dir / "served" / "big.bin", std::ios::binary).write(data.data(), std::streamsize(data.size()));
  }
  // Gives a port from 20000 to 49999, for example 21234 for process 31234, which needs no
  // privilege to bind.
  const int port = 20000 + getpid() % 30000;
  const pid_t tftpd = fork();
  if (tftpd == 0) {
    // The server dies with the benchmark even when the benchmark ends without reaching the kill
    // below.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    const std::string address = "127.0.0.1:" + std::to_string(port), served = (dir / "served").string();
    execlp("in.tftpd", "in.tftpd", "--foreground", "--address", address.c_str(), "--secure", served.c_str(), nullptr);
    // Reached when exec fails. _exit skips the parent's exit handlers and the stdio buffers copied
    // by fork.
    _exit(127);
  }
  // The server needs a moment to bind its port before the first request arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double peer = PeerSeconds(port, dir / "peer");
  const double ours = OurSeconds(port, dir / "ours");
  // Because of --foreground the forked process is the server itself, so this pid is the right one
  // to kill and then reap.
  kill(tftpd, SIGKILL);
  waitpid(tftpd, nullptr, 0);
  fs::remove_all(dir);
  if (ours < 0 || peer < 0) {
    std::printf("shell_tftp_16MiB: a run failed (ours %.3f, peer %.3f)\n", ours, peer);
    return 1;
  }
  bench::Report("shell_tftp_16MiB", ours, peer);
  return 0;
}
