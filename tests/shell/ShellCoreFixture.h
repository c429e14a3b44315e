// One shell instance started on a bench machine with a console, the platform protocols and a
// volume over a temporary host directory; the test then drives the shell protocol directly.
// Tear-down stops the instance and checks that it gave back every allocation.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "emu/console/Console.h"
#include "emu/core/Machine.h"
#include "emu/hii/Hii.h"
#include "emu/platform/Platform.h"
#include "emu/storage/Storage.h"
#include "shell/core/internal/ShellCore.h"
#include "support/uefi/UefiLib.h"

namespace shelltest {

namespace fs = std::filesystem;

inline std::string Narrow(const CHAR16* t) {
  if (t == nullptr) return "<null>";
  std::string s;
  for (; *t != 0; ++t) s += static_cast<char>(*t);
  return s;
}

class ShellCoreTest : public ::testing::Test {
 protected:
  // Files to create before the volume is served: name -> content ("name/" makes a directory).
  virtual void Populate() {}
  // The command sets the instance registers.
  virtual std::span<const CommandSet* const> Sets() { return kSets; }
  // The machine the test boots.
  virtual emu::MachineConfig Machine() { return emu::MachineConfig{}; }

  void SetUp() override {
    root_ = fs::temp_directory_path() / ("shell-core-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    Populate();
    emu::Boot(Machine());
    ASSERT_EQ(emu::InstallConsoles(emu::ConsoleOptions{}), EFI_SUCCESS);
    emu::InstallPlatformProtocols();
    emu::InstallHiiServices();
    volume_ = emu::AddVolume(root_.string());
    ASSERT_NE(volume_, nullptr);
    // The instance needs a handle of its own, as an image has.
    static constexpr EFI_GUID kMarker = {0x6a1e0c55, 0x0b7d, 0x4e2f, {0x91, 0x3a, 0x5c, 0x20, 0x7e, 0x44, 0x18, 0xd9}};
    ASSERT_EQ(emu::BootServices()->InstallProtocolInterface(&image_, &kMarker, EFI_NATIVE_INTERFACE, &marker_),
              EFI_SUCCESS);
    UefiImageInit(image_, emu::SystemTable());
    PrintSetSystemTable(emu::SystemTable());
    baseline_ = emu::OutstandingAllocations(nullptr);
    std::span<const CommandSet* const> sets = Sets();
    ASSERT_EQ(ShellInstanceStart(image_, emu::SystemTable(), sets.data(), sets.size()), EFI_SUCCESS);
    shell_ = &gShell->Protocol;
  }

  void TearDown() override {
    gShell->Script.ExitRequested = FALSE;
    ShellInstanceStop(EFI_SUCCESS);
    EXPECT_EQ(emu::OutstandingAllocations(nullptr), baseline_) << "the shell instance leaked";
    EXPECT_EQ(emu::OpenFileHandles(volume_), 0u) << "file handles left open";
    emu::RemoveConsoles();
    emu::ShutdownStorage();
    emu::Shutdown();
    fs::remove_all(root_);
  }

  void Write(const std::string& name, const std::string& text) {
    fs::create_directories((root_ / name).parent_path());
    std::ofstream(root_ / name, std::ios::binary) << text;
  }
  std::string Read(const std::string& name) {
    std::ifstream in(root_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string Screen() { return emu::ConsoleScreen().Text(); }

  static inline const CommandSet* const kSets[] = {&gLevel2CommandSet};
  fs::path root_;
  EFI_HANDLE volume_ = nullptr;
  EFI_HANDLE image_ = nullptr;
  int marker_ = 0;
  size_t baseline_ = 0;
  EFI_SHELL_PROTOCOL* shell_ = nullptr;
};

}  // namespace shelltest
