// edit: the command, its key loop, and how the text buffer is shown.
#include "shell/commands/debug1/editors/TextEditor.h"

#include "Debug1Strings.h"
#include "shell/commands/debug1/Debug1.h"
#include "support/base/Memory.h"
#include "support/base/String.h"
#include "support/uefi/ImageContext.h"
#include "support/uefi/Pool.h"
#include "uefi/Protocol/SimpleTextOut.h"

// Runs the edit command: it sets up the screen frame and an empty text buffer, reads the named
// file, then polls pointer and keyboard until the user leaves or memory runs out. Input changes
// gTextBuffer and raises redraw flags in gTextEditor; drawing is left to TextEditorRefresh, which
// compares the buffer with gTextBackup, the state at the last snapshot, and repaints the title,
// status line or text that differs. Start must succeed before the key loop, and ReleaseBuffer runs
// on both the failing and the normal way out. Screen and file positions count from 1.
TextEditorState gTextEditor;

namespace {

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Out() { return gImage.SystemTable->ConOut; }
TextBuffer& B() { return gTextBuffer; }
UINTN Rows() { return gTextEditor.Screen.Row; }
UINTN Columns() { return gTextEditor.Screen.Column; }

BOOLEAN SamePosition(const EditorPosition& a, const EditorPosition& b) { return a.Row == b.Row && a.Column == b.Column; }

// What a cell shows of a character: control characters (and the console's width markers)
// would move the cursor or change the text width, so they show as blanks.
CHAR16 Shown(CHAR16 c) { return c < 0x20 || c == 0xFFF0 || c == 0xFFF1 ? u' ' : c; }

// The character under screen cell (Row, Column), or 0 when none.
CHAR16 CharUnder(UINTN Row, UINTN Column) {
  if (Row < 2 || B().CurrentLine == nullptr) return 0;
  INTN lineRow = INTN(B().LowVisibleRange.Row + Row - 2);
  const TextLine* line = TextBufferLineAt(lineRow - INTN(B().FilePosition.Row));
  UINTN index = B().LowVisibleRange.Column + Column - 1;  // 1-based
  if (line == nullptr || index == 0 || index > line->Size) return 0;
  return line->Buffer[index - 1];
}

VOID DrawCell(UINTN Row, UINTN Column, UINTN Attribute) {
  // Keeps the pointer cell off the title and status rows. It also drops the {0, 0} position of a
  // freshly cleared buffer, for which Column - 1 would wrap.
  if (Row < 2 || Row > Rows() - 1 || Column < 1 || Column > Columns()) return;
  CHAR16 c = CharUnder(Row, Column);
  CHAR16 text[2] = {c != 0 ? Shown(c) : u' ', 0};
  Out()->SetAttribute(Out(), Attribute);
  Out()->SetCursorPosition(Out(), Column - 1, Row - 1);
  Out()->OutputString(Out(), text);
}

EFI_STATUS HandlePointer() {
  TextEditorState& e = gTextEditor;
  EFI_SIMPLE_POINTER_STATE state{};
  if (e.Pointer->GetState(e.Pointer, &state) != EFI_SUCCESS) return EFI_SUCCESS;
  if (state.RelativeMovementX != 0 || state.RelativeMovementY != 0) {
    INTN dx = EditorPointerStep(&e.PointerX, state.RelativeMovementX, Columns(), e.Pointer->Mode->ResolutionX);
    INTN dy = EditorPointerStep(&e.PointerY, state.RelativeMovementY, Rows(), e.Pointer->Mode->ResolutionY);
    // Signed arithmetic lets a step up or left fall below the first cell and be clamped; in UINTN
    // it would wrap and land on the far edge.
    INTN column = INTN(B().MousePosition.Column) + dx, row = INTN(B().MousePosition.Row) + dy;
    if (column < 1) column = 1;
    if (column > INTN(Columns())) column = INTN(Columns());
    if (row < 2) row = 2;
    if (row > INTN(Rows()) - 1) row = INTN(Rows()) - 1;
    B().MousePosition = {UINTN(row), UINTN(column)};
    e.PointerAction = TRUE;
    e.PointerRedraw = TRUE;
  }
  if (state.LeftButton) {
    // The cell's line and character, with the view's scrolling both ways taken into account.
    UINTN row = B().MousePosition.Row + B().FilePosition.Row - B().DisplayPosition.Row;
    if (row > B().NumLines) row = B().NumLines;
    if (row < 1) row = 1;
    const TextLine* line = TextBufferLineAt(INTN(row) - INTN(B().FilePosition.Row));
    UINTN column = B().LowVisibleRange.Column + B().MousePosition.Column - 1;
    if (line != nullptr && column > line->Size + 1) column = line->Size + 1;
    TextBufferMoveTo(row, column);
    B().MousePosition = B().DisplayPosition;
    e.PointerAction = TRUE;
    e.PointerRedraw = TRUE;
    // The cursor moved as by a key: the status line shows where it is now.
    gEditorFrame.StatusRefresh = TRUE;
  }
  return EFI_SUCCESS;
}

// The first entry of "path" as the root of its mapping: "FS0:\efi\tools\;..." gives "FS0:\".
VOID DefaultDirectoryFromPath() {
  if (gShellLib.Shell->GetCurDir(nullptr) != nullptr) return;
  const CHAR16* path = QueryShellVariable(u"path");
  if (path == nullptr) return;
  CHAR16* copy = WideDuplicate(path);
  if (copy == nullptr) return;
  for (CHAR16* p = copy; *p != 0; ++p) {
    if (*p == u';') {
      *p = 0;
      break;
    }
  }
  for (CHAR16* p = copy; *p != 0; ++p) {
    if (*p == u'\\') {
      // Writing after the backslash stays inside the copy: at worst it replaces the terminator
      // with another. An entry without a backslash is used whole.
      p[1] = 0;
      break;
    }
  }
  if (copy[0] != 0) gShellLib.Shell->SetCurDir(nullptr, copy);
  PoolFree(copy);
}

VOID ReleaseBuffer() {
  // The lines go first, while the list head they are linked to still exists. Both FileName fields
  // are freed because the backup holds its own duplicate.
  TextBufferFreeLines();
  PoolFree(B().FileName);
  PoolFree(B().ListHead);
  PoolFree(gTextBackup.FileName);
  TextLineFree(gTextEditor.Clipboard);
  gTextEditor.Clipboard = nullptr;
  B() = TextBuffer{};
  gTextBackup = TextBuffer{};
}

EFI_STATUS KeyLoop() {
  TextEditorState& e = gTextEditor;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* in = gImage.SystemTable->ConIn;
  EFI_STATUS status = EFI_SUCCESS;
  while (status != EFI_OUT_OF_RESOURCES && !e.Exit) {
    TextEditorRefresh();
    e.PointerAction = FALSE;
    // The snapshot sits between drawing and input, so the refresh that follows sees what this
    // pass's input changed. Taken after the input, it would hide those changes and the screen
    // would stay stale.
    TextBufferBackup();
    if (e.PointerSupported) HandlePointer();
    EFI_INPUT_KEY key{};
    if (in->ReadKeyStroke(in, &key) == EFI_SUCCESS) {
      e.PointerRedraw = TRUE;
      gEditorFrame.StatusRefresh = TRUE;
      if (EditorDispatchControlKey(&key, &status) == EFI_NOT_FOUND) {
        // Control keys have had first choice. Scan codes up to SCAN_PAGE_DOWN include 0, which
        // ordinary characters carry, as well as the arrow and paging keys. A code beyond F12, such
        // as Esc, ends as an unknown command.
        if (key.ScanCode <= SCAN_PAGE_DOWN) {
          status = TextHandleKey(&key);
        } else if (key.ScanCode >= SCAN_F1 && key.ScanCode <= SCAN_F12) {
          status = EditorDispatchFunctionKey(&key);
        } else {
          EditorSetStatus(u"Unknown Command");
          e.PointerRedraw = FALSE;
          status = EFI_SUCCESS;
        }
      }
      if (EFI_ERROR(status) && status != EFI_OUT_OF_RESOURCES &&
          (gEditorFrame.StatusText == nullptr || gEditorFrame.StatusText[0] == 0))
        EditorSetStatus(u"Disk Error. Try Again");
    }
    TextEditorRefresh();
  }
  return status;
}

}  // namespace

