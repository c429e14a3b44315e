// The terminal face of the screen model: UTF-8 text with the attributes' colours as ANSI SGR,
// the cursor's position and visibility; only what changed since the last draw is sent.
#pragma once

#include <string>
#include <vector>

#include "emu/console/Screen.h"

namespace emu {

// ANSI SGR parameters for a UEFI attribute, e.g. "0;93;44" for yellow on blue.
std::string SgrFor(uint8_t attribute);

class TerminalFace {
 public:
  explicit TerminalFace(int fd) : fd_(fd) {}
  // Escape sequences that bring the terminal from its last drawn state to the screen's.
  std::string Update(const Screen& screen);
  void Draw(const Screen& screen);   // Update, written to the terminal
  void Leave(const Screen& screen);  // cursor below the screen, colours reset, cursor shown

 private:
  int fd_;
  std::vector<Cell> shown_;
  uint32_t columns_ = 0, rows_ = 0;
  int lastAttr_ = -1;
};

}  // namespace emu
