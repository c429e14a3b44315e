// Boots the bench flash images in QEMU on machine lines (type, memory, CPU count) and reads what
// the SEC printed on the debug console and on COM1, and the isa-debug-exit code.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "emu/qemu/Layout.h"
#include "tools/testlib/Sample.h"

namespace {

namespace fs = std::filesystem;

struct BootResult {
  int exitCode = -1;
  std::string debugLog;
  std::string serial;
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool QemuPresent() { return std::system("command -v qemu-system-x86_64 >/dev/null 2>&1") == 0; }

int QemuExit(uint32_t value) { return int((value << 1) | 1); }

// One machine configuration of a boot matrix.
struct MachineLine {
  std::string machine;
  int memoryMiB = 256;
  int cpus = 1;
  std::string Name() const {
    return machine + " -m " + std::to_string(memoryMiB) + " -smp " + std::to_string(cpus);
  }
};

// Machine type, memory and CPU count: pairwise lines in a bounded run, every line in a full one.
std::vector<MachineLine> MachineLines() {
  const char* machines[] = {"pc", "q35"};
  const int memories[] = {256, 2048};
  const int cpus[] = {1, 4};
  std::vector<MachineLine> lines;
  for (const auto& l : fwtest::MatrixLines({2, 2, 2})) lines.push_back({machines[l[0]], memories[l[1]], cpus[l[2]]});
  return lines;
}

BootResult Boot(const fs::path& image, const MachineLine& line) {
  fs::path dir = fs::temp_directory_path() / ("qemu-boot-" + std::to_string(getpid()) + "-" + line.machine);
  fs::create_directories(dir);
  fs::path log = dir / "debugcon.log", serial = dir / "serial.log";
  std::string command = "timeout 20 qemu-system-x86_64 -machine " + line.machine + " -m " +
                        std::to_string(line.memoryMiB) + " -smp " + std::to_string(line.cpus) +
                        " -nographic -no-reboot -nic none -bios '" + image.string() +
                        "' -debugcon file:" + log.string() +
                        " -global isa-debugcon.iobase=0x402 -device isa-debug-exit,iobase=0xf4,iosize=0x04"
                        " </dev/null >" + serial.string() + " 2>&1";
  int status = std::system(command.c_str());
  BootResult result;
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.debugLog = ReadFile(log);
  result.serial = ReadFile(serial);
  fs::remove_all(dir);
  return result;
}

fs::path BenchImage(const char* name) { return fs::path(FW_BINARY_DIR) / "emu" / "qemu" / name; }

class QemuBoot : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!QemuPresent()) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
  }
};

TEST_P(QemuBoot, StubEntryWithoutBootVolume) {
  BootResult r = Boot(BenchImage("qemu_flash_stub.bin"), {GetParam()});
  EXPECT_EQ(r.exitCode, QemuExit(SEC_EXIT_STUB)) << r.debugLog;
  EXPECT_NE(r.debugLog.find("sec: long mode, low 4 GiB identity-mapped"), std::string::npos) << r.debugLog;
  EXPECT_NE(r.debugLog.find("stub entry reached\n"), std::string::npos) << r.debugLog;
  // COM1 carries the same lines, with CR LF.
  EXPECT_NE(r.serial.find("stub entry reached\r\n"), std::string::npos) << r.serial;
}

// The probe reads 4 GiB: unmapped, so the page fault must reach our handler with the
// faulting address, and RIP must lie in the SEC's code.
TEST_P(QemuBoot, PageFaultAboveFourGiBReachesHandler) {
  BootResult r = Boot(BenchImage("qemu_flash_fault.bin"), {GetParam()});
  EXPECT_EQ(r.exitCode, QemuExit(SEC_EXIT_EXCEPTION)) << r.debugLog;
  size_t at = r.debugLog.find("sec: exception vector 0xe rip 0x");
  ASSERT_NE(at, std::string::npos) << r.debugLog;
  uint64_t rip = std::strtoull(r.debugLog.c_str() + at + 30, nullptr, 16);
  EXPECT_GE(rip, uint64_t(SEC_FLASH_CODE)) << r.debugLog;
  EXPECT_LT(rip, 0x100000000ull) << r.debugLog;
  EXPECT_NE(r.debugLog.find("cr2 0x100000000 "), std::string::npos) << r.debugLog;
  EXPECT_NE(r.serial.find("sec: exception vector 0xe"), std::string::npos) << r.serial;
}

