// The one formatter of the system: PrintFormatEngine and its front ends.
//
// Directives: "%" then any of the flags - + space , 0 * l L . and decimal numbers (width,
// or precision after "."), ended by a type:
//   d u x X p   numbers: 32-bit, 64-bit with l/L; p is 64-bit. Hex digits are always upper case.
//   c           UTF-16 character          s S   UTF-16 text       a   8-bit text
//   g           EFI_GUID*                  t     EFI_TIME*         r   EFI_STATUS (its name)
//   anything else, "%" included, prints itself with the directive's width.
// NULL texts print "<null string>", "<null guid>", "<null time>".
//
// Every argument occupies one 64-bit slot: pass UINT64/INT64 for l/L and p, pointers as they
// are; a 32-bit argument is read from the low half of its slot.
//
// Every variadic front end is EFIAPI so one argument convention (the MS x64 one) holds in the
// firmware build, on the host, and across images.
#pragma once

#include "uefi/Base.h"
#include "uefi/SystemTable.h"

// PrintEngineFlags. The caller chooses PRINT_WIDE_OUTPUT, PRINT_WIDE_FORMAT and
// PRINT_COUNT_ONLY; the rest describe one directive (and serve ValueToWideText).
inline constexpr UINTN PRINT_LEFT_JUSTIFY = 0x0001;
inline constexpr UINTN PRINT_SIGN = 0x0002;
inline constexpr UINTN PRINT_BLANK = 0x0004;
inline constexpr UINTN PRINT_COMMA = 0x0008;
inline constexpr UINTN PRINT_LONG = 0x0010;
inline constexpr UINTN PRINT_ZERO_PAD = 0x0020;
inline constexpr UINTN PRINT_WIDE_OUTPUT = 0x0040;
inline constexpr UINTN PRINT_HEX = 0x0080;
inline constexpr UINTN PRINT_WIDE_FORMAT = 0x0100;
inline constexpr UINTN PRINT_WIDTH = 0x0200;
inline constexpr UINTN PRINT_WIDE_ARG = 0x0400;
inline constexpr UINTN PRINT_PRECISION = 0x0800;
inline constexpr UINTN PRINT_REVERSED = 0x1000;
inline constexpr UINTN PRINT_COUNT_ONLY = 0x2000;
inline constexpr UINTN PRINT_UNSIGNED = 0x4000;

// The size of the engine's scratch area for numbers and the g, t and r texts.
inline constexpr UINTN PRINT_SCRATCH_SIZE = 38;

// The argument list of an EFIAPI variadic routine.
using PrintVaList = __builtin_ms_va_list;
#define PRINT_VA_START(List, Last) __builtin_ms_va_start(List, Last)
#define PRINT_VA_END(List) __builtin_ms_va_end(List)
// The MS x64 list is a plain pointer to the next slot, so a copy is an assignment; the
// builtin copy is not reliable outside an EFIAPI function.
#define PRINT_VA_COPY(Dest, Src) ((Dest) = (Src))

// Where the engine takes its 64-bit argument slots from: a variadic list or an array.
// An exhausted array yields 0 (so pointers read as NULL).
class PrintArgs {
 public:
  explicit PrintArgs(PrintVaList List) : List_(List) {}
  PrintArgs(const UINT64* Slots, UINTN Count) : List_(), Slots_(Slots), Count_(Count) {}
  UINT64 Next() {
    if (Slots_ == nullptr) return __builtin_va_arg(List_, UINT64);
    return Index_ < Count_ ? Slots_[Index_++] : 0;
  }

 private:
  PrintVaList List_;
  const UINT64* Slots_ = nullptr;
  UINTN Count_ = 0;
  UINTN Index_ = 0;
};

// Formats Format (8-bit, or UTF-16 with PRINT_WIDE_FORMAT) into Buffer of BufferSize
// characters (8-bit, or UTF-16 with PRINT_WIDE_OUTPUT). Returns the characters written without
// the terminator; the buffer, when written, is always terminated and never written past
// BufferSize characters. With PRINT_COUNT_ONLY nothing is written (Buffer may be NULL) and the
// result is the length the text would have. Bad arguments give 0 with nothing written.
UINTN PrintFormatEngine(const VOID* Format, UINTN Flags, PrintArgs& Args, UINTN BufferSize, VOID* Buffer);
// The same for a UTF-16 format into UTF-16 text, when the caller made the format and knows it
// is no longer than StringLengthLimit: a format printed line after line is not measured each time.
UINTN PrintWideFormatShort(const CHAR16* Format, PrintArgs& Args, UINTN BufferSize, CHAR16* Buffer);

