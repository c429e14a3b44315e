/*
 * Checks ParseKeyScript from script text to finished steps. Accepted scripts are compared with
 * expected keys and delays, including a wait at the end and pointer events mixed with keys;
 * refused ones must give a message with an offset and leave no steps.
 */
#include "emu/console/KeyScript.h"

#include <gtest/gtest.h>

namespace emu {
namespace {

// MakeKey sets this bit in every key, so each expected shift state includes it even with no
// modifier held.
constexpr UINT32 V = EFI_SHIFT_STATE_VALID;
constexpr UINT32 CTRL = EFI_LEFT_CONTROL_PRESSED;
constexpr UINT32 ALT = EFI_LEFT_ALT_PRESSED;
constexpr UINT32 SHIFT = EFI_LEFT_SHIFT_PRESSED;

struct Want {
  UINT16 scan;
  CHAR16 unicode;
  UINT32 shift;
  uint64_t delayMs;
};

TEST(KeyScript, Notation) {
  struct Case {
    const char* script;
    std::vector<Want> keys;
  };
  // The wait row shows that delays add up and are used once: b gets 250, and c gets 5 + 5 = 10
  // rather than 260.
  const Case cases[] = {
      {"ab", {{0, u'a', V, 0}, {0, u'b', V, 0}}},
      {"{enter}{esc}{tab}{bs}", {{0, 0x0D, V, 0}, {SCAN_ESC, 0, V, 0}, {0, 0x09, V, 0}, {0, 0x08, V, 0}}},
      {"{del}{ins}{up}{down}{left}{right}",
       {{SCAN_DELETE, 0, V, 0}, {SCAN_INSERT, 0, V, 0}, {SCAN_UP, 0, V, 0}, {SCAN_DOWN, 0, V, 0},
        {SCAN_LEFT, 0, V, 0}, {SCAN_RIGHT, 0, V, 0}}},
      {"{home}{end}{pgup}{pgdn}{F1}{f12}",
       {{SCAN_HOME, 0, V, 0}, {SCAN_END, 0, V, 0}, {SCAN_PAGE_UP, 0, V, 0}, {SCAN_PAGE_DOWN, 0, V, 0},
        {SCAN_F1, 0, V, 0}, {SCAN_F12, 0, V, 0}}},
      {"{ctrl-c}{ctrl-S}", {{0, 0x03, V | CTRL, 0}, {0, 0x13, V | CTRL, 0}}},
      {"{alt-x}{shift-tab}{shift-a}", {{0, u'x', V | ALT, 0}, {0, 0x09, V | SHIFT, 0}, {0, u'A', V | SHIFT, 0}}},
      {"{ctrl-alt-del}", {{SCAN_DELETE, 0, V | CTRL | ALT, 0}}},
      {"{{x}}", {{0, u'{', V, 0}, {0, u'x', V, 0}, {0, u'}', V, 0}}},
      {"a{wait 250}b{wait 5}{wait 5}c", {{0, u'a', V, 0}, {0, u'b', V, 250}, {0, u'c', V, 10}}},
      {"ls\r\nexit\n", {{0, u'l', V, 0}, {0, u's', V, 0}, {0, 0x0D, V, 0}, {0, u'e', V, 0}, {0, u'x', V, 0},
                        {0, u'i', V, 0}, {0, u't', V, 0}, {0, 0x0D, V, 0}}},
      {"\xC3\xA9\xE2\x94\x80", {{0, 0x00E9, V, 0}, {0, 0x2500, V, 0}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<KeyStep> steps;
    std::string error;
    ASSERT_TRUE(ParseKeyScript(c.script, &steps, &error)) << c.script << ": " << error;
    // This has to be fatal, because the loop below indexes c.keys by the step number.
    ASSERT_EQ(steps.size(), c.keys.size()) << c.script;
    for (size_t i = 0; i < steps.size(); ++i) {
      EXPECT_TRUE(steps[i].isKey);
      EXPECT_EQ(steps[i].key.Key.ScanCode, c.keys[i].scan) << c.script << " #" << i;
      EXPECT_EQ(steps[i].key.Key.UnicodeChar, c.keys[i].unicode) << c.script << " #" << i;
      EXPECT_EQ(steps[i].key.KeyState.KeyShiftState, c.keys[i].shift) << c.script << " #" << i;
      EXPECT_EQ(steps[i].key.KeyState.KeyToggleState, EFI_TOGGLE_STATE_VALID);
      EXPECT_EQ(steps[i].delayMs, c.keys[i].delayMs) << c.script << " #" << i;
    }
  }
}

TEST(KeyScript, TrailingWaitIsAPause) {
  std::vector<KeyStep> steps;
  std::string error;
  ASSERT_TRUE(ParseKeyScript("q{wait 1000}", &steps, &error));
  // The wait is not folded back into q; it follows as a second step that holds only the delay.
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_FALSE(steps[1].isKey);
  EXPECT_EQ(steps[1].delayMs, 1000u);
}

TEST(KeyScript, PointerEvents) {
  std::vector<KeyStep> steps;
  std::string error;
  ASSERT_TRUE(ParseKeyScript("a{wait 5}{mouse -2147483648 17}{mouse-down}{mouse-up}{mouse-rdown}{mouse-rup}b", &steps,
                             &error))
      << error;
  // Seven steps: a, the movement, four button events and b. The wait adds none, since the movement
  // takes its 5 ms.
  ASSERT_EQ(steps.size(), 7u);
  EXPECT_TRUE(steps[1].isPointer && !steps[1].isKey);
  EXPECT_EQ(steps[1].delayMs, 5u);
  // The lowest int32_t value, whose digits without the sign would be out of range.
  EXPECT_EQ(steps[1].pointer.dx, INT32_MIN);
  EXPECT_EQ(steps[1].pointer.dy, 17);
  EXPECT_EQ(steps[1].pointer.left, -1);
  // Expected buttons for steps 2 to 5. Each event sets one button and leaves the other at -1.
  const int8_t left[] = {1, 0, -1, -1}, right[] = {-1, -1, 1, 0};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(steps[2 + i].pointer.left, left[i]) << i;
    EXPECT_EQ(steps[2 + i].pointer.right, right[i]) << i;
  }
  EXPECT_TRUE(steps[6].isKey);
}

TEST(KeyScript, RefusesMalformedScripts) {
  // Each script fails for its own reason: {wait} lacks the space and number and so is read as a
  // key name, {x} has no modifier, \xC3 is cut short, the four-byte sequence lies outside the BMP,
  // and 2147483648 is one above INT32_MAX.
  for (const char* bad : {"{enter", "a}b", "{nosuchkey}", "{x}", "{wait}", "{wait 12a}", "{ctrl-}", "\xC3",
                          "\xF0\x9F\x98\x80", "{mouse 1}", "{mouse 1 x}", "{mouse 2147483648 0}", "{mouse-left}"}) {
    std::vector<KeyStep> steps;
    std::string error;
    EXPECT_FALSE(ParseKeyScript(bad, &steps, &error)) << bad;
    EXPECT_NE(error.find("offset"), std::string::npos) << bad;
    EXPECT_TRUE(steps.empty());
  }
}

}  // namespace
}  // namespace emu
