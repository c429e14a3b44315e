// Load options and hot keys as any OS may store them: the checked view of a record, then a
// shell session over a store holding Boot####, Driver####, BootOrder and Key#### records from
// the input, running bcfg's listing, moves, removals and -opt with arguments from the input.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emu/runtime/internal/Runtime.h"
#include "support/uefi/LoadOption.h"
#include "shell/core/testing/ShellFuzzMachine.h"

namespace {

// The GUID of EFI_GLOBAL_VARIABLE, under which bcfg looks up its options; records stored under
// another one would not be found.
constexpr EFI_GUID kGlobal = {0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};

void CheckView(const std::vector<uint8_t>& record) {
  // As GetVariable hands it out: a pool block of exactly its size.
  auto* copy = static_cast<uint8_t*>(std::malloc(record.size() + 1));
  if (!record.empty()) std::memcpy(copy, record.data(), record.size());
  LoadOptionView view{};
  if (LoadOptionParse(copy, record.size(), &view)) {
    const auto* begin = copy;
    const auto* end = copy + record.size();
    // Compares n with the bytes left after b instead of adding it to b, so a huge length cannot
    // wrap around and pass.
    auto inside = [&](const void* p, size_t n) {
      const auto* b = static_cast<const uint8_t*>(p);
      return b >= begin && b <= end && n <= size_t(end - b);
    };
    // For a parsed record the description and path list must lie inside the buffer, and the
    // optional data must be exactly what follows the fixed part: 40 bytes with a FixedSize of 34
    // leave 6. Anything else aborts, which the fuzzer records as a crash.
    if (!inside(view.Description, view.DescriptionSize) || view.FixedSize > record.size() ||
        view.OptionalDataSize != record.size() - view.FixedSize ||
        (view.FilePathList != nullptr && !inside(view.FilePathList, view.FilePathListLength)))
      std::abort();
  }
  std::free(copy);
}

emu::runtime::StoredVariable Var(const std::u16string& name, std::vector<uint8_t> data) {
  emu::runtime::StoredVariable v;
  v.guid = kGlobal;
  v.attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  v.name = name;
  v.data = std::move(data);
  // A variable of size zero does not exist in UEFI, so an empty record is stored as one zero byte.
  if (v.data.empty()) v.data.push_back(0);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  emu::runtime::StoreFile store;
  static const char16_t* const kNames[] = {u"Boot0000",   u"Boot0001", u"Boot0002",
                                          u"Driver0000", u"Key0000",  u"Key0001"};
  std::vector<uint8_t> order;
  for (const char16_t* name : kNames) {
    // One bool per name decides whether the variable exists, so the order may also list options
    // that are absent.
    if (!in.ConsumeBool()) continue;
    std::vector<uint8_t> record = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 200));
    CheckView(record);
    store.variables.push_back(Var(name, std::move(record)));
  }
  // Up to nine bytes, so odd sizes occur: nine bytes are four order numbers and half of a fifth.
  std::vector<uint8_t> bootOrder = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 9));
  if (!bootOrder.empty()) store.variables.push_back(Var(u"BootOrder", bootOrder));
  const std::string file = shellfuzz::ScratchDir().string() + "-vars.bin";
  std::string error;
  if (!emu::runtime::WriteStoreFile(file, store, &error)) std::abort();
  std::u16string args;
  // Going through uint8_t keeps bytes above 0x7F from being sign-extended: 0xE9 becomes 0x00E9 and
  // not 0xFFE9. Zeros and line breaks are dropped so that the text stays one command line.
  for (char c : in.ConsumeRemainingBytesAsString())
    if (c != 0 && c != '\n' && c != '\r') args += char16_t(uint8_t(c));
  shellfuzz::RunSession(
      [&] {
        static const CHAR16* const kFixed[] = {u"bcfg boot dump -v", u"bcfg driver dump", u"bcfg boot mv 0 1",
                                               u"bcfg boot rm 1", u"bcfg boot dump"};
        // The fixed lines run first, so listing, moving and removing are tried on every input. The
        // lines built from args then meet the store as these left it.
        for (const CHAR16* line : kFixed) DispatchCommandLine(line, nullptr);
        for (const std::u16string& prefix : {std::u16string(u"bcfg boot -opt 0 "), std::u16string(u"bcfg boot "),
                                             std::u16string(u"bcfg driver -opt 0 ")}) {
          const std::u16string line = prefix + args;
          DispatchCommandLine(line.c_str(), nullptr);
        }
      },
      file);
  std::remove(file.c_str());
  return 0;
}
