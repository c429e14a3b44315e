/*
 * Formats a signed 64-bit value as decimal or hex UTF-16 text. DigitsBackward fills an 8-bit
 * scratch array, then the final length is checked against the room before anything is stored, so a
 * failed call leaves Buffer untouched.
 */
#include "support/print/Print.h"
#include "support/print/internal/Convert.h"

namespace {

constexpr UINTN kMaxWidth = 37;
constexpr UINTN kMaxBufferBytes = 2000001;
constexpr UINTN kAllowedFlags = PRINT_LEFT_JUSTIFY | PRINT_COMMA | PRINT_ZERO_PAD | PRINT_HEX;

}  // namespace

EFI_STATUS ValueToWideText(CHAR16* Buffer, UINTN BufferSize, UINTN Flags, INT64 Value, UINTN Width) {
  if (Buffer == nullptr || BufferSize > kMaxBufferBytes || (Flags & ~kAllowedFlags) != 0 ||
      (Flags & (PRINT_COMMA | PRINT_HEX)) == (PRINT_COMMA | PRINT_HEX) || Width > kMaxWidth)
    return EFI_INVALID_PARAMETER;
  // Zero sets no real limit: the longest text, a sign, 19 digits and 6 commas, is 26 characters.
  // Zero padding would fill all 37.
  if (Width == 0) {
    Width = kMaxWidth;
    Flags &= ~PRINT_ZERO_PAD;
  }
  if ((Flags & PRINT_COMMA) != 0) Flags &= ~PRINT_ZERO_PAD;

  bool hex = (Flags & PRINT_HEX) != 0;
  bool negative = !hex && Value < 0;
  // Negating as unsigned also works for the lowest INT64, giving 2^63.
  UINT64 magnitude = negative ? 0 - UINT64(Value) : UINT64(Value);
  CHAR8 digits[24];
  CHAR8* end = digits + sizeof(digits);
  CHAR8* first = print_internal::DigitsBackward(end, magnitude, hex ? 16 : 10);
  UINTN n = UINTN(end - first);
  UINTN commas = (Flags & PRINT_COMMA) != 0 ? (n - 1) / 3 : 0;

  UINTN count = (Flags & PRINT_ZERO_PAD) != 0 ? Width : n + commas + (negative ? 1 : 0);
  if (count > Width) count = Width;
  // BufferSize is in bytes: two per character and two for the terminator.
  if (BufferSize < 2 * count + 2) return EFI_BUFFER_TOO_SMALL;

  // Written into place never past count characters; a longer number keeps its leading part.
  UINTN at = 0;
  if (negative && at < count) Buffer[at++] = u'-';
  if ((Flags & PRINT_ZERO_PAD) != 0) {
    UINTN body = n + commas + (negative ? 1 : 0);
    for (UINTN z = body < count ? count - body : 0; z != 0; --z) Buffer[at++] = u'0';
  }
  for (UINTN i = 0; i < n && at < count; ++i) {
    // For 1234567, commas go before i = 1 and i = 4; a Width of 2 leaves "1,".
    if (commas != 0 && i != 0 && (n - i) % 3 == 0) {
      Buffer[at++] = u',';
      if (at == count) break;
    }
    Buffer[at++] = CHAR16(first[i]);
  }
  Buffer[at] = 0;
  return EFI_SUCCESS;
}
