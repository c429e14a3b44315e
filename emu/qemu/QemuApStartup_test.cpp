// The processor flash on QEMU: ApStartup wakes every AP by INIT-SIPI-SIPI through the
// assembled start-up code, a second copy of it wakes them again and finds each by its APIC
// id, and the DXE IPL stand-in prints what the two MP control HOBs hold. For
// each machine line the processors QEMU built (QMP's query-cpus-fast, the "apic-id" of each)
// must be those counted, in APIC-id order, with the BSP (APIC id 0 on QEMU) found.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tools/testlib/Command.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool QemuPresent() { return std::system("command -v qemu-system-x86_64 >/dev/null 2>&1") == 0; }

fs::path Image(const char* Name = "qemu_flash_apstartup.bin") {
  const char* env = std::getenv("FW_QEMU_FLASH");
  const fs::path dir = env ? fs::path(env).parent_path() : fs::path(FW_SOURCE_DIR) / "build" / "firmware" / "emu" / "qemu";
  return dir / Name;
}

TEST(QemuApStartup, EveryProcessorIsCountedAndSortedAsQemuBuiltThem) {
  if (!QemuPresent()) GTEST_SKIP() << "qemu-system-x86_64 is absent";
  const fs::path image = Image();
  if (!fs::exists(image)) GTEST_SKIP() << image << " is absent: build the firmware preset first";
  const fs::path dir = fs::temp_directory_path() / ("qemu-apstartup-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const char* machines[] = {"pc", "q35"};
  const char* topologies[] = {"1", "4", "8", "8,sockets=2,cores=2,threads=2", "6,sockets=2,cores=3"};
  const char* accels[] = {"tcg,thread=multi", "tcg,thread=single"};
  const std::regex printed(R"(mp cpus (0x[0-9a-f]+) bsp (0x[0-9a-f]+) ids((?: 0x[0-9a-f]+)*)\n)");
  for (const char* machine : machines)
    for (const char* smp : topologies) {
      const std::string args = std::string("-machine ") + machine + " -m 512 -smp " + smp;
      std::string ids = testlib::CommandOutput(FW_SOURCE_DIR "/emu/qemu/qmp-apic-ids " + args + " 2>/dev/null");
      ASSERT_FALSE(ids.empty()) << args;
      while (!ids.empty() && ids.back() == '\n') ids.pop_back();
      const size_t count = size_t(std::count(ids.begin(), ids.end(), ' ')) + 1;
      for (const char* accel : accels) {
        const std::string line = args + " -accel " + accel;
        SCOPED_TRACE(line);
        const fs::path log = dir / "debugcon.log";
        fs::remove(log);
        const std::string command = "timeout 60 qemu-system-x86_64 " + line +
                                    " -nographic -no-reboot -nic none -bios '" + image.string() + "' -debugcon file:" +
                                    log.string() +
                                    " -global isa-debugcon.iobase=0x402 -device isa-debug-exit,iobase=0xf4,iosize=0x04"
                                    " </dev/null >/dev/null 2>&1";
        const int s = std::system(command.c_str());
        const std::string text = ReadFile(log);
        EXPECT_EQ(WIFEXITED(s) ? WEXITSTATUS(s) : -1, 129) << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
        // The first run's block, then the restart's: every AP woken again found its entry (a
        // lost one would keep the BSP waiting for its start signal until the time limit).
        int blocks = 0;
        for (std::sregex_iterator it(text.begin(), text.end(), printed), end; it != end; ++it, ++blocks) {
          const std::smatch& m = *it;
          EXPECT_EQ(std::stoul(m[1], nullptr, 16), count);
          EXPECT_EQ(std::string(m[3]).substr(1), ids);
          EXPECT_EQ(m[2], "0x0");  // QEMU's BSP has APIC id 0, the lowest
        }
        EXPECT_EQ(blocks, 2) << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
      }
    }
  fs::remove_all(dir);
}

// The PM timer counts once the module enabled the chipset's PM block, on both machines, and a
// 100 ms stall on it lasts 100 ms of guest time: under -icount shift=0,sleep=off the TSC
// counts nanoseconds.
TEST(QemuPmTimer, AStallOf100MsLasts100MsOfGuestTime) {
  if (!QemuPresent()) GTEST_SKIP() << "qemu-system-x86_64 is absent";
  const fs::path image = Image("qemu_flash_stall.bin");
  if (!fs::exists(image)) GTEST_SKIP() << image << " is absent: build the firmware preset first";
  const std::regex printed(R"(stall: port (0x[0-9a-f]+) tsc (0x[0-9a-f]+) ticks (0x[0-9a-f]+)\n)");
  for (auto [machine, port] : {std::pair{"pc", 0xB008ul}, std::pair{"q35", 0x608ul}}) {
    SCOPED_TRACE(machine);
    const fs::path log = fs::temp_directory_path() / ("qemu-stall-" + std::to_string(getpid()) + ".log");
    fs::remove(log);
    const std::string command = std::string("timeout 60 qemu-system-x86_64 -machine ") + machine +
                                " -m 256 -icount shift=0,sleep=off -nographic -no-reboot -nic none -bios '" +
                                image.string() + "' -debugcon file:" + log.string() +
                                " -global isa-debugcon.iobase=0x402 -device isa-debug-exit,iobase=0xf4,iosize=0x04"
                                " </dev/null >/dev/null 2>&1";
    const int s = std::system(command.c_str());
    const std::string text = ReadFile(log);
    fs::remove(log);
    EXPECT_EQ(WIFEXITED(s) ? WEXITSTATUS(s) : -1, (0x45 << 1) | 1) << text;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, printed)) << text;
    EXPECT_EQ(std::stoul(m[1], nullptr, 16), port);
    const unsigned long ns = std::stoul(m[2], nullptr, 16), ticks = std::stoul(m[3], nullptr, 16);
    EXPECT_GE(ns, 100000000ul);
    EXPECT_LT(ns, 100100000ul);
    EXPECT_GE(ticks, 357954ul);  // 100 ms at 3,579,545 Hz
    EXPECT_LT(ticks, 358400ul);
  }
}

