/*
 * Checks the string packer on small strings files held in memory: what the parser accepts and
 * refuses, the bytes of the packages and the package list, and the generated C++. Text goes
 * through Parse into a StringsFile, and the encoding and generation cases hand that record on to
 * Blob, PackageList or Generate. Expected sizes are written out as sums of their parts, so a
 * change in the byte layout shows which part moved.
 */
#include "tools/hiipack/HiiPack.h"

#include <gtest/gtest.h>

namespace hiipack {
namespace {

TEST(HiiPackTest, ParsesStringsLanguagesAndEscapes) {
  const char* source = R"(// a comment
#guid 5f5f605d-1583-4a2d-a6b2-eb12dab4a2b6
#string STR_HELLO #language en-US "Hello" #language fr-FR "Bonjour"
#string STR_MULTI
#language en-US "one\n"
                "two \"quoted\" \\ \u00e9"
#language fr-FR "Écran"
#string STR_ONLY_EN #language en-US "en"
)";
  StringsFile f;
  std::string error;
  ASSERT_TRUE(Parse(source, &f, &error)) << error;
  EXPECT_EQ(f.guid, "5f5f605d-1583-4a2d-a6b2-eb12dab4a2b6");
  // STR_ONLY_EN has no fr-FR text and is still accepted, because only the primary language, the
  // first one seen, is required of a string.
  ASSERT_EQ(f.languages, (std::vector<std::string>{"en-US", "fr-FR"}));
  ASSERT_EQ(f.strings.size(), 3u);
  EXPECT_EQ(f.strings[1].name, "STR_MULTI");
  // The two quoted pieces are joined with nothing between them; the line break comes from the \n
  // escape alone.
  EXPECT_EQ(f.strings[1].texts[0].text, u"one\ntwo \"quoted\" \\ \u00e9");
  EXPECT_EQ(f.strings[1].texts[1].text, u"\u00c9cran");
}

TEST(HiiPackTest, RefusesBadFilesWithTheLine) {
  struct Case {
    const char* source;
    const char* error;  // a part of the message
  };
  // Each source breaks one rule. In the fallback case en-US is primary because A names it first,
  // so B with only fr-FR is refused. The four bytes F0 9F 98 80 are one UTF-8 character above
  // U+FFFF, which a single UCS-2 unit cannot hold.
  const Case cases[] = {
      {"#string A #language en-US \"x\"\n#string A #language en-US \"y\"", "line 2: string A defined twice"},
      {"#string A #language en-US \"x", "unterminated"},
      {"#string A #language en-US \"\\q\"", "unknown escape"},
      {"#language en-US \"x\"", "before any #string"},
      {"#string A #language en-US \"x\" #language en-US \"y\"", "two en-US texts"},
      {"#string A #language en-US \"x\"\n#string B #language fr-FR \"y\"", "B has no en-US text"},
      {"#string 9A #language en-US \"x\"", "C identifier"},
      {"#guid 1234 #string A #language en-US \"x\"", "needs a GUID"},
      {"#string A #language en-US \"\xF0\x9F\x98\x80\"", "UCS-2"},
      {"#strung A", "unknown directive"},
      {"", "no strings"},
      {"#string A\n#string B", "no #language texts"},
  };
  for (const Case& c : cases) {
    StringsFile f;
    std::string error;
    EXPECT_FALSE(Parse(c.source, &f, &error)) << c.source;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.source << " -> " << error;
  }
}

TEST(HiiPackTest, EncodesOnePackagePerLanguageWithFallback) {
  StringsFile f;
  std::string error;
  ASSERT_TRUE(Parse("#string A #language en-US \"Hi\" #language fr-FR \"Salut\"\n"
                    "#string B #language en-US \"Go\"",
                    &f, &error));
  std::vector<uint8_t> blob = Blob(f);
  ASSERT_GE(blob.size(), 4u);
  // The length is stored low byte first and includes its own four bytes: 4 + 67 + 73 = 144 here.
  EXPECT_EQ(blob[0] | blob[1] << 8 | blob[2] << 16 | blob[3] << 24, int(blob.size()));
  // en-US package: 46 + 6 header bytes, "Hi" and "Go" blocks of 7 bytes, the end block.
  size_t first = blob[4] | blob[5] << 8 | blob[6] << 16;
  // A package header is a 24-bit length followed by a type byte, so the type of the first package
  // sits at blob[7], after the blob's own length.
  EXPECT_EQ(blob[7], 0x04);
  // A text block is one type byte, two bytes per character and a two-byte terminator, so "Hi"
  // takes 1 + 4 + 2 = 7 and "Salut" 1 + 10 + 2 = 13.
  EXPECT_EQ(first, 52u + 7 + 7 + 1);
  // fr-FR carries B in the primary language: "Salut" (13) then "Go" (7).
  size_t second = blob[4 + first] | blob[5 + first] << 8 | blob[6 + first] << 16;
  EXPECT_EQ(second, 52u + 13 + 7 + 1);
  EXPECT_EQ(4 + first + second, blob.size());
  std::vector<uint8_t> list;
  // The file has no #guid line, and an empty GUID cannot head a package list.
  EXPECT_FALSE(PackageList(f, "", &list, &error));
  ASSERT_TRUE(PackageList(f, "5f5f605d-1583-4a2d-a6b2-eb12dab4a2b6", &list, &error));
  // GUID fields are little-endian, then the 32-bit length, packages, end package.
  EXPECT_EQ(list[0], 0x5d);
  // The first field, 5f5f605d, is stored as 5d 60 5f 5f and 1583 as 83 15; from byte 8 on, the
  // bytes keep the order in which they are written.
  EXPECT_EQ(list[3], 0x5f);
  EXPECT_EQ(list[4], 0x83);
  EXPECT_EQ(list[8], 0xa6);
  // 16 GUID bytes and a 4-byte length come first and a 4-byte end package last: 20 + 67 + 73 + 4 =
  // 164.
  EXPECT_EQ(list.size(), 20 + first + second + 4);
  EXPECT_EQ(list.back(), 0xDF);
}

TEST(HiiPackTest, GeneratesIdsInFileOrder) {
  StringsFile f;
  std::string error, header, source;
  ASSERT_TRUE(Parse("#string STR_A #language en-US \"a\"\n#string STR_B #language en-US \"b\"", &f, &error));
  EXPECT_FALSE(Generate(f, "Strings", "", true, &header, &source, &error));  // carrying needs a GUID
  ASSERT_TRUE(Generate(f, "Strings", "", false, &header, &source, &error));
  // Ids count from 1 in file order, so inserting a string in the middle of a file renumbers those
  // after it.
  EXPECT_NE(header.find("STR_A = 1,\n  STR_B = 2,"), std::string::npos) << header;
  EXPECT_EQ(header.find("Strings_GUID"), std::string::npos);
  ASSERT_TRUE(Generate(f, "Strings", "738a9314-82c1-4592-8ff7-c1bdf1b20ed4", true, &header, &source, &error));
  EXPECT_NE(header.find("Strings_GUID = {0x738a9314, 0x82c1, 0x4592, {0x8f, 0xf7, 0xc1"), std::string::npos) << header;
  EXPECT_NE(source.find(".hiipkg"), std::string::npos);
  EXPECT_NE(source.find(".rsrc"), std::string::npos);
}

// A GUID of the right length with extra dashes in place of digits is refused, not read past
// its digits.
TEST(HiiPackTest, RefusesGuidsWithMisplacedDashes) {
  uint8_t bytes[16];
  EXPECT_TRUE(ParseGuid("5f5f605d-1583-4a2d-a6b2-eb12dab4a2b6", bytes));
  // The first two have the full 36 characters and dashes at the four expected places, so a check
  // of length and separators alone would pass them. The third is one digit short.
  for (const char* bad : {"5f5f605d-1583-4a2d-a6b2--a6b2-1d2bea", "5f5f605d-1583-4a2d-a6b2-------------",
                          "5f5f605d-1583-4a2d-a6b2-eb12dab4a2b"}) {
    EXPECT_FALSE(ParseGuid(bad, bytes)) << bad;
    StringsFile f;
    std::string error;
    // The same text must also be refused when it arrives through a #guid line.
    EXPECT_FALSE(Parse(std::string("#guid ") + bad + "\n#string A #language en-US \"a\"", &f, &error)) << bad;
  }
}

}  // namespace
}  // namespace hiipack
