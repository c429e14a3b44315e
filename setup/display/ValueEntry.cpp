// Value entry: numbers, dates and times typed or stepped, strings and passwords in a box, and
// the one-of and ordered-list pop-up. Each routine answers in PresenterInput; the browser stores.
#include "setup/display/Engine.h"
#include "support/base/BaseLib.h"
#include "support/hii/HiiLib.h"
#include "support/print/Print.h"
#include "support/uefi/Pool.h"

// Turns keystrokes on one screen item into an input value in gEngine.Input. OptionEdit picks the
// editor by opcode: numbers, dates and times run on limits derived from the opcode and the current
// value, text passes through StringEntry and then TextHandOver, and choices come from the
// statement's option list. SelectedStatement is set only together with an input value, so an
// editor that ends without one leaves it alone; Esc is normally answered with EFI_DEVICE_ERROR.
// Working copies of typed text sit in the gEngine.HeldBuffers table, whose entries are zeroed
// before they are freed, one at a time or all through HeldFreeAll.
VOID* HeldAllocate(UINTN Size) {
  for (EngineState::Held& h : gEngine.HeldBuffers) {
    if (h.Buffer != nullptr) continue;
    // The result is null when the pool fails or when every slot is taken, so callers must check
    // it. After a failed allocation the slot still has a null Buffer and counts as free.
    h.Buffer = PoolAllocateZeroed(Size != 0 ? Size : 1);
    h.Size = Size;
    return h.Buffer;
  }
  return nullptr;
}

// Frees only what HeldAllocate handed out: the pointer is looked up in the table, and one that is
// not there is left untouched. Null is accepted, so error paths can pass both buffers without
// checking which one failed.
VOID HeldFree(VOID* Buffer) {
  if (Buffer == nullptr) return;
  for (EngineState::Held& h : gEngine.HeldBuffers)
    if (h.Buffer == Buffer) {
      // The wipe relies on the recorded size and has to come before PoolFree, since the memory is
      // no longer ours afterwards.
      MemZero(h.Buffer, h.Size);
      PoolFree(h.Buffer);
      h = {};
      return;
    }
}

VOID HeldFreeAll() {
  for (EngineState::Held& h : gEngine.HeldBuffers)
    if (h.Buffer != nullptr) HeldFree(h.Buffer);
}

