#include "emu/console/TerminalKeys.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "emu/console/KeyScript.h"
#include "emu/console/Screen.h"
#include "emu/console/TerminalFace.h"

// Present only in sanitizer builds.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace emu {
namespace {

// Final byte of "ESC [ ... X" / "ESC O X".
struct FinalKey {
  char final;
  UINT16 scan;
  CHAR16 unicode;
};
constexpr FinalKey kFinalKeys[] = {
    {'A', SCAN_UP, 0},   {'B', SCAN_DOWN, 0}, {'C', SCAN_RIGHT, 0}, {'D', SCAN_LEFT, 0},
    {'H', SCAN_HOME, 0}, {'F', SCAN_END, 0},  {'P', SCAN_F1, 0},    {'Q', SCAN_F2, 0},
    {'R', SCAN_F3, 0},   {'S', SCAN_F4, 0},   {'Z', SCAN_NULL, CHAR_TAB},  // Z: back-tab
};

// Number of "ESC [ n ~".
struct TildeKey {
  int number;
  UINT16 scan;
};
constexpr TildeKey kTildeKeys[] = {
    {1, SCAN_HOME},  {2, SCAN_INSERT}, {3, SCAN_DELETE}, {4, SCAN_END},  {5, SCAN_PAGE_UP},
    {6, SCAN_PAGE_DOWN}, {7, SCAN_HOME}, {8, SCAN_END},  {11, SCAN_F1},  {12, SCAN_F2},
    {13, SCAN_F3},   {14, SCAN_F4},    {15, SCAN_F5},    {17, SCAN_F6},  {18, SCAN_F7},
    {19, SCAN_F8},   {20, SCAN_F9},    {21, SCAN_F10},   {23, SCAN_F11}, {24, SCAN_F12},
};

// The xterm modifier parameter: 1 + (shift 1 | alt 2 | ctrl 4).
UINT32 ModifierBits(int param) {
  if (param < 2) return 0;
  int m = param - 1;
  UINT32 bits = 0;
  if (m & 1) bits |= EFI_LEFT_SHIFT_PRESSED;
  if (m & 2) bits |= EFI_LEFT_ALT_PRESSED;
  if (m & 4) bits |= EFI_LEFT_CONTROL_PRESSED;
  return bits;
}

size_t Utf8Length(uint8_t b) {
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

// One plain byte or UTF-8 character; returns bytes used, 0 when incomplete.
size_t DecodePlain(std::string_view b, UINT32 extraShift, std::vector<EFI_KEY_DATA>* keys) {
  uint8_t c = uint8_t(b[0]);
  if (c == 0x7F || c == 0x08) {
    keys->push_back(MakeKey(SCAN_NULL, CHAR_BACKSPACE, extraShift));
  } else if (c == '\r' || c == '\n') {
    keys->push_back(MakeKey(SCAN_NULL, CHAR_CARRIAGE_RETURN, extraShift));
  } else if (c == '\t') {
    keys->push_back(MakeKey(SCAN_NULL, CHAR_TAB, extraShift));
  } else if (c < 0x20) {
    // Ctrl with a letter (or with @ [ \ ] ^ _): the control code, with Ctrl held.
    keys->push_back(MakeKey(SCAN_NULL, CHAR16(c), extraShift | EFI_LEFT_CONTROL_PRESSED));
  } else if (c < 0x80) {
    keys->push_back(MakeKey(SCAN_NULL, CHAR16(c), extraShift));
  } else {
    size_t len = Utf8Length(c);
    if (b.size() < len) return 0;
    std::u16string u = FromUtf8(b.substr(0, len));
    if (!u.empty() && u[0] != 0xFFFD) keys->push_back(MakeKey(SCAN_NULL, u[0], extraShift));
    return len;
  }
  return 1;
}

// A CSI or SS3 sequence starting at b[0] == ESC; returns bytes used, 0 when incomplete,
// SIZE_MAX when it is not one we know (the ESC is then a key of its own).
size_t DecodeSequence(std::string_view b, std::vector<EFI_KEY_DATA>* keys) {
  if (b.size() < 2) return 0;
  char intro = b[1];
  if (intro != '[' && intro != 'O') return SIZE_MAX;
  if (intro == '[' && b.size() >= 3 && b[2] == '[') {
    // Linux console F1-F5: ESC [ [ A..E.
    if (b.size() < 4) return 0;
    if (b[3] < 'A' || b[3] > 'E') return SIZE_MAX;
    keys->push_back(MakeKey(UINT16(SCAN_F1 + (b[3] - 'A')), 0));
    return 4;
  }
  int params[2] = {0, 0};
  int count = 0;
  size_t i = 2;
  for (; i < b.size(); ++i) {
    char c = b[i];
    if (c >= '0' && c <= '9') {
      if (count == 0) count = 1;
      if (count <= 2) params[count - 1] = params[count - 1] * 10 + (c - '0');
      if (params[count - 1] > 1000) return SIZE_MAX;
    } else if (c == ';') {
      if (count == 0) count = 1;
      ++count;
    } else {
      break;
    }
  }
  if (i >= b.size()) return 0;
  char final = b[i];
  size_t used = i + 1;
  UINT32 shift = ModifierBits(count >= 2 ? params[1] : 0);
  if (final == '~') {
    for (const TildeKey& t : kTildeKeys) {
      if (t.number == params[0]) {
        keys->push_back(MakeKey(t.scan, 0, shift));
        return used;
      }
    }
    return used;  // a key we have no code for: swallow the whole sequence
  }
  for (const FinalKey& f : kFinalKeys) {
    if (f.final == final) {
      if (final == 'Z') shift |= EFI_LEFT_SHIFT_PRESSED;
      keys->push_back(MakeKey(f.scan, f.unicode, shift));
      return used;
    }
  }
  return (final >= 0x40 && final <= 0x7E) ? used : SIZE_MAX;
}

}  // namespace

size_t DecodeTerminalKeys(std::string_view bytes, bool final, std::vector<EFI_KEY_DATA>* keys) {
  size_t at = 0;
  while (at < bytes.size()) {
    std::string_view rest = bytes.substr(at);
    if (rest[0] != 0x1B) {
      size_t used = DecodePlain(rest, 0, keys);
      if (used == 0) {
        if (!final) break;
        used = rest.size();  // a cut UTF-8 character at the end: drop it
      }
      at += used;
      continue;
    }
    size_t used = DecodeSequence(rest, keys);
    if (used == 0 && !final) break;
    if (used != 0 && used != SIZE_MAX) {
      at += used;
      continue;
    }
    if (rest.size() >= 2 && rest[1] != 0x1B && (used == SIZE_MAX)) {
      // ESC before a character: that character with Alt.
      size_t n = DecodePlain(rest.substr(1), EFI_LEFT_ALT_PRESSED, keys);
      if (n == 0 && !final) break;
      at += 1 + (n ? n : rest.size() - 1);
      continue;
    }
    keys->push_back(MakeKey(SCAN_ESC, 0));
    at += 1;
  }
  return at;
}

namespace {
struct termios gSavedTermios;
volatile sig_atomic_t gRawMode = 0;
volatile sig_atomic_t gHandlersInstalled = 0;

// Colours, the cursor and the terminal's own screen as the face may have left them.
void LeaveFace() {
  if (!isatty(STDOUT_FILENO)) return;
  const char* exit = TerminalFaceExitSequence();
  size_t n = 0;
  while (exit[n]) ++n;
  ssize_t ignored = write(STDOUT_FILENO, exit, n);
  ignored = write(STDOUT_FILENO, "\r\n", 2);
  (void)ignored;
}

void OnFatalSignal(int sig) {
  LeaveFace();
  RestoreTerminal();
  signal(sig, SIG_DFL);
  raise(sig);
}

void AtExit() {
  LeaveFace();
  RestoreTerminal();
}
}  // namespace

void RestoreTerminal() {
  if (gRawMode) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &gSavedTermios);
    gRawMode = 0;
  }
}

