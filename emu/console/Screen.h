// The console's screen model: a grid of characters and attributes in one of the text modes,
// with the SIMPLE_TEXT_OUTPUT_MODE record that the text-output protocol exposes. Both faces
// (terminal and headless) and the PNG render read this one model.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "uefi/Protocol/SimpleTextOut.h"

namespace emu {

struct TextModeSize {
  uint32_t columns;
  uint32_t rows;
};
inline constexpr TextModeSize kTextModes[] = {{80, 25}, {80, 50}, {100, 31}};
inline constexpr uint32_t kTextModeCount = sizeof(kTextModes) / sizeof(kTextModes[0]);
inline constexpr uint8_t kDefaultAttribute = 0x07;  // light grey on black
inline constexpr uint8_t kWideGlyphBit = 0x80;      // EFI_WIDE_ATTRIBUTE: strings start wide

struct Cell {
  char16_t ch = u' ';
  uint8_t attr = kDefaultAttribute;
  bool continuation = false;  // right half of a wide glyph
  bool operator==(const Cell&) const = default;
};

// Whether the console has a glyph for c (characters without one are skipped and reported).
bool HasGlyph(char16_t c);

class Screen {
 public:
  explicit Screen(uint32_t mode = 0);

  // Switches mode: clears to the current attribute, cursor home. False for a mode that does
  // not exist (the screen is unchanged).
  bool SetMode(uint32_t mode);
  uint32_t Columns() const { return columns_; }
  uint32_t Rows() const { return rows_; }
  const Cell& At(uint32_t column, uint32_t row) const { return cells_[size_t(row) * columns_ + column]; }

  SIMPLE_TEXT_OUTPUT_MODE* ModeRecord() { return &mode_; }  // what the protocol's Mode points at
  const SIMPLE_TEXT_OUTPUT_MODE& Mode() const { return mode_; }
  uint8_t Attribute() const { return uint8_t(mode_.Attribute); }
  void SetAttribute(uint8_t attr) { mode_.Attribute = attr; }
  uint8_t CellAttribute() const { return uint8_t(Attribute() & ~kWideGlyphBit); }  // colours only

  // Writes text as OutputString does (CR, LF, BS, wrapping at the last column, scrolling at
  // the last row, 0xFFF1/0xFFF0 width markers). Returns false when some character had no
  // glyph and was skipped.
  bool Write(std::u16string_view text);
  void Clear();  // to the current attribute, cursor home
  bool SetCursor(uint32_t column, uint32_t row);  // false out of bounds
  void ShowCursor(bool visible) { mode_.CursorVisible = visible ? 1 : 0; }

  // Row text as UTF-8 with trailing blanks trimmed; the whole screen one line per row.
  std::string RowText(uint32_t row) const;
  std::string Text() const;

  // Bumped by every change, so a face can tell whether to redraw.
  uint64_t Generation() const { return generation_; }

 private:
  void PutGlyph(char16_t c, bool wide);
  void LineFeed();
  void ScrollUp();

  uint32_t columns_ = 0;
  uint32_t rows_ = 0;
  std::vector<Cell> cells_;
  SIMPLE_TEXT_OUTPUT_MODE mode_{};
  uint64_t generation_ = 0;
};

// UTF-16 (BMP) to UTF-8 and back for the bench's host side; invalid input becomes U+FFFD.
void AppendUtf8(std::string* out, char16_t c);
std::string ToUtf8(std::u16string_view text);
std::u16string FromUtf8(std::string_view text);

}  // namespace emu
