// A shell instance with the level-2 and Debug1 sets on a bench machine booted in the test, with
// CPU I/O 2, a volume over a temporary host directory, and command lines run through the
// dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "emu/console/Console.h"
#include "emu/io/CpuIo.h"
#include "shell/commands/debug1/Debug1.h"
#include "tests/shell/ShellCoreFixture.h"

namespace debug1test {

struct Ran {
  UINT64 status;       // the command's SHELL_STATUS
  std::string output;  // console log lines written while it ran
};

class Debug1Test : public shelltest::ShellCoreTest {
 protected:
  std::span<const CommandSet* const> Sets() override { return kSets; }

  void SetUp() override {
    shelltest::ShellCoreTest::SetUp();
    if (HasFatalFailure()) return;
    emu::InstallCpuIo2();
    Run(u"fs0:");
  }
  void TearDown() override {
    emu::RemoveCpuIo2();
    shelltest::ShellCoreTest::TearDown();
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

  static inline const CommandSet* const kSets[] = {&gLevel2CommandSet, &gDebug1CommandSet};
};

inline bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

inline std::string Hex(uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof(b), "%llx", static_cast<unsigned long long>(v));
  return b;
}
inline std::string Hex16(uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof(b), "%016llX", static_cast<unsigned long long>(v));
  return b;
}

}  // namespace debug1test
