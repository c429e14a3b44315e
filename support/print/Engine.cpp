// The print engine: the main loop over the format, feeding each directive record to its
// converter and everything to the writer.
#include "support/base/Settings.h"
#include "support/base/String.h"
#include "support/print/Print.h"
#include "support/print/internal/Convert.h"
#include "support/print/internal/Program.h"

using namespace print_internal;

namespace {

// Literal text runs until one of these; the test is ordered so common letters leave early.
template <class F>
inline bool Special(F c) {
  UINTN v = FormatChar(c);
  return v <= '%' && (v == '%' || v == 0 || v == '\n' || v == '\r');
}

// A plain "%s" in the main loop: a whole UTF-16 text, nothing to parse or pad.
template <class Out>
inline void PlainText(OutputWriter<Out>& W, UINTN Flags, PrintArgs& Args) {
  const auto* text = reinterpret_cast<const CHAR16*>(UINTN(Args.Next()));
  if (text != nullptr) {
    W.PutUntil(text, [](CHAR16 t) { return t == 0; });
  } else {
    FormatDirective d = {Flags & kCallerFlags, 0, 1, 's'};
    EmitText(W, d, 0, kNullString, ItemLength(kNullString, d));
  }
}

// A number step (kStepNumber or kStepHex) through the writer: what ConvertNumber prints of it,
// by a shorter way.
inline void PlainNumber(OutputWriter<CHAR16>& W, const ProgramStep& S, UINT64 Arg) {
  UINTN flags = S.D.Flags;
  UINT64 value = Arg;
  if ((flags & PRINT_LONG) == 0) {
    if ((flags & (PRINT_HEX | PRINT_UNSIGNED)) == 0 && INT32(UINT32(Arg)) < 0) {
      ConvertNumber(W, S.D, Arg);  // a sign to place
      return;
    }
    value &= 0xFFFFFFFFu;
  } else if ((flags & (PRINT_HEX | PRINT_UNSIGNED)) == 0 && INT64(value) < 0) {
    ConvertNumber(W, S.D, Arg);
    return;
  }
  CHAR16 digits[kNumberWidthMax];
  CHAR16* end = digits + kNumberWidthMax;
  CHAR16* first = DigitsBackward(end, value, (S.Reserved & kNumberHex) != 0 ? 16 : 10);
  UINTN n = UINTN(end - first);
  if ((flags & PRINT_WIDTH) != 0 && S.D.Width > n) W.Repeat((flags & PRINT_ZERO_PAD) != 0 ? '0' : ' ', S.D.Width - n);
  W.Put(first, n);
}

// Walks Format as Run does; writes the steps and the literal text when they are given.
// Returns FALSE for a format with a "*".
bool Compile(const CHAR16* Format, ProgramStep* Steps, CHAR16* Literal, UINTN& StepCount, UINTN& LiteralCount) {
  static const UINT64 kNoSlots[1] = {0};
  PrintArgs none(kNoSlots, 0);
  UINTN steps = 0, n = 0, start = 0;
  auto put = [&](CHAR16 c) {
    if (Literal != nullptr) Literal[n] = c;
    ++n;
  };
  auto step = [&](UINT32 Kind, const FormatDirective* D) {
    if (Steps != nullptr) {
      Steps[steps] = ProgramStep{};
      Steps[steps].LiteralAt = UINT32(start);
      Steps[steps].LiteralBytes = UINT32(n - start);
      Steps[steps].Kind = Kind;
      if (D != nullptr) Steps[steps].D = *D;
    }
    ++steps;
    start = n;
  };
  const CHAR16* p = Format;
  for (;;) {
    UINTN c = FormatChar(*p);
    if (c == 0) break;
    if (c != '%') {
      UINTN after = FormatChar(p[1]);
      if (c == '\n' || (c == '\r' && after == '\n')) {
        put(u'\r');
        put(u'\n');
        p += (c == '\n' ? after == '\r' : after == '\n') ? 2 : 1;
      } else {
        put(*p++);
      }
      continue;
    }
    if (FormatChar(p[1]) == 's') {
      step(kStepText, nullptr);
      p += 2;
      continue;
    }
    FormatDirective d;
    const CHAR16* next = ParseDirective(p + 1, kProgramFlags, none, d);
    for (const CHAR16* q = p + 1; q != next; ++q)
      if (*q == u'*') return false;
    const CHAR16* typeAt = next - 1;
    if (d.Type == 0) break;
    if (d.Type == '\r') {
      put(u'\r');
      if (FormatChar(typeAt[1]) == '\n') {
        put(u'\n');
        next = typeAt + 2;
      }
    } else if (d.Type == '\n') {
      put(u'\r');
      put(u'\n');
      if (FormatChar(typeAt[1]) == '\r') next = typeAt + 2;
    } else if ((d.Type == 'd' || d.Type == 'u' || d.Type == 'x' || d.Type == 'X') &&
               (d.Flags & (PRINT_LEFT_JUSTIFY | PRINT_SIGN | PRINT_BLANK | PRINT_COMMA | PRINT_PRECISION)) == 0 &&
               d.Width <= kNumberWidthMax) {
      if (d.Type == 'u') d.Flags |= PRINT_UNSIGNED;
      if (d.Type == 'X') d.Flags |= PRINT_ZERO_PAD;
      if (d.Type == 'x' || d.Type == 'X') d.Flags |= PRINT_HEX;
      step((d.Flags & PRINT_HEX) != 0 ? kStepHex : kStepNumber, &d);
      if (Steps != nullptr) {
        ProgramStep& s = Steps[steps - 1];
        UINT32 facts = (d.Flags & PRINT_HEX) != 0 ? kNumberHex : 0;
        if ((d.Flags & (PRINT_HEX | PRINT_UNSIGNED)) == 0) facts |= kNumberSigned;
        if ((d.Flags & PRINT_LONG) != 0) facts |= kNumberLong;
        UINT32 fill = (d.Flags & PRINT_ZERO_PAD) != 0 ? u'0' : u' ';
        s.Reserved = facts | (fill << kNumberFillShift);
        s.ValueMask = (facts & kNumberLong) != 0 ? ~UINT64(0) : 0xFFFFFFFFu;
        s.SignBit = (facts & kNumberSigned) == 0 ? 0 : (facts & kNumberLong) != 0 ? UINT64(1) << 63 : UINT64(1) << 31;
        s.Fill4 = UINT64(fill) * 0x0001000100010001u;
        UINTN width = s.D.Width;  // 0 without a width
        if ((facts & kNumberHex) == 0 && width <= 4) {
          s.OneDigitBelow = 10;
          s.OneDigitBytes = (width > 1 ? width : 1) * sizeof(CHAR16);
        }
      }
    } else if (d.Type == 'c' && (d.Flags & PRINT_PRECISION) == 0 && ((d.Flags & PRINT_WIDTH) == 0 || d.Width <= 1)) {
      step(kStepChar, &d);
    } else {
      step(kStepDirective, &d);
      // The literal characters ("%%", "%z", "%5%") take no argument; every other type one.
      static const CHAR8 kTakesArgument[] = "duxXpsSacgtr";
      bool takes = false;
      for (const CHAR8* t = kTakesArgument; *t != 0; ++t) takes = takes || d.Type == UINTN(UINT8(*t));
      if (Steps != nullptr && takes) Steps[steps - 1].Reserved = kDirectiveReadsArgument;
    }
    p = next;
  }
  step(kStepEnd, nullptr);
  StepCount = steps;
  LiteralCount = n;
  return true;
}

template <class F, class Out>
UINTN Run(const F* Format, UINTN Flags, PrintArgs& Args, UINTN Size, Out* Buffer) {
  OutputWriter<Out> w(Buffer, Size, (Flags & PRINT_COUNT_ONLY) != 0);
  const F* p = Format;
  while (!w.Full()) {
    p = w.PutUntil(p, [](F c) { return Special(c); });
    if (w.Full()) break;
    UINTN c = FormatChar(*p);
    if (c == 0) break;
    if (c != '%') {
      // A line end outside a directive follows the same rule as "%" and a line end: "\r\n",
      // "\n" and "\n\r" give "\r\n", a lone "\r" stays.
      UINTN after = FormatChar(p[1]);
      if (c == '\n' || after == '\n') {
        w.Put("\r\n", 2);
        p += (c == '\n' ? after == '\r' : after == '\n') ? 2 : 1;
      } else {
        w.PutChar('\r');
        ++p;
      }
      continue;
    }
    if (FormatChar(p[1]) == 's') {
      PlainText(w, Flags, Args);  // the most common directive
      p += 2;
      continue;
    }
    FormatDirective d;
    const F* next = ParseDirective(p + 1, Flags, Args, d);
    p = ConvertDirective(w, d, Args, next - 1, next);
  }
  return w.Finish();
}

// The 8-bit limit of this deliverable; 0 in the settings means none.
inline UINTN AsciiLimit() {
  UINTN limit = gSupportSettings.AsciiLengthLimit;
  return limit == 0 ? ~UINTN(0) - 1 : limit;
}

}  // namespace

