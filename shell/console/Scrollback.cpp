// The scroll-back console: forwards to the firmware console and keeps what it showed.
#include <stddef.h>

#include "shell/console/ShellConsole.h"
#include "shell/core/library/Typed.h"
#include "support/uefi/ImageContext.h"
#include "support/uefi/Pool.h"

namespace {

// Callers of the protocol pass the TextOut member; the console around it is found from that
// address.
ScrollbackConsole* Self(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This) { return ScrollbackFromTextOut(This); }

// Both the service table and this entry are optional; without either, output counts as allowed.
BOOLEAN NoConsoleOut(const ScrollbackConsole* Console) {
  return Console->Services && Console->Services->NoConsoleOut && Console->Services->NoConsoleOut();
}

UINT64 TotalRows(const ScrollbackConsole* Console) { return Console->Rows * Console->ScreenCount; }

// History rows count from the oldest, 0, and RingStart says where that row is stored. With 75 rows
// and RingStart 1, history row 74 is stored in row 75 % 75 = 0. Rows, and so the divisor, must not
// be 0, which ScrollbackBuffersAlloc sees to.
UINT64 StoredRow(const ScrollbackConsole* Console, UINT64 Row) {
  return (Console->RingStart + Row) % TotalRows(Console);
}

CHAR16* RowText(const ScrollbackConsole* Console, UINT64 Row) {
  // A text row is two cells wider than an attribute row, so the two buffers need different
  // strides. FillRow leaves the extra cells alone.
  return Console->TextBuffer + StoredRow(Console, Row) * (Console->Columns + 2);
}

INT32* RowAttributes(const ScrollbackConsole* Console, UINT64 Row) {
  return Console->AttributeBuffer + StoredRow(Console, Row) * Console->Columns;
}

VOID FillRow(ScrollbackConsole* Console, UINT64 Row, INT32 Attribute) {
  CHAR16* text = RowText(Console, Row);
  INT32* attributes = RowAttributes(Console, Row);
  for (UINT64 column = 0; column < Console->Columns; ++column) {
    text[column] = u' ';
    attributes[column] = Attribute;
  }
}

// Moves the history cursor down one row and keeps the column, as a bare line feed does; a carriage
// return resets the column separately.
VOID LineFeed(ScrollbackConsole* Console) {
  SIMPLE_TEXT_OUTPUT_MODE& mode = Console->HistoryMode;
  UINT64 last = TotalRows(Console) - 1;
  if (UINT64(mode.CursorRow) < last) {
    // The cursor is on the bottom row of the screen, so the firmware console scrolls and the
    // window must follow. ViewStartRow moves too, which keeps its distance from the current
    // screen. With 25 rows and CurrentStartRow 0 this happens at row 24.
    if (UINT64(mode.CursorRow) == Console->Rows + Console->CurrentStartRow - 1) {
      ++Console->CurrentStartRow;
      ++Console->ViewStartRow;
    }
    ++mode.CursorRow;
    return;
  }
  // Full: the oldest row goes and the freed one becomes the new last row.
  Console->RingStart = (Console->RingStart + 1) % TotalRows(Console);
  // The freed row still holds the oldest text, and output shorter than the row would leave part of
  // it showing. The cursor stays on the last row, and the start rows need no change because the
  // ring turned under them.
  FillRow(Console, last, mode.Attribute);
}

// Either kind of reset loses the kept text, since the buffers are allocated anew. The extended
// kind also moves the window back to row 0; the other keeps it, so with CurrentStartRow 50 a
// screen row of 0 becomes history row 50.
EFI_STATUS EFIAPI Reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN ExtendedVerification) {
  ScrollbackConsole* console = Self(This);
  EFI_STATUS status = console->UnderlyingConOut->Reset(console->UnderlyingConOut, ExtendedVerification);
  if (EFI_ERROR(status)) return status;
  status = ScrollbackBuffersAlloc(console);
  if (ExtendedVerification) {
    console->CurrentStartRow = console->ViewStartRow = 0;
  } else if (!EFI_ERROR(status)) {
    // The copied Mode holds a screen row; the history cursor is a history row, and the
    // screen still starts at CurrentStartRow.
    console->HistoryMode.CursorRow += INT32(console->CurrentStartRow);
  }
  return status;
}

EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String) {
  ScrollbackConsole* console = Self(This);
  return console->UnderlyingConOut->TestString(console->UnderlyingConOut, String);
}

EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber, UINTN* Columns, UINTN* Rows) {
  ScrollbackConsole* console = Self(This);
  return console->UnderlyingConOut->QueryMode(console->UnderlyingConOut, ModeNumber, Columns, Rows);
}

EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This);

EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber) {
  ScrollbackConsole* console = Self(This);
  EFI_STATUS status = console->UnderlyingConOut->SetMode(console->UnderlyingConOut, ModeNumber);
  if (EFI_ERROR(status)) return status;
  console->TextOut.Mode = console->UnderlyingConOut->Mode;
  // The new mode may have another size, and row addresses depend on Columns and Rows, so the old
  // buffers cannot be kept.
  status = ScrollbackBuffersAlloc(console);
  if (EFI_ERROR(status)) return status;
  // This must come before ClearScreen, which blanks from ViewStartRow on and puts the cursor on
  // CurrentStartRow.
  console->CurrentStartRow = console->ViewStartRow = 0;
  return ClearScreen(This);
}

EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Attribute) {
  ScrollbackConsole* console = Self(This);
  EFI_STATUS status = console->UnderlyingConOut->SetAttribute(console->UnderlyingConOut, Attribute);
  // Recorded only once the firmware console has accepted it, so that HistoryAppend stores the
  // colour really shown.
  if (!EFI_ERROR(status)) console->HistoryMode.Attribute = INT32(Attribute);
  return status;
}

EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This) {
  ScrollbackConsole* console = Self(This);
  if (NoConsoleOut(console)) return EFI_UNSUPPORTED;
  EFI_STATUS status = console->UnderlyingConOut->ClearScreen(console->UnderlyingConOut);
  if (EFI_ERROR(status) || console->TextBuffer == nullptr) return status;
  // Rows above ViewStartRow keep their text. The loop runs past the screen to the last row because
  // LineFeed does not blank the rows it enters until the history is full.
  for (UINT64 row = console->ViewStartRow; row < TotalRows(console); ++row)
    FillRow(console, row, console->UnderlyingConOut->Mode->Attribute);
  // The cursor goes to the screen's top left, which is history row CurrentStartRow: row 0
  // would send later output to rows no longer on the screen once the history has scrolled.
  console->HistoryMode.CursorColumn = 0;
  console->HistoryMode.CursorRow = INT32(console->CurrentStartRow);
  return status;
}

EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Column, UINTN Row) {
  ScrollbackConsole* console = Self(This);
  if (NoConsoleOut(console)) return EFI_UNSUPPORTED;
  // Ctrl-S halts flowing output. A program that places its text itself draws a screen (an
  // editor) and reads the keys itself: for it Ctrl-S is a key like another.
  if (console->Services != nullptr && console->Services->OutputHalt != nullptr) *console->Services->OutputHalt = FALSE;
  EFI_STATUS status = console->UnderlyingConOut->SetCursorPosition(console->UnderlyingConOut, Column, Row);
  if (!EFI_ERROR(status)) {
    console->HistoryMode.CursorColumn = INT32(Column);
    // Callers give a screen row; the history needs its own: screen row 10 with CurrentStartRow 50
    // is history row 60.
    console->HistoryMode.CursorRow = INT32(Row + console->CurrentStartRow);
  }
  return status;
}

EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN Visible) {
  ScrollbackConsole* console = Self(This);
  EFI_STATUS status = console->UnderlyingConOut->EnableCursor(console->UnderlyingConOut, Visible);
  if (!EFI_ERROR(status)) console->HistoryMode.CursorVisible = Visible;
  return status;
}

// One piece to the firmware console and, when shown, into the history.
EFI_STATUS PrintPiece(ScrollbackConsole* Console, const CHAR16* Piece) {
  EFI_STATUS status = Console->UnderlyingConOut->OutputString(Console->UnderlyingConOut, Piece);
  // Text the firmware console refused stays out of the history. A warning, such as for an unknown
  // glyph, is no error, so that text is kept.
  if (!EFI_ERROR(status)) HistoryAppend(Console, Piece);
  return status;
}

