// The console font of the screen pictures: a PSF font (version 1 or 2, plain or gzip) as
// Debian's console fonts ship them, read at run time, with its Unicode table.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace emu {

// The fonts the pictures use unless told otherwise, both 8x16 Terminus from
// console-setup-linux: the first for its own double lines, blocks, triangles and arrows (the
// Latin sets draw double lines as single ones), the second for the rest of Latin-1.
inline constexpr const char* kDefaultConsoleFonts[] = {"/usr/share/consolefonts/FullGreek-Terminus16.psf.gz",
                                                       "/usr/share/consolefonts/Lat15-Terminus16.psf.gz"};

// The characters every console picture draws with the font's own glyphs: Latin-1 and the
// UEFI drawing characters (box drawing, blocks, triangles, arrows).
const std::vector<char16_t>& ConsoleRepertoire();

// One or more PSF fonts of one cell size, in order: a character is drawn with the first
// font's glyph that has one.
class ConsoleFont {
 public:
  // Adds the fonts (the default ones for none). False with a message for a file that is
  // missing, not a well-formed PSF font, or of another cell size than the first.
  bool Load(const std::vector<std::string>& paths, std::string* error);
  // Adds one font from the file's (uncompressed) bytes.
  bool Add(const std::vector<uint8_t>& file, std::string* error);

  uint32_t Width() const { return width_; }
  uint32_t Height() const { return height_; }
  uint32_t BytesPerRow() const { return (width_ + 7) / 8; }
  // The glyph for c (Height() rows of BytesPerRow() bytes, bit 7 of a row's first byte the
  // leftmost pixel), or nullptr when the font has none.
  const uint8_t* Glyph(char16_t c) const;
  // What a character without a glyph is drawn with: the font's U+FFFD, else its '?'.
  const uint8_t* Replacement() const;

 private:
  bool LoadOne(const std::string& path, std::string* error);

  uint32_t width_ = 0, height_ = 0, glyphBytes_ = 0;
  std::vector<uint8_t> glyphs_;                 // every font's glyphs, one after the other
  std::unordered_map<char16_t, uint32_t> map_;  // character -> glyph index
  std::unordered_map<char16_t, uint32_t> standIns_;
};

}  // namespace emu
