#include "emu/console/Png.h"

#include <gtest/gtest.h>

#ifdef HAVE_ZLIB
#include <zlib.h>
#endif

#include "emu/console/Font.h"

namespace emu {
namespace {

uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

TEST(Font, CoversAsciiAndTheLineDrawingSet) {
  uint8_t rows[kGlyphHeight];
  for (char16_t c = 0x20; c < 0x7F; ++c) EXPECT_TRUE(GlyphRows(c, rows)) << int(c);
  for (char16_t c : {BOXDRAW_HORIZONTAL, BOXDRAW_DOUBLE_VERTICAL, BOXDRAW_VERTICAL_HORIZONTAL, BLOCKELEMENT_FULL_BLOCK,
                     BLOCKELEMENT_LIGHT_SHADE, GEOMETRICSHAPE_UP_TRIANGLE, ARROW_DOWN})
    EXPECT_TRUE(GlyphRows(c, rows)) << int(c);
  EXPECT_FALSE(GlyphRows(0x4E00, rows));  // drawn as a hollow box
  GlyphRows(BOXDRAW_HORIZONTAL, rows);
  EXPECT_EQ(rows[7], 0xFF);  // a horizontal line meets its neighbours
}

#ifdef HAVE_ZLIB
// zlib judges the container: every chunk's CRC, and the image data inflates to one filter
// byte plus one palette index per pixel on each row.
TEST(Png, ZlibReadsTheScreenPicture) {
  Screen screen;
  screen.SetAttribute(0x1E);
  screen.Write(u"X");
  screen.ShowCursor(false);
  std::vector<uint8_t> png = RenderScreenPng(screen);
  ASSERT_GT(png.size(), 8u);
  ASSERT_EQ(0, memcmp(png.data(), "\x89PNG\r\n\x1a\n", 8));
  size_t at = 8;
  std::vector<uint8_t> idat;
  uint32_t width = 0, height = 0;
  bool sawEnd = false;
  while (at + 12 <= png.size()) {
    uint32_t len = Get32(&png[at]);
    ASSERT_LE(at + 12 + len, png.size());
    std::string type(reinterpret_cast<const char*>(&png[at + 4]), 4);
    uint32_t crc = uint32_t(crc32(0, &png[at + 4], len + 4));
    EXPECT_EQ(crc, Get32(&png[at + 8 + len])) << type;
    if (type == "IHDR") {
      width = Get32(&png[at + 8]);
      height = Get32(&png[at + 12]);
    }
    if (type == "IDAT") idat.insert(idat.end(), &png[at + 8], &png[at + 8 + len]);
    if (type == "IEND") sawEnd = true;
    at += 12 + len;
  }
  EXPECT_TRUE(sawEnd);
  EXPECT_EQ(width, 640u);
  EXPECT_EQ(height, 400u);
  std::vector<uint8_t> raw(size_t(width + 1) * height);
  uLongf rawSize = raw.size();
  ASSERT_EQ(uncompress(raw.data(), &rawSize, idat.data(), idat.size()), Z_OK);
  ASSERT_EQ(rawSize, raw.size());
  auto pixel = [&](uint32_t x, uint32_t y) { return raw[size_t(y) * (width + 1) + 1 + x]; };
  // 'X' in yellow on blue: its top-left stroke is yellow, the cell's edge blue; then black.
  EXPECT_EQ(pixel(1, 0), 0x0E);
  EXPECT_EQ(pixel(0, 0), 0x01);
  EXPECT_EQ(pixel(8, 0), 0x00);
}
#endif

}  // namespace
}  // namespace emu
