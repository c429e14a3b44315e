/*
 * Builds the bench's console as one global state and takes it apart again. Each output device gets
 * a screen and a sink, and both sinks gather the text into lines of one shared log, which may also
 * go to a file or the host's streams. With the terminal face, the sinks redraw the window as well.
 * Installation prepares the screen, sinks and input before anything is published in the system
 * table, and a failure while starting or publishing goes through the normal removal. Removal
 * detaches everything that points into the state before freeing it.
 */
#include "emu/console/Console.h"

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "emu/console/ConsoleDriver.h"
#include "emu/console/TerminalFace.h"
#include "emu/console/TextOut.h"
#include "emu/core/Machine.h"

namespace emu {
namespace {

// Turns console text into log lines: LF ends a line, BS takes back a character, CR and the
// width markers leave no trace.
class LogSink final : public ConsoleSink {
 public:
  // The sink owns none of these pointers. A null file or echo switches that copy off.
  LogSink(std::string* log, FILE* file, FILE* echo) : log_(log), file_(file), echo_(echo) {}
  // Text may arrive in pieces, so a line is held in line_ until its LF. For example, "ab", BS,
  // "c", LF logs "ac".
  void Written(std::u16string_view text) override {
    for (char16_t c : text) {
      if (c == u'\n') {
        EndLine();
      } else if (c == u'\b') {
        // At the start of a line there is nothing to take back; a line already logged is not
        // reopened.
        if (!line_.empty()) line_.pop_back();
      } else if (c != u'\r' && c != WIDE_CHAR && c != NARROW_CHAR) {
        line_.push_back(c);
      }
    }
  }
  // Does nothing until DrawOn has supplied a face and a screen, so a headless console never draws.
  void Changed() override {
    if (face_ && screen_) face_->Draw(*screen_);
  }
  // An empty line is skipped, so repeated flushes add no blank lines. Text that follows a flush
  // starts a new log line.
  void Flush() {
    if (!line_.empty()) EndLine();
  }
  void DrawOn(TerminalFace* face, const Screen* screen) {
    face_ = face;
    screen_ = screen;
  }

 private:
  void EndLine() {
    std::string s = ToUtf8(line_) + "\n";
    line_.clear();
    *log_ += s;
    if (echo_) {
      fwrite(s.data(), 1, s.size(), echo_);
      fflush(echo_);
    }
    if (file_) {
      fwrite(s.data(), 1, s.size(), file_);
      fflush(file_);  // a run that crashes still leaves its log
    }
  }

