// The editor frame on a shell instance: the title line's name rule, the status line shown
// once, questions read from scripted keys, dispatch, the bottom-right cell and the name check.
#include <string>
#include <vector>

#include "emu/console/KeyScript.h"
#include "shell/commands/debug1/editors/EditorFrame.h"
#include "support/uefi/ImageContext.h"
#include "tests/shell/debug1/Debug1Fixture.h"

namespace {

using debug1test::Debug1Test;

// Calls the editor frame's functions directly against the emulated console and reads back what
// they drew, cell by cell. SetUp starts the frame with a title, a function key menu and a control
// key table, then puts the screen into a known state; TearDown ends the frame before the shell
// instance goes. Tests feed keys through a script, call the frame, and look at rows, colours and
// the global gEditorFrame, which the frame's functions share. The file name and pointer step tests
// need no console, so they stand outside the fixture.
class EditorFrameTest : public Debug1Test {
 protected:
  void SetUp() override {
    Debug1Test::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so this check keeps the
    // frame from being started on an instance that did not come up.
    if (HasFatalFailure()) return;
    EditorStartFailure failed;
    ASSERT_EQ(EditorFrameStart(u"UEFI EDIT", kMenu, kControls, &failed), EFI_SUCCESS);
    out_ = gImage.SystemTable->ConOut;
    // Cells the frame leaves alone must show 0x07, and tests also expect this attribute back after
    // the frame has drawn in its own colours.
    out_->SetAttribute(out_, 0x07);
    out_->ClearScreen(out_);
  }
  void TearDown() override {
    EditorFrameExit(0x07, out_->Mode->Mode);
    Debug1Test::TearDown();
  }
  // ASSERT_TRUE returns from this helper only: a script that does not parse marks the test failed,
  // but its caller carries on without the new keys.
  void Keys(const std::string& script) {
    std::vector<emu::KeyStep> steps;
    std::string error;
    ASSERT_TRUE(emu::ParseKeyScript(script, &steps, &error)) << error;
    emu::ConsoleKeyboard().SetScript(steps);
  }
  std::string Row(uint32_t row) { return emu::ConsoleScreen().RowText(row); }
  const emu::Cell& At(uint32_t column, uint32_t row) { return emu::ConsoleScreen().At(column, row); }
  std::string Input() { return shelltest::Narrow(gEditorFrame.InputText); }