// Ctrl-S: wait for a key; Ctrl-S again keeps waiting, anything else resumes.
VOID WaitWhileHalted(ScrollbackConsole* Console) {
  BOOLEAN* halt = Console->Services ? Console->Services->OutputHalt : nullptr;
  if (halt == nullptr || !*halt) return;
  EFI_SYSTEM_TABLE* system = gImage.SystemTable;
  auto* input = ShellHandleProtocol<EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL>(system->ConsoleInHandle);
  if (input == nullptr) return;
  // The flag is cleared before each wait, so a failed wait or read leaves output running instead
  // of halted. The key that resumes output is consumed here and does not reach the program.
  while (*halt) {
    *halt = FALSE;
    UINTN index = 0;
    EFI_KEY_DATA key{};
    if (EFI_ERROR(system->BootServices->WaitForEvent(1, &input->WaitForKeyEx, &index))) return;
    if (EFI_ERROR(input->ReadKeyStrokeEx(input, &key))) return;
    UINT32 shift = key.KeyState.KeyShiftState;
    BOOLEAN isS = key.Key.UnicodeChar == u's' || key.Key.UnicodeChar == 0x13;  // 0x13: the control code
    // The shift state is compared whole: one Control key with the valid bit and nothing else.
    // Control together with Shift therefore resumes.
    if (isS && (shift == (EFI_SHIFT_STATE_VALID | EFI_RIGHT_CONTROL_PRESSED) ||
                shift == (EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED)))
      *halt = TRUE;
  }
}

// Page break: cut the text into screen lines, ask every Rows − 1 lines. The column is counted
// here, not in the Mode, which belongs to the firmware console.
EFI_STATUS OutputPaged(ScrollbackConsole* Console, const CHAR16* String) {
  UINTN length = WideLength(String);
  // Cutting writes a terminator into the text, which the caller's const string does not allow.
  CHAR16* copy = static_cast<CHAR16*>(PoolDuplicate((length + 1) * sizeof(CHAR16), String));
  if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
  const ShellConsoleServices* services = Console->Services;
  EFI_STATUS status = EFI_SUCCESS;
  // The string may begin in mid-row, for example after a prompt, so counting starts from the
  // firmware console's column.
  UINT64 column = UINT64(Console->TextOut.Mode->CursorColumn);
  UINTN pieceStart = 0;
  for (UINTN i = 0; i < length; ++i) {
    // Asked before a character is printed, not after a line, so text that ends just as the page
    // fills brings no question until more output comes. LineCounter lives in the console and runs
    // on across calls. The Rows > 1 test matters because a one-row screen would give a limit of 0
    // and ask at every character.
    if (Console->Rows > 1 && Console->LineCounter >= Console->Rows - 1) {
      PageBreakAnswer answer = PageBreakOther;
      // Paging is off during the question, since the question's own output may come back through
      // OutputString and would page again. The saved value is restored before any exit.
      BOOLEAN saved = *services->PageBreak;
      *services->PageBreak = FALSE;
      EFI_STATUS asked = services->AskPageBreak ? services->AskPageBreak(&answer) : EFI_SUCCESS;
      // With nobody to ask, the count starts over and output flows on.
      if (services->AskPageBreak == nullptr) answer = PageBreakContinue;
      *services->PageBreak = saved;
      if (EFI_ERROR(asked)) {
        status = EFI_DEVICE_ERROR;
        goto Exit;
      }
      if (answer == PageBreakQuit) {
        // From now on OutputString fails at once, so a program that keeps printing shows nothing
        // more.
        Console->OutputEnabled = FALSE;
        if (services->SignalExecutionBreak) services->SignalExecutionBreak();
        status = EFI_DEVICE_ERROR;
        goto Exit;
      }
      if (answer == PageBreakContinue) Console->LineCounter = 0;
    }
    CHAR16 c = copy[i];
    BOOLEAN lineEnds = FALSE;
    // A line feed counts as a line but leaves the column alone; the carriage return is what zeroes
    // it.
    if (c == u'\n') {
      lineEnds = TRUE;
    } else if (c == u'\r') {
      column = 0;
    } else if (c == u'\b') {
      if (column > 0) --column;
    } else if (++column >= Console->Columns - 1) {
      lineEnds = TRUE;
      column = 0;
    }
    if (lineEnds) {
      // Index i + 1 is at most length, the place of the copy's terminator, so the cut stays inside
      // the copy. The character is put back because the next piece begins with it.
      CHAR16 kept = copy[i + 1];
      copy[i + 1] = 0;
      status = PrintPiece(Console, copy + pieceStart);
      copy[i + 1] = kept;
      if (EFI_ERROR(status)) goto Exit;
      pieceStart = i + 1;
      ++Console->LineCounter;
    }
  }
  // The rest has no line end, so it is printed without being counted.
  if (pieceStart < length) status = PrintPiece(Console, copy + pieceStart);
Exit:
  PoolFree(copy);
  return status;
}

EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String) {
  ScrollbackConsole* console = Self(This);
  if (NoConsoleOut(console)) return EFI_UNSUPPORTED;
  // The halt comes before the OutputEnabled and paging tests, so a halted console waits first and
  // then acts on the state it finds.
  WaitWhileHalted(console);
  if (!console->OutputEnabled) return EFI_DEVICE_ERROR;
  const ShellConsoleServices* services = console->Services;
  if (services && services->PageBreak && *services->PageBreak) return OutputPaged(console, String);
  return PrintPiece(console, String);
}

// One run of same-attribute cells of a screen row, in chunks of a small buffer.
EFI_STATUS PrintRun(ScrollbackConsole* Console, UINT64 Row, UINT64 Column, UINT64 Count, UINT64 ScreenRow) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = Console->UnderlyingConOut;
  // One attribute and one cursor position serve the whole run: the caller passes cells of equal
  // attribute, and the firmware cursor advances with each chunk.
  out->SetAttribute(out, UINTN(RowAttributes(Console, Row)[Column]));
  out->SetCursorPosition(out, Column, ScreenRow);
  const CHAR16* text = RowText(Console, Row);
  EFI_STATUS result = EFI_SUCCESS;
  CHAR16 chunk[65];
  while (Count > 0) {
    UINT64 n = Count < 64 ? Count : 64;
    // Cells never written hold 0 from the zeroed allocation, and a 0 would end the string early,
    // so they print as blanks.
    for (UINT64 i = 0; i < n; ++i) chunk[i] = text[Column + i] ? text[Column + i] : u' ';
    chunk[n] = 0;
    EFI_STATUS status = out->OutputString(out, chunk);
    // A failed chunk does not stop the run; the last error is returned.
    if (EFI_ERROR(status)) result = status;
    Column += n;
    Count -= n;
  }
  return result;
}

}  // namespace

// Steps back from the TextOut member to the start of the console and accepts it only if the
// signature matches. ScrollbackConsoleDestroy clears the signature.
ScrollbackConsole* ScrollbackFromTextOut(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* TextOut) {
  if (TextOut == nullptr) return nullptr;
  auto* console = reinterpret_cast<ScrollbackConsole*>(reinterpret_cast<UINT8*>(TextOut) -
                                                       offsetof(ScrollbackConsole, TextOut));
  return console->Signature == ScrollbackSignature ? console : nullptr;
}

