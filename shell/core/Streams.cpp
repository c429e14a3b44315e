// The console as files: StdIn (the line editor), StdOut, StdErr and NUL. They are static and
// their Close does nothing, so they can be handed out any number of times.
#include "shell/core/internal/ShellCore.h"

#include "shell/core/internal/FileMembers.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/SimpleTextIn.h"
#include "uefi/Protocol/SimpleTextOut.h"

namespace {

using namespace filemembers;

// The buffer is BufferSize bytes and carries no terminator of its own: it goes out in
// terminated pieces.
// With DropMark, one U+FEFF at the start of the write is left out: a UTF-16 text copied to
// the screen brings its byte-order mark along.
EFI_STATUS WriteToConsole(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Out, UINTN* BufferSize, const VOID* Buffer, BOOLEAN DropMark) {
  if (Out == nullptr) return EFI_UNSUPPORTED;
  UINTN chars = *BufferSize / sizeof(CHAR16);
  const auto* text = static_cast<const UINT8*>(Buffer);
  UINTN i = 0;
  if (DropMark && chars > 0) {
    CHAR16 first;
    MemCopy(&first, text, sizeof(first));
    if (first == 0xFEFF) i = 1;
  }
  CHAR16 piece[257];
  EFI_STATUS s = EFI_SUCCESS;
  while (i < chars && s == EFI_SUCCESS) {
    UINTN n = chars - i < 256 ? chars - i : 256;
    MemCopy(piece, text + i * sizeof(CHAR16), n * sizeof(CHAR16));
    piece[n] = 0;
    s = Out->OutputString(Out, piece);
    i += n;
  }
  *BufferSize = (s == EFI_SUCCESS ? chars : 0) * sizeof(CHAR16);
  return s;
}

EFI_STATUS EFIAPI StdOutWriteMember(EFI_FILE_PROTOCOL*, UINTN* BufferSize, const VOID* Buffer) {
  if (gShell->Startup.StartupBits & StartupNoConsoleOut) return EFI_UNSUPPORTED;
  return WriteToConsole(gImage.SystemTable->ConOut, BufferSize, Buffer, TRUE);
}

EFI_STATUS EFIAPI StdErrWriteMember(EFI_FILE_PROTOCOL*, UINTN* BufferSize, const VOID* Buffer) {
  return WriteToConsole(gImage.SystemTable->StdErr, BufferSize, Buffer, FALSE);
}

EFI_STATUS EFIAPI NulRead(EFI_FILE_PROTOCOL*, UINTN* BufferSize, VOID*) {
  *BufferSize = 0;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI NulWrite(EFI_FILE_PROTOCOL*, UINTN*, const VOID*) { return EFI_SUCCESS; }

// One line from the console through the line editor (history, completion, paging).
EFI_STATUS EFIAPI StdInRead(EFI_FILE_PROTOCOL*, UINTN* BufferSize, VOID* Buffer) {
  return ConsoleLineEditor(&gShell->Console.LineEditor, BufferSize, static_cast<CHAR16*>(Buffer));
}

#define CONSOLE_FILE(ReadMember, WriteMember)                                                                     \
  EFI_FILE_PROTOCOL {                                                                                             \
    EFI_FILE_PROTOCOL_REVISION, NoOpen, Quiet, Quiet, ReadMember, WriteMember, NoGetPosition, NoSetPosition,      \
        NoGetInfo, NoSetInfo, Quiet, NoOpenEx, NoTokenOp, NoTokenOp, NoTokenOp                                     \
  }

EFI_FILE_PROTOCOL gStdIn = CONSOLE_FILE(StdInRead, NoWrite);
EFI_FILE_PROTOCOL gStdOut = CONSOLE_FILE(NoRead, StdOutWriteMember);
EFI_FILE_PROTOCOL gStdErr = CONSOLE_FILE(NoRead, StdErrWriteMember);
EFI_FILE_PROTOCOL gNul = CONSOLE_FILE(NulRead, NulWrite);

}  // namespace

SHELL_FILE_HANDLE ConsoleStdIn() { return &gStdIn; }
SHELL_FILE_HANDLE ConsoleStdOut() { return &gStdOut; }
SHELL_FILE_HANDLE ConsoleStdErr() { return &gStdErr; }
SHELL_FILE_HANDLE ConsoleNul() { return &gNul; }
