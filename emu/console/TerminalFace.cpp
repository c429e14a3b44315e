/*
 * Turns the screen model into ANSI escape sequences and sends only the cells that differ from what
 * was last drawn. Update compares the screen with shown_, a copy of what the terminal should hold,
 * and returns the bytes; Draw writes them. Setting columns_ and rows_ to 0 is how SetWindow and
 * Resized force a full redraw, since Update then sees a size mismatch and calls Reset. Two
 * process-wide flags link this to signal handling: one is set by SIGWINCH and consumed by Resized,
 * the other tells the fatal-signal path which exit sequence to write.
 */
#include "emu/console/TerminalFace.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "emu/console/TerminalKeys.h"

namespace emu {
namespace {

// UEFI colour order (black blue green cyan red magenta brown grey) to ANSI's
// (black red green yellow blue magenta cyan white).
constexpr int kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

constexpr char kEnter[] = "\x1b[?1049h";                  // the alternate screen
constexpr char kExitAlternate[] = "\x1b[0m\x1b[?25h\x1b[?1049l";
constexpr char kExitPlain[] = "\x1b[0m\x1b[?25h";

volatile sig_atomic_t gOnAlternate = 0;
volatile sig_atomic_t gWindowChanged = 0;

// Only sets a flag; reading the size and drawing wait for Resized, outside the signal handler.
void OnWindowChange(int) { gWindowChanged = 1; }

void WriteAll(int fd, const std::string& s) {
  size_t at = 0;
  while (at < s.size()) {
    // write may take only part of the data, so the loop goes on from where it stopped.
    ssize_t n = write(fd, s.data() + at, s.size() - at);
    if (n <= 0) return;  // a closed terminal: nothing more to show
    at += size_t(n);
  }
}

// Rows and columns count from 0 here but from 1 in the escape sequence, row first: At(3, 10) gives
// "4;11".
std::string At(uint32_t row, uint32_t col) {
  return "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(col + 1) + "H";
}

}  // namespace

// For 0x1E the foreground is 14: its bright bit selects the 90 range and 14 & 7 = 6 maps to 3,
// giving 93; background 1 maps to 4, giving 44. The leading 0 clears earlier attributes, and bit 7
// is ignored.
std::string SgrFor(uint8_t attribute) {
  int fg = attribute & 0x0F;
  int bg = (attribute >> 4) & 0x07;
  int fgCode = (fg & 8) ? 90 + kAnsiColour[fg & 7] : 30 + kAnsiColour[fg];
  return "0;" + std::to_string(fgCode) + ";" + std::to_string(40 + kAnsiColour[bg]);
}

// Wanting 80x50 in a 100x40 window gives 100x31, whose 3100 cells beat the 2000 of 80x25. On equal
// areas the lower mode number wins.
uint32_t ModeThatFits(uint32_t wanted, uint32_t windowColumns, uint32_t windowRows) {
  auto fits = [&](uint32_t m) {
    return windowColumns == 0 || (kTextModes[m].columns <= windowColumns && kTextModes[m].rows <= windowRows);
  };
  if (wanted < kTextModeCount && fits(wanted)) return wanted;
  int best = -1;
  for (uint32_t m = 0; m < kTextModeCount; ++m) {
    if (!fits(m)) continue;
    if (best < 0 || kTextModes[m].columns * kTextModes[m].rows > kTextModes[best].columns * kTextModes[best].rows)
      best = int(m);
  }
  return best >= 0 ? uint32_t(best) : wanted;
}

bool WindowSize(int fd, uint32_t* columns, uint32_t* rows) {
  struct winsize w = {};
  // A size of zero counts as unknown. On failure the outputs are left untouched.
  if (fd < 0 || ioctl(fd, TIOCGWINSZ, &w) != 0 || w.ws_col == 0 || w.ws_row == 0) return false;
  *columns = w.ws_col;
  *rows = w.ws_row;
  return true;
}

const char* TerminalFaceExitSequence() { return gOnAlternate ? kExitAlternate : kExitPlain; }

void TerminalFace::Follow() {
  struct sigaction sa = {};
  sa.sa_handler = OnWindowChange;
  sigemptyset(&sa.sa_mask);
  // Without SA_RESTART a window change could make a blocked write fail, which WriteAll would take
  // for a closed terminal.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &sa, nullptr);
  WatchTerminalExits();
  uint32_t c = 0, r = 0;
  if (WindowSize(fd_, &c, &r)) SetWindow(c, r);
}

void TerminalFace::SetWindow(uint32_t columns, uint32_t rows) {
  if (columns == windowColumns_ && rows == windowRows_) return;
  windowColumns_ = columns;
  windowRows_ = rows;
  columns_ = rows_ = 0;  // draw everything again
}

// Needs columns_ and rows_ set first, as they size shown_. No cell attribute equals -1, so the
// next cell drawn sends its colours again.
void TerminalFace::Reset() {
  shown_.assign(size_t(columns_) * rows_, Cell{0, 0xFF, false});  // nothing matches: draw all
  lastAttr_ = -1;
  notice_.clear();
}

// Changes shown_ and the other state as it builds the string, so the result has to reach the
// terminal, in order, for the next difference to be right.
std::string TerminalFace::Update(const Screen& screen) {
  std::string out;
  if (!entered_) {
    out += kEnter;
    entered_ = true;
    gOnAlternate = 1;
  }
  // A window smaller than the screen shows the part around the cursor above a line saying so.
  const bool partial = windowColumns_ != 0 && (screen.Columns() > windowColumns_ || screen.Rows() > windowRows_);
  uint32_t visibleColumns = screen.Columns(), visibleRows = screen.Rows();
  if (partial) {
    visibleColumns = std::min(screen.Columns(), windowColumns_);
    // One row is given up for the notice, unless the window has only one.
    visibleRows = std::min(screen.Rows(), windowRows_ > 1 ? windowRows_ - 1 : windowRows_);
  }
  const SIMPLE_TEXT_OUTPUT_MODE& m = screen.Mode();
  // Clamping keeps the cursor inside the screen, so the unsigned subtractions below can't wrap
  // around.
  const uint32_t cursorRow = std::min(uint32_t(std::max(m.CursorRow, 0)), screen.Rows() - 1);
  const uint32_t cursorCol = std::min(uint32_t(std::max(m.CursorColumn, 0)), screen.Columns() - 1);
  uint32_t top = 0, left = 0;
  if (partial) {
    // Starts from the last position and scrolls only as far as the cursor needs. With 19 of 25
    // rows visible and the cursor on row 24, top becomes 24 - 19 + 1 = 6.
    top = std::min(top_, screen.Rows() - visibleRows);
    left = std::min(left_, screen.Columns() - visibleColumns);
    if (cursorRow < top) top = cursorRow;
    if (cursorRow >= top + visibleRows) top = cursorRow - visibleRows + 1;
    if (cursorCol < left) left = cursorCol;
    if (cursorCol >= left + visibleColumns) left = cursorCol - visibleColumns + 1;
  }
  // Scrolling also redraws everything, because shown_ is indexed by screen cell and cells outside
  // the view are not kept up to date.
  if (screen.Columns() != columns_ || screen.Rows() != rows_ || top != top_ || left != left_) {
    columns_ = screen.Columns();
    rows_ = screen.Rows();
    top_ = top;
    left_ = left;
    Reset();
    out += "\x1b[0m\x1b[2J";
  }
  out += "\x1b[?25l";
  int lastRow = -1, lastCol = -1;  // where the terminal's cursor is after our last write
  for (uint32_t row = top; row < top + visibleRows; ++row) {
    for (uint32_t col = left; col < left + visibleColumns; ++col) {
      const Cell& cell = screen.At(col, row);
      Cell& shown = shown_[size_t(row) * columns_ + col];
      if (cell == shown) continue;
      shown = cell;
      // The wide glyph to the left covers this cell, so it is recorded but not sent.
      if (cell.continuation) continue;
      if (int(row) != lastRow || int(col) != lastCol) out += At(row - top, col - left);
      if (cell.attr != lastAttr_) {
        out += "\x1b[" + SgrFor(cell.attr) + "m";
        lastAttr_ = cell.attr;
      }
      AppendUtf8(&out, cell.ch);
      lastRow = int(row);
      // After a wide glyph at column 4 this holds 5; the next cell sent is at 6, so it gets a
      // position of its own.
      lastCol = int(col) + 1;
    }
  }
  if (partial && windowRows_ > 1) {
    // Short enough for 60 columns: "rows 7-25, cols 1-60 of 80x25 shown; enlarge the window".
    std::string notice = " rows " + std::to_string(top + 1) + "-" + std::to_string(top + visibleRows) + ", cols " +
                         std::to_string(left + 1) + "-" + std::to_string(left + visibleColumns) + " of " +
                         std::to_string(screen.Columns()) + "x" + std::to_string(screen.Rows()) +
                         " shown; enlarge the window ";
    // Padding or cutting to the window's width makes a new notice cover the old one completely.
    notice.resize(windowColumns_, ' ');
    if (notice != notice_) {
      notice_ = notice;
      out += At(visibleRows, 0) + "\x1b[0;7m" + notice + "\x1b[0m";
      // The notice ended with a colour reset, so the next cell has to send its attribute again.
      lastAttr_ = -1;
    }
  }
  out += At(cursorRow - top, cursorCol - left);
  if (m.CursorVisible) out += "\x1b[?25h";
  return out;
}

void TerminalFace::Draw(const Screen& screen) { WriteAll(fd_, Update(screen)); }

bool TerminalFace::Resized(const Screen& screen) {
  if (!gWindowChanged) return false;
  // Cleared before the size is read, so a change arriving meanwhile sets it again and the next
  // call redraws.
  gWindowChanged = 0;
  uint32_t c = 0, r = 0;
  if (WindowSize(fd_, &c, &r)) SetWindow(c, r);
  columns_ = rows_ = 0;  // the terminal may have moved or cut what it showed
  Draw(screen);
  return true;
}

void TerminalFace::Leave(const Screen& screen) {
  if (entered_) {
    WriteAll(fd_, kExitAlternate);
    entered_ = false;
    // Cleared only after the write: a fatal signal before that still finds the alternate screen
    // marked as in use.
    gOnAlternate = 0;
    return;
  }
  // Never entered, so there is no screen to switch back; the cursor goes to the line below the
  // text, 26 for 25 rows.
  WriteAll(fd_, std::string(kExitPlain) + "\x1b[" + std::to_string(screen.Rows() + 1) + ";1H\r\n");
}

}  // namespace emu
