// The shell's interactive console: the scroll-back text output that stands in front of the
// firmware console (history of several screens, paging, page-break prompt, Ctrl-S halt) and
// the line editor that reads one edited line from the console input.
//
// Neither piece reaches into the shell's state: what they need from the running shell comes
// through ShellConsoleServices, which the shell fills once.
#pragma once

#include "support/base/BaseLib.h"
#include "uefi/Protocol/Shell.h"
#include "uefi/Protocol/SimpleTextIn.h"
#include "uefi/Protocol/SimpleTextOut.h"
#include "uefi/SystemTable.h"

// ---- What the shell provides ----

enum PageBreakAnswer : UINT32 { PageBreakContinue, PageBreakQuit, PageBreakOther };

// Every member may be NULL: the piece then behaves as if the feature were off or absent.
struct ShellConsoleServices {
  BOOLEAN* PageBreak;   // the shell's page-break flag
  BOOLEAN* OutputHalt;  // set by the Ctrl-S key notification
  BOOLEAN (*NoConsoleOut)();
  // The page-break question ("Press ENTER to continue or 'Q' break", quit-or-continue kind).
  EFI_STATUS (*AskPageBreak)(PageBreakAnswer* Answer);
  // The history listing's "Press ENTER to continue" question.
  EFI_STATUS (*AskEnter)();
  VOID (*SignalExecutionBreak)();
  // Current directory of the current mapping ("FS0:\dir"); NULL when there is none.
  const CHAR16* (*GetCurDir)();
  EFI_STATUS (*FindFiles)(const CHAR16* Pattern, EFI_SHELL_FILE_INFO** List);
  EFI_STATUS (*FreeFileList)(EFI_SHELL_FILE_INFO** List);
  // TRUE when the console input is the shell's adapter over a file (it reports EFI_NOT_READY
  // for ever once the file is used up).
  BOOLEAN (*InputIsFile)();
};

// ---- Scroll-back console ----

inline constexpr UINT64 ScrollbackSignature = UINT64('c') | UINT64('o') << 8 | UINT64('P') << 16 | UINT64('D') << 24;
inline constexpr UINT64 ScrollbackScreenCount = 3;

// History rows are numbered from 0 (oldest kept) to Rows × ScreenCount − 1. They are stored as
// a ring (RingStart is the stored row of history row 0), so dropping the oldest row on a full
// history costs one row, not a copy of the whole history.
struct ScrollbackConsole {
  UINT64 Signature;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL TextOut;  // Mode points at the underlying console's Mode
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* UnderlyingConOut;
  EFI_HANDLE UnderlyingConOutHandle;
  UINT64 ScreenCount;
  CHAR16* TextBuffer;  // Columns + 2 characters per stored row; unused cells are 0
  UINT64 TextBufferSize;
  UINT64 CurrentStartRow;  // history row at the top of the screen during normal output
  UINT64 ViewStartRow;     // history row at the top while paging back
  UINT64 Rows;
  UINT64 Columns;
  INT32* AttributeBuffer;  // Columns per stored row
  UINT64 AttributeBufferSize;
  SIMPLE_TEXT_OUTPUT_MODE HistoryMode;  // CursorRow is a history row
  BOOLEAN OutputEnabled;
  UINT64 LineCounter;
  UINT64 RingStart;
  const ShellConsoleServices* Services;
};

// A console in front of Underlying, with its history allocated. The caller installs
// &(*Console)->TextOut and puts it in the system table. EFI_OUT_OF_RESOURCES when memory fails.
EFI_STATUS ScrollbackConsoleCreate(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Underlying, EFI_HANDLE UnderlyingHandle,
                                   const ShellConsoleServices* Services, ScrollbackConsole** Console);
VOID ScrollbackConsoleDestroy(ScrollbackConsole* Console);
// The record behind a TextOut interface, or NULL when it is not one of ours.
ScrollbackConsole* ScrollbackFromTextOut(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* TextOut);

EFI_STATUS ScrollbackBuffersAlloc(ScrollbackConsole* Console);
// Half a screen forward (newer) or back (older); nothing when already at that end.
EFI_STATUS ScrollbackPage(BOOLEAN Forward, ScrollbackConsole* Console);
// Back to the current screen after paging; nothing when not paging.
EFI_STATUS ScrollbackShowCurrent(ScrollbackConsole* Console);
EFI_STATUS ScrollbackRedraw(ScrollbackConsole* Console);
VOID HistoryAppend(ScrollbackConsole* Console, const CHAR16* Text);
// The stored character and attribute of a history cell (0 for a cell never written).
CHAR16 HistoryCharAt(const ScrollbackConsole* Console, UINT64 Row, UINT64 Column);
INT32 HistoryAttributeAt(const ScrollbackConsole* Console, UINT64 Row, UINT64 Column);

// ---- Line editor ----

inline constexpr UINTN LineHistoryDefaultMax = 32;

struct LineHistoryEntry {
  ListLink Link;
  CHAR16* Text;
};

// Kept from line to line for as long as the shell runs.
struct LineEditorState {
  ListLink History;  // oldest first
  UINTN HistoryCount;
  UINTN HistoryMax;
  BOOLEAN InsertMode;
  BOOLEAN InputEnded;  // a file-backed input ran out: the reader should stop asking for lines
  ScrollbackConsole* Scrollback;  // NULL: Page Up and Page Down are ignored
  const ShellConsoleServices* Services;
};

VOID LineEditorStateInit(LineEditorState* State, const ShellConsoleServices* Services, ScrollbackConsole* Scrollback);
VOID LineEditorStateFree(LineEditorState* State);

// Reads one edited line from the system table's console input into Buffer (BufferSize bytes).
// On return *BufferSize is the text's length in bytes without the terminator; Buffer holds the
// terminated text. BufferSize below 4: EFI_BUFFER_TOO_SMALL with *BufferSize = 4. A read
// error leaves an empty line and is returned.
EFI_STATUS ConsoleLineEditor(LineEditorState* State, UINTN* BufferSize, CHAR16* Buffer);
