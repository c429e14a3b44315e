/*
 * Keeps a text-mode grid of cells and moves a cursor over it as strings are written, and converts
 * between UTF-16 and UTF-8. Write handles control characters and width markers itself and passes
 * showable characters to PutGlyph, which stores them, advances the cursor and calls LineFeed at a
 * row's end; LineFeed scrolls from the bottom row. PutGlyph indexes cells_ from the mode record's
 * cursor without a check, so that cursor must lie inside the grid.
 */
#include "emu/console/Screen.h"

#include <algorithm>

namespace emu {

// Judges by code range alone and asks no font: U+4E00 passes here, yet RenderScreen may still
// count it as missing.
bool HasGlyph(char16_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return false;  // C0 and C1 controls
  if (c >= 0xD800 && c < 0xE000) return false;             // a lone surrogate half
  if (c >= 0xFFF0 && c != 0xFFFD) return false;            // specials and non-characters
  return true;
}

Screen::Screen(uint32_t mode) {
  mode_.MaxMode = int32_t(kTextModeCount);
  // The attribute has to be set before SetMode, which fills the new cells with it. An unknown mode
  // falls back to mode 0.
  mode_.Attribute = kDefaultAttribute;
  mode_.CursorVisible = 1;
  if (!SetMode(mode)) SetMode(0);
}

bool Screen::SetMode(uint32_t mode) {
  if (mode >= kTextModeCount) return false;
  columns_ = kTextModes[mode].columns;
  rows_ = kTextModes[mode].rows;
  mode_.Mode = int32_t(mode);
  cells_.assign(size_t(columns_) * rows_, Cell{u' ', CellAttribute(), false});
  mode_.CursorColumn = 0;
  mode_.CursorRow = 0;
  ++generation_;
  return true;
}

void Screen::Clear() {
  cells_.assign(cells_.size(), Cell{u' ', CellAttribute(), false});
  mode_.CursorColumn = 0;
  mode_.CursorRow = 0;
  ++generation_;
}

bool Screen::SetCursor(uint32_t column, uint32_t row) {
  if (column >= columns_ || row >= rows_) return false;
  mode_.CursorColumn = int32_t(column);
  mode_.CursorRow = int32_t(row);
  ++generation_;
  return true;
}

void Screen::ScrollUp() {
  // The destination starts before the source, so this overlapping forward copy is well defined.
  std::copy(cells_.begin() + columns_, cells_.end(), cells_.begin());
  std::fill(cells_.end() - columns_, cells_.end(), Cell{u' ', CellAttribute(), false});
}

// The column stays as it is, so a new line at the left edge needs CR as well as LF.
void Screen::LineFeed() {
  if (uint32_t(mode_.CursorRow) + 1 < rows_)
    ++mode_.CursorRow;
  else
    ScrollUp();
}

// Wrapping is eager, as on real consoles: filling the last column moves the cursor to the
// next row at once, and filling the bottom-right cell scrolls.
void Screen::PutGlyph(char16_t c, bool wide) {
  uint32_t width = wide ? 2 : 1;
  if (width > columns_) return;
  // A wide glyph is not split across rows: at column 79 of 80, 79 + 2 exceeds 80, so it goes to
  // the next row and column 79 keeps its old content.
  if (uint32_t(mode_.CursorColumn) + width > columns_) {
    mode_.CursorColumn = 0;
    LineFeed();
  }
  // Computed after the wrap above, which may have changed both row and column.
  size_t at = size_t(mode_.CursorRow) * columns_ + size_t(mode_.CursorColumn);
  cells_[at] = Cell{c, CellAttribute(), false};
  if (wide) cells_[at + 1] = Cell{u' ', CellAttribute(), true};
  mode_.CursorColumn += int32_t(width);
  // After exactly 80 characters in 80 columns the cursor is already on the next row, so a
  // following CR LF leaves that row blank.
  if (uint32_t(mode_.CursorColumn) >= columns_) {
    mode_.CursorColumn = 0;
    LineFeed();
  }
}

bool Screen::Write(std::u16string_view text) {
  bool allShown = true;
  // Every string starts narrow unless the attribute's wide-glyph bit is set.
  bool wide = (Attribute() & kWideGlyphBit) != 0;
  for (char16_t c : text) {
    switch (c) {
      case u'\r': mode_.CursorColumn = 0; break;
      case u'\n': LineFeed(); break;
      case u'\b':
        // Backspace moves one cell left without erasing, and stops at column 0 instead of going up
        // a row.
        if (mode_.CursorColumn > 0) --mode_.CursorColumn;
        break;
      // A marker holds for the rest of this string only. Both are caught here, before HasGlyph
      // would refuse them.
      case WIDE_CHAR: wide = true; break;
      case NARROW_CHAR: wide = false; break;
      default:
        if (HasGlyph(c))
          PutGlyph(c, wide);
        else
          allShown = false;
    }
  }
  ++generation_;
  return allShown;
}

std::string Screen::RowText(uint32_t row) const {
  std::string line;
  // The byte length up to the last non-space character: inner blanks survive, and the resize drops
  // those after it.
  size_t keep = 0;
  for (uint32_t col = 0; col < columns_; ++col) {
    const Cell& cell = At(col, row);
    if (cell.continuation) continue;
    AppendUtf8(&line, cell.ch);
    if (cell.ch != u' ') keep = line.size();
  }
  line.resize(keep);
  return line;
}

std::string Screen::Text() const {
  std::string text;
  for (uint32_t row = 0; row < rows_; ++row) {
    text += RowText(row);
    text += '\n';
  }
  return text;
}

void AppendUtf8(std::string* out, char16_t c) {
  uint32_t v = c;
  if (v >= 0xD800 && v < 0xE000) v = 0xFFFD;
  if (v < 0x80) {
    out->push_back(char(v));
  } else if (v < 0x800) {
    out->push_back(char(0xC0 | (v >> 6)));
    out->push_back(char(0x80 | (v & 0x3F)));
  } else {
    // U+2500 becomes E2 94 80: 0x2 from the top four bits, then 0x14 and 0x00 from two groups of
    // six.
    out->push_back(char(0xE0 | (v >> 12)));
    out->push_back(char(0x80 | ((v >> 6) & 0x3F)));
    out->push_back(char(0x80 | (v & 0x3F)));
  }
}

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) AppendUtf8(&out, c);
  return out;
}

