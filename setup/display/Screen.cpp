// Printing, wrapping, the screen layout, the frame, the item list and the footer.
#include "setup/display/Engine.h"
#include "support/base/BaseLib.h"
#include "support/hii/HiiLib.h"
#include "support/print/Print.h"
#include "support/uefi/Pool.h"

// Draws a setup form on the text console and keeps the geometry and item list this needs in the
// shared gEngine. ScreenLayoutSet comes first, since the frame, footer and hot key routines read
// the area and footer height it stores; while scanning opcodes it also picks the page kind and
// collects banner strings. ScreenItemsBuild then turns statements into list items, sized by the
// same wrapping code that splits text into lines. Output goes through PrintPaddedAt, which prints
// text in the console's current colours and fills the rest of a cell with blanks.
EngineState gEngine;

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut() { return gEngine.SystemTable->ConOut; }
EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn() { return gEngine.SystemTable->ConIn; }

// Falls back to a pool copy of "!" when the id is 0, the handle is null or no string is found. The
// fallback is copied so that callers can free the result the same way in every case.
CHAR16* StringFetch(EFI_HII_HANDLE Handle, EFI_STRING_ID Id) {
  CHAR16* s = Id != 0 && Handle != nullptr ? HiiStringBestLanguage(Handle, Id, nullptr) : nullptr;
  if (s != nullptr) return s;
  return static_cast<CHAR16*>(PoolDuplicate(sizeof(u"!"), u"!"));
}

// Gives a size in bytes, terminator included, as if each column were one CHAR16: three narrow
// characters give 3 * 2 + 2 = 8, three wide ones 14. The width markers take no column. Halving the
// result gives columns + 1.
UINTN TextDisplaySize(const CHAR16* Text) {
  if (Text == nullptr) return 0;
  UINTN columns = 0, width = 1;
  for (; *Text; ++Text) {
    if (*Text == kWideMarker) width = 2;
    else if (*Text == kNarrowMarker) width = 1;
    else columns += width;
  }
  return columns * 2 + 2;
}

namespace {

// Prints Text in runs: the width markers switch the console's wide-glyph bit. Columns printed.
UINTN PrintRuns(const CHAR16* Text) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = ConOut();
  // Drops the wide-glyph bit but keeps the colours, so text appears in whatever attribute the
  // caller set last.
  const UINTN plain = UINTN(out->Mode->Attribute) & 0x7F;
  BOOLEAN wide = FALSE;
  UINTN columns = 0;
  CHAR16 run[129];
  UINTN n = 0;
  auto flush = [&] {
    if (n == 0) return;
    run[n] = 0;
    out->OutputString(out, run);
    n = 0;
  };
  out->SetAttribute(out, plain);
  for (; *Text; ++Text) {
    if (*Text == kWideMarker || *Text == kNarrowMarker) {
      const BOOLEAN now = *Text == kWideMarker;
      // A marker repeating the current width costs nothing. On a real change the pending run must
      // go out first, or it would be printed with the new attribute.
      if (now != wide) {
        flush();
        wide = now;
        out->SetAttribute(out, plain | (wide ? 0x80 : 0));
      }
      continue;
    }
    run[n++] = *Text;
    columns += wide ? 2 : 1;
    // The buffer holds 128 characters plus the terminator that flush writes at run[n], so it is
    // emptied as soon as it is full.
    if (n == 128) flush();
  }
  flush();
  // Leaves the console in narrow mode, so output that follows is not drawn wide.
  if (wide) out->SetAttribute(out, plain);
  return columns;
}

}  // namespace

