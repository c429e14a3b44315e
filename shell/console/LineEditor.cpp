// The console line editor: one edited line from the console input, echoed in place.
#include <stddef.h>

#include "shell/console/ShellConsole.h"
#include "support/print/Print.h"
#include "support/uefi/ImageContext.h"
#include "support/uefi/Pool.h"
#include "uefi/Protocol/SimpleFileSystem.h"

namespace {

// The state of one ConsoleLineEditor call. Text is the caller's buffer, edited in place; what has
// to last from line to line, such as the history and the insert mode, is in State.
struct Editor {
  LineEditorState* State;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Out;
  CHAR16* Text;  // always terminated at Length
  UINTN Length;
  UINTN Cursor;
  UINTN Capacity;  // N: at most N - 1 characters
  UINTN Columns;
  UINTN Rows;
  UINTN StartColumn;
  INTN StartRow;  // moves up when the console scrolls under a wrapped line
  // The list head itself stands for the line being typed, with no history entry chosen.
  ListLink* HistoryPosition;
  // Non-null only while Tab is cycling through matches; CompletionEnd frees it.
  EFI_SHELL_FILE_INFO* Candidates;
  ListLink* Shown;
  // Where a candidate's name goes in Text: after the last separator of the word, so a typed
  // directory part stays.
  UINTN ReplaceAt;
  BOOLEAN DirectoriesOnly;
  BOOLEAN Finished;
  BOOLEAN ListedHistory;
};

const ShellConsoleServices* Services(const Editor& E) { return E.State->Services; }

// Maps a text index to a screen cell. With 80 columns and a start column of 10, index 75 is offset
// 85: column 5 of the row after the start row.
VOID PutCursorAt(Editor& E, UINTN Index) {
  UINTN offset = E.StartColumn + Index;
  INTN row = E.StartRow + INTN(offset / E.Columns);
  // StartRow can become negative when a long line has scrolled its beginning off the top, so the
  // row is kept on the screen.
  if (row < 0) row = 0;
  if (row > INTN(E.Rows) - 1) row = INTN(E.Rows) - 1;
  E.Out->SetCursorPosition(E.Out, offset % E.Columns, UINTN(row));
}

VOID PrintBlanks(Editor& E, UINTN Count) {
  CHAR16 blanks[33];
  for (UINTN i = 0; i < 32; ++i) blanks[i] = u' ';
  while (Count > 0) {
    UINTN n = Count < 32 ? Count : 32;
    blanks[n] = 0;
    E.Out->OutputString(E.Out, blanks);
    // Puts back the blank that the terminator replaced, so the array is whole again for the next
    // piece.
    blanks[n] = u' ';
    Count -= n;
  }
}

// Prints the text from From on, then blanks over Removed characters that went away, and puts
// the cursor back. A line running past the bottom row scrolls the console: the start row follows.
VOID Redraw(Editor& E, UINTN From, UINTN Removed) {
  PutCursorAt(E, From);
  E.Out->OutputString(E.Out, E.Text + From);
  PrintBlanks(E, Removed);
  // The blanks count too, since printing them can scroll the console just as text does.
  UINTN end = E.StartColumn + E.Length + Removed;
  // Compares where the cursor should be with where it is, both as cell numbers. On 80 by 25 with
  // start row 24 and end at 85, expected is 25 * 80 + 5 = 2005 but the scrolled console reports 24
  // * 80 + 5 = 1925. The difference of 80 is one row, so StartRow becomes 23.
  INTN expected = (E.StartRow + INTN(end / E.Columns)) * INTN(E.Columns) + INTN(end % E.Columns);
  INTN actual = INTN(E.Out->Mode->CursorRow) * INTN(E.Columns) + INTN(E.Out->Mode->CursorColumn);
  if (expected > actual) E.StartRow -= (expected - actual) / INTN(E.Columns);
  PutCursorAt(E, E.Cursor);
}

// Replaces Text[At..] with Source (cut to fit) and redraws; the cursor goes to the end.
VOID ReplaceTail(Editor& E, UINTN At, const CHAR16* Source, BOOLEAN Quote) {
  UINTN old = E.Length;
  // The last slot is kept for the terminator.
  UINTN limit = E.Capacity - 1;
  UINTN length = At;
  if (Quote && length < limit) E.Text[length++] = u'"';
  for (; *Source && length < limit; ++Source) E.Text[length++] = *Source;
  if (Quote && length < limit) E.Text[length++] = u'"';
  E.Text[length] = 0;
  E.Length = length;
  E.Cursor = length;
  // When the new text is shorter, the leftover characters are blanked: going from 10 to 7
  // characters clears 3.
  Redraw(E, At, old > length ? old - length : 0);
}

// ---- Completion ----

VOID CompletionEnd(Editor& E) {
  // Safe to call with no completion under way; the editor does so for nearly each key.
  if (E.Candidates && Services(E)->FreeFileList) Services(E)->FreeFileList(&E.Candidates);
  E.Candidates = nullptr;
  E.Shown = nullptr;
}

BOOLEAN Qualifies(const Editor& E, const EFI_SHELL_FILE_INFO* Entry) {
  const CHAR16* name = Entry->FileName;
  if (name == nullptr || WideCompare(name, u".") == 0 || WideCompare(name, u"..") == 0) return FALSE;
  // After "cd" only directories are offered, and an entry without file information cannot be shown
  // to be one.
  if (E.DirectoriesOnly && (Entry->Info == nullptr || (Entry->Info->Attribute & EFI_FILE_DIRECTORY) == 0)) return FALSE;
  return TRUE;
}

// The next qualifying candidate after From (the list head: the first), wrapping; NULL for none.
ListLink* NextCandidate(const Editor& E, ListLink* From) {
  // The record that Candidates points to holds the list head and is no file, so it is passed over.
  // The walk tests From itself last, which is how a single match is found again on the next Tab.
  ListLink* head = &E.Candidates->Link;
  ListLink* link = From;
  do {
    link = link->ForwardLink;
    if (link != head && Qualifies(E, ListRecord<EFI_SHELL_FILE_INFO>(link, offsetof(EFI_SHELL_FILE_INFO, Link))))
      return link;
  } while (link != From);
  return nullptr;
}

BOOLEAN StartsWithCd(const CHAR16* Text) {
  while (*Text == u' ') ++Text;
  return (Text[0] == u'c' || Text[0] == u'C') && (Text[1] == u'd' || Text[1] == u'D');
}

// Finds the word under completion and the candidates for it; FALSE when there are none.
BOOLEAN CompletionStart(Editor& E) {
  const ShellConsoleServices* services = Services(E);
  if (services->FindFiles == nullptr) return FALSE;
  UINTN wordStart = 0;
  E.ReplaceAt = 0;
  BOOLEAN quoted = FALSE;
  // Finds the word's start and the part to replace in one pass. For "cp fs0:\dir\fi" wordStart is
  // 3 and ReplaceAt is 12, the index of "fi". A blank inside quotes does not start a new word.
  for (UINTN i = 0; i < E.Length; ++i) {
    CHAR16 c = E.Text[i];
    if (c == u'"') {
      quoted = !quoted;
    } else if (c == u' ' && !quoted) {
      wordStart = E.ReplaceAt = i + 1;
    } else if (c == u':' || c == u'\\') {
      E.ReplaceAt = i + 1;
    }
  }
  const CHAR16* word = E.Text + wordStart;
  BOOLEAN hasColon = FALSE;
  for (const CHAR16* p = word; *p; ++p) hasColon |= *p == u':';

  CHAR16* pattern = nullptr;
  UINTN capacity = 0;
  // Without a mapping name the word is relative, so the pattern is built on the current directory.
  if (!hasColon) {
    const CHAR16* cwd = services->GetCurDir ? services->GetCurDir() : nullptr;
    if (cwd == nullptr) return FALSE;
    UINTN cwdLength = WideLength(cwd);
    // A leading backslash means the root of the current volume, so only the mapping is kept: with
    // "fs0:\dir" as current directory, "\ef" becomes "fs0:\ef*".
    if (word[0] == u'\\') {
      UINTN mapping = 0;
      while (mapping < cwdLength && cwd[mapping] != u':') ++mapping;
      cwdLength = mapping < cwdLength ? mapping + 1 : 0;
    }
    // The 3 extra characters are a possible separator, the star and the terminator.
    pattern = static_cast<CHAR16*>(PoolAllocate((cwdLength + WideLength(word) + 3) * sizeof(CHAR16)));
    if (pattern == nullptr) return FALSE;
    MemCopy(pattern, cwd, cwdLength * sizeof(CHAR16));
    capacity = cwdLength;
    // A current directory such as "fs0:\" already ends in a separator and gets no second one.
    if (word[0] != u'\\' && (cwdLength == 0 || cwd[cwdLength - 1] != u'\\')) pattern[capacity++] = u'\\';
  } else {
    pattern = static_cast<CHAR16*>(PoolAllocate((WideLength(word) + 2) * sizeof(CHAR16)));
    if (pattern == nullptr) return FALSE;
  }
  // Quotes group the word on the line; they are not part of a file name.
  for (const CHAR16* p = word; *p; ++p)
    if (*p != u'"') pattern[capacity++] = *p;
  pattern[capacity++] = u'*';
  pattern[capacity] = 0;

  EFI_SHELL_FILE_INFO* list = nullptr;
  EFI_STATUS status = services->FindFiles(pattern, &list);
  PoolFree(pattern);
  if (EFI_ERROR(status) || list == nullptr) return FALSE;
  E.Candidates = list;
  // Must be set before NextCandidate runs, because Qualifies reads it.
  E.DirectoriesOnly = StartsWithCd(E.Text);
  E.Shown = NextCandidate(E, &list->Link);
  // Files were found but none can be offered, so the list is released and Tab does nothing.
  if (E.Shown == nullptr) {
    CompletionEnd(E);
    return FALSE;
  }
  return TRUE;
}

VOID ShowCandidate(Editor& E) {
  auto* entry = ListRecord<EFI_SHELL_FILE_INFO>(E.Shown, offsetof(EFI_SHELL_FILE_INFO, Link));
  // A name with a blank is put in quotes so that it stays one word on the command line.
  BOOLEAN blank = FALSE;
  for (const CHAR16* p = entry->FileName; *p; ++p) blank |= *p == u' ';
  ReplaceTail(E, E.ReplaceAt, entry->FileName, blank);
}

// ---- Key actions ----

VOID ShowHistory(Editor& E, ListLink* Position) {
  E.HistoryPosition = Position;
  ReplaceTail(E, 0, ListRecord<LineHistoryEntry>(Position, offsetof(LineHistoryEntry, Link))->Text, FALSE);
}

VOID HistoryOlder(Editor& E) {
  ListLink* head = &E.State->History;
  if (ListIsEmpty(head)) return;
  // RememberLine appends at the tail, so the head's BackLink is the newest entry. At the oldest
  // entry the key does nothing.
  if (E.HistoryPosition == head)
    ShowHistory(E, head->BackLink);
  else if (E.HistoryPosition->BackLink != head)
    ShowHistory(E, E.HistoryPosition->BackLink);
}

VOID HistoryNewer(Editor& E) {
  ListLink* head = &E.State->History;
  // Does nothing at the newest entry or when none is chosen; the line keeps its text.
  if (E.HistoryPosition != head && E.HistoryPosition->ForwardLink != head) ShowHistory(E, E.HistoryPosition->ForwardLink);
}

VOID CursorRight(Editor& E) {
  if (E.Cursor < E.Length) PutCursorAt(E, ++E.Cursor);
}
VOID CursorLeft(Editor& E) {
  if (E.Cursor > 0) PutCursorAt(E, --E.Cursor);
}
VOID CursorHome(Editor& E) { PutCursorAt(E, E.Cursor = 0); }
VOID CursorEnd(Editor& E) { PutCursorAt(E, E.Cursor = E.Length); }
VOID ToggleInsert(Editor& E) { E.State->InsertMode = !E.State->InsertMode; }

VOID DeleteUnderCursor(Editor& E) {
  if (E.Cursor >= E.Length) return;
  // Length - Cursor characters include the terminator: for "abc" with the cursor on 'b' it moves
  // 'c' and the zero. The two ranges overlap, which MemCopy has to handle.
  MemCopy(E.Text + E.Cursor, E.Text + E.Cursor + 1, (E.Length - E.Cursor) * sizeof(CHAR16));
  --E.Length;
  Redraw(E, E.Cursor, 1);
}

VOID Backspace(Editor& E) {
  if (E.Cursor == 0) return;
  // Deleting to the left is a step back followed by a delete under the cursor, which also does the
  // redraw.
  --E.Cursor;
  DeleteUnderCursor(E);
}

VOID ClearLine(Editor& E) {
  UINTN old = E.Length;
  E.Length = E.Cursor = 0;
  E.Text[0] = 0;
  Redraw(E, 0, old);
}

VOID Print(Editor& E, const CHAR16* Text) { E.Out->OutputString(E.Out, Text); }

// Prints the history and ends the edit with an empty line, so the caller gets nothing to run and
// RememberLine is not called.
VOID ListHistory(Editor& E) {
  Print(E, u"\r\n");
  UINTN used = 0;
  UINTN number = 0;
  for (ListLink* link = E.State->History.ForwardLink; link != &E.State->History; link = link->ForwardLink) {
    const CHAR16* text = ListRecord<LineHistoryEntry>(link, offsetof(LineHistoryEntry, Link))->Text;
    // Counts the screen rows an entry takes, its number included: on 80 columns a text of 74
    // characters takes one row and one of 75 takes two.
    UINTN lines = (WideLength(text) + 5) / E.Columns + 1;
    // Pauses before the output would fill the last row, so entries do not scroll away unread.
    if (used + lines > E.Rows - 1) {
      if (Services(E)->AskEnter) Services(E)->AskEnter();
      used = 0;
    }
    CHAR16* line = FormatAppend(nullptr, u"%2d. %s\r\n", int(++number), text);
    if (line) Print(E, line);
    PoolFree(line);
    used += lines;
  }
  E.Length = E.Cursor = 0;
  E.Text[0] = 0;
  E.ListedHistory = TRUE;
  E.Finished = TRUE;
}

VOID Complete(Editor& E) {
  // The first Tab searches and shows the first match; further Tabs step through the same list,
  // because no other key has ended it.
  if (E.Candidates == nullptr) {
    if (!CompletionStart(E)) return;
  } else {
    ListLink* next = NextCandidate(E, E.Shown);
    if (next) E.Shown = next;
  }
  ShowCandidate(E);
}

VOID EndLine(Editor& E) {
  // The cursor goes to the end first, so the line break does not land in the middle of a wrapped
  // line.
  CursorEnd(E);
  Print(E, u"\r\n");
  E.Finished = TRUE;
}

VOID TypeCharacter(Editor& E, CHAR16 C) {
  BOOLEAN full = E.Length >= E.Capacity - 1;
  // Overwriting inside the line does not lengthen it and is allowed even when the line is full; at
  // the end of the line it has to grow like an insert.
  if (E.State->InsertMode || E.Cursor == E.Length) {
    if (full) return;
    // The count includes the terminator, which thus moves along with the tail.
    MemCopy(E.Text + E.Cursor + 1, E.Text + E.Cursor, (E.Length - E.Cursor + 1) * sizeof(CHAR16));
    ++E.Length;
  }
  E.Text[E.Cursor++] = C;
  // Redraws from the typed character on, since an insert shifts everything to its right.
  Redraw(E, E.Cursor - 1, 0);
}

using KeyAction = VOID (*)(Editor&);
struct ScanBinding {
  UINT16 Scan;
  KeyAction Action;
};
struct CharBinding {
  CHAR16 Char;
  KeyAction Action;
};

constexpr ScanBinding kScanBindings[] = {
    {SCAN_UP, HistoryOlder},   {SCAN_DOWN, HistoryNewer},   {SCAN_RIGHT, CursorRight},       {SCAN_LEFT, CursorLeft},
    {SCAN_HOME, CursorHome},   {SCAN_END, CursorEnd},       {SCAN_INSERT, ToggleInsert},     {SCAN_DELETE, DeleteUnderCursor},
    {SCAN_F7, ListHistory},    {SCAN_ESC, ClearLine},
};
constexpr CharBinding kCharBindings[] = {
    {CHAR_BACKSPACE, Backspace},
    {CHAR_TAB, Complete},
    {CHAR_CARRIAGE_RETURN, EndLine},
};

VOID HandleKey(Editor& E, const EFI_INPUT_KEY& Key) {
  // A scan code takes precedence over the character, and one without a binding is ignored.
  if (Key.ScanCode != SCAN_NULL) {
    for (const ScanBinding& binding : kScanBindings)
      if (binding.Scan == Key.ScanCode) return binding.Action(E);
    return;
  }
  for (const CharBinding& binding : kCharBindings)
    if (binding.Char == Key.UnicodeChar) return binding.Action(E);
  // Control characters without a binding, zero included, are dropped.
  if (Key.UnicodeChar >= 0x20) TypeCharacter(E, Key.UnicodeChar);
}

VOID RememberLine(LineEditorState* State, const CHAR16* Text, UINTN Length) {
  auto* entry = static_cast<LineHistoryEntry*>(PoolAllocate(sizeof(LineHistoryEntry)));
  CHAR16* copy = static_cast<CHAR16*>(PoolDuplicate((Length + 1) * sizeof(CHAR16), Text));
  if (entry == nullptr || copy == nullptr) {
    PoolFree(entry);
    PoolFree(copy);
    return;  // the line still goes to the caller, only unremembered
  }
  entry->Text = copy;
  ListInsertTail(&State->History, &entry->Link);
  // The new entry is added first and the oldest then removed, so the list holds one more than
  // HistoryMax for a moment.
  if (++State->HistoryCount <= State->HistoryMax) return;
  ListLink* oldest = State->History.ForwardLink;
  ListUnlink(oldest);
  auto* gone = ListRecord<LineHistoryEntry>(oldest, offsetof(LineHistoryEntry, Link));
  PoolFree(gone->Text);
  PoolFree(gone);
  --State->HistoryCount;
}

}  // namespace

