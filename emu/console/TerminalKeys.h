// Keys from a real terminal: the bytes a terminal sends (xterm and vt forms of the cursor,
// editing and function keys, Ctrl and Alt combinations, UTF-8) turned into UEFI keys, and
// the terminal's raw mode, restored on exit and on fatal signals.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "uefi/Protocol/SimpleTextIn.h"

namespace emu {

// Decodes as many whole keys as bytes holds and returns the bytes used. An incomplete
// sequence at the end is left for the next call unless final is set (a lone ESC then is the
// Esc key).
size_t DecodeTerminalKeys(std::string_view bytes, bool final, std::vector<EFI_KEY_DATA>* keys);

// Ctrl-] on the terminal leaves the machine (the firmware sees every other key, Ctrl-C too).
inline constexpr CHAR16 kTerminalEscapeChar = 0x1D;

class TerminalInput {
 public:
  // Puts stdin into raw mode; false when stdin is not a terminal.
  bool Open();
  void Close();
  // Reads what is waiting, for at most timeoutMs, and appends the keys.
  void Poll(int timeoutMs, std::vector<EFI_KEY_DATA>* keys);

 private:
  bool open_ = false;
  std::string pending_;
};

// Restores the terminal's saved mode (safe from a signal handler; on a fatal signal the
// colours are reset, the cursor shown and the terminal's own screen brought back as well).
void RestoreTerminal();
// Installs that on fatal signals, at exit and at a sanitizer's report (once).
void WatchTerminalExits();

}  // namespace emu