  // Static because the tables below hold plain function pointers, which carry no object. The count
  // therefore outlives a test, and a test that reads it has to reset it first.
  static inline int ran_ = 0;
  static EFI_STATUS Count() {
    ++ran_;
    // An error on purpose: it lets a test tell the command's own status from the EFI_SUCCESS a
    // dispatcher returns itself.
    return EFI_DEVICE_ERROR;
  }
  // Entries are taken by position, F1 first, so F10 reaches the tenth. The entry with a null
  // command ends the menu, and F11 finds nothing.
  static constexpr FunctionKeyMenuEntry kMenu[] = {
      {1, 1, Count}, {1, 1, Count}, {1, 1, Count}, {1, 1, Count}, {1, 1, Count},
      {1, 1, Count}, {1, 1, Count}, {1, 1, Count}, {1, 1, Count}, {1, 1, Count}, {0, 0, nullptr}};
  // The index is the control code: slot 9 is Tab and slot 13 is Enter. Slots not listed are null
  // as well.
  static constexpr EditorCommand kControls[kControlKeySlots] = {
      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, Count, nullptr, nullptr, nullptr, Count};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out_ = nullptr;
};

TEST_F(EditorFrameTest, TitleLineNamesAndKinds) {
  const std::string twenty(20, 'n'), twentyOne = std::string(17, 'm') + "xyzw";
  // The names sit on both sides of the 20 character limit: 20 are shown whole, 21 become the first
  // 17 and three dots. A path is reduced to its last part. Offset and size appear in hex for the
  // disk buffer, and the memory buffer shows neither a name nor its modified state.
  struct Case {
    const char16_t* name;
    EditorBufferKind kind;
    BOOLEAN readOnly, modified;
    std::string shown;
  } cases[] = {
      {u"nnnnnnnnnnnnnnnnnnnn", kBufferAscii, FALSE, FALSE, "UEFI EDIT " + twenty + "        ASCII"},
      {u"mmmmmmmmmmmmmmmmmxyzw", kBufferUnicode, TRUE, TRUE,
       "UEFI EDIT " + std::string(17, 'm') + "...        UNICODE   ReadOnly   Modified"},
      {u"fs0:\\dir\\a.txt", kBufferAscii, FALSE, TRUE, "UEFI EDIT a.txt                       ASCII                Modified"},
      {u"disk", kBufferDisk, FALSE, FALSE, "UEFI EDIT disk                   Offset 10 | Size 2A"},
      {u"file", kBufferFile, FALSE, TRUE, "UEFI EDIT file                   Modified"},
      {nullptr, kBufferMemory, FALSE, TRUE, "UEFI EDIT"},
  };
  for (const Case& c : cases) {
    EditorTitleLine(reinterpret_cast<const CHAR16*>(c.name), c.kind, c.readOnly, c.modified, 80, 25, 0x10, 0x2A);
    EXPECT_EQ(Row(0), c.shown);
    EXPECT_EQ(At(79, 0).attr, 0x70);  // the whole row in title colours
  }
  EXPECT_EQ(out_->Mode->Attribute, 0x07);
}

TEST_F(EditorFrameTest, StatusIsShownForOneRefreshAndClearLineSparesTheLastCell) {
  EditorSetStatus(u"3 Lines Read");
  // EditorSetStatus arms a single refresh, so this call draws the message and uses it up.
  EditorStatusRefresh(FALSE, 25, 80, 1, 1, TRUE);
  EXPECT_EQ(Row(24), " 1,1       3 Lines Read                                    |INS|   Help: Ctrl-E");
  EXPECT_EQ(At(0, 24).attr, 0x70);
  // Printing in this cell would move the cursor past the end of the screen and scroll it.
  EXPECT_EQ(At(79, 24).attr, 0x07);  // the bottom-right cell is never written
  EXPECT_EQ(At(79, 24).ch, u' ');
  // Setting the flag by hand asks for a redraw without a new message: the position and OVR change,
  // and the old text is gone.
  gEditorFrame.StatusRefresh = TRUE;
  EditorStatusRefresh(FALSE, 25, 80, 2, 7, FALSE);
  EXPECT_EQ(Row(24), " 2,7                                                       |OVR|   Help: Ctrl-E");
  EditorSetStatus(u"x");
  // A row of UINTN(-1) leaves the position out, so the message follows the two leading blanks.
  EditorStatusRefresh(FALSE, 25, 80, UINTN(-1), 1, TRUE);
  EXPECT_EQ(Row(24).substr(0, 4), "  x ");
  EditorStatusRefresh(FALSE, 25, 80, 9, 9, TRUE);  // neither flag: nothing drawn
  EXPECT_EQ(Row(24).substr(0, 4), "  x ");
  EXPECT_EQ(emu::ConsoleScreen().Mode().CursorRow, 24);  // nothing scrolled
}

TEST_F(EditorFrameTest, QuestionsReadScriptedAnswers) {
  // A size above 1 reads a line that Enter ends, and further characters are dropped: 12345678 at
  // size 6 gives 123456. Size 1 is a selection that needs no Enter. Esc gives EFI_NOT_READY and an
  // empty answer even after digits were typed. The selection has to stay last, because the checks
  // after the loop use its row and its unread q.
  struct Case {
    const char16_t* question;
    UINTN size;
    std::string keys;
    EFI_STATUS result;
    std::string answer;
  } cases[] = {
      {u"Go To Line: ", 6, "{esc}", EFI_NOT_READY, ""},
      {u"Go To Line: ", 6, "12{esc}", EFI_NOT_READY, ""},
      {u"Go To Line: ", 6, "\n", EFI_SUCCESS, ""},
      {u"Go To Line: ", 6, "12{bs}3\n", EFI_SUCCESS, "13"},
      {u"Go To Line: ", 6, "12345678\n", EFI_SUCCESS, "123456"},
      {u"Go To Line: ", 6, "{bs}{tab}{f1}\x7f\n", EFI_SUCCESS, "\x7f"},
      {u"Find Next (Yes/No) ?", 1, "{bs}yq", EFI_SUCCESS, "y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    Keys(c.keys);
    ASSERT_EQ(EditorPromptSetText(reinterpret_cast<const CHAR16*>(c.question)), EFI_SUCCESS);
    ASSERT_EQ(EditorPromptSetSize(c.size), EFI_SUCCESS);
    EXPECT_EQ(EditorPromptRead(25, 80), c.result);
    EXPECT_EQ(Input(), c.answer);
  }
  // A selection is not echoed, and its first key ends it.
  EXPECT_EQ(Row(24), "Find Next (Yes/No) ?");
  EFI_INPUT_KEY next{};
  ASSERT_TRUE(EditorWaitKey(&next));
  EXPECT_EQ(next.UnicodeChar, u'q');  // left for the editor
  // A long answer shows its tail after the question.
  Keys(std::string(100, 'a') + "bcd\n");
  ASSERT_EQ(EditorPromptSetText(u"File to Save: [x]"), EFI_SUCCESS);
  // Larger than the 103 characters typed, so the answer is cut by the width of the row alone and
  // not by the size.
  ASSERT_EQ(EditorPromptSetSize(110), EFI_SUCCESS);
  EXPECT_EQ(EditorPromptRead(25, 80), EFI_SUCCESS);
  const std::string prompt = "File to Save: [x] ";
  // 79 cells are usable and the prompt takes 18, which leaves 61 for the answer: 58 times a, then
  // bcd.
  EXPECT_EQ(Row(24), prompt + std::string(79 - prompt.size() - 3, 'a') + "bcd");
  EXPECT_EQ(At(79, 24).ch, u' ');
  EXPECT_EQ(out_->Mode->Attribute, 0x07);
}

TEST_F(EditorFrameTest, KeysDispatchByPositionAndSlot) {
  ran_ = 0;
  EFI_INPUT_KEY f10{SCAN_F10, 0}, f11{SCAN_F11, 0};
  EXPECT_EQ(EditorDispatchFunctionKey(&f10), EFI_DEVICE_ERROR);
  EXPECT_EQ(ran_, 1);
  // Emptied first, so that the text checked below can only come from the F11 dispatch.
  EditorSetStatus(u"");
  EXPECT_EQ(EditorDispatchFunctionKey(&f11), EFI_SUCCESS);
  EXPECT_EQ(shelltest::Narrow(gEditorFrame.StatusText), "Unknown Command");
  // Tab and Enter are control codes: a command in their slots runs for them.
  EFI_STATUS result = EFI_SUCCESS;
  // The return value says whether a command was found, and the command's own status comes back
  // through result.
  for (CHAR16 c : {CHAR16(9), CHAR16(13)}) {
    EFI_INPUT_KEY key{0, c};
    EXPECT_EQ(EditorDispatchControlKey(&key, &result), EFI_SUCCESS);
    EXPECT_EQ(result, EFI_DEVICE_ERROR);
  }
  // One run from F10 and two from the control keys; F11 added none.
  EXPECT_EQ(ran_, 3);
  for (CHAR16 c : {CHAR16(1), CHAR16(27), CHAR16('a')}) {
    EFI_INPUT_KEY key{0, c};
    EXPECT_EQ(EditorDispatchControlKey(&key, &result), EFI_NOT_FOUND);
  }
}

TEST(EditorFrame, FileNames) {
  const std::u16string n255(255, u'n'), n256(256, u'n');
  // Only what follows the last backslash or colon is judged: a:b passes as b, while fs0: and a
  // path ending in a backslash leave an empty name and fail. The \x1f literal is split because the
  // b after it would otherwise be read as another hex digit.
  struct Case {
    std::u16string name;
    bool valid;
  } cases[] = {
      {u"a.txt", true},     {u"fs0:\\dir\\", false}, {u"a:b", true},        {u"fs0:", false},
      {u"d\\" + n255, true}, {u"d\\" + n256, false}, {u"a\"b", false},      {u"a*b", false},
      {u"a/b", false},      {u"a<b", false},        {u"a>b", false},       {u"a?b", false},
      {u"a|b", false},      {u"a\x1f" u"b", false}, {u"\\x\\y:z.c", true}, {u"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(EditorFileNameIsValid(reinterpret_cast<const CHAR16*>(c.name.c_str())) != FALSE, c.valid)
        << std::string(c.name.begin(), c.name.end()).substr(0, 20);
}

// The pointer's cells per movement: the remainder carries over, truncation is toward zero, an
// axis of resolution 0 moves nothing, and a long movement does not overflow.
TEST(EditorFrame, PointerSteps) {
  // At resolution 8 a cell takes 5 units of movement across 80 columns and 16 across 25 rows. A
  // movement of 7 over 80 columns thus gives one cell and leaves 2, and a later 3 would complete
  // the next. With resolution 0 the accumulator is cleared too, as the row starting at 9 shows.
  struct Case {
    INT32 accumulator, movement;
    UINTN cells;
    UINT64 resolution;
    // Wider than the movement, since the most negative INT32 at resolution 1 moves -3435973836
    // cells, which 32 bits cannot hold.
    INTN moved;
    INT32 rest;
  } cases[] = {
      {0, 10, 80, 8, 2, 0},       {0, 7, 80, 8, 1, 2},      {3, 2, 80, 8, 1, 0},
      {0, -7, 80, 8, -1, -2},     {0, 16, 25, 8, 1, 0},     {0, 15, 25, 8, 0, 15},
      {0, 5000, 80, 0, 0, 0},     {9, 1, 80, 0, 0, 0},      {0, 2000000000, 80, 8, 400000000, 0},
      {0, -2147483647 - 1, 80, 1, -3435973836LL, 0},      {0, 1, 80, 0x100000008ULL, 0, 1},
  };
  for (const Case& c : cases) {
    INT32 acc = c.accumulator;
    EXPECT_EQ(EditorPointerStep(&acc, c.movement, c.cells, c.resolution), c.moved) << c.movement;
    EXPECT_EQ(acc, c.rest) << c.movement;
  }
}

}  // namespace
