/*
 * Checks package list building, language choice and string updates against the emulated HII
 * database. Most tests register a list through HiiAddPackageLists, look at it through the
 * library's own readers or a raw export, and remove it again. The shared fixture supplies a list
 * in three languages and a reader that turns a result into a comparable string. String ids count
 * from 1 in the order given to StringPackage, so id 2 is the second text.
 */
#include <gtest/gtest.h>

#include "support/hii/testing/HiiFixture.h"
#include "support/uefi/UefiLib.h"

namespace {

using namespace hiitest;

constexpr EFI_GUID kListGuid = {0x6e3c1a52, 0x0d4f, 0x4b1e, {0x9a, 0x70, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
// The UEFI global variable namespace, where PlatformLang is looked up.
constexpr EFI_GUID kGlobalVariable = {0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};

class HiiPackages : public HiiTest {
 protected:
  // en-US, fr-FR and a configuration language; string 2 says hello in each.
  EFI_HII_HANDLE AddTrilingual() {
    // The blob dies when this function returns, so the registered list must not depend on its
    // memory.
    Bytes blob = Blob(Concat({StringPackage("en-US", {u"English", u"Hello"}),
                              StringPackage("fr-FR", {u"Francais", u"Bonjour"}),
                              StringPackage("x-UEFI-ns", {u"ns", u"hello-key"})}));
    return HiiAddPackageLists(&kListGuid, nullptr, blob.data(), nullptr);
  }
  std::u16string Read(EFI_HII_HANDLE handle, EFI_STRING_ID id, const char* language) {
    CHAR16* text = HiiStringBestLanguage(handle, id, language);
    // A missing string becomes a visible marker, so a failed lookup shows up in the comparison and
    // is not read through a null pointer.
    std::u16string s = text != nullptr ? std::u16string(text) : u"<null>";
    PoolFree(text);
    return s;
  }
};

// Compares the exported list byte for byte, which pins the header, the package order and the end
// package together.
TEST_F(HiiPackages, BuildsOneListFromTheBlobsInOrder) {
  Bytes strings = StringPackage("en-US", {u"A"});
  Bytes forms = FormsPackage({EFI_IFR_END_OP, 2});
  Bytes first = Blob(strings), second = Blob(forms);
  EFI_HII_HANDLE handle = HiiAddPackageLists(&kListGuid, nullptr, first.data(), second.data(), nullptr);
  ASSERT_NE(handle, nullptr);

  Bytes list = Export(handle);
  Bytes expected(20, 0);
  std::memcpy(expected.data(), &kListGuid, 16);
  // Header, both packages and the 4-byte end package; the blobs' own length fields must not be
  // counted.
  UINT32 total = UINT32(20 + strings.size() + forms.size() + 4);
  std::memcpy(expected.data() + 16, &total, 4);
  expected = Concat({expected, strings, forms, {0x04, 0x00, 0x00, 0xDF}});
  EXPECT_EQ(list, expected);
  EXPECT_EQ(HiiRemovePackageList(handle), EFI_SUCCESS);
}

TEST_F(HiiPackages, BlobsWithoutPackagesRegisterNothing) {
  Bytes empty = Blob({});
  // The last null ends the argument list, so this call passes no blob at all.
  EXPECT_EQ(HiiAddPackageLists(&kListGuid, nullptr, nullptr), nullptr);
  EXPECT_EQ(HiiAddPackageLists(&kListGuid, nullptr, empty.data(), empty.data(), nullptr), nullptr);
  EXPECT_EQ(HiiHandlesAll(), nullptr);  // the database stayed empty
}

TEST_F(HiiPackages, BestLanguageFollowsExplicitThenPlatformThenFirst) {
  EFI_HII_HANDLE handle = AddTrilingual();
  ASSERT_NE(handle, nullptr);
  // Without a requested language the first one in the list answers.
  EXPECT_EQ(Read(handle, 2, nullptr), u"Hello");
  EXPECT_EQ(Read(handle, 2, "fr-FR"), u"Bonjour");
  // No language has a string 9, so the size query fails and null comes back.
  EXPECT_EQ(Read(handle, 9, nullptr), u"<null>");

  auto* rt = emu::RuntimeServices();
  // The size of 6 covers the five letters and the terminator. The casts are there because the UEFI
  // signature takes non-const pointers.
  ASSERT_EQ(rt->SetVariable(const_cast<CHAR16*>(u"PlatformLang"), const_cast<EFI_GUID*>(&kGlobalVariable),
                            EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, 6,
                            const_cast<char*>("fr-FR")),
            EFI_SUCCESS);
  EXPECT_EQ(Read(handle, 2, nullptr), u"Bonjour");
  // A language asked for explicitly still wins over PlatformLang.
  EXPECT_EQ(Read(handle, 2, "en-US"), u"Hello");
  HiiRemovePackageList(handle);
}

TEST_F(HiiPackages, SetAllLanguagesSkipsConfigurationLanguages) {
  EFI_HII_HANDLE handle = AddTrilingual();
  ASSERT_NE(handle, nullptr);
  CHAR8* languages = HiiLanguageListOf(handle);
  ASSERT_NE(languages, nullptr);
  // The configuration language is part of the list, so skipping it is the setter's job.
  EXPECT_STREQ(languages, "en-US;fr-FR;x-UEFI-ns");
  PoolFree(languages);

  EXPECT_EQ(HiiStringSetAllLanguages(handle, 2, u"Hi"), 2);
  EXPECT_EQ(Read(handle, 2, "en-US"), u"Hi");
  EXPECT_EQ(Read(handle, 2, "fr-FR"), u"Hi");
  EXPECT_EQ(Read(handle, 2, "x-UEFI-ns"), u"hello-key");

  // Id 0 asks for a new string; ids 1 and 2 are taken, so the new one must be higher.
  EFI_STRING_ID created = HiiStringSetAllLanguages(handle, 0, u"New");
  EXPECT_GT(created, 2);
  // French is the second language, so this shows that SetString reused the id NewString gave for
  // English.
  EXPECT_EQ(Read(handle, created, "fr-FR"), u"New");

  EXPECT_EQ(HiiStringSetAllLanguages(handle, 500, u"No such id"), 0);  // SetString fails
  HiiRemovePackageList(handle);
}

TEST_F(HiiPackages, HandlesAllEndsWithNull) {
  // One blob serves for both lists, which differ only in their GUID.
  Bytes blob = Blob(StringPackage("en-US", {u"A"}));
  constexpr EFI_GUID kOther = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EFI_HII_HANDLE a = HiiAddPackageLists(&kListGuid, nullptr, blob.data(), nullptr);
  EFI_HII_HANDLE b = HiiAddPackageLists(&kOther, nullptr, blob.data(), nullptr);
  ASSERT_TRUE(a && b);
  EFI_HII_HANDLE* all = HiiHandlesAll();
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all[0], a);
  EXPECT_EQ(all[1], b);
  // Two handles were listed, so the third place is the end mark.
  EXPECT_EQ(all[2], nullptr);
  PoolFree(all);
  HiiRemovePackageList(a);
  HiiRemovePackageList(b);
}

}  // namespace
