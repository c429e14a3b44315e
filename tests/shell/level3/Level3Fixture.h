// A shell instance with the level-2 and level-3 sets on a bench machine booted in the test,
// a volume over a temporary host directory, and command lines run through the dispatcher.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "emu/console/Console.h"
#include "emu/core/Machine.h"
#include "emu/hii/Hii.h"
#include "emu/platform/Platform.h"
#include "emu/storage/Storage.h"
#include "shell/commands/level3/Level3.h"
#include "shell/core/ShellCore.h"
#include "support/uefi/UefiLib.h"

namespace level3test {

namespace fs = std::filesystem;

inline std::string Narrow(const std::u16string& t) {
  std::string s;
  for (char16_t c : t) s += c < 0x80 ? static_cast<char>(c) : '?';
  return s;
}

struct Ran {
  UINT64 status;       // the command's SHELL_STATUS
  std::string output;  // console log lines written while it ran
};

class Level3Test : public ::testing::Test {
 protected:
  virtual void Populate() {}

  void SetUp() override {
    root_ = fs::temp_directory_path() / ("shell-l3-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    Populate();
    emu::Boot(emu::MachineConfig{});
    ASSERT_EQ(emu::InstallConsoles(emu::ConsoleOptions{}), EFI_SUCCESS);
    emu::InstallPlatformProtocols();
    emu::InstallHiiServices();
    volume_ = emu::AddVolume(root_.string());
    ASSERT_NE(volume_, nullptr);
    static constexpr EFI_GUID kMarker = {0x2b8e61d0, 0x4f3a, 0x4c77, {0x8e, 0x15, 0x6d, 0x93, 0x0a, 0x2c, 0x51, 0xe4}};
    ASSERT_EQ(emu::BootServices()->InstallProtocolInterface(&image_, &kMarker, EFI_NATIVE_INTERFACE, &marker_),
              EFI_SUCCESS);
    UefiImageInit(image_, emu::SystemTable());
    PrintSetSystemTable(emu::SystemTable());
    baseline_ = emu::OutstandingAllocations(nullptr);
    ASSERT_EQ(ShellInstanceStart(image_, emu::SystemTable(), kSets, 2), EFI_SUCCESS);
    Run(u"fs0:");
  }

  void TearDown() override {
    gShell->ExitRequested = FALSE;
    ShellInstanceStop(EFI_SUCCESS);
    EXPECT_EQ(emu::OutstandingAllocations(nullptr), baseline_) << "the shell instance leaked";
    EXPECT_EQ(emu::OpenFileHandles(volume_), 0u) << "file handles left open";
    emu::RemoveConsoles();
    emu::ShutdownStorage();
    emu::Shutdown();
    fs::remove_all(root_);
  }

  Ran Run(const std::u16string& line) {
    size_t before = emu::ConsoleLog().size();
    EFI_STATUS reported = EFI_SUCCESS;
    DispatchCommandLine(line.c_str(), &reported);
    DeferredFreeDrain(&gShell->DeferredFreeList);
    emu::FlushConsoleLog();
    std::string log = emu::ConsoleLog();
    return {reported & ~EFI_ERROR_BIT, log.substr(before < log.size() ? before : log.size())};
  }

  // What the command wrote to standard output, caught in a memory file: exact characters,
  // before the console makes anything of them.
  std::u16string Capture(const std::u16string& line, UINT64* status = nullptr) {
    SHELL_FILE_HANDLE pipe = PipeMemoryFileCreate(TRUE);
    EFI_SHELL_PARAMETERS_PROTOCOL* p = gShell->OwnParameters;
    SHELL_FILE_HANDLE saved = p->StdOut;
    p->StdOut = pipe;
    Ran r = Run(line);
    p->StdOut = saved;
    if (status != nullptr) *status = r.status;
    std::u16string text;
    pipe->SetPosition(pipe, 2);  // past the pipe's own mark
    for (;;) {
      char16_t buffer[512];
      UINTN size = sizeof(buffer);
      if (pipe->Read(pipe, &size, buffer) != EFI_SUCCESS || size == 0) break;
      text.append(buffer, size / 2);
    }
    pipe->Close(pipe);
    return text;
  }

  void Write(const std::string& name, const std::string& bytes) {
    fs::create_directories((root_ / name).parent_path());
    std::ofstream(root_ / name, std::ios::binary) << bytes;
  }

  static inline const CommandSet* const kSets[] = {&gLevel2CommandSet, &gLevel3CommandSet};
  fs::path root_;
  EFI_HANDLE volume_ = nullptr;
  EFI_HANDLE image_ = nullptr;
  int marker_ = 0;
  size_t baseline_ = 0;
};

inline bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace level3test
