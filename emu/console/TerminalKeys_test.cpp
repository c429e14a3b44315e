/*
 * Checks the decoder that turns terminal bytes into UEFI keys. A table of byte strings is decoded
 * with final set, and scan code, character and shift state are compared key by key. A second test
 * covers input cut in the middle of a sequence, where the number of bytes used tells the caller
 * what to keep for the next call.
 */
#include "emu/console/TerminalKeys.h"

#include <gtest/gtest.h>

#include <string>

namespace emu {
namespace {

// Expected in every shift state, even with no modifier held.
constexpr UINT32 V = EFI_SHIFT_STATE_VALID;

struct Want {
  UINT16 scan;
  CHAR16 unicode;
  UINT32 shift;
};

TEST(TerminalKeys, SequencesBecomeUefiKeys) {
  struct Case {
    std::string bytes;
    std::vector<Want> keys;
  };
  // The modifier parameter is one more than its bits: 5 - 1 = 4 is Ctrl, 2 - 1 = 1 is Shift.
  // Enter, Tab and Backspace are control codes too but come without Ctrl, unlike 0x03. An ESC
  // followed by another ESC is the Esc key, not Alt.
  const Case cases[] = {
      {"a\r\x7f\t", {{0, u'a', V}, {0, 0x0D, V}, {0, 0x08, V}, {0, 0x09, V}}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {{SCAN_UP, 0, V}, {SCAN_DOWN, 0, V}, {SCAN_RIGHT, 0, V}, {SCAN_LEFT, 0, V}}},
      {"\x1bOA\x1bOH\x1bOF", {{SCAN_UP, 0, V}, {SCAN_HOME, 0, V}, {SCAN_END, 0, V}}},  // application mode
      {"\x1b[H\x1b[F\x1b[1~\x1b[4~", {{SCAN_HOME, 0, V}, {SCAN_END, 0, V}, {SCAN_HOME, 0, V}, {SCAN_END, 0, V}}},
      {"\x1b[2~\x1b[3~\x1b[5~\x1b[6~",
       {{SCAN_INSERT, 0, V}, {SCAN_DELETE, 0, V}, {SCAN_PAGE_UP, 0, V}, {SCAN_PAGE_DOWN, 0, V}}},
      {"\x1bOP\x1bOS\x1b[15~\x1b[21~\x1b[24~",
       {{SCAN_F1, 0, V}, {SCAN_F4, 0, V}, {SCAN_F5, 0, V}, {SCAN_F10, 0, V}, {SCAN_F12, 0, V}}},
      {"\x1b[11~\x1b[[A\x1b[[E", {{SCAN_F1, 0, V}, {SCAN_F1, 0, V}, {SCAN_F5, 0, V}}},  // vt and Linux forms
      {"\x1b[1;5C\x1b[3;2~", {{SCAN_RIGHT, 0, V | EFI_LEFT_CONTROL_PRESSED}, {SCAN_DELETE, 0, V | EFI_LEFT_SHIFT_PRESSED}}},
      {"\x1b[Z", {{0, 0x09, V | EFI_LEFT_SHIFT_PRESSED}}},
      // A third parameter is read over and ignored.
      {"\x1b[1;5;7C\x1b[3;2;99999~",
       {{SCAN_RIGHT, 0, V | EFI_LEFT_CONTROL_PRESSED}, {SCAN_DELETE, 0, V | EFI_LEFT_SHIFT_PRESSED}}},
      {"\x03\x13", {{0, 0x03, V | EFI_LEFT_CONTROL_PRESSED}, {0, 0x13, V | EFI_LEFT_CONTROL_PRESSED}}},
      {"\x1bx", {{0, u'x', V | EFI_LEFT_ALT_PRESSED}}},
      {"\x1b\x1b", {{SCAN_ESC, 0, V}, {SCAN_ESC, 0, V}}},
      {"\xC3\xA9", {{0, 0x00E9, V}}},
      {"\x1b[99~z", {{0, u'z', V}}},  // a key without a UEFI code is dropped whole
  };
  for (const Case& c : cases) {
    std::vector<EFI_KEY_DATA> keys;
    EXPECT_EQ(DecodeTerminalKeys(c.bytes, true, &keys), c.bytes.size());
    // Stops here on a mismatch, since the loop below indexes both lists by the same count.
    ASSERT_EQ(keys.size(), c.keys.size()) << testing::PrintToString(c.bytes);
    for (size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(keys[i].Key.ScanCode, c.keys[i].scan) << testing::PrintToString(c.bytes) << " #" << i;
      EXPECT_EQ(keys[i].Key.UnicodeChar, c.keys[i].unicode) << testing::PrintToString(c.bytes) << " #" << i;
      EXPECT_EQ(keys[i].KeyState.KeyShiftState, c.keys[i].shift) << testing::PrintToString(c.bytes) << " #" << i;
    }
  }
}

TEST(TerminalKeys, IncompleteSequencesWaitUnlessFinal) {
  std::vector<EFI_KEY_DATA> keys;
  // Only the "a" is used; the five bytes from ESC on wait for their final byte.
  EXPECT_EQ(DecodeTerminalKeys("a\x1b[1;5", false, &keys), 1u);
  EXPECT_EQ(keys.size(), 1u);
  // The decoder appends to the list, so it is emptied between checks.
  keys.clear();
  EXPECT_EQ(DecodeTerminalKeys("\x1b", false, &keys), 0u);
  EXPECT_EQ(DecodeTerminalKeys("\x1b", true, &keys), 1u);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].Key.ScanCode, SCAN_ESC);
  keys.clear();
  // 0xE2 announces three bytes and only two are there.
  EXPECT_EQ(DecodeTerminalKeys("\xE2\x94", false, &keys), 0u);
}

}  // namespace
}  // namespace emu
