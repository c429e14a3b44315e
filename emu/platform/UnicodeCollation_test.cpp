/*
 * Checks the collation functions directly through their protocol instances, without booting a
 * machine. Tables of cases drive matching, ordering and FAT name conversion, while case conversion
 * and buffer limits use fixed strings. The functions are shared by both versions, so version 2
 * stands for both except in the language test.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "emu/platform/Platform.h"
#include "emu/platform/internal/TestSupport.h"

namespace emu::platform {
namespace {

EFI_UNICODE_COLLATION_PROTOCOL* C() { return UnicodeCollation2Protocol(); }

TEST(UnicodeCollation, MetaiMatch) {
  // In the row where "*a*b*c" meets "xxaxxbxxcx", the pattern is used up with one x left, so the
  // last star retries, runs out of text and fails. An unterminated set fails at once, even after a
  // star. "[" against an empty name fails because pattern is left over.
  const struct {
    const char16_t* pattern;
    const char16_t* name;
    bool match;
  } cases[] = {
      {u"", u"", true},
      {u"", u"a", false},
      {u"*", u"", true},
      {u"*", u"anything.efi", true},
      {u"*.efi", u"Shell.EFI", true},
      {u"*.efi", u"Shell.EFI.bak", false},
      {u"sh*", u"SHELL", true},
      {u"sh*l*", u"shell", true},
      {u"*a*b*c", u"xxaxxbxxc", true},
      {u"*a*b*c", u"xxaxxbxxcx", false},
      {u"?", u"", false},
      {u"?", u"x", true},
      {u"f?o", u"FOO", true},
      {u"f?o", u"fo", false},
      {u"[abc]x", u"Bx", true},
      {u"[abc]x", u"dx", false},
      {u"[a-z]1", u"Q1", true},
      {u"[A-Z]1", u"q1", true},
      {u"[0-9]", u"a", false},
      {u"[a-cx-z]", u"Y", true},
      {u"[-a]", u"-", true},
      {u"[a-]", u"-", true},
      {u"[abc", u"a", false},  // unterminated set: no match, no over-read
      {u"*[abc", u"xa", false},
      {u"[", u"", false},
      {u"a", u"A", true},
      {u"\u00e9*", u"\u00c9T\u00c9", true},  // Latin-1 folds too
      {u"abc", u"abcd", false},
      {u"abc*", u"abc", true},
      {u"**", u"x", true},
  };
  for (const auto& c : cases) {
    // The protocol takes non-const CHAR16 pointers, so the literals are copied into writable
    // strings.
    std::u16string pattern = c.pattern, name = c.name;
    SCOPED_TRACE(Narrow(pattern.c_str()) + " vs " + Narrow(name.c_str()));
    EXPECT_EQ(C()->MetaiMatch(C(), name.data(), pattern.data()), c.match);
  }
}

// StriColl returns a difference of character codes, and only its sign matters here: "Map" against
// "mem" gives 0x41 - 0x45 = -4, which becomes -1.
int Sign(INTN v) { return v < 0 ? -1 : v > 0; }

TEST(UnicodeCollation, StriCollOrdersWithoutCase) {
  // The "_" row pins the folding direction: 0x5f sorts after "A" (0x41) but would sort before "a"
  // (0x61).
  const struct {
    const char16_t *a, *b;
    int sign;
  } cases[] = {
      {u"abc", u"ABC", 0}, {u"", u"", 0},       {u"a", u"b", -1},    {u"B", u"a", 1},   {u"ab", u"abc", -1},
      {u"abc", u"ab", 1},  {u"Map", u"mem", -1}, {u"ls", u"LS", 0},  {u"_", u"a", 1},   {u"\u00e4", u"\u00c4", 0},
  };
  for (const auto& c : cases) {
    std::u16string a = c.a, b = c.b;
    SCOPED_TRACE(Narrow(a.c_str()) + " vs " + Narrow(b.c_str()));
    EXPECT_EQ(Sign(C()->StriColl(C(), a.data(), b.data())), c.sign);
    EXPECT_EQ(Sign(C()->StriColl(C(), b.data(), a.data())), -c.sign);
  }
}

TEST(UnicodeCollation, CaseConversion) {
  // U+00FF has its capital at U+0178, outside Latin-1, and must survive the round trip. The signs
  // U+00D7 and U+00F7 sit inside the letter ranges, 0x20 apart, and must not turn into each other.
  std::u16string s = u"Hello, W\u00f6rld \u00ff\u00d7\u00f7 1";
  C()->StrUpr(C(), s.data());
  EXPECT_EQ(s, u"HELLO, W\u00d6RLD \u0178\u00d7\u00f7 1");
  C()->StrLwr(C(), s.data());
  EXPECT_EQ(s, u"hello, w\u00f6rld \u00ff\u00d7\u00f7 1");
}

TEST(UnicodeCollation, FatNames) {
  const struct {
    const char16_t* name;
    const char* fat;
    bool substituted;
  } cases[] = {
      {u"readme", "README", false},
      {u"A~1", "A~1", false},
      {u"a+b", "A_B", true},
      {u"x.y", "X_Y", true},
      {u"caf\u00e9", "CAF_", true},
      {u"[x]", "_X_", true},
      {u"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fat);
    std::u16string name = c.name;
    char fat[16];
    // With no zero bytes in the buffer beforehand, the string comparison passes only if StrToFat
    // writes the terminator itself.
    std::memset(fat, 'Z', sizeof fat);
    EXPECT_EQ(C()->StrToFat(C(), name.data(), sizeof fat, fat), c.substituted);
    EXPECT_STREQ(fat, c.fat);
  }
  // The output stops at FatSize.
  std::u16string name = u"abcdefghij";
  // Three characters fill the given size, so no terminator is written and the fourth byte keeps
  // its Z. Cutting a name short doesn't count as a substitution, hence the false result.
  char fat[4] = {'Z', 'Z', 'Z', 'Z'};
  EXPECT_FALSE(C()->StrToFat(C(), name.data(), 3, fat));
  EXPECT_EQ(std::string(fat, 4), "ABCZ");

  // The array holds 10 bytes with its terminator. A size of 5 cuts the name at KERNE, while the
  // full size stops at the zero byte. The byte 0xe9 must widen to U+00E9 even where char is
  // signed.
  char raw[] = "KERNEL  \xe9";
  CHAR16 text[16];
  C()->FatToStr(C(), 5, raw, text);
  EXPECT_EQ(std::u16string(text), u"KERNE");
  C()->FatToStr(C(), sizeof raw, raw, text);
  EXPECT_EQ(std::u16string(text), u"KERNEL  \u00e9");
}

TEST(UnicodeCollation, Languages) {
  EXPECT_STREQ(UnicodeCollation2Protocol()->SupportedLanguages, "en");
  EXPECT_STREQ(UnicodeCollationProtocol()->SupportedLanguages, "eng");
}

}  // namespace
}  // namespace emu::platform