VOID TextBufferMoveTo(UINTN Row, UINTN Column) {
  TextBuffer& b = B();
  UINTN oldRow = b.FilePosition.Row;
  UINTN low = b.LowVisibleRange.Row, high = b.LowVisibleRange.Row + Rows() - 3;
  if (Row < low) {
    if (Row < b.DisplayPosition.Row - 1) b.DisplayPosition.Row = Row + 1;
  } else if (Row <= high) {
    b.DisplayPosition.Row = b.DisplayPosition.Row + Row - b.FilePosition.Row;
  }
  b.FilePosition.Row = Row;
  b.LowVisibleRange.Row = Row - b.DisplayPosition.Row + 2;
  UINTN left = b.LowVisibleRange.Column, right = b.LowVisibleRange.Column + Columns() - 1;
  if (Column > right) {
    b.DisplayPosition.Column = Columns();
  } else if (Column < left) {
    if (Column < b.DisplayPosition.Column) b.DisplayPosition.Column = Column;
  } else {
    b.DisplayPosition.Column = b.DisplayPosition.Column + Column - b.FilePosition.Column;
  }
  b.FilePosition.Column = Column;
  b.LowVisibleRange.Column = Column - b.DisplayPosition.Column + 1;
  // CurrentLine still belongs to the old row here, so the distance is counted from oldRow, not
  // from the FilePosition just overwritten.
  TextLine* line = TextBufferLineAt(INTN(Row) - INTN(oldRow));
  if (line != nullptr) b.CurrentLine = line;
}

