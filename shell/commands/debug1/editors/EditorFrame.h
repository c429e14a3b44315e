// The frame both full-screen editors draw around their work area: title line, status line,
// the prompt line that asks every question, function-key and control-key dispatch, the help
// screen, the default file name and the name check, and the pointer's movement.
#pragma once

#include "uefi/Base.h"
#include "uefi/Hii.h"
#include "uefi/Protocol/ShellParameters.h"
#include "uefi/Protocol/SimplePointer.h"

struct EFI_INPUT_KEY;

struct ScreenSize {
  UINTN Row;     // rows
  UINTN Column;  // columns
};

// 1-based row and column.
struct EditorPosition {
  UINTN Row;
  UINTN Column;
};

using EditorBufferKind = UINT32;
inline constexpr EditorBufferKind kBufferNone = 0;
inline constexpr EditorBufferKind kBufferAscii = 1;
inline constexpr EditorBufferKind kBufferUnicode = 2;
inline constexpr EditorBufferKind kBufferDisk = 3;
inline constexpr EditorBufferKind kBufferMemory = 4;
inline constexpr EditorBufferKind kBufferFile = 5;

using EditorCommand = EFI_STATUS (*)();

struct FunctionKeyMenuEntry {
  UINT16 NameId;
  UINT16 LabelId;
  EditorCommand Handler;  // NULL ends a table
};

// Slot n runs for the control character n (slot 1 Ctrl-A ... slot 26 Ctrl-Z).
inline constexpr UINTN kControlKeySlots = 27;
using EditorControlKeyTable = EditorCommand[kControlKeySlots];

// Frame state; only one editor runs at a time.
struct EditorFrame {
  CHAR16* Title;
  CHAR16* StatusText;
  BOOLEAN StatusChanged;
  BOOLEAN StatusRefresh;  // set by an editor whenever the status line must be drawn
  CHAR16* PromptText;
  CHAR16* InputText;
  UINTN InputSize;
  FunctionKeyMenuEntry* Menu;
  UINTN MenuCount;
  const EditorCommand* ControlKeys;
};
extern EditorFrame gEditorFrame;

// Inverse colours of an attribute.
inline UINTN EditorTitleColours(UINTN a) { return ((a >> 4) & 0xF) | ((a & 7) << 4); }
inline UINTN EditorInverseColours(UINTN a) { return (((a >> 4) & 7) | ((a & 7) << 4)) & 0x7F; }

// Console output the editors draw with (straight to the console, never through a redirected
// standard output or a page break).
VOID EFIAPI EditorPrintAt(UINTN Column, UINTN Row, const CHAR16* Format, ...);
VOID EditorCursorAt(UINTN Column, UINTN Row);
VOID EditorShowCursor(BOOLEAN Visible);

VOID EditorClearLine(UINTN Row, UINTN Width, UINTN LastRow);
EFI_STATUS EditorTitleLine(const CHAR16* Name, EditorBufferKind Kind, BOOLEAN ReadOnly, BOOLEAN Modified,
                           UINTN Columns, UINTN Rows, UINTN Offset, UINTN Size);
EFI_STATUS EditorTitleSet(const CHAR16* Title);
VOID EditorTitleRelease();

EFI_STATUS EditorSetStatus(const CHAR16* Text);
EFI_STATUS EditorStatusRefresh(BOOLEAN First, UINTN Rows, UINTN Columns, UINTN FileRow, UINTN FileColumn,
                               BOOLEAN InsertMode);
VOID EditorStatusRelease();

EFI_STATUS EditorPromptSetText(const CHAR16* Question);
EFI_STATUS EditorPromptSetSize(UINTN Size);
// EFI_SUCCESS when Enter ended the answer (which may be empty); EFI_NOT_READY for Esc.
EFI_STATUS EditorPromptRead(UINTN Rows, UINTN Columns);
VOID EditorPromptShowInput(UINTN Columns, UINTN Rows);
VOID EditorPromptRelease();

// Asks Question with room for Size characters. EFI_SUCCESS with the answer in
// gEditorFrame.InputText, EFI_NOT_READY for Esc, or a setter's failure.
EFI_STATUS EditorAsk(const CHAR16* Question, UINTN Size, UINTN Rows, UINTN Columns);
// A one-character question answered by one of Choices (upper case; either case accepted):
// the choice's upper-case letter, 0 for Esc; asks again on any other answer. *Status is a
// setter's failure (the answer is then 0).
CHAR16 EditorAskChoice(const CHAR16* Question, const CHAR16* Choices, UINTN Rows, UINTN Columns, EFI_STATUS* Status);

// Start and exit of an editor run. Start sets the title, menu and control keys and an empty
// status (*Failed names the part that could not be set up); exit releases them and puts the
// console's mode and attribute back and clears it.
enum class EditorStartFailure { None, Title, Menu, Status };
EFI_STATUS EditorFrameStart(const CHAR16* Title, const FunctionKeyMenuEntry* Menu, const EditorCommand* ControlKeys,
                            EditorStartFailure* Failed);
VOID EditorFrameExit(UINTN Attribute, INT32 Mode);

EFI_STATUS EditorMenuInit(const FunctionKeyMenuEntry* Table);
VOID EditorMenuRelease();
EFI_STATUS EditorDispatchFunctionKey(const EFI_INPUT_KEY* Key);
// EFI_NOT_FOUND when the key has no command; otherwise the command ran and *Result is its
// status (so that a failed save through its control key is reported like one through F2).
EFI_STATUS EditorDispatchControlKey(const EFI_INPUT_KEY* Key, EFI_STATUS* Result);

// Prints the Debug1 strings of Ids (ended by 0) from console row 1 down and waits for Ctrl-W.
VOID EditorShowHelp(const EFI_STRING_ID* Ids);

// "NewFile%d.Extension" for the first number that names no file; NULL when none is left.
CHAR16* EditorNewFileName(const CHAR16* Extension);
BOOLEAN EditorFileNameIsValid(const CHAR16* Name);

// The cells a pointer movement of Movement counts moves on an axis of Cells cells, with the
// remainder kept in *Accumulator. An axis of resolution 0 reports nothing and moves nothing.
INTN EditorPointerStep(INT32* Accumulator, INT32 Movement, UINTN Cells, UINT64 Resolution);
// The pointer on the console-input handle, or on the first handle that has one; NULL if none.
EFI_SIMPLE_POINTER_PROTOCOL* EditorFindPointer();

// Saves a file: Write puts the content into a new file beside Name, which then replaces Name
// (keeping its attributes less read-only), so that a failed write leaves the old file whole.
// Sets the status text of a failure it finds itself; Write's failure is returned as it is.
using EditorFileWriter = EFI_STATUS(EFIAPI*)(SHELL_FILE_HANDLE File, VOID* Context);
EFI_STATUS EditorReplaceFile(const CHAR16* Name, EditorFileWriter Write, VOID* Context);

// Waits for a key (the editors' questions and help); FALSE when the console has none to give.
BOOLEAN EditorWaitKey(EFI_INPUT_KEY* Key);
