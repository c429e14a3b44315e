// The display engine's inner parts, shared by its source files and its tests.
#pragma once

#include "setup/display/FormPresenterProtocol.h"
#include "uefi/Protocol/HiiPopup.h"
#include "uefi/Protocol/SimpleTextOut.h"
#include "uefi/SystemTable.h"

inline constexpr UINT64 kScreenItemSignature = 0x6D6D6975;  // "uimm"

// One displayed line group of a statement (three for a date or a time, one per field).
struct ScreenItem {
  UINT64 Signature;
  ListLink Link;
  EFI_HII_HANDLE Handle;
  PresenterStatement* Statement;
  UINT16 Entry;
  UINTN Row;
  UINTN PromptColumn;
  UINTN OptionColumn;
  CHAR16* Prompt;
  UINTN Lines;
  UINTN Field;
  UINT8 Grayed;
  UINT8 ReadOnly;
  UINT8 HasValue;
  UINT8 Nested;
};

// The screen area and the values derived from it.
struct EngineLayout {
  EFI_SCREEN_DESCRIPTOR Area;
  UINTN FooterHeight;
  UINTN MenuTop;
  UINTN MenuBottom;
  UINT16 OptionWidth;
  UINT16 HelpWidth;
  UINT16 PromptWidth;
  UINT16 ModalIndent;
  UINT16 Kind;  // 1 normal, 2 front page
};

// Strings the engine keeps for its life, by id of its two packages.
inline constexpr UINTN kKeyHelpCount = 19;
inline constexpr UINTN kEngineCount = 57;

// Where a statement is found again when its form is shown anew: by question id, or (without
// one) by its opcode bytes and how many items before it have the same bytes.
struct StatementMark {
  UINT16 QuestionId;
  UINT8* OpCopy;  // pool
  UINTN Occurrence;
};

// The highlight and the top item of the last form shown, kept between calls.
struct HighlightMemory {
  EFI_HII_HANDLE Handle;
  UINT16 FormId;
  StatementMark Highlight;
  UINTN Field;
  StatementMark Top;
  UINTN Skip;
};

// The help text of the highlighted item, wrapped and paged.
struct HelpPages {
  CHAR16** lines;  // pool, each line pool
  UINTN count;
  UINTN pages;
  UINTN page;
  UINTN up, down;  // lines of the "More" texts
};

struct EngineState {
  EFI_HANDLE ImageHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_BOOT_SERVICES* BootServices;
  EFI_HII_HANDLE KeyHelpPackage;
  EFI_HII_HANDLE EnginePackage;
  CHAR16* KeyHelp[kKeyHelpCount + 1];
  CHAR16* Strings[kEngineCount + 1];
  CHAR16* BlankLine;  // 1,000 spaces
  CHAR16* Scratch;    // 32,768 characters for PrintAt
  BOOLEAN FullRepaint;
  EFI_HANDLE ProtocolHandle;
  EngineLayout Layout;
  UINT16* Banner;  // 6 lines x 3 alignments of string ids, front page only
  ListLink Items;
  UINTN ItemCount;
  ScreenItem** ItemArray;  // the item list by place, for the moves
  PresenterForm* Form;
  PresenterInput* Input;
  BOOLEAN RefreshFired;
  UINT16 EntryMode;  // value entry: 0 Enter, 3 '+', 4 '-'; consumed by the entry routine
  // The last form shown and its highlight.
  EFI_HII_HANDLE LastHandle;
  EFI_GUID LastGuid;
  UINT16 LastFormId;
  HighlightMemory Memory;
  // Held here, not on the stack: a session may end while the engine waits for a key.
  HelpPages Help;
  // Buffers of value entry and of a pop-up while it waits for keys (zeroed when freed).
  struct Held {
    VOID* Buffer;
    UINTN Size;
  } HeldBuffers[8];
};
extern EngineState gEngine;

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut();
EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn();

// Strings: a missing one reads "!" (pool copies the caller frees).
CHAR16* StringFetch(EFI_HII_HANDLE Handle, EFI_STRING_ID Id);

// Printing.
UINTN TextDisplaySize(const CHAR16* Text);
UINTN PrintPaddedAt(UINTN Column, UINTN Row, const CHAR16* Text, UINTN Width);
UINTN PrintStringAt(UINTN Column, UINTN Row, const CHAR16* Text);
UINTN PrintCharAt(UINTN Column, UINTN Row, CHAR16 Char);
VOID ClearRows(UINTN Left, UINTN Right, UINTN Top, UINTN Bottom, UINTN Attribute);

// Wrapping: the next line of Text from *Position at Width columns (a pool string beginning
// with the glyph-width marker in force); characters taken + 2, or 0 when no line is left.
UINTN NextWrappedLine(const CHAR16* Text, UINTN Width, UINTN* Position, UINTN* GlyphWidth, CHAR16** Line);
UINTN WrappedLineCount(const CHAR16* Text, UINTN Width);

