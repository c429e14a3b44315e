// hexedit: the command, its key loop, and how the bytes are shown.
#include "shell/commands/debug1/editors/HexEditor.h"

#include "Debug1Strings.h"
#include "shell/commands/debug1/Debug1.h"
#include "support/base/Memory.h"
#include "support/base/String.h"
#include "support/uefi/ImageContext.h"
#include "support/uefi/Pool.h"
#include "uefi/Protocol/SimpleTextOut.h"

// Runs the hexedit command from its arguments to its exit code and paints the bytes.
// HexeditCommand turns the arguments into a Source, Start resets the shared globals and sets up
// the frame, one of the read functions loads the bytes, and KeyLoop runs until Exit is set or
// memory runs out. A pass of the loop first copies the state to gHexBackup, then handles pointer
// and key, then calls HexEditorRefresh, which compares the live state with that copy to choose
// what to repaint. The copy must therefore be taken before input is handled. Rows, columns, lines
// and byte positions count from 1; console cursor calls count from 0.
HexEditorState gHexEditor;
// Owns its two name strings, which Keep replaces and ReleaseAll frees; the other members are plain
// values.
HexBackup gHexBackup;

namespace {

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Out() { return gImage.SystemTable->ConOut; }
HexBuffer& B() { return gHexBuffer; }
UINTN Rows() { return gHexEditor.Screen.Row; }
UINTN Columns() { return gHexEditor.Screen.Column; }

// Indexed by a four-bit value, so callers shift or mask to 0..15 first.
constexpr CHAR16 kDigits[] = u"0123456789ABCDEF";

BOOLEAN Same(const EditorPosition& a, const EditorPosition& b) { return a.Row == b.Row && a.Column == b.Column; }

// The first and last lines of a complete selection.
BOOLEAN SelectionLines(UINTN Start, UINTN End, UINTN* First, UINTN* Last) {
  if (Start == 0 || End == 0) return FALSE;
  *First = (Start - 1) / kHexLineBytes + 1;
  *Last = (End - 1) / kHexLineBytes + 1;
  return TRUE;
}

// The selected bytes (1..16) of file line Line; FALSE when none.
BOOLEAN SelectedOn(UINTN Line, UINTN* From, UINTN* To) {
  UINTN s = 0, e = 0;
  if (!SelectionLines(gHexEditor.SelectStart, gHexEditor.SelectEnd, &s, &e) || Line < s || Line > e) return FALSE;
  *From = Line == s ? (gHexEditor.SelectStart - 1) % kHexLineBytes + 1 : 1;
  *To = Line == e ? (gHexEditor.SelectEnd - 1) % kHexLineBytes + 1 : kHexLineBytes;
  return TRUE;
}

// Builds the whole line in memory with a flag per cell, then writes it as runs of equal colour.
// Row is the 1-based screen row. Cells are indexed from 0: the offset fills 0..7, the hex digits
// start at 9 and the characters fill 59..74.
VOID PrintLine(UINTN Line, UINTN Row) {
  UINTN columns = Columns();
  // The cap keeps the drawing loop inside the 80-cell arrays however wide the screen is.
  UINTN width = columns < 76 ? columns : 76;
  CHAR16 text[80];
  BOOLEAN inverse[80];
  for (UINTN i = 0; i < 80; ++i) {
    text[i] = u' ';
    inverse[i] = FALSE;
  }
  UINTN offset = (Line - 1) * kHexLineBytes;
  for (UINTN i = 0; i < 8; ++i) {
    UINTN v = (offset >> (4 * (7 - i))) & 0xF;
    text[i] = kDigits[v];
  }
  // "%8X": leading zeros are blanks.
  for (UINTN i = 0; i < 7 && text[i] == u'0'; ++i) text[i] = u' ';
  // An empty last line has size 0, so no byte is read and just the offset is shown.
  UINTN size = HexLineSize(Line);
  const UINT8* bytes = B().Bytes + offset;
  UINTN from = 0, to = 0;
  BOOLEAN selected = SelectedOn(Line, &from, &to);
  for (UINTN k = 1; k <= size; ++k) {
    // HexByteColumn counts from 1 and the array from 0: byte 1 lands at index 9, and byte 9, past
    // the wider gap in the middle, at index 34.
    UINTN c = HexByteColumn(k) - 1;
    text[c] = kDigits[bytes[k - 1] >> 4];
    text[c + 1] = kDigits[bytes[k - 1] & 0xF];
    // DEL and the C1 controls are no characters a console shows in one cell either.
    UINT8 v = bytes[k - 1];
    text[59 + k - 1] = v > 0x1F && (v < 0x7F || v > 0x9F) ? CHAR16(v) : u'.';
    if (selected && k >= from && k <= to) {
      inverse[c] = inverse[c + 1] = TRUE;
      // The blank between two selected bytes is inverted as well, and both blanks after byte 8, so
      // the block looks unbroken. Nothing after the last selected byte is inverted, which matches
      // the range HexInSelection tests.
      if (k < to) {
        inverse[c + 2] = TRUE;
        if (k == 8) inverse[c + 3] = TRUE;
      }
    }
  }
  UINTN normal = gHexEditor.ColorAttribute;
  UINTN swapped = EditorInverseColours(normal);
  // After a pointer action only the hex columns change.
  UINTN start = gHexEditor.PointerAction ? 9 : 0;
  UINTN end = gHexEditor.PointerAction ? 58 : width;
  // Each turn takes the longest stretch with one colour and continues where it ended. The run
  // buffer has 81 places, for all 80 cells and the closing NUL.
  for (UINTN i = start; i < end;) {
    UINTN j = i;
    CHAR16 run[81];
    UINTN n = 0;
    while (j < end && inverse[j] == inverse[i]) run[n++] = text[j++];
    run[n] = 0;
    Out()->SetAttribute(Out(), inverse[i] ? swapped : normal);
    Out()->SetCursorPosition(Out(), i, Row - 1);
    Out()->OutputString(Out(), run);
    i = j;
  }
  Out()->SetAttribute(Out(), normal);
}

// The digit a cell of the hex area shows, or 0.
CHAR16 DigitUnder(UINTN Row, UINTN Column) {
  // HexScreenColumnToByte returns FALSE both for a low digit and for a blank, so byte has to be
  // tested as well. The size test then keeps the read inside the buffer, since lines past the end
  // have size 0.
  UINTN byte = 0;
  BOOLEAN high = HexScreenColumnToByte(Column, &byte);
  if (byte == 0 || Row < 2) return 0;
  UINTN line = B().LowVisibleRow + Row - 2;
  if (byte > HexLineSize(line)) return 0;
  UINT8 v = B().Bytes[(line - 1) * kHexLineBytes + byte - 1];
  return kDigits[high ? v >> 4 : v & 0xF];
}

// Repaints one cell from the buffer, not from the screen. With Pointer set the selection colour is
// flipped, so the pointer shows both inside and outside a selected block. Positions outside rows 2
// to Rows() - 1 are ignored.
VOID DrawCell(const EditorPosition& At, BOOLEAN Pointer) {
  if (At.Row < 2 || At.Row > Rows() - 1 || At.Column < 1 || At.Column > Columns()) return;
  BOOLEAN in = HexInSelection(At.Row, At.Column);
  if (Pointer) in = !in;
  UINTN normal = gHexEditor.ColorAttribute;
  CHAR16 digit = DigitUnder(At.Row, At.Column);
  CHAR16 text[2] = {digit != 0 ? digit : u' ', 0};
  Out()->SetAttribute(Out(), in ? EditorInverseColours(normal) : normal);
  Out()->SetCursorPosition(Out(), At.Column - 1, At.Row - 1);
  Out()->OutputString(Out(), text);
  Out()->SetAttribute(Out(), normal);
}

// Moves the pointer mark by repainting its old cell plainly and then marking the new one. The
// order matters when both are the same cell: the other way round would wipe the mark. Redrawn
// tells that the caller has just repainted text, so the mark may be gone even if the pointer has
// not moved.
VOID PointerRefresh(BOOLEAN Redrawn) {
  HexEditorState& e = gHexEditor;
  if (!e.PointerSupported || (!e.PointerRedraw && !Redrawn)) return;
  e.PointerRedraw = FALSE;
  if (!Redrawn && Same(B().MousePosition, gHexBackup.MousePosition) && e.PointerAction) return;
  DrawCell(gHexBackup.MousePosition, FALSE);
  DrawCell(B().MousePosition, TRUE);
}

}  // namespace

