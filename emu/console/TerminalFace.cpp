#include "emu/console/TerminalFace.h"

#include <unistd.h>

namespace emu {
namespace {

// UEFI colour order (black blue green cyan red magenta brown grey) to ANSI's
// (black red green yellow blue magenta cyan white).
constexpr int kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

void WriteAll(int fd, const std::string& s) {
  size_t at = 0;
  while (at < s.size()) {
    ssize_t n = write(fd, s.data() + at, s.size() - at);
    if (n <= 0) return;  // a closed terminal: nothing more to show
    at += size_t(n);
  }
}

}  // namespace

std::string SgrFor(uint8_t attribute) {
  int fg = attribute & 0x0F;
  int bg = (attribute >> 4) & 0x07;
  int fgCode = (fg & 8) ? 90 + kAnsiColour[fg & 7] : 30 + kAnsiColour[fg];
  return "0;" + std::to_string(fgCode) + ";" + std::to_string(40 + kAnsiColour[bg]);
}

std::string TerminalFace::Update(const Screen& screen) {
  std::string out;
  if (screen.Columns() != columns_ || screen.Rows() != rows_) {
    columns_ = screen.Columns();
    rows_ = screen.Rows();
    shown_.assign(size_t(columns_) * rows_, Cell{0, 0xFF, false});  // nothing matches: draw all
    out += "\x1b[0m\x1b[2J";
    lastAttr_ = -1;
  }
  out += "\x1b[?25l";
  int cursorRow = -1, cursorCol = -1;  // where the terminal's cursor is after our last write
  for (uint32_t row = 0; row < rows_; ++row) {
    for (uint32_t col = 0; col < columns_; ++col) {
      const Cell& cell = screen.At(col, row);
      Cell& shown = shown_[size_t(row) * columns_ + col];
      if (cell == shown) continue;
      shown = cell;
      if (cell.continuation) continue;
      if (int(row) != cursorRow || int(col) != cursorCol)
        out += "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(col + 1) + "H";
      if (cell.attr != lastAttr_) {
        out += "\x1b[" + SgrFor(cell.attr) + "m";
        lastAttr_ = cell.attr;
      }
      AppendUtf8(&out, cell.ch);
      cursorRow = int(row);
      cursorCol = int(col) + 1;
    }
  }
  const SIMPLE_TEXT_OUTPUT_MODE& m = screen.Mode();
  out += "\x1b[" + std::to_string(m.CursorRow + 1) + ";" + std::to_string(m.CursorColumn + 1) + "H";
  if (m.CursorVisible) out += "\x1b[?25h";
  return out;
}

void TerminalFace::Draw(const Screen& screen) { WriteAll(fd_, Update(screen)); }

void TerminalFace::Leave(const Screen& screen) {
  WriteAll(fd_, "\x1b[0m\x1b[" + std::to_string(screen.Rows() + 1) + ";1H\x1b[?25h\r\n");
}

}  // namespace emu