// Prints Text and pads it with blanks to Width columns, returning the columns written. Text longer
// than Width is not cut, so callers must trim it themselves. A Column of -1 continues at the
// current cursor position, and a null Text counts as empty.
UINTN PrintPaddedAt(UINTN Column, UINTN Row, const CHAR16* Text, UINTN Width) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = ConOut();
  if (Column != UINTN(-1)) out->SetCursorPosition(out, Column, Row);
  UINTN columns = PrintRuns(Text != nullptr ? Text : u"");
  // Padding stops at the console's right edge: widths derived from a narrow screen area can
  // come out larger than the screen.
  UINTN consoleColumns = 80, rows = 25;
  out->QueryMode(out, UINTN(out->Mode->Mode), &consoleColumns, &rows);
  // Measured after the text is out, from the real cursor. On an 80-column console, 5 columns of
  // text ending at column 70 leave room for 10, so a Width of 30 shrinks to 15.
  const UINTN room = UINTN(out->Mode->CursorColumn) < consoleColumns ? consoleColumns - UINTN(out->Mode->CursorColumn) : 0;
  if (Width > columns + room) Width = columns + room;
  while (columns < Width) {
    UINTN pad = Width - columns;
    if (pad > 1000) pad = 1000;
    // The shared blank line is cut to length by a temporary terminator and then restored; without
    // the restore, later padding would come out short. It must be writable and have an element at
    // index 1000, the largest pad per pass.
    CHAR16 save = gEngine.BlankLine[pad];
    gEngine.BlankLine[pad] = 0;
    out->OutputString(out, gEngine.BlankLine);
    gEngine.BlankLine[pad] = save;
    columns += pad;
  }
  return columns;
}

UINTN PrintStringAt(UINTN Column, UINTN Row, const CHAR16* Text) { return PrintPaddedAt(Column, Row, Text, 0); }

UINTN PrintCharAt(UINTN Column, UINTN Row, CHAR16 Char) {
  const CHAR16 text[2] = {Char, 0};
  return PrintPaddedAt(Column, Row, text, 0);
}

// Right is exclusive and Bottom inclusive: Left 0, Right 80, Top 0, Bottom 5 blanks 80 columns on
// six rows. The attribute stays set afterwards and the cursor ends at the top left of the block.
VOID ClearRows(UINTN Left, UINTN Right, UINTN Top, UINTN Bottom, UINTN Attribute) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = ConOut();
  out->SetAttribute(out, Attribute);
  if (Right > Left)
    for (UINTN row = Top; row <= Bottom; ++row) PrintPaddedAt(Left, row, u"", Right - Left);
  out->SetCursorPosition(out, Left, Top);
}

// Cuts the next line of at most Width columns from Text. Position and GlyphWidth carry the state
// between calls, so the caller starts them at 0 and 1 and passes them back unchanged. The result
// counts the leading width marker and the terminator, so a blank line returns 2 and 0 means the
// end of the text, bad arguments or a failed allocation. The caller frees *Line.
UINTN NextWrappedLine(const CHAR16* Text, UINTN Width, UINTN* Position, UINTN* GlyphWidth, CHAR16** Line) {
  *Line = nullptr;
  if (Width == 0 || Text == nullptr || Position == nullptr || GlyphWidth == nullptr || *GlyphWidth == 0) return 0;
  UINTN at = *Position;
  if (Text[at] == kNarrowMarker && Text[at + 1] == u'\r') at += 2;
  const UINTN startWidth = *GlyphWidth;
  UINTN glyph = startWidth, columns = 0, i = at;
  UINTN lastSpace = 0, spaceGlyph = 0;
  BOOLEAN haveSpace = FALSE, broke = FALSE;
  for (;; ++i) {
    const CHAR16 c = Text[i];
    if (c == 0 || c == u'\r' || c == u'\n') break;
    if (c == kNarrowMarker) {
      glyph = 1;
      continue;
    }
    if (c == kWideMarker) {
      glyph = 2;
      continue;
    }
    // Checked before the character is counted, so a wide glyph that would straddle the edge moves
    // to the next line whole.
    if (columns + glyph > Width) {
      broke = TRUE;
      break;
    }
    columns += glyph;
    if (c == u' ') {
      lastSpace = i;
      spaceGlyph = glyph;
      haveSpace = TRUE;
    }
  }
  UINTN end = i;  // characters [at, end) go to the line
  UINTN next = i;
  // Breaks at the last space and drops it: "ab cd" at width 4 stops at 'd', goes back to the space
  // at 2, yields "ab" and resumes at 3 with "cd". A space at the very start is no break point, as
  // it would give an empty line.
  if (broke && haveSpace && lastSpace > at) {
    end = lastSpace;
    next = lastSpace + 1;
    // Markers after the space will be read again with the next line, so the width returns to what
    // it was at the space.
    glyph = spaceGlyph;
  } else if (broke && end == at) {
    // Not even one character fits: take one so the text always advances.
    end = next = at + 1;
  }
  if (!broke) {
    if (Text[i] == 0 && end == at) {
      *Position = i;
      return 0;
    }
    // CR LF and LF CR each count as one line end; a lone CR or LF also ends a line.
    if ((Text[i] == u'\r' && Text[i + 1] == u'\n') || (Text[i] == u'\n' && Text[i + 1] == u'\r')) next = i + 2;
    else if (Text[i] != 0) next = i + 1;
  }
  const UINTN taken = end - at;
  CHAR16* line = static_cast<CHAR16*>(PoolAllocate((taken + 2) * sizeof(CHAR16)));
  if (line == nullptr) return 0;
  // Each line starts with its own marker, so it prints at the right width even when the marker
  // that set it was on an earlier line.
  line[0] = startWidth == 1 ? kNarrowMarker : kWideMarker;
  MemCopy(line + 1, Text + at, taken * sizeof(CHAR16));
  line[taken + 1] = 0;
  *Line = line;
  *Position = next;
  *GlyphWidth = glyph;
  return taken + 2;
}