// The firmware build's images: the pre-memory core and the bench modules in the boot volume.
fs::path FirmwareImage(const char* name) {
  const char* env = std::getenv("FW_QEMU_FLASH");
  fs::path flash = env ? fs::path(env) : fs::path(FW_SOURCE_DIR) / "build" / "firmware" / "emu" / "qemu" / "qemu_flash.bin";
  return flash.parent_path() / name;
}

// The core starts, the probe registers for shadow, the memory module installs memory, the
// core migrates (through the SEC's PPI), gives up temporary RAM, reloads itself, runs the probe
// again from memory and reaches the DXE IPL stand-in, which prints the HOB list from memory.
void ExpectPreMemoryStage(const BootResult& r, uint64_t low, uint64_t high) {
  const std::string& log = r.debugLog;
  size_t at = log.find("sec: entering the pre-memory core at 0x");
  ASSERT_NE(at, std::string::npos) << log;
  uint64_t entry = std::strtoull(log.c_str() + at + 37, nullptr, 16);
  EXPECT_GE(entry, low) << log;
  EXPECT_LT(entry, high) << log;
  EXPECT_EQ(r.exitCode, QemuExit(SEC_EXIT_DXE_IPL)) << log;
  std::vector<std::string> steps = {"status 0x1 0x3020000\n", "probe: running from temporary placement at 0x8",
                                    "probe: registered for shadow\n", "memory: installing 0x1000000 size 0x2000000\n",
                                    "sec: temporary RAM given up\n", "probe: running from memory at 0x",
                                    "dxe ipl: installed\n", "dxe ipl: hob list at 0x", "dxe ipl: end of the pre-memory stage\n"};
  size_t from = 0;
  for (const std::string& step : steps) {
    size_t found = log.find(step, from);
    ASSERT_NE(found, std::string::npos) << "missing, in order: " << step << "\n" << log;
    from = found + step.size();
  }
  uint64_t hobs = std::strtoull(log.c_str() + log.find("dxe ipl: hob list at 0x") + 21, nullptr, 16);
  EXPECT_GE(hobs, uint64_t(SEC_BENCH_MEMORY)) << log;
  EXPECT_LT(hobs, uint64_t(SEC_BENCH_MEMORY + SEC_BENCH_MEMORY_SIZE)) << log;
  uint64_t probe = std::strtoull(log.c_str() + log.find("probe: running from memory at 0x") + 30, nullptr, 16);
  EXPECT_GE(probe, uint64_t(SEC_BENCH_MEMORY)) << log;
  // The phase hand-off HOB describes permanent memory; the resource, the new stack and the
  // reloaded core (boot-services code) are listed.
  EXPECT_NE(log.find("hob type 0x1 length 0x38 memory 0x1000000-0x3000000 "), std::string::npos) << log;
  EXPECT_NE(log.find("hob type 0x3 length 0x30 resource 0x0 start 0x1000000 size 0x2000000\n"), std::string::npos) << log;
  EXPECT_NE(log.find("allocation 0x1000000 size 0x20000 type 0x4 stack\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" type 0x3\n"), std::string::npos) << log;
  // The configuration-database module left the pre-memory database in its GUID HOB.
  EXPECT_NE(log.find(" guid 0xea296d92\n"), std::string::npos) << log;
  EXPECT_NE(log.find("hob type 0xffff length 0x8\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("status 0x80000002"), std::string::npos) << log;
}

// The interrupt table the DXE IPL stand-in found: the SEC's with the migration PPI, one in
// permanent memory after the core's own copy (a real LIDT).
uint64_t IdtAtDxeIpl(const BootResult& r) {
  size_t at = r.debugLog.find("dxe ipl: idt at 0x");
  return at == std::string::npos ? 0 : std::strtoull(r.debugLog.c_str() + at + 16, nullptr, 16);
}

// The firmware build's images boot on every machine line; absent images skip the test.
class QemuCoreBoot : public testing::Test {
 protected:
  void SetUp() override {
    if (!QemuPresent()) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
  }
  // Boots the image on each machine line and hands over what it printed.
  template <class Check>
  void OnEachLine(const char* name, Check check) {
    fs::path image = FirmwareImage(name);
    if (!fs::exists(image)) GTEST_SKIP() << image << " is absent: build the firmware preset first";
    for (const MachineLine& line : MachineLines()) {
      SCOPED_TRACE(std::string(name) + " on " + line.Name());
      check(Boot(image, line));
    }
  }
};

TEST_F(QemuCoreBoot, RunsInPlaceInBootVolumeCopy) {
  OnEachLine("qemu_flash.bin", [](const BootResult& r) {
    ExpectPreMemoryStage(r, SEC_BOOT_FV, SEC_BOOT_FV + SEC_FLASH_BOOT_FV_MAX);
    EXPECT_EQ(IdtAtDxeIpl(r), uint64_t(SEC_IDT)) << r.debugLog;
  });
}

TEST_F(QemuCoreBoot, LoadedAndRelocated) {
  OnEachLine("qemu_flash_loaded.bin", [](const BootResult& r) {
    ExpectPreMemoryStage(r, SEC_CORE_IMAGE, SEC_CORE_IMAGE + SEC_CORE_IMAGE_MAX);
  });
}

// Without the SEC's migration PPI the core copies stack and heap itself, switches stacks and
// moves the interrupt table into permanent memory; in place and loaded alike.
void ExpectOwnCopy(const BootResult& r, uint64_t low, uint64_t high) {
  EXPECT_NE(r.debugLog.find("sec: no temporary RAM migration PPI\n"), std::string::npos) << r.debugLog;
  ExpectPreMemoryStage(r, low, high);
  uint64_t idt = IdtAtDxeIpl(r);
  EXPECT_GE(idt, uint64_t(SEC_BENCH_MEMORY)) << r.debugLog;
  EXPECT_LT(idt, uint64_t(SEC_BENCH_MEMORY + SEC_BENCH_MEMORY_SIZE)) << r.debugLog;
}

TEST_F(QemuCoreBoot, MigratesByItsOwnCopyInPlace) {
  OnEachLine("qemu_flash_own_copy.bin",
             [](const BootResult& r) { ExpectOwnCopy(r, SEC_BOOT_FV, SEC_BOOT_FV + SEC_FLASH_BOOT_FV_MAX); });
}

TEST_F(QemuCoreBoot, MigratesByItsOwnCopyLoaded) {
  OnEachLine("qemu_flash_loaded_own_copy.bin",
             [](const BootResult& r) { ExpectOwnCopy(r, SEC_CORE_IMAGE, SEC_CORE_IMAGE + SEC_CORE_IMAGE_MAX); });
}

// Memory too small for the move: the core reports out of resources as a major error and
// stops before the driver stage.
TEST_F(QemuCoreBoot, MemoryTooSmallForTheMoveStopsTheCore) {
  OnEachLine("qemu_flash_small_memory.bin", [](const BootResult& r) {
    EXPECT_EQ(r.exitCode, QemuExit(SEC_EXIT_CORE_STOP)) << r.debugLog;
    const std::string& log = r.debugLog;
    size_t installed = log.find("memory: installing 0x1000000 size 0x8000\n");
    ASSERT_NE(installed, std::string::npos) << log;
    EXPECT_NE(log.find("status 0x80000002 0x3020005\nsec: major error reported, stopping\n", installed),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("sec: temporary RAM given up"), std::string::npos) << log;
    EXPECT_EQ(log.find("dxe ipl:"), std::string::npos) << log;
  });
}

INSTANTIATE_TEST_SUITE_P(Machines, QemuBoot, testing::Values("pc", "q35"));

}  // namespace
