// The image entry: the command sets this image carries, and the start-up work and the prompt
// loop around one shell instance.
#include "shell/core/internal/ShellCore.h"

#include "ShellStrings.h"
#include "shell/core/library/Typed.h"
#include "support/print/Print.h"
#include "support/uefi/DevicePathHelpers.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/SimpleTextOut.h"

namespace {

// In registration order: bcfg joins the Debug1 profile when that set is there.
constexpr const CommandSet* kSets[] = {&gLevel1CommandSet, &gLevel2CommandSet, &gLevel3CommandSet, &gDriver1CommandSet, &gDebug1CommandSet,
                                       &gBcfgCommandSet,   &gNetwork1CommandSet, &gTftpCommandSet};

// Ends with an error only when a line cannot even be read: the shell then stops and says so.
EFI_STATUS PromptLoop(ShellState* s) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = s->SystemTable->ConOut;
  while (!s->Script.ExitRequested && !s->Console.LineEditor.InputEnded) {
    DeferredFreeDrain(&s->DeferredFreeList);
    s->Environment.PageBreak = FALSE;
    if (s->Console.Scrollback != nullptr) {
      s->Console.Scrollback->LineCounter = 0;
      s->Console.Scrollback->OutputEnabled = TRUE;
    }
    if (s->Protocol.ExecutionBreak != nullptr) gImage.BootServices->CheckEvent(s->Protocol.ExecutionBreak);
    const CHAR16* cwd = ShellGetEnv(u"cwd");
    out->SetCursorPosition(out, 0, static_cast<UINTN>(out->Mode->CursorRow));
    if (cwd != nullptr && WideLength(cwd) > 1)
      PrintCoreString(STR_SHELL_CURDIR_PROMPT, cwd);
    else
      PrintCoreString(STR_SHELL_SHELL);
    CHAR16* line = nullptr;
    EFI_STATUS status = ReadCommandLine(s, &line);
    if (status == EFI_OUT_OF_RESOURCES) {
      PrintCoreString(STR_SHELL_ERROR, status);
      DeferredFreeDrain(&s->DeferredFreeList);
      return status;
    }
    if (status == EFI_SUCCESS) DispatchCommandLine(line, nullptr);
    DeferredFreeDrain(&s->DeferredFreeList);
    PoolFree(line);
  }
  return EFI_SUCCESS;
}

// The status a named file hands back: what its command reported, else (a script, a line that
// ran nothing) the dispatch's own error, else "lasterror": a code given to exit as it was given,
// as "exit 9" hands back 9; a command's status as an error status.
EFI_STATUS FileStatus(EFI_STATUS Dispatched, EFI_STATUS Reported, BOOLEAN Written) {
  if (Written) return Reported;
  if (EFI_ERROR(Dispatched)) return Dispatched;
  UINT64 last = 0;
  const CHAR16* text = ShellGetEnv(u"lasterror");
  if (text == nullptr || ParseNumberString(text, &last, FALSE, FALSE) != EFI_SUCCESS || last == 0) return EFI_SUCCESS;
  if (gShell->Script.LastErrorFromExit) return last;
  return (last & EFI_ERROR_BIT) ? last : (EFI_ERROR_BIT | last);
}

EFI_STATUS RunNamedFile(ShellState* s) {
  UINTN length =
      WideLength(s->Startup.FileToRun) + (s->Startup.FileArguments ? WideLength(s->Startup.FileArguments) + 1 : 0);
  auto* line = static_cast<CHAR16*>(PoolAllocateZeroed((length + 1) * sizeof(CHAR16)));
  if (line == nullptr) return EFI_OUT_OF_RESOURCES;
  WideCopyBounded(line, length + 1, s->Startup.FileToRun);
  if (s->Startup.FileArguments != nullptr) {
    WideAppendBounded(line, length + 1, u" ");
    WideAppendBounded(line, length + 1, s->Startup.FileArguments);
  }
  // An impossible value marks "not written": the dispatcher writes it only for commands.
  constexpr EFI_STATUS kUnwritten = ~EFI_STATUS(0);
  EFI_STATUS reported = kUnwritten;
  EFI_STATUS status = DispatchCommandLine(line, &reported);
  PoolFree(line);
  if (s->Startup.StartupBits & StartupExit)
    SetExitRequest(ShellBatchIsActive(), FileStatus(status, reported, reported != kUnwritten));
  return status;
}

