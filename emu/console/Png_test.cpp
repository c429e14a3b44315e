#include "emu/console/Png.h"

#include <gtest/gtest.h>
#include <png.h>

#include <map>

#include "emu/console/Font.h"

namespace emu {
namespace {

ConsoleFont DefaultFont() {
  ConsoleFont font;
  std::string error;
  EXPECT_TRUE(font.Load({}, &error)) << error << " (tools/deps installs console-setup-linux)";
  return font;
}

// The system's console font draws every character of the console's repertoire with a glyph of
// its own; others get its replacement glyph.
TEST(Font, TheConsoleFontDrawsTheWholeRepertoire) {
  ConsoleFont font = DefaultFont();
  ASSERT_EQ(font.Width(), 8u);
  ASSERT_EQ(font.Height(), 16u);
  for (char16_t c : ConsoleRepertoire()) EXPECT_NE(font.Glyph(c), nullptr) << std::hex << int(c);
  // Each its own: no double line drawn as a single one, no triangle as an arrow, no É as E.
  std::map<std::vector<uint8_t>, char16_t> drawn;
  for (char16_t c : ConsoleRepertoire()) {
    const uint8_t* g = font.Glyph(c);
    if (!g || c == 0xA0 || c == 0xAD) continue;  // no-break space and soft hyphen look like their kin
    auto [it, fresh] = drawn.emplace(std::vector<uint8_t>(g, g + font.Height() * font.BytesPerRow()), c);
    EXPECT_TRUE(fresh) << std::hex << int(c) << " is drawn as " << int(it->second);
  }
  EXPECT_EQ(font.Glyph(0x4E00), nullptr);
  EXPECT_NE(font.Replacement(), nullptr);
  // A horizontal line meets its neighbours: some row is set across the whole cell.
  const uint8_t* line = font.Glyph(BOXDRAW_HORIZONTAL);
  bool across = false;
  for (uint32_t y = 0; y < font.Height(); ++y) across |= line[y] == 0xFF;
  EXPECT_TRUE(across);
  const uint8_t* full = font.Glyph(BLOCKELEMENT_FULL_BLOCK);
  for (uint32_t y = 0; y < font.Height(); ++y) EXPECT_EQ(full[y], 0xFF) << y;
}

std::vector<uint8_t> Psf2(uint32_t headerSize, uint32_t count, uint32_t glyphBytes, uint32_t height, uint32_t width,
                          const std::vector<uint8_t>& rest) {
  std::vector<uint8_t> f = {0x72, 0xB5, 0x4A, 0x86};
  for (uint32_t v : {0u, headerSize, 1u, count, glyphBytes, height, width})
    for (int i = 0; i < 4; ++i) f.push_back(uint8_t(v >> (8 * i)));
  f.insert(f.end(), rest.begin(), rest.end());
  return f;
}

TEST(Font, ReadsPsfFilesAndRefusesBrokenOnes) {
  // Two 8x2 glyphs; glyph 0 is 'A' and U+00C9, glyph 1 is U+2500 (UTF-8 E2 94 80) and a sequence.
  const std::vector<uint8_t> table = {0x11, 0x22, 0x33, 0x44, 'A', 0xC3, 0x89, 0xFF, 0xE2, 0x94, 0x80, 0xFE, 'e', 0xFF};
  ConsoleFont font;
  std::string error;
  ASSERT_TRUE(font.Add(Psf2(32, 2, 2, 2, 8, table), &error)) << error;
  ASSERT_NE(font.Glyph(u'A'), nullptr);
  EXPECT_EQ(font.Glyph(u'A')[1], 0x22);
  EXPECT_EQ(font.Glyph(0xC9), font.Glyph(u'A'));
  EXPECT_EQ(font.Glyph(0x2500)[0], 0x33);
  EXPECT_EQ(font.Glyph(u'e'), nullptr);  // only as part of a sequence
  // A second font fills what the first lacks; the first keeps its own glyphs, and a glyph of
  // the second's own comes before the first's stand-in (U+25BA drawn as U+25B6).
  const std::vector<uint8_t> second = {0x55, 0x55, 0x66, 0x66, 0x77, 0x77, 'A', 'B', 0xFF, 0xE2, 0x96, 0xB6, 0xFF,
                                       0xE2, 0x96, 0xBA, 0xFF};
  ConsoleFont pair;
  ASSERT_TRUE(pair.Add(Psf2(32, 2, 2, 2, 8, {0x11, 0x22, 0x33, 0x44, 'A', 0xFF, 0xE2, 0x96, 0xB6, 0xFF}), &error));
  EXPECT_EQ(pair.Glyph(0x25BA), pair.Glyph(0x25B6));  // the stand-in, while nothing better is there
  ASSERT_TRUE(pair.Add(Psf2(32, 3, 2, 2, 8, second), &error)) << error;
  EXPECT_EQ(pair.Glyph(u'A')[0], 0x11);
  EXPECT_EQ(pair.Glyph(u'B')[0], 0x55);
  EXPECT_EQ(pair.Glyph(0x25B6)[0], 0x33);
  EXPECT_EQ(pair.Glyph(0x25BA)[0], 0x77);
  EXPECT_FALSE(pair.Add(Psf2(32, 2, 4, 4, 8, std::vector<uint8_t>(10, 0xFF)), &error));
  EXPECT_NE(error.find("the first font's 8x2"), std::string::npos) << error;
  // Version 1 without a table: the glyph index is the character.
  std::vector<uint8_t> psf1 = {0x36, 0x04, 0x00, 0x01};
  for (int g = 0; g < 256; ++g) psf1.push_back(uint8_t(g));
  ConsoleFont one;
  ASSERT_TRUE(one.Add(psf1, &error)) << error;
  EXPECT_EQ(one.Glyph(0xE9)[0], 0xE9);
  EXPECT_EQ(one.Glyph(0x2500), nullptr);

  struct Case {
    std::vector<uint8_t> file;
    const char* says;
  } cases[] = {
      {{}, "not a PSF font"},
      {{'P', 'K', 3, 4, 0, 0}, "not a PSF font"},
      {Psf2(32, 2, 2, 2, 8, {1, 2, 3}), "cut short"},
      {Psf2(16, 2, 2, 2, 8, table), "header size"},
      {Psf2(4000, 2, 2, 2, 8, table), "header size"},
      {Psf2(32, 2, 3, 2, 8, table), "glyph size"},
      {Psf2(32, 2, 0, 0, 8, table), "glyphs are 8x0"},
      {Psf2(32, 0, 2, 2, 8, table), "0 glyphs"},
      {Psf2(32, 0x40000000, 2, 2, 8, table), "glyphs"},
      {Psf2(32, 2, 2, 2, 8, {0, 0, 0, 0, 0xC3, 'x', 0xFF}), "not UTF-8"},
      {{0x36, 0x04, 0x02, 16, 1, 2}, "cut short"},
  };
  for (const Case& c : cases) {
    ConsoleFont bad;
    EXPECT_FALSE(bad.Add(c.file, &error)) << c.says;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  EXPECT_FALSE(font.Load({"/nonexistent/font.psf"}, &error));
  EXPECT_NE(error.find("/nonexistent/font.psf"), std::string::npos);
}

// A French line, a box and the blocks: every cell drawn from the font, and the PNG that libpng
// wrote reads back with the screen's colours.
TEST(Png, FrenchTextBoxesAndBlocksAreDrawnFromTheFont) {
  ConsoleFont font = DefaultFont();
  Screen screen;
  screen.Write(u"\x250C\x2500\x2500 Été à Noël \x2500\x2500\x2510\r\n"
               u"\x2502 Ça déçoit où? «Œuvre» ôtée, naïve, garçon. \x2502\r\n"
               u"\x2514\x2500\x2500\x2534\x2500\x2500\x2518 \x2554\x2550\x2566\x2550\x2557 \x255A\x2550\x2569\x2550\x255D\r\n"
               u"\x2580\x2584\x2588\x258C\x2590\x2591\x2592\x2593 \x25B2\x25BA\x25BC\x25C4 \x2190\x2191\x2192\x2193\r\n");
  screen.SetAttribute(0x1E);
  screen.Write(u"\x2588 ");
  screen.ShowCursor(false);
  size_t missing = 99;
  RenderScreen(screen, font, &missing);
  EXPECT_EQ(missing, 0u);
  std::string error;
  std::vector<uint8_t> png = EncodeScreenPng(screen, font, &error);
  ASSERT_FALSE(png.empty()) << error;
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size())) << image.message;
  EXPECT_EQ(image.width, 640u);
  EXPECT_EQ(image.height, 400u);
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) << image.message;
  auto pixel = [&](uint32_t x, uint32_t y) {
    const uint8_t* p = &rgb[(size_t(y) * image.width + x) * 3];
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
  };
  EXPECT_EQ(pixel(3, 4 * 16 + 7), 0xFFFF55u);   // the yellow full block
  EXPECT_EQ(pixel(11, 4 * 16 + 7), 0x0000AAu);  // the blue space after it
  EXPECT_EQ(pixel(639, 399), 0x000000u);        // black below
  // With a glyph the font lacks, the count says so.
  screen.Write(u"\x4E00");
  RenderScreen(screen, font, &missing);
  EXPECT_EQ(missing, 1u);
}

}  // namespace
}  // namespace emu