// Maps the three cells per byte (high digit, low digit, blank) back to a byte number. FALSE with a
// nonzero Byte means the low digit; FALSE with 0 means no byte is there.
BOOLEAN HexScreenColumnToByte(UINTN Column, UINTN* Byte) {
  *Byte = 0;
  if (Column < 10) return FALSE;
  UINTN c = Column - 10;
  // Column 34 is the extra blank in the middle, and the columns after it are shifted by one.
  // Column 35 becomes 24, and 24 / 3 + 1 is byte 9, high digit.
  if (c == 24) return FALSE;
  if (c >= 25) c = Column - 11;
  UINTN byte = c / 3 + 1;
  // Columns to the right of the hex area end here: column 59 would give byte 17.
  if (byte > kHexLineBytes) return FALSE;
  switch (c % 3) {
    case 0:
      *Byte = byte;
      return TRUE;
    case 1:
      *Byte = byte;
      return FALSE;
    default:
      return FALSE;
  }
}

// Covers the blanks between selected bytes too, since it compares columns and not digits. Row 2 is
// the line LowVisibleRow; adding before subtracting keeps the unsigned sum from passing below zero
// for rows from 2 on.
BOOLEAN HexInSelection(UINTN Row, UINTN Column) {
  UINTN from = 0, to = 0;
  if (!SelectedOn(Row + B().LowVisibleRow - 2, &from, &to)) return FALSE;
  return Column >= HexByteColumn(from) && Column <= HexByteColumn(to) + 1;
}