// Counts by really wrapping, so it agrees with what NextWrappedLine yields. "a\n\nb" gives 3,
// while a final line end adds nothing: "a\n" gives 1. Null text or zero width gives 0.
UINTN WrappedLineCount(const CHAR16* Text, UINTN Width) {
  UINTN pos = 0, glyph = 1, count = 0;
  CHAR16* line = nullptr;
  while (NextWrappedLine(Text, Width, &pos, &glyph, &line) != 0) {
    PoolFree(line);
    ++count;
  }
  return count;
}

// ---- layout

EFI_STATUS ScreenLayoutSet(PresenterForm* Form) {
  EngineLayout& l = gEngine.Layout;
  UINTN hotKeys = 0;
  for (ListLink* k = Form->HotKeyList.ForwardLink; k != &Form->HotKeyList; k = k->ForwardLink) ++hotKeys;
  // Two key help rows and two borders make 4, and each full group of three hot keys adds a row.
  // One or two left over share the upper key help row, so 7 keys give 6.
  const UINTN footer = hotKeys / 3 + 4;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = ConOut();
  UINTN columns = 80, rows = 25;
  out->QueryMode(out, UINTN(out->Mode->Mode), &columns, &rows);
  EFI_SCREEN_DESCRIPTOR area = {0, columns, 0, rows};
  if (Form->ScreenDimensions != nullptr) {
    const EFI_SCREEN_DESCRIPTOR& d = *Form->ScreenDimensions;
    // A caller's area must fit the console, be wider than 2 columns and have more than footer + 10
    // rows, so at least 15 without hot keys. Rejection comes before anything is stored, so the
    // previous layout survives.
    if (d.RightColumn > columns || d.BottomRow > rows || d.RightColumn <= d.LeftColumn || d.BottomRow <= d.TopRow ||
        d.RightColumn - d.LeftColumn <= 2 || d.BottomRow - d.TopRow <= footer + 10)
      return EFI_INVALID_PARAMETER;
    area = d;
  }
  l.Area = area;
  l.FooterHeight = footer;
  // Reset before the scan, which can only raise it to 2. Form set opcodes go first because banner
  // entries are ignored until the kind is 2, and MenuTop below depends on the outcome.
  l.Kind = 1;
  for (ListLink* s = Form->FormSetOpcodeList.ForwardLink; s != &Form->FormSetOpcodeList; s = s->ForwardLink)
    FrontPageLayoutCheck(ListRecord<PresenterStatement>(s, offsetof(PresenterStatement, Link))->OpCode);
  for (ListLink* s = Form->StatementList.ForwardLink; s != &Form->StatementList; s = s->ForwardLink) {
    PresenterStatement* st = ListRecord<PresenterStatement>(s, offsetof(PresenterStatement, Link));
    FrontPageLayoutCheck(st->OpCode);
    for (ListLink* n = st->NestedList.ForwardLink; n != &st->NestedList; n = n->ForwardLink)
      FrontPageLayoutCheck(ListRecord<PresenterStatement>(n, offsetof(PresenterStatement, Link))->OpCode);
  }
  const UINTN width = area.RightColumn - area.LeftColumn, w3 = width / 3;
  l.MenuTop = area.TopRow + (l.Kind == 2 ? 6 : 3);
  // This is the row of the footer's upper border: 25 rows with a footer of 4 give 20.
  l.MenuBottom = area.BottomRow - 1 - footer;
  // For 80 columns w3 is 26, giving option 27, help 23 and prompt 79 - 52 = 27. The prompt column
  // absorbs the remainder of the division.
  l.OptionWidth = UINT16(w3 + 1);
  l.HelpWidth = UINT16(w3 > 3 ? w3 - 3 : 0);
  l.PromptWidth = UINT16((width - 1) - 2 * w3);
  l.ModalIndent = UINT16(width / 6);
  return EFI_SUCCESS;
}