// A UTF-16 format parsed once for a caller that prints it many times into UTF-16 text: its
// literal runs with line ends made "\r\n", and its directives as parsed records. Programs are
// made only of formats without "*" (those read the arguments while parsing).
// PrintProgramSize: bytes a program of Format needs, 0 when Format gets none (NULL, too long, or
// a "*"). PrintProgramMake writes it into Program (8-aligned, at least that size), where it is
// used: a program holds pointers into itself and is not moved.
// PrintProgramRun prints exactly what PrintWideFormatShort prints of the same format.
UINTN PrintProgramSize(const CHAR16* Format);
void PrintProgramMake(const CHAR16* Format, VOID* Program);
// EFIAPI like the variadic front ends that call it, so that they need not keep registers
// across the call for another convention. A front end whose every call prints a program may
// run it inline instead (internal/Program.h), vouching for the arguments checked here.
UINTN EFIAPI PrintProgramRun(const VOID* Program, PrintArgs& Args, UINTN BufferSize, CHAR16* Buffer);

// The engine's re-entry for g, t and r: 8-bit format into PRINT_SCRATCH_SIZE 8-bit characters.
UINTN EFIAPI PrintFormatNested(CHAR8* Scratch, const CHAR8* Format, ...);
// Stores a NUL at Scratch[0], then the digits of Value least significant first (at least one),
// and returns the position of the most significant digit. Scratch holds at least 65 bytes
// for radix 2; 21 suffice for radix 10 and 16.
CHAR8* ValueToDigitsReversed(CHAR8* Scratch, UINT64 Value, UINTN Radix);
// Stores Character Count times (CharSize 1, or 2 for UTF-16, low byte first), stopping at End;
// Count <= 0 stores nothing. Returns the new position.
UINT8* OutputRepeatChar(UINT8* Position, UINT8* End, UINTN Character, INTN Count, UINTN CharSize);

// The status name the engine prints for "%r", NULL when the value has none.
const CHAR8* StatusText(EFI_STATUS Status);

// Front ends. Sizes are in bytes of the buffer; each returns the engine's count.
// 8-bit format and output. A deliverable may cap the size (gSupportSettings.FormatAsciiSizeLimit);
// the caller's size is never exceeded.
UINTN EFIAPI FormatAscii(CHAR8* Buffer, UINTN BufferSize, const CHAR8* Format, ...);
UINTN FormatAsciiArgs(CHAR8* Buffer, UINTN BufferSize, const CHAR8* Format, PrintVaList Args);
// 8-bit format and output, at most 256 bytes whatever size is passed (and never more than it).
UINTN EFIAPI FormatNarrowFromWide(CHAR8* Buffer, UINTN BufferSize, const CHAR8* Format, ...);
// UTF-16 format and output.
UINTN FormatWideArgs(CHAR16* Buffer, UINTN BufferSize, const CHAR16* Format, PrintVaList Args);
UINTN EFIAPI FormatWide(CHAR16* Buffer, UINTN BufferSize, const CHAR16* Format, ...);
// 8-bit format, UTF-16 output.
UINTN EFIAPI FormatWideFromAscii(CHAR16* Buffer, UINTN BufferSize, const CHAR8* Format, ...);

// Returns a new pool string: String (may be NULL) followed by the formatted text. String is
// neither changed nor freed; the caller frees both. NULL when memory fails or the text would
// exceed StringLengthLimit characters.
CHAR16* FormatAppendArgs(const CHAR16* String, const CHAR16* Format, PrintVaList Args);
CHAR16* EFIAPI FormatAppend(const CHAR16* String, const CHAR16* Format, ...);

// Formats at most 8,000 characters and writes them to the console output of the system table
// given to PrintSetSystemTable. Returns the character count; 0 when there is no table, memory
// fails, or OutputString fails.
UINTN EFIAPI ConsolePrint(const CHAR16* Format, ...);
// The image's system table for ConsolePrint and the pool of FormatAppend. The image set-up of
// the UEFI support library calls it; until then both fail cleanly.
void PrintSetSystemTable(EFI_SYSTEM_TABLE* SystemTable);
EFI_SYSTEM_TABLE* PrintSystemTable();

// One number as UTF-16 text. Flags: PRINT_LEFT_JUSTIFY (no effect), PRINT_COMMA,
// PRINT_ZERO_PAD, PRINT_HEX (unsigned, upper case). Width at most 37, 0 for none; a text
// longer than Width is cut to its leading characters. EFI_INVALID_PARAMETER or
// EFI_BUFFER_TOO_SMALL leave the buffer untouched.
EFI_STATUS ValueToWideText(CHAR16* Buffer, UINTN BufferSize, UINTN Flags, INT64 Value, UINTN Width);
