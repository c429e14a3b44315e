/*
 * Drives the scroll-back console against an emulated firmware console and checks both the visible
 * screen and the stored history. Open boots the bench, creates the console and puts its TextOut in
 * the system table, so Print and Lines go through it. Row reads back what the firmware screen
 * shows, while HistoryRow reads what the console has kept. File-level flags, counters and queued
 * answers stand in for the running shell and reach the console through kServices.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "shell/console/ShellConsole.h"
#include "shell/console/testing/ConsoleFixture.h"
#include "support/print/Print.h"

namespace {

BOOLEAN gPageBreak = FALSE;
BOOLEAN gHalt = FALSE;
BOOLEAN gNoConsoleOut = FALSE;
int gAsked = 0;
int gBreaks = 0;
std::deque<PageBreakAnswer> gAnswers;

// Hands out the queued answers in order; once the queue is empty the answer is Continue, so a test
// queues only the answers that differ.
EFI_STATUS AskPageBreak(PageBreakAnswer* answer) {
  ++gAsked;
  *answer = gAnswers.empty() ? PageBreakContinue : gAnswers.front();
  if (!gAnswers.empty()) gAnswers.pop_front();
  return EFI_SUCCESS;
}
VOID SignalBreak() { ++gBreaks; }
BOOLEAN NoConsoleOut() { return gNoConsoleOut; }

constexpr ShellConsoleServices kServices = {&gPageBreak, &gHalt, NoConsoleOut, AskPageBreak, nullptr,
                                            SignalBreak,  nullptr, nullptr,     nullptr,      nullptr};

class Scrollback : public consoletest::ConsoleTest {
 protected:
  void Open(const char* script = "") {
    Start(script);
    // The globals outlive a single test, so what an earlier one left is cleared before the new
    // console can read it through kServices.
    gPageBreak = gHalt = gNoConsoleOut = FALSE;
    gAsked = gBreaks = 0;
    gAnswers.clear();
    ASSERT_EQ(ScrollbackConsoleCreate(st->ConOut, st->ConsoleOutHandle, &kServices, &console), EFI_SUCCESS);
    firmware = st->ConOut;
    st->ConOut = &console->TextOut;
  }
  void TearDown() override {
    // The console is null when a test never opened one or creation failed. ConOut must go back to
    // the firmware before the record holding TextOut is destroyed, and both must precede the base
    // TearDown, which counts outstanding allocations.
    if (console) {
      st->ConOut = firmware;
      ScrollbackConsoleDestroy(console);
    }
    ConsoleTest::TearDown();
  }
  void Lines(int from, int to) {
    for (int i = from; i <= to; ++i) {
      CHAR16 line[32];
      FormatWide(line, sizeof(line), u"line %d\r\n", i);
      Print(line);
    }
  }
  std::string HistoryRow(UINT64 row) {
    std::string text;
    for (UINT64 c = 0; c < console->Columns; ++c) {
      CHAR16 ch = HistoryCharAt(console, row, c);
      text += ch ? char(ch) : ' ';
    }
    // For a blank row find_last_not_of returns npos, and adding 1 wraps to 0, which gives an empty
    // string.
    return text.substr(0, text.find_last_not_of(' ') + 1);
  }
  ScrollbackConsole* console = nullptr;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* firmware = nullptr;
};

TEST_F(Scrollback, PageBreakAsksAfterAScreenAndQuitStopsOutput) {
  Open();
  gPageBreak = TRUE;
  Lines(1, 24);
  EXPECT_EQ(gAsked, 0);
  Print(u"line 25\r\n");
  EXPECT_EQ(gAsked, 1);
  EXPECT_EQ(console->LineCounter, 1u);

  gAnswers = {PageBreakQuit};
  // From 23, the line feed after "a" brings the count to 24 and the one after "b" raises the
  // question, which takes the queued Quit.
  console->LineCounter = 23;
  EXPECT_EQ(console->TextOut.OutputString(&console->TextOut, u"a\r\nb\r\n"), EFI_DEVICE_ERROR);
  EXPECT_EQ(gBreaks, 1);
  EXPECT_FALSE(console->OutputEnabled);
  // Output stays off after Quit: this call fails without asking, so gAsked remains 2.
  EXPECT_EQ(console->TextOut.OutputString(&console->TextOut, u"more\r\n"), EFI_DEVICE_ERROR);
  EXPECT_EQ(gAsked, 2);
}

TEST_F(Scrollback, ALineWiderThanTheScreenCountsTwiceAndTheFirmwareCursorIsLeftAlone) {
  Open();
  gPageBreak = TRUE;
  std::u16string wide(100, u'w');
  wide += u"\r\n";
  Print(wide.c_str());
  EXPECT_EQ(console->LineCounter, 2u);
  EXPECT_EQ(Row(0), std::string(80, 'w'));
  EXPECT_EQ(Row(1), std::string(20, 'w'));
  EXPECT_EQ(st->ConOut->Mode->CursorRow, 2);  // only the firmware console moved it
  EXPECT_EQ(HistoryRow(1), std::string(20, 'w'));
}

TEST_F(Scrollback, PagingMovesHalfAScreenAndComesBackToTheSameScreen) {
  Open();
  Lines(1, 10);
  ScrollbackPage(FALSE, console);
  EXPECT_EQ(console->ViewStartRow, 0u);  // nothing scrolled yet
  Lines(11, 49);
  st->ConOut->SetAttribute(st->ConOut, 0x1E);
  Print(u"yellow\r\n");
  st->ConOut->SetAttribute(st->ConOut, 0x07);
  Lines(51, 100);
  const emu::Screen before = emu::ConsoleScreen();
  // The 100 line feeds leave the cursor on the last of 75 history rows, so the 25-row screen
  // starts at row 50. Half a screen is 25 / 2 = 12 rows, which puts the first page back at 38.
  UINT64 current = console->CurrentStartRow;
  ASSERT_EQ(ScrollbackPage(FALSE, console), EFI_SUCCESS);
  EXPECT_EQ(console->ViewStartRow, current - 12);
  EXPECT_EQ(Row(0), HistoryRow(current - 12));
  ASSERT_EQ(ScrollbackPage(TRUE, console), EFI_SUCCESS);
  EXPECT_EQ(console->ViewStartRow, current);
  for (uint32_t r = 0; r < 25; ++r) {
    for (uint32_t c = 0; c < 80; ++c) {
      // The bottom-right cell is not compared: printing a character there would wrap and scroll
      // the screen.
      if (r == 24 && c == 79) continue;
      ASSERT_EQ(emu::ConsoleScreen().At(c, r), before.At(c, r)) << c << "," << r;
    }
  }
  EXPECT_EQ(st->ConOut->Mode->CursorRow, before.Mode().CursorRow);

  // All the way back to the oldest row kept (line 27); the yellow line keeps its colour.
  for (int i = 0; i < 5; ++i) ScrollbackPage(FALSE, console);
  // The view moves 50, 38, 26, 14, 2 and then 0, the last step being cut short at the oldest row.
  EXPECT_EQ(console->ViewStartRow, 0u);
  EXPECT_EQ(Row(0), "line 27");
  EXPECT_EQ(Row(23), "yellow");
  EXPECT_EQ(emu::ConsoleScreen().At(0, 23).attr, 0x1E);
  EXPECT_EQ(emu::ConsoleScreen().At(0, 22).attr, 0x07);
}

TEST_F(Scrollback, AFullHistoryDropsItsOldestRows) {
  Open();
  Lines(1, 100);  // 75 rows kept: the cursor stays on the last one after 74 line feeds
  EXPECT_EQ(HistoryRow(0), "line 27");
  EXPECT_EQ(HistoryRow(73), "line 100");
  EXPECT_EQ(HistoryRow(74), "");
  Lines(101, 10100);  // each further line costs one row, and the picture stays right
  // 74 text rows sit above the empty cursor row, so the oldest is 10100 - 73 = 10027.
  EXPECT_EQ(HistoryRow(0), "line 10027");
  EXPECT_EQ(HistoryRow(73), "line 10100");
  EXPECT_EQ(console->CurrentStartRow, 50u);
}

TEST_F(Scrollback, CtrlSHaltsUntilAnotherKey) {
  Open("{ctrl-s}x");
  gHalt = TRUE;
  // The halt flag is set by hand, as the key notification would do. Print returns only because "x"
  // is queued behind Ctrl-S to end the halt.
  Print(u"after\r\n");
  EXPECT_FALSE(gHalt);
  EXPECT_EQ(emu::ConsoleKeyboard().Queued(), 0u);
  EFI_INPUT_KEY key{};
  EXPECT_EQ(st->ConIn->ReadKeyStroke(st->ConIn, &key), EFI_NOT_READY);  // both keys were taken
  EXPECT_EQ(Row(0), "after");
}

TEST_F(Scrollback, PlacedTextIsNotHaltedAndKeepsTheKey) {
  Open("{ctrl-s}");
  gHalt = TRUE;
  ASSERT_EQ(console->TextOut.SetCursorPosition(&console->TextOut, 3, 2), EFI_SUCCESS);
  // Setting the cursor position first marks this as placed text: the halt flag is dropped without
  // waiting, and Ctrl-S stays queued for the reader below.
  Print(u"drawn");
  EXPECT_FALSE(gHalt);
  UINTN index = 0;
  EFI_INPUT_KEY key{};
  ASSERT_EQ(st->BootServices->WaitForEvent(1, &st->ConIn->WaitForKey, &index), EFI_SUCCESS);
  ASSERT_EQ(st->ConIn->ReadKeyStroke(st->ConIn, &key), EFI_SUCCESS);  // the program's own key
  EXPECT_EQ(key.UnicodeChar, 0x13);
  EXPECT_EQ(Row(2), "   drawn");
}

TEST_F(Scrollback, ModeChangesAndResetClearTheHistoryAndNoConsoleOutRefuses) {
  Open();
  Lines(1, 40);
  ASSERT_EQ(console->TextOut.SetMode(&console->TextOut, 1), EFI_SUCCESS);
  EXPECT_EQ(console->Rows, 50u);
  EXPECT_EQ(console->CurrentStartRow, 0u);
  EXPECT_EQ(HistoryRow(0), "");
  Lines(1, 60);
  ASSERT_EQ(console->TextOut.Reset(&console->TextOut, TRUE), EFI_SUCCESS);
  EXPECT_EQ(console->CurrentStartRow, 0u);
  EXPECT_EQ(HistoryRow(0), "");

  // A plain reset keeps the screen's place in the history: what follows it pages back and
  // forth like any other output.
  Lines(1, 60);
  ASSERT_EQ(console->TextOut.Reset(&console->TextOut, FALSE), EFI_SUCCESS);
  ASSERT_GT(console->CurrentStartRow, 0u);
  Lines(1, 5);
  EXPECT_EQ(HistoryRow(console->CurrentStartRow + 4), "line 5");
  // Paging back and forth redraws the screen from the history, so rows stored at the wrong place
  // would show up here.
  ScrollbackPage(FALSE, console);
  ScrollbackPage(TRUE, console);
  EXPECT_EQ(Row(0), "line 1");
  EXPECT_EQ(Row(4), "line 5");

  gNoConsoleOut = TRUE;
  EXPECT_EQ(console->TextOut.OutputString(&console->TextOut, u"x"), EFI_UNSUPPORTED);
  EXPECT_EQ(console->TextOut.ClearScreen(&console->TextOut), EFI_UNSUPPORTED);
  EXPECT_EQ(console->TextOut.SetCursorPosition(&console->TextOut, 1, 1), EFI_UNSUPPORTED);
  EXPECT_EQ(ScrollbackFromTextOut(&console->TextOut), console);
}

TEST_F(Scrollback, CreationFailsCleanlyWithoutMemory) {
  Start("");
  ScrollbackConsole* failed = nullptr;
  // Start is used instead of Open, which asserts success. With the second allocation failing, the
  // first has to be given back, and the base TearDown's allocation count checks that.
  emu::FailNthAllocation(2);
  EXPECT_EQ(ScrollbackConsoleCreate(st->ConOut, st->ConsoleOutHandle, &kServices, &failed), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(failed, nullptr);
}

}  // namespace
