// The driver-model commands typed at the Shell image's prompt over the test drivers, loaded
// from a volume; the log and screen read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "emu/vm/TestMachine.h"
#include "tools/fv/FvBuilder.h"
#include "uefi/Pi/FirmwareFile.h"

namespace {

namespace fs = std::filesystem;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Driver1Session : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("shell-d1-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    Copy("shell_fixture_bus", "bus.efi");
    Copy("shell_fixture_idle", "idle.efi");
  }
  void TearDown() override { fs::remove_all(root_); }
  void Copy(const std::string& image, const std::string& as) {
    fs::copy_file(fs::path(FW_IMAGE_DIR) / (image + ".so"), root_ / as, fs::copy_options::overwrite_existing);
  }
  emu::TestRun Run(const std::string& keys) {
    emu::VmOptions o;
    o.image = "Shell";
    o.args = "Shell.efi -nostartup";
    o.fsDirs = {root_.string()};
    o.keysGiven = true;
    o.keys = "fs0:\nload bus.efi idle.efi\n" + keys;
    return emu::RunTestMachine(o, FW_IMAGE_DIR);
  }
  fs::path root_;
};

// What follows the load, with the addresses that change from run to run blanked.
std::string Listing(const std::string& log) {
  std::string out;
  std::istringstream in(log.substr(log.find("FS0:\\> drivers")));
  for (std::string line; std::getline(in, line);) {
    if (Has(line, " loaded at ") || Has(line, "FS0:\\> exit")) continue;
    if (line.rfind("Handle ", 0) == 0 && Has(line, " (")) line = line.substr(0, line.find(" (")) + " (address)";
    out += line + "\n";
  }
  return out;
}

