/*
 * Checks the runner at three depths. Some tests call the parser, the image lookup and the seeding
 * code directly; others fill in a VmOptions and run a machine in-process, then check its status,
 * exit code, message and screen; the rest start the vm executable through a shell and look at its
 * exit status and stderr. Tests on the VmTest fixture keep their files in a scratch directory, and
 * runs of the executable get a --state below it, so that they neither use nor change the default
 * machine's volume and variables.
 */
#include "emu/vm/Vm.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "emu/vm/State.h"
#include "emu/vm/TestMachine.h"

namespace emu {
namespace {

namespace fs = std::filesystem;

// Gives the file's bytes unchanged. A file that cannot be opened reads as an empty string with no
// error of its own, so a missing output file shows up as a failed comparison in the caller.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A scratch directory per test.
struct VmTest : ::testing::Test {
  void SetUp() override {
    // The process id and the test's name together keep test processes running side by side out of
    // each other's files.
    dir = fs::temp_directory_path() /
          ("vm_test_" + std::to_string(getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  // GoogleTest calls this after a failed ASSERT as well, so files of a failed run have to be
  // looked at before the test ends.
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

// A value may be the next word or follow an equals sign, and both forms are mixed here on purpose.
// Options that may be repeated, such as --fs, --nic and --driver, add to their lists in
// command-line order.
TEST(VmArgs, ParsesTheCommandLine) {
  const char* argv[] = {"vm", "--fs", "a", "--fs-usb", "Acme,,S1", "--fs=b", "--disk", "d.img", "--vars", "v.bin", "--image", "Shell",
                        "--args", "exit 14", "--pe", "--keys", "x{enter}", "--screen", "s.txt", "--log", "l.txt",
                        "--png", "p.png", "--time", "real", "--mode", "2", "--fs-size", "0x40000000",
                        "--timer-seed", "17",
                        "--fail-alloc", "17", "--fail-alloc-seed", "42,0.25",
                        "--nic", "tap:ns1:fwtap0", "--nic=tap:ns1:fwtap1,mac=02:00:00:00:00:07,mtu=1400,vlan=5,pci=1a:03.2,tftp=off,ip6=off",
                        "--dhcp4-after", "2500", "--driver", "Ipv4Stack", "--driver", "x/y.so"};
  VmOptions o;
  std::string error;
  // An ASSERT, because the checks below would only compare defaults or half-filled options after a
  // refused command line.
  ASSERT_TRUE(ParseVmArgs(int(std::size(argv)), argv, &o, &error)) << error;
  EXPECT_EQ(o.fsDirs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(o.fsUsb, (std::vector<std::array<std::string, 3>>{{"Acme", "", "S1"}}));  // b's stick has none
  EXPECT_EQ(o.disks, std::vector<std::string>{"d.img"});
  EXPECT_EQ(o.varsFile, "v.bin");
  EXPECT_EQ(o.image, "Shell");
  EXPECT_EQ(o.args, "exit 14");
  EXPECT_TRUE(o.pe);
  EXPECT_TRUE(o.keysGiven);
  EXPECT_EQ(o.keys, "x{enter}");
  EXPECT_EQ(o.screenFile, "s.txt");
  EXPECT_EQ(o.logFile, "l.txt");
  EXPECT_EQ(o.pngFile, "p.png");
  EXPECT_EQ(o.time, TimeMode::Real);
  EXPECT_EQ(o.mode, 2u);
  // The value was given in hexadecimal: 0x40000000 is 4 times 16^7, which is 2^30, or 1 GiB.
  EXPECT_EQ(o.fsCapacity, 1ull << 30);
  EXPECT_EQ(o.timerSeed, 17u);
  EXPECT_EQ(o.failAlloc, 17u);
  EXPECT_TRUE(o.failRandom);
  EXPECT_EQ(o.failSeed, 42u);
  // An exact comparison works because 0.25 is a power of two and has an exact binary form.
  EXPECT_EQ(o.failRate, 0.25);
  // The entries are indexed below, so a wrong count has to stop the test here.
  ASSERT_EQ(o.nics.size(), 2u);
  EXPECT_EQ(o.nics[0].ns, "ns1");
  EXPECT_EQ(o.nics[0].dev, "fwtap0");
  // The first NIC names no settings and so shows the defaults of VmNicOption; the second sets them
  // all.
  EXPECT_EQ(o.nics[0].mtu, 1500u);
  EXPECT_EQ(o.nics[1].dev, "fwtap1");
  EXPECT_EQ(o.nics[1].mac, (std::array<uint8_t, 6>{2, 0, 0, 0, 0, 7}));
  EXPECT_EQ(o.nics[1].mtu, 1400u);
  EXPECT_EQ(o.nics[1].vlan, 5u);
  EXPECT_FALSE(o.nics[0].pci);
  EXPECT_TRUE(o.nics[1].pci);
  // The bus is read as hexadecimal: "1a" is 26. The address 1a:03.2 splits into bus 0x1a, device 3
  // and function 2.
  EXPECT_EQ(o.nics[1].pciBus, 0x1a);
  EXPECT_EQ(o.nics[1].pciDevice, 3);
  EXPECT_EQ(o.nics[1].pciFunction, 2);
  EXPECT_TRUE(o.nics[0].tftp);
  EXPECT_FALSE(o.nics[1].tftp);
  EXPECT_TRUE(o.nics[0].ip6);
  EXPECT_FALSE(o.nics[1].ip6);
  EXPECT_EQ(o.dhcp4AfterMs, 2500u);
  EXPECT_EQ(o.drivers, (std::vector<std::string>{"Ipv4Stack", "x/y.so"}));
}

// Each case pairs a command line with a piece of the message it must give. Matching only a piece
// leaves the wording free but still proves that the refusal came from the intended check.
TEST(VmArgs, RefusesBadCommandLines) {
  struct Case {
    std::vector<const char*> argv;
    const char* says;
  };
  // Many cases sit just past a limit. 18446744073709551616 and 0x10000000000000000 are both 2^64,
  // one more than a uint64_t holds, and must not wrap to 0. In pci=0:20.0 the device is
  // hexadecimal, so it is 32 where 31 is the highest; function 8 is one past 7. The address
  // 01:00:00:00:00:01 has the lowest bit of its first octet set, which marks multicast. A rate of
  // nan compares false with both bounds, so it needs a check that does not rely on finding it out
  // of range.
  const Case cases[] = {
      {{"vm", "--bogus"}, "unknown option"},
      {{"vm", "--image"}, "needs a value"},
      {{"vm", "--pe=1"}, "takes no value"},
      {{"vm", "--mode", "3"}, "text mode"},
      {{"vm", "--time", "fast"}, "virtual or real"},
      {{"vm", "--fs-usb", "Acme,Stick,S1"}, "after an --fs"},
      {{"vm", "--fs", "a", "--fs-usb", "Acme,Stick"}, "MANUFACTURER,PRODUCT,SERIAL"},
      {{"vm", "--fs", "a", "--fs-usb", "A,B,C,D"}, "MANUFACTURER,PRODUCT,SERIAL"},
      {{"vm", "--fs", "a", "--fs-usb", ",,"}, "MANUFACTURER,PRODUCT,SERIAL"},
      {{"vm", "--fs-size", "12k"}, "capacity"},
      {{"vm", "--fs-size", "0"}, "capacity"},
      {{"vm", "--timer-seed", "x"}, "nonzero number"},
      {{"vm", "--fs-size", "18446744073709551616"}, "capacity"},  // 2^64
      {{"vm", "--fs-size", "0x10000000000000000"}, "capacity"},
      {{"vm", "--fs-size", "-1"}, "capacity"},
      {{"vm", "--fail-alloc", "0"}, "number of the allocation"},
      {{"vm", "--fail-alloc", "-3"}, "number of the allocation"},
      {{"vm", "--fail-alloc", "99999999999999999999"}, "number of the allocation"},
      {{"vm", "--fail-alloc-seed", "42"}, "SEED,RATE"},
      {{"vm", "--fail-alloc-seed", "42,1.5"}, "SEED,RATE"},
      {{"vm", "--fail-alloc-seed", "x,0.5"}, "SEED,RATE"},
      {{"vm", "--fail-alloc-seed", "42,nan"}, "SEED,RATE"},
      {{"vm", "--keys", "{nokey}"}, "key script"},
      {{"vm", "--keys", "@/nonexistent/keys"}, "cannot read"},
      {{"vm", "--nic", "user:x"}, "only tap"},
      {{"vm", "--nic", "tap:ns1"}, "namespace and a device"},
      {{"vm", "--nic", "tap:ns1:d,mac=01:00:00:00:00:01"}, "unicast"},
      {{"vm", "--nic", "tap:ns1:d,mtu=70000"}, "mtu"},
      {{"vm", "--nic", "tap:ns1:d,vlan=0"}, "vlan"},
      {{"vm", "--nic", "tap:ns1:d,speed=1"}, "unknown setting"},
      {{"vm", "--nic", "tap:ns1:d,pci=0:20.0"}, "BUS:DEVICE.FUNCTION"},
      {{"vm", "--nic", "tap:ns1:d,pci=0:1.8"}, "BUS:DEVICE.FUNCTION"},
      {{"vm", "--dhcp4-after", "0"}, "milliseconds"},
      {{"vm", "--dhcp4-after", "3s"}, "milliseconds"},
  };
  for (const Case& c : cases) {
    // Fresh options for each case, so that nothing parsed from an earlier line, such as its --fs,
    // can make a later one acceptable.
    VmOptions o;
    std::string error;
    EXPECT_FALSE(ParseVmArgs(int(c.argv.size()), c.argv.data(), &o, &error)) << c.argv[1];
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

TEST(VmArgs, FindsImagesByNameOrPath) {
  VmOptions o;
  std::string error;
  // With the image directory given, the lookup does not need the executable's path, which is why
  // the calls below can pass an empty one.
  o.imageDir = FW_IMAGE_DIR;
  EXPECT_EQ(o.image, "Shell");  // what a person at "vm --fs DIR" gets
  o.image = "Demo";
  // Only the expected side is normalized here, so the lookup itself must return a path without "."
  // or ".." steps.
  EXPECT_EQ(FindImage(o, "", &error), fs::path(FW_IMAGE_DIR "/Demo.so").lexically_normal().string());
  o.image = "NoSuchImage";
  EXPECT_EQ(FindImage(o, "", &error), "");
  EXPECT_NE(error.find("NoSuchImage"), std::string::npos);
  // A name with slashes is taken as a path; when nothing is there the result is empty, just as for
  // an unknown deliverable.
  o.image = "/nonexistent/x.efi";
  EXPECT_EQ(FindImage(o, "", &error), "");
  // By default the images are found beside the vm executable.
  o = VmOptions{};
  // The options were reset, so imageDir is empty again and the directory has to come from the
  // executable's path.
  o.image = "Demo";
  EXPECT_EQ(fs::path(FindImage(o, VM_EXECUTABLE, &error)), fs::path(FW_IMAGE_DIR "/Demo.so").lexically_normal());
}

TEST_F(VmTest, DemoGreetsThroughTheConsole) {
  VmOptions o;
  o.image = "Demo";
  o.args = "hello there";
  o.logFile = (dir / "log.txt").string();
  TestRun r = RunTestMachine(o, FW_IMAGE_DIR);
  EXPECT_EQ(r.status, EFI_SUCCESS) << r.message;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.screen.RowText(0), "Hello from the demonstration image.");
  EXPECT_EQ(r.screen.RowText(2), "Load options: \"hello there\"");
  // The log must be the beginning of the screen's text, which may go on past it. A log longer than
  // the screen's text fails, since substr stops at the end.
  EXPECT_EQ(r.log, r.screenText.substr(0, r.log.size()));
  EXPECT_EQ(Slurp(dir / "log.txt"), r.log);
}

// A 64-bit EFI status does not fit in a process exit status, so an error becomes 1 and the message
// carries the full value. An EFI error code is its number with the top bit set: 14 is 0xE, which
// gives 0x800000000000000E.
TEST_F(VmTest, ExitStatusBecomesTheRunnersStatus) {
  VmOptions o;
  o.image = "Demo";
  o.args = "exit 14";
  TestRun r = RunTestMachine(o, FW_IMAGE_DIR);
  EXPECT_EQ(r.status, EFI_NOT_FOUND);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.message, "vm: image returned EFI_NOT_FOUND (0x800000000000000E)");
}

// A reset asked for by the image is an orderly end: the run counts as powered off with exit code
// 0, and the message gives the reset type and the image's own text.
TEST_F(VmTest, ResetSystemEndsTheRun) {
  VmOptions o;
  o.image = "Demo";
  o.args = "reset";
  TestRun r = RunTestMachine(o, FW_IMAGE_DIR);
  EXPECT_TRUE(r.poweredOff);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.message, "vm: reset (cold): demo reset");
}

TEST_F(VmTest, ScriptedKeyIsShownInYellowOnBlue) {
  VmOptions o;
  o.image = "Demo";
  o.args = "key";
  o.keysGiven = true;
  o.keys = "{wait 300}x";
  o.screenFile = (dir / "screen.txt").string();
  o.pngFile = (dir / "screen.png").string();
  TestRun r = RunTestMachine(o, FW_IMAGE_DIR);
  ASSERT_EQ(r.status, EFI_SUCCESS) << r.message;
  const std::string shown = "You pressed: x";
  // When no row matches, the loop stops with row equal to Rows(), one past the last. The ASSERT
  // after it keeps At() from being asked for that row.
  uint32_t row = 0;
  while (row < r.screen.Rows() && r.screen.RowText(row) != shown) ++row;
  ASSERT_LT(row, r.screen.Rows()) << r.screenText;
  // A text attribute holds the background in its high digit and the foreground in its low one:
  // 0x1E is blue (1) behind yellow (0xE), and 0x07 is light gray on black. The text is 14
  // characters long, so columns 0 and 13 are its ends and column 14 is the first one after it.
  EXPECT_EQ(r.screen.At(0, row).attr, 0x1E);
  EXPECT_EQ(r.screen.At(shown.size() - 1, row).attr, 0x1E);
  EXPECT_EQ(r.screen.At(shown.size(), row).attr, 0x07);  // restored after the text
  EXPECT_EQ(Slurp(dir / "screen.txt"), r.screenText);
  std::string png = Slurp(dir / "screen.png");
  // A PNG file starts with an eight-byte signature whose bytes 1 to 3 are the letters PNG. More
  // than eight bytes means that something follows it, and the size check also keeps substr from
  // throwing on an empty file.
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
}

// An image waiting for a key that the script can no longer supply would wait forever. The machine
// is switched off instead, which counts as success, and the screen file is still written with the
// prompt on it.
TEST_F(VmTest, UsedUpKeyScriptSwitchesTheMachineOff) {
  VmOptions o;
  o.image = "Demo";
  o.args = "key";
  o.keysGiven = true;
  o.keys = "";
  o.screenFile = (dir / "screen.txt").string();
  TestRun r = RunTestMachine(o, FW_IMAGE_DIR);
  EXPECT_TRUE(r.poweredOff);
  EXPECT_EQ(r.powerOff.why, "key script used up");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(Slurp(dir / "screen.txt").find("Press a key."), std::string::npos);
}

// Allocation-failure injection counts the image's run only: the n-th allocation fails, a number
// past the run's last one is reported, and a seed gives the same failures every time.
TEST_F(VmTest, InjectsAllocationFailures) {
  // The image stays at its default, the Shell, which runs one command and exits.
  VmOptions o;
  o.args = "-nostartup -exit echo hi";
  // The undisturbed run comes first because its allocation count is the yardstick for the number
  // past the end used below.
  const TestRun clean = RunTestMachine(o, FW_IMAGE_DIR);
  ASSERT_EQ(clean.status, EFI_SUCCESS) << clean.message;
  ASSERT_GT(clean.allocations, 0u);
  EXPECT_EQ(clean.failedAllocations, 0u);

  // The first allocation fails and the image gives up with EFI_OUT_OF_RESOURCES. The number was
  // reached, so the remark about too few allocations must be absent.
  o.failAlloc = 1;
  TestRun r = RunTestMachine(o, FW_IMAGE_DIR);
  EXPECT_EQ(r.failedAllocations, 1u);
  EXPECT_EQ(r.status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(r.message.find("made only"), std::string::npos) << r.message;

  // One past the last allocation: if the clean run made 500, this asks for number 501. Nothing
  // fails and the exit code stays 0, but the message says the number was not reached, so that such
  // a run is not mistaken for a passed failure test.
  o.failAlloc = clean.allocations + 1;
  r = RunTestMachine(o, FW_IMAGE_DIR);
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.failedAllocations, 0u);
  EXPECT_EQ(r.message, "vm: --fail-alloc " + std::to_string(clean.allocations + 1) + ": the run made only " +
                           std::to_string(clean.allocations) + " allocations");

  // The single failure is turned off so that only the random mode acts. At rate 1 each allocation
  // fails, so the two counters must be equal.
  o.failAlloc = 0;
  o.failRandom = true;
  o.failRate = 1;
  r = RunTestMachine(o, FW_IMAGE_DIR);
  EXPECT_NE(r.exitCode, 0);
  EXPECT_EQ(r.failedAllocations, r.allocations);
  o.failRate = 0.3;
  // Each seed is run twice and compared with itself. Different seeds are not compared, as they may
  // well end with the same counts.
  for (uint64_t seed = 1; seed <= 3; ++seed) {
    o.failSeed = seed;
    const TestRun a = RunTestMachine(o, FW_IMAGE_DIR), b = RunTestMachine(o, FW_IMAGE_DIR);
    EXPECT_EQ(a.allocations, b.allocations);
    EXPECT_EQ(a.failedAllocations, b.failedAllocations);
    EXPECT_EQ(a.status, b.status);
  }
}

// The executable itself: exit status and the status text on stderr.
int RunProcess(const std::string& command, std::string* err) {
  // The name depends on the process id alone, so two calls at the same time within one process
  // would share the file.
  std::string errFile = (fs::temp_directory_path() / ("vm_err_" + std::to_string(getpid()))).string();
  // The command goes through the shell, so callers quote arguments that contain spaces. The
  // redirections are appended at the end, and stdout is thrown away.
  int rc = system((command + " 2>" + errFile + " >/dev/null").c_str());
  *err = Slurp(errFile);
  fs::remove(errFile);
  // An end other than a normal exit gives -1, a value that no caller expects.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A --vars path that is not a store (a directory, someone else's file) ends the run with a
// message before the machine starts, and stays as it was.
TEST_F(VmTest, RefusesAVarsPathThatIsNotAStore) {
  fs::create_directories(dir / "store-dir");
  // The stream is a temporary that is closed at the end of the statement, so the text is on disk
  // before the machine looks at it.
  std::ofstream(dir / "notes.txt") << "my notes";
  for (const fs::path& p : {dir / "store-dir", dir / "notes.txt"}) {
    VmOptions o;
    o.image = "Demo";
    o.varsFile = p.string();
    TestRun r = RunTestMachine(o, FW_IMAGE_DIR);
    EXPECT_EQ(r.exitCode, 1) << p;
    EXPECT_NE(r.message.find("vm: --vars " + p.string() + ": not a"), std::string::npos) << r.message;
    EXPECT_NE(r.message.find("left as it is"), std::string::npos) << r.message;
  }
  // Neither path may be replaced, emptied or moved aside under a .corrupt name.
  EXPECT_TRUE(fs::is_directory(dir / "store-dir"));
  EXPECT_EQ(Slurp(dir / "notes.txt"), "my notes");
  EXPECT_FALSE(fs::exists(dir / "notes.txt.corrupt"));
  std::string err;
  // A state directory of its own: the default one is shared with every other run of vm.
  EXPECT_EQ(RunProcess(std::string(VM_EXECUTABLE) + " --state " + (dir / "state").string() + " --image Demo --vars " +
                           (dir / "store-dir").string(),
                       &err),
            1);
  EXPECT_NE(err.find("not a regular file"), std::string::npos) << err;
}

TEST_F(VmTest, ExecutableReportsTheImageStatus) {
  std::string err;
  const std::string vm = std::string(VM_EXECUTABLE) + " --state " + (dir / "state").string();
  // The single quotes keep "exit 14" together as the one value of --args.
  EXPECT_EQ(RunProcess(vm + " --image Demo --args 'exit 14'", &err), 1);
  EXPECT_NE(err.find("vm: image returned EFI_NOT_FOUND (0x800000000000000E)"), std::string::npos) << err;
  std::string screen = (dir / "s.txt").string();
  EXPECT_EQ(RunProcess(vm + " --image Demo --keys x --args key --screen " + screen, &err), 0) << err;
  EXPECT_NE(Slurp(screen).find("You pressed: x"), std::string::npos);
}

// What a person gets from a bad command line or a missing file: one line naming it, a failing
// status, and no machine started.
TEST_F(VmTest, ExecutableRefusesWhatIsNotThereInOneLine) {
  const std::string vm = std::string(VM_EXECUTABLE) + " --state " + (dir / "state").string();
  struct Case {
    std::string args;
    int status;
    const char* says;
  };
  // Status 2 stands for a command line that could not be parsed, including an unreadable key
  // script; status 1 is for a well-formed one that names something unusable. Giving the vm
  // executable as a font covers a file that exists but is no font: it passes the existence check
  // and is refused when the picture's fonts are loaded.
  const Case cases[] = {
      {"--bogus", 2, "vm: unknown option '--bogus' (vm --help lists the options)"},
      {"Shell", 2, "vm: 'Shell' is not an option"},
      {"--mode", 2, "vm: --mode needs a value"},
      {"--fs /nonexistent/dir", 1, "vm: --fs /nonexistent/dir: no such directory"},
      {"--disk /nonexistent/disk.img", 1, "vm: --disk /nonexistent/disk.img: no such file"},
      {"--disk /dev/null", 1, "vm: --disk /dev/null: not a regular file"},
      {"--fs /dev/null", 1, "vm: --fs /dev/null: not a directory"},
      {"--vars /nonexistent/dir/v.bin", 1, "vm: --vars /nonexistent/dir/v.bin: no directory /nonexistent/dir"},
      {"--image Demo --screen /tmp", 1, "vm: --screen /tmp: a directory"},
      {"--image Demo --png s.png --font /dev/null", 1, "vm: --font /dev/null: no such file"},
      {"--image Demo --png s.png --font " + std::string(VM_EXECUTABLE), 1, "vm: --png s.png: font "},
      {"--font /nonexistent/font.psf", 1, "vm: --font /nonexistent/font.psf: no such file"},
      {"--image /nonexistent/x.efi", 1, "vm: no image file /nonexistent/x.efi"},
      {"--image NoSuchImage", 1, "vm: no image NoSuchImage"},
      {"--keys @/nonexistent/keys", 2, "vm: cannot read the key script /nonexistent/keys"},
      {"--image Demo --log /nonexistent/dir/log.txt", 1, "vm: --log /nonexistent/dir/log.txt: no directory"},
      {"--image Demo --png /nonexistent/dir/s.png", 1, "vm: --png /nonexistent/dir/s.png: no directory"},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_EQ(RunProcess(vm + " " + c.args, &err), c.status) << c.args;
    // Searching backwards from position 0 can match only at position 0, so this tests that stderr
    // begins with the text.
    EXPECT_EQ(err.rfind(c.says, 0), 0u) << c.args << ": " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.args << ": " << err;
  }
  // A second machine on a state in use is refused before it touches the store.
  fs::create_directories(dir / "busy");
  // The test holds the lock on the state directory as a running machine would. A flock belongs to
  // one opening of the directory, so the child's own opening conflicts with it; the descriptor
  // must stay open until the child has ended.
  int lock = open((dir / "busy").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  std::string err;
  EXPECT_EQ(RunProcess(std::string(VM_EXECUTABLE) + " --state " + (dir / "busy").string() + " --image Demo", &err), 1);
  EXPECT_NE(err.find("is already running"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(dir / "busy" / "variables.bin"));
  close(lock);
}

// --help and the README's table name the same options, each with its line of help.
TEST(VmArgs, HelpAndReadmeListTheSameOptions) {
  const std::string readme = Slurp(fs::path(FW_SOURCE_DIR) / "emu/vm/README.md");
  const std::string usage = VmUsage();
  std::vector<std::string> documented;
  std::istringstream in(readme);
  for (std::string line; std::getline(in, line);) {
    // Only table rows whose first cell starts with an option count; options mentioned in running
    // text are passed over.
    if (line.rfind("| `--", 0) != 0) continue;
    // One row may name several options. In a row starting "| `--fs DIR`" the backtick is at 2, the
    // search for the end starts at 5 and finds the space at 7, and the four characters from 3 on
    // are "--fs". The step in the loop head moves past this backtick to find the next one.
    for (size_t at = 0; (at = line.find("`--", at)) != std::string::npos; ++at) {
      size_t end = line.find_first_of(" =`", at + 3);
      documented.push_back(line.substr(at + 1, end - at - 1));
    }
  }
  std::vector<std::string> names = VmOptionNames();
  for (const std::string& name : names) {
    EXPECT_NE(std::find(documented.begin(), documented.end(), name), documented.end()) << name << " not in README.md";
    // The spaces on both sides make the match whole: "--fs" is not found inside "--fs-size".
    EXPECT_NE(usage.find("  " + name + " "), std::string::npos) << name << " not in --help";
  }
  for (const std::string& name : documented)
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name << " in README.md is no option";
  // One line for each option and one more besides; an option whose help wraps onto a second line
  // fails here.
  EXPECT_EQ(size_t(std::count(usage.begin(), usage.end(), '\n')), names.size() + 1);
}

// Seeding: files are written once; a later run brings in what was rebuilt, but a file the
// person changed, removed or made of their own is left as it is.
TEST_F(VmTest, SeedingNeverOverwritesThePersonsFiles) {
  // The manifest lies outside the volume, so the person's files and the record of what was seeded
  // stay apart.
  const std::string volume = (dir / "vol").string(), manifest = (dir / "seeded.txt").string();
  fs::create_directories(volume);
  // This file is there before the first seeding under a name that is also on the seed list, so it
  // must count as the person's.
  std::ofstream(dir / "vol" / "Own.efi") << "the person's own";
  std::vector<std::string> written;
  std::string error;
  std::vector<SeedFile> files = {{"README.txt", "one"}, {"Kept.efi", "v1"}, {"Edited.efi", "v1"},
                                 {"Removed.efi", "v1"}, {"Own.efi", "ours"}};
  ASSERT_TRUE(SeedVolume(volume, manifest, files, &written, &error)) << error;
  EXPECT_EQ(written, (std::vector<std::string>{"README.txt", "Kept.efi", "Edited.efi", "Removed.efi"}));
  std::ofstream(dir / "vol" / "Edited.efi") << "edited";
  fs::remove(dir / "vol" / "Removed.efi");
  // New content for all five files, as after a rebuild. Only the two that are still as seeded may
  // take it.
  for (SeedFile& f : files) f.content += " rebuilt";
  written.clear();
  ASSERT_TRUE(SeedVolume(volume, manifest, files, &written, &error)) << error;
  EXPECT_EQ(written, (std::vector<std::string>{"README.txt", "Kept.efi"}));
  EXPECT_EQ(Slurp(dir / "vol" / "Kept.efi"), "v1 rebuilt");
  EXPECT_EQ(Slurp(dir / "vol" / "Edited.efi"), "edited");
  EXPECT_FALSE(fs::exists(dir / "vol" / "Removed.efi"));
  EXPECT_EQ(Slurp(dir / "vol" / "Own.efi"), "the person's own");
  // A further call with the same content has nothing to write, and the removed file does not come
  // back.
  written.clear();
  ASSERT_TRUE(SeedVolume(volume, manifest, files, &written, &error)) << error;
  EXPECT_TRUE(written.empty());
}

// The quick start's first minutes, through the executable as tools/start runs it: the default
// volume lists its seeded files and README, and what `set` stored is there at the next start.
TEST_F(VmTest, DefaultMachineRemembersAcrossStarts) {
  const std::string state = (dir / "state").string();
  const std::string vm = std::string(VM_EXECUTABLE) + " --state " + state;
  std::string err;
  // The shell's set knows -d and -v only (a variable is non-volatile unless -v): "set -nv" is
  // refused, as a person trying it would see.
  ASSERT_EQ(RunProcess(vm + " --keys '{enter}ls{enter}type README.txt{enter}set -nv greeting hello{enter}"
                            "set greeting hello{enter}reset{enter}' --log " + (dir / "first.txt").string(), &err), 0)
      << err;
  // The first start creates the volume and says so with "(new)"; its absence at the second start
  // shows that the same volume was found again.
  EXPECT_NE(err.find("vm: FS0: is " + (fs::path(state) / "volume").string() + " (new), variables kept in " +
                     (fs::path(state) / "variables.bin").string()), std::string::npos) << err;
  const std::string first = Slurp(dir / "first.txt");
  for (const char* shown : {"FS0: is ", "FS0:\\> ls", "README.txt", "startup.nsh", "Shell.efi", "Demo.efi",
                            "This is the bench: an emulated UEFI machine", "To leave: type reset, or press Ctrl-]",
                            "set: Unknown flag - '-nv'"})
    EXPECT_NE(first.find(shown), std::string::npos) << shown << "\n" << first;
  EXPECT_EQ(first.find("Current directory not specified"), std::string::npos) << first;
  ASSERT_EQ(RunProcess(vm + " --keys '{enter}echo %greeting%{enter}reset{enter}' --screen " +
                            (dir / "second.txt").string(), &err), 0) << err;
  EXPECT_EQ(err.find("(new)"), std::string::npos) << err;
  const std::string second = Slurp(dir / "second.txt");
  // The value was set before the reset of the first process, so a second process can print it only
  // if it was read back from the state directory.
  EXPECT_NE(second.find("FS0:\\> echo %greeting%\nhello\n"), std::string::npos) << second;
}

// Each of these images breaks one rule and returns success: the run fails with the rule's name.
// The test expects the rule; without the expectation the test itself fails.
TEST_F(VmTest, ABrokenRuleFailsTheRunWithItsName) {
  struct Case {
    const char* image;
    const char* rule;
  } cases[] = {
      {"emu_rule_tpl_not_restored", "TPL not restored"},
      {"emu_rule_allocation_above_ceiling", "TPL ceiling"},
      {"emu_rule_double_free", "double free"},
      {"emu_rule_call_after_exit", "call after ExitBootServices"},
      {"emu_rule_leak_at_exit", "leak at exit"},
      {"emu_rule_unload_with_protocol", "unload with protocols installed"},
      {"emu_rule_exit_data_not_pool", "exit data not pool memory"},
  };
  for (const Case& c : cases) {
    // Adds the image's name to failures inside the loop, which otherwise would not tell the cases
    // apart.
    SCOPED_TRACE(c.image);
    ExpectRule(c.rule);
    VmOptions o;
    o.image = c.image;
    TestRun r = RunTestMachine(o, FW_IMAGE_DIR);
    // The image's own status stays a success; the broken rule alone turns the exit code into
    // kRuleBrokenExit.
    EXPECT_EQ(r.status, EFI_SUCCESS) << r.message;
    EXPECT_EQ(r.exitCode, kRuleBrokenExit) << r.message;
    const std::string line = std::string("vm: rule broken: ") + c.rule + " (image " + c.image + ".so)";
    EXPECT_NE(r.message.find(line), std::string::npos) << r.message;
    EXPECT_EQ(SettleExpectedRules(), "");  // this image broke that rule and no other
  }
  // The executable ends with the status of its own.
  std::string err;
  // No expectation reaches the separate process, so this shows what a person running such an image
  // gets.
  EXPECT_EQ(RunProcess(std::string(VM_EXECUTABLE) + " --state " + (dir / "rule-state").string() + " --image emu_rule_leak_at_exit", &err), kRuleBrokenExit);
  EXPECT_NE(err.find("vm: rule broken: leak at exit (image emu_rule_leak_at_exit.so)"), std::string::npos) << err;
}

// The firmware build's PE32+ file runs too, when that build is there.
TEST_F(VmTest, RunsThePeImageOfTheFirmwareBuild) {
  VmOptions o;
  o.image = "Demo";
  o.pe = true;
  // The environment variable lets the build be somewhere else; without it the source tree's own
  // build directory is searched.
  o.peDir = getenv("VM_PE_DIR") ? getenv("VM_PE_DIR") : FW_SOURCE_DIR "/build/firmware";
  o.keysGiven = true;
  o.keys = "q";
  o.args = "key";
  std::string error;
  std::string path = FindImage(o, "", &error);
  // This build is optional, so its absence skips the test, with the lookup's message as the
  // reason.
  if (path.empty()) GTEST_SKIP() << error;
  // RunVm is called directly with the path just found. The default VmHost means no terminal on
  // either side and no console output echoed to the test's own.
  VmOutcome out = RunVm(o, path, VmHost{});
  EXPECT_EQ(out.run.status, EFI_SUCCESS) << out.message;
  EXPECT_EQ(out.screen.RowText(0), "Hello from the demonstration image.");
  EXPECT_NE(out.screen.Text().find("You pressed: q"), std::string::npos) << out.screen.Text();
}

}  // namespace
}  // namespace emu
