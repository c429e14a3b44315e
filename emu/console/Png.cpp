/*
 * Draws the screen grid as palette indices and has libpng turn them into PNG bytes or a file.
 * RenderScreen fills one byte per pixel, and ImageOf describes the same size and a 16-entry colour
 * map to libpng. The two have to agree, as libpng reads the pixel buffer by ImageOf's numbers.
 */
#include "emu/console/Png.h"

#include <png.h>

#include <cstdio>

namespace emu {
namespace {

// The usual VGA rendering of the 16 text colours, in UEFI attribute order.
constexpr uint8_t kPalette[16][3] = {
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
    {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x55, 0x00}, {0xAA, 0xAA, 0xAA},
    {0x55, 0x55, 0x55}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
    {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF},
};

png_image ImageOf(const Screen& screen, const ConsoleFont& font) {
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  image.width = screen.Columns() * font.Width();
  image.height = screen.Rows() * font.Height();
  image.format = PNG_FORMAT_RGB_COLORMAP;
  image.colormap_entries = 16;
  return image;
}

}  // namespace

std::vector<uint8_t> RenderScreen(const Screen& screen, const ConsoleFont& font, size_t* missing) {
  const uint32_t cw = font.Width(), ch = font.Height(), bpr = font.BytesPerRow();
  const uint32_t width = screen.Columns() * cw;
  std::vector<uint8_t> pixels(size_t(width) * screen.Rows() * ch);
  const SIMPLE_TEXT_OUTPUT_MODE& mode = screen.Mode();
  if (missing) *missing = 0;
  for (uint32_t row = 0; row < screen.Rows(); ++row) {
    for (uint32_t col = 0; col < screen.Columns(); ++col) {
      const Cell& cell = screen.At(col, row);
      // The right half of a wide glyph is drawn as a space, so its character appears once, in the
      // left cell.
      const char16_t c = cell.continuation ? u' ' : cell.ch;
      const uint8_t* glyph = font.Glyph(c);
      if (!glyph) {
        if (missing) ++*missing;
        glyph = font.Replacement();
      }
      const bool cursor = mode.CursorVisible && int32_t(col) == mode.CursorColumn && int32_t(row) == mode.CursorRow;
      // Four bits of foreground and three of background keep both indices inside kPalette.
      // Attribute 0x1E gives 14, yellow, on 1, blue.
      const uint8_t fg = cell.attr & 0x0F, bg = (cell.attr >> 4) & 0x07;
      for (uint32_t y = 0; y < ch; ++y) {
        // With 80 columns and an 8x16 font, the cell at column 1, row 4 starts at (4 * 16 + 0) *
        // 640 + 8 = 40968.
        uint8_t* line = &pixels[(size_t(row) * ch + y) * width + size_t(col) * cw];
        // The cursor fills the cell's last two pixel rows, 14 and 15 for a height of 16.
        const bool underline = cursor && y + 2 >= ch;
        for (uint32_t x = 0; x < cw; ++x) {
          // The high bit is the leftmost pixel: x = 9 tests 0x40 in the row's second byte. If
          // there is no replacement glyph either, the cell shows only its background.
          const bool on = underline || (glyph && (glyph[y * bpr + x / 8] & (0x80 >> (x % 8))));
          line[x] = on ? fg : bg;
        }
      }
    }
  }
  return pixels;
}

std::vector<uint8_t> EncodeScreenPng(const Screen& screen, const ConsoleFont& font, std::string* error) {
  std::vector<uint8_t> pixels = RenderScreen(screen, font);
  png_image image = ImageOf(screen, font);
  png_alloc_size_t size = 0;
  // With no buffer, this call only works out the size; the second one writes, and the resize then
  // trims to the bytes written.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, kPalette)) {
    *error = image.message;
    return {};
  }
  std::vector<uint8_t> png(size);
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, kPalette)) {
    *error = image.message;
    return {};
  }
  png.resize(size);
  return png;
}

bool WriteScreenPng(const Screen& screen, const std::string& path, const std::vector<std::string>& fontPaths,
                    std::string* error) {
  ConsoleFont font;
  // Loading comes first, so a font failure returns before the output file is touched.
  if (!font.Load(fontPaths, error)) return false;
  std::vector<uint8_t> pixels = RenderScreen(screen, font);
  png_image image = ImageOf(screen, font);
  if (!png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, kPalette)) {
    *error = "cannot write " + path + ": " + image.message;
    return false;
  }
  return true;
}

}  // namespace emu
