// The byte view: both byte orders, and reads at and past the edge of the view.
#include <gtest/gtest.h>

#include "support/formats/Bytes.h"

namespace {

using formats::ByteView;

TEST(ByteView, ReadsBothOrdersAndNothingOutside) {
  const UINT8 b[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  ByteView v(b, sizeof(b));
  EXPECT_EQ(v.U16(0), 0x0201);
  EXPECT_EQ(v.U24(0), 0x030201u);
  EXPECT_EQ(v.U32(1), 0x05040302u);
  EXPECT_EQ(v.U64(1), 0x0908070605040302ull);
  EXPECT_EQ(v.Be16(0), 0x0102);
  EXPECT_EQ(v.Be32(5), 0x06070809u);
  // A read that would take one byte past the end gives zero, not the byte beyond.
  EXPECT_EQ(v.U16(8), 0);
  EXPECT_EQ(v.U64(2), 0u);
  EXPECT_EQ(v.Be32(6), 0u);
  EXPECT_EQ(v.U8(9), 0);
  EXPECT_EQ(v.At(9), nullptr);
  // Offsets near 2^64 cannot wrap into the view.
  EXPECT_FALSE(v.Has(~UINT64(0), 2));
  EXPECT_FALSE(v.Has(2, ~UINT64(0)));
  EXPECT_EQ(v.Sub(4, 6).Size(), 0u);
  EXPECT_EQ(v.Sub(4, 5).U8(4), 0x09);
  EXPECT_EQ(v.From(10).Size(), 0u);
  UINT32 out = 0xAAAAAAAA;
  EXPECT_FALSE(v.Read(6, &out));
  EXPECT_EQ(out, 0xAAAAAAAAu) << "a failed read copies nothing";
  EXPECT_TRUE(v.Read(5, &out));
  EXPECT_EQ(out, 0x09080706u);
  EXPECT_EQ(ByteView(nullptr, 100).Size(), 0u);
}

TEST(ByteView, StoresRoundTrip) {
  UINT8 b[8] = {};
  formats::Put64(b, 0x1122334455667788ull);
  EXPECT_EQ(formats::Get64(b), 0x1122334455667788ull);
  EXPECT_EQ(b[0], 0x88);
  formats::PutBe32(b, 0xC0A80001u);
  EXPECT_EQ(b[0], 0xC0);
  EXPECT_EQ(formats::GetBe32(b), 0xC0A80001u);
}

}  // namespace
