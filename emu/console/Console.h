// The bench's console device: one screen model with two faces (the real terminal, or a
// headless screen read by tests and written to files), the standard-error console, and the
// keyboard fed by a key script or by the terminal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emu/console/Input.h"
#include "emu/console/KeyScript.h"
#include "emu/console/Screen.h"

namespace emu {

enum class ConsoleFace { Headless, Terminal };

struct ConsoleOptions {
  ConsoleFace face = ConsoleFace::Headless;
  uint32_t mode = 0;             // initial text mode
  bool terminalInput = false;    // keys from the real terminal (raw mode)
  std::vector<KeyStep> keys;     // the key script (used when terminalInput is off)
  std::string logFile;           // every line written to the consoles; empty: none
  bool echoToHost = false;       // headless: console lines to the host's stdout, standard-error
                                 // lines to its stderr
  bool virtualTime = true;
  uint64_t pointerResolutionX = 8, pointerResolutionY = 8;  // the pointer's counts per millimetre
};

// Call after Boot: creates the console handles and fills ConIn, ConOut and StdErr.
EFI_STATUS InstallConsoles(const ConsoleOptions& options);
// Call before Shutdown: restores the terminal and forgets the consoles.
void RemoveConsoles();
bool ConsolesInstalled();

// Ends the log's unfinished lines (the run is over).
void FlushConsoleLog();
// The console-out screen (valid while installed) and the log so far.
const Screen& ConsoleScreen();
std::string ConsoleLog();
ConsoleInput& ConsoleKeyboard();

// Writes the screen as text, one line per row, trailing blanks trimmed (UTF-8).
bool WriteScreenText(const Screen& screen, const std::string& path);

}  // namespace emu
