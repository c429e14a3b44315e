/*
 * Turns a key script into a list of timed key and pointer steps in one left-to-right pass.
 * ParseKeyScript consumes literal characters itself and offers the inside of each {...} to the
 * wait, pointer and key parsers in that order, until one accepts it. A wait adds no step at once:
 * its time collects in pendingDelay and goes into the next key or pointer step. Malformed input
 * stops the pass, empties the list and reports a byte offset.
 */
#include "emu/console/KeyScript.h"

#include "emu/console/Screen.h"

namespace emu {
namespace {

struct NamedKey {
  std::string_view name;
  UINT16 scan;
  CHAR16 unicode;
};
// Each entry sets either the scan code or the character and leaves the other zero. Names are
// matched without regard to case, so {F1} works like {f1}.
constexpr NamedKey kNamedKeys[] = {
    {"enter", SCAN_NULL, CHAR_CARRIAGE_RETURN}, {"esc", SCAN_ESC, 0},      {"tab", SCAN_NULL, CHAR_TAB},
    {"bs", SCAN_NULL, CHAR_BACKSPACE},          {"space", SCAN_NULL, u' '}, {"del", SCAN_DELETE, 0},
    {"ins", SCAN_INSERT, 0},                    {"up", SCAN_UP, 0},        {"down", SCAN_DOWN, 0},
    {"left", SCAN_LEFT, 0},                     {"right", SCAN_RIGHT, 0},  {"home", SCAN_HOME, 0},
    {"end", SCAN_END, 0},                       {"pgup", SCAN_PAGE_UP, 0}, {"pgdn", SCAN_PAGE_DOWN, 0},
    {"f1", SCAN_F1, 0},                         {"f2", SCAN_F2, 0},        {"f3", SCAN_F3, 0},
    {"f4", SCAN_F4, 0},                         {"f5", SCAN_F5, 0},        {"f6", SCAN_F6, 0},
    {"f7", SCAN_F7, 0},                         {"f8", SCAN_F8, 0},        {"f9", SCAN_F9, 0},
    {"f10", SCAN_F10, 0},                       {"f11", SCAN_F11, 0},      {"f12", SCAN_F12, 0},
};

struct Modifier {
  std::string_view prefix;
  UINT32 bit;
};
constexpr Modifier kModifiers[] = {
    {"ctrl-", EFI_LEFT_CONTROL_PRESSED}, {"alt-", EFI_LEFT_ALT_PRESSED}, {"shift-", EFI_LEFT_SHIFT_PRESSED}};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Only ASCII letters are folded; other bytes have to match exactly.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && SameName(s.substr(0, prefix.size()), prefix);
}

// The inside of one {...}: modifiers, then a key name or a single character.
bool ParseBraced(std::string_view body, EFI_KEY_DATA* key) {
  UINT32 shift = 0;
  // Modifiers may come in any order, so passes over the table repeat until one strips nothing.
  // With alt-ctrl-c the first pass takes alt- and the second ctrl-, leaving c.
  for (bool more = true; more;) {
    more = false;
    for (const Modifier& m : kModifiers) {
      // The strict > keeps at least one character after the prefix: for {ctrl-} nothing is
      // stripped, shift stays 0 and the body is refused below.
      if (body.size() > m.prefix.size() && StartsWith(body, m.prefix)) {
        shift |= m.bit;
        body.remove_prefix(m.prefix.size());
        more = true;
      }
    }
  }
  for (const NamedKey& k : kNamedKeys) {
    if (SameName(body, k.name)) {
      *key = MakeKey(k.scan, k.unicode, shift);
      return true;
    }
  }
  std::u16string chars = FromUtf8(body);
  // A single character counts only with a modifier, so {alt-x} is a key and {x} an error.
  if (chars.size() != 1 || chars[0] == 0xFFFD || shift == 0) return false;
  CHAR16 c = chars[0];
  // Ctrl wins over Shift for letters: c is 0x63 and S is 0x53, and their low five bits give 0x03
  // and 0x13. The modifier bits stay in the key state either way.
  if ((shift & EFI_LEFT_CONTROL_PRESSED) && ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')))
    c = CHAR16(c & 0x1F);
  else if ((shift & EFI_LEFT_SHIFT_PRESSED) && c >= u'a' && c <= u'z')
    c = CHAR16(c - u'a' + u'A');
  *key = MakeKey(SCAN_NULL, c, shift);
  return true;
}

bool ParseWait(std::string_view body, uint64_t* ms) {
  if (!StartsWith(body, "wait ")) return false;
  body.remove_prefix(5);
  // At most nine digits, so one wait ends at 999999999 ms and v cannot overflow.
  if (body.empty() || body.size() > 9) return false;
  uint64_t v = 0;
  for (char c : body) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  *ms = v;
  return true;
}

bool ParseSigned(std::string_view text, int32_t* value) {
  bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  // Ten digits are enough for both ends of int32_t and cannot overflow the int64_t sum. The range
  // test follows the sign, so -2147483648 passes and 2147483648 does not.
  if (text.empty() || text.size() > 10) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  *value = int32_t(v);
  return true;
}

// Buttons the event does not name stay at -1. On failure p may be partly filled (DX read, DY
// refused), so use it only after true.
bool ParsePointer(std::string_view body, PointerStep* p) {
  *p = PointerStep{};
  if (SameName(body, "mouse-down")) p->left = 1;
  else if (SameName(body, "mouse-up")) p->left = 0;
  else if (SameName(body, "mouse-rdown")) p->right = 1;
  else if (SameName(body, "mouse-rup")) p->right = 0;
  else {
    if (!StartsWith(body, "mouse ")) return false;
    body.remove_prefix(6);
    // The split is at the first space; a second one lands in the DY text, where ParseSigned
    // refuses it.
    size_t space = body.find(' ');
    if (space == std::string_view::npos) return false;
    return ParseSigned(body.substr(0, space), &p->dx) && ParseSigned(body.substr(space + 1), &p->dy);
  }
  return true;
}

}  // namespace

EFI_KEY_DATA MakeKey(UINT16 scan, CHAR16 unicode, UINT32 shiftBits) {
  EFI_KEY_DATA k{};
  k.Key.ScanCode = scan;
  k.Key.UnicodeChar = unicode;
  k.KeyState.KeyShiftState = EFI_SHIFT_STATE_VALID | shiftBits;
  k.KeyState.KeyToggleState = EFI_TOGGLE_STATE_VALID;
  return k;
}

bool ParseKeyScript(std::string_view text, std::vector<KeyStep>* steps, std::string* error) {
  steps->clear();
  uint64_t pendingDelay = 0;
  // Clearing the steps here keeps a half-parsed script from reaching the caller.
  auto fail = [&](size_t at, const char* what) {
    *error = std::string(what) + " at offset " + std::to_string(at);
    steps->clear();
    return false;
  };
  auto push = [&](const EFI_KEY_DATA& key) {
    steps->push_back(KeyStep{true, pendingDelay, key});
    pendingDelay = 0;
  };
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    // Doubled braces have to be tested before single ones, or {{ would open a key name. {{x}}
    // types {, x and }.
    if (c == '{' && i + 1 < text.size() && text[i + 1] == '{') {
      push(MakeKey(SCAN_NULL, u'{'));
      i += 2;
    } else if (c == '}' && i + 1 < text.size() && text[i + 1] == '}') {
      push(MakeKey(SCAN_NULL, u'}'));
      i += 2;
    } else if (c == '{') {
      size_t close = text.find('}', i + 1);
      if (close == std::string_view::npos) return fail(i, "unclosed '{'");
      std::string_view body = text.substr(i + 1, close - i - 1);
      uint64_t ms = 0;
      EFI_KEY_DATA key{};
      PointerStep pointer;
      // A body that one parser refuses falls through to the next, so {wait 12a} ends up reported
      // as an unknown key.
      if (ParseWait(body, &ms)) {
        pendingDelay += ms;
      } else if (ParsePointer(body, &pointer)) {
        KeyStep step{false, pendingDelay, {}};
        step.isPointer = true;
        step.pointer = pointer;
        steps->push_back(step);
        pendingDelay = 0;
      } else if (ParseBraced(body, &key)) {
        push(key);
      } else {
        return fail(i, ("unknown key {" + std::string(body) + "}").c_str());
      }
      i = close + 1;
    } else if (c == '}') {
      return fail(i, "stray '}' (write '}}')");
    } else if (c == '\r') {
      ++i;
    } else if (c == '\n') {
      push(MakeKey(SCAN_NULL, CHAR_CARRIAGE_RETURN));
      ++i;
    } else {
      // One UTF-8 sequence.
      size_t len = 1;
      uint8_t b = uint8_t(c);
      if ((b & 0xE0) == 0xC0) len = 2;
      else if ((b & 0xF0) == 0xE0) len = 3;
      else if ((b & 0xF8) == 0xF0) len = 4;
      // A stray continuation byte keeps length 1 and decodes to U+FFFD; a sequence broken by
      // another character can give two units. Both fail the test below, as does U+FFFD written in
      // the script itself.
      std::u16string chars = FromUtf8(text.substr(i, len));
      if (chars.size() != 1 || chars[0] == 0xFFFD) return fail(i, "not a UTF-8 character in the BMP");
      push(MakeKey(SCAN_NULL, chars[0]));
      i += len;
    }
  }
  // No later step can carry this delay, so it becomes a pause of its own. A closing {wait 0}
  // leaves no step.
  if (pendingDelay) steps->push_back(KeyStep{false, pendingDelay, {}});
  return true;
}

}  // namespace emu
