// Arbitrary UTF-16 texts as configuration requests and as the pop-up's display text: header
// matching, section comparison and width measuring never read past a terminator.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "emu/core/Machine.h"
#include "support/hii/HiiLib.h"
#include "support/uefi/UefiLib.h"

namespace {

constexpr EFI_GUID kStore = {0x3e8b6d42, 0x71a0, 0x4c5e, {0x9b, 0x12, 0x4f, 0x6d, 0x0a, 0x3c, 0x58, 0xe1}};

// Each text on the heap, exactly as long as it is, so reads past the terminator are caught.
CHAR16* Text(const uint8_t* data, size_t size) {
  auto* t = static_cast<CHAR16*>(std::malloc((size / 2 + 1) * 2));
  if (size >= 2) std::memcpy(t, data, size / 2 * 2);
  t[size / 2] = 0;
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  emu::Boot(emu::MachineConfig{});
  UefiImageInit(nullptr, emu::SystemTable());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Two texts: the input split at its middle (on a character boundary).
  const size_t half = size / 4 * 2;
  CHAR16* a = Text(data, half);
  CHAR16* b = Text(data + half, size - half);
  ConfigHeaderMatches(a, &kStore, u"Setup");
  ConfigHeaderMatches(b, &kStore, a);
  ConfigSectionEqual(a, b, u"&OFFSET=", u"&WIDTH=");
  ConfigSectionEqual(a, a, u"GUID=", u"&");
  UINTN index = 0;
  WideDisplayWidth(a, FALSE, 0, &index);
  WideDisplayWidth(b, TRUE, size % 97, &index);
  std::free(a);
  std::free(b);
  return 0;
}
