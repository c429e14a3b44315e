// Value texts, drawing one item, the dialog box and the status markers.
#include "setup/display/Engine.h"
#include "support/base/BaseLib.h"
#include "support/hii/HiiLib.h"
#include "support/print/Print.h"
#include "support/uefi/Pool.h"

// Turns the value of a form statement into display text, draws one item as a prompt column beside
// a value column, and draws dialog boxes and status markers. OptionText makes the value text;
// ItemDraw calls it first, then paints value, prompt and leftover rows, while IsSelectable and
// ItemLineCountRefresh call it quietly, just to inspect the text. When a value matches no option,
// the non-quiet path shows a dialog, leaves a replacement in gEngine.Input, sets
// gEngine.RefreshFired and returns EFI_NOT_FOUND, so ItemDraw stops before painting. Layout, form
// and strings are shared through gEngine. Value texts come from the pool and the caller frees
// them.
UINTN PromptWidthOf(const ScreenItem* Item) {
  const EngineLayout& l = gEngine.Layout;
  const UINT8* op = Item->Statement->OpCode;
  UINTN width;
  // A modal form ignores the column split: with an area of 80 columns and a ModalIndent of 10 the
  // prompt gets 80 - 26 = 54.
  if ((gEngine.Form->Attribute & PRESENTER_FORM_MODAL) != 0) {
    width = (l.Area.RightColumn - l.Area.LeftColumn) - (2 * l.ModalIndent + 6);
  } else if (op[0] == EFI_IFR_SUBTITLE_OP || op[0] == EFI_IFR_PASSWORD_OP || op[0] == EFI_IFR_ACTION_OP ||
             op[0] == EFI_IFR_RESET_BUTTON_OP || op[0] == EFI_IFR_REF_OP ||
             (op[0] == EFI_IFR_TEXT_OP && OpField16(op, 6) == 0)) {
    // These kinds put nothing in the value column, so the prompt runs across both: widths of 30
    // and 30 give 58.
    width = UINTN(l.OptionWidth) + l.PromptWidth - 2;
  } else {
    width = UINTN(l.PromptWidth) - 1;
  }
  // The test keeps the unsigned width from reaching zero or wrapping; a width of 2 stays 2.
  if (Item->Nested && width > 2) width -= 2;
  return width;
}

