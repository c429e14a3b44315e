// Arbitrary format text against a fixed argument supply: no crash, nothing written past the
// size given, and count-only mode agrees with the writing mode.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/print/Print.h"
#include "support/print/internal/Program.h"

namespace {

// Any slot may be read as a pointer, so each is NULL or points to storage that reads as
// UTF-16 text, 8-bit text, a GUID and a time alike; as numbers and "*" widths they are huge.
// Every pointer is 4-aligned, as a caller's UTF-16 text, GUID or time is.
alignas(8) const CHAR16 kText[16] = u"fuzz text";
alignas(8) const CHAR8 kNarrow[24] = "narrow fuzz text";
// Longer than the runner's moves of texts, and as long as its array: nothing past it is read.
alignas(8) const CHAR16 kLong[] = u"a text longer than two moves of sixteen";
const UINT64 kSlots[] = {
    UINT64(reinterpret_cast<UINTN>(kText)), UINT64(reinterpret_cast<UINTN>(kNarrow)), 0,
    UINT64(reinterpret_cast<UINTN>(kText + 2)), UINT64(reinterpret_cast<UINTN>(kNarrow + 4)),
    UINT64(reinterpret_cast<UINTN>(kLong)), UINT64(reinterpret_cast<UINTN>(kLong + 17)),
};
constexpr UINTN kCanary = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 2) return 0;
  UINTN flags = (Data[0] & 1 ? PRINT_WIDE_FORMAT : 0) | (Data[0] & 2 ? PRINT_WIDE_OUTPUT : 0);
  // Small buffers cut most texts; the large ones hold a line's reserve, so that the runner that
  // tests the room only where a text ends prints it.
  UINTN bufferChars = 1 + Data[1] % 96 + (Data[0] & 4 ? 320 : 0);
  Data += 2;
  Size -= 2;
  UINTN charSize = (flags & PRINT_WIDE_FORMAT) ? 2 : 1;
  UINTN chars = Size / charSize;
  auto* format = static_cast<UINT8*>(std::calloc(chars + 1, charSize));
  std::memcpy(format, Data, chars * charSize);

  UINTN outSize = (flags & PRINT_WIDE_OUTPUT) ? 2 : 1;
  UINTN bytes = bufferChars * outSize;
  auto* out = static_cast<UINT8*>(std::malloc(bytes + kCanary));
  std::memset(out, 0xA5, bytes + kCanary);

  PrintArgs writing(kSlots, sizeof(kSlots) / sizeof(kSlots[0]));
  UINTN written = PrintFormatEngine(format, flags, writing, bufferChars, out);
  for (UINTN i = 0; i < kCanary; ++i)
    if (out[bytes + i] != 0xA5) std::abort();
  if (written >= bufferChars) std::abort();
  for (UINTN i = 0; i < outSize; ++i)
    if (out[written * outSize + i] != 0) std::abort();  // terminated where the count says

  PrintArgs counting(kSlots, sizeof(kSlots) / sizeof(kSlots[0]));
  UINTN counted = PrintFormatEngine(format, flags | PRINT_COUNT_ONLY, counting, 0, nullptr);
  if (counted < bufferChars - 1 ? counted != written : written != bufferChars - 1) std::abort();

  // A program of a UTF-16 format prints the same text.
  UINTN programBytes = flags == (PRINT_WIDE_FORMAT | PRINT_WIDE_OUTPUT) ? PrintProgramSize(static_cast<const CHAR16*>(static_cast<const VOID*>(format))) : 0;
  if (programBytes != 0) {
    auto* program = static_cast<UINT64*>(std::malloc(programBytes));
    PrintProgramMake(static_cast<const CHAR16*>(static_cast<const VOID*>(format)), program);
    auto* again = static_cast<CHAR16*>(std::malloc(bytes));
    PrintArgs replay(kSlots, sizeof(kSlots) / sizeof(kSlots[0]));
    if (PrintProgramRun(program, replay, bufferChars, again) != written) std::abort();
    if (std::memcmp(again, out, (written + 1) * sizeof(CHAR16)) != 0) std::abort();
    // The runner that may write past the terminator, in a buffer of exactly its size.
    auto* spare = static_cast<CHAR16*>(std::malloc(bytes));
    PrintArgs spareArgs(kSlots, sizeof(kSlots) / sizeof(kSlots[0]));
    if (print_internal::RunProgram<true>(program, spareArgs, bufferChars, spare) != written) std::abort();
    if (std::memcmp(spare, out, (written + 1) * sizeof(CHAR16)) != 0) std::abort();
    std::free(spare);
    std::free(again);
    std::free(program);
  }

  std::free(out);
  std::free(format);
  return 0;
}
