/*
 * Measures, compares, searches, copies and converts NUL-terminated 16-bit and 8-bit text. The
 * bounded copies, appends and number parsers are templates; the public routines over them pick the
 * character types and the limit, StringLengthLimit for wide text and the settings value for 8-bit
 * text. CopyBounded and AppendBounded check their arguments and measure the text before the first
 * store, so a refused call leaves the destination as it was. The routines without a bound leave
 * terminated text and enough room to the caller.
 */
#include "support/base/String.h"

#include "support/base/Memory.h"
#include "support/base/Settings.h"

namespace {

// The 8-bit limit of this deliverable; 0 in the settings means none.
inline UINTN AsciiLimit() {
  // No limit becomes one less than the largest value, because LongerThan loops while i <= Limit,
  // and with ~0 that condition could never turn false.
  UINTN limit = gSupportSettings.AsciiLengthLimit;
  return limit == 0 ? ~UINTN(0) - 1 : limit;
}

// True when Text holds more than Limit characters, reading at most Limit + 1 of them.
template <class Char>
bool LongerThan(const Char* Text, UINTN Limit) {
  for (UINTN i = 0; i <= Limit; ++i)
    if (Text[i] == 0) return false;
  return true;
}

template <class Char>
UINTN LengthBounded(const Char* Text, UINTN Limit) {
  if (Text == nullptr) return 0;
  // n never exceeds Limit, so Limit - n cannot wrap. With Limit 10 the stepped loop covers 8
  // characters and the last loop at most 2.
  UINTN n = 0;
  // Four characters to one test of the bound; nothing after the terminator is read.
  for (; Limit - n >= 4; n += 4) {
    if (Text[n] == 0) return n;
    if (Text[n + 1] == 0) return n + 1;
    if (Text[n + 2] == 0) return n + 2;
    if (Text[n + 3] == 0) return n + 3;
  }
  while (n < Limit && Text[n] != 0) ++n;
  return n;
}

// 8-bit characters widen as Latin-1 (zero-extended); same-size characters copy as they are.
template <class Dst, class Src>
inline Dst Widen(Src c) {
  // Through UINT8 first, since a signed 8-bit 0xE9 would otherwise sign-extend to 0xFFE9.
  if constexpr (sizeof(Src) == 1) return Dst(UINT8(c));
  else return Dst(c);
}

inline bool IsBlank(UINTN c) { return c == ' ' || c == '\t'; }

// Shared by the bounded copy routines. Count limits the characters taken from the source
// (~0 for none); the source is never read beyond min(Count, DestinationSize) characters.
template <class Dst, class Src>
EFI_STATUS CopyBounded(Dst* Destination, UINTN DestinationSize, const Src* Source, UINTN Count, UINTN Limit) {
  if (DestinationSize == 0 || DestinationSize > Limit || Source == nullptr || Destination == nullptr)
    return EFI_INVALID_PARAMETER;
  // A length equal to DestinationSize means no terminator turned up and no place is left for one.
  // Size 4 with Count 3 on "hello" scans 3 characters and fits; Count 4 fills all four places and
  // is refused.
  UINTN scan = Count < DestinationSize ? Count : DestinationSize;
  UINTN length = LengthBounded(Source, scan);
  if (length == DestinationSize) return EFI_BUFFER_TOO_SMALL;
  if (ByteRangesOverlap(Destination, DestinationSize * sizeof(Dst), Source, (length + 1) * sizeof(Src)))
    return EFI_ACCESS_DENIED;
  for (UINTN i = 0; i < length; ++i) Destination[i] = Widen<Dst>(Source[i]);
  Destination[length] = 0;
  return EFI_SUCCESS;
}

// Appends by finding the terminator of the existing text and copying over it. Size 6 holding "ab"
// leaves room 4, enough for "cde" and its terminator; size 5 leaves room 3, which equals the
// length and is refused.
template <class Char>
EFI_STATUS AppendBounded(Char* Destination, UINTN DestinationSize, const Char* Source, UINTN Count, UINTN Limit) {
  if (DestinationSize == 0 || DestinationSize > Limit || Source == nullptr || Destination == nullptr)
    return EFI_INVALID_PARAMETER;
  UINTN used = LengthBounded(Destination, DestinationSize);
  UINTN room = DestinationSize - used;
  // No terminator within the size, so there is no known end to append at.
  if (room == 0) return EFI_BAD_BUFFER_SIZE;
  UINTN scan = Count < room ? Count : room;
  UINTN length = LengthBounded(Source, scan);
  if (length == room) return EFI_BUFFER_TOO_SMALL;
  if (ByteRangesOverlap(Destination, DestinationSize * sizeof(Char), Source, (length + 1) * sizeof(Char)))
    return EFI_ACCESS_DENIED;
  for (UINTN i = 0; i < length; ++i) Destination[used + i] = Source[i];
  Destination[used + length] = 0;
  return EFI_SUCCESS;
}

template <class Char>
EFI_STATUS DecimalToUint64(const Char* Text, const Char** End, UINT64* Value, UINTN Limit) {
  if (End != nullptr) *End = Text;
  if (Text == nullptr || Value == nullptr || LongerThan(Text, Limit)) return EFI_INVALID_PARAMETER;
  while (IsBlank(UINTN(*Text))) ++Text;
  while (*Text == '0') ++Text;
  UINT64 value = 0;
  EFI_STATUS status = EFI_SUCCESS;
  for (; *Text >= '0' && *Text <= '9'; ++Text) {
    UINT64 digit = UINT64(*Text - '0');
    // Tests before multiplying, as the product itself could wrap. At 1844674407370955161 a next
    // digit 5 gives exactly the largest value and passes, while 6 lowers the quotient to
    // 1844674407370955160 and is refused. The break leaves Text on the digit that did not fit.
    if (value > (~UINT64(0) - digit) / 10) {
      value = ~UINT64(0);
      status = EFI_UNSUPPORTED;
      break;
    }
    value = value * 10 + digit;
  }
  *Value = value;
  if (End != nullptr) *End = Text;
  return status;
}

template <class Char>
EFI_STATUS HexToUint64(const Char* Text, const Char** End, UINT64* Value, UINTN Limit) {
  if (End != nullptr) *End = Text;
  if (Text == nullptr || Value == nullptr || LongerThan(Text, Limit)) return EFI_INVALID_PARAMETER;
  while (IsBlank(UINTN(*Text))) ++Text;
  // Remembers whether a zero was passed, which is what makes a following x a prefix: "00x1F"
  // parses as 0x1F, but "x12" gives 0 with End at the x.
  bool zeros = false;
  while (*Text == '0') {
    ++Text;
    zeros = true;
  }
  UINT64 value = 0;
  EFI_STATUS status = EFI_SUCCESS;
  if (*Text == 'x' || *Text == 'X') {
    // A prefix only when a "0" came just before; never looks before the text.
    if (!zeros) {
      *Value = 0;
      if (End != nullptr) *End = Text;
      return EFI_SUCCESS;
    }
    ++Text;
  }
  for (; IsHexDigitChar(CHAR16(UINT16(*Text))); ++Text) {
    UINT64 digit = HexDigitValue(CHAR16(UINT16(*Text)));
    // For any hex digit the right side is 0x0FFFFFFFFFFFFFFF, so this asks whether the top four
    // bits are in use and would be shifted out; a seventeenth significant digit trips it.
    if (value > (~digit >> 4)) {
      value = ~UINT64(0);
      status = EFI_UNSUPPORTED;
      break;
    }
    value = (value << 4) | digit;
  }
  *Value = value;
  if (End != nullptr) *End = Text;
  return status;
}

}  // namespace

