// Arbitrary terminal bytes: decoding them at once and in two pieces (the first call not final,
// its leftover carried into the second) gives the same keys, and a final call uses every byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emu/console/TerminalKeys.h"

namespace {

bool Same(const std::vector<EFI_KEY_DATA>& a, const std::vector<EFI_KEY_DATA>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].Key.ScanCode != b[i].Key.ScanCode || a[i].Key.UnicodeChar != b[i].Key.UnicodeChar ||
        a[i].KeyState.KeyShiftState != b[i].KeyState.KeyShiftState ||
        a[i].KeyState.KeyToggleState != b[i].KeyState.KeyToggleState)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t split = data[0] % size;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<EFI_KEY_DATA> whole, pieces;
  if (emu::DecodeTerminalKeys(bytes, true, &whole) != bytes.size()) std::abort();
  const std::string first = bytes.substr(0, split);
  const size_t used = emu::DecodeTerminalKeys(first, false, &pieces);
  if (used > first.size()) std::abort();
  const std::string rest = first.substr(used) + bytes.substr(first.size());
  if (emu::DecodeTerminalKeys(rest, true, &pieces) != rest.size()) std::abort();
  if (!Same(whole, pieces)) std::abort();
  return 0;
}