UINTN PrintFormatEngine(const VOID* Format, UINTN Flags, PrintArgs& Args, UINTN BufferSize, VOID* Buffer) {
  bool counting = (Flags & PRINT_COUNT_ONLY) != 0;
  bool wideFormat = (Flags & PRINT_WIDE_FORMAT) != 0;
  bool wideOutput = (Flags & PRINT_WIDE_OUTPUT) != 0;
  if (Format == nullptr) return 0;
  if (!counting && (BufferSize == 0 || Buffer == nullptr)) return 0;
  if (BufferSize > (wideOutput ? StringLengthLimit : AsciiLimit())) return 0;
  if (wideFormat) {
    if (WideLengthBounded(static_cast<const CHAR16*>(Format), StringLengthLimit + 1) > StringLengthLimit) return 0;
  } else {
    UINTN limit = AsciiLimit();
    if (AsciiLengthBounded(static_cast<const CHAR8*>(Format), limit + 1) > limit) return 0;
  }
  if (wideFormat) {
    auto* f = static_cast<const CHAR16*>(Format);
    return wideOutput ? Run(f, Flags, Args, BufferSize, static_cast<CHAR16*>(Buffer))
                      : Run(f, Flags, Args, BufferSize, static_cast<CHAR8*>(Buffer));
  }
  auto* f = static_cast<const CHAR8*>(Format);
  return wideOutput ? Run(f, Flags, Args, BufferSize, static_cast<CHAR16*>(Buffer))
                    : Run(f, Flags, Args, BufferSize, static_cast<CHAR8*>(Buffer));
}