VOID TextBufferCursorRight() {
  TextLine* line = B().CurrentLine;
  if (line == nullptr || line->Buffer == nullptr) return;
  // The cursor may stand one past the last character, so a line of 3 characters has 4 columns.
  // From the fourth it goes to the next line, and on the last line it stays.
  if (B().FilePosition.Column <= line->Size) {
    TextBufferMoveTo(B().FilePosition.Row, B().FilePosition.Column + 1);
  } else if (B().FilePosition.Row < B().NumLines) {
    TextBufferMoveTo(B().FilePosition.Row + 1, 1);
  }
}

VOID TextBufferCursorLeft() {
  if (B().FilePosition.Column > 1) {
    TextBufferMoveTo(B().FilePosition.Row, B().FilePosition.Column - 1);
  } else if (B().FilePosition.Row > 1) {
    const TextLine* above = TextBufferLineAt(-1);
    if (above != nullptr) TextBufferMoveTo(B().FilePosition.Row - 1, above->Size + 1);
  }
}

// Fills the whole screen width, padding with blanks, so that the row's earlier text disappears.
// When the allocation fails the row is left as it was.
VOID TextBufferPrintLine(const TextLine* Line, UINTN Row) {
  UINTN columns = Columns();
  CHAR16* text = static_cast<CHAR16*>(PoolAllocate((columns + 1) * sizeof(CHAR16)));
  if (text == nullptr) return;
  UINTN from = B().LowVisibleRange.Column;  // 1-based
  // With left edge 4 and a line of 10 characters, 7 remain from index 3. The test keeps a line
  // that ends left of the view from wrapping the unsigned subtraction.
  UINTN visible = from <= Line->Size ? Line->Size - from + 1 : 0;
  UINTN shown = visible < columns ? visible : columns;
  for (UINTN i = 0; i < shown; ++i) text[i] = Shown(Line->Buffer[from - 1 + i]);
  for (UINTN i = shown; i < columns; ++i) text[i] = u' ';
  text[columns] = 0;
  // Straight to the console: a '%' in the text is a character like any other.
  Out()->SetCursorPosition(Out(), 0, Row - 1);
  Out()->OutputString(Out(), text);
  PoolFree(text);
}

VOID TextBufferRestoreCursor() {
  Out()->SetCursorPosition(Out(), B().DisplayPosition.Column - 1, B().DisplayPosition.Row - 1);
}

namespace {

// Redrawn: the text under the pointer cell was drawn again, so the cell must be too.
VOID PointerRefresh(BOOLEAN Redrawn) {
  TextEditorState& e = gTextEditor;
  if (!e.PointerSupported || (!e.PointerRedraw && !Redrawn)) return;
  e.PointerRedraw = FALSE;
  if (!Redrawn && SamePosition(B().MousePosition, gTextBackup.MousePosition) && e.PointerAction) return;
  // The old cell returns to text colours before the new one is highlighted. When both are the same
  // cell, the reverse order would erase the highlight.
  DrawCell(gTextBackup.MousePosition.Row, gTextBackup.MousePosition.Column, e.ColorAttribute);
  DrawCell(B().MousePosition.Row, B().MousePosition.Column, EditorTitleColours(e.ColorAttribute) & 0x7F);
  Out()->SetAttribute(Out(), e.ColorAttribute);
}

}  // namespace

VOID TextBufferPointerRefresh() { PointerRefresh(FALSE); }