// Sets the cursor in the buffer and on the screen together and scrolls when Line is out of view.
// It does no range check, so callers must pass a line and byte that exist, and it draws nothing:
// HexBufferRefresh notices the changed LowVisibleRow.
VOID HexBufferMoveTo(UINTN Line, UINTN Byte, BOOLEAN High) {
  HexBuffer& b = B();
  b.HighBits = High;
  UINTN low = b.LowVisibleRow, high = b.LowVisibleRow + Rows() - 3;
  if (Line < low) {
    if (Line < b.DisplayPosition.Row - 1) b.DisplayPosition.Row = Line + 1;
  } else if (Line <= high) {
    // Within the view the row moves by as many lines as the cursor does, which leaves
    // LowVisibleRow unchanged. This reads the old BufferPosition, so it must come before the
    // assignment below.
    b.DisplayPosition.Row = b.DisplayPosition.Row + Line - b.BufferPosition.Row;
  }
  b.LowVisibleRow = Line - b.DisplayPosition.Row + 2;
  b.BufferPosition = {Line, Byte};
  b.DisplayPosition.Column = HexByteColumn(Byte) + (High ? 0 : 1);
}

// Needed after anything is drawn, because output moves the console cursor. The console counts from
// 0, hence the subtractions.
VOID HexBufferRestoreCursor() {
  Out()->SetCursorPosition(Out(), B().DisplayPosition.Column - 1, B().DisplayPosition.Row - 1);
}

