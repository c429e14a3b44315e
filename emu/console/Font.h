// The bench's 8x16 console font: ASCII from a 5x8 design of its own drawn at double height,
// and line-drawing, block, triangle and arrow glyphs built from their geometry.
#pragma once

#include <cstdint>

namespace emu {

inline constexpr int kGlyphWidth = 8;
inline constexpr int kGlyphHeight = 16;

// Fills rows (bit 7 is the leftmost pixel). False when the font has no glyph for c; rows then
// hold a hollow box.
bool GlyphRows(char16_t c, uint8_t rows[kGlyphHeight]);

}  // namespace emu
