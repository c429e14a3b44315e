// The console's bench image: the scroll-back console in front of the firmware console and a
// prompt read with the line editor. "lines N" prints N numbered lines, "pages" turns the page
// break on, "exit" ends; any other line is echoed.
#include "shell/console/ShellConsole.h"
#include "support/print/Print.h"
#include "support/uefi/UefiLib.h"

namespace {

BOOLEAN gPageBreak = FALSE;

const CHAR16* CurDir() { return nullptr; }

BOOLEAN WordIs(const CHAR16* Text, const CHAR16* Word) {
  UINTN length = WideLength(Word);
  return WideCompareN(Text, Word, length) == 0 && (Text[length] == 0 || Text[length] == u' ');
}

}  // namespace

EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  UefiImageInit(ImageHandle, SystemTable);
  static constexpr ShellConsoleServices services = {&gPageBreak, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr,      CurDir,  nullptr, nullptr, nullptr};
  ScrollbackConsole* console = nullptr;
  EFI_STATUS status = ScrollbackConsoleCreate(SystemTable->ConOut, SystemTable->ConsoleOutHandle, &services, &console);
  if (EFI_ERROR(status)) return status;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* firmware = SystemTable->ConOut;
  SystemTable->ConOut = &console->TextOut;
  LineEditorState editor;
  LineEditorStateInit(&editor, &services, console);
  CHAR16 line[256];
  for (;;) {
    console->LineCounter = 0;
    ConsolePrint(u"bench> ");
    UINTN size = sizeof(line) - sizeof(CHAR16);
    status = ConsoleLineEditor(&editor, &size, line);
    if (EFI_ERROR(status)) break;
    if (WordIs(line, u"exit")) break;
    if (WordIs(line, u"pages")) {
      gPageBreak = TRUE;
    } else if (WordIs(line, u"lines")) {
      UINT64 count = 0;
      if (line[5] == u' ') WideDecimalToUint64(line + 6, nullptr, &count);
      for (UINT64 i = 1; i <= count; ++i) ConsolePrint(u"line %d\r\n", int(i));
    } else if (size > 0) {
      ConsolePrint(u"[%s]\r\n", line);
    }
  }
  LineEditorStateFree(&editor);
  SystemTable->ConOut = firmware;
  ScrollbackConsoleDestroy(console);
  return status;
}
