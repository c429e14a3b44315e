// Guest instructions of the in-place boot on QEMU, counted exactly: one instruction per
// translation block and no chaining, so QEMU's exec log has one line per instruction executed
// (a repeated string move logs once per repetition). The peer is the flash whose security phase
// finds no boot volume and stops: the part of the count that is not the pre-memory boot. A full
// run fails when the boot takes 1,000,000 instructions or more. Skipped without QEMU or the
// firmware build's images. The platform flash is counted the same way, next to the same peer.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tools/benchlib/Bench.h"

namespace fs = std::filesystem;

namespace {

fs::path FirmwareImage(const char* name) {
  const char* env = std::getenv("FW_QEMU_FLASH");
  fs::path flash = env ? fs::path(env) : fs::path(FW_SOURCE_DIR) / "build" / "firmware" / "emu" / "qemu" / "qemu_flash.bin";
  return flash.parent_path() / name;
}

// The exec log's line count, or -1 when QEMU did not end through the exit device.
long long Instructions(const fs::path& image) {
  fs::path dir = fs::temp_directory_path() / ("qemu-insns-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path log = dir / "exec.log";
  std::string command = "timeout 300 qemu-system-x86_64 -machine pc -m 256 -nographic -no-reboot -nic none"
                        " -singlestep -d exec,nochain -D '" + log.string() + "' -bios '" + image.string() +
                        "' -debugcon file:/dev/null -global isa-debugcon.iobase=0x402"
                        " -device isa-debug-exit,iobase=0xf4,iosize=0x04 </dev/null >/dev/null 2>&1";
  int status = std::system(command.c_str());
  long long lines = 0;
  {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("Trace ", 0) == 0) ++lines;
  }
  fs::remove_all(dir);
  // The exit device makes QEMU exit with an odd status; a timeout or a crash does not.
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 124 || (WEXITSTATUS(status) & 1) == 0) return -1;
  return lines;
}

}  // namespace

int main() {
  if (std::system("command -v qemu-system-x86_64 >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "premem_qemu_instructions: qemu-system-x86_64 is not installed, skipped\n");
    return 0;
  }
  fs::path boot = FirmwareImage("qemu_flash.bin"), stub = FirmwareImage("qemu_flash_stub.bin");
  if (!fs::exists(boot) || !fs::exists(stub)) {
    std::fprintf(stderr, "premem_qemu_instructions: %s is absent (build the firmware preset), skipped\n",
                 boot.c_str());
    return 0;
  }
  long long ours = Instructions(boot), peer = Instructions(stub);
  if (ours < 0 || peer < 0) {
    std::printf("premem_qemu_instructions: a boot did not reach its exit\n");
    return 1;
  }
  std::printf("bench premem_qemu_instructions: ours=%lld peer=%lld ratio=%.3f\n", ours, peer,
              peer > 0 ? double(ours) / double(peer) : 0.0);
  if (!bench::Quick() && ours >= 1000000) {
    std::printf("premem_qemu_instructions: %lld instructions, the bar is under 1,000,000\n", ours);
    return 1;
  }
  // The platform flash: the core, the configuration database and the VM platform module to the
  // DXE IPL stand-in's exit (its printing included), on the same machine line.
  fs::path platform = FirmwareImage("qemu_flash_platform.bin");
  if (fs::exists(platform)) {
    long long full = Instructions(platform);
    if (full < 0) {
      std::printf("premem_qemu_instructions: the platform boot did not reach its exit\n");
      return 1;
    }
    std::printf("bench premem_qemu_instructions_platform: ours=%lld peer=%lld ratio=%.3f\n", full, peer,
                peer > 0 ? double(full) / double(peer) : 0.0);
  }
  return 0;
}
