// NUL-terminated text: UTF-16 ("Wide") and 8-bit ("Ascii"). Lengths are in characters without
// the terminator, sizes in bytes with it, unless a routine says otherwise.
#pragma once

#include "uefi/Base.h"

// Longest text, and largest destination size in characters, the bounded routines accept.
// The 8-bit routines use gSupportSettings.AsciiLengthLimit instead (support/base/Settings.h).
inline constexpr UINTN StringLengthLimit = 1000000;

// Lengths and sizes.
UINTN WideLength(const CHAR16* Text);
UINTN WideSizeBytes(const CHAR16* Text);
// The length, or Limit when no terminator lies within it; NULL text or Limit 0 gives 0.
// Never reads beyond Text[Limit - 1].
UINTN WideLengthBounded(const CHAR16* Text, UINTN Limit);
UINTN AsciiLength(const CHAR8* Text);
UINTN AsciiLengthBounded(const CHAR8* Text, UINTN Limit);
// The counting loop alone: Text not NULL, Limit >= 1.
UINTN AsciiLengthBoundedRaw(const CHAR8* Text, UINTN Limit);
UINTN AsciiSizeBytes(const CHAR8* Text);

// Comparison and search. Wide differences are of unsigned 16-bit characters, Ascii ones of
// signed 8-bit characters.
INTN WideCompare(const CHAR16* A, const CHAR16* B);
INTN WideCompareN(const CHAR16* A, const CHAR16* B, UINTN Count);
INTN WideCompareNRaw(const CHAR16* A, const CHAR16* B, UINTN Count);  // Count >= 1
INTN AsciiCompare(const CHAR8* A, const CHAR8* B);
INTN AsciiCompareN(const CHAR8* A, const CHAR8* B, UINTN Count);
// First occurrence of Pattern in Text; an empty pattern gives Text; NULL when absent.
CHAR16* WideFind(const CHAR16* Text, const CHAR16* Pattern);
BOOLEAN IsHexDigitChar(CHAR16 Char);
// 0-15 for a hex digit of either case; test with IsHexDigitChar first.
UINTN HexDigitValue(CHAR16 Char);

// Bounded copy and append. Sizes are in characters of the destination. On failure the
// destination is unchanged: EFI_INVALID_PARAMETER (NULL, size 0 or above the limit, count
// above the limit), EFI_BAD_BUFFER_SIZE (append: destination not terminated within its size),
// EFI_BUFFER_TOO_SMALL, EFI_ACCESS_DENIED (source and destination overlap).
EFI_STATUS WideCopyBounded(CHAR16* Destination, UINTN DestinationSize, const CHAR16* Source);
EFI_STATUS WideCopyNBounded(CHAR16* Destination, UINTN DestinationSize, const CHAR16* Source, UINTN Count);
EFI_STATUS WideAppendBounded(CHAR16* Destination, UINTN DestinationSize, const CHAR16* Source);
EFI_STATUS WideAppendNBounded(CHAR16* Destination, UINTN DestinationSize, const CHAR16* Source, UINTN Count);
EFI_STATUS AsciiCopyBounded(CHAR8* Destination, UINTN DestinationSize, const CHAR8* Source);
EFI_STATUS AsciiAppendBounded(CHAR8* Destination, UINTN DestinationSize, const CHAR8* Source);
EFI_STATUS AsciiToWideBounded(const CHAR8* Source, CHAR16* Destination, UINTN DestinationSize);

// Overlap tests: lengths in characters, sizes in bytes.
BOOLEAN WideRangesDisjoint(const CHAR16* A, UINTN LengthA, const CHAR16* B, UINTN LengthB);
BOOLEAN ByteRangesOverlap(const VOID* A, UINTN SizeA, const VOID* B, UINTN SizeB);

// Unbounded conversions for callers that sized the destination themselves; new code should
// use the bounded forms. Each returns the position of the terminator it stored.
CHAR8* WideToAsciiCopy(const CHAR16* Source, CHAR8* Destination);
CHAR16* AsciiToWideCopy(const CHAR8* Source, CHAR16* Destination);

// Text to numbers. Leading blanks, tabs and zeros are skipped; the first other character ends
// the number. Overflow leaves all ones and gives EFI_UNSUPPORTED; NULL text or value, or a text
// above the limit, gives EFI_INVALID_PARAMETER. End (optional) receives where the scan stopped.
EFI_STATUS WideDecimalToUint64(const CHAR16* Text, const CHAR16** End, UINT64* Value);
// Hex forms accept a "0x"/"0X" prefix.
EFI_STATUS WideHexToUint64(const CHAR16* Text, const CHAR16** End, UINT64* Value);
EFI_STATUS AsciiHexToUint64(const CHAR8* Text, const CHAR8** End, UINT64* Value);
// The value; all ones on overflow; 0 for NULL or a text above the limit.
UINTN AsciiDecimalToUintn(const CHAR8* Text);
// DigitCount hex digits (even, need not be terminated) into DigitCount / 2 bytes, first digit
// the high nibble. Nothing is written unless every digit is valid.
EFI_STATUS WideHexToBytes(const CHAR16* Text, UINTN DigitCount, UINT8* Buffer, UINTN BufferSize);