// Picks the least repainting that will do: just the pointer, just the cursor's line, or a range of
// rows. A scroll is found by comparing with gHexBackup, so it overrides a request for one line.
EFI_STATUS HexBufferRefresh() {
  HexEditorState& e = gHexEditor;
  HexBuffer& b = B();
  BOOLEAN viewMoved = b.LowVisibleRow != gHexBackup.LowVisibleRow;
  if (!e.FirstDraw && !e.FullRedraw && !e.LineRedraw && !viewMoved) {
    PointerRefresh(FALSE);
    HexBufferRestoreCursor();
    return EFI_SUCCESS;
  }
  EditorShowCursor(FALSE);
  if (!e.FirstDraw && !e.FullRedraw && e.LineRedraw && !viewMoved) {
    PrintLine(b.BufferPosition.Row, b.DisplayPosition.Row);
  } else {
    UINTN first = 2, last = Rows() - 1;
    UINTN s0 = 0, e0 = 0, s1 = 0, e1 = 0;
    // After a drag only the rows between the old and the new block change.
    if (e.PointerAction && !e.FirstDraw && !viewMoved &&
        SelectionLines(e.SelectStart, e.SelectEnd, &s1, &e1)) {
      // Without an earlier selection there is no old block to erase, so the new one stands for
      // both.
      if (!SelectionLines(gHexBackup.SelectStart, gHexBackup.SelectEnd, &s0, &e0)) {
        s0 = s1;
        e0 = e1;
      }
      UINTN top = s0 < s1 ? s0 : s1, bottom = e0 > e1 ? e0 : e1;
      UINTN topRow = top >= b.LowVisibleRow ? top - b.LowVisibleRow + 2 : 2;
      UINTN bottomRow = bottom >= b.LowVisibleRow ? bottom - b.LowVisibleRow + 2 : 1;
      if (topRow > first) first = topRow;
      if (bottomRow < last) last = bottomRow;
    }
    // Rows past the last line are cleared, so that lines removed from the buffer do not linger on
    // screen.
    UINTN lines = HexNumLines();
    for (UINTN row = first; row <= last; ++row) {
      UINTN line = b.LowVisibleRow + row - 2;
      if (line <= lines)
        PrintLine(line, row);
      else
        EditorClearLine(row, Columns(), Rows());
    }
  }
  // The rows just painted may have covered the pointer mark, so it is drawn again even if the
  // pointer stood still.
  PointerRefresh(TRUE);
  HexBufferRestoreCursor();
  // The requests are dropped once served. FirstDraw is left to HexEditorRefresh, which still needs
  // it.
  e.FullRedraw = FALSE;
  e.LineRedraw = FALSE;
  EditorShowCursor(TRUE);
  return EFI_SUCCESS;
}

namespace {

// Makes *Copy an owned duplicate of Name. An equal name returns early, so a pass in which nothing
// was renamed allocates nothing; a null Name leaves *Copy null.
VOID Keep(CHAR16** Copy, const CHAR16* Name) {
  if (Name != nullptr && *Copy != nullptr && WideCompare(*Copy, Name) == 0) return;
  PoolFree(*Copy);
  *Copy = Name != nullptr ? WideDuplicate(Name) : nullptr;
}

// Two null names count as equal, and a null against any text as changed.
BOOLEAN NameChanged(const CHAR16* Old, const CHAR16* New) {
  if (Old == nullptr || New == nullptr) return Old != New;
  return WideCompare(Old, New) != 0;
}

}  // namespace

// Start calls this once and KeyLoop at the head of each pass. The names are duplicated because
// ownership of the live strings stays with the sources, and a kept pointer could outlast its
// string.
VOID HexBufferBackup() {
  HexBackup& k = gHexBackup;
  HexBuffer& b = B();
  k.MousePosition = b.MousePosition;
  k.BufferPosition = b.BufferPosition;
  k.LowVisibleRow = b.LowVisibleRow;
  k.HighBits = b.HighBits;
  k.Modified = b.Modified;
  k.BufferType = b.BufferType;
  k.ReadOnly = gHexFile.ReadOnly;
  Keep(&k.FileName, gHexFile.FileName);
  Keep(&k.DiskName, gHexDisk.Name);
  k.DiskOffset = gHexDisk.Offset;
  k.DiskSize = gHexDisk.Size;
  k.MemoryOffset = gHexMemory.Offset;
  k.MemorySize = gHexMemory.Size;
  k.SelectStart = gHexEditor.SelectStart;
  k.SelectEnd = gHexEditor.SelectEnd;
}

// Passes the title line the facts of the current source; kinds other than disk and memory are
// treated as a file.
VOID HexEditorTitle() {
  HexBuffer& b = B();
  switch (b.BufferType) {
    case kBufferDisk:
      EditorTitleLine(gHexDisk.Name, b.BufferType, FALSE, b.Modified, Columns(), Rows(), UINTN(gHexDisk.Offset),
                      gHexDisk.Size);
      break;
    case kBufferMemory:
      EditorTitleLine(nullptr, b.BufferType, FALSE, b.Modified, Columns(), Rows(), UINTN(gHexMemory.Offset),
                      gHexMemory.Size);
      break;
    default:
      EditorTitleLine(gHexFile.FileName, b.BufferType, gHexFile.ReadOnly, b.Modified, Columns(), Rows(), 0, 0);
      break;
  }
  HexBufferRestoreCursor();
}

