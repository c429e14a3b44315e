// EFI_HII_POPUP_PROTOCOL: a titled message box with buttons for any image.
#include "setup/display/Engine.h"
#include "support/base/BaseLib.h"
#include "support/hii/HiiLib.h"
#include "support/uefi/Pool.h"

// Draws a framed message box centred on the text screen and, if the caller wants an answer, waits
// until a button is chosen. The message is split twice by the same line reader: first to count and
// measure lines, which sizes the box, then to print them. The buttons go into a list that the key
// loop repaints and the common exit frees. Labels and answer letters come from gEngine.Strings,
// which must be filled before a call. The cursor and colours found on entry are put back at the
// end.
EFI_HII_POPUP_PROTOCOL gPopup = {EFI_HII_POPUP_PROTOCOL_REVISION, CreatePopup};

namespace {

inline constexpr UINT64 kButtonSignature = 0x6F737375;  // "usso"

// Text is borrowed from gEngine.Strings, so freeing a button releases just this record. Index is
// what the key loop compares with its selection.
struct PopupButton {
  UINT64 Signature;
  ListLink Link;
  UINT32 Selection;
  const CHAR16* Text;
  UINTN Index;
  UINTN Row;
  UINTN Column;
  UINTN Last;
  UINTN First;
};

// The next line of Message from *Position: pool text and its display columns; characters taken,
// 0 when no line is left. A CR LF or LF CR pair is one break.
UINTN PopupMessageLine(const CHAR16* Message, UINTN* Position, CHAR16** Line, UINTN* Columns) {
  const CHAR16* p = Message + *Position;
  if (*p == 0) return 0;
  UINTN n = 0;
  while (p[n] != 0 && p[n] != u'\r' && p[n] != u'\n') ++n;
  CHAR16* line = static_cast<CHAR16*>(PoolAllocate((n + 1) * sizeof(CHAR16)));
  // A failed allocation also gives 0, so the caller's loop ends as it does at the end of the
  // message, with *Position unmoved.
  if (line == nullptr) return 0;
  MemCopy(line, p, n * sizeof(CHAR16));
  line[n] = 0;
  // For "AB\r\nC" the first call has n = 2 and taken = 4, so the next starts at "C". An empty line
  // still takes its break, so 0 never means a blank line.
  UINTN taken = n;
  if (p[n] == u'\r' || p[n] == u'\n') {
    ++taken;
    if ((p[n] == u'\r' && p[n + 1] == u'\n') || (p[n] == u'\n' && p[n + 1] == u'\r')) ++taken;
  }
  *Position += taken;
  *Line = line;
  *Columns = TextDisplaySize(line) / 2 - 1;
  return taken;
}

// Folds a to z alone; other characters must match exactly.
CHAR16 Upper(CHAR16 c) { return c >= u'a' && c <= u'z' ? CHAR16(c - 32) : c; }

VOID Border(UINTN Left, UINTN Right, UINTN Row, CHAR16 First, CHAR16 Fill, CHAR16 Last) {
  PrintCharAt(Left, Row, First);
  for (UINTN c = Left + 1; c < Right; ++c) PrintCharAt(c, Row, Fill);
  PrintCharAt(Right, Row, Last);
}

// Both side columns are included in the padding, so the sides must be drawn after it and the text
// after both.
VOID BlankRow(UINTN Left, UINTN Right, UINTN Row) {
  PrintPaddedAt(Left, Row, u"", Right - Left + 1);
  PrintCharAt(Left, Row, 0x2502);
  PrintCharAt(Right, Row, 0x2502);
}

}  // namespace