EFI_STATUS TextBufferRefresh() {
  TextEditorState& e = gTextEditor;
  TextBuffer& b = B();
  // Scrolling changes what the other rows show too, so it overrides a request to redraw a single
  // line.
  BOOLEAN viewMoved = !SamePosition(b.LowVisibleRange, gTextBackup.LowVisibleRange);
  if (!e.FirstDraw && !e.FullRedraw && !e.LineRedraw && !viewMoved) {
    TextBufferPointerRefresh();
    TextBufferRestoreCursor();
    return EFI_SUCCESS;
  }
  EditorShowCursor(FALSE);
  if (!e.FirstDraw && !e.FullRedraw && e.LineRedraw && !viewMoved) {
    EditorClearLine(b.DisplayPosition.Row, Columns(), Rows());
    if (b.CurrentLine != nullptr) TextBufferPrintLine(b.CurrentLine, b.DisplayPosition.Row);
  } else {
    if (b.Lines == nullptr) {
      TextBufferPointerRefresh();
      TextBufferRestoreCursor();
      EditorShowCursor(TRUE);
      return EFI_SUCCESS;
    }
    TextLine* line = TextBufferLineAt(INTN(b.LowVisibleRange.Row) - INTN(b.FilePosition.Row));
    if (line == nullptr) {
      EditorShowCursor(TRUE);
      return EFI_LOAD_ERROR;
    }
    UINTN row = 2;
    for (ListLink* l = &line->Link; l != b.ListHead && row <= Rows() - 1; l = l->ForwardLink, ++row)
      TextBufferPrintLine(TextLineOf(l), row);
    // Rows below the last line are cleared, or text that was there before would remain visible.
    for (; row <= Rows() - 1; ++row) EditorClearLine(row, Columns(), Rows());
  }
  PointerRefresh(TRUE);
  TextBufferRestoreCursor();
  e.FullRedraw = FALSE;
  e.LineRedraw = FALSE;
  EditorShowCursor(TRUE);
  return EFI_SUCCESS;
}

VOID TextBufferBackup() {
  TextBuffer& b = B();
  TextBuffer& k = gTextBackup;
  // The name is duplicated only when it differs, sparing an allocation on each pass. If
  // duplication fails, the backup's name stays null and TextEditorRefresh takes the file as
  // renamed, so the title is drawn again.
  if (b.FileName == nullptr || k.FileName == nullptr || WideCompare(b.FileName, k.FileName) != 0) {
    PoolFree(k.FileName);
    k.FileName = b.FileName != nullptr ? WideDuplicate(b.FileName) : nullptr;
  }
  k.FileType = b.FileType;
  k.FilePosition = b.FilePosition;
  k.MousePosition = b.MousePosition;
  k.LowVisibleRange = b.LowVisibleRange;
  k.FileModified = b.FileModified;
  k.ModeInsert = b.ModeInsert;
  k.ReadOnly = b.ReadOnly;
}

VOID TextEditorTitle() {
  EditorTitleLine(B().FileName, B().FileType, B().ReadOnly, B().FileModified, Columns(), Rows(), 0, 0);
  TextBufferRestoreCursor();
}

VOID TextEditorRefresh() {
  TextEditorState& e = gTextEditor;
  TextBuffer& b = B();
  TextBuffer& k = gTextBackup;
  gImage.BootServices->Stall(50);
  BOOLEAN renamed = b.FileName == nullptr || k.FileName == nullptr || WideCompare(b.FileName, k.FileName) != 0;
  if (e.FirstDraw || renamed || b.FileType != k.FileType || b.FileModified != k.FileModified ||
      b.ReadOnly != k.ReadOnly)
    TextEditorTitle();
  if (e.FirstDraw || !SamePosition(b.FilePosition, k.FilePosition) || b.ModeInsert != k.ModeInsert ||
      gEditorFrame.StatusRefresh) {
    EditorStatusRefresh(FALSE, Rows(), Columns(), b.FilePosition.Row, b.FilePosition.Column, b.ModeInsert);
    TextBufferRestoreCursor();
  }
  if (e.FirstDraw) TextBufferRestoreCursor();
  TextBufferRefresh();
  e.FirstDraw = FALSE;
}