// Redraws the title when something it shows differs from gHexBackup, and the status line and bytes
// as they need it.
VOID HexEditorRefresh() {
  HexEditorState& e = gHexEditor;
  HexBuffer& b = B();
  HexBackup& k = gHexBackup;
  // Stall counts in microseconds. KeyLoop polls without waiting, so this is the pause between its
  // passes.
  gImage.BootServices->Stall(50);
  BOOLEAN changed = b.BufferType != k.BufferType || b.Modified != k.Modified || gHexFile.ReadOnly != k.ReadOnly;
  // Only the fields of the current source are compared; a change of kind has already been caught
  // above.
  if (b.BufferType == kBufferDisk)
    changed = changed || gHexDisk.Offset != k.DiskOffset || gHexDisk.Size != k.DiskSize;
  else if (b.BufferType == kBufferMemory)
    changed = changed || gHexMemory.Offset != k.MemoryOffset || gHexMemory.Size != k.MemorySize;
  else
    changed = changed || NameChanged(k.FileName, gHexFile.FileName);
  if (e.FirstDraw || changed) {
    HexEditorTitle();
    HexBufferRefresh();
  }
  EditorStatusRefresh(FALSE, Rows(), Columns(), UINTN(-1), UINTN(-1), FALSE);
  HexBufferRefresh();
  if (e.FirstDraw) HexBufferRefresh();
  // Cleared last, because the calls above read it to decide on a full repaint.
  e.FirstDraw = FALSE;
}

