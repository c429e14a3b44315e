// The terminal face of the screen model: UTF-8 text with the attributes' colours as ANSI SGR,
// the cursor's position and visibility; only what changed since the last draw is sent. It
// draws on the terminal's alternate screen, follows the window's size (a window smaller than
// the text mode shows the part around the cursor and says so on its last line) and gives the
// terminal back as it found it.
#pragma once

#include <csignal>
#include <string>
#include <vector>

#include "emu/console/Screen.h"

namespace emu {

// ANSI SGR parameters for a UEFI attribute, e.g. "0;93;44" for yellow on blue.
std::string SgrFor(uint8_t attribute);

// The text mode to start in: the one asked for when the window holds it, else the largest
// that the window holds, else the one asked for (shown in part). A window of 0x0 is unknown.
uint32_t ModeThatFits(uint32_t wanted, uint32_t windowColumns, uint32_t windowRows);

// The window size of a terminal; false when fd is none.
bool WindowSize(int fd, uint32_t* columns, uint32_t* rows);

class TerminalFace {
 public:
  explicit TerminalFace(int fd) : fd_(fd) {}
  // Watches for window changes (SIGWINCH) and reads the window's size.
  void Follow();
  // The window's size; 0x0 when unknown (the screen is then drawn whole).
  void SetWindow(uint32_t columns, uint32_t rows);
  // Escape sequences that bring the terminal from its last drawn state to the screen's.
  std::string Update(const Screen& screen);
  void Draw(const Screen& screen);   // Update, written to the terminal
  // Takes in a window change signalled since the last call and redraws; false when none.
  bool Resized(const Screen& screen);
  void Leave(const Screen& screen);  // colours reset, cursor shown, the terminal's own screen back

 private:
  void Reset();

  int fd_;
  bool entered_ = false;
  std::vector<Cell> shown_;
  uint32_t columns_ = 0, rows_ = 0;       // of the screen last drawn
  uint32_t windowColumns_ = 0, windowRows_ = 0;
  uint32_t top_ = 0, left_ = 0;           // the screen cell at the window's top-left corner
  std::string notice_;                    // the last line shown when the window is too small
  int lastAttr_ = -1;
};

// What the fatal-signal path writes to leave the face (async-signal-safe to use): empty when
// the face is not on the alternate screen.
const char* TerminalFaceExitSequence();

}  // namespace emu