void CompareWithScreenFile(const std::string& text, const std::string& name) {
  std::string path = std::string(SCREENS_DIR) + "/" + name;
  if (std::getenv("UPDATE_SCREENS") != nullptr) std::ofstream(path, std::ios::binary) << text;
  std::ifstream in(path, std::ios::binary);
  std::string expected((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, expected) << "compared with " << path;
}

// Every listing over the two test drivers, in English and French, against the screen file.
TEST_F(Driver1Session, ListingsOfTheTestDrivers) {
  emu::TestRun r = Run(
      "drivers\ndrivers -sfo\ndevices\ndevices -sfo\ndevtree\ndevtree -d\ndh\ndh -d 15\ndh -d 17\ndh -d 14\ndh -d 19\n"
      "dh -p LoadedImage\ndh decode -p LoadedImage\nopeninfo 15\nopeninfo 17\ndrivers -l fr-FR\ndevices -l fr-FR\n"
      "exit\n");
  CompareWithScreenFile(Listing(r.log), "listings.txt");
}

// Controllers disconnected and connected again, one at a time and all at once.
TEST_F(Driver1Session, DisconnectAndConnect) {
  emu::TestRun r = Run(
      "disconnect 15\ndevices -sfo\nconnect 15\ndevtree\ndisconnect 15 1A\ndisconnect 15 14 1A\nconnect 1B 19\n"
      "connect 1B 15\nconnect 16\ndevices -sfo\ndisconnect -r\ndh -d 15\nreconnect -r\ndevices -sfo\n"
      "reconnect 15\nexit\n");
  const std::string& log = r.log;
  EXPECT_TRUE(Has(log, "FS0:\\> disconnect 15\nDisconnect - (15,00,00) Result Success.\n"
                       "FS0:\\> devices -sfo\nShellCommand,\"devices\"\n"
                       "DevicesInfo,\"3\",\"R\",\"N\",\"N\",\"0\",\"1\",\"0\",\"Bench Console\"\nFS0:\\> connect 15\n"
                       "Connect - Handle [15] Result Success.\n")) << log;
  // Not recursive: the bus driver alone makes its children again; the device driver waits.
  EXPECT_TRUE(Has(log, " Ctrl[15] Fixture Bus Controller\n   Ctrl[1A] Fixture Child 0\n   Ctrl[1B] Fixture Child 1\n"))
      << log;
  EXPECT_TRUE(Has(log, "disconnect: Handle [1A] is not a valid driver handle\n")) << log;
  EXPECT_TRUE(Has(log, "Disconnect - (15,14,1A) Result Success.\n")) << log;
  // A named driver and controller print the failure too; a second handle that is no driver is refused.
  EXPECT_TRUE(Has(log, "FS0:\\> connect 1B 19\nConnect - Handle [1B] Result Not Found.\n")) << log;
  EXPECT_TRUE(Has(log, "connect: Handle - '15' not found\n")) << log;
  // The device driver alone is offered every controller; it takes only a first child, now gone.
  EXPECT_TRUE(Has(log, "FS0:\\> connect 16\nConnect No drivers could be connected.\n")) << log;
  EXPECT_TRUE(Has(log, "DevicesInfo,\"15\",\"R\",\"Y\",\"Y\",\"0\",\"1\",\"1\",\"Fixture Bus Controller\"\n"
                       "DevicesInfo,\"1B\",\"D\",\"N\",\"N\",\"1\",\"0\",\"0\",\"Fixture Child 1\"\n")) << log;
  // Everything disconnected and the consoles connected again: the root has no driver-model part left.
  EXPECT_TRUE(Has(log, "FS0:\\> disconnect -r\nFS0:\\> dh -d 15\n15: DevicePath")) << log;
  EXPECT_TRUE(Has(log, "3A0C55127F01 HIIConfigAccess \nFS0:\\> reconnect -r\nConnect - Handle [15] Result Success.\n")) << log;
  EXPECT_TRUE(Has(log, "DevicesInfo,\"15\",\"R\",\"Y\",\"Y\",\"0\",\"1\",\"2\",\"Fixture Bus Controller\"\n"
                       "DevicesInfo,\"1C\",\"D\",\"Y\",\"Y\",\"1\",\"1\",\"0\",\"Fixture Device 0\"\n")) << log;
  EXPECT_TRUE(Has(log, "Disconnect - (15,00,00) Result Success.\nConnect - Handle [15] Result Success.\nFS0:\\> exit"))
      << log;
}

// unload asks first unless told not to; a driver without an unload routine says so.
TEST_F(Driver1Session, UnloadAsksAndReports) {
  emu::TestRun r = Run("unload 19\nnunload -n 19\necho %lasterror%\nunload -v 14\nydrivers -sfo\ndevices -sfo\nexit\n");
  const std::string& log = r.log;
  EXPECT_TRUE(Has(log, "FS0:\\> unload 19\nUnload - Handle [19].  [y/n]?\nn\nFS0:\\> unload -n 19\n")) << log;
  EXPECT_TRUE(Has(log, "Unload - Handle [19] Result Unsupported.\nFS0:\\> echo %lasterror%\n0xE\n")) << log;
  EXPECT_TRUE(Has(log, "Unload - Handle [14].  [y/n]?\ny\nUnload - Handle [14] Result Success.\n")) << log;
  EXPECT_TRUE(Has(log, "ShellCommand,\"drivers\"\nDriversInfo,\"2\",\"10\",\"D\",\"N\",\"N\",\"1\",\"0\",\"Bench Console "
                       "Driver\",\"\"\nDriversInfo,\"19\"")) << log;
  EXPECT_FALSE(Has(log, "DriversInfo,\"14\"")) << log;
  EXPECT_TRUE(Has(log, "ShellCommand,\"devices\"\nDevicesInfo,\"3\",\"R\",\"N\",\"N\",\"0\",\"1\",\"0\",\"Bench Console\"\n"
                       "FS0:\\> exit")) << log;
}

// The consoles are a driver-model device: disconnecting everything without the consoles leaves
// the screen still and the keyboard deaf; connect -c brings them back through the console
// variables, trying all six.
TEST_F(Driver1Session, ConsolesGoAndComeBack) {
  std::ofstream(root_ / "dark.nsh") << "disconnect -r -nc\necho hidden\nconnect -c\necho status %lasterror%\n"
                                       "echo shown\n";
  emu::TestRun r = Run("disconnect -r\necho back\nreconnect -r\necho again\ndark.nsh\necho typed\nexit\n");
  const std::string& log = r.log;
  EXPECT_TRUE(Has(log, "FS0:\\> disconnect -r\nFS0:\\> echo back\nback\n")) << log;
  EXPECT_TRUE(Has(log, "FS0:\\> echo again\nagain\n")) << log;
  EXPECT_FALSE(Has(log, "hidden")) << log;
  // Each of the six names the console; the line that asked for them was never shown.
  EXPECT_TRUE(Has(log, "FS0:\\> disconnect -r -nc\nFS0:\\> echo status %lasterror%\nstatus 0x0\n"
                       "FS0:\\> echo shown\nshown\n")) << log;
  EXPECT_TRUE(Has(log, "typed\n")) << log;
  EXPECT_FALSE(Has(r.screenText, "hidden")) << r.screenText;
}

// With nothing to bring the consoles back, the last screen stays as it was and typed keys are lost.
TEST_F(Driver1Session, DisconnectWithoutConsolesLeavesTheScreenStill) {
  emu::TestRun r = Run("echo before\ndisconnect -r -nc\necho after\n");
  EXPECT_TRUE(Has(r.screenText, "before")) << r.screenText;
  EXPECT_TRUE(Has(r.screenText, "FS0:\\> disconnect -r -nc")) << r.screenText;
  EXPECT_FALSE(Has(r.log, "after\n")) << r.log;
  EXPECT_EQ(r.exitCode, 0) << r.message;
}

// A driver started from a firmware volume (vm --fv) is listed under the name its file's
// user-interface section gives, read through the volume protocol; its path is FvVol/FvFile.
TEST_F(Driver1Session, DriverFromAFirmwareVolume) {
  std::ifstream in(fs::path(FW_IMAGE_DIR) / "shell_fixture_idle.so", std::ios::binary);
  fv::SectionSpec pe;
  pe.kind = fv::SectionKind::Pe32;
  pe.image.bytes.assign(std::istreambuf_iterator<char>(in), {});
  fv::SectionSpec ui;
  ui.kind = fv::SectionKind::Ui;
  ui.text = "VolumeIdle";
  fv::FileSpec file;
  file.name = {0x3f1c2a77, 0x90b4, 0x4d0e, {0xa6, 0x5b, 0x11, 0x28, 0xe9, 0x4c, 0x70, 0x3d}};
  file.type = EFI_FV_FILETYPE_DRIVER;
  file.sections = {pe, ui};
  fv::VolumeSpec spec;
  spec.files = {file};
  std::vector<uint8_t> volume;
  std::vector<fv::PlacedFile> placed;
  std::string error;
  ASSERT_TRUE(fv::BuildVolume(spec, &volume, &placed, &error)) << error;
  std::ofstream(root_ / "drivers.fv", std::ios::binary).write(reinterpret_cast<const char*>(volume.data()),
                                                              static_cast<std::streamsize>(volume.size()));
  emu::VmOptions o;
  o.image = "Shell";
  o.args = "Shell.efi -nostartup";
  o.fvFiles = {(root_ / "drivers.fv").string()};
  o.keysGiven = true;
  o.keys = "drivers\ndh -p LoadedImage\nexit\n";
  emu::TestRun r = emu::RunTestMachine(o, FW_IMAGE_DIR);
  EXPECT_TRUE(Has(r.log, " ? - -  -  - Fixture Idle Driver With A Rather L VolumeIdle\n")) << r.log << r.message;
  EXPECT_TRUE(Has(r.log, "LoadedImage(VolumeIdle) ImageDevicePath(..90B4-4D0E-A65B-1128E94C703D))")) << r.log;
  // The option is repeatable; a damaged or missing volume stops the run with its reason.
  const char* argv[] = {"vm", "--fv", "a.fv", "--fv=b.fv"};
  emu::VmOptions parsed;
  std::string why;
  ASSERT_TRUE(emu::ParseVmArgs(4, argv, &parsed, &why)) << why;
  EXPECT_EQ(parsed.fvFiles, (std::vector<std::string>{"a.fv", "b.fv"}));
  volume[40] ^= 0xFF;
  std::ofstream(root_ / "bad.fv", std::ios::binary).write(reinterpret_cast<const char*>(volume.data()),
                                                         static_cast<std::streamsize>(volume.size()));
  o.fvFiles = {(root_ / "bad.fv").string()};
  r = emu::RunTestMachine(o, FW_IMAGE_DIR);
  EXPECT_TRUE(Has(r.message, "bad.fv: no volume signature")) << r.message;
}

// A package list of one device-path package (Path, ended by the end node) and the end package.
std::string PackageList(const std::string& path) {
  std::string list(16, '\x5a');  // a list GUID of its own
  uint32_t length = 20 + 4 + path.size() + 4;
  list.append(reinterpret_cast<const char*>(&length), 4);
  uint32_t header = static_cast<uint32_t>(4 + path.size()) | 0x08u << 24;
  list.append(reinterpret_cast<const char*>(&header), 4);
  list += path;
  list += std::string("\x04\x00\x00\xDF", 4);
  return list;
}

// Each configuration action, the HII export and import, and the refusals.
TEST_F(Driver1Session, DrvcfgActionsExportAndImport) {
  // A path no handle has, and a list whose package claims length 0.
  std::string unknown = std::string("\x01\x04\x14\x00", 4) + std::string(16, '\x11') + std::string("\x7f\xff\x04\x00", 4);
  std::ofstream(root_ / "unknown.bin", std::ios::binary) << PackageList(unknown);
  std::string empty = PackageList(unknown);
  empty[20] = empty[21] = empty[22] = 0;
  std::ofstream(root_ / "zero.bin", std::ios::binary) << empty;
  emu::TestRun r = Run(
      "drvcfg\ndrvcfg -v\ndrvcfg -c -s 14\ndrvcfg -c -v 14\ndrvcfg -s 14 15 18\n\ndrvcfg -f 2 14\n\n"
      "drvcfg -f 1\n\n\n\nreconnect -r\n"
      "drvcfg -o e11.bin 15\ndrvcfg -i e11.bin 15\ndrvcfg -i e11.bin\ndrvcfg -o e11b.bin 15\ndrvcfg -i unknown.bin\n"
      "drvcfg -i zero.bin\ndrvcfg -i e11.bin -o e11.bin\ndrvcfg -o x.bin -i e11.bin\ndrvcfg -v -s\ndrvcfg -f zz\n"
      "drvcfg -o x.bin 14\ndrvcfg -f 3\n\n");
  const std::string& log = r.log;
  EXPECT_TRUE(Has(log, "FS0:\\> drvcfg\nHandle[15]                        HII Config Access\n"
                       "Driver[16]  Ctrl[17]  Lang[engfra]    Driver Configuration\n"
                       "Driver[14]  Ctrl[15]  Lang[en-US;fr-FR]    Driver Configuration\n")) << log;
  EXPECT_TRUE(Has(log, "FS0:\\> drvcfg -v\nValidate Configuration Options\n"
                       "Driver[16]  Ctrl[17]  Lang[engfra]    Driver Configuration - Options valid\n"
                       "Driver[14]  Ctrl[15]  Lang[en-US;fr-FR]    Driver Configuration - Options valid\n")) << log;
  // -c and -s without a child lists the controllers and their children instead of setting.
  EXPECT_TRUE(Has(log, "FS0:\\> drvcfg -c -s 14\nDriver[14]  Ctrl[15]  Lang[en-US;fr-FR]    Driver Configuration\n"
                       "Driver[14]  Ctrl[15]  Child[17]  Lang[en-US;fr-FR]    Driver Configuration\n"
                       "Driver[14]  Ctrl[15]  Child[18]  Lang[en-US;fr-FR]    Driver Configuration\n")) << log;
  EXPECT_TRUE(Has(log, "Driver[14]  Ctrl[15]  Child[18]  Lang[en-US;fr-FR]    Driver Configuration - Options set.  "
                       "Action Required is Restart controller\n\nPress [ENTER] to restart controller\n"
                       "Controller restarted\n")) << log;
  EXPECT_TRUE(Has(log, "FS0:\\> drvcfg -c -v 14\nValidate Configuration Options\n"
                       "Driver[14]  Ctrl[15]  Lang[en-US;fr-FR]    Driver Configuration - Options valid\n"
                       "Driver[14]  Ctrl[15]  Child[17]  Lang[en-US;fr-FR]    Driver Configuration - Options valid\n"
                       "Driver[14]  Ctrl[15]  Child[18]  Lang[en-US;fr-FR]    Driver Configuration - Options not "
                       "valid. Status = Device Error\n")) << log;
  EXPECT_TRUE(Has(log, "Force Default Configuration to DefaultType 00000002\n"
                       "Driver[14]  Ctrl[15]  Lang[en-US;fr-FR]    Driver Configuration - Defaults forced.  Action "
                       "Required is Restart controller\n")) << log;
  EXPECT_TRUE(Has(log, "Force Default Configuration to DefaultType 00000001\n")) << log;
  EXPECT_TRUE(Has(log, "Action Required is Stop Controller\n\nPress [ENTER] to stop controller\nController stopped\n"))
      << log;
  EXPECT_TRUE(Has(log, "FS0:\\> drvcfg -o e11.bin 15\nDrvCfg - operation complete.\n")) << log;
  EXPECT_TRUE(Has(log, "FS0:\\> drvcfg -i e11.bin 15\nDrvCfg - operation complete.\n")) << log;
  EXPECT_TRUE(Has(log, "FS0:\\> drvcfg -i e11.bin\nHandle[15] successfully updated from file.\n")) << log;
  EXPECT_TRUE(Has(log, "DevicePath 'VenHw(11111111-1111-1111-1111-111111111111)' from file not found in HII DB. "
                       "Skipped.\nDrvCfg - operation complete.\n")) << log;
  EXPECT_TRUE(Has(log, "FS0:\\> drvcfg -i zero.bin\ndrvcfg: Read file error - 'zero.bin'\n")) << log;
  EXPECT_TRUE(Has(log, "FS0:\\> drvcfg -i e11.bin -o e11.bin\ndrvcfg: File already exists - 'e11.bin'\n")) << log;
  EXPECT_TRUE(Has(log, "FS0:\\> drvcfg -o x.bin -i e11.bin\ndrvcfg: File not found - 'x.bin'\n")) << log;
  EXPECT_TRUE(Has(log, "drvcfg: Flags conflict with - '-v' and '-s'\n")) << log;
  EXPECT_TRUE(Has(log, "drvcfg: Bad value - 'zz' for flag - '-f'\n")) << log;
  EXPECT_TRUE(Has(log, "FS0:\\> drvcfg -o x.bin 14\nHandle [14] does not support configuration.\n")) << log;
  // The platform restart is recorded by the bench.
  EXPECT_TRUE(Has(log, "Action Required is Restart platform\n\nPress [ENTER] to restart platform")) << log;
  EXPECT_TRUE(r.poweredOff && r.powerOff.reset) << r.message;
  std::ifstream a(root_ / "e11.bin", std::ios::binary), b(root_ / "e11b.bin", std::ios::binary);
  std::string first((std::istreambuf_iterator<char>(a)), {}), second((std::istreambuf_iterator<char>(b)), {});
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(first, second) << "an export after the import differs";
  // The root's form set goes out with its list (and so came back with the import).
  const std::string formSet("\x0E\x97\x30\x7d\x1e\x5b\x4f\x2c\x8a\x4d\x9e\x61\x3a\x0c\x55\x12\x7f\x05", 18);
  EXPECT_NE(first.find(formSet), std::string::npos) << "no form set in the export";
}

// The diagnostics list, runs in each version, a failing run and a mistyped handle.
TEST_F(Driver1Session, DrvdiagListsAndRuns) {
  emu::TestRun r = Run(
      "drvdiag\ndrvdiag -s\ndrvdiag -e 14\necho %lasterror%\ndrvdiag -s -l en-US 16\ndrvdiag -s -l fr-FR 14\n"
      "drvdiag -s 99\necho %lasterror%\ndrvdiag -s -e\ndrvdiag -c 14 15 17\necho %lasterror%\ndrvdiag -c 14\nexit\n");
  const std::string& log = r.log;
  EXPECT_TRUE(Has(log, "FS0:\\> drvdiag\nAvailable Diagnostics.\nDriver [16]: \n  Drv[16] Ctrl[17] Child[00]\n"
                       "Driver [14]: \n  Drv[14] Ctrl[15] Child[00]\n")) << log;
  EXPECT_TRUE(Has(log, "FS0:\\> drvdiag -s\nDrvDiag - (16,17,00) Result Success.\nDrvDiag - (14,15,00) Result Success.\n"))
      << log;
  EXPECT_TRUE(Has(log, "DrvDiag - (14,15,00) Result Device Error.\nFS0:\\> echo %lasterror%\n0xE\n")) << log;
  // A version-1 driver is asked in its own code when the user names an RFC 4646 language.
  EXPECT_TRUE(Has(log, "FS0:\\> drvdiag -s -l en-US 16\nDrvDiag - (16,17,00) Result Success.\n")) << log;
  EXPECT_TRUE(Has(log, "FS0:\\> drvdiag -s -l fr-FR 14\nDrvDiag - (14,15,00) Result Success.\n")) << log;
  EXPECT_TRUE(Has(log, "drvdiag: Handle - '99' not found\nFS0:\\> echo %lasterror%\n0x2\n")) << log;
  EXPECT_TRUE(Has(log, "FS0:\\> drvdiag -s -e\ndrvdiag: Too many arguments\n")) << log;
  EXPECT_TRUE(Has(log, "FS0:\\> drvdiag -c 14 15 17\nFS0:\\> echo %lasterror%\n0x2\n")) << log;
  EXPECT_TRUE(Has(log, "FS0:\\> drvdiag -c 14\nAvailable Diagnostics.\nDriver [14]: \n  Drv[14] Ctrl[15] Child[17]\n"
                       "  Drv[14] Ctrl[15] Child[18]\n")) << log;
}

}  // namespace
