/*
 * Pins down how the text screen places characters, wraps, scrolls and colours them, and how text
 * is converted to and from UTF-8. Each Screen test starts from a fresh 80x25 screen, writes UTF-16
 * text and reads the outcome back as row text, single cells or the cursor in Mode().
 */
#include "emu/console/Screen.h"

#include <gtest/gtest.h>

namespace emu {
namespace {

std::u16string Repeat(char16_t c, size_t n) { return std::u16string(n, c); }

TEST(Screen, WrapsAtTheLastColumnAtOnce) {
  Screen s;
  // The wrap happens with the 80th character, not with the 81st: the cursor is already at column 0
  // of row 1, so "yz" starts there.
  EXPECT_TRUE(s.Write(Repeat(u'x', 80)));
  EXPECT_EQ(s.Mode().CursorColumn, 0);
  EXPECT_EQ(s.Mode().CursorRow, 1);
  EXPECT_EQ(s.RowText(0), std::string(80, 'x'));
  s.Write(u"yz");
  EXPECT_EQ(s.RowText(1), "yz");
}

TEST(Screen, ScrollsAtTheLastRowWithTheCurrentAttribute) {
  Screen s;
  // Writes "LA" to "LY". The 25th line feed comes on row 24 and scrolls once, so "LA" is lost,
  // "LY" ends on row 23 and row 24 is blank.
  for (int i = 0; i < 25; ++i) s.Write(u"L" + std::u16string(1, char16_t(u'A' + i)) + u"\r\n");
  EXPECT_EQ(s.RowText(0), "LB");
  EXPECT_EQ(s.RowText(23), "LY");
  EXPECT_EQ(s.RowText(24), "");
  EXPECT_EQ(s.Mode().CursorRow, 24);

  // Filling the bottom-right cell scrolls, as a real console does.
  s.SetAttribute(0x1F);
  s.SetCursor(79, 24);
  // The glyph is found one row up because its wrap scrolls the screen; the row that comes in takes
  // the current attribute, 0x1F.
  s.Write(u"Z");
  EXPECT_EQ(s.At(79, 23).ch, u'Z');
  EXPECT_EQ(s.At(79, 23).attr, 0x1F);
  EXPECT_EQ(s.At(0, 24).attr, 0x1F);
  EXPECT_EQ(s.Mode().CursorColumn, 0);
  EXPECT_EQ(s.Mode().CursorRow, 24);
}

TEST(Screen, KeepsEachCellsAttribute) {
  Screen s;
  s.Write(u"a");
  s.SetAttribute(0x1E);
  s.Write(u"bc");
  EXPECT_EQ(s.At(0, 0).attr, 0x07);
  EXPECT_EQ(s.At(1, 0).attr, 0x1E);
  EXPECT_EQ(s.At(2, 0).attr, 0x1E);
  // A cell not yet written keeps its old attribute: SetAttribute affects later output only.
  EXPECT_EQ(s.At(3, 0).attr, 0x07);
  s.Clear();
  EXPECT_EQ(s.At(40, 10).attr, 0x1E);  // cleared to the current colours
  EXPECT_EQ(s.Mode().CursorColumn, 0);
}

TEST(Screen, ControlsMarkersAndUnknownGlyphs) {
  struct Case {
    std::u16string text;
    const char* row;
    int column;
    bool allShown;
  };
  // Column is where the cursor ends: in the marker case a takes 1, the wide b 2 and c 1, giving 4.
  // Literals are split where a following b or c would be read as another hex digit of the escape.
  // Characters that can't be shown take no column and make Write return false.
  const Case cases[] = {
      {u"ab\bc", "ac", 2, true},
      {u"\bx", "x", 1, true},  // BS at column 0 stays
      {u"abc\rX", "Xbc", 1, true},
      {u"a\xFFF1" u"b\xFFF0" u"c", "abc", 4, true},  // markers take no column, wide glyphs two
      {u"\x2554\x2550\x2557\x2588\x2191", "\u2554\u2550\u2557\u2588\u2191", 5, true},
      {u"a\x01" u"b\x7F" u"c", "abc", 3, false},
      {u"\xD800z", "z", 1, false},
  };
  for (const Case& c : cases) {
    Screen s;
    EXPECT_EQ(s.Write(c.text), c.allShown) << c.row;
    EXPECT_EQ(s.RowText(0), c.row);
    EXPECT_EQ(s.Mode().CursorColumn, c.column) << c.row;
  }
}

TEST(Screen, WideGlyphWrapsWhenOnlyOneColumnIsLeft) {
  Screen s;
  s.SetCursor(79, 0);
  s.Write(u"\xFFF1W");
  EXPECT_EQ(s.At(0, 1).ch, u'W');
  EXPECT_TRUE(s.At(1, 1).continuation);
  EXPECT_EQ(s.Mode().CursorColumn, 2);
}

TEST(Screen, ModesAndCursorBounds) {
  Screen s;
  EXPECT_TRUE(s.SetMode(2));
  EXPECT_EQ(s.Columns(), 100u);
  EXPECT_EQ(s.Rows(), 31u);
  EXPECT_EQ(s.Mode().Mode, 2);
  EXPECT_EQ(s.Mode().MaxMode, 3);
  // Mode numbers run from 0 to MaxMode - 1, and a refused mode leaves the size as it was.
  EXPECT_FALSE(s.SetMode(3));
  EXPECT_EQ(s.Columns(), 100u);
  EXPECT_TRUE(s.SetCursor(99, 30));
  EXPECT_FALSE(s.SetCursor(100, 0));
  EXPECT_FALSE(s.SetCursor(0, 31));
  // Neither refused call moved the cursor from column 99.
  EXPECT_EQ(s.Mode().CursorColumn, 99);
}

TEST(Screen, TextTrimsTrailingBlanksOneLinePerRow) {
  Screen s;
  s.Write(u"  hello   \r\n\r\n x\x00e9 ");
  std::string text = s.Text();
  // Leading blanks stay and empty rows still give a newline, so the whole text has 25.
  const std::string top = "  hello\n\n x\xC3\xA9\n\n\n";
  EXPECT_EQ(text.substr(0, top.size()), top);
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 25u);
}

TEST(Utf8, RoundTripsAndReplacesWhatIsNotBmpText) {
  EXPECT_EQ(FromUtf8("a\xC3\xA9\xE2\x94\x80"), u"a\x00e9\x2500");
  EXPECT_EQ(ToUtf8(u"a\x00e9\x2500"), "a\xC3\xA9\xE2\x94\x80");
  // Four bytes make one character here, so one replacement is expected, not four.
  EXPECT_EQ(FromUtf8("\xF0\x9F\x98\x80"), u"\xFFFD");  // outside the BMP
  EXPECT_EQ(FromUtf8("\xC3"), u"\xFFFD");              // cut short
}

}  // namespace
}  // namespace emu
