// Shell variables and aliases as an OS or an earlier session may have stored them: names,
// values and sizes from the input (odd byte counts and missing terminators included). The
// shell starts over that store, then lists, expands and changes them.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "emu/runtime/internal/Runtime.h"
#include "shell/core/testing/ShellFuzzMachine.h"

namespace {

constexpr EFI_GUID kAliasStore = {0x0053d9d6, 0x2659, 0x4599, {0xa2, 0x6b, 0xef, 0x45, 0x36, 0xe6, 0x31, 0xa9}};

std::u16string NameFrom(FuzzedDataProvider& in) {
  std::u16string name;
  for (char c : in.ConsumeRandomLengthString(12))
    if (c != 0) name += char16_t(uint8_t(c));
  return name.empty() ? u"v" : name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  emu::runtime::StoreFile store;
  const int count = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < count && in.remaining_bytes() > 0; ++i) {
    emu::runtime::StoredVariable v;
    v.guid = in.ConsumeBool() ? ShellEnvStoreGuid : kAliasStore;
    v.attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
    v.name = NameFrom(in);
    const std::string value = in.ConsumeRandomLengthString(64);
    v.data.assign(value.begin(), value.end());
    if (v.data.empty()) v.data.push_back(0);
    bool twice = false;
    for (const auto& other : store.variables) twice |= other.name == v.name && other.guid == v.guid;
    if (!twice) store.variables.push_back(std::move(v));
  }
  const std::string file = (shellfuzz::ScratchDir().string() + "-vars.bin");
  std::string error;
  if (!emu::runtime::WriteStoreFile(file, store, &error)) std::abort();
  const std::vector<std::u16string> lines = shellfuzz::Lines(
      reinterpret_cast<const uint8_t*>(data + size - in.remaining_bytes()), in.remaining_bytes(), 6);
  shellfuzz::RunSession(
      [&] {
        static const CHAR16* const kFixed[] = {u"set", u"alias", u"set -v", u"echo %v% %path% %cwd%"};
        for (const CHAR16* line : kFixed) DispatchCommandLine(line, nullptr);
        for (const auto& v : store.variables) {
          std::u16string use = u"echo %" + v.name + u"%";
          DispatchCommandLine(use.c_str(), nullptr);
          DispatchCommandLine(v.name.c_str(), nullptr);  // an alias runs its command
        }
        for (const std::u16string& line : lines) DispatchCommandLine(line.c_str(), nullptr);
      },
      file);
  std::remove(file.c_str());
  return 0;
}