UINTN PrintWideFormatShort(const CHAR16* Format, PrintArgs& Args, UINTN BufferSize, CHAR16* Buffer) {
  if (Format == nullptr || BufferSize == 0 || Buffer == nullptr || BufferSize > StringLengthLimit) return 0;
  return Run(Format, PRINT_WIDE_FORMAT | PRINT_WIDE_OUTPUT, Args, BufferSize, Buffer);
}

UINTN EFIAPI PrintFormatNested(CHAR8* Scratch, const CHAR8* Format, ...) {
  PrintVaList list;
  PRINT_VA_START(list, Format);
  PrintArgs args(list);
  UINTN n = PrintFormatEngine(Format, 0, args, PRINT_SCRATCH_SIZE, Scratch);
  PRINT_VA_END(list);
  return n;
}

CHAR8* ValueToDigitsReversed(CHAR8* Scratch, UINT64 Value, UINTN Radix) {
  CHAR8* p = Scratch;
  *p = 0;
  do {
    *++p = kHexDigits[Value % Radix];
    Value /= Radix;
  } while (Value != 0);
  return p;
}

UINT8* OutputRepeatChar(UINT8* Position, UINT8* End, UINTN Character, INTN Count, UINTN CharSize) {
  for (; Count > 0 && Position < End; --Count) {
    *Position++ = UINT8(Character);
    if (CharSize == 2 && Position < End) *Position++ = UINT8(Character >> 8);
  }
  return Position;
}

UINTN PrintProgramSize(const CHAR16* Format) {
  if (Format == nullptr || WideLengthBounded(Format, StringLengthLimit + 1) > StringLengthLimit) return 0;
  UINTN steps = 0, literal = 0;
  if (!Compile(Format, nullptr, nullptr, steps, literal)) return 0;
  return sizeof(ProgramHeader) + steps * sizeof(ProgramStep) + literal * sizeof(CHAR16) + kProgramSlack;
}