// Layout, frame, items, footer.
EFI_STATUS ScreenLayoutSet(PresenterForm* Form);
VOID FrontPageLayoutCheck(const UINT8* OpCode);
VOID ScreenFrameDraw(PresenterForm* Form);
VOID ScreenItemsBuild(PresenterStatement* Statement, UINT16* Entry, BOOLEAN Nested);
VOID ScreenItemsFree();
VOID HelpPagesFree();
VOID KeyHelpFooter(PresenterForm* Form, PresenterStatement* Statement, BOOLEAN Entering);
VOID HotKeyHelpShow(PresenterForm* Form, BOOLEAN Show);

// A pool text appended to with its end kept; each piece follows a narrow-glyph marker.
struct MarkedText {
  CHAR16* Text;
  UINTN Length;  // characters before the terminator
  UINTN Size;    // characters allocated
};
BOOLEAN AppendWithMarker(MarkedText* Text, const CHAR16* Source);

// Items.
UINTN PromptWidthOf(const ScreenItem* Item);
EFI_STATUS OptionText(ScreenItem* Item, CHAR16** Text, BOOLEAN Quiet);
EFI_STATUS NumericText(const PresenterStatement* Statement, CHAR16* Buffer);
EFI_STATUS ItemDraw(ScreenItem* Item, UINTN Skip, UINTN LastRow, BOOLEAN Highlighted);
BOOLEAN IsSelectable(ScreenItem* Item);
VOID ItemLineCountRefresh(ScreenItem* Item);

// Zeroed pool held by the engine until freed (or until unload): a run may end while the
// engine waits for a key. Null when the pool or the table is full.
VOID* HeldAllocate(UINTN Size);
VOID HeldFree(VOID* Buffer);
VOID HeldFreeAll();

// Value entry: each answers in the input (EFI_SUCCESS) or fails, leaving the form as it was.
EFI_STATUS OptionEdit(ScreenItem* Item);
inline EFI_STATUS OptionText(ScreenItem* Item, BOOLEAN Edit, CHAR16** Text, BOOLEAN Quiet) {
  return Edit ? OptionEdit(Item) : OptionText(Item, Text, Quiet);
}
EFI_STATUS NumericEntry(ScreenItem* Item);
EFI_STATUS StringEntry(ScreenItem* Item, const CHAR16* Prompt, CHAR16* Buffer);
VOID InputBox(UINTN FieldWidth, UINTN LineCount, const CHAR16* const* Lines);
EFI_STATUS SelectionPopup(ScreenItem* Item);
UINT64 ElementGet(const UINT8* Buffer, UINTN WidthCode, UINTN Index);
VOID ElementSet(UINT8* Buffer, UINTN WidthCode, UINTN Index, UINT64 Value);
VOID ValueStoreByType(VOID* Destination, const VOID* Source, UINT8 Type);
PresenterOption* OptionFindByValue(PresenterStatement* Statement, const TypedValue* Value);
EFI_STATUS TypedValueCompare(const TypedValue* A, const TypedValue* B, INTN* Result);

// The pop-up protocol any image may use.
EFI_STATUS EFIAPI CreatePopup(EFI_HII_POPUP_PROTOCOL* This, EFI_HII_POPUP_STYLE PopupStyle, EFI_HII_POPUP_TYPE PopupType,
                              EFI_HII_HANDLE HiiHandle, EFI_STRING_ID Message, EFI_HII_POPUP_SELECTION* UserSelection);
extern EFI_HII_POPUP_PROTOCOL gPopup;

// Dialogs and markers.
VOID DrawDialogLines(EFI_INPUT_KEY* Key, const CHAR16* const* Lines, UINTN Count);
template <class... Lines>
VOID DrawDialog(EFI_INPUT_KEY* Key, Lines... lines) {
  const CHAR16* list[] = {lines...};
  DrawDialogLines(Key, list, sizeof...(Lines));
}
VOID StatusMarkerShow(UINTN Type, BOOLEAN Show);
VOID KeyWait(EFI_INPUT_KEY* Key);

// The driver: entry (installs the protocol; results of the steps are ignored) and unload.
EFI_STATUS PresenterEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS EFIAPI PresenterUnload(EFI_HANDLE ImageHandle);
extern FORM_PRESENTER_PROTOCOL gPresenter;

// The protocol.
EFI_STATUS EFIAPI PresentForm(PresenterForm* Form, PresenterInput* Input);
VOID EFIAPI EndPresentation();
UINT32 EFIAPI PromptUnsavedChanges();

// Opcode fields, read only inside the opcode's length.
inline UINTN OpLength(const UINT8* Op) { return Op[1] & 0x7F; }
inline BOOLEAN OpRead16(const UINT8* Op, UINTN At, UINT16* Value) {
  if (At + 2 > OpLength(Op)) return FALSE;
  *Value = UINT16(Op[At] | Op[At + 1] << 8);
  return TRUE;
}
inline UINT16 OpField16(const UINT8* Op, UINTN At) {
  UINT16 v = 0;
  OpRead16(Op, At, &v);
  return v;
}
inline UINT8 OpField8(const UINT8* Op, UINTN At) { return At < OpLength(Op) ? Op[At] : 0; }
