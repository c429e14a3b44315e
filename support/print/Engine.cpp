// The print engine: the main loop over the format, feeding each directive record to its
// converter and everything to the writer.
#include "support/base/Settings.h"
#include "support/base/String.h"
#include "support/print/Print.h"
#include "support/print/internal/Convert.h"

using namespace print_internal;

namespace {

// Literal text runs until one of these; the test is ordered so common letters leave early.
template <class F>
inline bool Special(F c) {
  UINTN v = FormatChar(c);
  return v <= '%' && (v == '%' || v == 0 || v == '\n' || v == '\r');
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
    FormatDirective d;
    if (FormatChar(p[1]) == 's') {
      // A plain "%s", the most common directive: a whole UTF-16 text, nothing to parse or pad.
      d = {Flags & kCallerFlags, 0, 1, 's'};
      const auto* text = reinterpret_cast<const CHAR16*>(UINTN(Args.Next()));
      if (text != nullptr)
        w.PutUntil(text, [](CHAR16 t) { return t == 0; });
      else
        EmitText(w, d, 0, kNullString, ItemLength(kNullString, d));
      p += 2;
      continue;
    }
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
