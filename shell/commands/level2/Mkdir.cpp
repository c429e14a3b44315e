// mkdir: each directory with the parents it is missing.
#include "shell/commands/level2/FileTree.h"
#include "shell/commands/level2/Level2.h"
#include "support/base/BaseLib.h"
#include "support/uefi/UefiLib.h"

namespace {

// Works through the names in order: one that already opens is reported and skipped, while a new
// one is copied, normalized and built from its outermost directory inwards. EnsureDirectory
// handles one level at a time and keeps no handle. The first level that cannot be made ends the
// whole command, and parents made before it stay.
constexpr OptionTableEntry kMkdirOptions[] = {{nullptr, OptionSwitch}};

// Opens Path, or makes it as a directory when it does not open.
EFI_STATUS EnsureDirectory(const CHAR16* Path) {
  SHELL_FILE_HANDLE f = nullptr;
  if (gShellLib.Shell->OpenFileByName(Path, &f, EFI_FILE_MODE_READ) == EFI_SUCCESS) return CmdFileClose(&f);
  EFI_STATUS s = MakeDirectory(Path, &f);
  if (s == EFI_SUCCESS) CmdFileClose(&f);
  return s;
}

}  // namespace

SHELL_STATUS MkdirCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ShellLibraryReinit();
  ParameterPackage* package = nullptr;
  CHAR16* problem = nullptr;
  EFI_STATUS s = ParseCommandArguments(kMkdirOptions, &package, &problem, TRUE, FALSE);
  if (s == EFI_VOLUME_CORRUPTED) {
    L2_PRINT(STR_GEN_PROBLEM, u"mkdir", problem);
    PoolFree(problem);
    return SHELL_INVALID_PARAMETER;
  }
  if (s != EFI_SUCCESS) return SHELL_SUCCESS;
  // Index 0 is not a name to make: three positionals give two names, at 1 and 2.
  UINTN arguments = ParamPositionalCount(package) - 1;
  SHELL_STATUS result = SHELL_SUCCESS;
  if (arguments == 0) {
    L2_PRINT(STR_GEN_TOO_FEW, u"mkdir");
    result = SHELL_INVALID_PARAMETER;
  }
  for (UINTN i = 1; i <= arguments; ++i) {
    const CHAR16* name = ParamPositionalValue(package, i);
    SHELL_FILE_HANDLE f = nullptr;
    if (gShellLib.Shell->OpenFileByName(name, &f, EFI_FILE_MODE_READ) == EFI_SUCCESS) {
      CmdFileClose(&f);
      L2_PRINT(STR_MKDIR_EXISTS, name);
      result = SHELL_INVALID_PARAMETER;
      continue;
    }
    CHAR16* path = WideDuplicate(name);
    if (path == nullptr) {
      result = SHELL_OUT_OF_RESOURCES;
      break;
    }
    NormalizePath(path);
    // Each prefix up to a '\', then the whole path.
    EFI_STATUS made = EFI_SUCCESS;
    for (UINTN at = 1; path[at] != 0 && made == EFI_SUCCESS; ++at) {
      // For fs0:\a\b the '\' after the colon is skipped, as a volume root needs no making; the
      // next one cuts the copy to fs0:\a\.
      if (path[at] != u'\\' || path[at - 1] == u':') continue;
      CHAR16 kept = path[at + 1];
      path[at + 1] = 0;
      made = EnsureDirectory(path);
      // Without this the scan would end at the 0 just written, and the deeper levels would be
      // lost.
      path[at + 1] = kept;
    }
    if (made == EFI_SUCCESS) made = EnsureDirectory(path);
    PoolFree(path);
    if (made != EFI_SUCCESS) {
      L2_PRINT(STR_MKDIR_FAIL, name);
      result = SHELL_ACCESS_DENIED;
      break;
    }
  }
  ParameterPackageFree(package);
  return result;
}
