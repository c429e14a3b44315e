// cd: shows or changes the current directory within the current mapping.
#include "shell/commands/level2/FileTree.h"
#include "shell/commands/level2/Level2.h"
#include "support/base/BaseLib.h"
#include "support/uefi/UefiLib.h"

namespace {

// Prints the current directory, or moves it to the one named by a single argument. ChangeDirectory
// builds a full path from the argument and checks that it is a directory. It then splits the path
// at the colon, because SetCurDir takes the mapping and the directory separately.
constexpr OptionTableEntry kCdOptions[] = {{nullptr, OptionSwitch}};

// Counts the colon too: "fs0:\efi" gives 4, and a path without a mapping gives 0.
UINTN MappingLength(const CHAR16* Path) {
  for (UINTN i = 0; Path[i] != 0; ++i)
    if (Path[i] == u':') return i + 1;
  return 0;
}

SHELL_STATUS ChangeDirectory(const CHAR16* Argument, const CHAR16* Cwd) {
  CHAR16* text = nullptr;
  if (CopyWithoutQuotes(Argument, &text) != EFI_SUCCESS) return SHELL_OUT_OF_RESOURCES;
  UINTN cwdMap = MappingLength(Cwd);
  UINTN argMap = MappingLength(text);
  CHAR16* path = nullptr;
  SHELL_STATUS result = SHELL_SUCCESS;
  if (argMap != 0) {
    // Only the mapping of the current directory is accepted, without regard to case: from "fs0:\"
    // the argument "FS0:\efi" passes and "fs1:\efi" does not.
    if (argMap != cwdMap || CompareTextNoCaseN(text, Cwd, cwdMap) != 0) {
      L2_PRINT(STR_FT_NO_MAPPING, u"cd");
      goto Exit;
    }
    // "fs0:\efi" is already absolute, while "fs0:efi" is taken relative to the current directory.
    path = text[argMap] == u'\\' || text[argMap] == u'/' ? WideDuplicate(text) : PathJoin(Cwd, text + argMap);
  } else {
    path = PathAbsolute(text);
  }
  if (path == nullptr) {
    result = SHELL_OUT_OF_RESOURCES;
    goto Exit;
  }
  NormalizePath(path);
  if (path[MappingLength(path)] == 0) goto Exit;
  if (PathIsDirectory(path) != EFI_SUCCESS) {
    L2_PRINT(STR_FT_NOT_DIR, u"cd", path);
    result = SHELL_NOT_FOUND;
    goto Exit;
  }
  {
    // The braces keep these initialised locals out of the scope that the gotos above jump into,
    // which C++ requires.
    UINTN map = MappingLength(path);
    CHAR16 kept = path[map];
    // Cuts the path after the colon just long enough to copy the mapping, then restores it for the
    // directory part and the message. "fs0:\efi\boot" is passed on as "fs0:" and "efi\boot".
    path[map] = 0;
    CHAR16* mapping = WideDuplicate(path);
    path[map] = kept;
    const CHAR16* dir = path + map;
    while (*dir == u'\\') ++dir;
    if (mapping == nullptr || gShellLib.Shell->SetCurDir(mapping, dir) != EFI_SUCCESS) {
      L2_PRINT(STR_FT_DIR_NF, u"cd", path);
      result = SHELL_NOT_FOUND;
    }
    PoolFree(mapping);
  }
Exit:
  PoolFree(path);
  PoolFree(text);
  return result;
}

}  // namespace

SHELL_STATUS CdCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ShellLibraryReinit();
  ParameterPackage* package = nullptr;
  CHAR16* problem = nullptr;
  SHELL_STATUS result = SHELL_SUCCESS;
  EFI_STATUS s = ParseCommandArguments(kCdOptions, &package, &problem, TRUE, FALSE);
  if (s == EFI_VOLUME_CORRUPTED) {
    // An unknown flag is reported and cd goes on as without an argument.
    L2_PRINT(STR_GEN_PROBLEM, u"cd", problem);
    PoolFree(problem);
    result = SHELL_INVALID_PARAMETER;
  }
  // Without a package the count is taken as 0, which leads to printing the directory.
  UINTN arguments = package != nullptr ? ParamPositionalCount(package) - 1 : 0;
  const CHAR16* cwd = CurrentDirectoryText(nullptr);
  if (arguments > 1) {
    L2_PRINT(STR_GEN_TOO_MANY, u"cd");
    result = SHELL_INVALID_PARAMETER;
  } else if (cwd == nullptr) {
    L2_PRINT(STR_GEN_NO_CWD, u"cd");
    result = SHELL_NOT_FOUND;
  } else if (arguments == 0) {
    L2_PRINT(STR_CD_PRINT, cwd);
  } else {
    SHELL_STATUS changed = ChangeDirectory(ParamPositionalValue(package, 1), cwd);
    // An earlier parse error keeps its status even when the change succeeds.
    if (result == SHELL_SUCCESS) result = changed;
  }
  if (package != nullptr) ParameterPackageFree(package);
  return result;
}