namespace {
// Compares only if the whole GUID lies inside the opcode; at offset 2 that takes a length of at
// least 18.
BOOLEAN GuidAt(const UINT8* Op, UINTN At, const EFI_GUID& Guid) {
  return At + sizeof(EFI_GUID) <= OpLength(Op) && MemCompare(Op + At, &Guid, sizeof(EFI_GUID)) == 0;
}
}  // namespace

// Updates the page kind and banner from one opcode, and ignores those that are too short or of no
// interest.
VOID FrontPageLayoutCheck(const UINT8* Op) {
  if (Op == nullptr || OpLength(Op) < 2) return;
  EngineLayout& l = gEngine.Layout;
  if (Op[0] == EFI_IFR_FORM_SET_OP) {
    // GUID at 2, title, help, flags at 22, class GUIDs from 23: each read only inside the opcode.
    if (GuidAt(Op, 2, MAIN_SETUP_PAGE_GUID)) l.Kind = 2;
    const UINTN classes = OpField8(Op, 22) & 3;
    for (UINTN i = 0; i < classes; ++i)
      if (GuidAt(Op, 23 + i * sizeof(EFI_GUID), MAIN_SETUP_PAGE_GUID)) l.Kind = 2;
    return;
  }
  if (Op[0] != EFI_IFR_GUID_OP || !GuidAt(Op, 2, IFR_EXTENSION_GUID) || OpLength(Op) < 19) return;
  const UINT8 kind = Op[18];
  if (kind == 4) {
    if (OpField16(Op, 19) == 2 && OpLength(Op) >= 21) l.Kind = 2;
  } else if (kind == 1 && l.Kind == 2 && OpLength(Op) >= 24) {
    const UINT16 title = OpField16(Op, 19), line = OpField16(Op, 21);
    const UINT8 align = Op[23];
    if (line > 5 || align > 2) return;
    // Allocated once and zeroed, because the drawing code takes id 0 as an empty cell.
    if (gEngine.Banner == nullptr) gEngine.Banner = static_cast<UINT16*>(PoolAllocateZeroed(6 * 3 * sizeof(UINT16)));
    if (gEngine.Banner != nullptr) gEngine.Banner[line * 3 + align] = title;
  }
}

