/*
 * Drives the text output protocol through its function pointers, as a client would, and checks the
 * results in three places: the returned status, the Mode record and the Screen's cells. A
 * recording sink stands behind the device to show what was passed on. The fixture wires up a new
 * screen, sink and device for each test, so no state carries over.
 */
#include "emu/console/TextOut.h"

#include <gtest/gtest.h>

namespace emu {
namespace {

// Joins the strings as they arrive, so boundaries between calls are lost; changes are only
// counted.
struct Recorder final : ConsoleSink {
  std::u16string written;
  int changes = 0;
  void Written(std::u16string_view t) override { written += t; }
  void Changed() override { ++changes; }
};

struct TextOutTest : ::testing::Test {
  void SetUp() override { InitTextOut(&dev, &screen, &sink); }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out() { return &dev.protocol; }
  Screen screen;
  Recorder sink;
  TextOutDevice dev{};
};

TEST_F(TextOutTest, QueryModeKnowsThreeModesAndRefusesOthers) {
  struct Case {
    UINTN mode;
    EFI_STATUS status;
    UINTN columns, rows;
  };
  // The refused rows carry zeros that are not compared. The largest UINTN checks that a huge
  // number is refused before it can index the mode table.
  const Case cases[] = {{0, EFI_SUCCESS, 80, 25}, {1, EFI_SUCCESS, 80, 50}, {2, EFI_SUCCESS, 100, 31},
                        {3, EFI_UNSUPPORTED, 0, 0}, {~UINTN(0), EFI_UNSUPPORTED, 0, 0}};
  for (const Case& c : cases) {
    UINTN columns = 0, rows = 0;
    EXPECT_EQ(out()->QueryMode(out(), c.mode, &columns, &rows), c.status) << c.mode;
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(columns, c.columns);
      EXPECT_EQ(rows, c.rows);
    }
  }
  EXPECT_EQ(out()->SetMode(out(), 3), EFI_UNSUPPORTED);
  EXPECT_EQ(out()->SetMode(out(), 1), EFI_SUCCESS);
  EXPECT_EQ(out()->Mode->Mode, 1);
  EXPECT_EQ(screen.Rows(), 50u);
}

TEST_F(TextOutTest, ModeFieldsFollowOutputAndCursorCalls) {
  ASSERT_EQ(out()->Mode, screen.ModeRecord());
  EXPECT_EQ(out()->Mode->MaxMode, 3);
  // After "abc" the cursor is at column 3; the carriage return takes it to column 0, the line feed
  // to row 1, and "de" to column 2.
  EXPECT_EQ(out()->OutputString(out(), u"abc\r\nde"), EFI_SUCCESS);
  EXPECT_EQ(out()->Mode->CursorColumn, 2);
  EXPECT_EQ(out()->Mode->CursorRow, 1);
  EXPECT_EQ(out()->SetCursorPosition(out(), 79, 24), EFI_SUCCESS);
  EXPECT_EQ(out()->SetCursorPosition(out(), 80, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(out()->SetCursorPosition(out(), 0, 25), EFI_UNSUPPORTED);
  // Still 79 from the accepted call: the two refused positions moved nothing.
  EXPECT_EQ(out()->Mode->CursorColumn, 79);
  EXPECT_EQ(out()->EnableCursor(out(), FALSE), EFI_SUCCESS);
  EXPECT_EQ(out()->Mode->CursorVisible, 0);
  EXPECT_EQ(sink.written, u"abc\r\nde");
  EXPECT_GT(sink.changes, 0);
}

TEST_F(TextOutTest, AttributesAboveEightBitsAreRefused) {
  // Yellow is 0x0E and blue 0x01, shifted left by four as background, which gives 0x1E.
  EXPECT_EQ(out()->SetAttribute(out(), EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE)), EFI_SUCCESS);
  EXPECT_EQ(out()->SetAttribute(out(), 0x100), EFI_UNSUPPORTED);
  EXPECT_EQ(out()->Mode->Attribute, 0x1E);
  out()->OutputString(out(), u"hi");
  EXPECT_EQ(screen.At(0, 0).attr, 0x1E);
  EXPECT_EQ(out()->ClearScreen(out()), EFI_SUCCESS);
  // This cell was never written, so its colour shows that clearing fills with the current
  // attribute.
  EXPECT_EQ(screen.At(10, 10).attr, 0x1E);
  EXPECT_EQ(screen.RowText(0), "");
  EXPECT_EQ(out()->Reset(out(), FALSE), EFI_SUCCESS);
  EXPECT_EQ(out()->Mode->Attribute, 0x07);
}

// The wide-glyph bit starts every string wide (two cells a glyph) and stays out of the cells'
// colours; a narrow marker inside the string ends it.
TEST_F(TextOutTest, WideGlyphBitStartsStringsWide) {
  EXPECT_EQ(out()->SetAttribute(out(), 0x80 | 0x1E), EFI_SUCCESS);
  EXPECT_EQ(out()->Mode->Attribute, 0x9E);
  // "a" takes cells 0 and 1, "b" cells 2 and 3, then the marker makes "c" narrow in cell 4,
  // leaving the cursor at 5. The literal is split because "c" would otherwise be read as another
  // hex digit.
  out()->OutputString(out(), u"ab\xFFF0" u"c");
  EXPECT_EQ(screen.At(0, 0).ch, u'a');
  EXPECT_TRUE(screen.At(1, 0).continuation);
  EXPECT_EQ(screen.At(2, 0).ch, u'b');
  EXPECT_EQ(screen.At(4, 0).ch, u'c');
  EXPECT_EQ(screen.At(4, 0).attr, 0x1E);
  EXPECT_EQ(out()->Mode->CursorColumn, 5);
  EXPECT_EQ(out()->SetAttribute(out(), 0x1E), EFI_SUCCESS);
  out()->OutputString(out(), u"d");
  EXPECT_EQ(out()->Mode->CursorColumn, 6);
}

TEST_F(TextOutTest, UnknownGlyphsAreSkippedAndReported) {
  EXPECT_EQ(out()->OutputString(out(), u"a\x0001" u"b"), EFI_WARN_UNKNOWN_GLYPH);
  // The skipped character takes no cell, so "b" follows "a" directly.
  EXPECT_EQ(screen.RowText(0), "ab");
  EXPECT_EQ(out()->TestString(out(), u"ok\r\n\x2500\xFFF1"), EFI_SUCCESS);
  EXPECT_EQ(out()->TestString(out(), u"bad\x0001"), EFI_UNSUPPORTED);
  EXPECT_EQ(out()->OutputString(out(), nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace emu
