// touch: the current time into a file's modification and access times, a tree on request.
#include "Level3Strings.h"
#include "shell/commands/level3/Level3.h"
#include "support/base/BaseLib.h"
#include "support/uefi/UefiLib.h"

namespace {

// Stamps files with the current time, and whole trees when "-r" is given. TouchCommand opens each
// argument as a list of files and hands the entries to TouchFile, which calls itself for the
// children of a directory. One TouchRun travels through all the calls and carries the switch down
// and the command's result back up.
constexpr OptionTableEntry kTouchOptions[] = {{u"-r", OptionSwitch}, {nullptr, OptionSwitch}};
constexpr UINT64 kReadWrite = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;

struct TouchRun {
  BOOLEAN Recursive;
  SHELL_STATUS Result;
};

// Stamps the entry itself first and goes down only if that succeeded. Handle stays the caller's to
// close, in the recursion as well as in TouchCommand.
EFI_STATUS TouchFile(TouchRun* Run, const CHAR16* Name, SHELL_FILE_HANDLE Handle) {
  EFI_FILE_INFO* info = CmdFileInfo(Handle);
  if (info == nullptr) {
    LEVEL3_PRINT(STR_GEN_FILE_OPEN_FAIL, u"touch", Name);
    return EFI_DEVICE_ERROR;
  }
  // Both callers leave EFI_ACCESS_DENIED out of Run->Result, so a read-only file is reported but
  // does not fail the command.
  if (info->Attribute & EFI_FILE_READ_ONLY) {
    LEVEL3_PRINT(STR_GEN_FILE_OPEN_FAIL, u"touch", Name);
    PoolFree(info);
    return EFI_ACCESS_DENIED;
  }
  // A clock that cannot be read leaves the entry as it was, and says so.
  EFI_STATUS s = gImage.RuntimeServices->GetTime(&info->ModificationTime, nullptr);
  if (s != EFI_SUCCESS) {
    LEVEL3_PRINT(STR_TOUCH_NO_TIME, u"touch", Name, s);
    Run->Result = SHELL_DEVICE_ERROR;
  } else {
    info->LastAccessTime = info->ModificationTime;
    s = gShellLib.Shell->SetFileInfo(Handle, info);
    if (s != EFI_SUCCESS) LEVEL3_PRINT(STR_GEN_FILE_OPEN_FAIL, u"touch", Name);
  }
  // Taken before info is freed, because the recursion test below still needs it.
  BOOLEAN directory = (info->Attribute & EFI_FILE_DIRECTORY) != 0;
  PoolFree(info);
  if (s != EFI_SUCCESS || !Run->Recursive || !directory) return s;

  EFI_SHELL_FILE_INFO* list = nullptr;
  if (gShellLib.Shell->FindFilesInDir(Handle, &list) != EFI_SUCCESS) return EFI_INVALID_PARAMETER;
  for (ListLink* l = list != nullptr ? list->Link.ForwardLink : nullptr; l != nullptr && l != &list->Link;
       l = l->ForwardLink) {
    auto* e = ListRecord<EFI_SHELL_FILE_INFO>(l, offsetof(EFI_SHELL_FILE_INFO, Link));
    // Following these two would enter the same directory again or climb to its parent, and the
    // recursion would not end.
    if (WideCompare(e->FileName, u".") == 0 || WideCompare(e->FileName, u"..") == 0) continue;
    SHELL_FILE_HANDLE child = nullptr;
    if (gShellLib.Shell->OpenFileByName(e->FullName, &child, kReadWrite) != EFI_SUCCESS) {
      LEVEL3_PRINT(STR_GEN_FILE_OPEN_FAIL, u"touch", e->FullName);
      if (Run->Result == SHELL_SUCCESS) Run->Result = SHELL_NOT_FOUND;
      continue;
    }
    EFI_STATUS sub = TouchFile(Run, e->FullName, child);
    // The first failure is kept: a SHELL_DEVICE_ERROR from the clock is not replaced by
    // SHELL_NOT_FOUND.
    if (sub != EFI_SUCCESS && sub != EFI_ACCESS_DENIED && Run->Result == SHELL_SUCCESS) Run->Result = SHELL_NOT_FOUND;
    gShellLib.Shell->CloseFile(child);
  }
  if (list != nullptr) gShellLib.Shell->FreeFileList(&list);
  return EFI_SUCCESS;
}

}  // namespace

SHELL_STATUS TouchCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ParameterPackage* package = nullptr;
  SHELL_STATUS result = SHELL_SUCCESS;
  if (!Level3Parse(u"touch", kTouchOptions, FALSE, &package, &result)) return result;
  UINTN count = ParamPositionalCount(package);
  TouchRun run = {ParamOptionPresent(package, u"-r"), SHELL_SUCCESS};
  if (count < 2) {
    LEVEL3_PRINT(STR_GEN_TOO_FEW, u"touch");
    run.Result = SHELL_INVALID_PARAMETER;
  }
  BOOLEAN stop = FALSE;
  // Files start at positional 1, so with too few arguments this loop does nothing and control
  // reaches the common cleanup.
  for (UINTN i = 1; i < count && !stop; ++i) {
    const CHAR16* arg = ParamPositionalValue(package, i);
    EFI_SHELL_FILE_INFO* list = nullptr;
    EFI_STATUS s = FileListOpen(arg, kReadWrite, &list);
    if (list == nullptr) {
      if (s == EFI_NOT_FOUND) {
        LEVEL3_PRINT(STR_GEN_FILE_NF, u"touch", arg);
        continue;
      }
      LEVEL3_PRINT(STR_GEN_PARAM_INV, u"touch", arg);
      run.Result = SHELL_NOT_FOUND;
      break;
    }
    for (ListLink* l = list->Link.ForwardLink; l != &list->Link; l = l->ForwardLink) {
      if (ExecutionBreakPending()) {
        run.Result = SHELL_ABORTED;
        // The inner break leaves only this list; stop ends the outer loop once the list has been
        // freed.
        stop = TRUE;
        break;
      }
      auto* e = ListRecord<EFI_SHELL_FILE_INFO>(l, offsetof(EFI_SHELL_FILE_INFO, Link));
      if (e->Handle == nullptr) {
        LEVEL3_PRINT(STR_GEN_FILE_OPEN_FAIL, u"touch", e->FullName);
        run.Result = SHELL_NOT_FOUND;
        continue;
      }
      EFI_STATUS t = TouchFile(&run, e->FullName, e->Handle);
      if (t != EFI_SUCCESS && t != EFI_ACCESS_DENIED && run.Result == SHELL_SUCCESS) run.Result = SHELL_NOT_FOUND;
    }
    FileListFree(&list);
  }
  ParameterPackageFree(package);
  return run.Result;
}