namespace {

constexpr OptionTableEntry kOptions[] = {{nullptr, OptionSwitch}};

// Frame and buffer start; FALSE after printing what failed.
BOOLEAN Start() {
  TextEditorState& e = gTextEditor;
  e = TextEditorState{};
  e.ColorAttribute = UINTN(Out()->Mode->Attribute);
  UINTN columns = 80, rows = 25;
  if (Out()->QueryMode(Out(), UINTN(Out()->Mode->Mode), &columns, &rows) != EFI_SUCCESS) {
    columns = 80;
    rows = 25;
  }
  e.Screen = {rows, columns};
  e.Pointer = EditorFindPointer();
  e.PointerSupported = e.Pointer != nullptr;
  EditorStartFailure failed = EditorStartFailure::None;
  if (EditorFrameStart(u"UEFI EDIT", kTextMenu, kTextControlKeys, &failed) != EFI_SUCCESS) {
    EFI_STRING_ID id = failed == EditorStartFailure::Title  ? STR_EDIT_MAIN_INIT_FAILED_TITLEBAR
                       : failed == EditorStartFailure::Menu ? STR_EDIT_MAIN_INIT_FAILED_MAINMENU
                                                            : STR_EDIT_MAIN_INIT_FAILED_STATUSBAR;
    DEBUG1_PRINT(id);
    return FALSE;
  }
  B() = TextBuffer{};
  B().FileType = kBufferUnicode;
  B().ModeInsert = TRUE;
  // Copied before the name and list head are allocated, so the two structures do not share a
  // pointer that ReleaseBuffer would free twice.
  gTextBackup = B();
  B().FileName = EditorNewFileName(u"txt");
  B().ListHead = static_cast<ListLink*>(PoolAllocate(sizeof(ListLink)));
  if (B().ListHead != nullptr) ListInitHead(B().ListHead);
  if (B().FileName == nullptr || B().ListHead == nullptr) {
    DEBUG1_PRINT(STR_EDIT_MAIN_INIT_FAILED_FILEBUFFER);
    return FALSE;
  }
  B().DisplayPosition = {2, 1};
  Out()->ClearScreen(Out());
  EditorShowCursor(TRUE);
  e.FirstDraw = TRUE;
  TextBufferBackup();
  return TRUE;
}

}  // namespace

SHELL_STATUS EditCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ParameterPackage* package = nullptr;
  SHELL_STATUS result = SHELL_SUCCESS;
  if (!Debug1Parse(u"edit", kOptions, FALSE, &package, &result)) return result;
  // The file name is positional 1, with 0 before it, so a count of 2 allows one file.
  if (ParamPositionalCount(package) > 2) {
    DEBUG1_PRINT(STR_GEN_TOO_MANY, u"edit");
    ParameterPackageFree(package);
    return SHELL_INVALID_PARAMETER;
  }
  DefaultDirectoryFromPath();
  UINTN attribute = UINTN(Out()->Mode->Attribute);
  INT32 mode = Out()->Mode->Mode;
  if (!Start()) {
    EditorFrameExit(attribute, mode);
    ReleaseBuffer();
    EditorShowCursor(TRUE);
    DEBUG1_PRINT(STR_EDIT_INIT_FAILED);
    ParameterPackageFree(package);
    return SHELL_SUCCESS;
  }
  const CHAR16* argument = ParamPositionalValue(package, 1);
  // A name that is refused leaves the default new-file name; one that cannot be copied ends
  // the run (editing another file than the one named would be a surprise).
  EFI_STATUS status = EFI_SUCCESS;
  if (argument != nullptr && TextBufferSetFileName(argument) == EFI_OUT_OF_RESOURCES) status = EFI_OUT_OF_RESOURCES;
  if (status == EFI_SUCCESS) status = TextBufferRead(B().FileName, FALSE);
  if (status == EFI_SUCCESS) status = KeyLoop();
  CHAR16* kept = nullptr;
  // The message is printed after the frame has been shut down, so it is copied beforehand. With
  // memory exhausted no copy is attempted.
  if (status != EFI_OUT_OF_RESOURCES && gEditorFrame.StatusText != nullptr)
    kept = WideDuplicate(gEditorFrame.StatusText);
  EditorFrameExit(gTextEditor.ColorAttribute, mode);
  ReleaseBuffer();
  EditorShowCursor(TRUE);
  if (status == EFI_OUT_OF_RESOURCES) {
    DEBUG1_PRINT(STR_GEN_OUT_MEM, u"edit");
  } else if (EFI_ERROR(status)) {
    if (kept != nullptr && kept[0] != 0)
      DEBUG1_PRINT(STR_EDIT_MAIN_ERROR, kept);
    else
      DEBUG1_PRINT(STR_EDIT_MAIN_UNKNOWN_ERROR);
  }
  PoolFree(kept);
  ParameterPackageFree(package);
  return SHELL_SUCCESS;
}
