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
#include "shell/core/internal/ShellCore.h"
#include "support/uefi/UefiLib.h"
#include "tests/shell/ShellCoreFixture.h"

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

// The core's fixture with the level-3 set added; each test starts at "fs0:".
class Level3Test : public shelltest::ShellCoreTest {
 protected:
  std::span<const CommandSet* const> Sets() override { return kSets; }

  void SetUp() override {
    shelltest::ShellCoreTest::SetUp();
    if (!HasFatalFailure()) Run(u"fs0:");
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

  static inline const CommandSet* const kSets[] = {&gLevel2CommandSet, &gLevel3CommandSet};
};

inline bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace level3test