// The MP services on -smp 4, both machines: jobs on every AP in parallel and one at a time
// (never two at once), a job that never returns ended after 100 ms with EFI_TIMEOUT and a job
// on that AP afterwards, an AP disabled (not run, not counted) and enabled again, the BSP role
// moved to processor 2, whose jobs then run on the others while its own number is refused.
TEST(QemuMpServices, JobsTimeOutsSwitchAndDisableOnFourProcessors) {
  if (!QemuPresent()) GTEST_SKIP() << "qemu-system-x86_64 is absent";
  const fs::path image = Image("qemu_flash_mpservices.bin");
  if (!fs::exists(image)) GTEST_SKIP() << image << " is absent: build the firmware preset first";
  const std::string expected =
      "mps count status 0x0 total 0x4 enabled 0x4\n"
      "mps all-parallel status 0x0 ran 0x3 most 0x3 id ID\n"
      "mps all-single status 0x0 ran 0x3 most 0x1 id ID\n"
      "mps timeout status 0x8000000000000012 ran 0x0 most 0x0 id 0xffffffff\n"
      "mps after-timeout status 0x0 ran 0x1 most 0x1 id 0x1\n"
      "mps disable status 0x0 ran 0x0 most 0x0 id 0xffffffff\n"
      "mps disabled status 0x0 total 0x4 enabled 0x3\n"
      "mps all-without status 0x0 ran 0x2 most 0x2 id ID\n"
      "mps enable status 0x0 ran 0x0 most 0x0 id 0xffffffff\n"
      "mps enabled status 0x0 total 0x4 enabled 0x4\n"
      "mps switch status 0x0 ran 0x0 most 0x0 id 0x2\n"
      "mps new-bsp-job status 0x0 ran 0x1 most 0x1 id 0x1\n"
      "mps new-bsp-self status 0x8000000000000002 ran 0x0 most 0x0 id 0xffffffff\n";
  for (const char* machine : {"pc", "q35"}) {
    SCOPED_TRACE(machine);
    const fs::path log = fs::temp_directory_path() / ("qemu-mps-" + std::to_string(getpid()) + ".log");
    fs::remove(log);
    const std::string command = std::string("timeout 60 qemu-system-x86_64 -machine ") + machine +
                                " -m 512 -smp 4 -nographic -no-reboot -nic none -bios '" + image.string() +
                                "' -debugcon file:" + log.string() +
                                " -global isa-debugcon.iobase=0x402 -device isa-debug-exit,iobase=0xf4,iosize=0x04"
                                " </dev/null >/dev/null 2>&1";
    const int s = std::system(command.c_str());
    const std::string text = ReadFile(log);
    fs::remove(log);
    EXPECT_EQ(WIFEXITED(s) ? WEXITSTATUS(s) : -1, 129) << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
    std::string lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
      if (l.rfind("mps ", 0) == 0 && l.rfind("mps loc ", 0) != 0) lines += std::regex_replace(l, std::regex(R"((all-\w+ .* id )0x[1-3]$)"), "$1ID") + "\n";
    EXPECT_EQ(lines, expected);
  }
}

