// End to end: the sync image on the standard bench, then bcfg in a later Shell run on the same
// variable store lists what it made.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "emu/vm/TestMachine.h"

namespace {

namespace fs = std::filesystem;

class BootSync : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("bootsync-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "a");
    fs::create_directories(root_ / "b");
    std::ofstream(root_ / "a" / "boot.efi") << "MZ";
    for (const char* disk : {"d0.img", "d1.img"}) {
      std::ofstream out(root_ / disk, std::ios::binary);
      out << std::string(1 << 20, '\0');
    }
  }
  void TearDown() override { fs::remove_all(root_); }

  emu::VmOptions Options(const std::string& image) const {
    emu::VmOptions o;
    o.image = image;
    o.varsFile = (root_ / "vars.bin").string();
    o.stateDir = (root_ / "state").string();
    o.fsDirs = {(root_ / "a").string(), (root_ / "b").string()};
    return o;
  }
  fs::path root_;
};

TEST_F(BootSync, BcfgListsEveryDiscoveredOptionAndADiskRemovedLaterLosesIts) {
  emu::VmOptions sync = Options("frontpage_bootsync");
  sync.disks = {(root_ / "d0.img").string(), (root_ / "d1.img").string()};
  emu::TestRun r = emu::RunTestMachine(sync, FW_IMAGE_DIR);
  ASSERT_EQ(r.status, EFI_SUCCESS) << r.message << r.log;

  emu::VmOptions shell = Options("Shell");
  shell.disks = sync.disks;
  shell.keysGiven = true;
  // ESC skips the start-up script; the user adds an option of their own.
  shell.keys = "{esc}bcfg boot add 9 fs0:\\boot.efi \"Mine\"\nbcfg boot dump\n";
  r = emu::RunTestMachine(shell, FW_IMAGE_DIR);
  for (const char* text : {"UEFI Hard Drive", "UEFI Hard Drive 2", "UEFI Non-Block Boot Device", "Mine"})
    EXPECT_NE(r.screenText.find(text), std::string::npos) << text << "\n" << r.screenText;
  shell.keys = "{esc}bcfg boot dump\n";

  // The second disk is gone at the next start: its option goes, nothing else does.
  sync.disks = {(root_ / "d0.img").string()};
  r = emu::RunTestMachine(sync, FW_IMAGE_DIR);
  ASSERT_EQ(r.status, EFI_SUCCESS) << r.message;
  shell.disks = sync.disks;
  r = emu::RunTestMachine(shell, FW_IMAGE_DIR);
  EXPECT_NE(r.screenText.find("UEFI Hard Drive"), std::string::npos) << r.screenText;
  EXPECT_EQ(r.screenText.find("UEFI Hard Drive 2"), std::string::npos) << r.screenText;
  EXPECT_NE(r.screenText.find("Mine"), std::string::npos) << "bcfg's option stays\n" << r.screenText;
}

// Sticks with USB strings are found as the USB devices they are and described by their strings
// (blanks folded, a missing string left out); the file systems on their partitions bring no
// options of their own.
TEST_F(BootSync, UsbSticksAreDescribedByTheirStrings) {
  emu::VmOptions sync = Options("frontpage_bootsync");
  sync.fsUsb = {{"Acme ", " Stick  3.0", "A1B2"}, {"", "Pocket", ""}};
  emu::TestRun r = emu::RunTestMachine(sync, FW_IMAGE_DIR);
  ASSERT_EQ(r.status, EFI_SUCCESS) << r.message << r.log;

  emu::VmOptions shell = Options("Shell");
  shell.fsUsb = sync.fsUsb;
  shell.keysGiven = true;
  shell.keys = "{esc}bcfg boot dump\n";
  r = emu::RunTestMachine(shell, FW_IMAGE_DIR);
  for (const char* text : {"UEFI Acme Stick 3.0 A1B2", "UEFI Pocket"})
    EXPECT_NE(r.screenText.find(text), std::string::npos) << text << "\n" << r.screenText;
  EXPECT_EQ(r.screenText.find("Non-Block Boot Device"), std::string::npos) << r.screenText;
  EXPECT_EQ(r.screenText.find("UEFI Pocket 2"), std::string::npos) << r.screenText;
}

// The sync image's connect passes end with the dispatcher: what `vm --dispatch` queued starts
// once, at the first call, and the next call (nothing queued) ends the passes.
TEST_F(BootSync, ConnectingStartsWhatIsQueuedForDispatchOnce) {
  emu::VmOptions sync = Options("frontpage_bootsync");
  sync.dispatch = {"Demo"};
  const emu::TestRun r = emu::RunTestMachine(sync, FW_IMAGE_DIR);
  ASSERT_EQ(r.status, EFI_SUCCESS) << r.message << r.log;
  const std::string greeting = "Hello from the demonstration image.";
  const size_t at = r.screenText.find(greeting);
  EXPECT_NE(at, std::string::npos) << r.screenText;
  EXPECT_EQ(r.screenText.find(greeting, at + 1), std::string::npos) << r.screenText;
  sync.dispatch = {"NoSuchDriver"};
  EXPECT_NE(emu::RunTestMachine(sync, FW_IMAGE_DIR).message.find("--dispatch NoSuchDriver"), std::string::npos);
}

}  // namespace
