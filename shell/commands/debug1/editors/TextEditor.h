// The text editor "edit": its buffer of lines, file reading and saving, screen, keys and
// commands, over the shared editor frame.
#pragma once

#include "shell/commands/debug1/editors/EditorFrame.h"
#include "support/base/List.h"
#include "uefi/Protocol/SimpleTextIn.h"

using TextLineEnd = UINT32;
inline constexpr TextLineEnd kLineEndNone = 0;
inline constexpr TextLineEnd kLineEndLf = 1;
inline constexpr TextLineEnd kLineEndCr = 2;
inline constexpr TextLineEnd kLineEndCrLf = 3;
inline constexpr TextLineEnd kLineEndLfCr = 4;

inline constexpr UINTN kTextLineSignature = 0x6c6c6565;  // "eell"

// Lines read from a file share blocks: one pool allocation holds many records and their
// texts, and goes when its last record goes.
struct TextLineBlock {
  UINTN Count;  // records of the block still in use
};

struct TextLine {
  UINTN Signature;
  CHAR16* Buffer;  // Size characters and a terminator; the line may hold NULs of its own
  UINTN Size;
  UINTN TotalSize;  // characters the buffer holds before it must grow (terminator not counted)
  TextLineEnd LineEnd;
  ListLink Link;
  TextLineBlock* Block;    // the block holding this record; NULL: a pool allocation of its own
  BOOLEAN BufferInBlock;   // Buffer lies in Block rather than being a pool allocation
};

inline TextLine* TextLineOf(ListLink* Link) { return ListRecord<TextLine>(Link, offsetof(TextLine, Link)); }

struct TextBuffer {
  CHAR16* FileName;
  EditorBufferKind FileType;
  ListLink* ListHead;
  TextLine* Lines;
  UINTN NumLines;
  EditorPosition DisplayPosition;
  EditorPosition FilePosition;
  EditorPosition MousePosition;
  EditorPosition LowVisibleRange;
  BOOLEAN FileModified;
  BOOLEAN ModeInsert;
  BOOLEAN ReadOnly;
  TextLine* CurrentLine;
};

struct TextEditorState {
  TextBuffer* Buffer;
  UINTN ColorAttribute;
  ScreenSize Screen;
  TextLine* Clipboard;
  BOOLEAN PointerSupported;
  EFI_SIMPLE_POINTER_PROTOCOL* Pointer;
  INT32 PointerX, PointerY;
  // Run flags.
  BOOLEAN FirstDraw, Exit, PointerAction, PointerRedraw, FullRedraw, LineRedraw;
};

extern TextBuffer gTextBuffer;
extern TextBuffer gTextBackup;
extern TextEditorState gTextEditor;

// ---- Lines and files ----
// Splits Text[0..Length) from *Position: the next line's length and terminator; *Position
// moves past the terminator. FALSE when nothing is left. A terminator that ends the text
// leaves one empty line after it (reported with *Final set).
struct TextSplit {
  UINTN Position;
  BOOLEAN Done;
};
BOOLEAN TextSplitNext(const CHAR16* Text, UINTN Length, TextSplit* State, UINTN* Start, UINTN* LineLength,
                      TextLineEnd* End);
// The kind of a file's bytes (ASCII, or UNICODE after a byte-order mark) and its number of
// characters; EFI_LOAD_ERROR for a UTF-16 file of odd size.
EFI_STATUS TextDecode(const UINT8* Bytes, UINTN Size, EditorBufferKind* Kind, UINTN* Length);
// Its characters into Text (Length units).
VOID TextDecodeCopy(const UINT8* Bytes, EditorBufferKind Kind, UINTN Length, CHAR16* Text);

EFI_STATUS TextBufferRead(const CHAR16* Name, BOOLEAN Recover);
EFI_STATUS TextBufferSave(const CHAR16* Name);
EFI_STATUS TextBufferSetFileName(const CHAR16* Name);
TextLine* TextLineCreate();
TextLine* TextLineNew(const CHAR16* Text, UINTN Size, TextLineEnd End);  // not linked
VOID TextLineFree(TextLine* Line);
// Gives Line the pool text Text (Size characters), freeing the old one.
VOID TextLineSetBuffer(TextLine* Line, CHAR16* Text, UINTN Size);
// Room for Total characters; FALSE when memory fails (the line is unchanged).
BOOLEAN TextLineReserve(TextLine* Line, UINTN Total);
VOID TextBufferFreeLines();
TextLine* TextBufferLineAt(INTN Count);
VOID TextLineDeleteChar(TextLine* Line, UINTN Position);
// Appends Second's text to First's (by size: NULs inside are kept). FALSE when memory fails
// (First is then unchanged).
BOOLEAN TextLineJoin(TextLine* First, const TextLine* Second);

// ---- Screen ----
VOID TextBufferMoveTo(UINTN Row, UINTN Column);
VOID TextBufferCursorRight();
VOID TextBufferCursorLeft();
EFI_STATUS TextBufferRefresh();
VOID TextBufferPrintLine(const TextLine* Line, UINTN Row);
VOID TextBufferPointerRefresh();
VOID TextBufferRestoreCursor();
VOID TextBufferBackup();
VOID TextEditorRefresh();
VOID TextEditorTitle();

// ---- Keys and commands ----
extern const FunctionKeyMenuEntry kTextMenu[];
extern const EditorCommand kTextControlKeys[kControlKeySlots];
EFI_STATUS TextHandleKey(const EFI_INPUT_KEY* Key);
EFI_STATUS TextBufferSearch(const CHAR16* Text, UINTN Offset);
