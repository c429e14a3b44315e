// A booted bench with the HII services, this library initialised, and small package builders.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "emu/hii/Hii.h"
#include "support/hii/HiiLib.h"
#include "support/uefi/testing/BenchFixture.h"

namespace hiitest {

using Bytes = std::vector<UINT8>;

inline void PutLe(Bytes* b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b->push_back(UINT8(v >> (8 * i)));
}

inline void SetPackageHeader(Bytes* p, UINT8 type) {
  UINTN n = p->size();
  (*p)[0] = UINT8(n);
  (*p)[1] = UINT8(n >> 8);
  (*p)[2] = UINT8(n >> 16);
  (*p)[3] = type;
}

// A string package in Language holding the texts as ids 1, 2, ... (UCS-2 blocks).
inline Bytes StringPackage(const char* language, const std::vector<std::u16string>& texts) {
  Bytes p(4, 0);
  size_t hdr = EFI_HII_STRING_PACKAGE_FIXED_SIZE + std::strlen(language) + 1;
  PutLe(&p, hdr, 4);
  PutLe(&p, hdr, 4);
  p.resize(p.size() + 32, 0);  // language window
  PutLe(&p, 1, 2);             // language name: string 1
  for (const char* c = language; *c; ++c) p.push_back(UINT8(*c));
  p.push_back(0);
  for (const auto& t : texts) {
    p.push_back(EFI_HII_SIBT_STRING_UCS2);
    for (char16_t c : t) PutLe(&p, c, 2);
    PutLe(&p, 0, 2);
  }
  p.push_back(EFI_HII_SIBT_END);
  SetPackageHeader(&p, EFI_HII_PACKAGE_STRINGS);
  return p;
}

// A forms package of the opcodes as given.
inline Bytes FormsPackage(const Bytes& opcodes) {
  Bytes p(4, 0);
  p.insert(p.end(), opcodes.begin(), opcodes.end());
  SetPackageHeader(&p, EFI_HII_PACKAGE_FORMS);
  return p;
}

// The blob an image carries: a length that counts itself, then the packages.
inline Bytes Blob(const Bytes& packages) {
  Bytes b;
  PutLe(&b, packages.size() + 4, 4);
  b.insert(b.end(), packages.begin(), packages.end());
  return b;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

class HiiTest : public uefitest::BenchTest {
 protected:
  void SetUp() override {
    uefitest::BenchTest::SetUp();
    emu::InstallHiiServices();
    ASSERT_EQ(HiiLibInit(), EFI_SUCCESS);
  }

  // The registered list as ExportPackageLists gives it.
  Bytes Export(EFI_HII_HANDLE handle) {
    auto* db = emu::HiiDatabaseProtocol();
    UINTN size = 0;
    EXPECT_EQ(db->ExportPackageLists(db, handle, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    Bytes list(size);
    EXPECT_EQ(db->ExportPackageLists(db, handle, &size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(list.data())),
              EFI_SUCCESS);
    return list;
  }
};

}  // namespace hiitest
