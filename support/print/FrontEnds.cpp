// The front ends over the engine: caller buffers, new pool strings and the console.
#include "support/base/Settings.h"
#include "support/base/String.h"
#include "support/print/Print.h"
#include "uefi/Protocol/SimpleTextOut.h"

namespace {

// Turns each caller's arguments and byte size into one PrintFormatEngine call, with flags that
// state the width of format and output. The variadic routines open the list, and PrintArgs feeds
// it to the engine slot by slot. FormatAppendArgs and ConsolePrint also need pool memory, which
// they get through this pointer, so PrintSetSystemTable has to run before them; the routines that
// format into a caller's buffer do not use it.
constinit EFI_SYSTEM_TABLE* gSystemTable = nullptr;

// What FormatNarrowFromWide writes at most, whatever its caller passes.
constexpr UINTN kNarrowSizeLimit = 256;
// ConsolePrint formats at most this many characters.
constexpr UINTN kConsoleChars = 8000;

VOID* PoolGet(UINTN Size) {
  if (gSystemTable == nullptr || gSystemTable->BootServices == nullptr) return nullptr;
  VOID* p = nullptr;
  if (gSystemTable->BootServices->AllocatePool(EfiBootServicesData, Size, &p) != EFI_SUCCESS) return nullptr;
  return p;
}

// Takes only what PoolGet returned: that success already proved the system table and its boot
// services present, so they are not tested again.
void PoolPut(VOID* Buffer) { gSystemTable->BootServices->FreePool(Buffer); }

// A Cap of 0 means no cap. With a cap of 256, a size of 1000 becomes 256 and a size of 100 stays
// 100.
UINTN Ascii(CHAR8* Buffer, UINTN BufferSize, const CHAR8* Format, PrintVaList List, UINTN Cap) {
  if (Cap != 0 && BufferSize > Cap) BufferSize = Cap;  // a cap only ever shrinks the size
  PrintArgs args(List);
  return PrintFormatEngine(Format, 0, args, BufferSize, Buffer);
}

}  // namespace

void PrintSetSystemTable(EFI_SYSTEM_TABLE* SystemTable) { gSystemTable = SystemTable; }
EFI_SYSTEM_TABLE* PrintSystemTable() { return gSystemTable; }

UINTN FormatAsciiArgs(CHAR8* Buffer, UINTN BufferSize, const CHAR8* Format, PrintVaList Args) {
  return Ascii(Buffer, BufferSize, Format, Args, gSupportSettings.FormatAsciiSizeLimit);
}

UINTN EFIAPI FormatAscii(CHAR8* Buffer, UINTN BufferSize, const CHAR8* Format, ...) {
  PrintVaList list;
  PRINT_VA_START(list, Format);
  UINTN n = FormatAsciiArgs(Buffer, BufferSize, Format, list);
  PRINT_VA_END(list);
  return n;
}

UINTN EFIAPI FormatNarrowFromWide(CHAR8* Buffer, UINTN BufferSize, const CHAR8* Format, ...) {
  PrintVaList list;
  PRINT_VA_START(list, Format);
  UINTN n = Ascii(Buffer, BufferSize, Format, list, kNarrowSizeLimit);
  PRINT_VA_END(list);
  return n;
}

UINTN FormatWideArgs(CHAR16* Buffer, UINTN BufferSize, const CHAR16* Format, PrintVaList Args) {
  PrintArgs args(Args);
  // The engine counts characters, so the bytes are halved and an odd one is dropped: 9 bytes give
  // 4 characters, 3 of text and the terminator.
  return PrintFormatEngine(Format, PRINT_WIDE_FORMAT | PRINT_WIDE_OUTPUT, args, BufferSize / 2, Buffer);
}

UINTN EFIAPI FormatWide(CHAR16* Buffer, UINTN BufferSize, const CHAR16* Format, ...) {
  PrintVaList list;
  PRINT_VA_START(list, Format);
  UINTN n = FormatWideArgs(Buffer, BufferSize, Format, list);
  PRINT_VA_END(list);
  return n;
}

UINTN EFIAPI FormatWideFromAscii(CHAR16* Buffer, UINTN BufferSize, const CHAR8* Format, ...) {
  PrintVaList list;
  PRINT_VA_START(list, Format);
  PrintArgs args(list);
  UINTN n = PrintFormatEngine(Format, PRINT_WIDE_OUTPUT, args, BufferSize / 2, Buffer);
  PRINT_VA_END(list);
  return n;
}

CHAR16* FormatAppendArgs(const CHAR16* String, const CHAR16* Format, PrintVaList Args) {
  PrintVaList again;
  // The arguments are read twice, once to count and once to write, so the second pass needs a list
  // still at the first argument.
  PRINT_VA_COPY(again, Args);
  PrintArgs counting(Args);
  UINTN count = PrintFormatEngine(Format, PRINT_COUNT_ONLY | PRINT_WIDE_FORMAT | PRINT_WIDE_OUTPUT, counting, 0, nullptr);
  CHAR16* result = nullptr;
  // A "*" width can make the count huge; refusing it keeps the size below from wrapping.
  UINTN old = String == nullptr ? 0 : WideLengthBounded(String, StringLengthLimit + 1);
  // An overlong String measures as StringLengthLimit + 1 and is refused here. The strict test on
  // the sum leaves room for the terminator.
  if (Format != nullptr && count <= StringLengthLimit && old <= StringLengthLimit && count + old < StringLengthLimit) {
    UINTN chars = old + count + 1;
    result = static_cast<CHAR16*>(PoolGet(chars * sizeof(CHAR16)));
    if (result != nullptr) {
      // Fresh pool memory has no defined content; this keeps the result terminated when there is
      // no String to copy.
      result[0] = 0;
      if (String != nullptr && WideCopyBounded(result, chars, String) != EFI_SUCCESS) {
        PoolPut(result);
        result = nullptr;
      } else {
        // The new text starts on the copied terminator. With 3 old and 5 new characters, 9 are
        // allocated and the engine gets 12 bytes from index 3: 5 characters and the end.
        FormatWideArgs(result + old, (count + 1) * sizeof(CHAR16), Format, again);
      }
    }
  }
  PRINT_VA_END(again);
  return result;
}

CHAR16* EFIAPI FormatAppend(const CHAR16* String, const CHAR16* Format, ...) {
  PrintVaList list;
  PRINT_VA_START(list, Format);
  CHAR16* result = FormatAppendArgs(String, Format, list);
  PRINT_VA_END(list);
  return result;
}

UINTN EFIAPI ConsolePrint(const CHAR16* Format, ...) {
  CHAR16* buffer = static_cast<CHAR16*>(PoolGet((kConsoleChars + 1) * sizeof(CHAR16)));
  if (buffer == nullptr) return 0;
  PrintVaList list;
  PRINT_VA_START(list, Format);
  UINTN n = FormatWideArgs(buffer, (kConsoleChars + 1) * sizeof(CHAR16), Format, list);
  PRINT_VA_END(list);
  // No null test is needed, since PoolGet succeeded only with a system table.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = gSystemTable->ConOut;
  // An empty text is not sent. Without a ConOut nothing is shown, yet the count is still returned.
  if (out != nullptr && n != 0 && EFI_ERROR(out->OutputString(out, buffer))) n = 0;
  PoolPut(buffer);
  return n;
}
