/*
 * Checks the pop-up box calls against an emulated 80 x 25 console by comparing the rows drawn, a
 * cell's attribute and the cursor state left behind; one test measures text widths without a
 * console. A test that draws calls Start first, which installs the consoles and sets out_, and
 * TearDown takes them away again. BoxRow and Border build the text a row should hold, and Row
 * reads the real one back from the screen.
 */
#include <gtest/gtest.h>

#include <string>

#include "emu/console/Console.h"
#include "support/hii/testing/HiiFixture.h"
#include "uefi/Protocol/SimpleTextOut.h"

namespace {

class PopUp : public uefitest::BenchTest {
 protected:
  // The key script goes in through the console options, so it has to be parsed before the consoles
  // are installed.
  void Start(const char* keys = "") {
    emu::ConsoleOptions options;
    std::string error;
    ASSERT_TRUE(emu::ParseKeyScript(keys, &options.keys, &error)) << error;
    ASSERT_EQ(emu::InstallConsoles(options), EFI_SUCCESS);
    out_ = emu::SystemTable()->ConOut;
  }
  void TearDown() override {
    // A test that never called Start has no consoles to remove. They go before the base fixture is
    // torn down.
    if (emu::ConsolesInstalled()) emu::RemoveConsoles();
    uefitest::BenchTest::TearDown();
  }
  std::string Row(uint32_t row) { return emu::ConsoleScreen().RowText(row); }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out_ = nullptr;
};

// A row of the box: Left, then Inner columns (text placed at Offset), then Right.
std::string BoxRow(size_t left, const char* l, size_t inner, const std::string& text, size_t offset, const char* r) {
  std::string row(left, ' ');
  row += l;
  // The right-hand fill makes the row exactly inner columns wide: Hello at offset 6 in 18 columns
  // leaves 18 - 6 - 5 = 7 spaces. The subtraction is unsigned, so offset plus text must not exceed
  // inner, and the size counts bytes, so the text must be ASCII.
  row += std::string(offset, ' ') + text + std::string(inner - offset - text.size(), ' ');
  return row + r;
}
std::string Border(size_t left, const char* l, size_t inner, const char* r) {
  std::string row(left, ' ');
  row += l;
  // The line character takes several bytes in UTF-8, so it is appended as a string, once per
  // column.
  for (size_t i = 0; i < inner; ++i) row += "─";
  return row + r;
}

TEST_F(PopUp, DrawsACentredFrameAndRestoresTheConsole) {
  Start();
  out_->SetAttribute(out_, 0x07);
  out_->SetCursorPosition(out_, 5, 3);
  out_->EnableCursor(out_, TRUE);
  ASSERT_EQ(ShowPopUpBox(0x17, nullptr, u"Hello", u"A longer line here", u"End", nullptr), EFI_SUCCESS);

  // 18 columns inside, centred on 80 x 25: left column 30, top row 9.
  EXPECT_EQ(Row(9), Border(30, "┌", 18, "┐"));
  // The odd column goes to the right: (18 - 5) / 2 gives offset 6 here, and (18 - 3) / 2 gives 7
  // for End.
  EXPECT_EQ(Row(10), BoxRow(30, "│", 18, "Hello", 6, "│"));
  EXPECT_EQ(Row(11), BoxRow(30, "│", 18, "A longer line here", 0, "│"));
  EXPECT_EQ(Row(12), BoxRow(30, "│", 18, "End", 7, "│"));
  EXPECT_EQ(Row(13), Border(30, "└", 18, "┘"));
  EXPECT_EQ(emu::ConsoleScreen().At(40, 11).attr, 0x17);
  const auto& mode = *out_->Mode;
  EXPECT_EQ(mode.CursorColumn, 5);
  EXPECT_EQ(mode.CursorRow, 3);
  EXPECT_EQ(mode.CursorVisible, TRUE);
  EXPECT_EQ(mode.Attribute, 0x07);
}

TEST_F(PopUp, ShowsAtMostRowsMinusThreeLines) {
  Start();
  std::u16string texts[30];
  const CHAR16* lines[30];
  for (int i = 0; i < 30; ++i) {
    std::string t = "line " + std::to_string(i + 1);
    texts[i] = std::u16string(t.begin(), t.end());
    // These pointers reach into texts, which must outlive the call. The fixed array never moves
    // its strings; a growing vector could, and short strings move their characters with them.
    lines[i] = texts[i].c_str();
  }
  ASSERT_EQ(ShowPopUpBoxOf(0x17, nullptr, lines, 30), EFI_SUCCESS);
  EXPECT_NE(Row(22).find("line 22"), std::string::npos);
  EXPECT_NE(Row(23).find("└"), std::string::npos);
  EXPECT_EQ(Row(24), "");
}

TEST_F(PopUp, CutsOnlyLinesWiderThanTheScreen) {
  Start();
  // Two border columns leave 78 of 80, so the first line just fits and the second is one too wide.
  // The cut line keeps 75 characters and three dots, again 78.
  std::u16string exact(78, u'x'), wider(79, u'y');
  ASSERT_EQ(ShowPopUpBox(0x17, nullptr, exact.c_str(), wider.c_str(), nullptr), EFI_SUCCESS);
  // 78 columns inside: the frame spans the whole 80-column row.
  EXPECT_EQ(Row(11), "│" + std::string(78, 'x') + "│");
  EXPECT_EQ(Row(12), "│" + std::string(75, 'y') + "...│");
}

TEST_F(PopUp, MarkerHeavyAndWideLinesStayInsideTheFrame) {
  Start();
  std::u16string markers;
  for (int i = 0; i < 300; ++i) markers += kWideMarker;
  for (int i = 0; i < 100; ++i) markers += u"\xFFF1\x4E2D\xFFF0";  // one wide glyph between markers
  // This line has just 51 characters but 100 columns, so a cut made by counting characters would
  // let it run through the frame.
  std::u16string wide = u"\xFFF1" + std::u16string(50, u'\x4E2D');
  ASSERT_EQ(ShowPopUpBox(0x17, nullptr, markers.c_str(), wide.c_str(), nullptr), EFI_SUCCESS);
  for (uint32_t row : {11u, 12u}) {
    EXPECT_EQ(emu::ConsoleScreen().At(0, row).ch, u'│');
    EXPECT_EQ(emu::ConsoleScreen().At(79, row).ch, u'│');
  }
  EXPECT_NE(Row(12).find("..."), std::string::npos);
}

TEST_F(PopUp, MeasuresWideGlyphsAtTwoColumns) {
  struct Case {
    const CHAR16* text;
    UINTN width;
  } cases[] = {
      {u"abc", 6},
      {u"\xFFF1\x4E2D\x4E2D\xFFF0x", 10},
      {u"\xFFF0\xFFF1", 0},
      {nullptr, 0},
  };
  // The width counts 2 for each narrow column, so a wide glyph adds 4: two of them and an x give 4
  // + 4 + 2 = 10. Markers add nothing.
  for (const auto& c : cases) EXPECT_EQ(WideDisplayWidth(c.text, FALSE, 0, nullptr), c.width);
  UINTN index = 99;
  // The limit is in columns: the first glyph reaches 2 and the second 4, so measuring ends with
  // both counted, 8 units, and the index of the second.
  EXPECT_EQ(WideDisplayWidth(u"\xFFF1\x4E2D\x4E2D\x4E2D", TRUE, 3, &index), 8u);  // stops at the glyph past 3
  EXPECT_EQ(index, 2u);
}

TEST_F(PopUp, WaitsForAScriptedKey) {
  Start("{wait 50}y");
  EFI_INPUT_KEY key{};
  ASSERT_EQ(ShowPopUpBox(0x17, &key, u"Press a key", nullptr), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'y');
}

TEST_F(PopUp, OutOfMemoryDrawsNothing) {
  Start();
  std::string before = emu::ConsoleScreen().Text();
  // With the next allocation failing, the call must give up before it touches the screen or the
  // attribute.
  emu::FailNthAllocation(1);
  EXPECT_EQ(ShowPopUpBox(0x17, nullptr, u"Hello", nullptr), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(emu::ConsoleScreen().Text(), before);
  EXPECT_EQ(out_->Mode->Attribute, 0x07);
}

}  // namespace