void PrintProgramMake(const CHAR16* Format, VOID* Program) {
  UINTN steps = 0, literal = 0;
  Compile(Format, nullptr, nullptr, steps, literal);
  auto* header = static_cast<ProgramHeader*>(Program);
  header->Steps = steps;
  header->LiteralOffset = sizeof(ProgramHeader) + steps * sizeof(ProgramStep);
  auto* bytes = static_cast<UINT8*>(Program);
  auto* first = static_cast<ProgramStep*>(static_cast<VOID*>(bytes + sizeof(ProgramHeader)));
  Compile(Format, first, static_cast<CHAR16*>(static_cast<VOID*>(bytes + header->LiteralOffset)), steps, literal);
  for (UINTN i = 0; i < kProgramSlack; ++i) bytes[header->LiteralOffset + literal * sizeof(CHAR16) + i] = 0;
  // The runs as the runner takes them: where their bytes lie in the program, and how many.
  for (ProgramStep* s = first; s != first + steps; ++s) {
    s->Literal = bytes + header->LiteralOffset + s->LiteralAt * sizeof(CHAR16);
    s->LiteralBytes = UINT32(s->LiteralBytes * sizeof(CHAR16));
    for (UINTN i = 0; i < sizeof(s->RunStart); ++i) s->RunStart[i] = s->Literal[i];
  }
  // What the line may need past each text, from its end back: the runs and what the numbers and
  // characters write in place, the last run's moves past it, and each later text's first block
  // (which the listing runner writes untested: a text that ends as late as its stop allows
  // leaves the next one's first block that room). A rarer directive is never written in place.
  UINTN after = kProgramSlack;
  for (ProgramStep* s = first + steps; s != first;) {
    --s;
    if (s->Kind == kStepText) {
      s->Reserved = UINT32(after + kTextBlockBytes);
      s->TextReserve = s->Reserved;
      after += kTextBlockBytes;
    }
    if (s->Kind == kStepNumber || s->Kind == kStepHex) after += kNumberReserveBytes;
    if (s->Kind == kStepChar) after += sizeof(CHAR16);
    after += s->LiteralBytes;
  }
  header->Reserve = after + kTextBlockBytes;  // so that no text's stop lies before the buffer
  if (steps >= 2 && first[steps - 2].Kind == kStepText && first[steps - 1].LiteralBytes <= 16) {
    first[steps - 2].Kind = kStepTextLast;
    // The end's run is the last, followed by the slack: its 16 bytes are the run, then zeros.
    for (UINTN i = 0; i < 16; ++i) first[steps - 2].EndRun[i] = first[steps - 1].Literal[i];
    first[steps - 2].EndBytes = first[steps - 1].LiteralBytes;
  }
}

UINTN EFIAPI PrintProgramRun(const VOID* Program, PrintArgs& Args, UINTN BufferSize, CHAR16* Buffer) {
  if (Program == nullptr || BufferSize == 0 || Buffer == nullptr || BufferSize > StringLengthLimit) return 0;
  return RunProgram(Program, Args, BufferSize, Buffer);
}

namespace print_internal {

CHAR16* EFIAPI RunNumberStep(CHAR16* P, CHAR16* End, const ProgramStep& S, UINT64 Arg) {
  OutputWriter<CHAR16> w(P, End);
  PlainNumber(w, S, Arg);
  return w.Position();
}

CHAR16* EFIAPI RunNullText(CHAR16* P, CHAR16* End) {
  OutputWriter<CHAR16> w(P, End);
  FormatDirective d = {kProgramFlags, 0, 1, 's'};
  EmitText(w, d, 0, kNullString, ItemLength(kNullString, d));
  return w.Position();
}

CHAR16* EFIAPI RunDirectiveStep(CHAR16* P, CHAR16* End, const ProgramStep& S, UINT64 Arg) {
  static const CHAR16 kNoFormat[2] = {0, 0};
  OutputWriter<CHAR16> w(P, End);
  FormatDirective d = S.D;
  PrintArgs args(&Arg, 1);  // the one argument the runner read for it, if any
  ConvertDirective(w, d, args, kNoFormat, kNoFormat + 1);
  return w.Position();
}

}  // namespace print_internal
