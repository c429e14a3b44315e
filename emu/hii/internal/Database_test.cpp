/*
 * Checks the database through its public calls, on package lists assembled byte by byte. Small
 * builders produce string blocks, wrap them in packages and wrap those in a list, and the fixture
 * registers the result and reads it back as a caller would, probing for the size first. Each
 * fixture test gets its own Database, with a fake device path and malloc in place of the platform.
 * The notification callback records into a global vector, the one piece of state that outlives a
 * test. Expected string ids follow from block order, so changing a block list shifts the ids after
 * it.
 */
#include "emu/hii/internal/Database.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emu/hii/internal/Bytes.h"

namespace emu::hii {
namespace {

using Bytes = std::vector<uint8_t>;

// The tests need these two only to differ. They name lists, GUID packages and keyboard layouts
// alike.
constexpr EFI_GUID kListGuid = {0x1f0e9c3a, 0x5b6d, 0x4e21, {0x9a, 0x10, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}};
constexpr EFI_GUID kOtherGuid = {0x2a1b0c3d, 0x4e5f, 0x6071, {0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9}};

// ---- Fixture bytes, written out the way the standard lays them.

void Text16(Bytes& b, const std::u16string& s) {
  // Writes little-endian UTF-16 units and then a NUL unit, so "ok" takes 6 bytes.
  for (char16_t c : s) Put16(b, c);
  Put16(b, 0);
}
// A block holding one UCS-2 string, which takes the next id.
Bytes Ucs2(const std::u16string& s) {
  Bytes b{EFI_HII_SIBT_STRING_UCS2};
  Text16(b, s);
  return b;
}
// One byte per character and a single zero at the end. Plain ASCII stands for itself in SCSU.
Bytes Scsu(const std::string& s) {
  Bytes b{EFI_HII_SIBT_STRING_SCSU};
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
  return b;
}
// Skip blocks use up n ids without giving them a text; this one has an 8-bit count.
Bytes Skip1(uint8_t n) { return {EFI_HII_SIBT_SKIP1, n}; }
// The same with a 16-bit little-endian count: 300 becomes 0x2C, 0x01.
Bytes Skip2(uint16_t n) { return {EFI_HII_SIBT_SKIP2, uint8_t(n), uint8_t(n >> 8)}; }
// Takes the next id and gives it the text of the id named, which must come earlier in the package.
Bytes Duplicate(uint16_t id) { return {EFI_HII_SIBT_DUPLICATE, uint8_t(id), uint8_t(id >> 8)}; }

// Builds a string package: header, header size, offset of the first block, 32 zero bytes of
// language window, language name id 0, the language text, then the blocks. Passing end = false
// leaves out the end block to make a malformed package.
Bytes StringPkg(const char* lang, std::vector<Bytes> blocks, bool end = true) {
  Bytes b;
  // The blocks start right after the language's NUL, so header size and block offset are the same
  // number. For "en-US" that is the fixed part plus 6.
  uint32_t hdr = uint32_t(EFI_HII_STRING_PACKAGE_FIXED_SIZE + strlen(lang) + 1);
  Put32(b, 0);
  Put32(b, hdr);
  Put32(b, hdr);
  b.resize(b.size() + 32);
  Put16(b, 0);
  b.insert(b.end(), lang, lang + strlen(lang) + 1);
  for (const Bytes& x : blocks) b.insert(b.end(), x.begin(), x.end());
  if (end) b.push_back(EFI_HII_SIBT_END);
  // Replaces the placeholder written first, now that the full size is known; the type goes in the
  // top byte.
  Patch32(b, 0, uint32_t(b.size()) | uint32_t(EFI_HII_PACKAGE_STRINGS) << 24);
  return b;
}

// Any package from its type and its body. The length includes the 4-byte header, so a body of 2
// bytes gives 6.
Bytes RawPkg(uint8_t type, Bytes body) {
  Bytes b;
  Put32(b, uint32_t(body.size() + 4) | uint32_t(type) << 24);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// Puts a 20-byte header before the packages and an end package after them, then writes the total
// size at offset 16, behind the GUID.
Bytes List(const EFI_GUID& guid, std::vector<Bytes> packages) {
  Bytes b(20);
  std::memcpy(b.data(), &guid, 16);
  for (const Bytes& p : packages) b.insert(b.end(), p.begin(), p.end());
  Put32(b, 4 | uint32_t(EFI_HII_PACKAGE_END) << 24);
  Patch32(b, 16, uint32_t(b.size()));
  return b;
}

// Both languages use ids 1, 2 and 4 and skip 3, which gives tests a hole as well as ids past the
// end.
Bytes TwoLanguages() {
  return List(kListGuid, {StringPkg("en-US", {Ucs2(u"Hello"), Ucs2(u"Yes"), Skip1(1), Ucs2(u"Exit")}),
                          StringPkg("fr-FR", {Ucs2(u"Bonjour"), Ucs2(u"Oui"), Skip1(1), Ucs2(u"Sortie")})});
}

// Only a view of the vector's bytes, so the vector must outlive the call that uses it.
const EFI_HII_PACKAGE_LIST_HEADER* Hdr(const Bytes& b) {
  return reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(b.data());
}

// ---- The bench side: a device path for one handle, pool from malloc.

EFI_HANDLE const kPathDriver = reinterpret_cast<EFI_HANDLE>(0x5000);
// A 20-byte node, whose length is the 0x14 in its third byte, and a 4-byte end node: 24 bytes in
// all.
const uint8_t kPath[] = {0x01, 0x04, 0x14, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0x7F, 0xFF, 0x04, 0x00};
Platform TestPlatform() {
  Platform p;
  // The lambdas capture nothing, as they must to convert to the plain function pointers in
  // Platform.
  p.devicePath = [](EFI_HANDLE h) -> const EFI_DEVICE_PATH_PROTOCOL* {
    return h == kPathDriver ? reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(kPath) : nullptr;
  };
  // Memory from here is released with std::free in the tests.
  p.allocatePool = [](size_t n) { return std::malloc(n); };
  return p;
}

class HiiDatabaseTest : public ::testing::Test {
 protected:
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A refused list
  // therefore shows up as a failure and a null handle.
  EFI_HII_HANDLE Add(const Bytes& list, EFI_HANDLE driver = nullptr) {
    EFI_HII_HANDLE h = nullptr;
    EXPECT_EQ(db.NewPackageList(Hdr(list), driver, &h), EFI_SUCCESS);
    return h;
  }
  // GetString the way callers do it: probe the size, then read.
  EFI_STATUS Get(EFI_HII_HANDLE h, const char* lang, EFI_STRING_ID id, std::u16string* out) {
    UINTN size = 0;
    EFI_STATUS s = db.GetString(lang, h, id, nullptr, &size, nullptr);
    // Any status but "too small" is the final answer of the probe, so error cases come back to the
    // test unchanged.
    if (s != EFI_BUFFER_TOO_SMALL) return s;
    // size counts bytes and includes the NUL: 12 for "Hello", which makes 6 units.
    std::u16string buf(size / 2, u'\0');
    s = db.GetString(lang, h, id, buf.data(), &size, nullptr);
    // Going through c_str drops the NUL that buf still carries, so the result compares equal to a
    // plain literal.
    if (s == EFI_SUCCESS) *out = buf.c_str();
    return s;
  }
  // For strings that must exist; a test that expects a failure calls Get and looks at the status.
  std::u16string Text(EFI_HII_HANDLE h, const char* lang, EFI_STRING_ID id) {
    std::u16string t;
    EXPECT_EQ(Get(h, lang, id, &t), EFI_SUCCESS) << lang << " " << id;
    return t;
  }
  // Probes, then reads into a buffer of exactly the reported size. A null handle exports the whole
  // database, and only the second call raises export events.
  Bytes Export(EFI_HII_HANDLE h) {
    UINTN size = 0;
    EXPECT_EQ(db.ExportPackageLists(h, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    Bytes b(size);
    EXPECT_EQ(db.ExportPackageLists(h, &size, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(b.data())), EFI_SUCCESS);
    EXPECT_EQ(size, b.size());
    return b;
  }
  std::string Languages(EFI_HII_HANDLE h) {
    UINTN size = 0;
    EXPECT_EQ(db.GetLanguages(h, nullptr, &size), EFI_BUFFER_TOO_SMALL);
    std::string s(size, '\0');
    EXPECT_EQ(db.GetLanguages(h, s.data(), &size), EFI_SUCCESS);
    return s.c_str();
  }

  Database db{TestPlatform()};
};

// Id 4 shows that a skip block moves the numbering on, and "EN-us" that languages compare without
// regard to case.
TEST_F(HiiDatabaseTest, ReadsStringsInEachLanguage) {
  EFI_HII_HANDLE h = Add(TwoLanguages());
  struct Case {
    const char* lang;
    EFI_STRING_ID id;
    const char16_t* text;
  };
  const Case cases[] = {{"en-US", 1, u"Hello"}, {"en-US", 2, u"Yes"},    {"en-US", 4, u"Exit"},
                        {"fr-FR", 1, u"Bonjour"}, {"fr-FR", 4, u"Sortie"}, {"EN-us", 2, u"Yes"}};
  for (const Case& c : cases) EXPECT_EQ(Text(h, c.lang, c.id), c.text) << c.lang << " " << c.id;
  EXPECT_EQ(Languages(h), "en-US;fr-FR");
}

// Puts the string blocks, font block, skips, duplicate and extended blocks into one package and
// checks the id each string ends up with.
TEST_F(HiiDatabaseTest, ReadsEveryStringBlockKind) {
  // Defines font 3 with size 19 and style 1, bold, followed by its name. The two zeros after the
  // block types are the length, patched below to 11 bytes plus 8 for "Sys" and its NUL.
  Bytes font{EFI_HII_SIBT_EXT2, EFI_HII_SIBT_FONT, 0, 0, 3, 19, 0, 1, 0, 0, 0};
  Text16(font, u"Sys");
  Patch16(font, 2, uint16_t(font.size()));
  // The 3 refers to the font defined above; id 7 later proves the link.
  Bytes ucsFont{EFI_HII_SIBT_STRING_UCS2_FONT, 3};
  Text16(ucsFont, u"Bold");
  // One block with several strings: a 16-bit count, then the texts, each taking an id of its own.
  Bytes ucsMany{EFI_HII_SIBT_STRINGS_UCS2, 2, 0};
  Text16(ucsMany, u"m1");
  Text16(ucsMany, u"m2");
  // Here the font id comes first and the count after it.
  Bytes ucsManyFont{EFI_HII_SIBT_STRINGS_UCS2_FONT, 3, 1, 0};
  Text16(ucsManyFont, u"mf");
  Bytes scsuFont{EFI_HII_SIBT_STRING_SCSU_FONT, 3, 'f', 0};
  Bytes scsuMany{EFI_HII_SIBT_STRINGS_SCSU, 2, 0, 'a', 0, 'b', 0};
  Bytes scsuManyFont{EFI_HII_SIBT_STRINGS_SCSU_FONT, 3, 1, 0, 'c', 0};
  // "caf" then a Latin-1 e-acute from the default window, a quoted U+20AC, and Unicode mode.
  Bytes scsuTags{EFI_HII_SIBT_STRING_SCSU, 'c', 'a', 'f', 0xE9, 0x0E, 0x20, 0xAC, 0x0F, 0x04, 0x31, 0x00, 0x00};
  // Extended blocks of types the reader does not know, to be stepped over by length. The length
  // includes the header: 3 + 2 bytes here, and 6 + 1 for the next, whose length field has 32 bits.
  Bytes ext1{EFI_HII_SIBT_EXT1, 0x77, 5, 0xAA, 0xBB};
  Bytes ext4{EFI_HII_SIBT_EXT4, 0x78, 7, 0, 0, 0, 0xCC};
  Bytes list = List(kListGuid, {StringPkg("en-US", {font, Scsu("s1"), scsuFont, scsuMany, scsuManyFont, Ucs2(u"u"),
                                                    ucsFont, ucsMany, ucsManyFont, Duplicate(1), Skip2(300), ext1,
                                                    ext4, scsuTags, Skip1(2), Ucs2(u"last")})});
  EFI_HII_HANDLE h = Add(list);
  struct Case {
    EFI_STRING_ID id;
    const char16_t* text;  // null: no string under this id
  };
  // Font and extended blocks take no id. The texts up to the duplicate fill 1 to 11, Skip2(300)
  // covers 12 to 311, the SCSU text is 312, Skip1(2) covers 313 and 314, and "last" is 315.
  const Case cases[] = {{1, u"s1"},        {2, u"f"},    {3, u"a"},    {4, u"b"},       {5, u"c"},
                        {6, u"u"},         {7, u"Bold"}, {8, u"m1"},   {9, u"m2"},      {10, u"mf"},
                        {11, u"s1"},       {12, nullptr}, {311, nullptr}, {312, u"caf\u00e9\u20ac\u0431"},
                        {313, nullptr},    {315, u"last"}, {316, nullptr}};
  for (const Case& c : cases) {
    std::u16string t;
    EFI_STATUS s = Get(h, "en-US", c.id, &t);
    if (c.text) {
      EXPECT_EQ(s, EFI_SUCCESS) << c.id;
      EXPECT_EQ(t, c.text) << c.id;
    } else {
      EXPECT_EQ(s, EFI_NOT_FOUND) << c.id;
    }
  }
  // The font comes back as pool the caller frees.
  UINTN size = 64;
  // 32 units, matching the 64 bytes announced in size.
  CHAR16 buf[32];
  EFI_FONT_INFO* info = nullptr;
  ASSERT_EQ(db.GetString("en-US", h, 7, buf, &size, &info), EFI_SUCCESS);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->FontSize, 19);
  EXPECT_EQ(info->FontStyle, EFI_HII_FONT_STYLE_BOLD);
  EXPECT_EQ(std::u16string(info->FontName), u"Sys");
  std::free(info);
  // Id 6 has no font, and info still holds the freed pointer, so this also checks that the call
  // resets it to null. size is now the 10 bytes of "Bold", enough for "u".
  EXPECT_EQ(db.GetString("en-US", h, 6, buf, &size, &info), EFI_SUCCESS);
  EXPECT_EQ(info, nullptr);
  // Untouched, the package exports as given, unknown extended blocks included.
  EXPECT_EQ(Export(h), list);
}

// The missing-language cases differ by id: with an id some language has, the language is at fault;
// with an id that has no text anywhere, the string is simply not found.
TEST_F(HiiDatabaseTest, StatusesOfStringCalls) {
  EFI_HII_HANDLE h = Add(TwoLanguages());
  // An address that belongs to no list. Handles are looked up by comparison, so it is not
  // dereferenced.
  EFI_HII_HANDLE stale = reinterpret_cast<EFI_HII_HANDLE>(0x1234);
  CHAR16 buf[16];
  struct Case {
    const char* what;
    const char* lang;
    EFI_HII_HANDLE handle;
    EFI_STRING_ID id;
    bool nullBufferWithSize;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"skipped id", "en-US", h, 3, false, EFI_NOT_FOUND},
      {"id past the end", "en-US", h, 99, false, EFI_NOT_FOUND},
      {"id 0", "en-US", h, 0, false, EFI_NOT_FOUND},
      {"missing language", "de-DE", h, 1, false, EFI_INVALID_LANGUAGE},
      {"missing language, id in no language", "de-DE", h, 99, false, EFI_NOT_FOUND},
      {"missing language, id skipped everywhere", "de-DE", h, 3, false, EFI_NOT_FOUND},
      {"prefix is not a match", "en", h, 1, false, EFI_INVALID_LANGUAGE},
      {"unknown handle", "en-US", stale, 1, false, EFI_NOT_FOUND},
      {"null language", nullptr, h, 1, false, EFI_INVALID_PARAMETER},
      {"null buffer with a size", "en-US", h, 1, true, EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // Size 8 with a null buffer is a contradiction, unlike size 0 with a null buffer, which is a
    // probe.
    UINTN size = c.nullBufferWithSize ? 8 : sizeof buf;
    EXPECT_EQ(db.GetString(c.lang, c.handle, c.id, c.nullBufferWithSize ? nullptr : buf, &size, nullptr), c.expected)
        << c.what;
  }
  EXPECT_EQ(db.GetString("en-US", h, 1, buf, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // One byte short of "Hello" and its NUL.
  UINTN size = 11;
  EXPECT_EQ(db.GetString("en-US", h, 1, buf, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  // Five characters and the NUL at two bytes each.
  EXPECT_EQ(size, 12u);
  // For the same missing language GetString reports EFI_INVALID_LANGUAGE; SetString reports
  // EFI_NOT_FOUND.
  EXPECT_EQ(db.SetString(h, 1, "de-DE", u"x", nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(db.SetString(h, 9, "en-US", u"x", nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(db.SetString(h, 1, "en-US", nullptr, nullptr), EFI_INVALID_PARAMETER);
  // Both the handle and the id pointer are bad, which pins the order: parameters are checked
  // before the handle is looked up.
  EXPECT_EQ(db.NewString(stale, nullptr, "en-US", nullptr, u"x", nullptr), EFI_INVALID_PARAMETER);
  EFI_STRING_ID id;
  EXPECT_EQ(db.NewString(stale, &id, "en-US", nullptr, u"x", nullptr), EFI_NOT_FOUND);
  UINTN langSize = 3;
  char langs[3];
  EXPECT_EQ(db.GetLanguages(h, langs, &langSize), EFI_BUFFER_TOO_SMALL);
  // "en-US;fr-FR" is 11 characters and a NUL.
  EXPECT_EQ(langSize, 12u);
  // langSize now says 12 although langs holds 3, which does no harm because the unknown handle is
  // refused before anything is written.
  EXPECT_EQ(db.GetLanguages(stale, langs, &langSize), EFI_NOT_FOUND);
  // A list with a forms package only, so there is no language to report.
  EFI_HII_HANDLE noStrings = Add(List(kOtherGuid, {RawPkg(EFI_HII_PACKAGE_FORMS, {0x29, 0x02})}));
  langSize = 0;
  EXPECT_EQ(db.GetLanguages(noStrings, nullptr, &langSize), EFI_NOT_FOUND);
}

// Edits one string and fills one hole, then registers the export in a second database to show that
// the rewritten packages are still well formed.
TEST_F(HiiDatabaseTest, SetStringChangesOneLanguageAndExportsIt) {
  EFI_HII_HANDLE h = Add(TwoLanguages());
  ASSERT_EQ(db.SetString(h, 2, "fr-FR", u"D'accord", nullptr), EFI_SUCCESS);
  ASSERT_EQ(db.SetString(h, 3, "en-US", u"Filled", nullptr), EFI_SUCCESS);  // a skipped id can be set
  EXPECT_EQ(Text(h, "fr-FR", 2), u"D'accord");
  EXPECT_EQ(Text(h, "en-US", 2), u"Yes");
  EXPECT_EQ(Text(h, "en-US", 3), u"Filled");
  // The rebuilt packages read back the same from a fresh database.
  Bytes exported = Export(h);
  Database other{TestPlatform()};
  EFI_HII_HANDLE h2 = nullptr;
  ASSERT_EQ(other.NewPackageList(Hdr(exported), nullptr, &h2), EFI_SUCCESS);
  // Reset before each read, because GetString replaces it with the number of bytes used.
  UINTN size = 64;
  CHAR16 buf[32];
  ASSERT_EQ(other.GetString("fr-FR", h2, 2, buf, &size, nullptr), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(buf), u"D'accord");
  size = 64;
  // Id 3 was filled in English only, so in French it must still be a hole after the round trip.
  EXPECT_EQ(other.GetString("fr-FR", h2, 3, buf, &size, nullptr), EFI_NOT_FOUND);
  size = 64;
  // The hole must also keep its place in the rebuilt package, or "Sortie" would move to id 3.
  ASSERT_EQ(other.GetString("fr-FR", h2, 4, buf, &size, nullptr), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(buf), u"Sortie");
}

// Follows the ids through two additions: 5 for a string in an existing language, then 6 and 7 for
// a new language's name and its text.
TEST_F(HiiDatabaseTest, NewStringReservesTheIdInEveryLanguage) {
  EFI_HII_HANDLE h = Add(TwoLanguages());
  EFI_STRING_ID id = 0;
  // The highest id so far is 4, so the new string gets 5 in both languages.
  ASSERT_EQ(db.NewString(h, &id, "fr-FR", nullptr, u"Nouveau", nullptr), EFI_SUCCESS);
  EXPECT_EQ(id, 5);
  EXPECT_EQ(Text(h, "fr-FR", 5), u"Nouveau");
  EXPECT_EQ(Text(h, "en-US", 5), u"Nouveau");
  ASSERT_EQ(db.SetString(h, id, "en-US", u"New", nullptr), EFI_SUCCESS);
  EXPECT_EQ(Text(h, "en-US", 5), u"New");

  // A language the list lacks gets a package of its own, its name under the next id.
  ASSERT_EQ(db.NewString(h, &id, "de-DE", u"Deutsch", u"Neu", nullptr), EFI_SUCCESS);
  EXPECT_EQ(id, 7);
  EXPECT_EQ(Languages(h), "en-US;fr-FR;de-DE");
  EXPECT_EQ(Text(h, "de-DE", 6), u"Deutsch");
  EXPECT_EQ(Text(h, "de-DE", 7), u"Neu");
  // The other languages receive the German text under the new id until they set their own.
  EXPECT_EQ(Text(h, "en-US", 7), u"Neu");
  std::u16string t;
  // The name's id is taken in English but has no text there.
  EXPECT_EQ(Get(h, "en-US", 6, &t), EFI_NOT_FOUND);
  // A newly added language does not inherit the texts of earlier ids.
  EXPECT_EQ(Get(h, "de-DE", 1, &t), EFI_NOT_FOUND);
}

TEST_F(HiiDatabaseTest, ExportsByteExactAndInOrder) {
  Bytes first = TwoLanguages();
  // The GUID package is 16 bytes of GUID and 4 of data, all 7s. The string is SCSU, so an export
  // that rewrote it in another encoding would not compare equal.
  Bytes second = List(kOtherGuid, {RawPkg(EFI_HII_PACKAGE_TYPE_GUID, Bytes(20, 7)), StringPkg("en-US", {Scsu("x")})});
  EFI_HII_HANDLE a = Add(first);
  EFI_HII_HANDLE b = Add(second);
  EXPECT_EQ(Export(a), first);
  EXPECT_EQ(Export(b), second);
  Bytes both = first;
  both.insert(both.end(), second.begin(), second.end());
  // A null handle gives the lists one after another in the order they were added.
  EXPECT_EQ(Export(nullptr), both);
  UINTN size = 0;
  EXPECT_EQ(db.ExportPackageLists(reinterpret_cast<EFI_HII_HANDLE>(0x99), &size, nullptr), EFI_NOT_FOUND);
  size = 4;
  EXPECT_EQ(db.ExportPackageLists(a, &size, nullptr), EFI_INVALID_PARAMETER);
}

// Checks the type and GUID filters, and that registering with a driver handle adds its device path
// as a package.
TEST_F(HiiDatabaseTest, ListsByTypeAndGuid) {
  EFI_GUID packageGuid = kOtherGuid;
  // 16 bytes of GUID, filled in below, and 4 zero bytes of data.
  Bytes guidPkg(20);
  std::memcpy(guidPkg.data(), &packageGuid, 16);
  EFI_HII_HANDLE a = Add(TwoLanguages());
  EFI_HII_HANDLE b = Add(List(kOtherGuid, {RawPkg(EFI_HII_PACKAGE_TYPE_GUID, guidPkg)}));
  EFI_HII_HANDLE c = Add(TwoLanguages(), kPathDriver);  // same GUID, other driver: allowed
  struct Case {
    UINT8 type;
    const EFI_GUID* guid;
    std::vector<EFI_HII_HANDLE> expected;  // empty: EFI_NOT_FOUND
  };
  // Only c was added with a driver that has a device path, so it alone matches that type.
  // kListGuid names lists but no GUID package, so that search finds nothing.
  const Case cases[] = {{EFI_HII_PACKAGE_TYPE_ALL, nullptr, {a, b, c}},
                        {EFI_HII_PACKAGE_STRINGS, nullptr, {a, c}},
                        {EFI_HII_PACKAGE_TYPE_GUID, &packageGuid, {b}},
                        {EFI_HII_PACKAGE_TYPE_GUID, &kListGuid, {}},
                        {EFI_HII_PACKAGE_DEVICE_PATH, nullptr, {c}},
                        {EFI_HII_PACKAGE_FORMS, nullptr, {}}};
  for (const Case& k : cases) {
    UINTN size = 0;
    if (k.expected.empty()) {
      EXPECT_EQ(db.ListPackageLists(k.type, k.guid, &size, nullptr), EFI_NOT_FOUND) << int(k.type);
      continue;
    }
    ASSERT_EQ(db.ListPackageLists(k.type, k.guid, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    ASSERT_EQ(size, k.expected.size() * sizeof(EFI_HII_HANDLE));
    std::vector<EFI_HII_HANDLE> got(k.expected.size());
    ASSERT_EQ(db.ListPackageLists(k.type, k.guid, &size, got.data()), EFI_SUCCESS);
    EXPECT_EQ(got, k.expected) << int(k.type);
  }
  UINTN size = 0;
  // The GUID must be present for GUID packages and absent for other types; this call and the next
  // break the rule each way.
  EXPECT_EQ(db.ListPackageLists(EFI_HII_PACKAGE_TYPE_GUID, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(db.ListPackageLists(EFI_HII_PACKAGE_STRINGS, &packageGuid, &size, nullptr), EFI_INVALID_PARAMETER);

  // The driver's device path became a package of the list.
  Bytes exported = Export(c);
  // Cuts out the last package before the 4-byte end package: a 4-byte header and the 24 bytes of
  // the path.
  Bytes tail(exported.end() - 4 - 4 - sizeof kPath, exported.end() - 4);
  Bytes expectedTail = RawPkg(EFI_HII_PACKAGE_DEVICE_PATH, Bytes(kPath, kPath + sizeof kPath));
  EXPECT_EQ(tail, expectedTail);
  EFI_HANDLE driver = nullptr;
  EXPECT_EQ(db.GetPackageListHandle(c, &driver), EFI_SUCCESS);
  EXPECT_EQ(driver, kPathDriver);
  // This call treats an unknown handle as an invalid parameter, not as something not found.
  EXPECT_EQ(db.GetPackageListHandle(reinterpret_cast<EFI_HII_HANDLE>(0x99), &driver), EFI_INVALID_PARAMETER);
}

// Both registrations use a null driver, which counts as the same driver.
TEST_F(HiiDatabaseTest, RefusesTheSameListTwiceForOneDriver) {
  Bytes list = TwoLanguages();
  Add(list);
  EFI_HII_HANDLE h = nullptr;
  EXPECT_EQ(db.NewPackageList(Hdr(list), nullptr, &h), EFI_INVALID_PARAMETER);
  EXPECT_EQ(db.NewPackageList(nullptr, nullptr, &h), EFI_INVALID_PARAMETER);
  EXPECT_EQ(db.NewPackageList(Hdr(list), nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(HiiDatabaseTest, RemoveAndUpdate) {
  EFI_HII_HANDLE h = Add(TwoLanguages());
  // Brings strings and forms, so both string packages go although the update has a single one.
  Bytes update = List(kListGuid, {StringPkg("de-DE", {Ucs2(u"Hallo")}), RawPkg(EFI_HII_PACKAGE_FORMS, {0x29, 0x02})});
  ASSERT_EQ(db.UpdatePackageList(h, Hdr(update)), EFI_SUCCESS);
  EXPECT_EQ(Languages(h), "de-DE");  // both old string packages replaced
  EXPECT_EQ(Text(h, "de-DE", 1), u"Hallo");
  EXPECT_EQ(db.UpdatePackageList(h, nullptr), EFI_INVALID_PARAMETER);

  // A GUID package replaces only the GUID packages with its own GUID.
  auto guidPkg = [](const EFI_GUID& g, uint8_t fill) {
    // 20 bytes, of which the GUID overwrites the first 16; the 4 left show which package survived.
    Bytes body(20, fill);
    std::memcpy(body.data(), &g, 16);
    return RawPkg(EFI_HII_PACKAGE_TYPE_GUID, body);
  };
  EFI_HII_HANDLE g = Add(List(kOtherGuid, {guidPkg(kListGuid, 1), guidPkg(kOtherGuid, 2)}));
  ASSERT_EQ(db.UpdatePackageList(g, Hdr(List(kOtherGuid, {guidPkg(kListGuid, 3)}))), EFI_SUCCESS);
  // The untouched package keeps its place and the replacement goes to the end, so the order is
  // reversed from the original.
  EXPECT_EQ(Export(g), List(kOtherGuid, {guidPkg(kOtherGuid, 2), guidPkg(kListGuid, 3)}));

  ASSERT_EQ(db.RemovePackageList(h), EFI_SUCCESS);
  EXPECT_EQ(db.RemovePackageList(h), EFI_NOT_FOUND);
  EXPECT_EQ(db.UpdatePackageList(h, Hdr(update)), EFI_NOT_FOUND);
  ASSERT_EQ(db.RemovePackageList(g), EFI_SUCCESS);
  UINTN size = 0;
  // With both lists removed the database is empty, which is reported as not found even for the
  // search that matches everything.
  EXPECT_EQ(db.ListPackageLists(EFI_HII_PACKAGE_TYPE_ALL, nullptr, &size, nullptr), EFI_NOT_FOUND);
}

// One recorded callback, compared field by field with the expected sequence.
struct Seen {
  UINT8 type;
  EFI_HII_DATABASE_NOTIFY_TYPE event;
  EFI_HII_HANDLE handle;
};
// Global because the callback is a plain function and receives no context pointer.
std::vector<Seen> gSeen;
EFI_STATUS EFIAPI Record(UINT8 type, const EFI_GUID*, const EFI_HII_PACKAGE_HEADER* package, EFI_HII_HANDLE handle,
                         EFI_HII_DATABASE_NOTIFY_TYPE event) {
  // The type passed as an argument and the one in the serialized package header must agree.
  EXPECT_EQ(package->Type, type);
  gSeen.push_back({type, event, handle});
  return EFI_SUCCESS;
}

TEST_F(HiiDatabaseTest, NotificationsFireOnTheirEvents) {
  // Left over from an earlier run in the same process, records would shift the comparison below.
  gSeen.clear();
  constexpr auto kEvery = EFI_HII_DATABASE_NOTIFY_NEW_PACK | EFI_HII_DATABASE_NOTIFY_REMOVE_PACK |
                          EFI_HII_DATABASE_NOTIFY_EXPORT_PACK | EFI_HII_DATABASE_NOTIFY_ADD_PACK;
  EFI_HANDLE strings = nullptr, forms = nullptr;
  ASSERT_EQ(db.RegisterPackageNotify(EFI_HII_PACKAGE_STRINGS, nullptr, Record, kEvery, &strings), EFI_SUCCESS);
  // Listens for added forms packages only, so it stays silent on the other events.
  ASSERT_EQ(db.RegisterPackageNotify(EFI_HII_PACKAGE_FORMS, nullptr, Record, EFI_HII_DATABASE_NOTIFY_ADD_PACK, &forms),
            EFI_SUCCESS);
  EFI_HII_HANDLE h = Add(TwoLanguages());
  Export(h);
  // Brings only a forms package. The list had none, so nothing is removed, and both string
  // packages stay.
  Bytes update = List(kListGuid, {RawPkg(EFI_HII_PACKAGE_FORMS, {0x29, 0x02})});
  ASSERT_EQ(db.UpdatePackageList(h, Hdr(update)), EFI_SUCCESS);
  EFI_STRING_ID id;
  ASSERT_EQ(db.NewString(h, &id, "it-IT", nullptr, u"Ciao", nullptr), EFI_SUCCESS);
  ASSERT_EQ(db.UnregisterPackageNotify(forms), EFI_SUCCESS);
  ASSERT_EQ(db.RemovePackageList(h), EFI_SUCCESS);
  // Export's size probe raises no event, hence two export records and not four. After NewString
  // the list has three string packages, which gives three removals; the forms removal goes
  // unheard.
  const Seen expected[] = {
      {EFI_HII_PACKAGE_STRINGS, EFI_HII_DATABASE_NOTIFY_NEW_PACK, h},
      {EFI_HII_PACKAGE_STRINGS, EFI_HII_DATABASE_NOTIFY_NEW_PACK, h},
      {EFI_HII_PACKAGE_STRINGS, EFI_HII_DATABASE_NOTIFY_EXPORT_PACK, h},
      {EFI_HII_PACKAGE_STRINGS, EFI_HII_DATABASE_NOTIFY_EXPORT_PACK, h},
      {EFI_HII_PACKAGE_FORMS, EFI_HII_DATABASE_NOTIFY_ADD_PACK, h},
      {EFI_HII_PACKAGE_STRINGS, EFI_HII_DATABASE_NOTIFY_ADD_PACK, h},  // it-IT's new package
      {EFI_HII_PACKAGE_STRINGS, EFI_HII_DATABASE_NOTIFY_REMOVE_PACK, h},
      {EFI_HII_PACKAGE_STRINGS, EFI_HII_DATABASE_NOTIFY_REMOVE_PACK, h},
      {EFI_HII_PACKAGE_STRINGS, EFI_HII_DATABASE_NOTIFY_REMOVE_PACK, h},
  };
  // Fatal on a mismatch, since the loop indexes expected by the length of gSeen.
  ASSERT_EQ(gSeen.size(), std::size(expected));
  for (size_t i = 0; i < gSeen.size(); ++i) {
    EXPECT_EQ(gSeen[i].type, expected[i].type) << i;
    EXPECT_EQ(gSeen[i].event, expected[i].event) << i;
    EXPECT_EQ(gSeen[i].handle, expected[i].handle) << i;
  }
  EXPECT_EQ(db.UnregisterPackageNotify(forms), EFI_NOT_FOUND);
  EFI_HANDLE n;
  // Three refusals: GUID packages without a GUID, an event bit outside the known four, and a null
  // callback.
  EXPECT_EQ(db.RegisterPackageNotify(EFI_HII_PACKAGE_TYPE_GUID, nullptr, Record, 1, &n), EFI_INVALID_PARAMETER);
  EXPECT_EQ(db.RegisterPackageNotify(EFI_HII_PACKAGE_STRINGS, nullptr, Record, 0x10, &n), EFI_INVALID_PARAMETER);
  EXPECT_EQ(db.RegisterPackageNotify(EFI_HII_PACKAGE_STRINGS, nullptr, nullptr, 1, &n), EFI_INVALID_PARAMETER);
}

TEST_F(HiiDatabaseTest, KeyboardLayouts) {
  UINT16 len = 0;
  EXPECT_EQ(db.FindKeyboardLayouts(&len, nullptr), EFI_NOT_FOUND);
  Bytes body{1, 0};  // one layout of 23 bytes, no descriptors
  // The layout's length counts itself: 2 bytes of length, 16 of GUID and the 5 zero bytes appended
  // below.
  Put16(body, 23);
  const uint8_t* g = reinterpret_cast<const uint8_t*>(&kOtherGuid);
  body.insert(body.end(), g, g + 16);
  body.resize(body.size() + 5, 0);
  Add(List(kListGuid, {RawPkg(EFI_HII_PACKAGE_KEYBOARD_LAYOUT, body)}));
  ASSERT_EQ(db.FindKeyboardLayouts(&len, nullptr), EFI_BUFFER_TOO_SMALL);
  // One GUID.
  ASSERT_EQ(len, 16);
  EFI_GUID found;
  ASSERT_EQ(db.FindKeyboardLayouts(&len, &found), EFI_SUCCESS);
  EXPECT_TRUE(found == kOtherGuid);
  len = 0;
  EXPECT_EQ(db.GetKeyboardLayout(nullptr, &len, nullptr), EFI_NOT_FOUND);  // none chosen yet
  // This is the GUID of the list, not of a layout in it, so it must not match.
  EXPECT_EQ(db.SetKeyboardLayout(&kListGuid), EFI_NOT_FOUND);
  ASSERT_EQ(db.SetKeyboardLayout(&kOtherGuid), EFI_SUCCESS);
  uint8_t layout[32];
  len = sizeof layout;
  ASSERT_EQ(db.GetKeyboardLayout(nullptr, &len, reinterpret_cast<EFI_HII_KEYBOARD_LAYOUT*>(layout)), EFI_SUCCESS);
  // Goes in as the 32 bytes available and comes back as the layout's true length.
  EXPECT_EQ(len, 23);
}

// Each case breaks one rule of the format, and the whole list must be refused with nothing stored.
TEST_F(HiiDatabaseTest, RefusesMalformedLists) {
  Bytes good = StringPkg("en-US", {Ucs2(u"ok")});
  // Overwrites the list's declared length; a length of 0 asks the loop below to put in the true
  // size.
  auto withLength = [](Bytes list, uint32_t length) {
    Patch32(list, 16, length);
    return list;
  };
  // Replaces the package length but keeps the type, which is the top byte of the same 32-bit
  // field.
  auto packageLength = [](Bytes pkg, uint32_t length) {
    Patch32(pkg, 0, length | uint32_t(pkg[3]) << 24);
    return pkg;
  };
  auto patched = [](Bytes pkg, size_t at, uint32_t v) {
    Patch32(pkg, at, v);
    return pkg;
  };
  Bytes truncatedText = good;
  truncatedText.resize(truncatedText.size() - 3);  // the text's NUL and the end block gone
  Patch32(truncatedText, 0, uint32_t(truncatedText.size()) | uint32_t(EFI_HII_PACKAGE_STRINGS) << 24);
  // Drops the 4-byte end package and corrects the list length, so that its absence is the only
  // fault.
  Bytes noEndPackage = List(kListGuid, {good});
  noEndPackage.resize(noEndPackage.size() - 4);
  Patch32(noEndPackage, 16, uint32_t(noEndPackage.size()));
  Bytes unterminatedLanguage = good;
  // Overwrites the NUL after the five characters of "en-US".
  unterminatedLanguage[EFI_HII_STRING_PACKAGE_FIXED_SIZE + 5] = 'x';
  struct Case {
    const char* what;
    Bytes list;
  };
  // Some of the numbers: Skip2(0xFFFF) uses ids 1 to 65535, leaving none for the text after it.
  // Duplicate(2) is itself id 1 and so points forward. The IFR opcode claims 0x17 = 23 bytes in a
  // body of 3, and the keyboard layout claims 40 in a body of 4.
  const Case cases[] = {
      {"list length below its header", withLength(List(kListGuid, {good}), 19)},
      {"package length below a header", List(kListGuid, {packageLength(good, 3)})},
      {"package length past the list", List(kListGuid, {packageLength(good, 4000)})},
      {"no end package", noEndPackage},
      {"end package not last", withLength(List(kListGuid, {good, RawPkg(EFI_HII_PACKAGE_END, {}), good}), 0)},
      {"string text past its package", List(kListGuid, {truncatedText})},
      {"no end block", List(kListGuid, {StringPkg("en-US", {Ucs2(u"ok")}, false)})},
      {"skip count past 65535 ids", List(kListGuid, {StringPkg("en-US", {Skip2(0xFFFF), Ucs2(u"x")})})},
      {"unknown block type", List(kListGuid, {StringPkg("en-US", {Bytes{0x99}})})},
      // SQ0 quoting 0x00, and SQU quoting U+0000: a NUL inside the text.
      {"SCSU text quoting a NUL", List(kListGuid, {StringPkg("en-US", {Bytes{EFI_HII_SIBT_STRING_SCSU, 'a', 0x01, 0x00, 'b', 0}})})},
      {"SCSU text quoting a NUL as UTF-16", List(kListGuid, {StringPkg("en-US", {Bytes{EFI_HII_SIBT_STRING_SCSU, 0x0E, 0, 0, 0}})})},
      {"duplicate of a later id", List(kListGuid, {StringPkg("en-US", {Duplicate(2), Ucs2(u"x")})})},
      {"extended block past its package", List(kListGuid, {StringPkg("en-US", {Bytes{EFI_HII_SIBT_EXT2, 1, 0xFF, 0}})})},
      {"extended length below its header", List(kListGuid, {StringPkg("en-US", {Bytes{EFI_HII_SIBT_EXT1, 1, 2}})})},
      {"header size past the package", List(kListGuid, {patched(good, 4, 500)})},
      {"string offset below the header", List(kListGuid, {patched(good, 8, 10)})},
      {"unterminated language", List(kListGuid, {unterminatedLanguage})},
      {"GUID package too short", List(kListGuid, {RawPkg(EFI_HII_PACKAGE_TYPE_GUID, Bytes(8))})},
      {"IFR opcode past its package", List(kListGuid, {RawPkg(EFI_HII_PACKAGE_FORMS, {0x0E, 0x17, 0})})},
      {"IFR opcode shorter than its header", List(kListGuid, {RawPkg(EFI_HII_PACKAGE_FORMS, {0x29, 0x00})})},
      {"device path without an end", List(kListGuid, {RawPkg(EFI_HII_PACKAGE_DEVICE_PATH, {1, 1, 4, 0})})},
      {"keyboard layout past its package", List(kListGuid, {RawPkg(EFI_HII_PACKAGE_KEYBOARD_LAYOUT, {1, 0, 40, 0})})},
  };
  for (const Case& c : cases) {
    Bytes list = c.list;
    if (Get32(list.data() + 16) == 0) Patch32(list, 16, uint32_t(list.size()));
    EFI_HII_HANDLE h = nullptr;
    EXPECT_EQ(db.NewPackageList(Hdr(list), nullptr, &h), EFI_INVALID_PARAMETER) << c.what;
  }
  UINTN size = 0;
  // No refused list may leave a trace, so the database must still be empty.
  EXPECT_EQ(db.ListPackageLists(EFI_HII_PACKAGE_TYPE_ALL, nullptr, &size, nullptr), EFI_NOT_FOUND);
}

// Calls the parser directly, because NewPackageList passes it the length the list declares. Here
// the buffer is one byte shorter than the declared length, then too short for the 20-byte header.
TEST(HiiPackageListTest, NeverReadsPastTheBufferGiven) {
  Bytes list = List(kListGuid, {StringPkg("en-US", {Ucs2(u"ok")})});
  ParsedList parsed;
  std::string why;
  ASSERT_TRUE(ParsePackageList(list.data(), list.size(), &parsed, &why)) << why;
  EXPECT_FALSE(ParsePackageList(list.data(), list.size() - 1, &parsed, &why));
  EXPECT_FALSE(ParsePackageList(list.data(), 19, &parsed, &why));
}

TEST_F(HiiDatabaseTest, SecondaryLanguages) {
  // The primary language comes first in the package's language field, the secondary ones after it,
  // separated by semicolons.
  EFI_HII_HANDLE h = Add(List(kListGuid, {StringPkg("en-US;en-GB;en-AU", {Ucs2(u"Colour")})}));
  UINTN size = 0;
  ASSERT_EQ(db.GetSecondaryLanguages(h, "en-US", nullptr, &size), EFI_BUFFER_TOO_SMALL);
  std::string s(size, '\0');
  ASSERT_EQ(db.GetSecondaryLanguages(h, "en-US", s.data(), &size), EFI_SUCCESS);
  EXPECT_STREQ(s.c_str(), "en-GB;en-AU");
  // "en-GB" is only a secondary language here, so it has no secondary languages of its own.
  EXPECT_EQ(db.GetSecondaryLanguages(h, "en-GB", s.data(), &size), EFI_INVALID_LANGUAGE);
  EXPECT_EQ(Text(h, "en-GB", 1), u"Colour");  // a secondary language reads the same strings
  EXPECT_EQ(Languages(h), "en-US");
}

}  // namespace
}  // namespace emu::hii