// Draws everything around the menu from the stored layout. A modal form only gets a cleared
// screen, with neither frame nor status marker.
VOID ScreenFrameDraw(PresenterForm* Form) {
  const EngineLayout& l = gEngine.Layout;
  const UINTN left = l.Area.LeftColumn, right = l.Area.RightColumn, top = l.Area.TopRow, bottom = l.Area.BottomRow;
  const UINTN footer = l.FooterHeight;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = ConOut();
  const BOOLEAN modal = (Form->Attribute & PRESENTER_FORM_MODAL) != 0;
  if (gEngine.FullRepaint || modal) {
    out->SetAttribute(out, 0x07);
    ClearRows(0, right, 0, bottom - 1, 0x00);
    gEngine.FullRepaint = FALSE;
  }
  if (modal) return;
  if (l.Kind == 2) {
    ClearRows(left, right, top, top + 5, 0x71);
    for (UINTN line = 0; gEngine.Banner != nullptr && line < 6; ++line)
      for (UINTN a = 0; a < 3; ++a) {
        const UINT16 id = gEngine.Banner[line * 3 + a];
        if (id == 0) continue;
        CHAR16* text = StringFetch(Form->HiiHandle, id);
        // For an 80-column area starting at 0 the three cells begin at columns 1, 26 and 53.
        const UINTN col = a == 0 ? left + 1 : left + a * (right - left) / 3;
        PrintStringAt(col, top + line, text);
        PoolFree(text);
      }
    ClearRows(left, right, bottom - 1 - footer, bottom - 2, 0x07);
  } else {
    // Holds one full row plus its terminator and is reused for all four borders.
    CHAR16* line = static_cast<CHAR16*>(PoolAllocate((right - left + 1) * sizeof(CHAR16)));
    if (line == nullptr) return;
    auto border = [&](UINTN row, CHAR16 first, CHAR16 last) {
      line[0] = first;
      for (UINTN i = 1; i + 1 < right - left; ++i) line[i] = 0x2500;
      line[right - left - 1] = last;
      line[right - left] = 0;
      PrintStringAt(left, row, line);
    };
    out->SetAttribute(out, 0x1F);
    border(top, 0x250C, 0x2510);
    PrintCharAt(left, top + 1, 0x2502);
    PrintCharAt(right - 1, top + 1, 0x2502);
    CHAR16* title = StringFetch(Form->HiiHandle, Form->FormTitle);
    const UINTN c1 = TextDisplaySize(title) / 2;  // columns + 1
    // Centres the title: 10 columns in an area from 0 to 80 give c1 = 11 and col = 34. Blanks then
    // fill columns 1 to 33, and the title with its padding covers 34 to 78, just short of the
    // right border.
    UINTN col = (left + right) > c1 ? (left + right - c1) / 2 : left + 1;
    if (col < left + 1) col = left + 1;
    PrintPaddedAt(left + 1, top + 1, u"", col - (left + 1));
    if (right - 2 > col) PrintPaddedAt(col, top + 1, title, right - 1 - col);
    PoolFree(title);
    border(top + 2, 0x2514, 0x2518);
    border(bottom - 1 - footer, 0x250C, 0x2510);
    for (UINTN row = bottom - footer; row + 3 <= bottom; ++row) {
      PrintCharAt(left, row, 0x2502);
      PrintCharAt(right - 1, row, 0x2502);
    }
    border(bottom - 2, 0x2514, 0x2518);
    PoolFree(line);
  }
  StatusMarkerShow(2, Form->SettingChangedFlag != 0);
}

// ---- items

namespace {
BOOLEAN HasValueOpcode(UINT8 Op) {
  switch (Op) {
    case EFI_IFR_ONE_OF_OP: case EFI_IFR_CHECKBOX_OP: case EFI_IFR_NUMERIC_OP: case EFI_IFR_PASSWORD_OP:
    case EFI_IFR_DATE_OP: case EFI_IFR_TIME_OP: case EFI_IFR_STRING_OP: case EFI_IFR_ORDERED_LIST_OP: return TRUE;
    default: return FALSE;
  }
}
}  // namespace

// Appends the screen items for one statement; gEngine.Form must already be set. Skipped opcodes
// use up no entry number, and a date or time gives three items that share one.
VOID ScreenItemsBuild(PresenterStatement* Statement, UINT16* Entry, BOOLEAN Nested) {
  const UINT8* op = Statement->OpCode;
  if (op == nullptr || OpLength(op) < 2 || op[0] == EFI_IFR_GUID_OP) return;
  const UINTN count = op[0] == EFI_IFR_DATE_OP || op[0] == EFI_IFR_TIME_OP ? 3 : 1;
  for (UINTN f = 0; f < count; ++f) {
    ScreenItem* item = static_cast<ScreenItem*>(PoolAllocateZeroed(sizeof(ScreenItem)));
    if (item == nullptr) return;
    item->Signature = kScreenItemSignature;
    item->Prompt = StringFetch(gEngine.Form->HiiHandle, OpLength(op) > 2 ? OpField16(op, 2) : 0);
    item->Handle = gEngine.Form->HiiHandle;
    item->Statement = Statement;
    item->Entry = *Entry;
    item->Field = f;
    item->Nested = Nested ? 1 : 0;
    item->Grayed = (Statement->Attribute & (PRESENTER_STATEMENT_GRAYED | PRESENTER_STATEMENT_LOCKED)) != 0 ||
                   (gEngine.Form->Attribute & PRESENTER_FORM_LOCKED) != 0;
    item->ReadOnly = (Statement->Attribute & PRESENTER_STATEMENT_READ_ONLY) != 0;
    item->HasValue = HasValueOpcode(op[0]);
    if (count == 3) {
      // The three fields sit on one row, so only the last one counts a line and the sum stays 1.
      item->Lines = f == 2 ? 1 : 0;
    } else {
      const UINTN lines = WrappedLineCount(item->Prompt, PromptWidthOf(item));
      // An empty prompt still takes a row.
      item->Lines = lines == 0 ? 1 : lines;
    }
    ListInsertTail(&gEngine.Items, &item->Link);
    ++gEngine.ItemCount;
  }
  ++*Entry;
}