namespace {

// Copies the first size bytes into a zeroed number, so narrow values come out zero-extended. size
// must not exceed 8.
UINT64 ValueNumber(const TypedValue& v, UINTN size) {
  UINT64 n = 0;
  MemCopy(&n, &v.Value, size);
  return n;
}

// Finds the option whose value equals value in its low size bytes. The caller frees the returned
// string; with no match the result is null and *found is FALSE.
CHAR16* OptionTextOf(PresenterStatement* s, UINT64 value, UINTN size, BOOLEAN* found) {
  for (ListLink* o = s->OptionList.ForwardLink; o != &s->OptionList; o = o->ForwardLink) {
    const UINT8* op = ListRecord<PresenterOption>(o, offsetof(PresenterOption, Link))->OpCode;
    // Byte 5 holds the type, so shorter opcodes are skipped before it is read.
    if (OpLength(op) < 6) continue;
    // Types 0 to 3 stand for 1, 2, 4 and 8 bytes; other types give 0 and the option is passed
    // over.
    const UINTN vsize = op[5] <= 3 ? UINTN(1) << op[5] : 0;
    if (vsize == 0 || 6 + vsize > OpLength(op)) continue;
    UINT64 ov = 0;
    MemCopy(&ov, op + 6, vsize);
    // Bits above the statement's width must not spoil the comparison: with size 1, 0x1FF becomes
    // 0xFF. Size 8 is left out because a shift by 64 is undefined. Repeating the mask on later
    // rounds changes nothing.
    if (size < 8) value &= (UINT64(1) << (8 * size)) - 1;
    if (ov == value) {
      *found = TRUE;
      return StringFetch(gEngine.Form->HiiHandle, OpField16(op, 2));
    }
  }
  *found = FALSE;
  return nullptr;
}

// Joins up to four strings in a new pool buffer. Only a may be null, and it is freed even when the
// allocation fails, so the caller must not use it afterwards. Returns null on failure.
CHAR16* Concat(CHAR16* a, const CHAR16* b, const CHAR16* c, const CHAR16* d) {
  const UINTN n = (a ? WideLength(a) : 0) + WideLength(b) + WideLength(c) + WideLength(d) + 1;
  CHAR16* r = static_cast<CHAR16*>(PoolAllocateZeroed(n * sizeof(CHAR16)));
  if (r != nullptr) {
    if (a) WideAppendBounded(r, n * sizeof(CHAR16), a);
    WideAppendBounded(r, n * sizeof(CHAR16), b);
    WideAppendBounded(r, n * sizeof(CHAR16), c);
    WideAppendBounded(r, n * sizeof(CHAR16), d);
  }
  if (a) PoolFree(a);
  return r;
}


// The option opcode a value's text and type come from.
const UINT8* FirstOptionOp(PresenterStatement* s) {
  // The list must not be empty: its forward link would then be the list head, which lies in no
  // PresenterOption. Callers test ListIsEmpty first.
  return ListRecord<PresenterOption>(s->OptionList.ForwardLink, offsetof(PresenterOption, Link))->OpCode;
}

// Shows the message again after each key until Enter is pressed.
VOID MismatchDialog() {
  EFI_INPUT_KEY key;
  do DrawDialog(&key, u"", gEngine.Strings[21], gEngine.Strings[17]);
  while (key.UnicodeChar != u'\r');
}

// Bytes of one option's value (1, 2, 4 or 8), or 0 for a type that is not a number.
UINTN OptionValueOf(const UINT8* op, UINT64* value) {
  const UINT8 type = OpField8(op, 5);
  const UINTN size = type <= 3 ? UINTN(1) << type : 0;
  // An opcode too short for its value is refused as well: type 2 needs 6 + 4 = 10 bytes. *value is
  // then left unwritten.
  if (size == 0 || 6 + size > OpLength(op)) return 0;
  *value = 0;
  MemCopy(value, op + 6, size);
  return size;
}

// Frees the text and resets the record. The status is the same each time, so a caller can return
// it directly or ignore it when only the cleanup is wanted.
EFI_STATUS MarkedTextFail(MarkedText* t) {
  if (t->Text) PoolFree(t->Text);
  *t = {};
  return EFI_OUT_OF_RESOURCES;
}

// The elements of an ordered list, each "<text>" on its own line. An element that no option
// has, or options left out of a list ended early, are repaired (not quiet): the browser gets
// a new value. Elements are read no further than the containers and the buffer allow.
EFI_STATUS OrderedListText(ScreenItem* Item, CHAR16** Text, BOOLEAN Quiet) {
  PresenterStatement* s = Item->Statement;
  // Nothing to show is not an error: the caller gets success with the text still null.
  if (ListIsEmpty(&s->OptionList) || s->Value.Buffer == nullptr) return EFI_SUCCESS;
  UINT64 probe = 0;
  // The first option sets the element width for the whole list; options of another width are
  // skipped further down.
  const UINTN width = OptionValueOf(FirstOptionOp(s), &probe);
  if (width == 0) return EFI_SUCCESS;
  UINTN count = OpField8(s->OpCode, 13);
  // The opcode's count may exceed what the buffer holds: 10 bytes of 4-byte elements allow 2.
  if (count > s->Value.BufferLength / width) count = s->Value.BufferLength / width;
  auto element = [&](UINTN i) {
    UINT64 v = 0;
    MemCopy(&v, s->Value.Buffer + i * width, width);
    return v;
  };
  // A zero element ends the list early: {3, 1, 0, 2} gives used = 2, and whatever follows the zero
  // is ignored.
  UINTN used = 0;
  while (used < count && element(used) != 0) ++used;
  MarkedText out = {};
  BOOLEAN unknown = FALSE;
  // Elements without an option are left out of the text but remembered, since they decide how the
  // list is rebuilt.
  for (UINTN i = 0; i < used; ++i) {
    BOOLEAN found = FALSE;
    CHAR16* t = OptionTextOf(s, element(i), width, &found);
    if (!found) {
      unknown = TRUE;
      continue;
    }
    // Appending stops at the first failure. The fetched string is freed before the result is
    // tested, so the failure path has only the joined text to release.
    const BOOLEAN ok = AppendWithMarker(&out, u"<") && AppendWithMarker(&out, t) && AppendWithMarker(&out, u">\r");
    PoolFree(t);
    if (!ok) return MarkedTextFail(&out);
  }
  // Options missing from a list that ended early.
  BOOLEAN missing = FALSE;
  // Runs only if a zero ended the list before count. Options not yet present are added to the text
  // after the used ones.
  for (ListLink* o = s->OptionList.ForwardLink; used < count && o != &s->OptionList; o = o->ForwardLink) {
    const UINT8* op = ListRecord<PresenterOption>(o, offsetof(PresenterOption, Link))->OpCode;
    UINT64 v = 0;
    if (OptionValueOf(op, &v) != width) continue;
    BOOLEAN present = FALSE;
    for (UINTN i = 0; i < used && !present; ++i) present = element(i) == v;
    if (present) continue;
    missing = TRUE;
    CHAR16* t = StringFetch(gEngine.Form->HiiHandle, OpField16(op, 2));
    const BOOLEAN ok = AppendWithMarker(&out, u"<") && AppendWithMarker(&out, t) && AppendWithMarker(&out, u">\r");
    PoolFree(t);
    if (!ok) return MarkedTextFail(&out);
  }
  // A quiet caller gets the text as built, without unknown elements and with missing options at
  // the end, and nothing is reported back.
  if (Quiet || (!unknown && !missing)) {
    *Text = out.Text;
    return EFI_SUCCESS;
  }
  // Called for its cleanup only; its status is dropped because the repair continues.
  MarkedTextFail(&out);
  MismatchDialog();
  // The new value: the option values in list order (an unknown element), or the elements kept
  // with the missing options after them; bounded like the read.
  UINT8* value = static_cast<UINT8*>(PoolAllocateZeroed(s->Value.BufferLength));
  // The buffer is zeroed, so slots that stay unfilled read as the end of the list.
  if (value == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN n = 0;
  // With options 1, 2, 3 and count 3, {3, 1, 0} keeps 3 and 1 and becomes {3, 1, 2}. An unknown
  // element, as in {9, 1, 0}, discards the old order and gives {1, 2, 3}.
  if (!unknown) {
    MemCopy(value, s->Value.Buffer, used * width);
    n = used;
  }
  for (ListLink* o = s->OptionList.ForwardLink; n < count && o != &s->OptionList; o = o->ForwardLink) {
    UINT64 v = 0;
    if (OptionValueOf(ListRecord<PresenterOption>(o, offsetof(PresenterOption, Link))->OpCode, &v) != width) continue;
    BOOLEAN present = FALSE;
    // After an unknown element nothing was kept, so the old elements must not hide an option here.
    for (UINTN i = 0; !unknown && i < used && !present; ++i) present = element(i) == v;
    if (present) continue;
    MemCopy(value + n * width, &v, width);
    ++n;
  }
  // The new buffer is handed over through InputValue and therefore not freed here. The status
  // returned below makes ItemDraw stop.
  gEngine.Input->SelectedStatement = s;
  gEngine.Input->InputValue.Type = s->Value.Type;
  gEngine.Input->InputValue.Buffer = value;
  gEngine.Input->InputValue.BufferLength = s->Value.BufferLength;
  gEngine.RefreshFired = TRUE;
  return EFI_NOT_FOUND;
}

}  // namespace

BOOLEAN AppendWithMarker(MarkedText* Text, const CHAR16* Source) {
  const UINTN n = WideLength(Source);
  // The 2 covers the marker before the source and the terminator after it. With Size 32, Length 28
  // and n 3, 33 units are needed and the buffer grows to 64.
  if (Text->Length + n + 2 > Text->Size) {
    UINTN size = Text->Size < 32 ? 32 : Text->Size;
    while (Text->Length + n + 2 > size) size *= 2;
    CHAR16* grown = static_cast<CHAR16*>(PoolAllocate(size * sizeof(CHAR16)));
    // On failure the old text stays intact and still belongs to the caller, which releases it
    // through MarkedTextFail.
    if (grown == nullptr) return FALSE;
    if (Text->Text != nullptr) {
      // The old terminator need not be copied, as the marker is written in its place.
      MemCopy(grown, Text->Text, Text->Length * sizeof(CHAR16));
      PoolFree(Text->Text);
    }
    Text->Text = grown;
    Text->Size = size;
  }
  // The terminator becomes a narrow marker; the end is kept, so appends never rescan.
  Text->Text[Text->Length++] = kNarrowMarker;
  MemCopy(Text->Text + Text->Length, Source, n * sizeof(CHAR16));
  Text->Length += n;
  Text->Text[Text->Length] = 0;
  return TRUE;
}

// Formats the value by the display bits in the opcode's flags. Buffer needs 42 bytes: the longest
// result, a minus sign and 19 digits, is 20 characters plus the terminator.
EFI_STATUS NumericText(const PresenterStatement* Statement, CHAR16* Buffer) {
  const UINT8* op = Statement->OpCode;
  const UINT8 flags = OpField8(op, 13);
  const UINTN size = UINTN(1) << (Statement->Value.Type <= 3 ? Statement->Value.Type : 3);
  const UINT64 v = ValueNumber(Statement->Value, size);
  switch (flags & 0x30) {
    case 0x10: FormatWide(Buffer, 42, u"%ld", v); return EFI_SUCCESS;
    case 0x20: FormatWide(Buffer, 42, u"%lX", v); return EFI_SUCCESS;
    case 0x00: {
      // Moves the value's sign bit to bit 63 and back down to extend it. One byte 0xFE is shifted
      // by 56 both ways, gives -2 and prints as "-2".
      const UINTN shift = 64 - 8 * size;
      const INT64 s = INT64(v << shift) >> shift;
      // The magnitude as unsigned: the most negative value has no positive INT64.
      if (s < 0) FormatWide(Buffer, 42, u"-%lu", UINT64(0) - UINT64(s));
      else FormatWide(Buffer, 42, u"%ld", UINT64(s));
      return EFI_SUCCESS;
    }
    // Both display bits set is no known format; Buffer stays unwritten and OptionText passes the
    // error on.
    default: return EFI_UNSUPPORTED;
  }
}

// Success may come with a null *Text, for statements without a value or without options, so
// callers test the pointer as well as the status. Quiet suppresses the dialog and the repair.
EFI_STATUS OptionText(ScreenItem* Item, CHAR16** Text, BOOLEAN Quiet) {
  *Text = nullptr;
  PresenterStatement* s = Item->Statement;
  const UINT8* op = s->OpCode;
  CHAR16 buf[64];
  switch (op[0]) {
    case EFI_IFR_CHECKBOX_OP:
      *Text = Concat(nullptr, u"[", s->Value.Value.b ? u"X" : u" ", u"]");
      return EFI_SUCCESS;
    case EFI_IFR_NUMERIC_OP: {
      const EFI_STATUS st = NumericText(s, buf);
      if (EFI_ERROR(st)) return st;
      *Text = Concat(nullptr, u"[", buf, u"]");
      return EFI_SUCCESS;
    }
    case EFI_IFR_ONE_OF_OP: {
      // FirstOptionOp below relies on this test.
      if (ListIsEmpty(&s->OptionList)) return EFI_SUCCESS;
      BOOLEAN found = FALSE;
      const UINTN size = UINTN(1) << (s->Value.Type <= 3 ? s->Value.Type : 3);
      CHAR16* t = OptionTextOf(s, ValueNumber(s->Value, size), size, &found);
      if (!found) {
        // The first option stands in for a value that none has: as the repaired value normally, or
        // just as the shown text when quiet.
        const UINT8* first = FirstOptionOp(s);
        if (!Quiet) {
          MismatchDialog();
          // Repair: the first option's value goes back to the browser.
          gEngine.Input->SelectedStatement = s;
          gEngine.Input->InputValue.Type = OpField8(first, 5);
          UINT64 v = 0;
          const UINTN firstSize = OptionValueOf(first, &v);
          if (firstSize != 0) MemCopy(&gEngine.Input->InputValue.Value, &v, firstSize);
          gEngine.RefreshFired = TRUE;
          return EFI_NOT_FOUND;
        }
        t = StringFetch(gEngine.Form->HiiHandle, OpField16(first, 2));
      }
      MarkedText out = {};
      const BOOLEAN ok = AppendWithMarker(&out, u"<") && AppendWithMarker(&out, t) && AppendWithMarker(&out, u">");
      PoolFree(t);
      if (!ok) return MarkedTextFail(&out);
      *Text = out.Text;
      return EFI_SUCCESS;
    }
    case EFI_IFR_ORDERED_LIST_OP:
      return OrderedListText(Item, Text, Quiet);
    case EFI_IFR_STRING_OP: {
      const CHAR16* t = reinterpret_cast<const CHAR16*>(s->Value.Buffer);
      // The length is bounded by the buffer, so a string that fills it without a terminator is not
      // read past its end.
      const UINTN n = t != nullptr ? WideLengthBounded(t, s->Value.BufferLength / sizeof(CHAR16)) : 0;
      // Two extra units leave room for the underscore of an empty string and a terminator, which
      // the zeroing supplies.
      CHAR16* r = static_cast<CHAR16*>(PoolAllocateZeroed((n + 2) * sizeof(CHAR16)));
      if (r == nullptr) return EFI_OUT_OF_RESOURCES;
      if (n == 0) r[0] = u'_';
      else MemCopy(r, t, n * sizeof(CHAR16));
      *Text = r;
      return EFI_SUCCESS;
    }
    case EFI_IFR_DATE_OP: {
      const EFI_HII_DATE& d = s->Value.Value.date;
      CHAR16 f[8];
      // Each field is an item of its own. Leading blanks give its place in the whole: "[12/" fills
      // columns 0 to 3, the day starts at 4 and the year at 7.
      if (Item->Field == 0) {
        if (d.Month == 0xFF) FormatWide(f, sizeof f, u"??"); else FormatWide(f, sizeof f, u"%02d", d.Month);
        FormatWide(buf, sizeof buf, u"[%s/", f);
      } else if (Item->Field == 1) {
        if (d.Day == 0xFF) FormatWide(f, sizeof f, u"??"); else FormatWide(f, sizeof f, u"%02d", d.Day);
        FormatWide(buf, sizeof buf, u"    %s/", f);
      } else {
        if (d.Year == 0xFF) FormatWide(f, sizeof f, u"????"); else FormatWide(f, sizeof f, u"%04d", d.Year);
        FormatWide(buf, sizeof buf, u"       %s]", f);
      }
      *Text = Concat(nullptr, buf, u"", u"");
      return EFI_SUCCESS;
    }
    case EFI_IFR_TIME_OP: {
      const EFI_HII_TIME& t = s->Value.Value.time;
      // Hour, minute and second use the same offsets of 0, 4 and 7 columns as the date fields.
      const UINT8 v = Item->Field == 0 ? t.Hour : Item->Field == 1 ? t.Minute : t.Second;
      CHAR16 f[8];
      if (v == 0xFF) FormatWide(f, sizeof f, u"??"); else FormatWide(f, sizeof f, u"%02d", v);
      FormatWide(buf, sizeof buf, Item->Field == 0 ? u"[%s:" : Item->Field == 1 ? u"    %s:" : u"       %s]", f);
      *Text = Concat(nullptr, buf, u"", u"");
      return EFI_SUCCESS;
    }
    default:
      return EFI_SUCCESS;
  }
}

// An item can be selected if it is not a subtitle, not grayed and has some text: a prompt, a
// second text or a value. The cheap tests come first.
BOOLEAN IsSelectable(ScreenItem* Item) {
  const UINT8 op = Item->Statement->OpCode[0];
  if (op == EFI_IFR_SUBTITLE_OP || Item->Grayed) return FALSE;
  if (Item->Prompt != nullptr && Item->Prompt[0] != 0) return TRUE;
  if (op == EFI_IFR_TEXT_OP && OpField16(Item->Statement->OpCode, 6) != 0) {
    CHAR16* two = StringFetch(gEngine.Form->HiiHandle, OpField16(Item->Statement->OpCode, 6));
    const BOOLEAN some = two[0] != 0;
    PoolFree(two);
    if (some) return TRUE;
  }
  CHAR16* t = nullptr;
  // Quiet, because a mere query must not open a dialog or send a new value.
  OptionText(Item, &t, TRUE);
  const BOOLEAN some = t != nullptr && t[0] != 0;
  if (t) PoolFree(t);
  return some;
}

// Raises the item's line count to fit its wrapped value but does not lower it. Date and time
// fields take one row each and are left alone.
VOID ItemLineCountRefresh(ScreenItem* Item) {
  const UINT8 op = Item->Statement->OpCode[0];
  if (op == EFI_IFR_DATE_OP || op == EFI_IFR_TIME_OP) return;
  CHAR16* t = nullptr;
  OptionText(Item, &t, TRUE);
  if (t != nullptr) {
    // The wrap width has to match the one ItemDraw passes to DrawColumn, or the counted and drawn
    // rows would differ.
    const UINTN n = WrappedLineCount(t, gEngine.Layout.OptionWidth - 1);
    if (n > Item->Lines) Item->Lines = n;
    PoolFree(t);
  }
}

namespace {

// The low four bits are the text colour and the next three the background. Highlighting wins over
// the grayed and subtitle colours.
UINTN ItemAttribute(const ScreenItem* Item, BOOLEAN Highlighted) {
  if (Highlighted) return 0x07;
  if (Item->Grayed) return 0x78;
  if (Item->Statement->OpCode[0] == EFI_IFR_SUBTITLE_OP) return 0x71;
  return 0x70;
}

// Lines of Text at Column from Row, wrapped at Wrap, each printed over Width; Skip lines
// scrolled off. Lines drawn.
UINTN DrawColumn(const CHAR16* Text, UINTN Column, UINTN Row, UINTN Wrap, UINTN Width, UINTN Skip, UINTN LastRow,
                 UINTN Attribute, UINTN Plain, BOOLEAN Arrow) {
  UINTN pos = 0, glyph = 1, drawn = 0, index = 0;
  CHAR16* line = nullptr;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = ConOut();
  // Lines outside the window are still fetched, since pos and glyph carry the wrapping state
  // forward and each line must be freed.
  while (NextWrappedLine(Text, Wrap, &pos, &glyph, &line) != 0) {
    // index counts skipped lines too. Five lines with Skip 2, Row 10 and LastRow 11 draw the third
    // and fourth, and the result is 2.
    if (index++ >= Skip && Row <= LastRow) {
      // The arrow stands two columns left of the first drawn line; the column test keeps the
      // subtraction from wrapping.
      if (Arrow && drawn == 0 && Column > 1) {
        out->SetAttribute(out, Plain);
        PrintCharAt(Column - 2, Row, 0x25BA);
      }
      out->SetAttribute(out, Attribute);
      const UINTN cols = PrintStringAt(Column, Row, line);
      out->SetAttribute(out, Plain);
      // The rest of the column is padded in the plain colour, so a highlight covers just the text
      // while older output is erased.
      if (cols < Width) PrintPaddedAt(UINTN(-1), Row, u"", Width - cols);
      ++drawn;
      ++Row;
    }
    PoolFree(line);
  }
  return drawn;
}

}  // namespace

EFI_STATUS ItemDraw(ScreenItem* Item, UINTN Skip, UINTN LastRow, BOOLEAN Highlighted) {
  const EngineLayout& l = gEngine.Layout;
  const UINTN attr = ItemAttribute(Item, Highlighted), plain = ItemAttribute(Item, FALSE);
  const UINT8 op = Item->Statement->OpCode[0];
  CHAR16* value = nullptr;
  // Must come before any output: on a mismatch the item is left undrawn and the status goes to the
  // caller.
  EFI_STATUS st = OptionText(Item, &value, FALSE);
  if (EFI_ERROR(st)) return st;
  // v and p count the rows taken by value and prompt; the shorter column is blanked at the end.
  UINTN v = 0;
  if (value != nullptr) {
    CHAR16* shown = value;
    UINTN column = Item->OptionColumn;
    // Leading blanks become a column offset, so "    25/" is printed as "25/" four columns further
    // right and neither overwrites nor highlights its neighbours.
    if (op == EFI_IFR_DATE_OP || op == EFI_IFR_TIME_OP) {
      while (*shown == u' ') ++shown, ++column;
      // A suppressed field shows as blanks.
      static const UINT8 dateBits[3] = {0x02, 0x04, 0x01}, timeBits[3] = {0x01, 0x02, 0x04};
      const UINT8 flags = OpField8(Item->Statement->OpCode, 13);
      // Brackets and separators survive, so a suppressed "12/" shows as two blanks and the slash.
      if ((flags & (op == EFI_IFR_DATE_OP ? dateBits : timeBits)[Item->Field]) != 0)
        for (CHAR16* c = shown; *c; ++c)
          if (*c != u'[' && *c != u']' && *c != u'/' && *c != u':') *c = u' ';
      // Only the last field clears the rest of the value column. It starts 7 columns in, so an
      // OptionWidth of 30 leaves it 23.
      const UINTN width = Item->Field == 2 && l.OptionWidth > 7 ? l.OptionWidth - 7 : WideLength(shown);
      if (Item->Row >= gEngine.Layout.MenuTop && Item->Row <= LastRow) {
        ConOut()->SetAttribute(ConOut(), attr);
        PrintStringAt(column, Item->Row, shown);
        ConOut()->SetAttribute(ConOut(), plain);
        if (WideLength(shown) < width) PrintPaddedAt(UINTN(-1), Item->Row, u"", width - WideLength(shown));
      }
      v = 1;
    } else {
      v = DrawColumn(shown, column, Item->Row, l.OptionWidth - 1, l.OptionWidth, Skip, LastRow, attr, plain, FALSE);
      const UINTN lines = WrappedLineCount(shown, l.OptionWidth - 1);
      if (lines > Item->Lines) Item->Lines = lines;
    }
    PoolFree(value);
  }
  // The prompt; an empty one blanks its column.
  const UINTN kindWidth = PromptWidthOf(Item);
  const UINTN indent = Item->PromptColumn - l.Area.LeftColumn;
  UINTN p = 0;
  if (op == EFI_IFR_DATE_OP || op == EFI_IFR_TIME_OP) {
    // The three fields share one prompt, drawn with the first of them; the others still count one
    // prompt row.
    if (Item->Field == 0 && Item->Row <= LastRow) {
      ConOut()->SetAttribute(ConOut(), plain);
      PrintPaddedAt(l.Area.LeftColumn, Item->Row, u"", indent);
      ConOut()->SetAttribute(ConOut(), attr);
      const UINTN cols = PrintStringAt(Item->PromptColumn, Item->Row, Item->Prompt);
      ConOut()->SetAttribute(ConOut(), plain);
      if (cols < kindWidth) PrintPaddedAt(UINTN(-1), Item->Row, u"", kindWidth - cols);
    }
    p = 1;
  } else if (Item->Prompt == nullptr || Item->Prompt[0] == 0) {
    ConOut()->SetAttribute(ConOut(), plain);
    if (Skip == 0 && Item->Row <= LastRow) PrintPaddedAt(l.Area.LeftColumn, Item->Row, u"", indent + kindWidth);
    p = 1;
  } else {
    ConOut()->SetAttribute(ConOut(), plain);
    UINTN lines = WrappedLineCount(Item->Prompt, kindWidth);
    // Blanks the margin left of each visible prompt line, which DrawColumn does not touch.
    for (UINTN i = Skip; i < lines && Item->Row + (i - Skip) <= LastRow; ++i)
      PrintPaddedAt(l.Area.LeftColumn, Item->Row + (i - Skip), u"", indent);
    p = DrawColumn(Item->Prompt, Item->PromptColumn, Item->Row, kindWidth, kindWidth, Skip, LastRow, attr, plain,
                   op == EFI_IFR_REF_OP && Skip == 0);
  }
  // A TEXT's second text in the value column.
  if (op == EFI_IFR_TEXT_OP && OpField16(Item->Statement->OpCode, 6) != 0) {
    CHAR16* two = StringFetch(gEngine.Form->HiiHandle, OpField16(Item->Statement->OpCode, 6));
    // OptionText gives no value for a TEXT, so the second text has the column to itself and sets
    // v.
    v = DrawColumn(two, Item->OptionColumn, Item->Row, l.OptionWidth - 1, l.OptionWidth, Skip, LastRow, attr, plain,
                   FALSE);
    PoolFree(two);
  }
  // The kinds whose prompt spans both columns; blanking the value column beside them would erase
  // prompt text.
  const BOOLEAN spans = op == EFI_IFR_SUBTITLE_OP || op == EFI_IFR_PASSWORD_OP || op == EFI_IFR_ACTION_OP ||
                        op == EFI_IFR_RESET_BUTTON_OP || op == EFI_IFR_REF_OP ||
                        (op == EFI_IFR_TEXT_OP && OpField16(Item->Statement->OpCode, 6) == 0);
  if (!spans && p != v) {
    ConOut()->SetAttribute(ConOut(), plain);
    // With Row 5, p 1 and v 3, rows 6 and 7 of the prompt column are blanked.
    for (UINTN r = Item->Row + (p < v ? p : v); r < Item->Row + (p < v ? v : p) && r <= LastRow; ++r) {
      if (p < v) PrintPaddedAt(l.Area.LeftColumn, r, u"", indent + kindWidth);
      else PrintPaddedAt(Item->OptionColumn, r, u"", l.OptionWidth);
    }
  }
  return EFI_SUCCESS;
}

// ---- dialogs and markers

VOID KeyWait(EFI_INPUT_KEY* Key) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* in = ConIn();
  for (;;) {
    const EFI_STATUS st = in->ReadKeyStroke(in, Key);
    if (!EFI_ERROR(st)) return;
    // Sleeps until a key event when none is waiting; other errors lead straight to another read.
    if (st == EFI_NOT_READY) {
      UINTN index = 0;
      gEngine.BootServices->WaitForEvent(1, &in->WaitForKey, &index);
    }
  }
}