UINTN WideLength(const CHAR16* Text) {
  // Four characters a step, each read only once the ones before it are not the end.
  for (const CHAR16* c = Text;; c += 4) {
    if (c[0] == 0) return static_cast<UINTN>(c - Text);
    if (c[1] == 0) return static_cast<UINTN>(c - Text) + 1;
    if (c[2] == 0) return static_cast<UINTN>(c - Text) + 2;
    if (c[3] == 0) return static_cast<UINTN>(c - Text) + 3;
  }
}

UINTN WideSizeBytes(const CHAR16* Text) { return 2 * WideLength(Text) + 2; }

UINTN WideLengthBounded(const CHAR16* Text, UINTN Limit) { return LengthBounded(Text, Limit); }

UINTN AsciiLength(const CHAR8* Text) {
  UINTN n = 0;
  while (Text[n] != 0) ++n;
  return n;
}

UINTN AsciiLengthBounded(const CHAR8* Text, UINTN Limit) { return LengthBounded(Text, Limit); }

UINTN AsciiLengthBoundedRaw(const CHAR8* Text, UINTN Limit) {
  UINTN n = 0;
  while (n < Limit && Text[n] != 0) ++n;
  return n;
}

UINTN AsciiSizeBytes(const CHAR8* Text) { return AsciiLength(Text) + 1; }

