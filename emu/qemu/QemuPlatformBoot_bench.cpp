// Wall time of the platform flash's boot on QEMU (q35, -m 2048 -smp 1) to the DXE IPL
// stand-in's exit, next to Debian's SeaBIOS on the same command line reaching its "Found 1
// cpu(s)" debug-console line (after its fw_cfg, memory and PM set-up); and of the processor
// flash on -smp 4 (every AP woken by INIT-SIPI-SIPI and counted) next to SeaBIOS's "Found 4
// cpu(s)", which counts them the same way. Each is the median of 5 runs, QEMU's start
// included in both. Skipped without QEMU, SeaBIOS or the firmware build.
#include <signal.h>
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

constexpr const char* kSeaBios = "/usr/share/seabios/bios-256k.bin";

// Seconds from the start of QEMU to the debug-console line Until (or to QEMU's own exit when
// Until is empty); -1 when neither came within the time limit.
double TimeTo(const fs::path& image, const std::string& until, const char* cpus) {
  int out[2];
  if (pipe(out) != 0) return -1;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    // QEMU says so when it is stopped at the peer's line.
    if (FILE* null = std::fopen("/dev/null", "w")) dup2(fileno(null), 2);
    close(out[0]);
    close(out[1]);
    const std::string bios = image.string();
    execlp("timeout", "timeout", "60", "qemu-system-x86_64", "-machine", "q35", "-m", "2048", "-smp", cpus, "-nic",
           "none", "-display", "none", "-serial", "none", "-monitor", "none", "-no-reboot", "-bios", bios.c_str(),
           "-chardev", "stdio,id=debug", "-device", "isa-debugcon,chardev=debug,iobase=0x402", "-device",
           "isa-debug-exit,iobase=0xf4,iosize=0x04", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[4096];
  double seconds = -1;
  for (ssize_t n; (n = read(out[0], buffer, sizeof(buffer))) > 0;) {
    text.append(buffer, size_t(n));
    if (!until.empty() && text.find(until) != std::string::npos) {
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      kill(pid, SIGTERM);
      break;
    }
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (until.empty()) {
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The stand-in ends the machine through the exit device: (0x40 << 1) | 1.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != ((0x40 << 1) | 1)) return -1;
  }
  return seconds;
}

double Median(const fs::path& image, const std::string& until, int runs, const char* cpus) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    double t = TimeTo(image, until, cpus);
    if (t < 0) return -1;
    times.push_back(t);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  if (std::system("command -v qemu-system-x86_64 >/dev/null 2>&1") != 0 || !fs::exists(kSeaBios)) {
    std::fprintf(stderr, "premem_boot: qemu-system-x86_64 or SeaBIOS is not installed, skipped\n");
    return 0;
  }
  const char* env = std::getenv("FW_QEMU_FLASH");
  fs::path flash = env ? fs::path(env) : fs::path(FW_SOURCE_DIR) / "build" / "firmware" / "emu" / "qemu" / "qemu_flash.bin";
  fs::path ours = flash.parent_path() / "qemu_flash_platform.bin";
  if (!fs::exists(ours)) {
    std::fprintf(stderr, "premem_boot: %s is absent (build the firmware preset), skipped\n", ours.c_str());
    return 0;
  }
  const int runs = bench::Quick() ? 1 : 5;
  const double a = Median(ours, "", runs, "1"), b = Median(kSeaBios, "Found 1 cpu(s)", runs, "1");
  if (a < 0 || b < 0) {
    std::printf("premem_boot: a boot did not reach its end (ours %f, peer %f)\n", a, b);
    return 1;
  }
  bench::Report("premem_boot", a, b);
  const fs::path processors = flash.parent_path() / "qemu_flash_apstartup.bin";
  if (!fs::exists(processors)) {
    std::fprintf(stderr, "premem_boot: %s is absent (build the firmware preset), smp 4 skipped\n", processors.c_str());
    return 0;
  }
  const double c = Median(processors, "", runs, "4"), d = Median(kSeaBios, "Found 4 cpu(s)", runs, "4");
  if (c < 0 || d < 0) {
    std::printf("premem_boot: an -smp 4 boot did not reach its end (ours %f, peer %f)\n", c, d);
    return 1;
  }
  bench::Report("premem_boot_smp4", c, d);
  return 0;
}