// Has to run once before the first ConsoleLineEditor call; after that the state carries history
// and insert mode from line to line.
VOID LineEditorStateInit(LineEditorState* State, const ShellConsoleServices* Services, ScrollbackConsole* Scrollback) {
  ListInitHead(&State->History);
  State->HistoryCount = 0;
  State->HistoryMax = LineHistoryDefaultMax;
  State->InsertMode = TRUE;
  State->InputEnded = FALSE;
  State->Scrollback = Scrollback;
  State->Services = Services;
}

VOID LineEditorStateFree(LineEditorState* State) {
  while (!ListIsEmpty(&State->History)) {
    ListLink* link = State->History.ForwardLink;
    ListUnlink(link);
    auto* entry = ListRecord<LineHistoryEntry>(link, offsetof(LineHistoryEntry, Link));
    PoolFree(entry->Text);
    PoolFree(entry);
  }
  // The list is empty and still linked to itself, so the state can go on being used.
  State->HistoryCount = 0;
}

EFI_STATUS ConsoleLineEditor(LineEditorState* State, UINTN* BufferSize, CHAR16* Buffer) {
  // Four bytes hold one character and the terminator, the least the editor accepts. The size is in
  // bytes on entry and on return, where it leaves out the terminator.
  if (*BufferSize < 4) {
    *BufferSize = 4;
    return EFI_BUFFER_TOO_SMALL;
  }
  static constexpr ShellConsoleServices kNoServices = {};
  EFI_SYSTEM_TABLE* system = gImage.SystemTable;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* in = system->ConIn;
  Editor e{};
  e.State = State;
  // Lets the code below test single services without first testing the table. It is static because
  // State keeps the pointer after this call.
  if (State->Services == nullptr) State->Services = &kNoServices;
  e.Out = system->ConOut;
  e.Text = Buffer;
  e.HistoryPosition = &State->History;
  if (EFI_ERROR(e.Out->QueryMode(e.Out, UINTN(e.Out->Mode->Mode), &e.Columns, &e.Rows)) || e.Columns == 0 || e.Rows == 0) {
    // A console that cannot tell its size is taken as 80 by 25, which also keeps the divisions by
    // Columns valid.
    e.Columns = 80;
    e.Rows = 25;
  }
  e.StartColumn = UINTN(e.Out->Mode->CursorColumn) % e.Columns;
  e.StartRow = e.Out->Mode->CursorRow;
  // N = min(BufferSize / 2, the screen below the start), kept within 1..BufferSize / 2 so a
  // one-row mode or a far start column cannot wrap it round.
  UINTN screen = (e.Rows - 1) * e.Columns;
  e.Capacity = *BufferSize / 2;
  // On 80 by 25 with a start column of 8, the screen allows 24 * 80 - 8 = 1912. A 4096-byte buffer
  // (2048 characters) is cut to that, while a 512-byte one keeps its 256.
  if (screen > e.StartColumn && screen - e.StartColumn < e.Capacity) e.Capacity = screen - e.StartColumn;
  if (screen <= e.StartColumn) e.Capacity = 1;
  MemZero(Buffer, e.Capacity * sizeof(CHAR16));

  EFI_STATUS status = EFI_SUCCESS;
  BOOLEAN paged = FALSE;
  while (!e.Finished) {
    UINTN index = 0;
    EFI_INPUT_KEY key{};
    status = system->BootServices->WaitForEvent(1, &in->WaitForKey, &index);
    if (!EFI_ERROR(status)) status = in->ReadKeyStroke(in, &key);
    if (status == EFI_NOT_READY) {
      // Input from a file reports this for ever at its end: the line ends there.
      if (State->Services->InputIsFile && State->Services->InputIsFile()) {
        State->InputEnded = TRUE;
        EndLine(e);
      }
      // Not ready is no error. The loop waits again, or ends if EndLine has just finished the
      // line.
      status = EFI_SUCCESS;
      continue;
    }
    if (EFI_ERROR(status)) {
      // A failed read drops the line: the candidates are freed and the caller gets an empty buffer
      // with the error.
      CompletionEnd(e);
      Buffer[0] = 0;
      *BufferSize = 0;
      return status;
    }
    // Any key but Tab ends the cycling, and does so before the key can change the text that
    // ReplaceAt refers to.
    if (key.UnicodeChar != CHAR_TAB || key.ScanCode != SCAN_NULL) CompletionEnd(e);
    BOOLEAN pageKey = key.UnicodeChar == 0 && (key.ScanCode == SCAN_PAGE_UP || key.ScanCode == SCAN_PAGE_DOWN);
    if (pageKey) {
      if (State->Scrollback) ScrollbackPage(key.ScanCode == SCAN_PAGE_DOWN, State->Scrollback);
      // Remembered so that the next other key first brings back the current screen; the editor's
      // cursor positions refer to that one, not to the older page.
      paged = TRUE;
      continue;
    }
    if (paged) {
      if (State->Scrollback) ScrollbackShowCurrent(State->Scrollback);
      paged = FALSE;
    }
    HandleKey(e, key);
  }
  CompletionEnd(e);
  // Empty lines are not remembered.
  if (e.Length > 0) RememberLine(State, e.Text, e.Length);
  *BufferSize = e.Length * sizeof(CHAR16);
  return EFI_SUCCESS;
}
