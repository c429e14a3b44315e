// The first stage of the engine: one "%..." directive parsed into a record.
#pragma once

#include "support/print/Print.h"

namespace print_internal {

inline constexpr UINTN kCallerFlags = PRINT_WIDE_OUTPUT | PRINT_WIDE_FORMAT | PRINT_COUNT_ONLY;

struct FormatDirective {
  UINTN Flags;      // caller bits plus this directive's own
  UINTN Width;      // meaningful with PRINT_WIDTH
  UINTN Precision;  // starts at 1; given with PRINT_PRECISION
  UINTN Type;       // the type character, 0 for the format's terminator
};

inline UINTN SaturatingAdd(UINTN a, UINTN b) { return a + b < a ? ~UINTN(0) : a + b; }

// Format characters as unsigned values: an 8-bit format is bytes, a UTF-16 one 16-bit units.
inline UINTN FormatChar(CHAR8 c) { return UINT8(c); }
inline UINTN FormatChar(CHAR16 c) { return UINT16(c); }

// Parses the directive whose "%" lies just before Text; returns where the format goes on.
// "*" values come from Args in the order they appear.
template <class F>
const F* ParseDirective(const F* Text, UINTN CallerFlags, PrintArgs& Args, FormatDirective& D) {
  D.Flags = CallerFlags & kCallerFlags;
  D.Width = 0;
  D.Precision = 1;
  for (;;) {
    UINTN c = FormatChar(*Text);
    switch (c) {
      case '-': D.Flags |= PRINT_LEFT_JUSTIFY; break;
      case '+': D.Flags |= PRINT_SIGN; break;
      case ' ': D.Flags |= PRINT_BLANK; break;
      case ',': D.Flags |= PRINT_COMMA; break;
      case 'l':
      case 'L': D.Flags |= PRINT_LONG; break;
      case '.': D.Flags |= PRINT_PRECISION; break;
      case '*':
        if ((D.Flags & PRINT_PRECISION) != 0) {
          D.Precision = Args.Next();
        } else {
          D.Width = Args.Next();
          D.Flags |= PRINT_WIDTH;
        }
        break;
      default:
        if (c >= '0' && c <= '9') {
          if (c == '0' && (D.Flags & PRINT_PRECISION) == 0) D.Flags |= PRINT_ZERO_PAD;
          UINTN n = 0;
          for (; FormatChar(*Text) >= '0' && FormatChar(*Text) <= '9'; ++Text) {
            UINTN digit = FormatChar(*Text) - '0';
            n = n > (~UINTN(0) - digit) / 10 ? ~UINTN(0) : n * 10 + digit;
          }
          if ((D.Flags & PRINT_PRECISION) != 0) {
            D.Precision = n;
          } else {
            D.Width = n;
            D.Flags |= PRINT_WIDTH;
          }
          continue;  // Text already stands on the next character
        }
        D.Type = c;
        // The terminator ends the format too, so the position stays on it.
        return c == 0 ? Text : Text + 1;
    }
    ++Text;
  }
}

}  // namespace print_internal