// Draws a centred box and, if Key is not null, waits for a key. Colour and cursor visibility are
// restored at the end, but the box stays on the screen.
VOID DrawDialogLines(EFI_INPUT_KEY* Key, const CHAR16* const* Lines, UINTN Count) {
  EFI_SCREEN_DESCRIPTOR& a = gEngine.Layout.Area;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = ConOut();
  // With no area set yet, it is taken from the console mode. a is a reference, so the result stays
  // in gEngine.Layout for later calls.
  if (a.RightColumn == 0 || a.BottomRow == 0) {
    UINTN columns = 80, rows = 25;
    out->QueryMode(out, UINTN(out->Mode->Mode), &columns, &rows);
    a = {0, columns, 0, rows};
  }
  const UINTN w = a.RightColumn - a.LeftColumn;
  // Half the display size includes the terminator, so m is the longest text plus one, and columns
  // left to left + m hold that text and both borders.
  UINTN m = 0;
  for (UINTN i = 0; i < Count; ++i)
    if (TextDisplaySize(Lines[i]) / 2 > m) m = TextDisplaySize(Lines[i]) / 2;
  if (w < m + 2) m = w - 2;
  const INT32 attribute = out->Mode->Attribute;
  const BOOLEAN visible = out->Mode->CursorVisible;
  out->EnableCursor(out, FALSE);
  out->SetAttribute(out, 0x17);
  // With w 80 and m 20, the box runs from column 30 to column 50.
  const UINTN left = (w - 2 - m) / 2 + a.LeftColumn + 1, right = left + m;
  // The box's top row stays on the screen however many lines there are; lines that do not fit
  // are left out.
  const UINTN height = a.BottomRow - a.TopRow;
  UINTN shown = Count;
  // Two rows go to the borders: a height of 25 shows at most 23 lines.
  if (shown + 2 > height) shown = height >= 2 ? height - 2 : 0;
  UINTN top = a.TopRow;
  // The box sits one row above the middle if there is room: height 25 with 3 lines gives t = 10
  // and a top offset of 9.
  if (height >= shown + 4) {
    const UINTN t = (height - 2 - shown) / 2;
    top = a.TopRow + (t >= 1 ? t - 1 : 0);
  }
  // Holds m + 1 border characters and a terminator. If the allocation fails no box appears, but
  // the key wait and the restoring still take place.
  CHAR16* line = static_cast<CHAR16*>(PoolAllocate((m + 2) * sizeof(CHAR16)));
  if (line != nullptr) {
    auto border = [&](UINTN row, CHAR16 first, CHAR16 last) {
      line[0] = first;
      for (UINTN i = 1; i < m; ++i) line[i] = 0x2500;
      line[m] = last;
      line[m + 1] = 0;
      PrintStringAt(left, row, line);
    };
    border(top, 0x250C, 0x2510);
    for (UINTN i = 0; i < shown; ++i) {
      const UINTN row = top + 1 + i;
      const CHAR16* text = Lines[i] != nullptr ? Lines[i] : u"";
      // A leading blank is a marker: the inside of that row gets the other colour, and the blank
      // itself is not printed.
      if (text[0] == u' ') {
        out->SetAttribute(out, 0x17);
        PrintCharAt(left, row, u' ');
        out->SetAttribute(out, 0x07);
        PrintPaddedAt(left + 1, row, u"", right - left - 1);
        ++text;
      } else {
        out->SetAttribute(out, 0x17);
        PrintPaddedAt(left, row, u"", right - left + 1);
      }
      if (text[0] != 0) {
        const UINTN c = TextDisplaySize(text) / 2 - 1;
        // Centres on the area, not the box: 10 columns of text in 80 start at 35. Text too wide
        // for that starts at the left edge.
        const UINTN col = w > c + 1 ? (w - (c + 1)) / 2 + 1 + a.LeftColumn : a.LeftColumn;
        PrintStringAt(col, row, text);
      }
      out->SetAttribute(out, 0x17);
      // The sides are drawn after the text, so a long line cannot cover them.
      PrintCharAt(left, row, 0x2502);
      PrintCharAt(right, row, 0x2502);
    }
    border(top + shown + 1, 0x2514, 0x2518);
    PoolFree(line);
  }
  if (Key != nullptr) KeyWait(Key);
  out->SetAttribute(out, UINTN(attribute));
  out->EnableCursor(out, visible);
}

VOID StatusMarkerShow(UINTN Type, BOOLEAN Show) {
  if (Type != 1 && Type != 2) return;
  const EngineLayout& l = gEngine.Layout;
  // The markers start at one third and two thirds of the area: columns 26 and 52 of 80.
  const UINTN w3 = (l.Area.RightColumn - l.Area.LeftColumn) / 3;
  const UINTN column = l.Area.LeftColumn + (Type == 1 ? w3 : 2 * w3);
  const CHAR16* text = gEngine.KeyHelp[Type == 1 ? 14 : 13];
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = ConOut();
  if (Show) {
    out->SetAttribute(out, Type == 1 ? 0x0C : 0x0E);
    PrintStringAt(column, l.Area.BottomRow - 1, text);
  } else {
    out->SetAttribute(out, 0x00);
    // Erases exactly the marker's own width; the 1 takes off the terminator counted in the display
    // size.
    PrintPaddedAt(column, l.Area.BottomRow - 1, u"", TextDisplaySize(text) / 2 - 1);
  }
}
