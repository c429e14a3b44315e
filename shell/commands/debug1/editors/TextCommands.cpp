// edit: the cursor and editing keys and the commands behind the function and control keys.
#include "Debug1Strings.h"
#include "shell/commands/debug1/Debug1.h"
#include "shell/commands/debug1/editors/TextEditor.h"
#include "support/base/Memory.h"
#include "support/base/String.h"
#include "support/uefi/Pool.h"
#include "support/uefi/Sort.h"

namespace {

// Turns keys into cursor moves, edits and file commands on one global text buffer. TextHandleKey
// takes cursor, delete and typed keys, while kTextMenu and kTextControlKeys list the prompting
// commands by key. Edits work on the current line and the 1-based FilePosition, keep the line list
// and NumLines in step, and set LineRedraw or FullRedraw in gTextEditor; replace and help also
// refresh at once, because they stay on screen or have covered it. Changes to the text set
// FileModified, which leaving the editor or opening another file checks first. Prompt answers
// arrive in the shared gEditorFrame.InputText.
TextBuffer& B() { return gTextBuffer; }
UINTN Rows() { return gTextEditor.Screen.Row; }
UINTN Columns() { return gTextEditor.Screen.Column; }

constexpr const CHAR16* kReadOnly = u"Read Only File Can Not Be Modified";

VOID Modified() { B().FileModified = TRUE; }

// Columns start at 1 and may be one past the last character, where typing appends. On a line of 3
// characters column 10 becomes 4. The clamped value becomes the new cursor column, so passing over
// a short line loses the old one.
UINTN ColumnOn(const TextLine* Line, UINTN Column) { return Column > Line->Size + 1 ? Line->Size + 1 : Column; }

BOOLEAN Reserve(TextLine* Line, UINTN Total) { return TextLineReserve(Line, Total); }

// Removes Line (not the only one) from the list and frees it.
VOID Drop(TextLine* Line) {
  // Both callers drop a line that has another before it, and neither leaves CurrentLine on it.
  // That is why Lines and CurrentLine need no update here. The link lies inside the line, so it
  // has to be taken out of the list before the line is freed.
  ListUnlink(&Line->Link);
  TextLineFree(Line);
  --B().NumLines;
}

// Checks ReadOnly itself because TextHandleKey calls it directly, not through Character.
EFI_STATUS Delete() {
  TextBuffer& b = B();
  if (b.ReadOnly) return EditorSetStatus(kReadOnly);
  TextLine* line = b.CurrentLine;
  if (b.FilePosition.Column <= line->Size) {
    TextLineDeleteChar(line, b.FilePosition.Column);
    gTextEditor.LineRedraw = TRUE;
    Modified();
    return EFI_SUCCESS;
  }
  // The cursor is past the last character, so the line break is what goes: the next line is joined
  // onto this one. On the last line there is nothing to join and the key does nothing.
  TextLine* next = TextBufferLineAt(1);
  if (next == nullptr) return EFI_SUCCESS;
  if (!TextLineJoin(line, next)) return EFI_OUT_OF_RESOURCES;
  Drop(next);
  gTextEditor.FullRedraw = TRUE;
  Modified();
  return EFI_SUCCESS;
}

// Relies on Character having refused read-only files. The start of the first line has nothing
// before it, so the key is ignored there.
EFI_STATUS Backspace() {
  TextBuffer& b = B();
  if (b.FilePosition.Column == 1) {
    if (b.FilePosition.Row == 1) return EFI_SUCCESS;
    TextLine* left = b.CurrentLine;
    // Moving left first makes the previous line current and puts the cursor at its old end, which
    // is where the joined text begins. Joining first would make that line longer and the cursor
    // would land in the wrong place. It also takes CurrentLine off the line that is about to be
    // freed.
    TextBufferCursorLeft();
    if (!TextLineJoin(b.CurrentLine, left)) return EFI_OUT_OF_RESOURCES;
    Drop(left);
    gTextEditor.FullRedraw = TRUE;
    Modified();
    return EFI_SUCCESS;
  }
  TextLineDeleteChar(b.CurrentLine, b.FilePosition.Column - 1);
  TextBufferCursorLeft();
  gTextEditor.LineRedraw = TRUE;
  Modified();
  return EFI_SUCCESS;
}

// Splits the line at the cursor. With "hello" and column 3, at is 2 and count is 3, so "llo" goes
// to a new line and "he" stays. At the end of a line count is 0 and the new line is empty.
EFI_STATUS Enter() {
  TextBuffer& b = B();
  TextLine* line = b.CurrentLine;
  gTextEditor.FullRedraw = TRUE;
  UINTN at = b.FilePosition.Column - 1;
  UINTN count = line->Size > at ? line->Size - at : 0;
  // The tail is copied before the old line is cut short, so a failed allocation leaves the text
  // whole.
  TextLine* rest = TextLineNew(line->Buffer + at, count, kLineEndNone);
  if (rest == nullptr) return EFI_OUT_OF_RESOURCES;
  line->Size = at;
  line->Buffer[at] = 0;
  // The new line must be linked and counted before the cursor moves, since the row moved to is
  // that line.
  ListInsertAfter(&line->Link, &rest->Link);
  ++b.NumLines;
  TextBufferMoveTo(b.FilePosition.Row + 1, 1);
  Modified();
  return EFI_SUCCESS;
}

EFI_STATUS Type(CHAR16 c) {
  TextBuffer& b = B();
  TextLine* line = b.CurrentLine;
  gTextEditor.LineRedraw = TRUE;
  UINTN at = b.FilePosition.Column - 1;
  // Overwriting applies only on top of an existing character. At the end of the line, overwrite
  // mode falls through to the insert path and lengthens the line.
  if (!b.ModeInsert && b.FilePosition.Column <= line->Size) {
    line->Buffer[at] = c;
  } else {
    // The check compares characters only, so TotalSize must not count the terminator's slot: the
    // shift below can write the terminator at index TotalSize.
    if (line->Size >= line->TotalSize && !Reserve(line, line->TotalSize + 8)) return EFI_SUCCESS;
    // Opens a gap of one character by moving the tail, with the extra 1 taking the terminator
    // along. Source and destination overlap, so MemCopy has to handle overlapping ranges.
    MemCopy(line->Buffer + at + 1, line->Buffer + at, (line->Size - at + 1) * sizeof(CHAR16));
    line->Buffer[at] = c;
    ++line->Size;
  }
  TextBufferCursorRight();
  Modified();
  return EFI_SUCCESS;
}

// The read-only test comes before the switch, so Backspace, Enter and Type can do without one. It
// also means that a tab in a read-only file gives the message instead of being ignored.
EFI_STATUS Character(CHAR16 c) {
  if (B().ReadOnly) return EditorSetStatus(kReadOnly);
  switch (c) {
    case 0:
    case CHAR_TAB:
      return EFI_SUCCESS;
    case CHAR_BACKSPACE:
      return Backspace();
    case CHAR_LINEFEED:
    case CHAR_CARRIAGE_RETURN:
      return Enter();
    default:
      if (c >= 0x20 && c <= 0x7F) return Type(c);
      return EditorSetStatus(u"Unknown Command");
  }
}

// Replaces Length characters at index At of Line with Replacement; FALSE when memory fails.
BOOLEAN ReplaceAt(TextLine* Line, UINTN At, UINTN Length, const CHAR16* Replacement, UINTN ReplacementLength) {
  // Needs At + Length to be no more than Size, or the unsigned tail length below wraps. Room is
  // made only for a longer replacement, and before any character moves, so a failure leaves the
  // line as it was.
  if (ReplacementLength > Length) {
    UINTN grow = ReplacementLength - Length;
    if (Line->Size + grow > Line->TotalSize && !Reserve(Line, Line->Size + grow)) return FALSE;
  }
  // The tail has to move before the replacement is written, or a longer replacement would
  // overwrite its start. With Size 6, At 2, Length 2 and a replacement of 3, three characters (two
  // of tail and the terminator) go from index 4 to 5, and Size becomes 7.
  MemCopy(Line->Buffer + At + ReplacementLength, Line->Buffer + At + Length,
          (Line->Size - At - Length + 1) * sizeof(CHAR16));
  MemCopy(Line->Buffer + At, Replacement, ReplacementLength * sizeof(CHAR16));
  Line->Size = Line->Size - Length + ReplacementLength;
  return TRUE;
}

// The first index at or after From where Pattern stands in Line; Line->Size when none.
UINTN FindIn(const TextLine* Line, UINTN From, const CHAR16* Pattern, UINTN Length) {
  // Size can stand for "none" because a match of at least one character starts before Size. An
  // empty pattern counts as not found, which also keeps the loops that step by Length from
  // standing still.
  if (Length == 0 || Line->Size < Length) return Line->Size;
  for (UINTN i = From; i + Length <= Line->Size; ++i)
    if (MemCompare(Line->Buffer + i, Pattern, Length * sizeof(CHAR16)) == 0) return i;
  return Line->Size;
}

// Every occurrence of Pattern in Line from index From, replaced in one pass; FALSE when memory
// fails (the line is then unchanged).
BOOLEAN ReplaceAllIn(TextLine* Line, UINTN From, const CHAR16* Pattern, UINTN Length, const CHAR16* Replacement,
                     UINTN ReplacementLength, BOOLEAN* Changed) {
  UINTN hit = FindIn(Line, From, Pattern, Length);
  if (hit >= Line->Size) return TRUE;
  UINTN count = 0;
  // The first pass only counts, so that the new text can be allocated once at its exact size. Each
  // search resumes after the whole match, so matches never overlap: "aaa" holds "aa" once.
  for (UINTN i = hit; i < Line->Size; i = FindIn(Line, i + Length, Pattern, Length)) ++count;
  // Replacing "X" by "yy" in "aXbX" gives 4 - 2 * 1 + 2 * 2 = 6. Subtracting first cannot wrap,
  // because the matches do not overlap and so fit within Size.
  UINTN size = Line->Size - count * Length + count * ReplacementLength;
  CHAR16* text = static_cast<CHAR16*>(PoolAllocate((size + 1) * sizeof(CHAR16)));
  if (text == nullptr) return FALSE;
  UINTN out = 0, in = 0;
  // Searches the old text while building the new one, so inserted text is never matched again.
  // Here in is the first old character not yet copied and out is the next free place in text.
  for (UINTN i = hit; i < Line->Size; i = FindIn(Line, i + Length, Pattern, Length)) {
    MemCopy(text + out, Line->Buffer + in, (i - in) * sizeof(CHAR16));
    out += i - in;
    MemCopy(text + out, Replacement, ReplacementLength * sizeof(CHAR16));
    out += ReplacementLength;
    in = i + Length;
  }
  // Copies what follows the last match; out then equals size, which is the slot kept for the
  // terminator.
  MemCopy(text + out, Line->Buffer + in, (Line->Size - in) * sizeof(CHAR16));
  out += Line->Size - in;
  text[out] = 0;
  // The line takes over text here, so it is not freed in this function.
  TextLineSetBuffer(Line, text, size);
  *Changed = TRUE;
  return TRUE;
}


EFI_STATUS GoToLine() {
  EFI_STATUS s = EditorAsk(u"Go To Line: ", 6, Rows(), Columns());
  // EFI_NOT_READY from EditorAsk ends the command quietly as a success, as in the other prompting
  // commands; other failures are passed on.
  if (s == EFI_NOT_READY) return EFI_SUCCESS;
  if (s != EFI_SUCCESS) return s;
  if (gEditorFrame.InputText[0] == 0) return EFI_SUCCESS;
  UINTN n = TextToUintn(gEditorFrame.InputText);
  // Lines are numbered from 1, so 0 is refused along with numbers past the end.
  if (n == 0 || n > B().NumLines) return EditorSetStatus(u"No Such Line");
  TextBufferMoveTo(n, 1);
  return EFI_SUCCESS;
}

EFI_STATUS SaveFile() {
  TextBuffer& b = B();
  CHAR16* question = nullptr;
  // A long name is cut to 46 characters plus three dots, which is 49 in all. A name of exactly 49
  // still appears in full.
  if (WideLength(b.FileName) > 49) {
    CHAR16 head[47];
    MemCopy(head, b.FileName, 46 * sizeof(CHAR16));
    head[46] = 0;
    question = FormatAppend(nullptr, u"File to Save: [%s...]", head);
  } else {
    question = FormatAppend(nullptr, u"File to Save: [%s]", b.FileName);
  }
  if (question == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS s = EditorAsk(question, 100, Rows(), Columns());
  PoolFree(question);
  if (s == EFI_NOT_READY) return EFI_SUCCESS;
  if (s != EFI_SUCCESS) return s;
  // An empty answer keeps the current file name. The copy belongs to this function, so each return
  // from here on has to free it.
  CHAR16* name = WideDuplicate(gEditorFrame.InputText[0] != 0 ? gEditorFrame.InputText : b.FileName);
  if (name == nullptr) return EFI_OUT_OF_RESOURCES;
  if (!EditorFileNameIsValid(name)) {
    PoolFree(name);
    return EditorSetStatus(u"Invalid File Name");
  }
  CHAR16* names[2] = {name, b.FileName};
  // The comparison takes the addresses of the string pointers, hence the small array. Names that
  // differ only in case count as the same file, which is saved without the overwrite question.
  BOOLEAN same = WideCompareNoCase(&names[0], &names[1]) == 0;
  BOOLEAN save = TRUE;
  if (same) {
    if (b.ReadOnly) {
      PoolFree(name);
      return EditorSetStatus(u"Access Denied");
    }
  } else if (PathExists(name) != EFI_NOT_FOUND) {
    SHELL_FILE_HANDLE file = nullptr;
    if (OpenFileByPath(name, &file, EFI_FILE_MODE_READ, 0) != EFI_SUCCESS) {
      PoolFree(name);
      return EditorSetStatus(u"Open Failed");
    }
    // The target is opened for reading only to get its attributes, and the handle is closed before
    // the user is asked. The refusal text is picked while info is still allocated.
    EFI_FILE_INFO* info = CmdFileInfo(file);
    CmdFileClose(&file);
    const CHAR16* refusal = info == nullptr                             ? u"Access Denied"
                            : (info->Attribute & EFI_FILE_READ_ONLY) != 0 ? u"Access Denied - Read Only"
                                                                          : nullptr;
    PoolFree(info);
    if (refusal != nullptr) {
      PoolFree(name);
      return EditorSetStatus(refusal);
    }
    CHAR16 answer = EditorAskChoice(u"File exists. Overwrite (Yes/No/Cancel) ? ", u"YNC", Rows(), Columns(), &s);
    if (s != EFI_SUCCESS) {
      PoolFree(name);
      return s;
    }
    save = answer == u'Y';
  }
  if (save) {
    // Sets the flag even if nothing was edited, so TextBufferSave starts with the buffer marked as
    // modified.
    Modified();
    s = TextBufferSave(name);
  }
  PoolFree(name);
  return s;
}

// Only raises the Exit flag and ends nothing itself. After a Yes the flag is set only if the save
// succeeded, so a failed save keeps the editor and its text; Cancel leaves the flag alone.
EFI_STATUS ExitCommand() {
  if (!B().FileModified) {
    gTextEditor.Exit = TRUE;
    return EFI_SUCCESS;
  }
  EFI_STATUS s = EFI_SUCCESS;
  CHAR16 answer = EditorAskChoice(u"File modified. Save (Yes/No/Cancel) ? ", u"YNC", Rows(), Columns(), &s);
  if (s != EFI_SUCCESS) return s;
  if (answer == u'Y') {
    s = TextBufferSave(B().FileName);
    if (s == EFI_SUCCESS) gTextEditor.Exit = TRUE;
    return s;
  }
  if (answer == u'N') gTextEditor.Exit = TRUE;
  return EFI_SUCCESS;
}

// Any answer other than Y gives FALSE, so callers stop unless the user clearly wants to go on.
EFI_STATUS AskFindNext(BOOLEAN* Again) {
  EFI_STATUS s = EFI_SUCCESS;
  *Again = EditorAskChoice(u"Find Next (Yes/No) ?", u"YN", Rows(), Columns(), &s) == u'Y';
  return s;
}

EFI_STATUS Search() {
  EFI_STATUS s = EditorAsk(u"Enter Search String: ", 40, Rows(), Columns());
  if (s == EFI_NOT_READY) return EFI_SUCCESS;
  if (s != EFI_SUCCESS) return s;
  if (gEditorFrame.InputText[0] == 0) return EFI_SUCCESS;
  CHAR16* text = WideDuplicate(gEditorFrame.InputText);
  if (text == nullptr) return EFI_OUT_OF_RESOURCES;
  // The first search starts at the cursor itself, so a match right there counts.
  UINTN offset = 0;
  for (;;) {
    TextBufferBackup();
    if (TextBufferSearch(text, offset) != EFI_SUCCESS) {
      s = EditorSetStatus(u"Search String Not Found");
      break;
    }
    // The cursor now stands on the match, so the next search has to skip its length. For "ab" in
    // "abab" the first match is at column 1 and the next search starts at index 2, which finds
    // column 3.
    offset = WideLength(text);
    BOOLEAN again = FALSE;
    s = AskFindNext(&again);
    if (s != EFI_SUCCESS || !again) break;
  }
  PoolFree(text);
  return s;
}

// TextBufferSearch puts the cursor on each match, and the replacement is made at the cursor.
// Pattern must not be empty; Replace sees to that.
EFI_STATUS ReplaceLoop(const CHAR16* Pattern, const CHAR16* Replacement) {
  TextBuffer& b = B();
  UINTN length = WideLength(Pattern), replacementLength = WideLength(Replacement);
  UINTN offset = 0;
  EFI_STATUS s = EFI_SUCCESS;
  for (;;) {
    TextBufferBackup();
    if (TextBufferSearch(Pattern, offset) != EFI_SUCCESS) return EditorSetStatus(u"Search String Not Found");
    CHAR16 answer = EditorAskChoice(u"Replace (Yes/No/All/Cancel) ?", u"YNAC", Rows(), Columns(), &s);
    if (s != EFI_SUCCESS) return s;
    if (answer == 0 || answer == u'C') return EFI_SUCCESS;
    if (answer == u'N') {
      offset = length;
    } else {
      // Checked only once a change is asked for, so answering No still steps through the matches
      // of a read-only file.
      if (b.ReadOnly) return EditorSetStatus(kReadOnly);
      if (answer == u'A') {
        // Every occurrence from the cursor on, each line built once; the search goes on after
        // each inserted text, so a replacement holding the pattern ends.
        BOOLEAN changed = FALSE;
        TextLine* line = b.CurrentLine;
        UINTN from = b.FilePosition.Column - 1;
        if (from > line->Size) from = line->Size;
        // Only the first line starts at the cursor; from is set to 0 for the lines after it. The
        // walk stops at the list head, so text before the cursor is left alone.
        for (ListLink* l = &line->Link; l != b.ListHead; l = l->ForwardLink, from = 0)
          if (!ReplaceAllIn(TextLineOf(l), from, Pattern, length, Replacement, replacementLength, &changed))
            return EFI_OUT_OF_RESOURCES;
        Modified();
        gTextEditor.FullRedraw = TRUE;
        return EFI_SUCCESS;
      }
      if (!ReplaceAt(b.CurrentLine, b.FilePosition.Column - 1, length, Replacement, replacementLength))
        return EFI_OUT_OF_RESOURCES;
      gTextEditor.LineRedraw = TRUE;
      Modified();
      // The loop asks its next question before the command returns, so the title and the changed
      // line must be drawn here for the user to see the result.
      TextEditorTitle();
      TextBufferRefresh();
      offset = replacementLength != 0 ? replacementLength : 1;
    }
    BOOLEAN again = FALSE;
    s = AskFindNext(&again);
    if (s != EFI_SUCCESS || !again) return s;
  }
}

EFI_STATUS Replace() {
  EFI_STATUS s = EditorAsk(u"Enter Search String: ", 40, Rows(), Columns());
  if (s == EFI_NOT_READY) return EFI_SUCCESS;
  if (s != EFI_SUCCESS) return s;
  if (gEditorFrame.InputText[0] == 0) return EFI_SUCCESS;
  // Both answers come through the same InputText, so the pattern has to be copied before the
  // second question overwrites it.
  CHAR16* pattern = WideDuplicate(gEditorFrame.InputText);
  if (pattern == nullptr) return EFI_OUT_OF_RESOURCES;
  s = EditorAsk(u"Replace With: ", 40, Rows(), Columns());
  // The replacement is not tested for being empty, unlike the pattern: an empty one removes the
  // matches.
  if (s == EFI_SUCCESS) {
    CHAR16* replacement = WideDuplicate(gEditorFrame.InputText);
    s = replacement != nullptr ? ReplaceLoop(pattern, replacement) : EFI_OUT_OF_RESOURCES;
    PoolFree(replacement);
  } else if (s == EFI_NOT_READY) {
    s = EFI_SUCCESS;
  }
  PoolFree(pattern);
  return s;
}

// Moves the line itself to the clipboard without copying it. The clipboard holds one line, so an
// earlier cut is freed.
EFI_STATUS CutLine() {
  TextBuffer& b = B();
  if (b.ReadOnly) return EditorSetStatus(kReadOnly);
  TextLine* line = b.CurrentLine;
  BOOLEAN last = b.FilePosition.Row == b.NumLines;
  if (last && line->Size == 0) return EditorSetStatus(u"Nothing to Cut");
  // Cutting the last line needs a fresh line after it, which becomes the current one. This way the
  // buffer is never left without a line for the cursor.
  if (last && TextLineCreate() == nullptr) return EFI_OUT_OF_RESOURCES;
  TextLine* next = TextBufferLineAt(1);
  --b.NumLines;
  // CurrentLine must leave the cut line before the cursor is placed. The row number stays the
  // same, as the next line has moved up into it.
  b.CurrentLine = next;
  ListUnlink(&line->Link);
  // The cut line may have been the first, so Lines is read again from the list head.
  b.Lines = TextLineOf(b.ListHead->ForwardLink);
  TextBufferMoveTo(b.FilePosition.Row, 1);
  Modified();
  gTextEditor.FullRedraw = TRUE;
  TextLineFree(gTextEditor.Clipboard);
  gTextEditor.Clipboard = line;
  return EFI_SUCCESS;
}

EFI_STATUS PasteLine() {
  TextBuffer& b = B();
  const TextLine* clip = gTextEditor.Clipboard;
  if (clip == nullptr) return EditorSetStatus(u"No Line to Paste");
  if (b.ReadOnly) return EditorSetStatus(kReadOnly);
  // Pastes a copy, so the clipboard keeps its line and can be pasted again.
  TextLine* line = TextLineNew(clip->Buffer, clip->Size, clip->LineEnd);
  if (line == nullptr) return EFI_OUT_OF_RESOURCES;
  // The copy goes in above the current line and takes over its row, so the row number stays while
  // CurrentLine changes. It may now be the first line, hence the update of Lines.
  ListInsertBefore(&b.CurrentLine->Link, &line->Link);
  b.CurrentLine = line;
  ++b.NumLines;
  b.Lines = TextLineOf(b.ListHead->ForwardLink);
  TextBufferMoveTo(b.FilePosition.Row, 1);
  Modified();
  gTextEditor.FullRedraw = TRUE;
  return EFI_SUCCESS;
}

// Reads the current file again after a failed open; Status is what the command returns.
EFI_STATUS Recover(EFI_STATUS Status) {
  CHAR16* name = WideDuplicate(B().FileName);
  if (name == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS s = TextBufferRead(name, TRUE);
  PoolFree(name);
  // Running out of memory is the only result of the second read that replaces Status.
  return s == EFI_OUT_OF_RESOURCES ? s : Status;
}

EFI_STATUS OpenFile() {
  EFI_STATUS s = EFI_SUCCESS;
  if (B().FileModified) {
    CHAR16 answer = EditorAskChoice(u"File modified. Save (Yes/No/Cancel) ? ", u"YNC", Rows(), Columns(), &s);
    if (s != EFI_SUCCESS) return s;
    // No falls through to the prompt without saving, while Cancel or no answer ends the command
    // with the buffer untouched.
    if (answer == 0 || answer == u'C') return EFI_SUCCESS;
    if (answer == u'Y') {
      s = TextBufferSave(B().FileName);
      if (s != EFI_SUCCESS) return s;
      TextEditorTitle();
    }
  }
  // An empty answer asks again; only a name or a cancelled or failed prompt leaves the loop.
  for (;;) {
    s = EditorAsk(u"File Name to Open: ", 100, Rows(), Columns());
    if (s == EFI_NOT_READY) return EFI_SUCCESS;
    if (s != EFI_SUCCESS) return Recover(s);
    if (gEditorFrame.InputText[0] != 0) break;
  }
  if (!EditorFileNameIsValid(gEditorFrame.InputText)) {
    // Given EFI_SUCCESS, Recover can return only that or EFI_OUT_OF_RESOURCES. The message is set
    // after the read, so it is the last one set.
    s = Recover(EFI_SUCCESS);
    if (s != EFI_SUCCESS) return s;
    return EditorSetStatus(u"Invalid File Name");
  }
  CHAR16* name = WideDuplicate(gEditorFrame.InputText);
  if (name == nullptr) return EFI_OUT_OF_RESOURCES;
  s = TextBufferRead(name, FALSE);
  PoolFree(name);
  if (s == EFI_SUCCESS) return s;
  if (s == EFI_OUT_OF_RESOURCES) return s;
  return Recover(EFI_LOAD_ERROR);
}

EFI_STATUS FileType() {
  if (B().ReadOnly) return EditorSetStatus(kReadOnly);
  // Only the type changes; the characters in memory are not converted here. A type that is not
  // Unicode becomes Unicode.
  B().FileType = B().FileType == kBufferUnicode ? kBufferAscii : kBufferUnicode;
  Modified();
  return EFI_SUCCESS;
}

// The list is passed without a count, so the 0 at the end has to stay.
constexpr EFI_STRING_ID kHelp[] = {
    STR_EDIT_LIBEDITOR_HELP_TITLE,   STR_EDIT_LIBEDITOR_HELP_BLANK,        STR_EDIT_LIBEDITOR_HELP_LIST_TITLE,
    STR_EDIT_LIBEDITOR_HELP_DIV,     STR_EDIT_LIBEDITOR_HELP_GO_TO_LINE,   STR_EDIT_LIBEDITOR_HELP_SAVE_FILE,
    STR_EDIT_LIBEDITOR_HELP_EXIT,    STR_EDIT_LIBEDITOR_HELP_SEARCH,       STR_EDIT_LIBEDITOR_HELP_SEARCH_REPLACE,
    STR_EDIT_LIBEDITOR_HELP_CUT_LINE, STR_EDIT_LIBEDITOR_HELP_PASTE_LINE, STR_EDIT_LIBEDITOR_HELP_OPEN_FILE,
    STR_EDIT_LIBEDITOR_HELP_FILE_TYPE, STR_EDIT_LIBEDITOR_HELP_BLANK,     STR_EDIT_LIBEDITOR_HELP_EXIT_HELP,
    STR_EDIT_LIBEDITOR_HELP_BLANK,   STR_EDIT_LIBEDITOR_HELP_BLANK,        STR_EDIT_LIBEDITOR_HELP_BLANK,
    STR_EDIT_LIBEDITOR_HELP_BLANK,   STR_EDIT_LIBEDITOR_HELP_BLANK,        STR_EDIT_LIBEDITOR_HELP_BLANK,
    STR_EDIT_LIBEDITOR_HELP_BLANK,   STR_EDIT_LIBEDITOR_HELP_DIV,          0,
};

EFI_STATUS Help() {
  EditorShowHelp(kHelp);
  TextBufferRestoreCursor();
  // The help text has covered the editor, so redrawing one line would not be enough.
  gTextEditor.FullRedraw = TRUE;
  TextBufferRefresh();
  return EFI_SUCCESS;
}

}  // namespace

// Searches forward from the cursor plus Offset to the end of the text, without starting again at
// the top. If nothing is found, the cursor stays where it was.
EFI_STATUS TextBufferSearch(const CHAR16* Text, UINTN Offset) {
  TextBuffer& b = B();
  UINTN length = WideLength(Text);
  const TextLine* line = b.CurrentLine;
  UINTN start = b.FilePosition.Column - 1 + Offset;
  // Skipping past a match can lead beyond the end of the line; the search then goes on with the
  // next line.
  if (start > line->Size) start = line->Size;
  UINTN hit = FindIn(line, start, Text, length);
  UINTN row = b.FilePosition.Row, column = 0;
  if (hit < line->Size) {
    column = hit + 1;
  } else {
    // Columns start at 1, so column 0 means "not found yet" and also ends the loop. The row is
    // counted along with the list, because TextBufferMoveTo needs a number.
    for (ListLink* l = line->Link.ForwardLink; l != b.ListHead && column == 0; l = l->ForwardLink) {
      ++row;
      UINTN k = FindIn(TextLineOf(l), 0, Text, length);
      if (k < TextLineOf(l)->Size) column = k + 1;
    }
  }
  if (column == 0) return EFI_NOT_FOUND;
  TextBufferMoveTo(row, column);
  TextBufferRefresh();
  return EFI_SUCCESS;
}

EFI_STATUS TextHandleKey(const EFI_INPUT_KEY* Key) {
  TextBuffer& b = B();
  const TextLine* line = b.CurrentLine;
  switch (Key->ScanCode) {
    case SCAN_NULL:
      return Character(Key->UnicodeChar);
    case SCAN_UP:
      if (const TextLine* above = TextBufferLineAt(-1); above != nullptr && b.FilePosition.Row > 1)
        TextBufferMoveTo(b.FilePosition.Row - 1, ColumnOn(above, b.FilePosition.Column));
      return EFI_SUCCESS;
    case SCAN_DOWN:
      if (const TextLine* below = TextBufferLineAt(1); line->Buffer != nullptr && below != nullptr)
        TextBufferMoveTo(b.FilePosition.Row + 1, ColumnOn(below, b.FilePosition.Column));
      return EFI_SUCCESS;
    case SCAN_RIGHT:
      TextBufferCursorRight();
      return EFI_SUCCESS;
    case SCAN_LEFT:
      TextBufferCursorLeft();
      return EFI_SUCCESS;
    case SCAN_HOME:
      TextBufferMoveTo(b.FilePosition.Row, 1);
      return EFI_SUCCESS;
    case SCAN_END:
      TextBufferMoveTo(b.FilePosition.Row, line->Size + 1);
      return EFI_SUCCESS;
    case SCAN_INSERT:
      b.ModeInsert = !b.ModeInsert;
      return EFI_SUCCESS;
    case SCAN_DELETE:
      return Delete();
    case SCAN_PAGE_UP: {
      // Moves up by the screen height less 2, or to row 1 if there are fewer rows above. With 25
      // rows the gap is 23: row 30 goes to 7, while row 10 gets a gap of 9 and goes to 1.
      UINTN gap = b.FilePosition.Row > Rows() - 2 ? Rows() - 2 : b.FilePosition.Row - 1;
      // The gap is unsigned, so it is made signed before it is negated.
      const TextLine* to = TextBufferLineAt(-INTN(gap));
      if (to != nullptr) TextBufferMoveTo(b.FilePosition.Row - gap, ColumnOn(to, b.FilePosition.Column));
      return EFI_SUCCESS;
    }
    case SCAN_PAGE_DOWN: {
      UINTN gap = Rows() - 2;
      // Near the end the gap shrinks to reach just the last line. With 25 rows and 100 lines, row
      // 50 goes to 73, but row 90 gets a gap of 10 and goes to 100.
      if (b.NumLines < b.FilePosition.Row + Rows() - 2) gap = b.NumLines - b.FilePosition.Row;
      const TextLine* to = TextBufferLineAt(INTN(gap));
      if (to != nullptr) TextBufferMoveTo(b.FilePosition.Row + gap, ColumnOn(to, b.FilePosition.Column));
      return EFI_SUCCESS;
    }
    default:
      return EFI_SUCCESS;
  }
}

// Each entry ties a label and a key name to its command, and the entry with a null command ends
// the table. FileType is listed under both F9 and F11, and F10 has no entry.
const FunctionKeyMenuEntry kTextMenu[] = {
    {STR_EDIT_LIBMENUBAR_GO_TO_LINE, STR_EDIT_LIBMENUBAR_F1, GoToLine},
    {STR_EDIT_LIBMENUBAR_SAVE_FILE, STR_EDIT_LIBMENUBAR_F2, SaveFile},
    {STR_EDIT_LIBMENUBAR_EXIT, STR_EDIT_LIBMENUBAR_F3, ExitCommand},
    {STR_EDIT_LIBMENUBAR_SEARCH, STR_EDIT_LIBMENUBAR_F4, Search},
    {STR_EDIT_LIBMENUBAR_SEARCH_REPLACE, STR_EDIT_LIBMENUBAR_F5, Replace},
    {STR_EDIT_LIBMENUBAR_CUT_LINE, STR_EDIT_LIBMENUBAR_F6, CutLine},
    {STR_EDIT_LIBMENUBAR_PASTE_LINE, STR_EDIT_LIBMENUBAR_F7, PasteLine},
    {STR_EDIT_LIBMENUBAR_OPEN_FILE, STR_EDIT_LIBMENUBAR_F8, OpenFile},
    {STR_EDIT_LIBMENUBAR_FILE_TYPE, STR_EDIT_LIBMENUBAR_F9, FileType},
    {STR_EDIT_LIBMENUBAR_FILE_TYPE, STR_EDIT_LIBMENUBAR_F11, FileType},
    {0, 0, nullptr},
};

// The position in the table selects the key, and the filled slots match the ASCII control codes:
// slot 5 is Ctrl-E for Help and slot 19 is Ctrl-S for SaveFile. A nullptr marks a key without a
// command. Adding or removing an entry in the middle would shift all the keys after it.
const EditorCommand kTextControlKeys[kControlKeySlots] = {
    nullptr,   nullptr,  nullptr,   nullptr,  nullptr, Help,     Search,  GoToLine, nullptr,
    nullptr,   nullptr,  CutLine,   nullptr,  nullptr, nullptr,  OpenFile, nullptr, ExitCommand,
    Replace,   SaveFile, FileType,  PasteLine, nullptr, nullptr, nullptr,  nullptr, nullptr,
};