namespace {

// Only the low two bits count: codes 0, 1, 2 and 3 give 1, 2, 4 and 8 bytes.
UINTN WidthOfCode(UINTN Code) { return UINTN(1) << (Code & 3); }

// All ones of a 1-, 2-, 4- or 8-byte value.
UINT64 SizeMask(UINTN Size) { return Size >= 8 ? ~UINT64(0) : (UINT64(1) << (8 * Size)) - 1; }

// Moves the value's sign bit up to bit 63 and shifts back arithmetically. For one byte 0xFE the
// shift is 56 and the result is -2. Size must be 1 to 8, because a shift by 64 is undefined.
INT64 SignExtend(UINT64 Value, UINTN Size) {
  const UINTN shift = 64 - 8 * Size;
  return INT64(Value << shift) >> shift;
}

// Copies bytes instead of dereferencing a wider pointer, as opcode fields need not be aligned. The
// bytes land in the low end of v on a little-endian machine and the rest stays zero. Size must not
// exceed 8.
UINT64 ReadSized(const UINT8* At, UINTN Size) {
  UINT64 v = 0;
  MemCopy(&v, At, Size);
  return v;
}

BOOLEAN IsLeap(UINT64 Year) { return Year % 4 == 0 && (Year % 100 != 0 || Year % 400 == 0); }

// Any month outside the 30-day ones and February, 0 included, counts as 31 days, so an unset month
// does not make the day field unusable.
UINT64 DaysOf(UINT64 Month, UINT64 Year) {
  if (Month == 4 || Month == 6 || Month == 9 || Month == 11) return 30;
  if (Month == 2) return IsLeap(Year) ? 29 : 28;
  return 31;
}

// A number's limits in one order: signed values are biased by 2^63 so that unsigned comparisons
// and differences follow the signed order and never overflow.
struct Limits {
  // For a signed question -1 is held as 0x7FFFFFFFFFFFFFFF, 0 as 0x8000000000000000 and 1 as
  // 0x8000000000000001. The step is a plain distance and is not biased.
  UINT64 min, max, step, value;  // biased for signed
  UINTN size;
  UINTN digits;
  UINTN base;
  BOOLEAN isSigned;
};

constexpr UINT64 kBias = UINT64(1) << 63;

// Widens to 64 bits before flipping the top bit, so every width shares one order. One byte 0xFE
// becomes 0xFFFFFFFFFFFFFFFE and then 0x7FFFFFFFFFFFFFFE; Unbias flips the bit back and masks to
// 0xFE.
UINT64 Bias(const Limits& l, UINT64 v) { return l.isSigned ? UINT64(SignExtend(v, l.size)) ^ kBias : v; }
UINT64 Unbias(const Limits& l, UINT64 v) { return l.isSigned ? (v ^ kBias) & SizeMask(l.size) : v; }

// The limits of a NUMERIC, or of the edited field of a date or time.
EFI_STATUS LimitsOf(const ScreenItem* Item, Limits* L) {
  // Clearing L first leaves isSigned false, which the date and time branches below depend on: for
  // them Bias and Unbias change nothing and the limits can be assigned directly.
  const PresenterStatement* s = Item->Statement;
  const UINT8* op = s->OpCode;
  *L = {};
  L->base = 10;
  if (op[0] == EFI_IFR_NUMERIC_OP) {
    const UINT8 flags = OpField8(op, 13);
    L->size = UINTN(1) << (flags & 3);
    const UINT8 display = flags & 0x30;
    // The two display bits choose signed decimal (0x00), unsigned decimal (0x10) or hexadecimal
    // (0x20). The fourth combination has no meaning here and is refused before anything is drawn.
    if (display == 0x30) return EFI_UNSUPPORTED;
    L->isSigned = display == 0x00;
    if (display == 0x20) L->base = 16;
    // Minimum, maximum and step follow the flags byte, each as wide as the question. A one-byte
    // question therefore needs an opcode of at least 17 bytes, an eight-byte one at least 38; a
    // shorter one would be read past its end.
    if (14 + 3 * L->size > OpLength(op)) return EFI_INVALID_PARAMETER;
    UINT64 min = ReadSized(op + 14, L->size), max = ReadSized(op + 14 + L->size, L->size);
    L->step = ReadSized(op + 14 + 2 * L->size, L->size);
    // No upper limit is the largest value of the question's own size.
    if (max == 0) max = L->isSigned ? SizeMask(L->size) >> 1 : SizeMask(L->size);
    L->min = Bias(*L, min);
    L->max = Bias(*L, max);
    L->value = Bias(*L, ReadSized(reinterpret_cast<const UINT8*>(&s->Value.Value), L->size));
    static const UINTN decimal[4] = {3, 5, 10, 20};
    // The decimal widths are those of the largest unsigned values: 255, 65535, 4294967295 and
    // 18446744073709551615. A signed field has one more place for the minus sign, and hexadecimal
    // takes two digits per byte.
    L->digits = L->base == 16 ? 2 * L->size : decimal[flags & 3] + (L->isSigned ? 1 : 0);
    return EFI_SUCCESS;
  }
  L->step = 1;
  L->size = 2;
  if (op[0] == EFI_IFR_DATE_OP) {
    const EFI_HII_DATE& d = s->Value.Value.date;
    if (Item->Field == 0) L->min = 1, L->max = 12, L->value = d.Month, L->digits = 2;
    else if (Item->Field == 1) L->min = 1, L->max = DaysOf(d.Month, d.Year), L->value = d.Day, L->digits = 2;
    else L->min = 1, L->max = 0xFFFF, L->value = d.Year, L->digits = 4;
    return EFI_SUCCESS;
  }
  const EFI_HII_TIME& t = s->Value.Value.time;
  L->min = 0;
  L->max = Item->Field == 0 ? 23 : 59;
  L->value = Item->Field == 0 ? t.Hour : Item->Field == 1 ? t.Minute : t.Second;
  L->digits = 2;
  return EFI_SUCCESS;
}

// One step up or down with wrapping, in the biased order: never past the limits, never
// overflowing 64 bits.
UINT64 Adjust(const Limits& l, BOOLEAN up) {
  const UINT64 v = l.value;
  if (up) {
    // Wrapping happens only from the limit itself, or from a stored value already beyond it; a
    // step that merely comes close to the limit does not wrap.
    if (v >= l.max) return l.min;
    return v > l.max - l.step ? l.max : v + l.step;
  }
  if (v <= l.min) return l.max;
  // Compares the distance to the minimum before subtracting, so the result cannot run below zero.
  // With minimum 0 and step 3, a value of 2 goes to 0, and the next step down wraps to the
  // maximum.
  return v - l.min >= l.step ? v - l.step : l.min;
}

// Whether typing digit d onto the entry keeps it within its bound. Positive entries: value x
// base + d <= max, asked as value <= (max - d) / base. Negative signed entries (value <= 0):
// value x 10 - d >= min, asked as value >= (min + d) / 10 (division towards zero).
BOOLEAN DigitFits(const Limits& l, BOOLEAN negative, BOOLEAN first, INT64 sValue, UINT64 uValue, UINT64 d) {
  if (!l.isSigned) {
    // A digit above the maximum is refused first, because max - d in the next line would otherwise
    // wrap round to a huge number.
    if (d > l.max) return FALSE;
    // With maximum 255 and 25 already typed, a 5 passes since (255 - 5) / 10 is 25, while a 6
    // fails since 249 / 10 is 24. Dividing the bound avoids multiplying the entry, which could
    // overflow at 64 bits.
    return first || uValue <= (l.max - d) / l.base;
  }
  // Flipping the top bit turns the biased limits back into ordinary INT64 values, the domain in
  // which signed entries are typed.
  const INT64 max = INT64(l.max ^ kBias), min = INT64(l.min ^ kBias);
  const INT64 sd = INT64(d);
  if (!negative) {
    if (max < sd) return FALSE;
    return first || sValue <= (max - sd) / 10;
  }
  // This test also keeps the next line from overflowing: once min <= -d holds, min + d is at most
  // 0. With minimum -128 and -12 typed, an 8 passes as -120 / 10 is -12, and a 9 fails as -119 /
  // 10 is -11.
  if (min > -sd) return FALSE;
  return first || sValue >= (min + sd) / 10;
}

VOID PrintAttrAt(UINTN Column, UINTN Row, const CHAR16* Text, UINTN Attribute) {
  ConOut()->SetAttribute(ConOut(), Attribute);
  PrintStringAt(Column, Row, Text);
}

// Column of the field's first character relative to the item's option column.
UINTN FieldStart(const ScreenItem* Item) {
  const UINT8 op = Item->Statement->OpCode[0];
  if (op == EFI_IFR_NUMERIC_OP) return 1;
  return Item->Field == 0 ? 1 : Item->Field == 1 ? 4 : 7;
}

// Shows a stepped value in its field.
VOID AdjustShow(ScreenItem* Item, UINT64 Value, const Limits& l) {
  const UINT8 op = Item->Statement->OpCode[0];
  CHAR16 text[48];
  const UINTN column = Item->OptionColumn;
  if (op == EFI_IFR_NUMERIC_OP) {
    // The browser's record takes the stepped value (the one write the engine makes there).
    const UINT64 raw = Unbias(l, Value);
    // Must come before NumericText, which formats from the statement. Only the question's own
    // width is written, so the other bytes of the value stay as they were. The next step starts
    // from this value, because LimitsOf reads it again.
    MemCopy(&Item->Statement->Value.Value, &raw, l.size);
    CHAR16 n[44];
    if (EFI_ERROR(NumericText(Item->Statement, n))) return;
    FormatWide(text, sizeof text, u"[%s]", n);
    ConOut()->SetAttribute(ConOut(), 0x70);
    // Blanks the whole option column first, so that a shorter number leaves no digits of a longer
    // one behind, as when 100 steps down to 99.
    PrintPaddedAt(column, Item->Row, u"", gEngine.Layout.OptionWidth > 1 ? gEngine.Layout.OptionWidth - 1 : 1);
    PrintAttrAt(column, Item->Row, text, 0x07);
    return;
  }
  const BOOLEAN date = op == EFI_IFR_DATE_OP;
  if (Item->Field == 2) FormatWide(text, sizeof text, date ? u"%04d]" : u"%02d]", Value);
  else FormatWide(text, sizeof text, date ? u"%02d/" : u"%02d:", Value);
  // Field 0 starts at the item's column because it also draws the opening bracket; the other
  // fields start at their first digit. The text already carries the separator or closing bracket
  // that follows the field.
  const UINTN at = column + (Item->Field == 0 ? 0 : FieldStart(Item));
  ConOut()->SetAttribute(ConOut(), 0x70);
  PrintPaddedAt(at, Item->Row, u"", WideLength(text) + (Item->Field == 0 ? 1 : 0));
  if (Item->Field == 0) {
    PrintAttrAt(at, Item->Row, u"[", 0x07);
    PrintAttrAt(at + 1, Item->Row, text, 0x07);
  } else {
    PrintAttrAt(at, Item->Row, text, 0x07);
  }
}

// The input value: the statement's whole value with the edited part replaced.
VOID NumericCommit(ScreenItem* Item, const Limits& l, UINT64 Value) {
  PresenterStatement* s = Item->Statement;
  PresenterInput* in = gEngine.Input;
  // Copying the whole value first keeps the parts not being edited: changing the minute must hand
  // back the same hour and second. The buffer pointer is then cleared so that the input does not
  // share the statement's buffer.
  in->InputValue = s->Value;
  in->InputValue.Buffer = nullptr;
  in->InputValue.BufferLength = 0;
  in->SelectedStatement = s;
  const UINT8 op = s->OpCode[0];
  if (op == EFI_IFR_NUMERIC_OP) {
    const UINT64 raw = Unbias(l, Value);
    // Clears all eight bytes before the narrow copy, so that a one-byte -1 arrives as 0xFF with
    // zeros above it and not with remains of the copied value.
    in->InputValue.Value.u64 = 0;
    MemCopy(&in->InputValue.Value, &raw, l.size);
    return;
  }
  if (op == EFI_IFR_DATE_OP) {
    EFI_HII_DATE& d = in->InputValue.Value.date;
    if (Item->Field == 0) {
      d.Month = UINT8(Value);
      // A new month can make the day impossible, so the day is pulled back to the month's last
      // one: 31 January 2023 changed to month 2 becomes 28 February.
      if (d.Day > DaysOf(d.Month, d.Year)) d.Day = UINT8(DaysOf(d.Month, d.Year));
    } else if (Item->Field == 1) {
      d.Day = UINT8(Value);
    } else {
      d.Year = UINT16(Value);
      // A new year can only invalidate 29 February. Here the day restarts at 1 instead of moving
      // to the 28th, unlike the month case above.
      if (d.Day > DaysOf(d.Month, d.Year)) d.Day = 1;
    }
    return;
  }
  EFI_HII_TIME& t = in->InputValue.Value.time;
  (Item->Field == 0 ? t.Hour : Item->Field == 1 ? t.Minute : t.Second) = UINT8(Value);
}

// Returns the digit's value, or -1 for a character that is not a digit in this base. Letters of
// either case count only for base 16.
INTN DigitOf(CHAR16 c, UINTN base) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (base == 16 && c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (base == 16 && c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

// Works in two ways. Entry modes 3 and 4 step the current value up or down once and return without
// waiting for a key; otherwise the field is blanked and a new value typed digit by digit until a
// key commits or cancels it.
EFI_STATUS NumericEntry(ScreenItem* Item) {
  Limits l;
  EFI_STATUS st = LimitsOf(Item, &l);
  const UINT16 mode = gEngine.EntryMode;
  // Cleared before the error check, so a question whose limits cannot be read does not leave its
  // stepping mode behind for the next entry.
  gEngine.EntryMode = 0;  // consumed once
  if (EFI_ERROR(st)) return st;
  if (mode == 3 || mode == 4) {
    // A step of zero means the question can only be typed into, so a stepping request ends without
    // an input value.
    if (l.step == 0) return EFI_DEVICE_ERROR;
    const UINT64 v = Adjust(l, mode == 3);
    AdjustShow(Item, v, l);
    StatusMarkerShow(1, FALSE);
    NumericCommit(Item, l, v);
    return EFI_SUCCESS;
  }
  const UINT8 op = Item->Statement->OpCode[0];
  const UINTN row = Item->Row, column = Item->OptionColumn;
  // The empty field.
  CHAR16 field[48];
  UINTN n = 0;
  // The three fields of a date or time share one pair of brackets: only the first draws the
  // opening one and only the last the closing one, with a separator after the others. A number has
  // both.
  if (op == EFI_IFR_NUMERIC_OP || Item->Field == 0) field[n++] = u'[';
  for (UINTN i = 0; i < l.digits && n < 44; ++i) field[n++] = u' ';
  field[n++] = op == EFI_IFR_NUMERIC_OP || Item->Field == 2 ? u']' : op == EFI_IFR_DATE_OP ? u'/' : u':';
  field[n] = 0;
  PrintAttrAt(column + (op == EFI_IFR_NUMERIC_OP || Item->Field == 0 ? 0 : FieldStart(Item)), row, field, 0x07);
  const UINTN first = column + FieldStart(Item);
  UINTN t = 0;
  BOOLEAN negative = FALSE;
  // The value after each digit, to go back on Backspace (20 digits, one sign).
  UINT64 history[24] = {};
  UINT64 value = 0;
  for (;;) {
    EFI_INPUT_KEY key;
    KeyWait(&key);
    const UINT16 scan = key.ScanCode;
    const CHAR16 c = key.UnicodeChar;
    BOOLEAN commit = FALSE;
    // An arrow key commits like Enter. With nothing typed the entry counts as 0, which the check
    // at the end refuses where the minimum is higher, as for a month or a day.
    if (c == u'\r' || scan == SCAN_UP || scan == SCAN_DOWN || scan == SCAN_RIGHT || scan == SCAN_LEFT) {
      commit = TRUE;
    } else if (scan == SCAN_ESC) {
      return EFI_DEVICE_ERROR;
    } else if (c == u'\b') {
      const UINTN lead = negative ? 1 : 0;
      if (t == 0) {
        // The minus sign can be erased only after every digit is gone, since the digits are placed
        // one column further right while it is shown.
        if (negative) {
          negative = FALSE;
          ConOut()->SetAttribute(ConOut(), 0x07);
          PrintCharAt(first, row, u' ');
        }
      } else {
        --t;
        // Takes the earlier value from the history instead of dividing. After 1, 2, 3 the history
        // holds 1, 12, 123; Backspace lowers t to 2 and restores history[1], which is 12.
        value = t == 0 ? 0 : history[t - 1];
        StatusMarkerShow(1, FALSE);
        ConOut()->SetAttribute(ConOut(), 0x07);
        PrintCharAt(first + lead + t, row, u' ');
      }
      continue;
    } else if (c == u'+' || c == u'-') {
      // Only signed numbers treat these keys as signs: a minus counts before the first digit, and
      // a plus is swallowed. For all other fields either key commits the entry, like Enter.
      if (op == EFI_IFR_NUMERIC_OP && l.isSigned) {
        if (c == u'-' && t == 0 && !negative) {
          negative = TRUE;
          PrintAttrAt(first, row, u"-", 0x07);
        }
        continue;
      }
      commit = TRUE;
    } else if (c != 0) {
      const INTN d = DigitOf(c, l.base);
      if (d < 0 || t >= l.digits) {
        StatusMarkerShow(1, TRUE);
        continue;
      }
      // Signed entries are typed in the signed domain; value holds the INT64 bits.
      BOOLEAN fits;
      UINT64 next;
      if (l.isSigned) {
        fits = DigitFits(l, negative, t == 0, INT64(value), 0, UINT64(d));
        // A negative entry grows downwards by subtracting each digit: -12 followed by 8 gives -120
        // - 8 = -128. Building it as a positive number and negating it at the end could not reach
        // the lowest 64-bit value.
        next = fits ? UINT64(INT64(value) * 10 + (negative ? -INT64(d) : INT64(d))) : value;
      } else {
        fits = DigitFits(l, FALSE, t == 0, 0, value, UINT64(d));
        next = fits ? (t == 0 ? UINT64(d) : value * l.base + UINT64(d)) : value;
      }
      if (!fits) {
        StatusMarkerShow(1, TRUE);
        continue;
      }
      StatusMarkerShow(1, FALSE);
      value = next;
      // Stored at index t before t is advanced, so history[t - 1] is the value of the digits on
      // screen whenever t is above zero.
      history[t] = value;
      const CHAR16 echo[2] = {c, 0};
      PrintAttrAt(first + (negative ? 1 : 0) + t, row, echo, 0x07);
      ++t;
      continue;
    } else {
      continue;
    }
    if (!commit) continue;
    // Commit: the lower bound (the upper one for a negative entry) is checked at the end.
    const UINT64 biased = l.isSigned ? UINT64(INT64(value)) ^ kBias : value;
    // This bound cannot be tested per digit: with minimum 10 the entry 15 has to pass through 1. A
    // refused commit keeps the typed digits and the loop goes on, so the user can add to them or
    // erase them.
    if ((!negative && biased < l.min) || (negative && biased > l.max)) {
      StatusMarkerShow(1, TRUE);
      continue;
    }
    StatusMarkerShow(1, FALSE);
    NumericCommit(Item, l, biased);
    return EFI_SUCCESS;
  }
}

// ---- strings and passwords

VOID InputBox(UINTN FieldWidth, UINTN LineCount, const CHAR16* const* Lines) {
  const EngineLayout& g = gEngine.Layout;
  const UINTN left = g.Area.LeftColumn, w = g.Area.RightColumn - left;
  const UINTN x = FieldWidth;
  const UINTN boxLeft = (w - 2 - x) / 2 + left + 1, boxRight = boxLeft + x;
  // Six rows are four lines and two borders. With MenuTop 3 and MenuBottom 21, t is (18 - 6) / 2 +
  // 3 = 9, so the top border is on row 8 and four lines fill rows 9 to 12. A menu area too low for
  // that starts just under its top.
  const UINTN t = g.MenuBottom - g.MenuTop > 6 ? (g.MenuBottom - g.MenuTop - 6) / 2 + g.MenuTop : g.MenuTop + 1;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = ConOut();
  out->SetAttribute(out, 0x17);
  CHAR16* line = static_cast<CHAR16*>(PoolAllocate((x + 2) * sizeof(CHAR16)));
  if (line == nullptr) return;
  auto border = [&](UINTN row, CHAR16 a, CHAR16 b) {
    line[0] = a;
    for (UINTN i = 1; i < x; ++i) line[i] = 0x2500;
    line[x] = b;
    line[x + 1] = 0;
    out->SetAttribute(out, 0x17);
    PrintStringAt(boxLeft, row, line);
  };
  border(t - 1, 0x250C, 0x2510);
  for (UINTN i = 0; i < LineCount; ++i) {
    const UINTN row = t + i;
    out->SetAttribute(out, 0x17);
    PrintPaddedAt(boxLeft, row, u"", x + 1);
    PrintCharAt(boxLeft, row, 0x2502);
    PrintCharAt(boxRight, row, 0x2502);
    const CHAR16* text = Lines[i] != nullptr ? Lines[i] : u"";
    // A line of exactly one space marks the input field and is drawn as a dark bar between the
    // borders; an empty line stays in the box's colour.
    if (text[0] == u' ' && text[1] == 0) {
      out->SetAttribute(out, 0x07);
      PrintPaddedAt(boxLeft + 1, row, u"", x - 1);
    } else if (text[0] != 0) {
      const UINTN c = TextDisplaySize(text) / 2 - 1;
      const UINTN col = x + 1 > c ? boxLeft + (x + 1 - c) / 2 : boxLeft + 1;
      PrintStringAt(col, row, text);
    }
  }
  border(t + LineCount, 0x2514, 0x2518);
  PoolFree(line);
}

// Edits a copy of Buffer and writes back only on Enter with enough characters; on any error Buffer
// keeps its old text. Buffer must have room for the opcode's maximum plus a terminator, and what
// it holds on entry is offered for editing, so callers that want an empty field must clear it.
EFI_STATUS StringEntry(ScreenItem* Item, const CHAR16* Prompt, CHAR16* Buffer) {
  const UINT8* op = Item->Statement->OpCode;
  const BOOLEAN password = op[0] == EFI_IFR_PASSWORD_OP;
  // Password opcodes hold their length limits in 16 bits each, string opcodes in 8 bits, hence the
  // different offsets of the maximum.
  const UINTN minimum = password ? OpField16(op, 13) : OpField8(op, 13);
  const UINTN maximum = password ? OpField16(op, 15) : OpField8(op, 14);
  const EngineLayout& g = gEngine.Layout;
  const UINTN w = g.Area.RightColumn - g.Area.LeftColumn;
  UINTN x = TextDisplaySize(Prompt) / 2 > maximum + 1 ? TextDisplaySize(Prompt) / 2 : maximum + 1;
  // Narrows the box to the area less its margin, so that w - 2 - x stays at zero or above here and
  // in InputBox. Longer text then scrolls within the field.
  if (x + 2 > w) x = w > 2 ? w - 2 : 1;
  const CHAR16* lines[4] = {u"", Prompt, u" ", u""};
  InputBox(x, 4, lines);
  // Position and row repeat the arithmetic of InputBox and must change together with it. The field
  // is the third line, so its row is t + 2.
  const UINTN boxLeft = (w - 2 - x) / 2 + g.Area.LeftColumn + 1;
  const UINTN t = g.MenuBottom - g.MenuTop > 6 ? (g.MenuBottom - g.MenuTop - 6) / 2 + g.MenuTop : g.MenuTop + 1;
  const UINTN row = t + 2;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = ConOut();
  const BOOLEAN visible = out->Mode->CursorVisible;
  out->EnableCursor(out, TRUE);
  // The work buffer holds the text being typed (a password too): zeroed before it is freed.
  const UINTN bytes = (maximum + 1) * sizeof(CHAR16);
  CHAR16* work = static_cast<CHAR16*>(HeldAllocate(bytes));
  CHAR16* shown = static_cast<CHAR16*>(HeldAllocate((x + 1) * sizeof(CHAR16)));
  EFI_STATUS result = EFI_OUT_OF_RESOURCES;
  if (work != nullptr && shown != nullptr) {
    UINTN len = WideLengthBounded(Buffer, maximum), cursor = len;
    MemCopy(work, Buffer, len * sizeof(CHAR16));
    for (;;) {
      // Redraw the field: the last part when the text is wider than the field.
      const UINTN room = x - 1;
      // Leaves one cell free for the cursor behind the text. With room 10 and 15 characters, from
      // is 6 and the nine characters 6 to 14 are shown.
      const UINTN from = len > room - 1 && room > 0 ? len - (room - 1) : 0;
      UINTN k = 0;
      for (UINTN i = from; i < len && k < room; ++i) shown[k++] = password ? u'*' : work[i];
      shown[k] = 0;
      out->SetAttribute(out, 0x07);
      PrintPaddedAt(boxLeft + 1, row, u"", room);
      PrintStringAt(boxLeft + 1, row, shown);
      // A cursor moved left of the visible part is held at the field's first cell; editing still
      // happens at its real position.
      out->SetCursorPosition(out, boxLeft + 1 + (cursor >= from ? cursor - from : 0), row);
      EFI_INPUT_KEY key;
      KeyWait(&key);
      if (key.ScanCode == SCAN_ESC) {
        result = EFI_DEVICE_ERROR;
        break;
      }
      if (key.UnicodeChar == u'\r') {
        // Too short a text ends the entry after the message is confirmed, instead of returning to
        // the field. The message comes back until Enter is pressed.
        if (len < minimum) {
          EFI_INPUT_KEY k2;
          do DrawDialog(&k2, u"", gEngine.Strings[20], gEngine.Strings[17], u"");
          while (k2.UnicodeChar != u'\r');
          result = EFI_DEVICE_ERROR;
          break;
        }
        // Clears the whole buffer first, so that nothing of a longer earlier text remains behind
        // the new terminator.
        MemZero(Buffer, (maximum + 1) * sizeof(CHAR16));
        MemCopy(Buffer, work, len * sizeof(CHAR16));
        result = EFI_SUCCESS;
        break;
      }
      if (key.UnicodeChar == u'\b') {
        if (cursor > 0) {
          for (UINTN i = cursor - 1; i + 1 < len; ++i) work[i] = work[i + 1];
          work[--len] = 0;
          --cursor;
        }
        continue;
      }
      if (key.ScanCode == SCAN_LEFT) {
        if (cursor > 0) --cursor;
        continue;
      }
      if (key.ScanCode == SCAN_RIGHT) {
        if (cursor < len) ++cursor;
        continue;
      }
      if (key.ScanCode == SCAN_DELETE) {
        if (cursor < len) {
          for (UINTN i = cursor; i + 1 < len; ++i) work[i] = work[i + 1];
          work[--len] = 0;
        }
        continue;
      }
      // Inserts at the cursor by moving the tail up from its end, as moving it from the front
      // would overwrite characters not yet moved. The test against maximum keeps the terminator
      // inside work; further characters are dropped once the text is full.
      if (key.UnicodeChar != 0 && len < maximum) {
        for (UINTN i = len; i > cursor; --i) work[i] = work[i - 1];
        work[cursor++] = key.UnicodeChar;
        work[++len] = 0;
      }
    }
  }
  HeldFree(work);
  HeldFree(shown);
  out->SetAttribute(out, 0x07);
  out->EnableCursor(out, visible);
  return result;
}

namespace {

VOID PressEnter(const CHAR16* Text) {
  EFI_INPUT_KEY key;
  do DrawDialog(&key, u"", Text, gEngine.Strings[17], u"");
  while (key.UnicodeChar != u'\r');
}

VOID BufferFree(CHAR16* Buffer, UINTN) { HeldFree(Buffer); }

// The new text goes to the browser: a copy of the statement's buffer length and the string id.
EFI_STATUS TextHandOver(PresenterStatement* s, const CHAR16* Text) {
  PresenterInput* in = gEngine.Input;
  // The copy is made in the size of the statement's buffer, whatever the length of the text. It
  // comes from the pool and not from the held table, because it leaves with InputValue.Buffer and
  // must outlive this entry.
  const UINTN length = s->Value.BufferLength;
  UINT8* copy = static_cast<UINT8*>(PoolAllocateZeroed(length != 0 ? length : 2));
  if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
  const UINTN n = WideLength(Text) * sizeof(CHAR16);
  // Cuts the text so that at least one zero character remains at the end. With a 20-byte buffer,
  // 12 characters need 26 bytes, so only 18 bytes are copied: nine characters and a terminator.
  MemCopy(copy, Text, n + sizeof(CHAR16) <= length ? n : (length >= 2 ? length - 2 : 0));
  const EFI_STRING_ID id = HiiStringSetAllLanguages(gEngine.Form->HiiHandle, in->InputValue.Value.string, Text);
  in->SelectedStatement = s;
  in->InputValue.Type = s->Value.Type;
  in->InputValue.Buffer = copy;
  in->InputValue.BufferLength = UINT16(length);
  in->InputValue.Value.string = id;
  return EFI_SUCCESS;
}

// Its top bit is set, so EFI_ERROR is true for it. It has to be compared by name before the
// general error test in PasswordSequence, or it would be taken for a password being set.
constexpr EFI_STATUS kNothingToDo = EFI_STATUS(0xA000000000000002ull);

// Runs the password change as a dialogue with the statement's PasswordCheck: an empty string asks
// for the state, the old password is checked if one is set, and the new one is typed twice.
// Success alone does not mean a new password; two of the answers end with success and no input
// value.
EFI_STATUS PasswordSequence(ScreenItem* Item) {
  PresenterStatement* s = Item->Statement;
  const UINTN maximum = OpField16(s->OpCode, 15);
  // The statement's buffer must hold the maximum length and its terminator.
  if (s->Value.BufferLength < (maximum + 1) * sizeof(CHAR16)) return EFI_INVALID_PARAMETER;
  if (s->PasswordCheck == nullptr) return EFI_UNSUPPORTED;
  const UINTN bytes = maximum * 2 + 2;
  CHAR16* first = static_cast<CHAR16*>(HeldAllocate(bytes));
  CHAR16* second = static_cast<CHAR16*>(HeldAllocate(bytes));
  EFI_STATUS result = EFI_OUT_OF_RESOURCES;
  if (first == nullptr || second == nullptr) {
    BufferFree(first, bytes);
    BufferFree(second, bytes);
    return result;
  }
  CHAR16 empty[1] = {0};
  EFI_STATUS st = s->PasswordCheck(gEngine.Form, s, empty);
  // The loop runs once and exists for its breaks, which all lead to the two frees below, so both
  // passwords are wiped whichever way the change ends.
  do {
    if (st == kNothingToDo) {
      result = EFI_SUCCESS;
      break;
    }
    if (st == EFI_UNSUPPORTED) {
      PressEnter(gEngine.Strings[50]);
      result = EFI_SUCCESS;
      break;
    }
    if (EFI_ERROR(st)) {  // a password is set: the old one first
      result = StringEntry(Item, gEngine.Strings[12], first);
      if (EFI_ERROR(result)) break;
      st = s->PasswordCheck(gEngine.Form, s, first);
      // Only this status gets a message here; other failures of the check end the change silently
      // through the test that follows.
      if (st == EFI_NOT_READY) PressEnter(gEngine.Strings[16]);
      // A check that failed in any way ends the change, with its error: nothing is stored.
      if (EFI_ERROR(st)) {
        result = st;
        break;
      }
    }
    // The old password was typed into this buffer, and StringEntry would offer it as the start of
    // the new one. The second buffer is still zeroed from its allocation.
    MemZero(first, bytes);
    result = StringEntry(Item, gEngine.Strings[13], first);
    if (EFI_ERROR(result)) {
      // Once the state has been asked or the old password accepted, an entry that fails or does
      // not match calls the check again with null before leaving. A new way out between here and
      // the hand-over needs the same call.
      s->PasswordCheck(gEngine.Form, s, nullptr);
      break;
    }
    result = StringEntry(Item, gEngine.Strings[14], second);
    if (EFI_ERROR(result)) {
      s->PasswordCheck(gEngine.Form, s, nullptr);
      break;
    }
    if (WideCompare(first, second) != 0) {
      s->PasswordCheck(gEngine.Form, s, nullptr);
      PressEnter(gEngine.Strings[15]);
      result = EFI_INVALID_PARAMETER;
      break;
    }
    result = TextHandOver(s, first);
  } while (FALSE);
  BufferFree(first, bytes);
  BufferFree(second, bytes);
  return result;
}

EFI_STATUS StringQuestion(ScreenItem* Item) {
  PresenterStatement* s = Item->Statement;
  const UINTN maximum = OpField8(s->OpCode, 14);
  if (s->Value.Buffer == nullptr || s->Value.BufferLength < (maximum + 1) * sizeof(CHAR16)) return EFI_INVALID_PARAMETER;
  // The two extra zero bytes end the text even if the statement's buffer is full to its last
  // character.
  const UINTN bytes = s->Value.BufferLength + 2;
  CHAR16* text = static_cast<CHAR16*>(HeldAllocate(bytes));
  if (text == nullptr) return EFI_OUT_OF_RESOURCES;
  MemCopy(text, s->Value.Buffer, s->Value.BufferLength);
  EFI_STATUS st = StringEntry(Item, gEngine.Strings[18], text);
  if (!EFI_ERROR(st)) st = TextHandOver(s, text);
  BufferFree(text, bytes);
  return st;
}

}  // namespace

// ---- values

UINT64 ElementGet(const UINT8* Buffer, UINTN WidthCode, UINTN Index) {
  const UINTN w = WidthOfCode(WidthCode);
  return ReadSized(Buffer + Index * w, w);
}

VOID ElementSet(UINT8* Buffer, UINTN WidthCode, UINTN Index, UINT64 Value) {
  const UINTN w = WidthOfCode(WidthCode);
  MemCopy(Buffer + Index * w, &Value, w);
}

// Copies only as many bytes as the type has and leaves the destination alone for types not listed,
// so a caller needing defined upper bytes must clear them beforehand.
VOID ValueStoreByType(VOID* Destination, const VOID* Source, UINT8 Type) {
  UINTN n = 0;
  switch (Type) {
    case EFI_IFR_TYPE_NUM_SIZE_8:
    case EFI_IFR_TYPE_BOOLEAN: n = 1; break;
    case EFI_IFR_TYPE_NUM_SIZE_16: n = 2; break;
    case EFI_IFR_TYPE_NUM_SIZE_32: n = 4; break;
    case EFI_IFR_TYPE_NUM_SIZE_64: n = 8; break;
    default: return;
  }
  MemCopy(Destination, Source, n);
}

namespace {

// Reads just the member that the type names, so stale bytes above a narrow value cannot affect a
// comparison.
UINT64 TypedValueNumber(const TypedValue& v) {
  switch (v.Type) {
    case EFI_IFR_TYPE_NUM_SIZE_8:
    case EFI_IFR_TYPE_BOOLEAN: return v.Value.u8;
    case EFI_IFR_TYPE_NUM_SIZE_16: return v.Value.u16;
    case EFI_IFR_TYPE_NUM_SIZE_32: return v.Value.u32;
    case EFI_IFR_TYPE_TIME: return ReadSized(reinterpret_cast<const UINT8*>(&v.Value), 3);
    default: return v.Value.u64;
  }
}

BOOLEAN IsBytesType(UINT8 t) {
  return t == EFI_IFR_TYPE_TIME || t == EFI_IFR_TYPE_DATE || t == EFI_IFR_TYPE_BUFFER || t == EFI_IFR_TYPE_REF;
}

// Gives the raw bytes to compare. Times, dates and references lie inside the value itself at a
// fixed length; other types use the separate buffer, where a null pointer counts as length 0.
VOID BytesOf(const TypedValue& v, const UINT8** p, UINTN* n) {
  switch (v.Type) {
    case EFI_IFR_TYPE_TIME: *p = reinterpret_cast<const UINT8*>(&v.Value), *n = 3; return;
    case EFI_IFR_TYPE_DATE: *p = reinterpret_cast<const UINT8*>(&v.Value), *n = 4; return;
    case EFI_IFR_TYPE_REF: *p = reinterpret_cast<const UINT8*>(&v.Value), *n = 22; return;
    default: *p = v.Buffer, *n = v.Buffer != nullptr ? v.BufferLength : 0; return;
  }
}

}  // namespace

// Compares two strings, two byte-like values or two numbers, and refuses mixed kinds with
// EFI_UNSUPPORTED. Result is written only on success, and only its sign has meaning, since strings
// yield the difference of the first unequal characters.
EFI_STATUS TypedValueCompare(const TypedValue* A, const TypedValue* B, INTN* Result) {
  if (A->Type == EFI_IFR_TYPE_STRING && B->Type == EFI_IFR_TYPE_STRING) {
    if (A->Value.string == 0 || B->Value.string == 0) return EFI_INVALID_PARAMETER;
    // Equal ids are the same string, so nothing needs to be fetched. Different ids may still hold
    // equal text and are compared by content in the language the lookup selects.
    if (A->Value.string == B->Value.string) {
      *Result = 0;
      return EFI_SUCCESS;
    }
    CHAR16* a = HiiStringBestLanguage(gEngine.Form->HiiHandle, A->Value.string, nullptr);
    CHAR16* b = HiiStringBestLanguage(gEngine.Form->HiiHandle, B->Value.string, nullptr);
    EFI_STATUS st = EFI_NOT_FOUND;
    if (a != nullptr && b != nullptr) {
      UINTN i = 0;
      while (a[i] != 0 && a[i] == b[i]) ++i;
      *Result = INTN(a[i]) - INTN(b[i]);
      st = EFI_SUCCESS;
    }
    if (a) PoolFree(a);
    if (b) PoolFree(b);
    return st;
  }
  if (IsBytesType(A->Type) && IsBytesType(B->Type)) {
    const UINT8 *pa, *pb;
    UINTN na, nb;
    BytesOf(*A, &pa, &na);
    BytesOf(*B, &pb, &nb);
    // The common length decides first and the shorter value is the smaller on a tie: bytes 1, 2
    // against 1, 2, 3 give -1.
    const UINTN n = na < nb ? na : nb;
    const INTN c = n != 0 ? MemCompare(pa, pb, n) : 0;
    *Result = c != 0 ? (c < 0 ? -1 : 1) : na < nb ? -1 : na > nb ? 1 : 0;
    return EFI_SUCCESS;
  }
  // Integers of different widths and booleans compare with each other, as unsigned numbers: 0xFF
  // is above 1 even where the question shows it as -1.
  if (A->Type <= EFI_IFR_TYPE_BOOLEAN && B->Type <= EFI_IFR_TYPE_BOOLEAN) {
    const UINT64 a = TypedValueNumber(*A), b = TypedValueNumber(*B);
    *Result = a > b ? 1 : a < b ? -1 : 0;
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

namespace {

// An option's value as a typed value (its type and the bytes after its header).
BOOLEAN OptionTyped(const UINT8* op, TypedValue* v) {
  *v = {};
  if (OpLength(op) < 6) return FALSE;
  v->Type = op[5];
  // The copy is bounded both by the opcode's own length and by the size of the value; bytes the
  // option does not supply stay zero.
  const UINTN room = OpLength(op) - 6;
  MemCopy(&v->Value, op + 6, room < sizeof(v->Value) ? room : sizeof(v->Value));
  return TRUE;
}

PresenterOption* OptionAt(ListLink* l) { return ListRecord<PresenterOption>(l, offsetof(PresenterOption, Link)); }

}  // namespace

// Returns the first option whose value equals Value. Options that are too short or of a kind that
// cannot be compared are passed over, so null means that none matched.
PresenterOption* OptionFindByValue(PresenterStatement* Statement, const TypedValue* Value) {
  for (ListLink* o = Statement->OptionList.ForwardLink; o != &Statement->OptionList; o = o->ForwardLink) {
    TypedValue ov;
    INTN r = 1;
    if (OptionTyped(OptionAt(o)->OpCode, &ov) && !EFI_ERROR(TypedValueCompare(&ov, Value, &r)) && r == 0)
      return OptionAt(o);
  }
  return nullptr;
}

namespace {

// The option whose value is v at the list's element width, or null.
PresenterOption* OptionOfElement(PresenterStatement* s, UINT64 v, UINTN width) {
  for (ListLink* o = s->OptionList.ForwardLink; o != &s->OptionList; o = o->ForwardLink) {
    const UINT8* op = OptionAt(o)->OpCode;
    if (OpLength(op) < 6 + width) continue;
    if (ReadSized(op + 6, width) == v) return OptionAt(o);
  }
  return nullptr;
}

// Elements of an ordered list's value, read no further than the containers and the buffer.
UINTN ElementCount(const PresenterStatement* s, UINTN code) {
  UINTN count = OpField8(s->OpCode, 13);
  const UINTN w = WidthOfCode(code);
  if (s->Value.Buffer == nullptr) return 0;
  // The container count may promise more than the buffer holds: 6 containers of two bytes in an
  // 8-byte buffer give 4. The first zero element then ends the list early.
  if (count > s->Value.BufferLength / w) count = s->Value.BufferLength / w;
  UINTN n = 0;
  while (n < count && ElementGet(s->Value.Buffer, code, n) != 0) ++n;
  return n;
}

VOID PopupDraw(PresenterStatement* s, UINTN shownCount, UINTN top, UINTN highlight, UINTN boxLeft, UINTN x,
               UINTN firstRow, UINTN rows) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = ConOut();
  ListLink* o = s->OptionList.ForwardLink;
  for (UINTN i = 0; i < top && o != &s->OptionList; ++i) o = o->ForwardLink;
  for (UINTN r = 0; r < rows; ++r) {
    const UINTN index = top + r;
    const UINTN row = firstRow + r;
    out->SetAttribute(out, 0x17);
    PrintPaddedAt(boxLeft + 1, row, u"", x);
    if (index >= shownCount || o == &s->OptionList) continue;
    CHAR16* text = StringFetch(gEngine.Form->HiiHandle, OpField16(OptionAt(o)->OpCode, 2));
    // Advances before the text is tested, so an option without text leaves its own row blank and
    // does not shift the ones below it.
    o = o->ForwardLink;
    if (text == nullptr) continue;
    // A text longer than the box is cut and ends with "...".
    if (x > 1 && WideLength(text) > x - 1 && x > 5) {
      // In a box with x = 10, a text of more than 9 characters keeps its first 5 and gets three
      // dots, which makes 8.
      text[x - 5] = 0;
      CHAR16* cut = FormatAppend(text, u"...");
      PoolFree(text);
      text = cut;
      if (text == nullptr) continue;
    }
    out->SetAttribute(out, index == highlight ? 0x3F : 0x17);
    PrintStringAt(boxLeft + 2, row, text);
    PoolFree(text);
  }
}

// The list's options in the order of its current value: each element's option moved to the end
// in element order. EFI_NOT_FOUND for an element without option.
EFI_STATUS OrderRestore(PresenterStatement* s, UINTN code) {
  const UINTN n = ElementCount(s, code);
  for (UINTN i = 0; i < n; ++i) {
    PresenterOption* o = OptionOfElement(s, ElementGet(s->Value.Buffer, code, i), WidthOfCode(code));
    if (o == nullptr) return EFI_NOT_FOUND;
    ListUnlink(&o->Link);
    // For elements 2, 1 and options 3, 1, 2 the list becomes 3, 1, 2 and then 3, 2, 1. Options
    // without an element collect in front; SelectionPopup moves the others back to the head when
    // it opens.
    ListInsertTail(&s->OptionList, &o->Link);
  }
  return EFI_SUCCESS;
}

}  // namespace

// Shows the options in a box and waits for Enter or Esc. An ordered list is rearranged directly in
// the statement's OptionList, so Esc has to undo it, and the new value is read off the list
// afterwards. The option list must not be empty, which OptionEdit checks before the call.
EFI_STATUS SelectionPopup(ScreenItem* Item) {
  PresenterStatement* s = Item->Statement;
  const BOOLEAN ordered = s->OpCode[0] == EFI_IFR_ORDERED_LIST_OP;
  const UINT8* firstOp = OptionAt(s->OptionList.ForwardLink)->OpCode;
  // The first option's type sets the element width for the whole list; options too short for that
  // width are never matched.
  const UINTN code = OpField8(firstOp, 5) & 3;
  const UINTN width = WidthOfCode(code);
  UINTN count = 0, highlight = 0;
  for (ListLink* o = s->OptionList.ForwardLink; o != &s->OptionList; o = o->ForwardLink) ++count;
  if (ordered) {
    if (OpField8(firstOp, 5) > EFI_IFR_TYPE_NUM_SIZE_64 || s->Value.Buffer == nullptr) return EFI_INVALID_PARAMETER;
    // The options of the elements first, in element order.
    const UINTN n = ElementCount(s, code);
    // Runs backwards because each option goes to the head: for elements 3, 1 the option of 1 moves
    // first and that of 3 ends up before it.
    for (UINTN i = n; i-- > 0;) {
      PresenterOption* o = OptionOfElement(s, ElementGet(s->Value.Buffer, code, i), width);
      if (o == nullptr) break;
      ListUnlink(&o->Link);
      ListInsertHead(&s->OptionList, &o->Link);
    }
    // Only options that belong to an element are shown and can be moved; the rest stay behind them
    // in the list.
    count = n < count ? n : count;
  } else {
    UINTN i = 0;
    for (ListLink* o = s->OptionList.ForwardLink; o != &s->OptionList; o = o->ForwardLink, ++i) {
      TypedValue ov;
      INTN r = 1;
      if (OptionTyped(OptionAt(o)->OpCode, &ov) && !EFI_ERROR(TypedValueCompare(&ov, &s->Value, &r)) && r == 0) {
        highlight = i;
        break;
      }
    }
  }
  if (count == 0) return EFI_DEVICE_ERROR;

  // The box in the menu area.
  const EngineLayout& g = gEngine.Layout;
  const UINTN left = g.Area.LeftColumn, w = g.Area.RightColumn - left;
  UINTN longest = 0;
  for (ListLink* o = s->OptionList.ForwardLink; o != &s->OptionList; o = o->ForwardLink) {
    CHAR16* t = StringFetch(gEngine.Form->HiiHandle, OpField16(OptionAt(o)->OpCode, 2));
    if (t != nullptr) {
      const UINTN c = TextDisplaySize(t) / 2 - 1;
      if (c > longest) longest = c;
      PoolFree(t);
    }
  }
  UINTN x = longest + 5;
  if (w < x + 7) x = w > 2 ? w - 2 : 1;
  const UINTN boxLeft = (w - 2 - x) / 2 + left, boxRight = boxLeft + x + 1;
  const UINTN space = g.MenuBottom - g.MenuTop - 2;
  UINTN topRow = g.MenuTop, bottomRow = g.MenuBottom - 1;
  // With MenuTop 3 and MenuBottom 21 there are 16 rows inside the borders. Four options then put
  // the top border on row 9 and the bottom one on row 14; more than 16 fill the area and scroll.
  if (count <= space) {
    topRow = g.MenuTop + (space - count) / 2;
    bottomRow = topRow + count + 1;
  }
  const UINTN rows = bottomRow - topRow - 1;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = ConOut();
  const INT32 attribute = out->Mode->Attribute;
  out->SetAttribute(out, 0x17);
  CHAR16* line = static_cast<CHAR16*>(PoolAllocate((x + 3) * sizeof(CHAR16)));
  if (line == nullptr) return EFI_OUT_OF_RESOURCES;
  auto border = [&](UINTN row, CHAR16 a, CHAR16 b) {
    line[0] = a;
    for (UINTN i = 1; i <= x; ++i) line[i] = 0x2500;
    line[x + 1] = b;
    line[x + 2] = 0;
    out->SetAttribute(out, 0x17);
    PrintStringAt(boxLeft, row, line);
  };
  border(topRow, 0x250C, 0x2510);
  for (UINTN r = topRow + 1; r < bottomRow; ++r) {
    PrintCharAt(boxLeft, r, 0x2502);
    PrintCharAt(boxRight, r, 0x2502);
  }
  border(bottomRow, 0x2514, 0x2518);
  PoolFree(line);
  // Opens with the current option visible: highlight 20 in 16 rows gives top 5, which puts it on
  // the last row.
  UINTN top = highlight >= rows ? highlight - rows + 1 : 0;
  // Mode words 1 and 2 (scan up, scan down once) are kept though the key loop sets only 0, 3, 4.
  UINT16 pending = gEngine.EntryMode;
  gEngine.EntryMode = 0;
  for (;;) {
    PopupDraw(s, count, top, highlight, boxLeft, x, topRow + 1, rows);
    EFI_INPUT_KEY key = {};
    if (pending == 1 || pending == 2) {
      key.ScanCode = pending == 1 ? SCAN_UP : SCAN_DOWN;
      pending = 0;
    } else {
      KeyWait(&key);
    }
    if (key.ScanCode == SCAN_UP) {
      if (highlight > 0) --highlight;
      if (highlight < top) top = highlight;
      continue;
    }
    if (key.ScanCode == SCAN_DOWN) {
      if (highlight + 1 < count) ++highlight;
      if (highlight >= top + rows) top = highlight - rows + 1;
      continue;
    }
    if (ordered && (key.UnicodeChar == u'+' || key.UnicodeChar == u'-')) {
      ListLink* at = s->OptionList.ForwardLink;
      for (UINTN i = 0; i < highlight; ++i) at = at->ForwardLink;
      if (key.UnicodeChar == u'+' && highlight > 0) {
        // The highlight moves along with the option, so repeated presses carry the same one
        // through the list. The count check on the other branch keeps it from trading places with
        // an option that is not shown.
        ListSwap(at->BackLink, at);
        --highlight;
        if (highlight < top) top = highlight;
      } else if (key.UnicodeChar == u'-' && highlight + 1 < count) {
        ListSwap(at, at->ForwardLink);
        ++highlight;
        if (highlight >= top + rows) top = highlight - rows + 1;
      }
      continue;
    }
    if (key.ScanCode == SCAN_ESC) {
      out->SetAttribute(out, UINTN(attribute));
      // The swaps changed the statement's own list, so it is put back to the order of the stored
      // value before leaving.
      if (ordered && EFI_ERROR(OrderRestore(s, code))) return EFI_NOT_FOUND;
      return EFI_DEVICE_ERROR;
    }
    if (key.UnicodeChar != u'\r') continue;
    break;
  }
  out->SetAttribute(out, UINTN(attribute));
  PresenterInput* in = gEngine.Input;
  if (ordered) {
    // The new buffer: option values in their new order, bounded like the read.
    UINT8* value = static_cast<UINT8*>(PoolAllocateZeroed(s->Value.BufferLength));
    if (value == nullptr) return EFI_OUT_OF_RESOURCES;
    UINTN limit = OpField8(s->OpCode, 13);
    if (limit > s->Value.BufferLength / width) limit = s->Value.BufferLength / width;
    UINTN n = 0;
    // Options behind the shown ones are left out by the test against count. The buffer starts as
    // zeros, so any unused elements end the list for ElementCount.
    for (ListLink* o = s->OptionList.ForwardLink; o != &s->OptionList && n < limit && n < count; o = o->ForwardLink)
      if (OpLength(OptionAt(o)->OpCode) >= 6 + width) ElementSet(value, code, n++, ReadSized(OptionAt(o)->OpCode + 6, width));
    // An unchanged order is answered like Esc, so no input value is produced for it.
    if (MemCompare(value, s->Value.Buffer, s->Value.BufferLength) == 0) {
      PoolFree(value);
      return EFI_DEVICE_ERROR;
    }
    in->SelectedStatement = s;
    in->InputValue.Type = s->Value.Type;
    in->InputValue.Buffer = value;
    in->InputValue.BufferLength = s->Value.BufferLength;
    return EFI_SUCCESS;
  }
  ListLink* at = s->OptionList.ForwardLink;
  for (UINTN i = 0; i < highlight; ++i) at = at->ForwardLink;
  const UINT8* op = OptionAt(at)->OpCode;
  const UINT8 type = OpField8(op, 5);
  TypedValue ov;
  if (!OptionTyped(op, &ov)) return EFI_DEVICE_ERROR;
  if (type <= EFI_IFR_TYPE_BOOLEAN) {
    // Compares only as many bytes as the option's type has; picking the value already stored ends
    // without input.
    const UINTN n = type == EFI_IFR_TYPE_BOOLEAN ? 1 : WidthOfCode(type);
    if (ReadSized(reinterpret_cast<const UINT8*>(&ov.Value), n) ==
        ReadSized(reinterpret_cast<const UINT8*>(&s->Value.Value), n))
      return EFI_DEVICE_ERROR;
  }
  in->SelectedStatement = s;
  in->InputValue.Type = type;
  // ValueStoreByType writes just the type's width, so the remaining bytes have to be cleared here.
  in->InputValue.Value.u64 = 0;
  ValueStoreByType(&in->InputValue.Value, &ov.Value, type);
  return EFI_SUCCESS;
}

EFI_STATUS OptionEdit(ScreenItem* Item) {
  PresenterStatement* s = Item->Statement;
  switch (s->OpCode[0]) {
    case EFI_IFR_CHECKBOX_OP:
      gEngine.Input->SelectedStatement = s;
      gEngine.Input->InputValue.Type = EFI_IFR_TYPE_BOOLEAN;
      // Any nonzero state counts as checked and turns to 0, so the input is exactly 0 or 1.
      gEngine.Input->InputValue.Value.b = s->Value.Value.b == 0 ? 1 : 0;
      return EFI_SUCCESS;
    case EFI_IFR_NUMERIC_OP:
    case EFI_IFR_DATE_OP:
    case EFI_IFR_TIME_OP:
      return NumericEntry(Item);
    case EFI_IFR_ONE_OF_OP:
    case EFI_IFR_ORDERED_LIST_OP:
      // Also guards SelectionPopup, which reads the first option's opcode before it counts them.
      if (ListIsEmpty(&s->OptionList)) return EFI_SUCCESS;
      return SelectionPopup(Item);
    case EFI_IFR_STRING_OP:
      return StringQuestion(Item);
    case EFI_IFR_PASSWORD_OP:
      return PasswordSequence(Item);
    default:
      return EFI_SUCCESS;
  }
}
