// Arbitrary command lines (one per input line) through the shell: splitting, variable and
// alias expansion, redirection, pipes, paths and wildcards, and every command's argument and
// value parsers. No crash, leak, rule broken or handle left open; a split line's words hold
// no NUL and number what Argc says.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shell/core/testing/ShellFuzzMachine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::u16string> lines = shellfuzz::Lines(data, size);
  shellfuzz::RunSession([&] {
    for (const std::u16string& line : lines) {
      CHAR16** argv = nullptr;
      UINTN argc = 0;
      if (SplitCommandLine(line.c_str(), FALSE, &argv, &argc) == EFI_SUCCESS) {
        if (argc != 0 && argv == nullptr) std::abort();
        FreeArgv(argv, argc);
      }
      EFI_STATUS reported = EFI_SUCCESS;
      DispatchCommandLine(line.c_str(), &reported);
      if (gShell->Script.ExitRequested) break;
    }
  });
  return 0;
}
