// Package lists from anywhere: the parser must refuse or accept without reading past the
// input, and whatever it accepts must read back, change and export cleanly.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "emu/hii/internal/Bytes.h"
#include "emu/hii/internal/Database.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  emu::hii::Platform platform;
  platform.allocatePool = [](size_t n) { return std::malloc(n); };
  emu::hii::Database db(platform);
  // The database reads PackageLength bytes, so give it only lists that fit the input, in a
  // buffer of exactly the input's size.
  if (size < sizeof(EFI_HII_PACKAGE_LIST_HEADER) || emu::hii::Get32(data + 16) > size) {
    emu::hii::ParsedList parsed;
    std::string why;
    emu::hii::ParsePackageList(data, size, &parsed, &why);
    return 0;
  }
  std::vector<uint8_t> copy(data, data + size);
  EFI_HII_HANDLE h = nullptr;
  if (db.NewPackageList(reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(copy.data()), nullptr, &h) != EFI_SUCCESS)
    return 0;
  char langs[256];
  UINTN n = sizeof langs;
  const char* lang = db.GetLanguages(h, langs, &n) == EFI_SUCCESS ? langs : "en-US";
  std::string first(lang, strcspn(lang, ";"));
  CHAR16 buf[64];
  for (EFI_STRING_ID id = 1; id < 64; ++id) {
    UINTN size16 = sizeof buf;
    EFI_FONT_INFO* font = nullptr;
    if (db.GetString(first.c_str(), h, id, buf, &size16, &font) == EFI_SUCCESS) std::free(font);
  }
  EFI_STRING_ID id;
  db.NewString(h, &id, first.c_str(), nullptr, u"fuzz", nullptr);
  db.SetString(h, 1, first.c_str(), u"set", nullptr);
  UINTN exportSize = 0;
  if (db.ExportPackageLists(h, &exportSize, nullptr) == EFI_BUFFER_TOO_SMALL) {
    std::vector<uint8_t> out(exportSize);
    if (db.ExportPackageLists(h, &exportSize, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(out.data())) ==
        EFI_SUCCESS) {
      // What was exported must register again.
      emu::hii::Database again(platform);
      EFI_HII_HANDLE h2;
      if (again.NewPackageList(reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(out.data()), nullptr, &h2) != EFI_SUCCESS)
        std::abort();
    }
  }
  return 0;
}
