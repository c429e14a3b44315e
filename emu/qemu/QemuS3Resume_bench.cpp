// Wall time of an S3 resume on QEMU (q35, -m 2048 -smp 1, the platform flash with the stand-in
// playing the driver stage): from QMP's system_wakeup to the waking stub's "WOKE", next to the
// same run's normal boot from the start of the guest to the stand-in's hand-off line. Each is
// the median of 5 runs. Skipped without QEMU or the firmware build.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/benchlib/Bench.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Steady clock, so a change of the system time during a run can't distort the result.
double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// One run: the normal boot's and the resume's seconds; false when either did not end.
bool RunOnce(const fs::path& image, const fs::path& socketPath, double* boot, double* resume) {
  // The pipe carries the guest's debug console: the child's stdout becomes its write end, and the
  // stdio chardev behind isa-debugcon writes there.
  int out[2];
  if (pipe(out) != 0) return false;
  fs::remove(socketPath);
  // With wait=on QEMU holds the guest until a client connects, so the connect below is also what
  // starts the boot.
  const std::string qmp = "unix:" + socketPath.string() + ",server=on,wait=on";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    if (FILE* null = std::fopen("/dev/null", "w")) dup2(fileno(null), 2);
    close(out[0]);
    close(out[1]);
    const std::string bios = image.string();
    execlp("timeout", "timeout", "60", "qemu-system-x86_64", "-machine", "q35", "-m", "2048", "-smp", "1", "-nic",
           "none", "-display", "none", "-serial", "none", "-monitor", "none", "-bios", bios.c_str(), "-chardev",
           "stdio,id=debug", "-device", "isa-debugcon,chardev=debug,iobase=0x402", "-device",
           "isa-debug-exit,iobase=0xf4,iosize=0x04", "-fw_cfg", "name=opt/qarv/bench-s3,string=64", "-qmp",
           qmp.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec fails; _exit leaves the stdio buffers copied from the parent
    // unflushed.
    _exit(127);
  }
  // The parent must drop its copy of the write end, or the console would never reach end of file
  // after QEMU exits.
  close(out[1]);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
  bool connected = false;
  // The socket exists only once QEMU has created it, so connecting is retried, for 400 * 10 ms,
  // about 4 s.
  for (int i = 0; i < 400 && !connected; ++i) {
    connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    if (!connected) usleep(10000);
  }
  const Clock::time_point start = Clock::now();
  const std::string capabilities = "{\"execute\":\"qmp_capabilities\"}\n", wakeup = "{\"execute\":\"system_wakeup\"}\n";
  bool ok = connected && write(fd, capabilities.data(), capabilities.size()) == ssize_t(capabilities.size());
  std::string console, monitor;
  Clock::time_point woken;
  bool booted = false, asked = false, woke = false;
  while (ok && !woke) {
    pollfd p[2] = {{out[0], POLLIN, 0}, {fd, POLLIN, 0}};
    // Ends the run after 30 s without a byte from either the console or QMP.
    if (poll(p, 2, 30000) <= 0) break;
    char buffer[4096];
    for (int k = 0; k < 2; ++k) {
      // POLLHUP is taken too: output still in the pipe is read first, and the read after it
      // returns 0 and ends the loop.
      if ((p[k].revents & (POLLIN | POLLHUP)) == 0) continue;
      const ssize_t n = read(p[k].fd, buffer, sizeof(buffer));
      if (n <= 0) {
        ok = false;
        break;
      }
      (k == 0 ? console : monitor).append(buffer, size_t(n));
    }
    // Searches all text so far, since a read may split a line. The flag keeps the first boot's
    // time when later output is searched again.
    if (!booted && console.find("dxe ipl: hob list at") != std::string::npos) {
      *boot = Seconds(start);
      booted = true;
    }
    if (booted && !asked && monitor.find("\"SUSPEND\"") != std::string::npos) {
      asked = true;
      // Taken before the write, so delivering the command counts as part of the resume.
      woken = Clock::now();
      ok = write(fd, wakeup.data(), wakeup.size()) == ssize_t(wakeup.size());
    }
    if (asked && console.find("\nWOKE\n") != std::string::npos) {
      *resume = Seconds(woken);
      woke = true;
    }
  }
  close(fd);
  close(out[0]);
  // On success QEMU may still be running. The unreaped child keeps its pid valid even if it has
  // already exited, and waitpid then collects it before the next run reuses the socket path.
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  return woke;
}

}  // namespace

int main() {
  if (std::system("command -v qemu-system-x86_64 >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "premem_s3_resume: qemu-system-x86_64 is not installed, skipped\n");
    return 0;
  }
  const char* env = std::getenv("FW_QEMU_FLASH");
  // Only the folder of this path is used: /x/qemu_flash.bin leads to /x/qemu_flash_platform.bin.
  fs::path flash = env ? fs::path(env) : fs::path(FW_SOURCE_DIR) / "build" / "firmware" / "emu" / "qemu" / "qemu_flash.bin";
  fs::path image = flash.parent_path() / "qemu_flash_platform.bin";
  if (!fs::exists(image)) {
    std::fprintf(stderr, "premem_s3_resume: %s is absent (build the firmware preset), skipped\n", image.c_str());
    return 0;
  }
  const fs::path socketPath = fs::temp_directory_path() / ("premem-s3-" + std::to_string(getpid()) + ".sock");
  const int runs = bench::Quick() ? 1 : 5;
  std::vector<double> boots, resumes;
  for (int i = 0; i < runs; ++i) {
    double boot = 0, resume = 0;
    // A single failed run ends the benchmark with no report, so no median comes from fewer runs.
    if (!RunOnce(image, socketPath, &boot, &resume)) {
      std::printf("premem_s3_resume: run %d did not wake\n", i);
      fs::remove(socketPath);
      return 1;
    }
    boots.push_back(boot);
    resumes.push_back(resume);
  }
  fs::remove(socketPath);
  std::sort(boots.begin(), boots.end());
  std::sort(resumes.begin(), resumes.end());
  // With 5 runs index 5 / 2 = 2 is the middle value; with 1 run it is index 0. The lists are
  // sorted apart, so the two medians may come from different runs.
  bench::Report("premem_s3_resume", resumes[resumes.size() / 2], boots[boots.size() / 2]);
  return 0;
}
