// The key-script notation of the runner's --keys option, parsed into steps.
//   plain characters (UTF-8); a newline in the script is Enter, a CR is ignored
//   {enter} {esc} {tab} {bs} {del} {ins} {up} {down} {left} {right} {home} {end} {pgup}
//   {pgdn} {space} {f1}..{f12}
//   modifiers before a key or a character: {ctrl-c} {alt-x} {shift-tab} {ctrl-alt-del}
//     (Ctrl with a letter gives its control code, as a keyboard does)
//   {wait MS}  the next key comes MS milliseconds of machine time later
//   pointer events: {mouse DX DY} (relative counts, signed), {mouse-down} {mouse-up} (left
//     button), {mouse-rdown} {mouse-rup} (right button)
//   {{ and }}  a literal brace
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "uefi/Protocol/SimpleTextIn.h"

namespace emu {

struct PointerStep {
  int32_t dx = 0, dy = 0;
  int8_t left = -1, right = -1;  // -1 unchanged, 0 released, 1 pressed
};

struct KeyStep {
  bool isKey = true;     // false: only a pause (a {wait} at the end of the script) or a pointer event
  uint64_t delayMs = 0;  // machine time to let pass before this key
  EFI_KEY_DATA key{};
  bool isPointer = false;
  PointerStep pointer{};
};

// False with a message (naming the offset) for a malformed script.
bool ParseKeyScript(std::string_view text, std::vector<KeyStep>* steps, std::string* error);

// A key as the console reports it: shift and toggle states always valid.
EFI_KEY_DATA MakeKey(UINT16 scan, CHAR16 unicode, UINT32 shiftBits = 0);

}  // namespace emu
