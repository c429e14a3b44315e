// A booted bench with its console fed by a key script, this image's helpers bound to it, and
// a check that the test gave back every pool allocation.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emu/console/Console.h"
#include "emu/core/Machine.h"
#include "shell/console/ShellConsole.h"
#include "support/uefi/ImageContext.h"

namespace consoletest {

class ConsoleTest : public testing::Test {
 protected:
  void Start(const char* script, uint32_t mode = 0) {
    emu::Boot(emu::MachineConfig{});
    std::vector<emu::KeyStep> steps;
    std::string error;
    ASSERT_TRUE(emu::ParseKeyScript(script, &steps, &error)) << error;
    emu::ConsoleOptions options;
    options.keys = steps;
    options.mode = mode;
    ASSERT_EQ(emu::InstallConsoles(options), EFI_SUCCESS);
    st = emu::SystemTable();
    UefiImageInit(nullptr, st);
    baseline_ = emu::OutstandingAllocations(nullptr);
    started_ = true;
  }
  void TearDown() override {
    if (!started_) return;
    EXPECT_EQ(emu::OutstandingAllocations(nullptr), baseline_) << "pool leaked";
    emu::RemoveConsoles();
    emu::Shutdown();
  }
  void Print(const char16_t* text) { st->ConOut->OutputString(st->ConOut, text); }
  std::string Row(uint32_t row) { return emu::ConsoleScreen().RowText(row); }

  EFI_SYSTEM_TABLE* st = nullptr;

 private:
  size_t baseline_ = 0;
  bool started_ = false;
};

}  // namespace consoletest
