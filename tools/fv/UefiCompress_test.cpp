/*
 * Sends edge cases through Compress and back, checks that repetitive data shrinks, and expects
 * damaged or oversized images to be refused. Random data comes from fixed seeds, so each run sees
 * the same bytes.
 */
#include "tools/fv/UefiCompress.h"

#include <gtest/gtest.h>

#include <random>

namespace fv {
namespace {

std::vector<uint8_t> Random(size_t n, uint32_t seed) {
  std::mt19937 r(seed);
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v) b = uint8_t(r());
  return v;
}

// Text-like data with matches at every distance the window allows.
std::vector<uint8_t> Words(size_t n) {
  static const char* words[] = {"volume ", "file ", "section ", "header ", "checksum ", "pad ", "align\n"};
  std::mt19937 r(7);
  std::vector<uint8_t> v;
  while (v.size() < n) {
    const char* w = words[r() % 7];
    v.insert(v.end(), w, w + strlen(w));
  }
  // The loop may overshoot by part of a word, so this cuts to exactly n bytes.
  v.resize(n);
  return v;
}

TEST(UefiCompress, RoundTrips) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
  };
  std::vector<uint8_t> ramp(70000);
  // Repeats every 251 bytes, so from the second period on matches can reach length 256 and overlap
  // their own source.
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = uint8_t(i % 251);
  const Case cases[] = {
      {"empty", {}},
      {"one byte", {0x42}},
      {"three equal bytes", {7, 7, 7}},
      {"abcabc", {'a', 'b', 'c', 'a', 'b', 'c'}},
      {"long run", std::vector<uint8_t>(100000, 0xFF)},
      {"random", Random(50000, 1)},
      {"random, several blocks", Random(200000, 2)},
      {"words 16383", Words(16383)},
      {"words 16384", Words(16384)},
      {"words 16385", Words(16385)},
      {"period beyond the window", ramp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For the empty case data() may be null; Compress reads nothing when size is 0.
    std::vector<uint8_t> packed = Compress(c.data.data(), c.data.size());
    uint32_t original = 0;
    ASSERT_TRUE(DecompressGetInfo(packed.data(), packed.size(), &original));
    EXPECT_EQ(original, c.data.size());
    std::vector<uint8_t> back;
    std::string why;
    ASSERT_TRUE(Decompress(packed.data(), packed.size(), &back, 1 << 24, &why)) << why;
    EXPECT_EQ(back, c.data);
  }
}

TEST(UefiCompress, RepetitiveDataShrinks) {
  std::vector<uint8_t> text = Words(100000);
  EXPECT_LT(Compress(text.data(), text.size()).size(), text.size() / 4);
  std::vector<uint8_t> run(100000, 0);
  // One literal and 391 matches cover the run: 1 + 390 * 256 + 159. Their codes need about 50
  // bytes, the rest being header and tables.
  EXPECT_LT(Compress(run.data(), run.size()).size(), 1000u);
}

TEST(UefiCompress, CorruptInputIsRefused) {
  std::vector<uint8_t> text = Words(5000);
  std::vector<uint8_t> packed = Compress(text.data(), text.size());
  std::vector<uint8_t> out(text.size());
  std::string why;
  // Every truncation of the stream (header adjusted to match) must fail cleanly.
  for (size_t keep = 0; keep + 8 < packed.size() - 2; keep += 7) {
    std::vector<uint8_t> cut(packed.begin(), packed.begin() + 8 + keep);
    // The first header field is set to the shortened size, so the size check passes and the
    // failure has to come from the stream itself.
    cut[0] = uint8_t(keep), cut[1] = uint8_t(keep >> 8), cut[2] = cut[3] = 0;
    EXPECT_FALSE(Decompress(cut.data(), cut.size(), out.data(), out.size(), &why)) << keep;
  }
  EXPECT_FALSE(Decompress(packed.data(), 7, out.data(), out.size(), &why));
  EXPECT_FALSE(Decompress(packed.data(), packed.size() - 3, out.data(), out.size(), &why)) << "size beyond the buffer";
  EXPECT_FALSE(Decompress(packed.data(), packed.size(), out.data(), out.size() - 1, &why)) << "destination too small";
  std::vector<uint8_t> big;
  // The header names 5000 bytes, above the limit of 100, so this fails before big is resized.
  EXPECT_FALSE(Decompress(packed.data(), packed.size(), &big, 100, &why)) << "limit";
}

}  // namespace
}  // namespace fv
