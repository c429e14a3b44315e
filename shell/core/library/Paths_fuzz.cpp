// Path folding against the plain model: any text folds as the model folds it, folding twice
// changes nothing, a relative text folded alone and then joined names what the whole joined
// text names, and a joined path never climbs out of its mapping. Nothing is left allocated.
#include <cstdlib>
#include <string>

#include "shell/core/library/ShellLib.h"
#include "shell/core/library/testing/PathModel.h"
#include "support/uefi/UefiLib.h"

namespace {

long gLive = 0;

EFI_STATUS EFIAPI Allocate(EFI_MEMORY_TYPE, UINTN size, VOID** buffer) {
  *buffer = std::malloc(size == 0 ? 1 : size);
  if (*buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  ++gLive;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Free(VOID* buffer) {
  std::free(buffer);
  --gLive;
  return EFI_SUCCESS;
}

std::u16string Own(CHAR16* text) {
  std::u16string s = text != nullptr ? std::u16string(text) : u"<null>";
  PoolFree(text);
  return s;
}

}  // namespace

// Input: one byte choosing the current directory, then one path character per byte: printable
// ASCII as it is, every other byte one of the characters that matter to folding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static EFI_BOOT_SERVICES bs{};
  static EFI_SYSTEM_TABLE st{};
  bs.AllocatePool = Allocate;
  bs.FreePool = Free;
  st.BootServices = &bs;
  UefiImageInit(nullptr, &st);
  if (size == 0) return 0;
  static const char16_t* const kCwds[] = {u"fs0:\\", u"fs0:\\d", u"fs0:\\d\\e\\f", u"blk1:\\a b\\..."};
  const std::u16string cwd = kCwds[data[0] % 4];
  static const char16_t kAlphabet[] = u"a.\\/:.\\b";
  std::u16string text;
  for (size_t i = 1; i < size; ++i)
    text += data[i] >= 0x20 && data[i] < 0x7F ? static_cast<char16_t>(data[i]) : kAlphabet[data[i] % 8];

  std::u16string folded = text;
  NormalizePath(folded.data());
  folded.resize(std::char_traits<char16_t>::length(folded.c_str()));
  if (folded != pathmodel::Normalize(text)) std::abort();
  if (folded.size() > text.size() && !(text.size() == 0)) std::abort();
  std::u16string again = folded;
  NormalizePath(again.data());
  if (std::u16string(again.c_str()) != folded) std::abort();

  std::u16string joined = Own(JoinShellPath(reinterpret_cast<const CHAR16*>(cwd.c_str()), text.c_str()));
  if (joined != pathmodel::Join(cwd, text)) std::abort();
  if (text.find(u':') == std::u16string::npos) {
    // Folding the fragment first names the same place as folding the whole.
    std::u16string early = Own(JoinShellPath(cwd.c_str(), folded.c_str()));
    if (early != joined) std::abort();
    // Inside the current directory's mapping, from its root, with no "." or ".." left.
    std::u16string root = cwd.substr(0, cwd.find(u':') + 1) + u"\\";
    if (joined.compare(0, root.size(), root) != 0) std::abort();
    for (size_t at = 0; (at = joined.find(u'\\', at)) != std::u16string::npos; ++at) {
      size_t end = joined.find(u'\\', at + 1);
      std::u16string item = joined.substr(at + 1, end == std::u16string::npos ? std::u16string::npos : end - at - 1);
      if (item == u"." || item == u"..") std::abort();
    }
  }
  if (gLive != 0) std::abort();
  return 0;
}