// Frees the items with their prompts and then the array, leaving an empty list, so a second call
// does no harm. Pointers to items held elsewhere are dangling afterwards.
VOID ScreenItemsFree() {
  while (!ListIsEmpty(&gEngine.Items)) {
    ListLink* link = gEngine.Items.ForwardLink;
    ListUnlink(link);
    ScreenItem* item = ListRecord<ScreenItem>(link, offsetof(ScreenItem, Link));
    PoolFree(item->Prompt);
    PoolFree(item);
  }
  gEngine.ItemCount = 0;
  if (gEngine.ItemArray != nullptr) PoolFree(gEngine.ItemArray);
  gEngine.ItemArray = nullptr;
}

// ---- footer

VOID KeyHelpFooter(PresenterForm* Form, PresenterStatement* Statement, BOOLEAN Entering) {
  if (Form == nullptr || (Form->Attribute & PRESENTER_FORM_MODAL) != 0) return;
  const EngineLayout& l = gEngine.Layout;
  const UINTN left = l.Area.LeftColumn, right = l.Area.RightColumn, bottom = l.Area.BottomRow;
  const UINTN w3 = (right - left) / 3;
  const UINTN c0 = left + 2, c1 = left + w3, c2 = left + 2 * w3;
  const UINTN a = bottom - 3, b = bottom - l.FooterHeight;
  ConOut()->SetAttribute(ConOut(), 0x07);
  PrintPaddedAt(left + 1, a, u"", 1);
  PrintPaddedAt(left + 1, b, u"", 1);
  CHAR16** k = gEngine.KeyHelp;
  const CHAR16* blank = u"";
  const CHAR16* escExit = l.Kind == 2 ? blank : k[5];
  CHAR16 m2[80], m4[80];
  FormatWide(m2, sizeof m2, u"%c%c%s", 0x2191, 0x2193, k[9]);
  FormatWide(m4, sizeof m4, u"%c%c%c%c%s", 0x2191, 0x2193, 0x2192, 0x2190, k[9]);
  // A null b1 or b2 means the cell is not touched, because hot keys may occupy the middle and
  // right of row b. The left cell is free of them.
  const CHAR16 *a0 = blank, *a1 = blank, *a2 = blank, *b0 = blank, *b1 = nullptr, *b2 = nullptr;
  BOOLEAN show = TRUE;
  const UINT8 op = Statement != nullptr ? Statement->OpCode[0] : 0;
  // The hex hint follows a numeric's display bits, as its value's text does; dates and times
  // take decimal digits.
  const CHAR16* digits =
      op == EFI_IFR_NUMERIC_OP && (OpField8(Statement->OpCode, 13) & 0x30) == 0x20 ? k[11] : k[10];
  if (Statement == nullptr) {
    a2 = escExit;
  } else {
    switch (op) {
      case EFI_IFR_SUBTITLE_OP: case EFI_IFR_TEXT_OP: case EFI_IFR_PASSWORD_OP: case EFI_IFR_ACTION_OP:
      case EFI_IFR_RESET_BUTTON_OP: case EFI_IFR_STRING_OP: case EFI_IFR_REF_OP:
        if (Entering) {
          show = FALSE;
          a1 = op == EFI_IFR_REF_OP ? blank : k[3];
          a2 = op == EFI_IFR_REF_OP ? blank : k[4];
        } else {
          a0 = m2;
          a1 = op == EFI_IFR_SUBTITLE_OP || op == EFI_IFR_TEXT_OP ? blank : k[2];
          a2 = escExit;
        }
        break;
      case EFI_IFR_CHECKBOX_OP:
        a0 = m2, a1 = k[12], a2 = escExit;
        break;
      case EFI_IFR_DATE_OP: case EFI_IFR_TIME_OP: case EFI_IFR_NUMERIC_OP:
        if (Entering) {
          show = FALSE;
          a1 = k[3], a2 = k[4], b1 = digits, b2 = blank;
        } else {
          a0 = op == EFI_IFR_NUMERIC_OP ? m2 : m4;
          a1 = k[2], a2 = escExit;
          b0 = op != EFI_IFR_NUMERIC_OP ? k[6] : blank;
          if (op == EFI_IFR_NUMERIC_OP) {
            // The step follows the minimum and maximum, whose size the flags' low bits give.
            const UINTN size = UINTN(1) << (OpField8(Statement->OpCode, 13) & 3);
            UINT64 step = 0;
            for (UINTN i = 0; i < size; ++i) step |= UINT64(OpField8(Statement->OpCode, 14 + 2 * size + i)) << (8 * i);
            if (step != 0) b0 = k[6];
          }
        }
        break;
      case EFI_IFR_ONE_OF_OP: case EFI_IFR_ORDERED_LIST_OP:
        if (Entering) {
          show = FALSE;
          a0 = m2, a1 = k[3], a2 = k[4], b1 = blank, b2 = blank;
          if (op == EFI_IFR_ORDERED_LIST_OP) b0 = k[7], b2 = k[8];
        } else {
          a0 = m2, a1 = k[2], a2 = escExit;
        }
        break;
      default:
        return;
    }
  }
  // Must precede the cells below: with Show false it blanks the hot key cells, and would otherwise
  // wipe the digit hint just printed in b1.
  HotKeyHelpShow(Form, show);
  PrintPaddedAt(c0, a, a0, w3 - 2);
  PrintPaddedAt(c1, a, a1, w3);
  PrintPaddedAt(c2, a, a2, right - 1 - c2);
  PrintPaddedAt(c0, b, b0, w3 - 2);
  if (b1 != nullptr) PrintPaddedAt(c1, b, b1, w3);
  if (b2 != nullptr) PrintPaddedAt(c2, b, b2, right - 1 - c2);
}