// "startup.nsh" beside the shell's image, else on the path. NULL when there is none.
CHAR16* FindStartupScript(ShellState* s) {
  CHAR16* found = nullptr;
  if (auto* image = ShellHandleProtocol<EFI_LOADED_IMAGE_PROTOCOL>(s->ImageHandle)) {
    EFI_DEVICE_PATH_PROTOCOL* dp = nullptr;
    if (image->DeviceHandle != nullptr && image->FilePath != nullptr &&
        (dp = ShellHandleProtocol<EFI_DEVICE_PATH_PROTOCOL>(image->DeviceHandle)) != nullptr) {
      const CHAR16* maps = ShellGetMapFromDevicePath(&dp);
      CHAR16* file = DevicePathToTextString(image->FilePath, FALSE, FALSE);
      if (maps != nullptr && file != nullptr) {
        UINTN mapLength = 0;
        while (maps[mapLength] != 0 && maps[mapLength] != u';') ++mapLength;
        UINTN size = (mapLength + WideLength(file) + 16) * sizeof(CHAR16);
        found = static_cast<CHAR16*>(PoolAllocateZeroed(size));
        if (found != nullptr) {
          MemCopy(found, maps, mapLength * sizeof(CHAR16));
          WideAppendBounded(found, size / sizeof(CHAR16), file);
          DropLastPathItem(found);
          WideAppendBounded(found, size / sizeof(CHAR16), u"startup.nsh");
          if (PathIsFile(found) != EFI_SUCCESS) {
            PoolFree(found);
            found = nullptr;
          }
        }
      }
      PoolFree(file);
    }
  }
  return found != nullptr ? found : FindFileOnPath(u"startup.nsh");
}

// The countdown: TRUE when the script is to be skipped (Esc).
BOOLEAN CountdownSkips(ShellState* s) {
  EFI_SYSTEM_TABLE* st = s->SystemTable;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = st->ConOut;
  out->EnableCursor(out, FALSE);
  EFI_INPUT_KEY key = {};
  BOOLEAN read = FALSE;
  for (UINT64 left = s->Startup.Delay; left != 0 && !read; --left) {
    PrintHiiString(0, static_cast<INTN>(out->Mode->CursorRow), nullptr, STR_SHELL_STARTUP_QUESTION, s->CoreHii, left);
    st->BootServices->Stall(1000000);
    if (!(s->Startup.StartupBits & StartupNoConsoleIn)) read = st->ConIn->ReadKeyStroke(st->ConIn, &key) == EFI_SUCCESS;
  }
  PrintCoreString(STR_SHELL_CRLF);
  out->EnableCursor(out, TRUE);
  return read && key.ScanCode == SCAN_ESC && key.UnicodeChar == 0;
}

EFI_STATUS RunStartupWork(ShellState* s) {
  if (SupportLevel == 0) return EFI_SUCCESS;
  if (s->Startup.FileToRun != nullptr && !(s->Startup.StartupBits & StartupRunScript)) return RunNamedFile(s);
  if ((s->Startup.StartupBits & StartupNoStartup) && !(s->Startup.StartupBits & StartupRunScript)) return EFI_SUCCESS;
  // The countdown comes first, whether or not there is a script; Esc skips the search too.
  if (CountdownSkips(s)) return EFI_SUCCESS;
  CHAR16* script = FindStartupScript(s);
  if (script == nullptr) return EFI_SUCCESS;
  EFI_STATUS status = PathIsFile(script) == EFI_SUCCESS ? ScriptFileRunner(script, nullptr, s->OwnParameters)
                                                         : EFI_INVALID_PARAMETER;
  PoolFree(script);
  return status;
}

}  // namespace

EFI_STATUS ShellImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  UefiImageInit(ImageHandle, SystemTable);
  PrintSetSystemTable(SystemTable);
  EFI_STATUS status = ShellInstanceStart(ImageHandle, SystemTable, kSets, sizeof(kSets) / sizeof(kSets[0]));
  if (status == EFI_SUCCESS) status = RunStartupWork(gShell);
  ShellState* s = gShell;
  if (!EFI_ERROR(status) && !(s->Startup.StartupBits & (StartupExit | StartupNoConsoleIn)) && SupportLevel == 3)
    status = PromptLoop(s);
  if (s != nullptr) ConsoleInputRestore(s);
  return ShellInstanceStop(status);
}

EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return ShellImageEntry(ImageHandle, SystemTable);
}