// With a null UserSelection the box is drawn and the call returns at once, leaving it on screen.
// Otherwise the answer is written just before the key loop ends.
EFI_STATUS EFIAPI CreatePopup(EFI_HII_POPUP_PROTOCOL*, EFI_HII_POPUP_STYLE PopupStyle, EFI_HII_POPUP_TYPE PopupType,
                              EFI_HII_HANDLE HiiHandle, EFI_STRING_ID Message, EFI_HII_POPUP_SELECTION* UserSelection) {
  if (PopupType > EfiHiiPopupTypeYesNoCancel || HiiHandle == nullptr || Message == 0) return EFI_INVALID_PARAMETER;
  CHAR16* best = HiiStringBestLanguage(HiiHandle, Message, nullptr);
  if (best == nullptr) return EFI_INVALID_PARAMETER;
  // The message and the buttons are held by the engine while the pop-up waits for a key.
  const UINTN messageBytes = (WideLength(best) + 1) * sizeof(CHAR16);
  CHAR16* message = static_cast<CHAR16*>(HeldAllocate(messageBytes));
  if (message != nullptr) MemCopy(message, best, messageBytes);
  // Freed before the null test so that both outcomes release it.
  PoolFree(best);
  if (message == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = ConOut();
  // Read before the changes below, because the exit restores these values.
  const INT32 attribute = out->Mode->Attribute, column = out->Mode->CursorColumn, row = out->Mode->CursorRow;
  const BOOLEAN visible = out->Mode->CursorVisible;
  out->EnableCursor(out, FALSE);
  out->SetAttribute(out, 0x17);
  UINTN columns = 80, rows = 25;
  out->QueryMode(out, UINTN(out->Mode->Mode), &columns, &rows);

  // The lines and the widest of them.
  UINTN n = 0, q = 0, pos = 0, cols = 0;
  CHAR16* line = nullptr;
  // This pass only measures, so lines are freed at once; pos must return to 0 before the printing
  // pass.
  while (PopupMessageLine(message, &pos, &line, &cols) != 0) {
    ++n;
    if (cols > q) q = cols;
    PoolFree(line);
  }
  CHAR16** s = gEngine.Strings;
  const UINTN ok = WideLength(s[51]), cancel = WideLength(s[52]), yes = WideLength(s[53]), no = WideLength(s[54]);
  // The highest button index for each popup type, in the enum's order; it must agree with the
  // specs filled in below.
  static const UINTN lastOf[4] = {0, 1, 1, 2};
  // The button row needs its labels, two columns per button and two more: one button adds 4, two
  // add 6, three add 8.
  UINTN b = ok + 4;
  if (PopupType == EfiHiiPopupTypeOkCancel) b = ok + cancel + 6;
  if (PopupType == EfiHiiPopupTypeYesNo) b = yes + no + 6;
  if (PopupType == EfiHiiPopupTypeYesNoCancel) b = yes + no + cancel + 8;
  UINTN x = q > b ? q : b;
  // x is the width inside the frame, so the two side columns are kept free: at 80 columns it is at
  // most 78.
  if (x + 2 > columns) x = columns - 2;
  UINTN y = n;
  // The box takes y + 6 rows, and one more is spared. With 25 rows and 30 lines, y is 18, bt is 0
  // and bb is 23.
  if (y + 7 > rows) y = rows > 7 ? rows - 7 : 0;
  const UINTN bl = (columns - 2 - x) / 2, br = bl + x + 1;
  const UINTN bt = rows > 7 + y ? (rows - 7 - y) / 2 : 0, bb = bt + y + 5;

  EFI_STATUS result = EFI_SUCCESS;
  Border(bl, br, bt, 0x250C, 0x2500, 0x2510);
  BlankRow(bl, br, bt + 1);
  const CHAR16* title = PopupStyle == EfiHiiPopupStyleError ? s[55] : PopupStyle == EfiHiiPopupStyleWarning ? s[56] : s[57];
  const UINTN tc = TextDisplaySize(title) / 2 - 1;
  // The title's width is capped at the box width so that the unsigned subtraction cannot wrap.
  PrintStringAt((x + 2 - (tc < x + 2 ? tc : x + 2)) / 2 + bl, bt + 1, title);
  BlankRow(bl, br, bt + 2);
  Border(bl, br, bt + 2, 0x2502, 0x2500, 0x2502);
  pos = 0;
  UINTN r = bt + 3;
  // The count is tested first, so no line is allocated once the box is full.
  for (UINTN i = 0; i < y && PopupMessageLine(message, &pos, &line, &cols) != 0; ++i, ++r) {
    BlankRow(bl, br, r);
    if (cols > x) {
      // Cut where the columns reach the box, three characters shorter, ended by "...".
      UINTN at = 0, c = 0;
      while (line[at] != 0 && c + 1 <= x) ++at, ++c;
      // With x = 10 and a longer line of one-column characters, at goes from 10 to 7, and the dots
      // bring it back to 10.
      at = at > 3 ? at - 3 : 0;
      CHAR16* cut = static_cast<CHAR16*>(PoolAllocate((at + 4) * sizeof(CHAR16)));
      if (cut == nullptr) {
        // The break skips the free at the loop's end, so the line is released here.
        PoolFree(line);
        result = EFI_OUT_OF_RESOURCES;
        break;
      }
      MemCopy(cut, line, at * sizeof(CHAR16));
      cut[at] = u'.', cut[at + 1] = u'.', cut[at + 2] = u'.', cut[at + 3] = 0;
      PrintStringAt(bl + 1, r, cut);
      PoolFree(cut);
    } else {
      PrintStringAt((x + 2 - cols) / 2 + bl, r, line);
    }
    PoolFree(line);
  }
  ListLink buttons;
  // Set up even after a failure, since the cleanup loop walks this list on both paths.
  ListInitHead(&buttons);
  if (!EFI_ERROR(result)) {
    // The row after the lines: "......" when some were left out.
    BlankRow(bl, br, r);
    if (n > y) PrintStringAt((x + 2 - 6) / 2 + bl, r, u"......");
    BlankRow(bl, br, bb - 1);
    Border(bl, br, bb, 0x2514, 0x2500, 0x2518);
    // The buttons of the type, in order.
    const UINTN z = br + 1 - bl;
    struct Spec {
      const CHAR16* text;
      UINT32 selection;
    } specs[3];
    UINTN count = 0;
    switch (PopupType) {
      case EfiHiiPopupTypeOk: specs[count++] = {s[51], EfiHiiPopupSelectionOk}; break;
      case EfiHiiPopupTypeOkCancel:
        specs[count++] = {s[51], EfiHiiPopupSelectionOk};
        specs[count++] = {s[52], EfiHiiPopupSelectionCancel};
        break;
      case EfiHiiPopupTypeYesNo:
        specs[count++] = {s[53], EfiHiiPopupSelectionYes};
        specs[count++] = {s[54], EfiHiiPopupSelectionNo};
        break;
      default:
        specs[count++] = {s[53], EfiHiiPopupSelectionYes};
        specs[count++] = {s[54], EfiHiiPopupSelectionNo};
        specs[count++] = {s[52], EfiHiiPopupSelectionCancel};
        break;
    }
    UINTN total = 0;
    for (UINTN i = 0; i < count; ++i) total += WideLength(specs[i].text);
    // Free columns are shared between the sides and the spaces between buttons. For z = 22 and
    // labels of 3 and 2, gap is 17 / 3 = 5.
    const UINTN gap = count > 1 && z > total ? (z - total) / (count + 1) : 0;
    for (UINTN i = 0; i < count && !EFI_ERROR(result); ++i) {
      PopupButton* button = static_cast<PopupButton*>(HeldAllocate(sizeof(PopupButton)));
      if (button == nullptr) {
        result = EFI_OUT_OF_RESOURCES;
        break;
      }
      const UINTN len = WideLength(specs[i].text), k = TextDisplaySize(specs[i].text) / 2 - 1;
      UINTN at = bl + gap;
      // A lone button is centred, the last is placed from the right edge, and the middle of three
      // is centred. Testing for the last first sends the second of two to the right.
      if (count == 1) at = bl + (z > len ? (z - len) / 2 : 0);
      else if (i + 1 == count) at = br + 1 - k - gap;
      else if (i == 1) at = bl + (z > k ? (z - k) / 2 : 0);
      *button = {kButtonSignature, {}, specs[i].selection, specs[i].text, i, bb - 1, at, lastOf[PopupType], 0};
      ListInsertTail(&buttons, &button->Link);
    }
  }
  if (!EFI_ERROR(result)) {
    UINTN selected = 0;
    for (;;) {
      for (ListLink* l = buttons.ForwardLink; l != &buttons; l = l->ForwardLink) {
        PopupButton* button = ListRecord<PopupButton>(l, offsetof(PopupButton, Link));
        out->SetAttribute(out, button->Index == selected ? 0x07 : 0x17);
        PrintStringAt(button->Column, button->Row, button->Text);
      }
      out->SetAttribute(out, 0x17);
      // Tested after painting, so the buttons still show; the code below writes through
      // UserSelection.
      if (UserSelection == nullptr) break;
      EFI_INPUT_KEY key;
      KeyWait(&key);
      const UINTN last = lastOf[PopupType];
      if (key.ScanCode == SCAN_RIGHT) {
        // The selection stops at either end instead of wrapping.
        if (selected < last) ++selected;
        continue;
      }
      if (key.ScanCode == SCAN_LEFT) {
        if (selected > 0) --selected;
        continue;
      }
      if (key.UnicodeChar == u'\r') {
        for (ListLink* l = buttons.ForwardLink; l != &buttons; l = l->ForwardLink) {
          PopupButton* button = ListRecord<PopupButton>(l, offsetof(PopupButton, Link));
          if (button->Index == selected) *UserSelection = button->Selection;
        }
        break;
      }
      // A letter answers immediately, whichever button is highlighted, but only if this type has
      // that button.
      const CHAR16 c = Upper(key.UnicodeChar);
      const BOOLEAN yesNo = PopupType == EfiHiiPopupTypeYesNo || PopupType == EfiHiiPopupTypeYesNoCancel;
      if (yesNo && c == Upper(s[39][0])) {
        *UserSelection = EfiHiiPopupSelectionYes;
        break;
      }
      if (yesNo && c == Upper(s[40][0])) {
        *UserSelection = EfiHiiPopupSelectionNo;
        break;
      }
      // Covers the two types with an OK button by relying on their place at the start of the enum.
      if (PopupType <= EfiHiiPopupTypeOkCancel && c == Upper(s[41][0])) {
        *UserSelection = EfiHiiPopupSelectionOk;
        break;
      }
      if ((PopupType == EfiHiiPopupTypeOkCancel || PopupType == EfiHiiPopupTypeYesNoCancel) && c == Upper(s[42][0])) {
        *UserSelection = EfiHiiPopupSelectionCancel;
        break;
      }
    }
  }
  // Runs on success and failure alike, so buttons made before a failed allocation are released
  // too.
  while (!ListIsEmpty(&buttons)) {
    ListLink* l = buttons.ForwardLink;
    ListUnlink(l);
    HeldFree(ListRecord<PopupButton>(l, offsetof(PopupButton, Link)));
  }
  out->EnableCursor(out, visible);
  out->SetCursorPosition(out, UINTN(column), UINTN(row));
  out->SetAttribute(out, UINTN(attribute));
  HeldFree(message);
  return result;
}
