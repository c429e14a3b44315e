// The hex editor "hexedit": the bytes of a file, a block range of a disk or a range of
// memory, 16 to a screen line, over the shared editor frame.
#pragma once

#include "shell/commands/debug1/editors/EditorFrame.h"
#include "uefi/Protocol/CpuIo2.h"
#include "uefi/Protocol/SimpleTextIn.h"

inline constexpr UINTN kHexLineBytes = 16;

// The bytes are kept in one contiguous pool buffer; screen line n (1-based) shows the bytes
// from (n - 1) * 16. Every line but the last holds 16 bytes; when the size is a multiple of
// 16 the last line is empty: the place where bytes are appended.
struct HexBuffer {
  UINT8* Bytes;
  UINTN Size;
  UINTN Capacity;
  EditorPosition DisplayPosition;
  EditorPosition MousePosition;
  EditorPosition BufferPosition;  // line (1-based) and byte in the line (1..16, or Size + 1)
  UINTN LowVisibleRow;            // the line shown on screen row 2
  BOOLEAN HighBits;
  BOOLEAN Modified;
  EditorBufferKind BufferType;
};

struct HexFileSource {
  CHAR16* FileName;
  UINTN Size;
  BOOLEAN ReadOnly;
};

struct HexDiskSource {
  CHAR16* Name;
  UINTN BlockSize;
  UINTN Size;    // blocks
  UINT64 Offset; // first block
};

struct HexMemorySource {
  EFI_CPU_IO2_PROTOCOL* CpuIo;
  UINT64 Offset;
  UINTN Size;
};

struct HexEditorState {
  UINTN ColorAttribute;
  ScreenSize Screen;
  BOOLEAN PointerSupported;
  EFI_SIMPLE_POINTER_PROTOCOL* Pointer;
  INT32 PointerX, PointerY;
  UINTN SelectStart, SelectEnd;  // 1-based byte positions; 0: not set
  UINT8* Clipboard;
  UINTN ClipboardSize;
  BOOLEAN FirstDraw, Exit, PointerAction, PointerRedraw, FullRedraw, LineRedraw;
  // Pointer drag across passes.
  BOOLEAN ButtonWasDown, Pressed, Dragging;
  UINTN PressPosition;
};

// What the previous pass showed.
struct HexBackup {
  EditorPosition MousePosition;
  EditorPosition BufferPosition;
  UINTN LowVisibleRow;
  BOOLEAN HighBits, Modified, ReadOnly;
  EditorBufferKind BufferType;
  CHAR16* FileName;
  CHAR16* DiskName;
  UINT64 DiskOffset;
  UINTN DiskSize;
  UINT64 MemoryOffset;
  UINTN MemorySize;
  UINTN SelectStart, SelectEnd;
};

extern HexBuffer gHexBuffer;
extern HexFileSource gHexFile;
extern HexDiskSource gHexDisk;
extern HexMemorySource gHexMemory;
extern HexEditorState gHexEditor;
extern HexBackup gHexBackup;

// ---- Buffer and sources ----
inline UINTN HexNumLines() { return gHexBuffer.Size / kHexLineBytes + 1; }
// Bytes on line Line (1-based); 0 past the end.
UINTN HexLineSize(UINTN Line);
inline UINTN HexBufferTotalSize() { return gHexBuffer.Size; }
// The buffer holds a copy of Bytes (Size of them); EFI_OUT_OF_RESOURCES leaves it as it was.
EFI_STATUS HexBufferFromBytes(const UINT8* Bytes, UINTN Size);
// Copies up to Size bytes from the start of the buffer to Out; the rest of Out is left.
VOID HexBufferToBytes(UINT8* Out, UINTN Size);
// Room for Size bytes.
BOOLEAN HexBufferReserve(UINTN Size);
VOID HexBufferFreeLines();
EFI_STATUS HexFileSetName(const CHAR16* Name);

EFI_STATUS HexFileRead(const CHAR16* Name, BOOLEAN Recover);
EFI_STATUS HexDiskRead(const CHAR16* Name, UINT64 First, UINT64 Count, BOOLEAN Recover);
EFI_STATUS HexMemoryRead(UINT64 Address, UINTN Size, BOOLEAN Recover);
EFI_STATUS HexBufferRead(const CHAR16* FileName, const CHAR16* DiskName, UINT64 First, UINT64 Count, UINT64 Address,
                         UINTN Size, EditorBufferKind Kind, BOOLEAN Recover);
EFI_STATUS HexBufferSave(const CHAR16* FileName, const CHAR16* DiskName, UINT64 First, UINT64 Count, UINT64 Address,
                         UINTN Size, EditorBufferKind Kind);

// ---- Screen ----
VOID HexBufferMoveTo(UINTN Line, UINTN Byte, BOOLEAN High);
// The byte (1..16) whose cells hold screen column Column (1-based); TRUE on its high digit.
// A blank gives byte 0.
BOOLEAN HexScreenColumnToByte(UINTN Column, UINTN* Byte);
// Screen column (1-based) of byte Byte's high digit.
inline UINTN HexByteColumn(UINTN Byte) { return Byte <= 8 ? 3 * Byte + 7 : 3 * Byte + 8; }
BOOLEAN HexInSelection(UINTN Row, UINTN Column);
EFI_STATUS HexBufferRefresh();
VOID HexBufferRestoreCursor();
VOID HexBufferBackup();
VOID HexEditorRefresh();
VOID HexEditorTitle();

// ---- Keys and commands ----
extern const FunctionKeyMenuEntry kHexMenu[];
extern const EditorCommand kHexControlKeys[kControlKeySlots];
EFI_STATUS HexBufferKeyInput(const EFI_INPUT_KEY* Key);
EFI_STATUS HexBufferDeleteRange(UINTN Position, UINTN Count, UINT8* Out);
// Removal of bytes keeps the selection inside the buffer.
VOID HexClampSelection();
VOID HexHandlePointer();