// A processor exception, on the BSP or on an AP through StartupThisAP, is reported on COM1
// with the processor's APIC id, its registers and the image around RIP, and the processor
// stops (QEMU ends at its time limit).
TEST(QemuExceptions, EachFaultIsReportedOnCom1) {
  if (!QemuPresent()) GTEST_SKIP() << "qemu-system-x86_64 is absent";
  const fs::path image = Image("qemu_flash_mpservices.bin");
  if (!fs::exists(image)) GTEST_SKIP() << image << " is absent: build the firmware preset first";
  struct Case {
    const char* machine;
    const char* fault;
    std::string banner;
    std::string data;  // the line after the banner, up to the registers
  };
  const Case cases[] = {
      {"q35", "ud2", "06(#UD - Invalid Opcode)  CPU Apic ID - 00000000", ""},
      {"pc", "ud2", "06(#UD - Invalid Opcode)  CPU Apic ID - 00000000", ""},
      {"q35", "int3", "03(#BP - Breakpoint)  CPU Apic ID - 00000000", ""},
      {"q35", "div", "00(#DE - Divide Error)  CPU Apic ID - 00000000", ""},
      {"q35", "read", "0E(#PF - Page-Fault)  CPU Apic ID - 00000000",
       "ExceptionData - 0000000000000000  I:0 R:0 U:0 W:0 P:0 PK:0 S:0\r\n"},
      {"q35", "ud2@1", "06(#UD - Invalid Opcode)  CPU Apic ID - 00000001", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.machine) + " " + c.fault);
    const fs::path com1 = fs::temp_directory_path() / ("qemu-com1-" + std::to_string(getpid()) + ".log");
    fs::remove(com1);
    const std::string command = std::string("timeout 6 qemu-system-x86_64 -machine ") + c.machine +
                                " -m 512 -smp 4 -display none -no-reboot -nic none -bios '" + image.string() +
                                "' -serial file:" + com1.string() + " -fw_cfg name=opt/qarv/bench-fault,string=" +
                                c.fault + " -device isa-debug-exit,iobase=0xf4,iosize=0x04 </dev/null >/dev/null 2>&1";
    const int s = std::system(command.c_str());
    const std::string text = ReadFile(com1);
    fs::remove(com1);
    EXPECT_EQ(WIFEXITED(s) ? WEXITSTATUS(s) : -1, 124) << text;  // stopped, not ended
    const std::string banner = "!!!! X64 Exception Type - " + c.banner + " !!!!\r\n";
    const size_t at = text.find(banner);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.compare(at + banner.size(), c.data.size() + 7, c.data + "RIP  - "), 0) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(FXSAVE_STATE - [0-9A-F]{16}\r\n!!!! Find image \(No PDB\)  \(ImageBase=[0-9A-F]{16}, EntryPoint=[0-9A-F]{16}\) !!!!\r\n)")))
        << text;
    EXPECT_EQ(text.find("survived"), std::string::npos);
  }
}

// Vectors handed off by an earlier handler: HOOK_BEFORE on #BP gives the report, then the old
// handler, and the module goes on to the end of the boot; HOOK_AFTER on #UD runs the old
// handler first, then the report with the faulting instruction's RIP, then the stop.
TEST(QemuExceptions, HandedOffVectorsRunTheOldHandlerBeforeOrAfter) {
  if (!QemuPresent()) GTEST_SKIP() << "qemu-system-x86_64 is absent";
  const fs::path image = Image("qemu_flash_mpservices.bin");
  if (!fs::exists(image)) GTEST_SKIP() << image << " is absent: build the firmware preset first";
  struct Case {
    const char* handoff;
    const char* fault;
    bool oldFirst;
    int exit;
  };
  const Case cases[] = {{"before", "int3", false, 129}, {"after", "ud2", true, 124}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handoff);
    const fs::path com1 = fs::temp_directory_path() / ("qemu-handoff-" + std::to_string(getpid()) + ".log");
    const fs::path log = fs::temp_directory_path() / ("qemu-handoff-" + std::to_string(getpid()) + ".debugcon");
    fs::remove(com1);
    const std::string command = std::string("timeout 6 qemu-system-x86_64 -machine q35 -m 512 -smp 4 -display none"
                                            " -no-reboot -nic none -bios '") +
                                image.string() + "' -serial file:" + com1.string() +
                                " -fw_cfg name=opt/qarv/bench-fault,string=" + c.fault +
                                " -fw_cfg name=opt/qarv/bench-handoff,string=" + c.handoff + " -debugcon file:" +
                                log.string() +
                                " -global isa-debugcon.iobase=0x402 -device isa-debug-exit,iobase=0xf4,iosize=0x04"
                                " </dev/null >/dev/null 2>&1";
    const int s = std::system(command.c_str());
    const std::string text = ReadFile(com1), debug = ReadFile(log);
    fs::remove(com1);
    fs::remove(log);
    EXPECT_EQ(WIFEXITED(s) ? WEXITSTATUS(s) : -1, c.exit) << text;
    const size_t banner = text.find("!!!! X64 Exception Type - "), found = text.find("!!!! Find image ");
    const size_t old = text.find("old handler\r\n");
    ASSERT_NE(banner, std::string::npos) << text;
    ASSERT_NE(found, std::string::npos) << text;
    ASSERT_NE(old, std::string::npos) << text;
    EXPECT_EQ(text.find("old handler", old + 1), std::string::npos) << text;  // once
    if (c.oldFirst) {
      EXPECT_LT(old, banner) << text;
    } else {
      EXPECT_GT(old, found) << text;
    }
    EXPECT_EQ(debug.find("mps survived") != std::string::npos, c.exit == 129) << debug;
  }
}

