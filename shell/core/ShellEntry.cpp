// The image entry: the command sets this image carries and the prompt loop around one shell
// instance.
#include "shell/core/ShellCore.h"

#include "ShellStrings.h"
#include "support/print/Print.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/SimpleTextOut.h"

namespace {

// Only the level-2 set exists so far; the other sets join here as they are built.
constexpr const CommandSet* kSets[] = {&gLevel2CommandSet, &gLevel3CommandSet, &gBcfgCommandSet};

VOID PromptLoop(ShellState* s) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = s->SystemTable->ConOut;
  while (!s->ExitRequested) {
    DeferredFreeDrain(&s->DeferredFreeList);
    s->PageBreak = FALSE;
    if (s->Protocol.ExecutionBreak != nullptr) gImage.BootServices->CheckEvent(s->Protocol.ExecutionBreak);
    UINTN columns = 80, rows = 25;
    out->QueryMode(out, static_cast<UINTN>(out->Mode->Mode), &columns, &rows);
    UINTN size = columns * rows * sizeof(CHAR16);
    auto* line = static_cast<CHAR16*>(PoolAllocateZeroed(size + sizeof(CHAR16)));
    if (line == nullptr) break;
    const CHAR16* cwd = ShellGetEnv(u"cwd");
    out->SetCursorPosition(out, 0, static_cast<UINTN>(out->Mode->CursorRow));
    if (cwd != nullptr && WideLength(cwd) > 1)
      PrintCoreString(STR_SHELL_CURDIR_PROMPT, cwd);
    else
      PrintCoreString(STR_SHELL_SHELL);
    UINTN read = size;
    if (s->Protocol.ReadFile(s->OwnParameters->StdIn, &read, line) == EFI_SUCCESS) {
      line[read / sizeof(CHAR16)] = 0;
      DispatchCommandLine(line, nullptr);
    }
    DeferredFreeDrain(&s->DeferredFreeList);
    PoolFree(line);
  }
}

}  // namespace

EFI_STATUS ShellImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  UefiImageInit(ImageHandle, SystemTable);
  PrintSetSystemTable(SystemTable);
  EFI_STATUS status = ShellInstanceStart(ImageHandle, SystemTable, kSets, sizeof(kSets) / sizeof(kSets[0]));
  if (status == EFI_SUCCESS) PromptLoop(gShell);
  return ShellInstanceStop(status);
}

EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return ShellImageEntry(ImageHandle, SystemTable);
}
