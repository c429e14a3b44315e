// hexedit: the cursor and editing keys, selection by keys and pointer, and the commands
// behind the function and control keys.
#include "Debug1Strings.h"
#include "shell/commands/debug1/Debug1.h"
#include "shell/commands/debug1/editors/HexEditor.h"
#include "support/base/Memory.h"
#include "support/base/String.h"
#include "support/uefi/Pool.h"
#include "support/uefi/Sort.h"

namespace {

// Turns keys, pointer input and menu commands into changes of the shared hex buffer. Key input
// goes through HexBufferKeyInput, commands through the two tables at the end, and both meet in
// helpers that convert between the cursor's line and byte and a flat position. Edits set Modified
// and ask for a redraw of one line or of the whole screen. The selection is a pair of 1-based,
// inclusive positions in which 0 means unset, so code that indexes bytes subtracts 1. Commands
// that open a source first offer to save, then read, and go back to the previous source if the
// read fails.
HexBuffer& B() { return gHexBuffer; }
UINTN Rows() { return gHexEditor.Screen.Row; }
UINTN Columns() { return gHexEditor.Screen.Column; }

// 0-based position of the cursor's byte.
UINTN CursorPosition() { return (B().BufferPosition.Row - 1) * kHexLineBytes + B().BufferPosition.Column - 1; }

VOID MoveToPosition(UINTN Position) {
  HexBufferMoveTo(Position / kHexLineBytes + 1, Position % kHexLineBytes + 1, TRUE);
}

BOOLEAN OnAppendPlace() { return B().BufferPosition.Column > HexLineSize(B().BufferPosition.Row); }

// Each digit is shifted in from the right, and HighBits tells whether the first or the second
// digit of the byte is being typed.
EFI_STATUS Digit(UINTN Value) {
  HexBuffer& b = B();
  gHexEditor.LineRedraw = TRUE;
  b.Modified = TRUE;
  UINTN line = b.BufferPosition.Row, byte = b.BufferPosition.Column;
  if (OnAppendPlace()) {
    // Room is made before Size grows. The new byte holds just this digit and the cursor stays on
    // it with the low digit next, so typing 4 then 1 appends 04 and turns it into 41.
    if (!HexBufferReserve(b.Size + 1)) return EFI_OUT_OF_RESOURCES;
    b.Bytes[b.Size++] = UINT8(Value);
    HexBufferMoveTo(line, byte, FALSE);
    return EFI_SUCCESS;
  }
  UINT8& v = b.Bytes[CursorPosition()];
  // The cast drops the old high digit. Typing 4 and 1 over 7F gives F4 after the first key and 41
  // after the second.
  v = UINT8((v << 4) + Value);
  if (b.HighBits) {
    HexBufferMoveTo(line, byte, FALSE);
  } else if (byte < kHexLineBytes) {
    HexBufferMoveTo(line, byte + 1, TRUE);
  } else {
    // The empty line after a full last one is always there.
    gHexEditor.FullRedraw = TRUE;
    HexBufferMoveTo(line + 1, 1, TRUE);
  }
  return EFI_SUCCESS;
}

EFI_STATUS DeleteKey() {
  HexBuffer& b = B();
  if (OnAppendPlace()) return EFI_SUCCESS;
  // Taken before the removal. The last line is never full, so losing a byte there changes that
  // line alone; anywhere else each following line gives its first byte to the line above.
  BOOLEAN last = b.BufferPosition.Row == HexNumLines();
  EFI_STATUS s = HexBufferDeleteRange(CursorPosition(), 1, nullptr);
  if (s != EFI_SUCCESS) return s;
  if (last)
    gHexEditor.LineRedraw = TRUE;
  else
    gHexEditor.FullRedraw = TRUE;
  b.Modified = TRUE;
  return EFI_SUCCESS;
}

// Removes the byte before the cursor, so unlike DeleteKey it also works on the append place.
// HexBufferDeleteRange moves the cursor back with the bytes.
EFI_STATUS Backspace() {
  HexBuffer& b = B();
  UINTN p = CursorPosition();
  if (p == 0) return EFI_SUCCESS;
  // At byte 1 the removed byte belongs to the line above, so one line is not enough to redraw even
  // when the cursor is on the last line.
  BOOLEAN line = b.BufferPosition.Row == HexNumLines() && b.BufferPosition.Column > 1;
  EFI_STATUS s = HexBufferDeleteRange(p - 1, 1, nullptr);
  if (s != EFI_SUCCESS) return s;
  if (line)
    gHexEditor.LineRedraw = TRUE;
  else
    gHexEditor.FullRedraw = TRUE;
  b.Modified = TRUE;
  return EFI_SUCCESS;
}

// The start needs a real byte under the cursor and may not lie after an end already set. Start and
// end may be equal, which selects one byte.
EFI_STATUS SelectStart() {
  if (OnAppendPlace()) return EditorSetStatus(u"Invalid Block Start"), EFI_LOAD_ERROR;
  UINTN p = CursorPosition() + 1;
  if (gHexEditor.SelectEnd != 0 && p > gHexEditor.SelectEnd)
    return EditorSetStatus(u"Invalid Block Start"), EFI_LOAD_ERROR;
  gHexEditor.SelectStart = p;
  gHexEditor.FullRedraw = TRUE;
  return EFI_SUCCESS;
}

// Mirror of SelectStart: either end may be set first, and the second is checked against the first.
EFI_STATUS SelectEnd() {
  if (OnAppendPlace()) return EditorSetStatus(u"Invalid Block End"), EFI_LOAD_ERROR;
  UINTN p = CursorPosition() + 1;
  if (gHexEditor.SelectStart != 0 && p < gHexEditor.SelectStart) return EditorSetStatus(u"Invalid Block End");
  gHexEditor.SelectEnd = p;
  gHexEditor.FullRedraw = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS Cut() {
  HexEditorState& e = gHexEditor;
  if (e.SelectStart == 0 || e.SelectEnd == 0) return EditorSetStatus(u"No Block is Selected");
  // Both ends are included: start 3 and end 5 make 3 bytes, removed from position 2. The count is
  // taken now because the removal may clamp the selection.
  UINTN count = e.SelectEnd - e.SelectStart + 1;
  UINT8* bytes = static_cast<UINT8*>(PoolAllocate(count));
  if (bytes == nullptr) return EFI_OUT_OF_RESOURCES;
  // A refused removal leaves the clipboard and the buffer as they were.
  if (HexBufferDeleteRange(e.SelectStart - 1, count, bytes) != EFI_SUCCESS) {
    PoolFree(bytes);
    return EditorSetStatus(u"Invalid Block");
  }
  // The old clipboard is given up only once the new bytes are out of the buffer. The clipboard
  // then owns the new block, which Paste copies and leaves in place for another paste.
  PoolFree(e.Clipboard);
  e.Clipboard = bytes;
  e.ClipboardSize = count;
  e.FullRedraw = TRUE;
  B().Modified = TRUE;
  e.SelectStart = e.SelectEnd = 0;
  return EFI_SUCCESS;
}

// Inserts the clipboard before the cursor's byte, or at the end when the cursor is on the append
// place, and leaves the cursor just after what was inserted.
EFI_STATUS Paste() {
  HexEditorState& e = gHexEditor;
  HexBuffer& b = B();
  if (e.Clipboard == nullptr || e.ClipboardSize == 0) return EditorSetStatus(u"Nothing to Paste");
  UINTN p = CursorPosition();
  UINTN n = e.ClipboardSize;
  // The sum is checked for overflow first. Bytes may move in the reserve, so it is read again
  // below and not kept from before.
  if (b.Size > UINTN(-1) - n || !HexBufferReserve(b.Size + n))
    return EditorSetStatus(u"Paste failed: out of memory");
  // Decided before Size changes. One line is enough only while the last line stays below 16 bytes:
  // 12 + 3 = 15 redraws the line, while 12 + 4 = 16 fills it and brings a new empty line, so the
  // whole screen is redrawn.
  BOOLEAN lastLine = b.BufferPosition.Row == HexNumLines() && HexLineSize(b.BufferPosition.Row) + n <= 15;
  // Opens a gap of n bytes at the cursor. Source and target overlap when more than n bytes follow,
  // so MemCopy has to behave as a move here.
  MemCopy(b.Bytes + p + n, b.Bytes + p, b.Size - p);
  MemCopy(b.Bytes + p, e.Clipboard, n);
  b.Size += n;
  MoveToPosition(p + n);
  if (lastLine)
    e.LineRedraw = TRUE;
  else
    e.FullRedraw = TRUE;
  b.Modified = TRUE;
  return EFI_SUCCESS;
}

// Asks Question until the answer is a hexadecimal number (non-zero when NonZero).
// EFI_NOT_READY for Esc.
EFI_STATUS AskHex(const CHAR16* Question, UINTN Size, BOOLEAN NonZero, UINT64* Value) {
  for (;;) {
    EFI_STATUS s = EditorAsk(Question, Size, Rows(), Columns());
    if (s != EFI_SUCCESS) return s;
    const CHAR16* text = gEditorFrame.InputText;
    // An empty answer, a malformed number or a forbidden zero asks again; only a valid number or a
    // failing status from EditorAsk ends the loop.
    if (text[0] == 0) continue;
    if (IsNumericArgument(text, TRUE) && ParseNumberString(text, Value, TRUE, FALSE) == EFI_SUCCESS &&
        (!NonZero || *Value != 0))
      return EFI_SUCCESS;
  }
}

EFI_STATUS GoToOffset() {
  UINT64 offset = 0;
  for (;;) {
    EFI_STATUS s = EditorAsk(u"Go To Offset: ", 8, Rows(), Columns());
    if (s == EFI_NOT_READY) return EFI_SUCCESS;
    if (s != EFI_SUCCESS) return s;
    if (gEditorFrame.InputText[0] != 0) break;
  }
  const CHAR16* text = gEditorFrame.InputText;
  if (!IsNumericArgument(text, TRUE) || ParseNumberString(text, &offset, TRUE, FALSE) != EFI_SUCCESS ||
      offset >= HexBufferTotalSize())
    return EditorSetStatus(u"Invalid Offset");
  MoveToPosition(UINTN(offset));
  gHexEditor.FullRedraw = TRUE;
  gHexEditor.PointerRedraw = TRUE;
  return EFI_SUCCESS;
}

// The current source's values.
EFI_STATUS SaveCurrent() {
  // Passes the details of all three sources; HexBufferSave uses those that belong to the buffer's
  // type.
  return HexBufferSave(gHexFile.FileName, gHexDisk.Name, gHexDisk.Offset, gHexDisk.Size, gHexMemory.Offset,
                       gHexMemory.Size, B().BufferType);
}

EFI_STATUS SaveAs(const CHAR16* Name) {
  EFI_STATUS s = HexBufferSave(Name, gHexDisk.Name, gHexDisk.Offset, gHexDisk.Size, gHexMemory.Offset,
                               gHexMemory.Size, kBufferFile);
  // Narrows the result to success, want of memory or a plain load error.
  return s == EFI_SUCCESS || s == EFI_OUT_OF_RESOURCES ? s : EFI_LOAD_ERROR;
}

// A disk or memory buffer can only go back to its own range, after a confirmation. A file buffer
// asks for a name, where an empty answer means the present one and another name gets further
// checks before it is written.
EFI_STATUS Save() {
  HexBuffer& b = B();
  EFI_STATUS s = EFI_SUCCESS;
  if (b.BufferType == kBufferDisk || b.BufferType == kBufferMemory) {
    if (!b.Modified) return EFI_SUCCESS;
    CHAR16 answer = EditorAskChoice(u"Dangerous to save disk/mem buffer. Save (Yes/No/Cancel) ? ", u"YNC", Rows(),
                                    Columns(), &s);
    if (s != EFI_SUCCESS) return s;
    // Both No and Cancel leave the buffer modified and unsaved.
    if (answer != u'Y') return EFI_SUCCESS;
    s = SaveCurrent();
    if (s != EFI_SUCCESS) EditorSetStatus(u"BufferSave: Problems Writing");
    return s;
  }
  const CHAR16* current = gHexFile.FileName != nullptr ? gHexFile.FileName : u"";
  CHAR16* question = nullptr;
  // Keeps the question short: a 60-character name is shown as its first 46 characters and three
  // dots, 49 in all. Names of up to 49 characters are shown whole.
  if (WideLength(current) > 49) {
    CHAR16 head[47];
    MemCopy(head, current, 46 * sizeof(CHAR16));
    head[46] = 0;
    question = FormatAppend(nullptr, u"File to Save: [%s...]", head);
  } else {
    question = FormatAppend(nullptr, u"File to Save: [%s]", current);
  }
  if (question == nullptr) return EFI_OUT_OF_RESOURCES;
  s = EditorAsk(question, 100, Rows(), Columns());
  PoolFree(question);
  if (s == EFI_NOT_READY) return EFI_SUCCESS;
  if (s != EFI_SUCCESS) return s;
  // This copy is owned here, and each way out below frees it.
  CHAR16* name = WideDuplicate(gEditorFrame.InputText[0] != 0 ? gEditorFrame.InputText : current);
  if (name == nullptr) return EFI_OUT_OF_RESOURCES;
  if (!EditorFileNameIsValid(name)) {
    PoolFree(name);
    return EditorSetStatus(u"Invalid File Name");
  }
  const CHAR16* names[2] = {name, current};
  // The buffer's own file needs no overwrite question; the ReadOnly flag noted when it was read
  // decides.
  if (WideCompareNoCase(&names[0], &names[1]) == 0) {
    s = gHexFile.ReadOnly ? EditorSetStatus(u"Access Denied") : SaveAs(name);
    PoolFree(name);
    return s;
  }
  SHELL_FILE_HANDLE file = nullptr;
  // Any failure to open is taken to mean that there is nothing to overwrite. If the name is bad
  // for another reason, the save itself reports it.
  if (OpenFileByPath(name, &file, EFI_FILE_MODE_READ, 0) != EFI_SUCCESS) {
    s = SaveAs(name);
    PoolFree(name);
    return s;
  }
  EFI_FILE_INFO* info = CmdFileInfo(file);
  CmdFileClose(&file);
  // A file whose attributes cannot be read is treated as read-only, so it is not overwritten.
  BOOLEAN readOnly = info == nullptr || (info->Attribute & EFI_FILE_READ_ONLY) != 0;
  PoolFree(info);
  if (readOnly) {
    PoolFree(name);
    return EditorSetStatus(u"Access Denied");
  }
  CHAR16 answer = EditorAskChoice(u"File exists. Overwrite (Yes/No/Cancel) ? ", u"YNC", Rows(), Columns(), &s);
  // Any answer but Y ends with success and nothing written.
  if (s == EFI_SUCCESS && answer == u'Y') s = SaveAs(name);
  PoolFree(name);
  return s;
}

// Only raises the Exit flag. After Y the flag depends on the save, so a failed write keeps the
// editor open with its changes; after N the changes are dropped; any other answer stays in the
// editor.
EFI_STATUS ExitCommand() {
  if (!B().Modified) {
    gHexEditor.Exit = TRUE;
    return EFI_SUCCESS;
  }
  EFI_STATUS s = EFI_SUCCESS;
  CHAR16 answer = EditorAskChoice(u"Buffer modified. Save (Yes/No/Cancel) ? ", u"YNC", Rows(), Columns(), &s);
  if (s != EFI_SUCCESS) return s;
  if (answer == u'Y') {
    s = SaveCurrent();
    if (s == EFI_SUCCESS) gHexEditor.Exit = TRUE;
    return s;
  }
  if (answer == u'N') gHexEditor.Exit = TRUE;
  return EFI_SUCCESS;
}

// The save question before another source is opened. FALSE: the command ends with *Status.
BOOLEAN SaveBeforeOpen(EFI_STATUS* Status) {
  *Status = EFI_SUCCESS;
  if (!B().Modified) return TRUE;
  CHAR16 answer = EditorAskChoice(u"Buffer modified. Save (Yes/No/Cancel) ? ", u"YNC", Rows(), Columns(), Status);
  // Cancel or a zero answer stops the open command with success in *Status, so the caller reports
  // no error.
  if (*Status != EFI_SUCCESS || answer == 0 || answer == u'C') return FALSE;
  // After No, Modified stays set until a new source is read, so backing out of the next prompt
  // still leaves the changes marked as unsaved.
  if (answer == u'Y') {
    *Status = SaveCurrent();
    if (*Status != EFI_SUCCESS) return FALSE;
    HexEditorTitle();
  }
  return TRUE;
}

// The previous source read again after a failed open; Status is what the command returns.
EFI_STATUS Recover(EditorBufferKind Kind, EFI_STATUS Status) {
  // Copies are passed because the read may free and replace the stored names.
  CHAR16* file = gHexFile.FileName != nullptr ? WideDuplicate(gHexFile.FileName) : nullptr;
  CHAR16* disk = gHexDisk.Name != nullptr ? WideDuplicate(gHexDisk.Name) : nullptr;
  // TRUE keeps the message of the failed open on the status line. The bytes come from the source
  // again, so edits that were not saved before the open are gone.
  EFI_STATUS s = HexBufferRead(file, disk, gHexDisk.Offset, gHexDisk.Size, gHexMemory.Offset, gHexMemory.Size, Kind,
                               TRUE);
  PoolFree(file);
  PoolFree(disk);
  // Only want of memory outranks the caller's status; any other failure of this second read is
  // hidden behind it.
  return s == EFI_OUT_OF_RESOURCES ? s : Status;
}

EFI_STATUS OpenFile() {
  // Remembered because the type is switched to file below, before it is known whether the read
  // works.
  EditorBufferKind kind = B().BufferType;
  EFI_STATUS s = EFI_SUCCESS;
  if (!SaveBeforeOpen(&s)) return s;
  for (;;) {
    s = EditorAsk(u"File Name to Open: ", 100, Rows(), Columns());
    // Esc leaves the buffer as it is: nothing else was opened.
    if (s == EFI_NOT_READY) return EFI_SUCCESS;
    if (s != EFI_SUCCESS) return s;
    if (gEditorFrame.InputText[0] != 0) break;
  }
  if (!EditorFileNameIsValid(gEditorFrame.InputText)) return EditorSetStatus(u"Invalid File Name");
  // The name is copied out of the shared input text before the read, and freed whatever the
  // result.
  CHAR16* name = WideDuplicate(gEditorFrame.InputText);
  if (name == nullptr) return EFI_OUT_OF_RESOURCES;
  B().BufferType = kBufferFile;
  s = HexFileRead(name, FALSE);
  PoolFree(name);
  if (s == EFI_SUCCESS || s == EFI_OUT_OF_RESOURCES) return s;
  return Recover(kind, EFI_LOAD_ERROR);
}

EFI_STATUS OpenDisk() {
  EditorBufferKind kind = B().BufferType;
  EFI_STATUS s = EFI_SUCCESS;
  if (!SaveBeforeOpen(&s)) return s;
  for (;;) {
    s = EditorAsk(u"Block Device to Open: ", 100, Rows(), Columns());
    if (s == EFI_NOT_READY) return EFI_SUCCESS;
    if (s != EFI_SUCCESS) return s;
    if (gEditorFrame.InputText[0] != 0) break;
  }
  CHAR16* name = WideDuplicate(gEditorFrame.InputText);
  if (name == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT64 first = 0, count = 0;
  // Block 0 is a valid start, but the number of blocks must not be 0. Esc at either question ends
  // the command before anything is read, and the second question is asked only after the first has
  // an answer.
  s = AskHex(u"First Block No.: ", 16, FALSE, &first);
  if (s == EFI_SUCCESS) s = AskHex(u"Number of Blocks: ", 8, TRUE, &count);
  if (s != EFI_SUCCESS) {
    PoolFree(name);
    return s == EFI_NOT_READY ? EFI_SUCCESS : s;
  }
  s = HexDiskRead(name, first, count, FALSE);
  PoolFree(name);
  if (s == EFI_SUCCESS || s == EFI_OUT_OF_RESOURCES) return s;
  return Recover(kind, EFI_NOT_FOUND);
}

EFI_STATUS OpenMemory() {
  EditorBufferKind kind = B().BufferType;
  EFI_STATUS s = EFI_SUCCESS;
  if (!SaveBeforeOpen(&s)) return s;
  UINT64 address = 0, size = 0;
  s = AskHex(u"Starting Offset: ", 8, FALSE, &address);
  if (s == EFI_SUCCESS) s = AskHex(u"Buffer Size: ", 8, TRUE, &size);
  if (s != EFI_SUCCESS) return s == EFI_NOT_READY ? EFI_SUCCESS : s;
  // The last byte must lie below 4 GiB. For address FFFFFFF0 a size of 10 (hexadecimal) passes,
  // since F > F is false, and 11 fails. AskHex has refused a size of 0, so size - 1 cannot wrap.
  if (address > 0xFFFFFFFFull || size - 1 > 0xFFFFFFFFull - address)
    return EditorSetStatus(u"Invalid parameter"), EFI_LOAD_ERROR;
  s = HexMemoryRead(address, UINTN(size), FALSE);
  if (s == EFI_SUCCESS || s == EFI_OUT_OF_RESOURCES) return s;
  // Replaces the text set by HexMemoryRead. It is set before Recover, which leaves the status line
  // alone when its read succeeds.
  EditorSetStatus(u"Read Device Error!");
  return Recover(kind, EFI_NOT_FOUND);
}

// No length is passed with the list, so the closing 0 has to stay last.
constexpr EFI_STRING_ID kHelp[] = {
    STR_EDIT_LIBEDITOR_HELP_TITLE,
    STR_EDIT_LIBEDITOR_HELP_BLANK,
    STR_EDIT_LIBEDITOR_HELP_LIST_TITLE,
    STR_EDIT_LIBEDITOR_HELP_DIV,
    STR_HEXEDIT_LIBEDITOR_HELP_GO_TO_OFFSET,
    STR_HEXEDIT_LIBEDITOR_HELP_SAVE_BUFFER,
    STR_HEXEDIT_LIBEDITOR_HELP_EXIT,
    STR_HEXEDIT_LIBEDITOR_HELP_SELECT_START,
    STR_HEXEDIT_LIBEDITOR_HELP_SELECT_END,
    STR_HEXEDIT_LIBEDITOR_HELP_CUT,
    STR_HEXEDIT_LIBEDITOR_HELP_PASTE,
    STR_HEXEDIT_LIBEDITOR_HELP_OPEN_FILE,
    STR_HEXEDIT_LIBEDITOR_HELP_OPEN_DISK,
    STR_HEXEDIT_LIBEDITOR_HELP_OPEN_MEMORY,
    STR_EDIT_LIBEDITOR_HELP_BLANK,
    STR_EDIT_LIBEDITOR_HELP_EXIT_HELP,
    STR_EDIT_LIBEDITOR_HELP_BLANK,
    STR_EDIT_LIBEDITOR_HELP_BLANK,
    STR_EDIT_LIBEDITOR_HELP_BLANK,
    STR_EDIT_LIBEDITOR_HELP_BLANK,
    STR_EDIT_LIBEDITOR_HELP_BLANK,
    STR_EDIT_LIBEDITOR_HELP_BLANK,
    STR_EDIT_LIBEDITOR_HELP_DIV,
    0,
};

EFI_STATUS Help() {
  EditorShowHelp(kHelp);
  HexBufferRestoreCursor();
  // The help text has covered the buffer's area, so the full redraw is requested before the
  // refresh that carries it out.
  gHexEditor.FullRedraw = TRUE;
  HexBufferRefresh();
  return EFI_SUCCESS;
}

}  // namespace

// Keeps the selection inside the buffer after it shrinks. With 10 bytes left, 8 to 12 becomes 8 to
// 10, while a start of 11 clears both ends. A start without an end is kept if it still names a
// byte.
VOID HexClampSelection() {
  HexEditorState& e = gHexEditor;
  UINTN size = HexBufferTotalSize();
  if (e.SelectEnd > size) e.SelectEnd = size;
  if (e.SelectStart > size || (e.SelectEnd != 0 && e.SelectStart > e.SelectEnd)) e.SelectStart = e.SelectEnd = 0;
}

// Removes Count bytes from the 0-based Position, first copying them to Out if it is given. A range
// that does not fit is refused before anything changes. Setting Modified is left to the callers.
EFI_STATUS HexBufferDeleteRange(UINTN Position, UINTN Count, UINT8* Out) {
  HexBuffer& b = B();
  UINTN total = b.Size;
  // Written with a subtraction so that a large Position cannot overflow; Count is compared first,
  // which keeps total - Count from wrapping.
  if (Count > total || Position > total - Count) return EFI_LOAD_ERROR;
  if (total == 0) return EFI_SUCCESS;
  // The cursor is noted as a flat position before Size changes.
  UINTN p = CursorPosition();
  if (Out != nullptr) MemCopy(Out, b.Bytes + Position, Count);
  // Closes the gap by moving the tail down. The ranges may overlap, and Out must already have its
  // bytes because they are overwritten here.
  MemCopy(b.Bytes + Position, b.Bytes + Position + Count, total - Position - Count);
  b.Size -= Count;
  // Keeps the cursor on the same byte where it can. Removing 3 bytes at position 4 takes a cursor
  // at 9 to 6, one at 5 to 4, and leaves one at 2 alone.
  if (p >= Position + Count)
    p -= Count;
  else if (p >= Position)
    p = Position;
  MoveToPosition(p);
  HexClampSelection();
  return EFI_SUCCESS;
}

// A key with a scan code is handled fully in the switch; only SCAN_NULL goes on to the character
// tests. Vertical moves keep the digit within the byte, and most sideways moves start at the high
// digit.
EFI_STATUS HexBufferKeyInput(const EFI_INPUT_KEY* Key) {
  HexBuffer& b = B();
  UINTN line = b.BufferPosition.Row, byte = b.BufferPosition.Column;
  UINTN size = HexLineSize(line), lines = HexNumLines();
  switch (Key->ScanCode) {
    case SCAN_NULL:
      break;
    case SCAN_UP:
      if (line > 1) HexBufferMoveTo(line - 1, byte, b.HighBits);
      return EFI_SUCCESS;
    case SCAN_DOWN:
      if (line < lines) {
        // Only the last line can be shorter. From byte 10 onto a line of 4 bytes the cursor goes
        // to byte 5, the append place.
        UINTN below = HexLineSize(line + 1);
        if (byte <= below)
          HexBufferMoveTo(line + 1, byte, b.HighBits);
        else
          HexBufferMoveTo(line + 1, below + 1, TRUE);
      }
      return EFI_SUCCESS;
    case SCAN_RIGHT:
      // Already on the append place, so there is nothing further to the right.
      if (byte > size) return EFI_SUCCESS;
      if (byte < kHexLineBytes)
        HexBufferMoveTo(line, byte + 1, TRUE);
      else if (line < lines)
        HexBufferMoveTo(line + 1, 1, TRUE);
      return EFI_SUCCESS;
    case SCAN_LEFT:
      if (byte > 1)
        HexBufferMoveTo(line, byte - 1, TRUE);
      else if (line > 1)
        HexBufferMoveTo(line - 1, kHexLineBytes, TRUE);
      return EFI_SUCCESS;
    case SCAN_HOME:
      HexBufferMoveTo(line, 1, TRUE);
      return EFI_SUCCESS;
    case SCAN_END:
      // A full line has no append place of its own, so the cursor goes to the low digit of its
      // last byte.
      if (size == kHexLineBytes)
        HexBufferMoveTo(line, kHexLineBytes, FALSE);
      else
        HexBufferMoveTo(line, size + 1, TRUE);
      return EFI_SUCCESS;
    case SCAN_INSERT:
      return EditorSetStatus(u"Unknown Command");
    case SCAN_DELETE:
      return DeleteKey();
    case SCAN_PAGE_UP: {
      UINTN gap = line > Rows() - 2 ? Rows() - 2 : line - 1;
      HexBufferMoveTo(line - gap, byte, b.HighBits);
      return EFI_SUCCESS;
    }
    case SCAN_PAGE_DOWN: {
      UINTN gap = Rows() - 2;
      if (lines < line + Rows() - 2) gap = lines - line;
      UINTN to = HexLineSize(line + gap);
      if (byte > to)
        HexBufferMoveTo(line + gap, to + 1, TRUE);
      else
        HexBufferMoveTo(line + gap, byte, b.HighBits);
      return EFI_SUCCESS;
    }
    default:
      return EditorSetStatus(u"Unknown Command");
  }
  CHAR16 c = Key->UnicodeChar;
  if (c == 8) return Backspace();
  if (c == 0 || c == 0x0A) return EFI_SUCCESS;
  if (c >= u'0' && c <= u'9') return Digit(c - u'0');
  if (c >= u'a' && c <= u'f') return Digit(c - u'a' + 10);
  if (c >= u'A' && c <= u'F') return Digit(c - u'A' + 10);
  // Other printable characters are ignored silently; what remains is reported as unknown.
  if (c >= 0x20 && c <= 0x7F) return EFI_SUCCESS;
  return EditorSetStatus(u"Unknown Command");
}

// Moves the pointer, then acts on the left button by comparing it with the state at the previous
// call. A press places the cursor, movement while held starts a selection, and a release completes
// or drops it.
VOID HexHandlePointer() {
  HexEditorState& e = gHexEditor;
  HexBuffer& b = B();
  EFI_SIMPLE_POINTER_STATE state{};
  // GetState also fails when nothing has changed since the last call, so the button is taken as
  // still in its old state and not as released.
  if (e.Pointer->GetState(e.Pointer, &state) != EFI_SUCCESS) {
    state = EFI_SIMPLE_POINTER_STATE{};
    state.LeftButton = e.ButtonWasDown;
  }
  BOOLEAN moved = FALSE;
  if (state.RelativeMovementX != 0 || state.RelativeMovementY != 0) {
    INTN dx = EditorPointerStep(&e.PointerX, state.RelativeMovementX, Columns(), e.Pointer->Mode->ResolutionX);
    INTN dy = EditorPointerStep(&e.PointerY, state.RelativeMovementY, Rows(), e.Pointer->Mode->ResolutionY);
    // Signed, so a step past the left or top edge can go negative and be clamped before it is
    // stored as UINTN. The limits keep the pointer on the hex digits and the rows between the
    // first and the last data row.
    INTN column = INTN(b.MousePosition.Column) + dx, row = INTN(b.MousePosition.Row) + dy;
    if (column < 10) column = 10;
    if (column > 57) column = 57;
    if (row < 2) row = 2;
    if (row > INTN(Rows()) - 1) row = INTN(Rows()) - 1;
    moved = dx != 0 || dy != 0;
    b.MousePosition = {UINTN(row), UINTN(column)};
    e.PointerAction = TRUE;
    e.PointerRedraw = TRUE;
  }
  UINTN oldStart = e.SelectStart, oldEnd = e.SelectEnd;
  if (state.LeftButton) {
    UINTN byte = 0;
    BOOLEAN high = HexScreenColumnToByte(b.MousePosition.Column, &byte);
    if (byte == 0) {
      // A blank: the byte after it (byte 9 for the gap between the groups).
      UINTN c = b.MousePosition.Column;
      // The first 8 bytes start at column 10 and the next 8 at column 35, each 3 columns wide. The
      // blank at column 12 gives (12 - 10) / 3 + 1 + 1 = byte 2, and the one at 37 gives (37 - 11)
      // / 3 + 1 + 1 = byte 10.
      byte = c == 34 ? 9 : (c >= 35 ? (c - 11) / 3 + 1 : (c - 10) / 3 + 1) + 1;
      if (byte > kHexLineBytes) byte = kHexLineBytes;
      high = TRUE;
    }
    UINTN line = b.MousePosition.Row + b.BufferPosition.Row - b.DisplayPosition.Row;
    if (line > HexNumLines()) line = HexNumLines();
    if (line < 1) line = 1;
    UINTN size = HexLineSize(line);
    if (byte > size) {
      // While held, the position is pulled back to the last real byte, if need be at the end of
      // the line above, so a drag ends on data. A fresh press may go to the append place, so that
      // typing can start there.
      if (e.ButtonWasDown) {
        if (size != 0) {
          byte = size;
        } else if (line > 1) {
          --line;
          byte = kHexLineBytes;
        } else {
          byte = 1;
        }
        high = FALSE;
      } else {
        byte = size + 1;
        high = TRUE;
      }
    }
    HexBufferMoveTo(line, byte, high);
    // The pointer is snapped to where the cursor landed, so both show the same spot.
    b.MousePosition = {b.DisplayPosition.Row, b.DisplayPosition.Column};
    UINTN at = CursorPosition() + 1;
    // A press alone only notes its position, so a plain click leaves an existing selection as it
    // is.
    if (!e.ButtonWasDown) {
      e.Pressed = TRUE;
      e.Dragging = FALSE;
      e.PressPosition = at;
    } else if (e.Pressed) {
      // The first movement drops the old selection and starts a new one at the press position; its
      // end follows from the next call on.
      if (!e.Dragging && moved) {
        e.Dragging = TRUE;
        e.SelectStart = e.PressPosition;
        e.SelectEnd = 0;
      } else if (e.Dragging) {
        // Dragging back before the start leaves the end unset, as a selection only runs forward.
        e.SelectEnd = at >= e.SelectStart ? at : 0;
      }
    }
    e.PointerAction = TRUE;
    e.PointerRedraw = TRUE;
  } else if (e.ButtonWasDown && e.Dragging) {
    if (HexBufferTotalSize() == 0) e.SelectStart = 0;
    UINTN at = CursorPosition() + 1;
    // On release the end must lie on a real byte at or after the start. A drag begun on the append
    // place starts at size + 1 and therefore never passes.
    e.SelectEnd = e.SelectStart != 0 && at >= e.SelectStart && at <= HexBufferTotalSize() ? at : 0;
    // A drag without a valid end leaves no selection at all, not a lone start.
    if (e.SelectEnd == 0) e.SelectStart = 0;
    e.Dragging = FALSE;
    e.Pressed = FALSE;
  }
  if (!state.LeftButton) e.Pressed = FALSE;
  e.ButtonWasDown = state.LeftButton;
  if (oldStart != e.SelectStart || oldEnd != e.SelectEnd) {
    // An unset position of 0 wraps to a huge line number here, which does no harm because the test
    // below first requires all four positions to be set.
    UINTN s0 = (oldStart - 1) / kHexLineBytes, e0 = (oldEnd - 1) / kHexLineBytes;
    UINTN s1 = (e.SelectStart - 1) / kHexLineBytes, e1 = (e.SelectEnd - 1) / kHexLineBytes;
    // One line is enough only if the old and the new selection both lie wholly in the cursor's
    // line; otherwise highlighting on other lines would be left stale.
    if (oldStart != 0 && oldEnd != 0 && e.SelectStart != 0 && e.SelectEnd != 0 && s0 == s1 && e0 == e1 && s1 == e1 &&
        s1 + 1 == b.BufferPosition.Row)
      e.LineRedraw = TRUE;
    else
      e.FullRedraw = TRUE;
  }
}

// Each entry ties a label and a key name to the command it runs. The entry with a null command
// ends the table and has to stay last.
const FunctionKeyMenuEntry kHexMenu[] = {
    {STR_HEXEDIT_LIBMENUBAR_GO_TO_OFFSET, STR_EDIT_LIBMENUBAR_F1, GoToOffset},
    {STR_HEXEDIT_LIBMENUBAR_SAVE_BUFFER, STR_EDIT_LIBMENUBAR_F2, Save},
    {STR_EDIT_LIBMENUBAR_EXIT, STR_EDIT_LIBMENUBAR_F3, ExitCommand},
    {STR_HEXEDIT_LIBMENUBAR_SELECT_START, STR_EDIT_LIBMENUBAR_F4, SelectStart},
    {STR_HEXEDIT_LIBMENUBAR_SELECT_END, STR_EDIT_LIBMENUBAR_F5, SelectEnd},
    {STR_HEXEDIT_LIBMENUBAR_CUT, STR_EDIT_LIBMENUBAR_F6, Cut},
    {STR_HEXEDIT_LIBMENUBAR_PASTE, STR_EDIT_LIBMENUBAR_F7, Paste},
    {STR_HEXEDIT_LIBMENUBAR_OPEN_FILE, STR_EDIT_LIBMENUBAR_F8, OpenFile},
    {STR_HEXEDIT_LIBMENUBAR_OPEN_DISK, STR_EDIT_LIBMENUBAR_F9, OpenDisk},
    {STR_HEXEDIT_LIBMENUBAR_OPEN_MEMORY, STR_EDIT_LIBMENUBAR_F10, OpenMemory},
    {0, 0, nullptr},
};

// Slot n runs for Ctrl-n: Ctrl-I is Tab and Ctrl-M is Enter.
const EditorCommand kHexControlKeys[kControlKeySlots] = {
    nullptr, nullptr, nullptr, nullptr, SelectEnd, Help, nullptr, GoToOffset, nullptr,
    OpenDisk, nullptr, nullptr, nullptr, OpenMemory, nullptr, OpenFile, nullptr, ExitCommand,
    nullptr, Save, SelectStart, nullptr, Paste, nullptr, Cut, nullptr, nullptr,
};
