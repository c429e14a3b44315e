// EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL over a Screen. The record starts with the protocol so the
// protocol's This pointer leads back to it.
#pragma once

#include <string_view>

#include "emu/console/Screen.h"

namespace emu {

// Receives what a text-output instance does: every string written (for the log and the
// host streams) and a note after each change (for redrawing).
class ConsoleSink {
 public:
  virtual void Written(std::u16string_view text) = 0;
  virtual void Changed() = 0;

 protected:
  ~ConsoleSink() = default;
};

struct TextOutDevice {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL protocol;
  Screen* screen;
  ConsoleSink* sink;  // may be null
};
static_assert(offsetof(TextOutDevice, protocol) == 0);

// Fills the protocol's members and points its Mode at the screen's record.
void InitTextOut(TextOutDevice* device, Screen* screen, ConsoleSink* sink);

}  // namespace emu
