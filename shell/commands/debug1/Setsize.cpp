// setsize: every named file (created when missing) to the given size.
#include "Debug1Strings.h"
#include "shell/commands/debug1/Debug1.h"
#include "support/uefi/Pool.h"

namespace {

// Sets files to a given size by rewriting their file information record through the shell
// protocol. SetsizeCommand parses the command line, hands the package to Resize and frees it
// whatever Resize returns. Resize checks the argument count and the size text before it touches a
// file, then takes the names in order and stops at the first failure, so the files before it keep
// their new size.
constexpr OptionTableEntry kOptions[] = {{nullptr, OptionSwitch}};
constexpr UINT64 kReadWrite = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;

SHELL_STATUS Resize(ParameterPackage* Package) {
  if (ParamPositionalCount(Package) < 3) {
    DEBUG1_PRINT(STR_GEN_TOO_FEW, u"setsize");
    return SHELL_INVALID_PARAMETER;
  }
  const CHAR16* sizeText = ParamPositionalValue(Package, 1);
  if (!IsNumericArgument(sizeText, FALSE)) {
    DEBUG1_PRINT(STR_GEN_SIZE_NOT_SPEC, u"setsize");
    return SHELL_INVALID_PARAMETER;
  }
  const UINT64 size = TextToUintn(sizeText);
  for (UINTN i = 2; const CHAR16* name = ParamPositionalValue(Package, i); ++i) {
    SHELL_FILE_HANDLE file = nullptr;
    // Opening is tried first so that an existing file keeps its content; CreateFile runs only when
    // that fails.
    if (gShellLib.Shell->OpenFileByName(name, &file, kReadWrite) != EFI_SUCCESS &&
        gShellLib.Shell->CreateFile(name, 0, &file) != EFI_SUCCESS) {
      if (i == 2)
        DEBUG1_PRINT(STR_GEN_NO_FILE, u"setsize");
      else
        DEBUG1_PRINT(STR_GEN_FILE_OPEN_FAIL, u"setsize", name);
      return SHELL_INVALID_PARAMETER;
    }
    EFI_FILE_INFO* info = CmdFileInfo(file);
    // A missing info record has to end as a failure, so this value stands unless SetFileInfo
    // replaces it.
    EFI_STATUS s = EFI_DEVICE_ERROR;
    if (info != nullptr) {
      info->FileSize = size;
      s = gShellLib.Shell->SetFileInfo(file, info);
      PoolFree(info);
    }
    gShellLib.Shell->CloseFile(file);
    if (s == EFI_VOLUME_FULL) {
      DEBUG1_PRINT(STR_GEN_VOLUME_FULL, u"setsize");
      return SHELL_VOLUME_FULL;
    }
    if (s != EFI_SUCCESS) {
      DEBUG1_PRINT(STR_SET_SIZE_FAIL, u"setsize", name);
      return SHELL_INVALID_PARAMETER;
    }
    DEBUG1_PRINT(STR_SET_SIZE_DONE, name);
  }
  return SHELL_SUCCESS;
}

}  // namespace

SHELL_STATUS SetsizeCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ParameterPackage* package = nullptr;
  SHELL_STATUS result = SHELL_SUCCESS;
  if (!Debug1Parse(u"setsize", kOptions, FALSE, &package, &result)) return result;
  result = Resize(package);
  ParameterPackageFree(package);
  return result;
}