// GetProcessorInfo's location of every processor equals the socket, core and thread ids QMP
// gives for it.
TEST(QemuMpServices, LocationsAreQemusSocketCoreAndThread) {
  if (!QemuPresent()) GTEST_SKIP() << "qemu-system-x86_64 is absent";
  const fs::path image = Image("qemu_flash_mpservices.bin");
  if (!fs::exists(image)) GTEST_SKIP() << image << " is absent: build the firmware preset first";
  for (const char* smp : {"8,sockets=2,cores=2,threads=2", "6,sockets=2,cores=3", "4"}) {
    SCOPED_TRACE(smp);
    const std::string args = std::string("-machine q35 -m 512 -smp ") + smp;
    const std::string expected =
        testlib::CommandOutput(FW_SOURCE_DIR "/emu/qemu/qmp-apic-ids --topology " + args + " 2>/dev/null");
    ASSERT_FALSE(expected.empty());
    const fs::path log = fs::temp_directory_path() / ("qemu-loc-" + std::to_string(getpid()) + ".log");
    fs::remove(log);
    const std::string command = "timeout 60 qemu-system-x86_64 " + args +
                                " -display none -no-reboot -nic none -bios '" + image.string() + "' -debugcon file:" +
                                log.string() +
                                " -global isa-debugcon.iobase=0x402 -device isa-debug-exit,iobase=0xf4,iosize=0x04"
                                " </dev/null >/dev/null 2>&1";
    (void)std::system(command.c_str());
    const std::string text = ReadFile(log);
    fs::remove(log);
    std::string got;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
      if (l.rfind("mps loc ", 0) == 0) got += l.substr(8) + "\n";
    EXPECT_EQ(got, expected);
  }
}

// The stand-in shows the exception set-up HOB (the record's address) and the self-test record
// of all four processors (72 + 64 * 4 bytes, each passed); with fw_cfg's feature-control value
// the platform module's write runs on every processor through the MP services, without a fault.
TEST(QemuMpServices, SetupAndSelfTestHobsAndTheFeatureControlWrite) {
  if (!QemuPresent()) GTEST_SKIP() << "qemu-system-x86_64 is absent";
  const fs::path image = Image("qemu_flash_mpservices.bin");
  if (!fs::exists(image)) GTEST_SKIP() << image << " is absent: build the firmware preset first";
  const fs::path value = fs::temp_directory_path() / ("qemu-fc-" + std::to_string(getpid()) + ".bin");
  {
    std::ofstream out(value, std::ios::binary);
    const unsigned char bytes[8] = {0x05, 0, 0, 0, 0, 0, 0, 0};  // locked, VMX outside SMX
    out.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
  }
  const fs::path log = fs::temp_directory_path() / ("qemu-hobs-" + std::to_string(getpid()) + ".log");
  fs::remove(log);
  const std::string command = "timeout 60 qemu-system-x86_64 -machine q35 -m 512 -smp 4 -display none -no-reboot"
                              " -nic none -bios '" + image.string() + "' -fw_cfg name=etc/msr_feature_control,file=" +
                              value.string() + " -debugcon file:" + log.string() +
                              " -global isa-debugcon.iobase=0x402 -device isa-debug-exit,iobase=0xf4,iosize=0x04"
                              " </dev/null >/dev/null 2>&1";
  const int s = std::system(command.c_str());
  const std::string text = ReadFile(log);
  fs::remove(log);
  fs::remove(value);
  EXPECT_EQ(WIFEXITED(s) ? WEXITSTATUS(s) : -1, 129) << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
  EXPECT_EQ(text.find("sec: exception"), std::string::npos);
  EXPECT_TRUE(std::regex_search(text, std::regex("hob type 0x4 length 0x20 guid 48911db211928f4dadd366b189c92c83 data "
                                                 "[0-9a-f]{8}00000000\n")))
      << text;
  EXPECT_NE(text.find("hob type 0x4 length 0x160 guid 4b379f9e168f304298245846ee766a97 data "
                      "04(0*0x47)01(0*0x3f)02(0*0x3f)03(0*0x7f)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("mps all-parallel status 0x0 ran 0x3"), std::string::npos);
}

}  // namespace