// Sizes the history from the firmware console's current mode. Any earlier text is lost, and the
// pointers are nulled before anything can fail, so each error return leaves TextBuffer null.
// HistoryAppend and ScrollbackRedraw test for that, and output goes on without a history.
// ScreenCount must be set beforehand; the start rows are left to the caller.
EFI_STATUS ScrollbackBuffersAlloc(ScrollbackConsole* Console) {
  PoolFree(Console->TextBuffer);
  PoolFree(Console->AttributeBuffer);
  Console->TextBuffer = nullptr;
  Console->AttributeBuffer = nullptr;
  Console->TextBufferSize = Console->AttributeBufferSize = 0;
  Console->RingStart = 0;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = Console->UnderlyingConOut;
  UINTN columns = 0, rows = 0;
  EFI_STATUS status = out->QueryMode(out, UINTN(out->Mode->Mode), &columns, &rows);
  if (EFI_ERROR(status)) return status;
  if (columns == 0 || rows == 0) return EFI_DEVICE_ERROR;
  Console->Columns = columns;
  Console->Rows = rows;
  // For 25 rows, 80 columns and 3 screens: 75 * 82 * 2 = 12300 bytes of text and 75 * 80 * 4 =
  // 24000 of attributes.
  UINT64 textSize = rows * Console->ScreenCount * (columns + 2) * sizeof(CHAR16);
  UINT64 attributeSize = rows * columns * Console->ScreenCount * sizeof(INT32);
  Console->TextBuffer = static_cast<CHAR16*>(PoolAllocateZeroed(textSize));
  Console->AttributeBuffer = static_cast<INT32*>(PoolAllocateZeroed(attributeSize));
  if (Console->TextBuffer == nullptr || Console->AttributeBuffer == nullptr) {
    // One of the two may have succeeded; the history needs both, so neither is kept.
    PoolFree(Console->TextBuffer);
    PoolFree(Console->AttributeBuffer);
    Console->TextBuffer = nullptr;
    Console->AttributeBuffer = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  Console->TextBufferSize = textSize;
  Console->AttributeBufferSize = attributeSize;
  // A copy, not the live Mode: its CursorRow will count history rows. The copied screen row is
  // right as it stands only while CurrentStartRow is 0.
  Console->HistoryMode = *out->Mode;
  return EFI_SUCCESS;
}

// On success the caller owns the console and ends it with ScrollbackConsoleDestroy; on failure the
// result is null. Underlying and Services are kept as pointers, so both must outlive the console.
EFI_STATUS ScrollbackConsoleCreate(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Underlying, EFI_HANDLE UnderlyingHandle,
                                   const ShellConsoleServices* Services, ScrollbackConsole** Console) {
  *Console = nullptr;
  auto* console = static_cast<ScrollbackConsole*>(PoolAllocateZeroed(sizeof(ScrollbackConsole)));
  if (console == nullptr) return EFI_OUT_OF_RESOURCES;
  console->Signature = ScrollbackSignature;
  // Filled by position in the protocol's member order. Mode is the firmware console's own, so
  // callers read its live cursor and attribute.
  console->TextOut = {Reset,        OutputString, TestString,        QueryMode,    SetMode,
                      SetAttribute, ClearScreen,  SetCursorPosition, EnableCursor, Underlying->Mode};
  console->UnderlyingConOut = Underlying;
  console->UnderlyingConOutHandle = UnderlyingHandle;
  console->ScreenCount = ScrollbackScreenCount;
  console->OutputEnabled = TRUE;
  console->Services = Services;
  EFI_STATUS status = ScrollbackBuffersAlloc(console);
  if (EFI_ERROR(status)) {
    ScrollbackConsoleDestroy(console);
    return status;
  }
  *Console = console;
  return EFI_SUCCESS;
}

// Also used by Create on a console whose buffers failed. The firmware console is not touched.
VOID ScrollbackConsoleDestroy(ScrollbackConsole* Console) {
  if (Console == nullptr) return;
  PoolFree(Console->TextBuffer);
  PoolFree(Console->AttributeBuffer);
  Console->Signature = 0;
  PoolFree(Console);
}

// Repeats in the history what the firmware console does with the text, so both cursors stay in
// step. Only line feed, carriage return and backspace are treated as controls.
VOID HistoryAppend(ScrollbackConsole* Console, const CHAR16* Text) {
  if (Console->TextBuffer == nullptr) return;
  SIMPLE_TEXT_OUTPUT_MODE& mode = Console->HistoryMode;
  for (; *Text; ++Text) {
    switch (*Text) {
      case u'\n': LineFeed(Console); break;
      case u'\r': mode.CursorColumn = 0; break;
      case u'\b':
        if (mode.CursorColumn > 0) --mode.CursorColumn;
        break;
      default:
        RowText(Console, UINT64(mode.CursorRow))[mode.CursorColumn] = *Text;
        RowAttributes(Console, UINT64(mode.CursorRow))[mode.CursorColumn] = mode.Attribute;
        // In 80 columns the character in column 79 makes the count 80, which wraps to column 0 of
        // the next row at once.
        if (UINT64(++mode.CursorColumn) >= Console->Columns) {
          mode.CursorColumn = 0;
          LineFeed(Console);
        }
    }
  }
}

// Row is a history row, 0 being the oldest, and Column must be below Columns. The buffers must
// exist, and a cell never written reads as 0.
CHAR16 HistoryCharAt(const ScrollbackConsole* Console, UINT64 Row, UINT64 Column) {
  return RowText(Console, Row)[Column];
}

INT32 HistoryAttributeAt(const ScrollbackConsole* Console, UINT64 Row, UINT64 Column) {
  return RowAttributes(Console, Row)[Column];
}

// Draws the rows from ViewStartRow on. Output goes straight to the firmware console, so neither
// the history nor HistoryMode changes while old text is shown.
EFI_STATUS ScrollbackRedraw(ScrollbackConsole* Console) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = Console->UnderlyingConOut;
  if (Console->TextBuffer == nullptr) return EFI_NOT_READY;
  INT32 before = out->Mode->Attribute;
  out->EnableCursor(out, FALSE);
  out->SetCursorPosition(out, 0, 0);
  EFI_STATUS result = EFI_SUCCESS;
  for (UINT64 screenRow = 0; screenRow < Console->Rows; ++screenRow) {
    UINT64 row = Console->ViewStartRow + screenRow;
    const INT32* attributes = RowAttributes(Console, row);
    // The bottom right cell stays out: writing it would scroll the screen.
    UINT64 end = screenRow + 1 == Console->Rows ? Console->Columns - 1 : Console->Columns;
    // Splits the row into runs of equal attributes: 80 cells with 10 in another colour at the
    // start take two runs.
    for (UINT64 start = 0; start < end;) {
      UINT64 stop = start + 1;
      while (stop < end && attributes[stop] == attributes[start]) ++stop;
      EFI_STATUS status = PrintRun(Console, row, start, stop - start, screenRow);
      if (EFI_ERROR(status)) result = status;
      start = stop;
    }
  }
  // Back on the current screen, the cursor returns to where output goes on: history row 60 with
  // CurrentStartRow 50 is screen row 10. On older text it stays hidden and only the attribute is
  // restored.
  if (Console->ViewStartRow == Console->CurrentStartRow) {
    const SIMPLE_TEXT_OUTPUT_MODE& mode = Console->HistoryMode;
    out->SetAttribute(out, UINTN(mode.Attribute));
    out->SetCursorPosition(out, UINTN(mode.CursorColumn), UINTN(UINT64(mode.CursorRow) - Console->CurrentStartRow));
    out->EnableCursor(out, mode.CursorVisible);
  } else {
    out->SetAttribute(out, UINTN(before));
  }
  return result;
}

