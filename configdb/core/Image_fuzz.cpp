// Any bytes given as an image: the check refuses or accepts, and every token of an accepted
// image can be read, sized, named and walked without leaving its memory.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "configdb/core/ConfigDbCore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Aligned like a section copy; the memory behind holds the zero part.
  std::vector<UINT64> words(size / 8 + 1);
  std::memcpy(words.data(), data, size);
  if (ConfigDbImageCheck(words.data(), size, 0, 0) != EFI_SUCCESS) return 0;
  const auto* h = reinterpret_cast<const PcdDatabaseHeader*>(words.data());
  const size_t total = h->ImageLength + h->UninitializedSize;
  // Exactly the image's size, so the sanitizer sees any step outside.
  auto* base = static_cast<UINT8*>(std::calloc(total, 1));
  std::memcpy(base, words.data(), h->ImageLength);
  ConfigDbImage image{base, 0};
  // Lookups are linear in the tokens before them; a bounded walk keeps each run short.
  const UINTN walk = image.TokenCount() < 256 ? image.TokenCount() : 256;
  for (UINTN n = 1; n <= walk; ++n) {
    const UINT32 d = ResolveTokenDescriptor(image, n, image.Header()->CurrentSkuId);
    if (TokenKindOf(d) == TokenKind::Vpd) continue;  // an address outside, trusted by design
    (void)ConfigDbReadValue(image, n, 0, 8, nullptr);
    UINTN sizeOut = GetSizeByNumber(image, n, 0);
    (void)ConfigDbCheckSetSize(image, n, 0, &sizeOut, TRUE);
    EFI_PCD_INFO info{};
    ConfigDbTokenInfo(image, n, 0, std::malloc, &info);
    std::free(info.PcdName);
  }
  for (UINTN i = 0; i < 16 && ConfigDbNthSpace(image, i) != nullptr; ++i) {
    UINTN number = 0;
    while (ConfigDbNextInSpace(image, ConfigDbNthSpace(image, i), &number) == EFI_SUCCESS) {
    }
  }
  std::free(base);
  return 0;
}
