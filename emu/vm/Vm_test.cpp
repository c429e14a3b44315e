#include "emu/vm/Vm.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "emu/vm/TestMachine.h"

namespace emu {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A scratch directory per test.
struct VmTest : ::testing::Test {
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("vm_test_" + std::to_string(getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST(VmArgs, ParsesTheCommandLine) {
  const char* argv[] = {"vm", "--fs", "a", "--fs=b", "--disk", "d.img", "--vars", "v.bin", "--image", "Shell",
                        "--args", "exit 14", "--pe", "--keys", "x{enter}", "--screen", "s.txt", "--log", "l.txt",
                        "--png", "p.png", "--time", "real", "--mode", "2", "--fs-size", "0x40000000",
                        "--fail-alloc", "17", "--fail-alloc-seed", "42,0.25"};
  VmOptions o;
  std::string error;
  ASSERT_TRUE(ParseVmArgs(int(std::size(argv)), argv, &o, &error)) << error;
  EXPECT_EQ(o.fsDirs, (std::vector<std::string>{"a", "b"}));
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
  EXPECT_EQ(o.fsCapacity, 1ull << 30);
  EXPECT_EQ(o.failAlloc, 17u);
  EXPECT_TRUE(o.failRandom);
  EXPECT_EQ(o.failSeed, 42u);
  EXPECT_EQ(o.failRate, 0.25);
}

TEST(VmArgs, RefusesBadCommandLines) {
  struct Case {
    std::vector<const char*> argv;
    const char* says;
  };
  const Case cases[] = {
      {{"vm", "--bogus"}, "unknown option"},
      {{"vm", "--image"}, "needs a value"},
      {{"vm", "--pe=1"}, "takes no value"},
      {{"vm", "--mode", "3"}, "text mode"},
      {{"vm", "--time", "fast"}, "virtual or real"},
      {{"vm", "--fs-size", "12k"}, "capacity"},
      {{"vm", "--fs-size", "0"}, "capacity"},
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
  };
  for (const Case& c : cases) {
    VmOptions o;
    std::string error;
    EXPECT_FALSE(ParseVmArgs(int(c.argv.size()), c.argv.data(), &o, &error)) << c.argv[1];
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

TEST(VmArgs, FindsImagesByNameOrPath) {
  VmOptions o;
  std::string error;
  o.imageDir = FW_IMAGE_DIR;
  EXPECT_EQ(o.image, "Shell");  // what a person at "vm --fs DIR" gets
  o.image = "Demo";
  EXPECT_EQ(FindImage(o, "", &error), fs::path(FW_IMAGE_DIR "/Demo.so").lexically_normal().string());
  o.image = "NoSuchImage";
  EXPECT_EQ(FindImage(o, "", &error), "");
  EXPECT_NE(error.find("NoSuchImage"), std::string::npos);
  o.image = "/nonexistent/x.efi";
  EXPECT_EQ(FindImage(o, "", &error), "");
  // By default the images are found beside the vm executable.
  o = VmOptions{};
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
  EXPECT_EQ(r.log, r.screenText.substr(0, r.log.size()));
  EXPECT_EQ(Slurp(dir / "log.txt"), r.log);
}

TEST_F(VmTest, ExitStatusBecomesTheRunnersStatus) {
  VmOptions o;
  o.image = "Demo";
  o.args = "exit 14";
  TestRun r = RunTestMachine(o, FW_IMAGE_DIR);
  EXPECT_EQ(r.status, EFI_NOT_FOUND);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.message, "vm: image returned EFI_NOT_FOUND (0x800000000000000E)");
}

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
  uint32_t row = 0;
  while (row < r.screen.Rows() && r.screen.RowText(row) != shown) ++row;
  ASSERT_LT(row, r.screen.Rows()) << r.screenText;
  EXPECT_EQ(r.screen.At(0, row).attr, 0x1E);
  EXPECT_EQ(r.screen.At(shown.size() - 1, row).attr, 0x1E);
  EXPECT_EQ(r.screen.At(shown.size(), row).attr, 0x07);  // restored after the text
  EXPECT_EQ(Slurp(dir / "screen.txt"), r.screenText);
  std::string png = Slurp(dir / "screen.png");
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
}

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
  VmOptions o;
  o.args = "-nostartup -exit echo hi";
  const TestRun clean = RunTestMachine(o, FW_IMAGE_DIR);
  ASSERT_EQ(clean.status, EFI_SUCCESS) << clean.message;
  ASSERT_GT(clean.allocations, 0u);
  EXPECT_EQ(clean.failedAllocations, 0u);

  o.failAlloc = 1;
  TestRun r = RunTestMachine(o, FW_IMAGE_DIR);
  EXPECT_EQ(r.failedAllocations, 1u);
  EXPECT_EQ(r.status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(r.message.find("made only"), std::string::npos) << r.message;

  o.failAlloc = clean.allocations + 1;
  r = RunTestMachine(o, FW_IMAGE_DIR);
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.failedAllocations, 0u);
  EXPECT_EQ(r.message, "vm: --fail-alloc " + std::to_string(clean.allocations + 1) + ": the run made only " +
                           std::to_string(clean.allocations) + " allocations");

  o.failAlloc = 0;
  o.failRandom = true;
  o.failRate = 1;
  r = RunTestMachine(o, FW_IMAGE_DIR);
  EXPECT_NE(r.exitCode, 0);
  EXPECT_EQ(r.failedAllocations, r.allocations);
  o.failRate = 0.3;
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
  std::string errFile = (fs::temp_directory_path() / ("vm_err_" + std::to_string(getpid()))).string();
  int rc = system((command + " 2>" + errFile + " >/dev/null").c_str());
  *err = Slurp(errFile);
  fs::remove(errFile);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A --vars path that is not a store (a directory, someone else's file) ends the run with a
// message before the machine starts, and stays as it was.
TEST_F(VmTest, RefusesAVarsPathThatIsNotAStore) {
  fs::create_directories(dir / "store-dir");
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
  EXPECT_TRUE(fs::is_directory(dir / "store-dir"));
  EXPECT_EQ(Slurp(dir / "notes.txt"), "my notes");
  EXPECT_FALSE(fs::exists(dir / "notes.txt.corrupt"));
  std::string err;
  EXPECT_EQ(RunProcess(std::string(VM_EXECUTABLE) + " --image Demo --vars " + (dir / "store-dir").string(), &err), 1);
  EXPECT_NE(err.find("not a regular file"), std::string::npos) << err;
}

TEST_F(VmTest, ExecutableReportsTheImageStatus) {
  std::string err;
  EXPECT_EQ(RunProcess(std::string(VM_EXECUTABLE) + " --image Demo --args 'exit 14'", &err), 1);
  EXPECT_NE(err.find("vm: image returned EFI_NOT_FOUND (0x800000000000000E)"), std::string::npos) << err;
  std::string screen = (dir / "s.txt").string();
  EXPECT_EQ(RunProcess(std::string(VM_EXECUTABLE) + " --image Demo --keys x --args key --screen " + screen, &err), 0) << err;
  EXPECT_NE(Slurp(screen).find("You pressed: x"), std::string::npos);
}

// The firmware build's PE32+ file runs too, when that build is there.
TEST_F(VmTest, RunsThePeImageOfTheFirmwareBuild) {
  VmOptions o;
  o.image = "Demo";
  o.pe = true;
  o.peDir = getenv("VM_PE_DIR") ? getenv("VM_PE_DIR") : FW_SOURCE_DIR "/build/firmware";
  o.keysGiven = true;
  o.keys = "q";
  o.args = "key";
  std::string error;
  std::string path = FindImage(o, "", &error);
  if (path.empty()) GTEST_SKIP() << error;
  VmOutcome out = RunVm(o, path, VmHost{});
  EXPECT_EQ(out.run.status, EFI_SUCCESS) << out.message;
  EXPECT_EQ(out.screen.RowText(0), "Hello from the demonstration image.");
  EXPECT_NE(out.screen.Text().find("You pressed: q"), std::string::npos) << out.screen.Text();
}

}  // namespace
}  // namespace emu