namespace {

// All three are plain switches, so the values that follow them arrive as positional parameters,
// which Arguments counts.
constexpr OptionTableEntry kOptions[] = {
    {u"-f", OptionSwitch}, {u"-d", OptionSwitch}, {u"-m", OptionSwitch}, {nullptr, OptionSwitch}};

// The pointers are freed before the structs holding them are zeroed; the reverse order would lose
// them. Zeroing then leaves no stale pointer for the next run. CpuIo is just dropped, since it
// belongs to the firmware.
VOID ReleaseAll() {
  HexBufferFreeLines();
  PoolFree(gHexFile.FileName);
  PoolFree(gHexDisk.Name);
  PoolFree(gHexBackup.FileName);
  PoolFree(gHexBackup.DiskName);
  PoolFree(gHexEditor.Clipboard);
  gHexBuffer = HexBuffer{};
  gHexFile = HexFileSource{};
  gHexDisk = HexDiskSource{};
  gHexMemory = HexMemorySource{};
  gHexBackup = HexBackup{};
  gHexEditor.Clipboard = nullptr;
  gHexEditor.ClipboardSize = 0;
}

// Frame start, the initial values and CPU I/O 2; FALSE after printing what failed.
BOOLEAN Start() {
  HexEditorState& e = gHexEditor;
  // Clears the Exit flag, selection and clipboard left from an earlier run, and so must precede
  // every other assignment to e.
  e = HexEditorState{};
  e.ColorAttribute = UINTN(Out()->Mode->Attribute);
  UINTN columns = 80, rows = 25;
  if (Out()->QueryMode(Out(), UINTN(Out()->Mode->Mode), &columns, &rows) != EFI_SUCCESS) {
    columns = 80;
    rows = 25;
  }
  e.Screen = {rows, columns};
  // A missing pointer is no failure: the editor then runs by keyboard alone.
  e.Pointer = EditorFindPointer();
  e.PointerSupported = e.Pointer != nullptr;
  EditorStartFailure failed = EditorStartFailure::None;
  if (EditorFrameStart(u"UEFI HEXEDIT", kHexMenu, kHexControlKeys, &failed) != EFI_SUCCESS) {
    EFI_STRING_ID id = failed == EditorStartFailure::Title  ? STR_HEXEDIT_INIT_FAILED_TITLEBAR
                       : failed == EditorStartFailure::Menu ? STR_HEXEDIT_INIT_FAILED_MAINMENU
                                                            : STR_HEXEDIT_INIT_FAILED_STATUSBAR;
    DEBUG1_PRINT(id);
    return FALSE;
  }
  gHexBuffer = HexBuffer{};
  gHexBuffer.HighBits = TRUE;
  // Row 2, column 10 is the high digit of the first byte, in keeping with HighBits.
  gHexBuffer.DisplayPosition = {2, 10};
  gHexBuffer.MousePosition = {2, 10};
  gHexFile = HexFileSource{};
  gHexDisk = HexDiskSource{};
  // Must come before the protocol lookup, which stores its result in this struct.
  gHexMemory = HexMemorySource{};
  // Every source needs it: the editor does not start without it.
  if (gImage.BootServices->LocateProtocol(&EFI_CPU_IO2_PROTOCOL_GUID, nullptr,
                                          reinterpret_cast<VOID**>(&gHexMemory.CpuIo)) != EFI_SUCCESS ||
      gHexMemory.CpuIo == nullptr) {
    DEBUG1_PRINT(STR_HEXEDIT_INIT_FAILED_BUFFER);
    return FALSE;
  }
  Out()->ClearScreen(Out());
  EditorShowCursor(TRUE);
  e.FirstDraw = TRUE;
  // KeyLoop refreshes the screen before it takes its first copy, so one has to exist by then.
  HexBufferBackup();
  return TRUE;
}

// Errors from a command do not end the loop, apart from EFI_OUT_OF_RESOURCES; otherwise it runs
// until e.Exit is set. The status returned is that of the last command.
EFI_STATUS KeyLoop() {
  HexEditorState& e = gHexEditor;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* in = gImage.SystemTable->ConIn;
  EFI_STATUS status = EFI_SUCCESS;
  BOOLEAN warned = FALSE;
  HexEditorRefresh();
  while (status != EFI_OUT_OF_RESOURCES && !e.Exit) {
    e.PointerAction = FALSE;
    HexBufferBackup();
    // Remembered because a command may open another source, and the length check below makes sense
    // only while the kind is the same.
    EditorBufferKind kind = B().BufferType;
    if (e.PointerSupported) HexHandlePointer();
    EFI_INPUT_KEY key{};
    // ReadKeyStroke does not wait: with no key pending it returns an error and the pass goes on,
    // so pointer movement is still handled and drawn.
    if (in->ReadKeyStroke(in, &key) == EFI_SUCCESS) {
      e.PointerRedraw = TRUE;
      gEditorFrame.StatusRefresh = TRUE;
      // Control keys are tried first. What they do not claim is split by scan code: printable
      // characters have scan code 0 and so go with the cursor keys to HexBufferKeyInput.
      if (EditorDispatchControlKey(&key, &status) == EFI_NOT_FOUND) {
        if (key.ScanCode <= SCAN_PAGE_DOWN) {
          status = HexBufferKeyInput(&key);
        } else if (key.ScanCode >= SCAN_F1 && key.ScanCode <= SCAN_F12) {
          status = EditorDispatchFunctionKey(&key);
        } else {
          EditorSetStatus(u"Unknown Command");
          e.PointerRedraw = FALSE;
          status = EFI_SUCCESS;
        }
      }
      // The general message is used only if the failed command left no text of its own.
      if (EFI_ERROR(status) && status != EFI_OUT_OF_RESOURCES &&
          (gEditorFrame.StatusText == nullptr || gEditorFrame.StatusText[0] == 0))
        EditorSetStatus(u"Disk Error. Try Again");
    }
    // A disk or memory range keeps its length: say so once when it changes.
    if (B().BufferType == kind && (kind == kBufferDisk || kind == kBufferMemory)) {
      // Disk sizes are kept in blocks, so they are turned into bytes: 4 blocks of 512 make 2048.
      UINTN expected = kind == kBufferDisk ? gHexDisk.BlockSize * gHexDisk.Size : gHexMemory.Size;
      if (HexBufferTotalSize() != expected) {
        // The flag holds the warning back on later passes, so it does not overwrite newer status
        // texts. It is cleared when the length is right again.
        if (!warned) EditorSetStatus(u"Disk/Mem Buffer Length should not be changed");
        warned = TRUE;
      } else {
        warned = FALSE;
      }
    } else {
      warned = FALSE;
    }
    HexEditorRefresh();
  }
  return status;
}

// The parsed command line. First and Count matter for a disk, Address and Size for memory. Name is
// borrowed, so HexeditCommand frees the package and the default name only at its end.
struct Source {
  EditorBufferKind Kind;
  const CHAR16* Name;
  UINT64 First, Count;
  UINT64 Address;
  UINTN Size;
};

// A number as TextToUintn reads it: decimal, or else hexadecimal.
BOOLEAN IsNumber(const CHAR16* Text) {
  return Text != nullptr && (IsNumberText(Text, FALSE, TRUE, FALSE) || IsNumberText(Text, TRUE, TRUE, FALSE));
}

// Checks the arguments for one source and fills *S only on success; on failure the message is
// already printed. The switches are tested in the order -d, -f, -m, and the first one found
// decides.
SHELL_STATUS Arguments(ParameterPackage* Package, Source* S) {
  UINTN count = ParamPositionalCount(Package);  // the command name counts
  if (ParamOptionPresent(Package, u"-d")) {
    // Four counts the command name, the disk name, the first block and the number of blocks.
    if (count < 4) return DEBUG1_PRINT(STR_GEN_TOO_FEW, u"hexedit"), SHELL_INVALID_PARAMETER;
    if (count > 4) return DEBUG1_PRINT(STR_GEN_TOO_MANY, u"hexedit"), SHELL_INVALID_PARAMETER;
    const CHAR16* first = ParamPositionalValue(Package, 2);
    const CHAR16* blocks = ParamPositionalValue(Package, 3);
    if (!IsNumber(first) || !IsNumber(blocks))
      return DEBUG1_PRINT(STR_GEN_NO_VALUE, u"hexedit", u"-d"), SHELL_INVALID_PARAMETER;
    *S = {kBufferDisk, ParamPositionalValue(Package, 1), TextToUintn(first), TextToUintn(blocks), 0, 0};
    return SHELL_SUCCESS;
  }
  if (ParamOptionPresent(Package, u"-f")) {
    if (count < 2) return DEBUG1_PRINT(STR_GEN_TOO_FEW, u"hexedit"), SHELL_INVALID_PARAMETER;
    if (count > 2) return DEBUG1_PRINT(STR_GEN_TOO_MANY, u"hexedit"), SHELL_INVALID_PARAMETER;
    const CHAR16* name = ParamPositionalValue(Package, 1);
    if (!EditorFileNameIsValid(name))
      return DEBUG1_PRINT(STR_GEN_PARAM_INV, u"hexedit", name), SHELL_INVALID_PARAMETER;
    *S = {kBufferFile, name, 0, 0, 0, 0};
    return SHELL_SUCCESS;
  }
  if (ParamOptionPresent(Package, u"-m")) {
    if (count < 3) return DEBUG1_PRINT(STR_GEN_TOO_FEW, u"hexedit"), SHELL_INVALID_PARAMETER;
    if (count > 3) return DEBUG1_PRINT(STR_GEN_TOO_MANY, u"hexedit"), SHELL_INVALID_PARAMETER;
    const CHAR16* address = ParamPositionalValue(Package, 1);
    const CHAR16* size = ParamPositionalValue(Package, 2);
    // The test below subtracts instead of adding, so a huge size cannot wrap round. Address
    // 0xFFFFFFF0 with size 16 just fits, as 15 is not above 15; size 17 is refused.
    UINT64 a = TextToUintn(address), n = TextToUintn(size);
    // As Open Memory: the range lies below 4 GiB, rather than the address being cut to 32 bits.
    if (n == 0 || a > 0xFFFFFFFFull || n - 1 > 0xFFFFFFFFull - a)
      return DEBUG1_PRINT(STR_GEN_PARAM_INV, u"hexedit", address), SHELL_INVALID_PARAMETER;
    *S = {kBufferMemory, nullptr, 0, 0, a, UINTN(n)};
    return SHELL_SUCCESS;
  }
  // Without a switch one file name may follow. With none, Name stays null and HexeditCommand makes
  // one up.
  if (count > 2) return DEBUG1_PRINT(STR_GEN_TOO_MANY, u"hexedit"), SHELL_INVALID_PARAMETER;
  if (count == 2) {
    const CHAR16* name = ParamPositionalValue(Package, 1);
    if (!EditorFileNameIsValid(name))
      return DEBUG1_PRINT(STR_GEN_PARAM_INV, u"hexedit", name), SHELL_INVALID_PARAMETER;
    *S = {kBufferFile, name, 0, 0, 0, 0};
    return SHELL_SUCCESS;
  }
  if (gShellLib.Shell->GetCurDir(nullptr) == nullptr)
    return DEBUG1_PRINT(STR_GEN_NO_CWD, u"hexedit"), SHELL_NOT_FOUND;
  *S = {kBufferFile, nullptr, 0, 0, 0, 0};
  return SHELL_SUCCESS;
}

}  // namespace