  std::string* log_;
  FILE* file_;
  FILE* echo_;
  std::u16string line_;
  TerminalFace* face_ = nullptr;
  const Screen* screen_ = nullptr;
};

// Sinks, devices, the idle hook and installed protocols hold addresses of these members, so the
// state stays in place on the heap until RemoveConsoles has detached them.
struct ConsoleState {
  Screen screen;
  // Used by standard error only when headless; on the terminal it shares the main screen.
  Screen errScreen;
  TextOutDevice out{};
  TextOutDevice err{};
  ConsoleInput input;
  TerminalInput terminal;
  std::unique_ptr<TerminalFace> face;
  std::string log;
  FILE* logFile = nullptr;
  std::unique_ptr<LogSink> outSink;
  std::unique_ptr<LogSink> errSink;
  EFI_HANDLE inHandle = nullptr;
  EFI_HANDLE outHandle = nullptr;
  EFI_HANDLE errHandle = nullptr;
  // Negative means no hook was added; zero is a valid hook.
  int faceHook = -1;
  bool pointerInstalled = false;
};

// While the machine idles: a resized window is drawn again at its new size.
void FollowWindow(void* context) {
  ConsoleState* c = static_cast<ConsoleState*>(context);
  if (c->face) c->face->Resized(c->screen);
}

std::unique_ptr<ConsoleState> gConsole;

// Returns at the first failure and leaves the earlier steps in place; InstallConsoles then calls
// RemoveConsoles, which undoes what the handles and flags record. The system table is filled last,
// once all the protocols exist.
EFI_STATUS PublishInSystemTable(ConsoleState& c) {
  EFI_BOOT_SERVICES* bs = BootServices();
  // Console in and out are a driver-model device; the system table holds their splitters.
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* conIn = nullptr;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* conOut = nullptr;
  EFI_STATUS status = ConsoleDriverInstall({c.input.TextIn(), c.input.TextInEx(), &c.out.protocol}, &c.inHandle, &conIn,
                                           &c.outHandle, &conOut);
  if (EFI_ERROR(status)) return status;
  // The pointer sits beside the keyboard on the console-input handle, as a console splitter's does.
  status = bs->InstallMultipleProtocolInterfaces(&c.inHandle, &EFI_SIMPLE_POINTER_PROTOCOL_GUID, c.input.Pointer(),
                                                 nullptr);
  if (EFI_ERROR(status)) return status;
  // The handle alone can't tell removal whether the pointer is on it, because the driver fills
  // inHandle earlier.
  c.pointerInstalled = true;
  status = bs->InstallMultipleProtocolInterfaces(&c.errHandle, &EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, &c.err.protocol,
                                                 nullptr);
  if (EFI_ERROR(status)) return status;
  SetConsoles(c.inHandle, conIn, c.outHandle, conOut, c.errHandle, &c.err.protocol);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS InstallConsoles(const ConsoleOptions& options) {
  if (gConsole) RemoveConsoles();
  gConsole = std::make_unique<ConsoleState>();
  ConsoleState& c = *gConsole;
  bool terminal = options.face == ConsoleFace::Terminal;
  uint32_t mode = options.mode;
  uint32_t windowColumns = 0, windowRows = 0;
  if (terminal && WindowSize(STDOUT_FILENO, &windowColumns, &windowRows))
    mode = ModeThatFits(options.mode, windowColumns, windowRows);
  if (!c.screen.SetMode(mode)) {
    // A plain reset is needed here: RemoveConsoles flushes the sinks, which do not exist yet.
    gConsole.reset();
    return EFI_UNSUPPORTED;
  }
  if (!options.logFile.empty()) {
    c.logFile = fopen(options.logFile.c_str(), "w");
    if (!c.logFile) {
      gConsole.reset();
      return EFI_DEVICE_ERROR;
    }
  }
  // With the terminal face there is no echo, since echoed lines would land in the middle of the
  // drawn screen.
  c.outSink = std::make_unique<LogSink>(&c.log, c.logFile, (!terminal && options.echoToHost) ? stdout : nullptr);
  c.errSink = std::make_unique<LogSink>(&c.log, c.logFile, (!terminal && options.echoToHost) ? stderr : nullptr);
  InitTextOut(&c.out, &c.screen, c.outSink.get());
  if (terminal) {
    c.face = std::make_unique<TerminalFace>(STDOUT_FILENO);
    c.face->Follow();
    c.outSink->DrawOn(c.face.get(), &c.screen);
    c.errSink->DrawOn(c.face.get(), &c.screen);
    // On the terminal, standard error is the console itself, as on a real machine.
    InitTextOut(&c.err, &c.screen, c.errSink.get());
    c.face->Draw(c.screen);
  } else {
    InitTextOut(&c.err, &c.errScreen, c.errSink.get());
  }
  // The key script also serves as the fallback when the terminal cannot be opened.
  if (options.terminalInput && c.terminal.Open())
    c.input.SetTerminal(&c.terminal);
  else
    c.input.SetScript(options.keys);
  c.input.SetPointerResolution(options.pointerResolutionX, options.pointerResolutionY);
  EFI_STATUS status = c.input.Start(options.virtualTime);
  if (!EFI_ERROR(status) && c.face) c.faceHook = AddIdleHook(FollowWindow, &c);
  if (!EFI_ERROR(status)) status = PublishInSystemTable(c);
  if (EFI_ERROR(status)) RemoveConsoles();
  return status;
}

void RemoveConsoles() {
  if (!gConsole) return;
  BenchCalls bench;  // taking the devices away is the bench's business, even after ExitBootServices
  ConsoleState& c = *gConsole;
  // The hook holds a raw pointer to the state, so it goes before anything it uses is taken down.
  if (c.faceHook >= 0) RemoveIdleHook(c.faceHook);
  c.input.Stop();
  c.terminal.Close();
  if (c.face) c.face->Leave(c.screen);
  // Unfinished lines must reach the log file before it is closed below.
  c.outSink->Flush();
  c.errSink->Flush();
  if (c.logFile) fclose(c.logFile);
  // The system table lets go of the consoles before their protocols are uninstalled.
  if (Booted()) SetConsoles(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (Booted() && BootServices() && c.errHandle)
    BootServices()->UninstallMultipleProtocolInterfaces(c.errHandle, &EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID,
                                                        &c.err.protocol, nullptr);
  if (Booted() && BootServices() && c.pointerInstalled)
    BootServices()->UninstallMultipleProtocolInterfaces(c.inHandle, &EFI_SIMPLE_POINTER_PROTOCOL_GUID,
                                                        c.input.Pointer(), nullptr);
  // The driver still points at the input and output devices inside the state, so it must go before
  // the reset frees them.
  ConsoleDriverRemove();
  gConsole.reset();
}

void FlushConsoleLog() {
  if (!gConsole) return;
  gConsole->outSink->Flush();
  gConsole->errSink->Flush();
}

bool ConsolesInstalled() { return gConsole != nullptr; }

// Needs installed consoles, as there is no null check; ConsoleKeyboard is the same.
const Screen& ConsoleScreen() { return gConsole->screen; }
// The log is freed with the state, so it must be fetched before RemoveConsoles; afterwards this
// returns an empty string.
std::string ConsoleLog() { return gConsole ? gConsole->log : std::string(); }
ConsoleInput& ConsoleKeyboard() { return gConsole->input; }

bool WriteScreenText(const Screen& screen, const std::string& path) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return false;
  std::string text = screen.Text();
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose comes first in the expression so that the file is closed even after a short write. Its
  // result matters too, because buffered data may fail only then.
  return fclose(f) == 0 && ok;
}

}  // namespace emu
