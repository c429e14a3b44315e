// Language lists and component-name tables from arbitrary text: no crash, no read past a
// terminator, nothing left allocated.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

}  // namespace

// Input: one flag byte (bit 0: ISO 639-2 mode), then newline-separated texts: the supported
// list first, then candidate languages.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static EFI_BOOT_SERVICES bs{};
  static EFI_SYSTEM_TABLE st{};
  bs.AllocatePool = Allocate;
  bs.FreePool = Free;
  st.BootServices = &bs;
  UefiImageInit(nullptr, &st);
  if (size == 0) return 0;

  BOOLEAN iso = data[0] & 1;
  std::vector<std::string> texts(1);
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == '\n') texts.emplace_back();
    else texts.back().push_back(char(data[i]));
  }
  for (std::string& t : texts) t = t.c_str();  // each text ends at its first NUL
  const std::string& supported = texts[0];
  std::vector<const CHAR8*> candidates;
  for (size_t i = 1; i < texts.size(); ++i) candidates.push_back(texts[i].c_str());

  PoolFree(MatchBestLanguageOf(supported.c_str(), iso, candidates.data(), candidates.size()));
  PoolFree(PlatformLanguageMatch(supported.c_str(), candidates.empty() ? nullptr : candidates[0]));

  ComponentNameEntry* table = nullptr;
  for (const CHAR8* language : candidates) ComponentNameTableAdd(language, supported.c_str(), &table, u"name", iso);
  for (const CHAR8* language : candidates) {
    CHAR16* name = nullptr;
    if (!EFI_ERROR(ComponentNameTableLookup(language, supported.c_str(), table, &name, iso)) &&
        std::memcmp(name, u"name", 10) != 0)
      std::abort();
  }
  ComponentNameTableFree(table);
  if (gLive != 0) std::abort();
  return 0;
}
