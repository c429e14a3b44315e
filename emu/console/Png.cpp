#include "emu/console/Png.h"

#include <algorithm>
#include <cstdio>

#include "emu/console/Font.h"

namespace emu {
namespace {

// The usual VGA rendering of the 16 text colours, in UEFI attribute order.
constexpr uint8_t kPalette[16][3] = {
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
    {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x55, 0x00}, {0xAA, 0xAA, 0xAA},
    {0x55, 0x55, 0x55}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
    {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF},
};

uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc = 0) {
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void Put32(std::vector<uint8_t>* out, uint32_t v) {  // PNG numbers are big-endian
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(uint8_t(v >> shift));
}

void Chunk(std::vector<uint8_t>* out, const char type[4], const std::vector<uint8_t>& data) {
  Put32(out, uint32_t(data.size()));
  size_t start = out->size();
  out->insert(out->end(), type, type + 4);
  out->insert(out->end(), data.begin(), data.end());
  Put32(out, Crc32(out->data() + start, out->size() - start));
}

// A zlib stream of stored blocks (at most 65535 bytes each) with its Adler-32.
std::vector<uint8_t> ZlibStored(const std::vector<uint8_t>& raw) {
  std::vector<uint8_t> z = {0x78, 0x01};
  size_t at = 0;
  do {
    size_t n = std::min<size_t>(raw.size() - at, 65535);
    bool last = at + n == raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(uint8_t(n));
    z.push_back(uint8_t(n >> 8));
    z.push_back(uint8_t(~n));
    z.push_back(uint8_t(~n >> 8));
    z.insert(z.end(), raw.begin() + long(at), raw.begin() + long(at + n));
    at += n;
  } while (at < raw.size());
  uint32_t a = 1, b = 0;
  for (uint8_t byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  Put32(&z, (b << 16) | a);
  return z;
}

}  // namespace

std::vector<uint8_t> EncodePng(uint32_t width, uint32_t height, const std::vector<uint8_t>& pixels,
                               const uint8_t (*palette)[3], uint32_t paletteSize) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  Put32(&ihdr, width);
  Put32(&ihdr, height);
  ihdr.insert(ihdr.end(), {8, 3, 0, 0, 0});  // 8-bit palette indices, no interlace
  Chunk(&out, "IHDR", ihdr);
  std::vector<uint8_t> plte;
  for (uint32_t i = 0; i < paletteSize; ++i) plte.insert(plte.end(), palette[i], palette[i] + 3);
  Chunk(&out, "PLTE", plte);
  std::vector<uint8_t> raw;
  raw.reserve(size_t(width + 1) * height);
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);  // filter: none
    raw.insert(raw.end(), pixels.begin() + long(size_t(y) * width), pixels.begin() + long(size_t(y + 1) * width));
  }
  Chunk(&out, "IDAT", ZlibStored(raw));
  Chunk(&out, "IEND", {});
  return out;
}

std::vector<uint8_t> RenderScreenPng(const Screen& screen) {
  uint32_t width = screen.Columns() * kGlyphWidth;
  uint32_t height = screen.Rows() * kGlyphHeight;
  std::vector<uint8_t> pixels(size_t(width) * height);
  const SIMPLE_TEXT_OUTPUT_MODE& mode = screen.Mode();
  for (uint32_t row = 0; row < screen.Rows(); ++row) {
    for (uint32_t col = 0; col < screen.Columns(); ++col) {
      const Cell& cell = screen.At(col, row);
      uint8_t glyph[kGlyphHeight];
      GlyphRows(cell.continuation ? u' ' : cell.ch, glyph);
      if (mode.CursorVisible && int32_t(col) == mode.CursorColumn && int32_t(row) == mode.CursorRow)
        glyph[kGlyphHeight - 2] = glyph[kGlyphHeight - 1] = 0xFF;
      uint8_t fg = cell.attr & 0x0F, bg = (cell.attr >> 4) & 0x07;
      for (int y = 0; y < kGlyphHeight; ++y) {
        uint8_t* line = &pixels[(size_t(row) * kGlyphHeight + size_t(y)) * width + size_t(col) * kGlyphWidth];
        for (int x = 0; x < kGlyphWidth; ++x) line[x] = (glyph[y] & (0x80 >> x)) ? fg : bg;
      }
    }
  }
  return EncodePng(width, height, pixels, kPalette, 16);
}

bool WriteScreenPng(const Screen& screen, const std::string& path) {
  std::vector<uint8_t> png = RenderScreenPng(screen);
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(png.data(), 1, png.size(), f) == png.size();
  return fclose(f) == 0 && ok;
}

}  // namespace emu