INTN WideCompare(const CHAR16* A, const CHAR16* B) {
  while (*A != 0 && *A == *B) {
    ++A;
    ++B;
  }
  return INTN(UINT16(*A)) - INTN(UINT16(*B));
}

// The loop stops with one character still to compare, which the return does; Count 0 would
// therefore compare a character too, so WideCompareN answers that case itself.
INTN WideCompareNRaw(const CHAR16* A, const CHAR16* B, UINTN Count) {
  while (Count > 1 && *A != 0 && *A == *B) {
    ++A;
    ++B;
    --Count;
  }
  return INTN(UINT16(*A)) - INTN(UINT16(*B));
}

INTN WideCompareN(const CHAR16* A, const CHAR16* B, UINTN Count) {
  return Count == 0 ? 0 : WideCompareNRaw(A, B, Count);
}

INTN AsciiCompare(const CHAR8* A, const CHAR8* B) {
  while (*A != 0 && *A == *B) {
    ++A;
    ++B;
  }
  return INTN(INT8(*A)) - INTN(INT8(*B));
}

INTN AsciiCompareN(const CHAR8* A, const CHAR8* B, UINTN Count) {
  if (Count == 0) return 0;
  while (Count > 1 && *A != 0 && *A == *B) {
    ++A;
    ++B;
    --Count;
  }
  return INTN(INT8(*A)) - INTN(INT8(*B));
}

// Tries the pattern at each position in turn. A terminator in Text never equals a remaining
// pattern character, so the inner loop stays inside the text; testing the pattern's end first lets
// an empty pattern match even empty text.
CHAR16* WideFind(const CHAR16* Text, const CHAR16* Pattern) {
  for (;; ++Text) {
    UINTN i = 0;
    while (Pattern[i] != 0 && Text[i] == Pattern[i]) ++i;
    if (Pattern[i] == 0) return const_cast<CHAR16*>(Text);
    if (*Text == 0) return nullptr;
  }
}

BOOLEAN IsHexDigitChar(CHAR16 Char) {
  return ((Char >= u'0' && Char <= u'9') || (Char >= u'A' && Char <= u'F') || (Char >= u'a' && Char <= u'f')) ? TRUE
                                                                                                            : FALSE;
}

UINTN HexDigitValue(CHAR16 Char) {
  if (Char >= u'0' && Char <= u'9') return UINTN(Char - u'0');
  // Setting bit 0x20 turns an upper-case letter into lower case: B, 0x42, becomes 0x62, and 0x62 -
  // 0x61 + 10 is 11.
  return UINTN((Char | 0x20) - u'a' + 10);
}

EFI_STATUS WideCopyBounded(CHAR16* Destination, UINTN DestinationSize, const CHAR16* Source) {
  return CopyBounded(Destination, DestinationSize, Source, ~UINTN(0), StringLengthLimit);
}

EFI_STATUS WideCopyNBounded(CHAR16* Destination, UINTN DestinationSize, const CHAR16* Source, UINTN Count) {
  // Checked here because the shared template takes ~0 as no count, so it cannot refuse large
  // counts itself.
  if (Count > StringLengthLimit) return EFI_INVALID_PARAMETER;
  return CopyBounded(Destination, DestinationSize, Source, Count, StringLengthLimit);
}

EFI_STATUS WideAppendBounded(CHAR16* Destination, UINTN DestinationSize, const CHAR16* Source) {
  return AppendBounded(Destination, DestinationSize, Source, ~UINTN(0), StringLengthLimit);
}

EFI_STATUS WideAppendNBounded(CHAR16* Destination, UINTN DestinationSize, const CHAR16* Source, UINTN Count) {
  if (Count > StringLengthLimit) return EFI_INVALID_PARAMETER;
  return AppendBounded(Destination, DestinationSize, Source, Count, StringLengthLimit);
}

