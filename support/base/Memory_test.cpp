/*
 * Exercises the byte-block and bit helpers at the edges of their steps and remainders. Copies are
 * compared with memmove over whole arrays, so a stray write elsewhere in the array shows up too;
 * the other tests use small fixed blocks with results worked out by hand.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "support/base/BaseLib.h"

namespace {

TEST(MemCopy, MatchesMemmoveForEveryOverlap) {
  // Shifts in both directions around the 8-byte step, against the C library's memmove.
  for (UINTN length = 0; length <= 20; ++length) {
    for (int shift = -9; shift <= 9; ++shift) {
      UINT8 ours[48], ref[48];
      for (int i = 0; i < 48; ++i) ours[i] = ref[i] = UINT8(i * 7 + 1);
      // Starting at 12 keeps every access inside the 48 bytes: the lowest is 12 - 9 = 3, the
      // highest 12 + 9 + 19 = 40.
      UINT8* src = ours + 12;
      EXPECT_EQ(MemCopy(src + shift, src, length), src + shift);
      std::memmove(ref + 12 + shift, ref + 12, length);
      ASSERT_EQ(0, std::memcmp(ours, ref, sizeof(ours))) << "length " << length << " shift " << shift;
    }
  }
}

TEST(MemFill, FillsZeroesAndRepeats16) {
  UINT8 b[19];
  std::memset(b, 0xEE, sizeof(b));
  EXPECT_EQ(MemFill(b, 17, 0x5A), b);
  for (int i = 0; i < 17; ++i) EXPECT_EQ(b[i], 0x5A);
  EXPECT_EQ(b[17], 0xEE);
  MemZero(b, 11);
  EXPECT_TRUE(MemIsZero(b, 11));
  // Byte 11 still holds 0x5A from the fill.
  EXPECT_FALSE(MemIsZero(b, 12));
  EXPECT_TRUE(MemIsZero(b, 0));
  MemFill16(b, 5, 0x1234);  // two copies, the fifth byte untouched
  EXPECT_EQ(b[0], 0x34);
  EXPECT_EQ(b[1], 0x12);
  EXPECT_EQ(b[3], 0x12);
  EXPECT_EQ(b[4], 0);
}

TEST(MemCompare, SignOfFirstDifferenceAsUnsigned) {
  UINT8 a[16] = {1, 2, 3, 4, 5, 0x80, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  UINT8 b[16] = {1, 2, 3, 4, 5, 0x01, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17};
  EXPECT_EQ(MemCompare(a, b, 16), 0x80 - 0x01);
  EXPECT_EQ(MemCompare(b, a, 16), 0x01 - 0x80);
  EXPECT_EQ(MemCompare(a, b, 5), 0);
  EXPECT_EQ(MemCompare(a, b, 0), 0);
  EXPECT_EQ(MemCompare(a, a, 16), 0);
  // Now the first eight bytes agree and byte 15 is the sole difference.
  a[5] = 1;
  EXPECT_EQ(MemCompare(a, b, 16), 16 - 17);  // found past the 8-byte step
}

TEST(MemFindByte, FindsFirstAndNothingForZeroLength) {
  const UINT8 b[] = {9, 8, 7, 8};
  EXPECT_EQ(MemFindByte(b, 4, 8), b + 1);
  EXPECT_EQ(MemFindByte(b, 1, 8), nullptr);
  EXPECT_EQ(MemFindByte(b, 0, 9), nullptr);
}

TEST(Bits, SumsReversesAndPowers) {
  const UINT32 words[] = {0xFFFFFFFF, 2, 3};
  // 0xFFFFFFFF + 2 wraps to 1, and adding 3 gives 4; 11 bytes hold two whole words, so that sum
  // stays 1.
  EXPECT_EQ(Sum32(words, 12), 4u);
  EXPECT_EQ(Sum32(words, 11), 1u);  // whole words only
  EXPECT_EQ(ByteOrderReverse32(0x11223344), 0x44332211u);
  EXPECT_EQ(HighestSetBit64(0), -1);
  EXPECT_EQ(HighestSetBit64(1), 0);
  EXPECT_EQ(HighestSetBit64(~UINT64(0)), 63);
  EXPECT_EQ(PowerOfTwoFloor64(0), 0u);
  EXPECT_EQ(PowerOfTwoFloor64(1000), 512u);
  EXPECT_EQ(PowerOfTwoFloor64(UINT64(1) << 40), UINT64(1) << 40);
}

}  // namespace