std::u16string FromUtf8(std::string_view text) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    uint8_t b = uint8_t(text[i]);
    uint32_t v = 0xFFFD;
    size_t need = 0;
    if (b < 0x80) {
      v = b;
    } else if ((b & 0xE0) == 0xC0) {
      v = b & 0x1F;
      need = 1;
    } else if ((b & 0xF0) == 0xE0) {
      v = b & 0x0F;
      need = 2;
    } else if ((b & 0xF8) == 0xF0) {
      v = b & 0x07;
      need = 3;
    }
    ++i;
    // A continuation byte in lead position, or a byte from 0xF8 up, matches no pattern above and
    // is marked bad.
    bool ok = b < 0x80 || need > 0;
    for (size_t k = 0; k < need; ++k, ++i) {
      // The byte that breaks a sequence is not consumed but decoded afresh, so C3 followed by x
      // gives U+FFFD and then x.
      if (i >= text.size() || (uint8_t(text[i]) & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      v = (v << 6) | (uint8_t(text[i]) & 0x3F);
    }
    // Outside the BMP the console has no cell for it.
    if (!ok || v > 0xFFFF || (v >= 0xD800 && v < 0xE000)) v = 0xFFFD;
    // One unit per sequence, even for four bytes; ParseKeyScript relies on this when it tests for
    // a size of 1.
    out.push_back(char16_t(v));
  }
  return out;
}

}  // namespace emu