// Failures before Start leave the screen untouched and return their own code. After that point all
// paths share the cleanup at the end.
SHELL_STATUS HexeditCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ParameterPackage* package = nullptr;
  SHELL_STATUS result = SHELL_SUCCESS;
  if (!Debug1Parse(u"hexedit", kOptions, FALSE, &package, &result)) return result;
  Source source{};
  result = Arguments(package, &source);
  CHAR16* defaultName = nullptr;
  if (result == SHELL_SUCCESS && source.Kind == kBufferFile) {
    if (CurrentDirectoryText(nullptr) == nullptr) {
      DEBUG1_PRINT(STR_GEN_NO_CWD, u"hexedit");
      result = SHELL_INVALID_PARAMETER;
    } else if (source.Name == nullptr) {
      defaultName = EditorNewFileName(u"bin");
      if (defaultName == nullptr) {
        DEBUG1_PRINT(STR_GEN_OUT_MEM, u"hexedit");
        result = SHELL_OUT_OF_RESOURCES;
      }
      source.Name = defaultName;
    }
  }
  if (result != SHELL_SUCCESS) {
    ParameterPackageFree(package);
    return result;
  }
  // Taken before Start so that EditorFrameExit can put the console back as it was.
  INT32 mode = Out()->Mode->Mode;
  UINTN attribute = UINTN(Out()->Mode->Attribute);
  EFI_STATUS status = EFI_SUCCESS;
  BOOLEAN started = Start();
  if (!started) {
    Out()->ClearScreen(Out());
    EditorShowCursor(TRUE);
    DEBUG1_PRINT(STR_HEXEDIT_INIT_FAILED);
    status = EFI_LOAD_ERROR;
    EditorSetStatus(u"");
  } else {
    attribute = gHexEditor.ColorAttribute;
    switch (source.Kind) {
      case kBufferDisk:
        status = HexDiskRead(source.Name, source.First, source.Count, FALSE);
        break;
      case kBufferMemory:
        status = HexMemoryRead(source.Address, source.Size, FALSE);
        break;
      default:
        status = HexFileRead(source.Name, FALSE);
        break;
    }
    if (status == EFI_SUCCESS) status = KeyLoop();
  }
  // The message is copied while the frame still exists and printed after the screen has been
  // restored; printed earlier, it would be lost with the editor's screen.
  CHAR16* kept = nullptr;
  if (status != EFI_OUT_OF_RESOURCES && gEditorFrame.StatusText != nullptr && gEditorFrame.StatusText[0] != 0)
    kept = FormatAppend(nullptr, u"%s\r\n", gEditorFrame.StatusText);
  EditorFrameExit(attribute, mode);
  ReleaseAll();
  EditorShowCursor(TRUE);
  result = SHELL_SUCCESS;
  // The editor is closed by now, so these messages go to the normal shell screen. Both kinds of
  // failure return SHELL_UNSUPPORTED.
  if (status == EFI_OUT_OF_RESOURCES) {
    DEBUG1_PRINT(STR_GEN_OUT_MEM, u"hexedit");
    result = SHELL_UNSUPPORTED;
  } else if (EFI_ERROR(status)) {
    if (kept != nullptr)
      DEBUG1_PRINT(STR_EDITOR_PROMPT, kept);
    else
      DEBUG1_PRINT(STR_HEXEDIT_UNKNOWN_ERROR);
    result = SHELL_UNSUPPORTED;
  }
  PoolFree(kept);
  PoolFree(defaultName);
  ParameterPackageFree(package);
  return result;
}