void WatchTerminalExits() {
  if (gHandlersInstalled) return;
  // Only where nothing else (a sanitizer, the bench) handles the signal already.
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGINT, SIGFPE, SIGILL}) {
    struct sigaction now = {};
    if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_DFL && !(now.sa_flags & SA_SIGINFO))
      signal(sig, OnFatalSignal);
  }
  std::atexit(AtExit);
  // A sanitizer's report ends the process without atexit.
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(AtExit);
  gHandlersInstalled = 1;
}

bool TerminalInput::Open() {
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &gSavedTermios) != 0) return false;
  struct termios raw = gSavedTermios;
  raw.c_iflag &= ~tcflag_t(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  raw.c_lflag &= ~tcflag_t(ECHO | ICANON | IEXTEN | ISIG);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  WatchTerminalExits();
  if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) return false;
  gRawMode = 1;
  open_ = true;
  return true;
}

void TerminalInput::Close() {
  if (!open_) return;
  RestoreTerminal();
  open_ = false;
  pending_.clear();
}

void TerminalInput::Poll(int timeoutMs, std::vector<EFI_KEY_DATA>* keys) {
  if (!open_) return;
  struct pollfd p = {STDIN_FILENO, POLLIN, 0};
  bool got = false;
  while (poll(&p, 1, got ? 0 : timeoutMs) > 0 && (p.revents & POLLIN)) {
    char buf[256];
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) break;
    pending_.append(buf, size_t(n));
    got = true;
  }
  size_t used = DecodeTerminalKeys(pending_, false, keys);
  pending_.erase(0, used);
  // What is still incomplete after a quiet moment is complete as it stands (a lone ESC).
  if (!pending_.empty()) {
    p.revents = 0;
    if (poll(&p, 1, 30) <= 0) {
      DecodeTerminalKeys(pending_, true, keys);
      pending_.clear();
    }
  }
}

}  // namespace emu
