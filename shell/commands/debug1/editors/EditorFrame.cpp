// The editors' shared frame; see EditorFrame.h.
#include "shell/commands/debug1/editors/EditorFrame.h"

#include "shell/commands/debug1/Debug1.h"
#include "support/base/Memory.h"
#include "support/base/String.h"
#include "support/hii/HiiLib.h"
#include "support/uefi/ImageContext.h"
#include "support/uefi/Pool.h"
#include "uefi/Protocol/SimpleTextIn.h"
#include "uefi/Protocol/SimpleTextOut.h"

// Draws the title, status, prompt and help text of a full-screen editor on ConOut and routes keys
// to the editor's handlers. The state lives in the one gEditorFrame, which owns its text and menu
// copies, while ControlKeys only points at the caller's table. EditorFrameStart comes before the
// other calls and EditorFrameExit ends the run. EditorAsk and EditorAskChoice write their question
// over the status row and set StatusRefresh, so that the next EditorStatusRefresh paints the row
// again.
EditorFrame gEditorFrame;

namespace {

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Out() { return gImage.SystemTable->ConOut; }
// Without a Mode record the answer is 0x07, light grey on black.
UINTN Attribute() { return Out()->Mode != nullptr ? UINTN(Out()->Mode->Attribute) : 0x07; }

// A pool copy made by format; NULL on failure.
CHAR16* Copy(const CHAR16* Format, const CHAR16* Text) { return FormatAppend(nullptr, Format, Text); }

}  // namespace

// Column and Row count from 0 here, unlike the row of EditorClearLine. The text is formatted into
// a fixed buffer whose size is passed in bytes.
VOID EFIAPI EditorPrintAt(UINTN Column, UINTN Row, const CHAR16* Format, ...) {
  CHAR16 text[512];
  PrintVaList args;
  PRINT_VA_START(args, Format);
  FormatWideArgs(text, sizeof(text), Format, args);
  PRINT_VA_END(args);
  Out()->SetCursorPosition(Out(), Column, Row);
  Out()->OutputString(Out(), text);
}

VOID EditorCursorAt(UINTN Column, UINTN Row) { Out()->SetCursorPosition(Out(), Column, Row); }
VOID EditorShowCursor(BOOLEAN Visible) { Out()->EnableCursor(Out(), Visible); }

// Row counts from 1 and 0 is taken as 1; LastRow is the screen's row count. The blanks go out in
// pieces of at most 199, in whatever attribute is set at the time, so callers choose the colours
// first. A width of 250 gives one piece of 199 at column 0 and one of 51 at column 199.
VOID EditorClearLine(UINTN Row, UINTN Width, UINTN LastRow) {
  if (Row == 0) Row = 1;
  CHAR16 blanks[200];
  MemFill16(blanks, 199 * sizeof(CHAR16), u' ');
  blanks[199] = 0;
  // The screen's bottom-right cell is never written: the console would scroll.
  UINTN cover = Row == LastRow && Width > 0 ? Width - 1 : Width;
  for (UINTN at = 0; at < cover; at += 199) {
    UINTN n = cover - at < 199 ? cover - at : 199;
    blanks[n] = 0;
    Out()->SetCursorPosition(Out(), at, Row - 1);
    Out()->OutputString(Out(), blanks);
    // The terminator is turned back into a blank, or a later, longer piece would end early.
    blanks[n] = u' ';
  }
}

