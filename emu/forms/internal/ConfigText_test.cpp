/*
 * Checks the configuration text routines mostly through tables of short bodies appended to a fixed
 * header. Each failing case names the text expected from Progress to the end of the string, which
 * pins the position without counting characters. Further tests feed the output of
 * BlockToConfigText into ConfigToBlockText and pick sections out of a string holding several
 * stores.
 */
#include "emu/forms/internal/ConfigText.h"

#include <gtest/gtest.h>

#include <vector>

namespace emu::forms {
namespace {

// The global-variable GUID's header digits and a two-character name, as the standard encodes them.
const std::u16string kHdr = u"GUID=61dfe48bca93d211aa0d00e098032b8c&NAME=00410062&PATH=7fff0400";
// NAME decodes to a single null character and PATH to one zero byte, so this header parses
// although it names no real store.
const std::u16string kZeroHdr = u"GUID=00000000000000000000000000000000&NAME=0000&PATH=00";

TEST(ConfigHdrTest, BuildsAndParsesTheStandardEncoding) {
  const EFI_GUID global = {0x8BE4DF61, 0x93CA, 0x11d2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
  const uint8_t end[] = {0x7f, 0xff, 0x04, 0x00};
  EXPECT_EQ(BuildConfigHdr(global, u"Ab", end, sizeof end), kHdr);
  ConfigHdr h;
  // Same header with upper-case GUID digits, to show that input case doesn't matter while the
  // built text is lower case.
  ASSERT_TRUE(ParseConfigHdr(u"GUID=61DFE48BCA93D211AA0D00E098032B8C&NAME=00410062&PATH=7fff0400", 0, &h));
  EXPECT_TRUE(h.guidValid && h.guid == global);
  EXPECT_EQ(h.name, u"Ab");
  EXPECT_EQ(h.path, std::vector<uint8_t>(end, end + 4));
  // Placeholder headers parse; their fields say whether they are usable.
  ASSERT_TRUE(ParseConfigHdr(u"GUID=0&NAME=&PATH=0", 0, &h));
  EXPECT_FALSE(h.guidValid);
  EXPECT_TRUE(h.nameValid);
  EXPECT_FALSE(h.pathValid);
  // In turn: nothing at all, a missing NAME, PATH before NAME, a non-hex digit, and a key in lower
  // case.
  for (const char16_t* bad : {u"", u"GUID=", u"GUID=00&PATH=00&NAME=00", u"GUID=0g&NAME=0000&PATH=00", u"guid=0&NAME=&PATH="})
    EXPECT_FALSE(ParseConfigHdr(bad, 0, &h)) << std::u16string(bad).size();
}

struct BlockCase {
  std::u16string body;  // after the header
  std::vector<uint8_t> block;
  EFI_STATUS status;
  std::u16string out;  // body of the response, or the text at Progress on failure
};

TEST(BlockToConfigTest, FillsValuesLastByteFirstAndSetsProgress) {
  // Offsets and widths are hex. The cases cover overlapping blocks, kept leading zeros, an empty
  // body, ranges beyond the block, and faults in a number, a key or the pair syntax.
  const std::vector<BlockCase> cases = {
      {u"&OFFSET=0&WIDTH=2", {0x34, 0x12}, EFI_SUCCESS, u"&OFFSET=0&WIDTH=2&VALUE=1234"},
      {u"&OFFSET=1&WIDTH=1&OFFSET=0&WIDTH=3", {0xab, 0xcd, 0xef}, EFI_SUCCESS,
       u"&OFFSET=1&WIDTH=1&VALUE=cd&OFFSET=0&WIDTH=3&VALUE=efcdab"},
      {u"&OFFSET=0002&WIDTH=0001", {1, 2, 3}, EFI_SUCCESS, u"&OFFSET=0002&WIDTH=0001&VALUE=03"},
      {u"", {1}, EFI_SUCCESS, u""},
      {u"&OFFSET=2&WIDTH=2", {1, 2, 3}, EFI_DEVICE_ERROR, u"&OFFSET=2&WIDTH=2"},
      {u"&OFFSET=0&WIDTH=1&OFFSET=ffffffffffffffff&WIDTH=2", {1, 2}, EFI_DEVICE_ERROR, u"&OFFSET=ffffffffffffffff&WIDTH=2"},
      {u"&OFFSET=0&WIDTH=0", {1}, EFI_INVALID_PARAMETER, u"&WIDTH=0"},
      {u"&OFFSET=0&WIDTH=1&OFFSET=0", {1}, EFI_INVALID_PARAMETER, u"&OFFSET=0"},
      {u"&OFFSET=0&WIDTH=1&LABEL=1", {1}, EFI_INVALID_PARAMETER, u"&LABEL=1"},
      {u"&OFFSET=x&WIDTH=1", {1}, EFI_INVALID_PARAMETER, u"&OFFSET=x&WIDTH=1"},
      {u"&OFFSET=10000000000000000&WIDTH=1", {1}, EFI_INVALID_PARAMETER, u"&OFFSET=10000000000000000&WIDTH=1"},
      {u"&OFFSET=0&&WIDTH=1", {1}, EFI_INVALID_PARAMETER, u"&&WIDTH=1"},
      {u"&OFFSET=0&WIDTH=1&" + kZeroHdr, {1}, EFI_INVALID_PARAMETER, u"&" + kZeroHdr},
  };
  // Every case runs with both headers and must give the same result, since this routine only
  // copies the header.
  for (const std::u16string& hdr : {kHdr, kZeroHdr})
    for (const BlockCase& c : cases) {
      const std::u16string req = hdr + c.body;
      std::u16string out;
      // A value no case expects, so a path that forgets to set progress is caught.
      size_t progress = 99999;
      EXPECT_EQ(BlockToConfigText(req, c.block.data(), c.block.size(), &out, &progress), c.status)
          << std::string(c.body.begin(), c.body.end());
      if (c.status == EFI_SUCCESS) {
        EXPECT_EQ(out, hdr + c.out);
        EXPECT_EQ(progress, req.size());
      } else {
        // Guards the substr below, which throws when its position is past the end.
        ASSERT_LE(progress, req.size());
        EXPECT_EQ(req.substr(progress), c.out);
      }
    }
  // A fault in the header is in the first pair: Progress at the beginning.
  std::u16string out;
  size_t progress = 5;
  // OFFSET stands where PATH must come, so the header itself fails and the null block is never
  // read.
  EXPECT_EQ(BlockToConfigText(u"GUID=00&NAME=00&OFFSET=0&WIDTH=1", nullptr, 0, &out, &progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(progress, 0u);
}

struct ToBlockCase {
  std::u16string body;
  size_t blockSize;
  EFI_STATUS status;
  std::vector<uint8_t> block;  // expected contents (of a block first filled with 0xee)
  // On success the last index written, on a small buffer the size needed, and on invalid input the
  // size passed in.
  size_t sizeOut;              // BlockSize on return
  std::u16string atProgress;
};

TEST(ConfigToBlockTest, WritesValuesAndReportsSizesAndProgress) {
  // Short values are padded with zeros at the high end: "1" in four bytes gives 01 00 00 00. In
  // the small-buffer case offset 3 plus width 2 gives the 5 reported.
  const std::vector<ToBlockCase> cases = {
      {u"&OFFSET=1&WIDTH=2&VALUE=abcd", 4, EFI_SUCCESS, {0xee, 0xcd, 0xab, 0xee}, 2, u""},
      {u"&OFFSET=0&WIDTH=4&VALUE=1", 4, EFI_SUCCESS, {0x01, 0, 0, 0}, 3, u""},
      {u"&OFFSET=0&WIDTH=2&VALUE=123", 2, EFI_SUCCESS, {0x23, 0x01}, 1, u""},
      {u"", 2, EFI_SUCCESS, {0xee, 0xee}, 2, u""},
      // What follows the first response (alternative configurations) is not written.
      {u"&OFFSET=0&WIDTH=1&VALUE=05&" + kZeroHdr + u"&ALTCFG=0000&OFFSET=0&WIDTH=1&VALUE=07", 1, EFI_SUCCESS, {0x05}, 0,
       u"&" + kZeroHdr + u"&ALTCFG=0000&OFFSET=0&WIDTH=1&VALUE=07"},
      // A block too small is not written at all, not even where it is large enough.
      {u"&OFFSET=0&WIDTH=1&VALUE=05&OFFSET=3&WIDTH=2&VALUE=0000", 2, EFI_BUFFER_TOO_SMALL, {0xee, 0xee}, 5, u""},
      {u"&OFFSET=0&WIDTH=1&VALUE=123", 2, EFI_INVALID_PARAMETER, {0xee, 0xee}, 2, u"&VALUE=123"},
      {u"&OFFSET=0&WIDTH=1&VALUE=", 2, EFI_INVALID_PARAMETER, {0xee, 0xee}, 2, u"&VALUE="},
      {u"&OFFSET=0&WIDTH=1&VALUE=0z", 2, EFI_INVALID_PARAMETER, {0xee, 0xee}, 2, u"&VALUE=0z"},
      // Blocks before the faulty pair stay written.
      {u"&OFFSET=1&WIDTH=1&VALUE=09&OFFSET=0&WIDTH=1", 2, EFI_INVALID_PARAMETER, {0xee, 0x09}, 2, u"&OFFSET=0&WIDTH=1"},
      {u"&OFFSET=0&WIDTH=1&NAME=1", 2, EFI_INVALID_PARAMETER, {0xee, 0xee}, 2, u"&NAME=1"},
      {u"&OFFSET=ffffffffffffffff&WIDTH=2&VALUE=1", 2, EFI_INVALID_PARAMETER, {0xee, 0xee}, 2,
       u"&OFFSET=ffffffffffffffff&WIDTH=2&VALUE=1"},
  };
  for (const ToBlockCase& c : cases) {
    const std::u16string resp = kHdr + c.body;
    // The filler shows which bytes were left alone; none of the values written is 0xee.
    std::vector<uint8_t> block(c.blockSize, 0xee);
    size_t size = block.size();
    size_t progress = 99999;
    EXPECT_EQ(ConfigToBlockText(resp, block.data(), &size, &progress), c.status) << std::string(c.body.begin(), c.body.end());
    EXPECT_EQ(block, c.block) << std::string(c.body.begin(), c.body.end());
    EXPECT_EQ(size, c.sizeOut) << std::string(c.body.begin(), c.body.end());
    // Progress is not compared for a buffer that is too small.
    if (c.status != EFI_BUFFER_TOO_SMALL) {
      // The min keeps substr from throwing, so a progress past the end reads as empty text.
      EXPECT_EQ(resp.substr(std::min(progress, resp.size())), c.atProgress);
    }
  }
}

TEST(ConfigToBlockTest, RoundTripsWithBlockToConfig) {
  std::vector<uint8_t> block(37);
  for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 7 + 3);
  std::u16string resp;
  size_t progress = 0;
  // The numbers are hex: width 25 is all 37 bytes, 20 plus 5 ends at byte 37, and 24 is the last
  // byte, index 36. The later blocks overlap the first and rewrite the same bytes.
  ASSERT_EQ(BlockToConfigText(kZeroHdr + u"&OFFSET=0&WIDTH=25&OFFSET=20&WIDTH=5&OFFSET=24&WIDTH=1", block.data(),
                              block.size(), &resp, &progress),
            EFI_SUCCESS);
  std::vector<uint8_t> back(37);
  size_t size = back.size();
  ASSERT_EQ(ConfigToBlockText(resp, back.data(), &size, &progress), EFI_SUCCESS);
  // The largest index written, one less than the 37 bytes covered.
  EXPECT_EQ(size, 36u);
  EXPECT_EQ(back, block);
  // The body form the browser exchanges: the whole store without header.
  EXPECT_EQ(BlockBody(block.data(), 2), u"OFFSET=0&WIDTH=2&VALUE=0a03");
}

TEST(AltConfigTest, PicksTheSectionByStoreAndDefaultId) {
  const std::u16string other = u"GUID=00000000000000000000000000000001&NAME=0041&PATH=00";
  // Three sections: the plain answer of one store, another store, then the first store again with
  // ALTCFG 1. Only ALTCFG tells the first and third apart.
  const std::u16string cfg = kHdr + u"&OFFSET=0&WIDTH=1&VALUE=01&" + other + u"&OFFSET=0&WIDTH=1&VALUE=09&" + kHdr +
                             u"&ALTCFG=0001&OFFSET=0&WIDTH=1&VALUE=00";
  const EFI_GUID global = {0x8BE4DF61, 0x93CA, 0x11d2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
  std::u16string out;
  EXPECT_EQ(AltConfigText(cfg, &global, u"Ab", nullptr, 0, nullptr, &out), EFI_SUCCESS);
  EXPECT_EQ(out, kHdr + u"&OFFSET=0&WIDTH=1&VALUE=01");
  const uint16_t mfg = 1, safe = 2;
  // The third section is chosen and its ALTCFG pair is gone from the result.
  EXPECT_EQ(AltConfigText(cfg, &global, nullptr, nullptr, 0, &mfg, &out), EFI_SUCCESS);
  EXPECT_EQ(out, kHdr + u"&OFFSET=0&WIDTH=1&VALUE=00");
  EXPECT_EQ(AltConfigText(cfg, &global, nullptr, nullptr, 0, &safe, &out), EFI_NOT_FOUND);
  // With no GUID given, the name alone selects the second store.
  EXPECT_EQ(AltConfigText(cfg, nullptr, u"A", nullptr, 0, nullptr, &out), EFI_SUCCESS);
  EXPECT_EQ(out, other + u"&OFFSET=0&WIDTH=1&VALUE=09");
  // NAME has no '=', so the string fails to parse before any filter is applied.
  EXPECT_EQ(AltConfigText(u"GUID=&NAME", nullptr, nullptr, nullptr, 0, nullptr, &out), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace emu::forms
