// The decoder against the builder's encoder, and against damaged streams.
#include <gtest/gtest.h>

#include <vector>

#include "support/formats/Decompress.h"
#include "tools/fv/UefiCompress.h"

namespace {

TEST(Decompress, RoundTripsAndRefusesDamage) {
  std::vector<UINT8> data;
  // The value mixes two periods and always fits a byte: at i = 300 it is 49 ^ 3 = 50.
  for (int i = 0; i < 20000; ++i) data.push_back(UINT8(i % 251 ^ (i / 97)));
  std::vector<UINT8> packed = fv::Compress(data.data(), data.size());
  UINT32 original = 0;
  ASSERT_TRUE(formats::DecompressGetInfo(packed.data(), packed.size(), &original));
  EXPECT_EQ(original, data.size());
  std::vector<UINT8> out(original);
  const CHAR8* why = nullptr;
  ASSERT_TRUE(formats::Decompress(packed.data(), packed.size(), out.data(), out.size(), &why)) << why;
  EXPECT_EQ(out, data);

  EXPECT_FALSE(formats::Decompress(packed.data(), packed.size() - 1, out.data(), out.size(), &why)) << "cut short";
  // The header check refuses this before any byte is decoded, since the original size exceeds the
  // destination by one.
  EXPECT_FALSE(formats::Decompress(packed.data(), packed.size(), out.data(), out.size() - 1, &why)) << "small output";
  int refused = 0;
  // Starting at 8 leaves both header sizes intact, so the damage lands in the coded blocks.
  for (size_t at = 8; at < packed.size(); at += 7) {
    std::vector<UINT8> bad = packed;
    bad[at] ^= 0x5A;
    refused += !formats::Decompress(bad.data(), bad.size(), out.data(), out.size(), &why);
  }
  // The format carries no checksum here, so a flipped stream may still decode to wrong bytes; not
  // every round must fail.
  EXPECT_GT(refused, 0) << "some damage is detectable";
}

}  // namespace