EFI_STATUS ScrollbackPage(BOOLEAN Forward, ScrollbackConsole* Console) {
  // Moves half a screen, 12 rows of 25, or less where fewer remain. With the view at 45 and the
  // current screen at 50, paging forward moves 5. ViewStartRow must not exceed CurrentStartRow, as
  // the difference is unsigned.
  UINT64 step = Console->Rows / 2;
  UINT64 room = Forward ? Console->CurrentStartRow - Console->ViewStartRow : Console->ViewStartRow;
  if (room < step) step = room;
  if (step == 0) return EFI_SUCCESS;
  // The firmware console is cleared directly; this console's own ClearScreen would blank the
  // history as well.
  Console->UnderlyingConOut->ClearScreen(Console->UnderlyingConOut);
  if (Forward)
    Console->ViewStartRow += step;
  else
    Console->ViewStartRow -= step;
  return ScrollbackRedraw(Console);
}

// Returns from older text to the current screen. If it is already shown, nothing is cleared or
// drawn.
EFI_STATUS ScrollbackShowCurrent(ScrollbackConsole* Console) {
  if (Console->ViewStartRow == Console->CurrentStartRow) return EFI_SUCCESS;
  Console->UnderlyingConOut->ClearScreen(Console->UnderlyingConOut);
  Console->ViewStartRow = Console->CurrentStartRow;
  return ScrollbackRedraw(Console);
}
