// Arbitrary argument words (the input's lines) through the argument parser with a table of
// every option kind, and through the number parsers: no crash, every positional value the
// count promises is there, and a parsed package gives back all its memory.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "emu/core/Machine.h"
#include "shell/core/library/ShellLib.h"
#include "support/uefi/UefiLib.h"

namespace {

const OptionTableEntry kTable[] = {
    {u"-a", OptionSwitch},     {u"-v", OptionWithValue},   {u"-p", OptionPrefix},  {u"-t", OptionTwoValues},
    {u"-l", OptionValueList},  {u"-s", OptionSignedValue}, {u"-b", OptionSwitch},  {nullptr, OptionSwitch},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  emu::Boot(emu::MachineConfig{});
  UefiImageInit(nullptr, emu::SystemTable());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::u16string> words(1);
  for (size_t i = 0; i < size && words.size() < 16; ++i) {
    if (data[i] == '\n')
      words.emplace_back();
    else if (data[i] != 0)
      words.back() += char16_t(data[i]);
  }
  std::vector<CHAR16*> argv;
  for (std::u16string& w : words) argv.push_back(w.data());
  const size_t before = emu::OutstandingAllocations(nullptr);
  for (BOOLEAN numbers : {FALSE, TRUE}) {
    ParameterPackage* package = nullptr;
    CHAR16* problem = nullptr;
    EFI_STATUS s = ParameterPackageBuild(kTable, &package, &problem, FALSE, argv.data(), argv.size(), numbers);
    if (s == EFI_SUCCESS) {
      const UINTN count = ParamPositionalCount(package);
      for (UINTN i = 0; i < count; ++i)
        if (ParamPositionalValue(package, i) == nullptr) std::abort();
      for (const OptionTableEntry* e = kTable; e->Name != nullptr; ++e)
        if (ParamOptionPresent(package, e->Name)) ParamOptionValue(package, e->Name);
      ParameterPackageFree(package);
    } else if (s == EFI_VOLUME_CORRUPTED && problem == nullptr) {
      std::abort();
    }
    PoolFree(problem);
  }
  for (const std::u16string& w : words) {
    UINT64 value = 0;
    for (BOOLEAN hex : {FALSE, TRUE})
      for (BOOLEAN stop : {FALSE, TRUE}) ParseNumberString(w.c_str(), &value, hex, stop);
    IsNumberText(w.c_str(), FALSE, FALSE, TRUE);
  }
  if (emu::OutstandingAllocations(nullptr) != before) std::abort();
  return 0;
}
