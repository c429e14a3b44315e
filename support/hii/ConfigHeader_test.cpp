/*
 * Checks header text, matching, section comparison and the browser exchange against literal
 * strings. The fixture adds the platform's device-path utilities to the bench, and a fake browser
 * with one static store stands in for the forms browser. Returned pool texts mostly go through
 * Take, which turns them into strings and frees them.
 */
#include <gtest/gtest.h>

#include <string>

#include "emu/platform/Platform.h"
#include "support/hii/testing/HiiFixture.h"
#include "uefi/Protocol/FormBrowser2.h"

namespace {

using uefitest::BenchTest;

constexpr EFI_GUID kGlobalVariable = {0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
// The first three GUID fields are stored little-endian, so 8be4df61 is spelled 61dfe48b, while the
// last eight bytes keep their written order.
constexpr char16_t kGlobalDigits[] = u"61dfe48bca93d211aa0d00e098032b8c";

std::u16string Take(CHAR16* text) {
  // NULL becomes a visible marker, so a failed call can't be mistaken for an empty text.
  std::u16string s = text != nullptr ? std::u16string(text) : u"<null>";
  PoolFree(text);
  return s;
}

class ConfigHeader : public BenchTest {
 protected:
  void SetUp() override {
    BenchTest::SetUp();
    emu::InstallPlatformProtocols();  // the device-path utilities
  }
};

TEST_F(ConfigHeader, SpellsGuidBytesInMemoryOrderAndNameCharacters) {
  EXPECT_EQ(Take(ConfigHeaderBuild(&kGlobalVariable, u"Ab", nullptr)),
            std::u16string(u"GUID=") + kGlobalDigits + u"&NAME=00410062&PATH=");
}

TEST_F(ConfigHeader, PathIsTheHandlesDevicePathBytes) {
  // A hardware vendor node (lower-case hex letters come from its GUID) and the end node.
  static const UINT8 path[] = {0x01, 0x04, 0x14, 0x00, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89,
                               0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x7f, 0xff, 0x04, 0x00};
  // The vendor node is 0x14 = 20 bytes and the end node 4, so 48 PATH digits are expected, end
  // node included.
  EFI_HANDLE handle = Install(EFI_DEVICE_PATH_PROTOCOL_GUID, const_cast<UINT8*>(path));
  EXPECT_EQ(Take(ConfigHeaderBuild(&kGlobalVariable, u"", handle)),
            std::u16string(u"GUID=") + kGlobalDigits +
                u"&NAME=&PATH=01041400abcdef0123456789" u"0a0b0c0d0e0f10117fff0400");
  static UINT8 other = 0;
  // This handle carries only an unrelated protocol, so the build must fail rather than leave PATH
  // empty.
  EXPECT_EQ(Take(ConfigHeaderBuild(&kGlobalVariable, u"Ab", Install(kGlobalVariable, &other))), u"<null>");
}

TEST_F(ConfigHeader, MatchesByGuidAndNameButNotPath) {
  const std::u16string guid = std::u16string(u"GUID=") + kGlobalDigits;
  struct Case {
    std::u16string request;
    bool match;
  } cases[] = {
      {guid + u"&NAME=00410062&PATH=0104140000", true},
      {guid + u"&NAME=00410062&PATH=&OFFSET=0&WIDTH=4", true},
      {guid + u"&NAME=00410063&PATH=", false},
      {guid + u"&NAME=004100620063&PATH=", false},
      {u"GUID=71dfe48bca93d211aa0d00e098032b8c&NAME=00410062&PATH=", false},
      {guid + u"&NAME=00410062", false},
      {u"", false},
  };
  // The request without a PATH key fails because the NAME span then has no end; the one with a
  // third name character fails on span length.
  for (const auto& c : cases) EXPECT_EQ(ConfigHeaderMatches(c.request.c_str(), &kGlobalVariable, u"Ab"), c.match)
      << std::string(c.request.begin(), c.request.end());
}

TEST_F(ConfigHeader, SectionsCompareFromStartKeyToEndKey) {
  // Text before the start key and after the end key may differ.
  EXPECT_TRUE(ConfigSectionEqual(u"x&A=1&B=2", u"&A=1&B=3", u"&A=", u"&B="));
  EXPECT_FALSE(ConfigSectionEqual(u"&A=1&B=", u"&A=2&B=", u"&A=", u"&B="));
  EXPECT_FALSE(ConfigSectionEqual(u"&A=1&B=", u"&A=1", u"&A=", u"&B="));
  EXPECT_FALSE(ConfigSectionEqual(u"&A=12&B=", u"&A=1&B=", u"&A=", u"&B="));
  // An empty end key is found right at the start key, so both spans have length 0 and the values
  // are not compared.
  EXPECT_TRUE(ConfigSectionEqual(u"&A=1", u"&A=2", u"&A=", u""));  // empty span
}

// A browser holding one store's working copy as configuration text.
struct FakeBrowser {
  // Static because the protocol calls a plain function pointer that carries no state of its own.
  static inline std::u16string store;
  static inline bool present = true;
  static EFI_STATUS EFIAPI Callback(const EFI_FORM_BROWSER2_PROTOCOL*, UINTN* size, EFI_STRING data,
                                    BOOLEAN retrieve, const EFI_GUID* guid, const CHAR16* name) {
    if (!present || guid == nullptr || !(*guid == kGlobalVariable) || std::u16string(name) != u"Ab")
      return EFI_NOT_FOUND;
    if (!retrieve) {
      store = data;
      return EFI_SUCCESS;
    }
    // An empty store needs 0 bytes, so a probe with size 0 succeeds instead of reporting a small
    // buffer.
    UINTN need = store.empty() ? 0 : (store.size() + 1) * 2;
    if (*size < need) {
      *size = need;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::copy(store.begin(), store.end(), data);
    // Skipped for an empty store, since the caller may have offered no room even for a terminator.
    if (need != 0) data[store.size()] = 0;
    return EFI_SUCCESS;
  }
};

TEST_F(ConfigHeader, ExchangesTheStoreWithTheBrowser) {
  // The failed lookup leaves the cached pointer null, so the next call searches again and finds
  // the browser installed below.
  EXPECT_EQ(Take(BrowserDataExchange(&kGlobalVariable, u"Ab", nullptr)), u"<null>");  // no browser yet

  EFI_FORM_BROWSER2_PROTOCOL browser = {nullptr, FakeBrowser::Callback};
  Install(EFI_FORM_BROWSER2_PROTOCOL_GUID, &browser);
  FakeBrowser::store.clear();
  // An empty store must come back as an empty text, not as NULL.
  EXPECT_EQ(Take(BrowserDataExchange(&kGlobalVariable, u"Ab", nullptr)), u"");

  CHAR16 body[] = u"OFFSET=0&WIDTH=2&VALUE=0102";
  // Compares pointers: handing data over returns the same buffer, which here is an array and must
  // not be freed.
  EXPECT_EQ(BrowserDataExchange(&kGlobalVariable, u"Ab", body), body);
  EXPECT_EQ(Take(BrowserDataExchange(&kGlobalVariable, u"Ab", nullptr)), body);
  EXPECT_EQ(BrowserDataExchange(&kGlobalVariable, u"Other", body), nullptr);
}

}  // namespace