EFI_STATUS AsciiCopyBounded(CHAR8* Destination, UINTN DestinationSize, const CHAR8* Source) {
  return CopyBounded(Destination, DestinationSize, Source, ~UINTN(0), AsciiLimit());
}

EFI_STATUS AsciiAppendBounded(CHAR8* Destination, UINTN DestinationSize, const CHAR8* Source) {
  return AppendBounded(Destination, DestinationSize, Source, ~UINTN(0), AsciiLimit());
}

EFI_STATUS AsciiToWideBounded(const CHAR8* Source, CHAR16* Destination, UINTN DestinationSize) {
  return CopyBounded(Destination, DestinationSize, Source, ~UINTN(0), AsciiLimit());
}

BOOLEAN WideRangesDisjoint(const CHAR16* A, UINTN LengthA, const CHAR16* B, UINTN LengthB) {
  return ByteRangesOverlap(A, LengthA * sizeof(CHAR16), B, LengthB * sizeof(CHAR16)) ? FALSE : TRUE;
}

// The range that starts lower overlaps when its size exceeds the distance to the other start: 4
// bytes at 0x100 reach 0x103 but not 0x104. An empty range overlaps nothing.
BOOLEAN ByteRangesOverlap(const VOID* A, UINTN SizeA, const VOID* B, UINTN SizeB) {
  auto a = reinterpret_cast<UINTN>(A);
  auto b = reinterpret_cast<UINTN>(B);
  if (SizeA == 0 || SizeB == 0) return FALSE;
  // Compared as distances so ranges at the top of the address space cannot wrap.
  return (a <= b ? b - a < SizeA : a - b < SizeB) ? TRUE : FALSE;
}

// Keeps the low byte of each character, so U+0141 becomes 0x41.
CHAR8* WideToAsciiCopy(const CHAR16* Source, CHAR8* Destination) {
  while (*Source != 0) *Destination++ = CHAR8(UINT8(*Source++));
  *Destination = 0;
  return Destination;
}

CHAR16* AsciiToWideCopy(const CHAR8* Source, CHAR16* Destination) {
  // Bytes widen as Latin-1 (zero-extended).
  while (*Source != 0) *Destination++ = CHAR16(UINT8(*Source++));
  *Destination = 0;
  return Destination;
}

EFI_STATUS WideDecimalToUint64(const CHAR16* Text, const CHAR16** End, UINT64* Value) {
  return DecimalToUint64(Text, End, Value, StringLengthLimit);
}

EFI_STATUS WideHexToUint64(const CHAR16* Text, const CHAR16** End, UINT64* Value) {
  return HexToUint64(Text, End, Value, StringLengthLimit);
}

EFI_STATUS AsciiHexToUint64(const CHAR8* Text, const CHAR8** End, UINT64* Value) {
  return HexToUint64(Text, End, Value, AsciiLimit());
}

UINTN AsciiDecimalToUintn(const CHAR8* Text) {
  UINT64 value = 0;
  // Overflow is let through with its all-ones value; the refused cases become 0.
  if (DecimalToUint64<CHAR8>(Text, nullptr, &value, AsciiLimit()) == EFI_INVALID_PARAMETER) return 0;
  return value;
}

EFI_STATUS WideHexToBytes(const CHAR16* Text, UINTN DigitCount, UINT8* Buffer, UINTN BufferSize) {
  if (Buffer == nullptr || Text == nullptr || DigitCount > StringLengthLimit || (DigitCount & 1) != 0)
    return EFI_INVALID_PARAMETER;
  if (BufferSize < DigitCount / 2) return EFI_BUFFER_TOO_SMALL;
  // Stops at the first bad character, so a short text ends the check at its terminator.
  for (UINTN i = 0; i < DigitCount; ++i)
    if (!IsHexDigitChar(Text[i])) return EFI_UNSUPPORTED;
  // Runs after all digits passed, so a bad one leaves Buffer untouched. "0aFf" gives 0x0A, then
  // 0xFF.
  for (UINTN i = 0; i < DigitCount; i += 2)
    Buffer[i / 2] = UINT8(HexDigitValue(Text[i]) << 4 | HexDigitValue(Text[i + 1]));
  return EFI_SUCCESS;
}