// The old title is freed before the copy is made, so Title must not point into it. Copying through
// "%s" keeps percent signs in the text from being read as formats. After a failed copy the field
// is NULL, which EditorTitleLine draws as an empty title.
EFI_STATUS EditorTitleSet(const CHAR16* Title) {
  PoolFree(gEditorFrame.Title);
  gEditorFrame.Title = Copy(u"%s", Title);
  return gEditorFrame.Title != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS EditorTitleLine(const CHAR16* Name, EditorBufferKind Kind, BOOLEAN ReadOnly, BOOLEAN Modified,
                           UINTN Columns, UINTN Rows, UINTN Offset, UINTN Size) {
  UINTN old = Attribute();
  Out()->SetAttribute(Out(), EditorTitleColours(old));
  EditorClearLine(1, Columns, Rows);
  EditorPrintAt(0, 0, u"%s ", gEditorFrame.Title != nullptr ? gEditorFrame.Title : u"");
  if (Name != nullptr) {
    const CHAR16* part = Name;
    for (const CHAR16* p = Name; *p != 0; ++p)
      if (*p == u'\\') part = p + 1;
    UINTN length = WideLength(part);
    // Both branches fill 23 cells, so what follows starts in the same column for every name: up to
    // 20 characters padded to 20 plus 3 blanks, or the first 17 characters, three dots and 3
    // blanks. The 23 characters and their terminator fill shown exactly.
    if (length <= 20) {
      Out()->OutputString(Out(), const_cast<CHAR16*>(part));
      for (UINTN i = length; i < 20; ++i) Out()->OutputString(Out(), const_cast<CHAR16*>(u" "));
      Out()->OutputString(Out(), const_cast<CHAR16*>(u"   "));
    } else {
      CHAR16 shown[24];
      MemCopy(shown, part, 17 * sizeof(CHAR16));
      WideCopyBounded(shown + 17, sizeof(shown) - 17 * sizeof(CHAR16), u"...   ");
      Out()->OutputString(Out(), shown);
    }
    switch (Kind) {
      case kBufferAscii:
      case kBufferUnicode:
        Out()->OutputString(Out(), const_cast<CHAR16*>(Kind == kBufferAscii ? u"     ASCII     " : u"     UNICODE   "));
        Out()->OutputString(Out(), const_cast<CHAR16*>(ReadOnly ? u"ReadOnly   " : u"           "));
        break;
      case kBufferDisk:
      case kBufferMemory: {
        CHAR16 text[64];
        FormatWide(text, sizeof(text), u"Offset %X | Size %X", Offset, Size);
        Out()->OutputString(Out(), text);
        break;
      }
      default:
        break;
    }
    if (Modified) Out()->OutputString(Out(), const_cast<CHAR16*>(u"Modified"));
  }
  Out()->SetAttribute(Out(), old);
  return EFI_SUCCESS;
}

VOID EditorTitleRelease() {
  PoolFree(gEditorFrame.Title);
  gEditorFrame.Title = nullptr;
}

// Only stores the text and marks it changed; nothing is drawn until EditorStatusRefresh. Text must
// not be the current StatusText, which is freed first.
EFI_STATUS EditorSetStatus(const CHAR16* Text) {
  PoolFree(gEditorFrame.StatusText);
  gEditorFrame.StatusText = Copy(u"%s", Text);
  gEditorFrame.StatusChanged = TRUE;
  return gEditorFrame.StatusText != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS EditorStatusRefresh(BOOLEAN, UINTN Rows, UINTN Columns, UINTN FileRow, UINTN FileColumn,
                               BOOLEAN InsertMode) {
  EditorFrame& f = gEditorFrame;
  // A message is shown for one refresh only.
  if (!f.StatusChanged && f.StatusRefresh) EditorSetStatus(u"");
  // With neither flag set the row is left alone, so a message stays on screen until StatusRefresh
  // is set again; that later call finds StatusChanged clear and replaces the message with an empty
  // one.
  if (!f.StatusChanged && !f.StatusRefresh) return EFI_SUCCESS;
  UINTN old = Attribute();
  EditorShowCursor(FALSE);
  Out()->SetAttribute(Out(), EditorInverseColours(old));
  EditorClearLine(Rows, Columns, Rows);
  const CHAR16* text = f.StatusText != nullptr ? f.StatusText : u"";
  // Either coordinate given as UINTN(-1) leaves the position out of the line.
  if (FileRow == UINTN(-1) || FileColumn == UINTN(-1))
    EditorPrintAt(0, Rows - 1, u"  %s", text);
  else
    EditorPrintAt(0, Rows - 1, u" %d,%d       %s", FileRow, FileColumn, text);
  // The tail is 20 characters long, so from Columns - 21 it ends one cell short of the right edge:
  // cells 59 to 78 of 80. The last cell of the bottom row stays unwritten, and Columns must be at
  // least 21.
  EditorPrintAt(Columns - 21, Rows - 1, u"|%s|   Help: Ctrl-E", InsertMode ? u"INS" : u"OVR");
  Out()->SetAttribute(Out(), old);
  EditorShowCursor(TRUE);
  f.StatusChanged = FALSE;
  f.StatusRefresh = FALSE;
  return EFI_SUCCESS;
}

VOID EditorStatusRelease() {
  PoolFree(gEditorFrame.StatusText);
  gEditorFrame.StatusText = nullptr;
}

EFI_STATUS EditorPromptSetText(const CHAR16* Question) {
  PoolFree(gEditorFrame.PromptText);
  gEditorFrame.PromptText = Copy(u"%s ", Question);
  return gEditorFrame.PromptText != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

// Size counts characters; one more is allocated for the terminator. The zeroed buffer makes the
// answer start empty.
EFI_STATUS EditorPromptSetSize(UINTN Size) {
  PoolFree(gEditorFrame.InputText);
  gEditorFrame.InputSize = Size;
  gEditorFrame.InputText = static_cast<CHAR16*>(PoolAllocateZeroed((Size + 1) * sizeof(CHAR16)));
  return gEditorFrame.InputText != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

BOOLEAN EditorWaitKey(EFI_INPUT_KEY* Key) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* in = gImage.SystemTable->ConIn;
  for (;;) {
    UINTN index = 0;
    if (gImage.BootServices->WaitForEvent(1, &in->WaitForKey, &index) != EFI_SUCCESS) return FALSE;
    // The event can be signalled without a key being ready to read, so a failed read goes back to
    // waiting; only a failing WaitForEvent ends the loop without a key.
    if (in->ReadKeyStroke(in, Key) == EFI_SUCCESS) return TRUE;
  }
}

VOID EditorPromptShowInput(UINTN Columns, UINTN Rows) {
  EditorFrame& f = gEditorFrame;
  UINTN promptLength = WideLength(f.PromptText);
  // One cell is kept free at the right, both for the cursor after the text and to avoid writing
  // the bottom-right corner. When the answer is longer than the limit, its tail is shown: with 80
  // columns and a prompt of 20 the limit is 59, and an answer of 70 characters is shown from index
  // 11.
  UINTN limit = Columns > promptLength + 1 ? Columns - promptLength - 1 : 0;
  UINTN length = WideLength(f.InputText);
  const CHAR16* shown = length > limit ? f.InputText + (length - limit) : f.InputText;
  UINTN shownLength = length > limit ? limit : length;
  EditorShowCursor(FALSE);
  CHAR16 piece[201];
  // The shown text, then blanks up to the limit, in pieces the buffer holds.
  for (UINTN at = 0; at < limit; at += 200) {
    UINTN n = limit - at < 200 ? limit - at : 200;
    for (UINTN i = 0; i < n; ++i) piece[i] = at + i < shownLength ? shown[at + i] : u' ';
    piece[n] = 0;
    Out()->SetCursorPosition(Out(), promptLength + at, Rows - 1);
    Out()->OutputString(Out(), piece);
  }
  EditorShowCursor(TRUE);
  Out()->SetCursorPosition(Out(), promptLength + shownLength, Rows - 1);
}

// Reads into InputText, so EditorPromptSetText and EditorPromptSetSize must both have succeeded.
// Keys outside 0x20 to 0x7F that are not Esc, Enter or backspace are ignored, as are characters
// beyond InputSize.
EFI_STATUS EditorPromptRead(UINTN Rows, UINTN Columns) {
  EditorFrame& f = gEditorFrame;
  UINTN old = Attribute();
  UINTN column = UINTN(Out()->Mode->CursorColumn), row = UINTN(Out()->Mode->CursorRow);
  Out()->SetAttribute(Out(), EditorInverseColours(old));
  EditorClearLine(Rows, Columns, Rows);
  Out()->SetCursorPosition(Out(), 0, Rows - 1);
  Out()->OutputString(Out(), f.PromptText);
  // The wording of the question picks the mode: a prompt containing "Yes/No" ends at the first
  // printable key, while other prompts wait for Enter.
  BOOLEAN selection = WideFind(f.PromptText, u"Yes/No") != nullptr;
  // A selection's answer is not echoed: the cursor goes back to the text.
  if (selection) {
    Out()->SetCursorPosition(Out(), column, row);
    Out()->SetAttribute(Out(), old);
  }
  UINTN typed = 0;
  EFI_STATUS result = EFI_SUCCESS;
  for (;;) {
    EFI_INPUT_KEY key{};
    if (!EditorWaitKey(&key)) {
      f.InputText[0] = 0;
      result = EFI_NOT_READY;
      break;
    }
    if (key.ScanCode == SCAN_ESC) {
      typed = 0;
      result = EFI_NOT_READY;
      break;
    }
    if (key.UnicodeChar == CHAR_LINEFEED || key.UnicodeChar == CHAR_CARRIAGE_RETURN) break;
    if (key.UnicodeChar == CHAR_BACKSPACE) {
      if (typed > 0) {
        f.InputText[--typed] = 0;
        if (!selection) EditorPromptShowInput(Columns, Rows);
      }
      continue;
    }
    if (key.UnicodeChar >= 0x20 && key.UnicodeChar <= 0x7F) {
      if (typed < f.InputSize) {
        f.InputText[typed++] = key.UnicodeChar;
        f.InputText[typed] = 0;
        if (selection) break;
        EditorPromptShowInput(Columns, Rows);
      }
    }
  }
  // InputText may still hold an earlier answer when the loop ends before a key is stored, as with
  // Enter at once. Cutting it at typed makes that answer empty, and Esc gets here with typed at 0
  // for the same result.
  f.InputText[typed] = 0;
  Out()->SetCursorPosition(Out(), column, row);
  Out()->SetAttribute(Out(), old);
  return result;
}

VOID EditorPromptRelease() {
  PoolFree(gEditorFrame.PromptText);
  PoolFree(gEditorFrame.InputText);
  gEditorFrame.PromptText = nullptr;
  gEditorFrame.InputText = nullptr;
  gEditorFrame.InputSize = 0;
}

EFI_STATUS EditorAsk(const CHAR16* Question, UINTN Size, UINTN Rows, UINTN Columns) {
  EFI_STATUS s = EditorPromptSetText(Question);
  if (s == EFI_SUCCESS) s = EditorPromptSetSize(Size);
  if (s != EFI_SUCCESS) return s;
  s = EditorPromptRead(Rows, Columns);
  // Set for Esc too, because the prompt has overwritten the status row either way.
  gEditorFrame.StatusRefresh = TRUE;
  return s;
}

CHAR16 EditorAskChoice(const CHAR16* Question, const CHAR16* Choices, UINTN Rows, UINTN Columns, EFI_STATUS* Status) {
  EFI_STATUS s = EditorPromptSetText(Question);
  if (s == EFI_SUCCESS) s = EditorPromptSetSize(1);
  *Status = s;
  if (s != EFI_SUCCESS) return 0;
  // Prompt and buffer are set up once and reused for each try. On Esc the function returns 0 with
  // *Status still EFI_SUCCESS, which tells it apart from a setter's failure.
  for (;;) {
    s = EditorPromptRead(Rows, Columns);
    gEditorFrame.StatusRefresh = TRUE;
    if (s != EFI_SUCCESS) return 0;
    CHAR16 c = gEditorFrame.InputText[0];
    if (c >= u'a' && c <= u'z') c = CHAR16(c - u'a' + u'A');
    for (const CHAR16* p = Choices; *p != 0; ++p)
      if (c != 0 && *p == c) return c;
  }
}

// The copy includes the entry with the NULL handler, but MenuCount leaves it out, so dispatch
// cannot call it. If the copy fails the count is 0 and every function key is refused.
EFI_STATUS EditorMenuInit(const FunctionKeyMenuEntry* Table) {
  UINTN count = 0;
  while (Table[count].Handler != nullptr) ++count;
  gEditorFrame.Menu =
      static_cast<FunctionKeyMenuEntry*>(PoolDuplicate((count + 1) * sizeof(FunctionKeyMenuEntry), Table));
  gEditorFrame.MenuCount = gEditorFrame.Menu != nullptr ? count : 0;
  return gEditorFrame.Menu != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

VOID EditorMenuRelease() {
  PoolFree(gEditorFrame.Menu);
  gEditorFrame.Menu = nullptr;
  gEditorFrame.MenuCount = 0;
}

EFI_STATUS EditorDispatchFunctionKey(const EFI_INPUT_KEY* Key) {
  // An entry is reached by its place: F1 runs the first.
  UINTN index = UINTN(Key->ScanCode) - SCAN_F1;
  // A scan code below SCAN_F1 makes the unsigned index wrap, hence the test on the code itself. F3
  // gives index 2 and needs a menu of at least three entries. An unknown key is only reported in
  // the status line and does not end as an error.
  if (Key->ScanCode < SCAN_F1 || index >= gEditorFrame.MenuCount) {
    EditorSetStatus(u"Unknown Command");
    return EFI_SUCCESS;
  }
  return gEditorFrame.Menu[index].Handler();
}

EFI_STATUS EditorDispatchControlKey(const EFI_INPUT_KEY* Key, EFI_STATUS* Result) {
  // The character is the slot number, so Ctrl-E, character 5, uses slot 5. The range test must
  // come first because it guards the array access. *Result is left untouched when no command is
  // found.
  if (Key->UnicodeChar >= kControlKeySlots || gEditorFrame.ControlKeys == nullptr ||
      gEditorFrame.ControlKeys[Key->UnicodeChar] == nullptr)
    return EFI_NOT_FOUND;
  *Result = gEditorFrame.ControlKeys[Key->UnicodeChar]();
  return EFI_SUCCESS;
}

VOID EditorShowHelp(const EFI_STRING_ID* Ids) {
  EFI_HII_HANDLE hii = CommandSetHii(CommandSetDebug1);
  UINTN old = Attribute();
  UINTN columns = 80, rows = 25;
  Out()->QueryMode(Out(), UINTN(Out()->Mode->Mode), &columns, &rows);
  // Text goes to rows 1 to rows - 2, counted from 0, so the title and the status row stay visible.
  // On 25 rows that is room for 23 lines, and further ids are not shown.
  for (UINTN i = 0; Ids[i] != 0 && i + 2 < rows; ++i) {
    CHAR16* text = HiiStringBestLanguage(hii, Ids[i], nullptr);
    // The row is blanked first: no text of the file shows beside a shorter help line.
    EditorClearLine(i + 2, columns, rows);
    Out()->SetCursorPosition(Out(), 0, i + 1);
    // Keeps the background half of the attribute and makes the text yellow. The old attribute is
    // put back after each line so that the next row is blanked in the normal colours.
    Out()->SetAttribute(Out(), (old & 0xF0) | 0x0E);
    if (text != nullptr) Out()->OutputString(Out(), text);
    Out()->SetAttribute(Out(), old);
    PoolFree(text);
  }
  EFI_INPUT_KEY key{};
  // 0x17 is Ctrl-W, the 23rd letter. A console that can give no key ends the wait as well. The
  // covered rows are not redrawn here.
  while (EditorWaitKey(&key) && key.UnicodeChar != 0x17) {
  }
}

CHAR16* EditorNewFileName(const CHAR16* Extension) {
  for (UINTN n = 0; n != UINTN(-1); ++n) {
    CHAR16* name = FormatAppend(nullptr, u"NewFile%d.%s", n, Extension);
    if (name == nullptr) return nullptr;
    // Only EFI_NOT_FOUND makes a name free; any other result moves on to the next number. If
    // NewFile0 exists and NewFile1 does not, the second is returned, and the caller owns that
    // string.
    if (PathExists(name) == EFI_NOT_FOUND) return name;
    PoolFree(name);
  }
  return nullptr;
}

// The character checks cover the whole path, but the length limit of 1 to 255 applies only to the
// part after the last backslash or colon. A path ending in a backslash is therefore refused for
// its empty last part.
BOOLEAN EditorFileNameIsValid(const CHAR16* Name) {
  if (Name == nullptr) return FALSE;
  const CHAR16* part = Name;
  for (const CHAR16* p = Name; *p != 0; ++p) {
    if (*p == u'\\' || *p == u':') part = p + 1;
    if (*p < 0x20) return FALSE;
    switch (*p) {
      case u'"':
      case u'*':
      case u'/':
      case u'<':
      case u'>':
      case u'?':
      case u'|':
        return FALSE;
      default:
        break;
    }
  }
  UINTN length = WideLength(part);
  return length != 0 && length <= 255;
}

INTN EditorPointerStep(INT32* Accumulator, INT32 Movement, UINTN Cells, UINT64 Resolution) {
  // An axis the device does not report has resolution 0: it moves nothing. The products are
  // taken in 64 bits so that a long movement cannot overflow.
  INT64 span = INT64(50) * INT64(UINT32(Resolution));
  // Dropping the remainder here keeps an old movement from showing up later.
  if (span == 0 || Cells == 0) {
    *Accumulator = 0;
    return 0;
  }
  // The sum is in movement counts, and span counts cross Cells cells. With resolution 4 the span
  // is 200; on 80 cells a movement of 7 gives 560, so 2 cells and a rest of 160 / 80 = 2 counts.
  // The next 7 starts from 9, gives 720, moves 3 cells and keeps 1. Division truncates toward
  // zero, so a movement of -7 mirrors this with -2 cells and a rest of -2.
  INT64 acc = INT64(*Accumulator) + Movement;
  INT64 scaled = acc * INT64(Cells);
  INT64 cells = scaled / span;
  INT64 rest = (scaled % span) / INT64(Cells);
  *Accumulator = INT32(rest);
  return INTN(cells);
}

EFI_SIMPLE_POINTER_PROTOCOL* EditorFindPointer() {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  VOID* found = nullptr;
  if (bs->HandleProtocol(gImage.SystemTable->ConsoleInHandle, const_cast<EFI_GUID*>(&EFI_SIMPLE_POINTER_PROTOCOL_GUID),
                         &found) == EFI_SUCCESS)
    return static_cast<EFI_SIMPLE_POINTER_PROTOCOL*>(found);
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (bs->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID*>(&EFI_SIMPLE_POINTER_PROTOCOL_GUID), nullptr, &count,
                             &handles) != EFI_SUCCESS)
    return nullptr;
  for (UINTN i = 0; i < count && found == nullptr; ++i)
    if (bs->HandleProtocol(handles[i], const_cast<EFI_GUID*>(&EFI_SIMPLE_POINTER_PROTOCOL_GUID), &found) != EFI_SUCCESS)
      found = nullptr;
  // LocateHandleBuffer allocates the handle list for the caller to free; the protocol interface
  // found through it remains valid without the list.
  bs->FreePool(handles);
  return static_cast<EFI_SIMPLE_POINTER_PROTOCOL*>(found);
}

EFI_STATUS EditorFrameStart(const CHAR16* Title, const FunctionKeyMenuEntry* Menu, const EditorCommand* ControlKeys,
                            EditorStartFailure* Failed) {
  // Overwrites the old pointers without freeing them, so an earlier run must have gone through
  // EditorFrameExit first. A failure further down leaves the parts already set in place for
  // EditorFrameExit to release.
  gEditorFrame = EditorFrame{};
  *Failed = EditorStartFailure::None;
  if (EditorTitleSet(Title) != EFI_SUCCESS) {
    *Failed = EditorStartFailure::Title;
    return EFI_OUT_OF_RESOURCES;
  }
  gEditorFrame.ControlKeys = ControlKeys;
  if (EditorMenuInit(Menu) != EFI_SUCCESS) {
    *Failed = EditorStartFailure::Menu;
    return EFI_OUT_OF_RESOURCES;
  }
  gEditorFrame.StatusRefresh = TRUE;
  gEditorFrame.StatusChanged = FALSE;
  if (EditorSetStatus(u"") != EFI_SUCCESS) {
    *Failed = EditorStartFailure::Status;
    return EFI_OUT_OF_RESOURCES;
  }
  // EditorSetStatus has just marked the empty text as changed. StatusRefresh alone is enough to
  // get the line drawn the first time.
  gEditorFrame.StatusChanged = FALSE;
  return EFI_SUCCESS;
}

VOID EditorFrameExit(UINTN Attribute, INT32 Mode) {
  EditorTitleRelease();
  EditorStatusRelease();
  EditorPromptRelease();
  EditorMenuRelease();
  gEditorFrame.ControlKeys = nullptr;
  // The mode is set only when it differs and is not negative. It comes before the attribute and
  // the clearing, since ClearScreen fills the screen with the background of the attribute then in
  // force.
  if (Out()->Mode != nullptr && Out()->Mode->Mode != Mode && Mode >= 0) Out()->SetMode(Out(), UINTN(Mode));
  Out()->SetAttribute(Out(), Attribute);
  Out()->ClearScreen(Out());
}