// Lays hot keys out from right to left and from the bottom row up, blanking their cells when Show
// is false.
VOID HotKeyHelpShow(PresenterForm* Form, BOOLEAN Show) {
  const EngineLayout& l = gEngine.Layout;
  const UINTN left = l.Area.LeftColumn, bottom = l.Area.BottomRow, w3 = (l.Area.RightColumn - left) / 3;
  const UINTN cols[3] = {left + 2 * w3, left + w3, left + 2};
  const UINTN widths[3] = {w3 - 1, w3, w3 - 2};
  ConOut()->SetAttribute(ConOut(), 0x07);
  UINTN i = 0;
  CHAR16 cell[256];
  for (ListLink* k = Form->HotKeyList.ForwardLink; k != &Form->HotKeyList; k = k->ForwardLink, ++i) {
    PresenterHotKey* h = ListRecord<PresenterHotKey>(k, offsetof(PresenterHotKey, Link));
    // With bottom at 25, the fifth key (i = 4) lands on row 21 - 1 = 20 in the middle cell.
    const UINTN row = (bottom - 4) - i / 3, c = i % 3;
    cell[0] = 0;
    if (Show && h->HelpText != nullptr) {
      // Cut to the cell's columns.
      UINTN n = 0;
      WideDisplayWidth(h->HelpText, TRUE, widths[c], &n);
      // Leaves room for the terminator in the 256-character cell.
      if (n > 255) n = 255;
      MemCopy(cell, h->HelpText, n * sizeof(CHAR16));
      cell[n] = 0;
    }
    PrintPaddedAt(cols[c], row, cell, widths[c]);
  }
  // Blanks the middle and right cells that the keys leave unused on the topmost row, so old
  // editing hints don't linger. With 4 keys that is just the middle one; with 5 both are taken.
  if (Show && i > 0) {
    const UINTN row = (bottom - 4) - i / 3;
    if (i % 3 == 0) {
      PrintPaddedAt(cols[0], row, u"", widths[0]);
      PrintPaddedAt(cols[1], row, u"", widths[1]);
    } else if (i % 3 == 1) {
      PrintPaddedAt(cols[1], row, u"", widths[1]);
    }
  }
}
