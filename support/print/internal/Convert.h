// The middle stage of the engine: one converter per kind of directive turns the directive
// record and its argument into text and hands it to the writer through the common padding step.
#pragma once

#include "support/base/String.h"
#include "support/print/internal/Writer.h"

namespace print_internal {

inline constexpr char kHexDigits[] = "0123456789ABCDEF";

// Digits of Value (radix 16, else 10) written backwards from End (exclusive); returns the most
// significant one.
template <class C>
inline C* DigitsBackward(C* End, UINT64 Value, UINTN Radix) {
  C* p = End;
  if (Radix == 16) {
    do {
      *--p = C(kHexDigits[Value & 15]);
      Value >>= 4;
    } while (Value != 0);
  } else {
    do {
      *--p = C('0' + Value % 10);
      Value /= 10;
    } while (Value != 0);
  }
  return p;
}

// Value in hex, exactly Digits digits (upper case), at Out; returns the position after them.
inline CHAR8* HexFixed(CHAR8* Out, UINT64 Value, UINTN Digits) {
  for (UINTN i = Digits; i != 0; --i) {
    Out[i - 1] = kHexDigits[Value & 15];
    Value >>= 4;
  }
  return Out + Digits;
}

// Value in decimal with at least MinDigits digits (zero-filled), as "%0Nd" prints it.
inline CHAR8* DecimalMin(CHAR8* Out, UINT64 Value, UINTN MinDigits) {
  CHAR8 tmp[24];
  CHAR8* first = DigitsBackward(tmp + sizeof(tmp), Value, 10);
  UINTN n = UINTN(tmp + sizeof(tmp) - first);
  for (; n < MinDigits; --MinDigits) *Out++ = '0';
  for (UINTN i = 0; i < n; ++i) *Out++ = first[i];
  return Out;
}

// The common output step for every item but numbers: the text is Length characters of
// Text, which is 8-bit or UTF-16.
template <class Out, class In>
void EmitText(OutputWriter<Out>& W, const FormatDirective& D, UINTN Precision, const In* Text, UINTN Length) {
  if (Precision < Length) Precision = Length;
  bool width = (D.Flags & PRINT_WIDTH) != 0;
  UINTN outer = width && D.Width > Precision ? D.Width - Precision : 0;
  if (outer != 0 && (D.Flags & PRINT_LEFT_JUSTIFY) == 0) W.Repeat(' ', outer);
  if (Precision > Length) W.Repeat(' ', Precision - Length);
  W.Put(Text, Length);
  if (outer != 0 && (D.Flags & PRINT_LEFT_JUSTIFY) != 0) W.Repeat(' ', outer);
}

// The item's text under a given precision: at most the precision, without reading past it.
template <class In>
UINTN ItemLength(const In* Text, const FormatDirective& D) {
  UINTN limit = (D.Flags & PRINT_PRECISION) != 0 ? D.Precision : ~UINTN(0);
  UINTN n = 0;
  while (n < limit && Text[n] != 0) ++n;
  return n;
}

template <class Out>
void ConvertNumber(OutputWriter<Out>& W, FormatDirective D, UINT64 Arg) {
  UINTN flags = D.Flags;
  bool wide = (flags & PRINT_LONG) != 0;
  UINT64 value = wide ? Arg : UINT64(INT64(INT32(UINT32(Arg))));
  CHAR8 sign = 0;
  if ((flags & PRINT_SIGN) != 0) {
    sign = '+';
  } else if ((flags & PRINT_BLANK) != 0) {
    sign = ' ';
  }
  UINTN radix = 16;
  if ((flags & PRINT_HEX) == 0) {
    radix = 10;
    if ((flags & PRINT_COMMA) != 0) {
      flags &= ~PRINT_ZERO_PAD;
      D.Precision = 1;
    }
    if ((flags & PRINT_UNSIGNED) == 0 && INT64(value) < 0) {
      value = 0 - value;
      sign = '-';
    } else if ((flags & PRINT_UNSIGNED) != 0 && !wide) {
      value &= 0xFFFFFFFFu;
    }
  } else {
    flags &= ~PRINT_COMMA;
    if (!wide) value &= 0xFFFFFFFFu;
  }

  CHAR8 scratch[PRINT_SCRATCH_SIZE];
  CHAR8* end = scratch + sizeof(scratch);
  CHAR8* first = end;
  if (value != 0 || D.Precision != 0) first = DigitsBackward(end, value, radix);
  UINTN digits = UINTN(end - first);
  UINTN commas = (flags & PRINT_COMMA) != 0 && digits != 0 ? (digits - 1) / 3 : 0;
  UINTN length = digits + commas;
  UINTN precision = D.Precision;
  if (sign != 0) {
    ++length;
    precision = SaturatingAdd(precision, 1);
  }
  if ((flags & (PRINT_ZERO_PAD | PRINT_WIDTH | PRINT_LEFT_JUSTIFY | PRINT_PRECISION)) == (PRINT_ZERO_PAD | PRINT_WIDTH))
    precision = D.Width;
  if (precision < length) precision = length;

  bool width = (flags & PRINT_WIDTH) != 0;
  UINTN outer = width && D.Width > precision ? D.Width - precision : 0;
  if (outer != 0 && (flags & PRINT_LEFT_JUSTIFY) == 0) W.Repeat(' ', outer);
  if (sign != 0) W.PutChar(UINTN(sign));
  if (precision > length) W.Repeat('0', precision - length);
  if (commas == 0) {
    W.Put(first, digits);
  } else {
    // A "," after every third digit counted from the right, never after the last one.
    UINTN lead = digits - commas * 3;
    W.Put(first, lead);
    for (const CHAR8* p = first + lead; p != end; p += 3) {
      W.PutChar(',');
      W.Put(p, 3);
    }
  }
  if (outer != 0 && (flags & PRINT_LEFT_JUSTIFY) != 0) W.Repeat(' ', outer);
}

// "%g": Data1-Data2-Data3-Data4[0..1]-Data4[2..7], upper case. Returns the text's end.
inline CHAR8* GuidText(CHAR8* Out, const EFI_GUID* Guid) {
  EFI_GUID g;
  __builtin_memcpy(&g, Guid, sizeof(g));  // the argument need not be aligned
  Out = HexFixed(Out, g.Data1, 8);
  *Out++ = '-';
  Out = HexFixed(Out, g.Data2, 4);
  *Out++ = '-';
  Out = HexFixed(Out, g.Data3, 4);
  *Out++ = '-';
  for (UINTN i = 0; i < 8; ++i) {
    if (i == 2) *Out++ = '-';
    Out = HexFixed(Out, g.Data4[i], 2);
  }
  *Out = 0;
  return Out;
}

// "%t": "MM/DD/YYYY  HH:MM".
inline CHAR8* TimeText(CHAR8* Out, const EFI_TIME* Time) {
  EFI_TIME t;
  __builtin_memcpy(&t, Time, sizeof(t));
  Out = DecimalMin(Out, t.Month, 2);
  *Out++ = '/';
  Out = DecimalMin(Out, t.Day, 2);
  *Out++ = '/';
  Out = DecimalMin(Out, t.Year, 4);
  *Out++ = ' ';
  *Out++ = ' ';
  Out = DecimalMin(Out, t.Hour, 2);
  *Out++ = ':';
  Out = DecimalMin(Out, t.Minute, 2);
  *Out = 0;
  return Out;
}

// "%r": the status name, else "%08X" of the value's low 32 bits.
inline const CHAR8* StatusItem(CHAR8* Scratch, EFI_STATUS Status) {
  const CHAR8* name = StatusText(Status);
  if (name != nullptr) return name;
  HexFixed(Scratch, Status & 0xFFFFFFFFu, 8)[0] = 0;
  return Scratch;
}

inline constexpr CHAR8 kNullString[] = "<null string>";
inline constexpr CHAR8 kNullGuid[] = "<null guid>";
inline constexpr CHAR8 kNullTime[] = "<null time>";

// Converts one directive; returns where the format goes on (line ends consume one or two
// characters of it).
template <class F, class Out>
const F* ConvertDirective(OutputWriter<Out>& W, FormatDirective& D, PrintArgs& Args, const F* TypeAt, const F* Next) {
  CHAR8 scratch[PRINT_SCRATCH_SIZE];
  switch (D.Type) {
    case 0:
      return Next;
    case 'd':
      ConvertNumber(W, D, Args.Next());
      return Next;
    case 'u':
      D.Flags |= PRINT_UNSIGNED;
      ConvertNumber(W, D, Args.Next());
      return Next;
    case 'X':
      D.Flags |= PRINT_ZERO_PAD;
      [[fallthrough]];
    case 'x':
      D.Flags |= PRINT_HEX;
      ConvertNumber(W, D, Args.Next());
      return Next;
    case 'p':
      D.Flags = (D.Flags & ~(PRINT_SIGN | PRINT_BLANK)) | PRINT_HEX | PRINT_ZERO_PAD | PRINT_LONG;
      ConvertNumber(W, D, Args.Next());
      return Next;
    case 's':
    case 'S':
    case 'a': {
      UINTN precision = (D.Flags & PRINT_PRECISION) != 0 ? D.Precision : 0;
      const VOID* text = reinterpret_cast<const VOID*>(UINTN(Args.Next()));
      if (text == nullptr) {
        EmitText(W, D, precision, kNullString, ItemLength(kNullString, D));
      } else if (D.Type == 'a') {
        auto* t = static_cast<const CHAR8*>(text);
        if ((D.Flags & (PRINT_WIDTH | PRINT_PRECISION)) == 0)
          W.PutUntil(t, [](CHAR8 c) { return c == 0; });  // no padding: nothing to measure
        else
          EmitText(W, D, precision, t, ItemLength(t, D));
      } else {
        auto* t = static_cast<const CHAR16*>(text);
        if ((D.Flags & (PRINT_WIDTH | PRINT_PRECISION)) == 0)
          W.PutUntil(t, [](CHAR16 c) { return c == 0; });
        else
          EmitText(W, D, precision, t, ItemLength(t, D));
      }
      return Next;
    }
    case 'c': {
      CHAR16 c[2] = {CHAR16(Args.Next() & 0xFFFF), 0};
      EmitText(W, D, D.Precision, c, ItemLength(c, D));
      return Next;
    }
    case 'g':
    case 't':
    case 'r': {
      UINT64 arg = Args.Next();
      const CHAR8* text = scratch;
      if (D.Type == 'r') {
        text = StatusItem(scratch, arg);
      } else if (arg == 0) {
        text = D.Type == 'g' ? kNullGuid : kNullTime;
      } else if (D.Type == 'g') {
        GuidText(scratch, reinterpret_cast<const EFI_GUID*>(UINTN(arg)));
      } else {
        TimeText(scratch, reinterpret_cast<const EFI_TIME*>(UINTN(arg)));
      }
      EmitText(W, D, D.Precision, text, ItemLength(text, D));
      return Next;
    }
    case '\r':
      if (FormatChar(TypeAt[1]) == '\n') {
        W.Put("\r\n", 2);
        return TypeAt + 2;
      }
      W.PutChar('\r');
      return Next;
    case '\n':
      W.Put("\r\n", 2);
      return FormatChar(TypeAt[1]) == '\r' ? TypeAt + 2 : Next;
    default: {
      CHAR16 c[2] = {CHAR16(D.Type), 0};
      EmitText(W, D, D.Precision, c, ItemLength(c, D));
      return Next;
    }
  }
}

}  // namespace print_internal
