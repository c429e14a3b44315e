// Arbitrary bytes as a script file (ASCII or UTF-16 with its mark) run by the shell: labels,
// goto, if, for, shift, exit /b, nested scripts and every line's expansion. Loops end by the
// execution break the session signals after a bounded number of lines.
#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "shell/core/testing/ShellFuzzMachine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  shellfuzz::RunSession([&] {
    std::ofstream(shellfuzz::ScratchDir() / "f.nsh", std::ios::binary)
        .write(reinterpret_cast<const char*>(data), std::streamsize(size));
    EFI_STATUS reported = EFI_SUCCESS;
    DispatchCommandLine(u"fs0:\\f.nsh one \"two words\" three", &reported);
  });
  return 0;
}
