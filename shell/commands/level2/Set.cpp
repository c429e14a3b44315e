// set: lists, defines and deletes shell environment variables.
#include "Level2Strings.h"
#include "shell/commands/level2/Level2.h"
#include "shell/core/library/ShellLib.h"
#include "support/base/BaseLib.h"
#include "support/uefi/UefiLib.h"

namespace {

// Handles one request against the shell's environment variables, chosen by which arguments are
// present. SetCommand parses the line, rejects surplus arguments, then deletes, lists, defines or
// shows, in that order of testing. Changes go through SetEnv, and both ways of showing a variable
// share PrintVariableLine. After a successful parse the branches meet at the end, where the
// package is freed.
constexpr OptionTableEntry kSetOptions[] = {{u"-d", OptionWithValue}, {u"-v", OptionSwitch}, {nullptr, OptionSwitch}};

// __VA_OPT__ adds the comma only when arguments follow, so a message without any still compiles.
#define SET_PRINT(Id, ...) PrintHiiString(-1, -1, nullptr, Id, CommandSetHii(CommandSetLevel2) __VA_OPT__(, ) __VA_ARGS__)

VOID PrintVariableLine(const CHAR16* Name, const CHAR16* Value) { SET_PRINT(STR_SET_DISP, Name, Value); }

}  // namespace

SHELL_STATUS SetCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ShellLibraryReinit();
  if (EnsureUnicodeCollation() != EFI_SUCCESS) return SHELL_DEVICE_ERROR;
  ParameterPackage* package = nullptr;
  CHAR16* problem = nullptr;
  EFI_STATUS s = ParseCommandArguments(kSetOptions, &package, &problem, TRUE, FALSE);
  if (s == EFI_VOLUME_CORRUPTED) {
    SET_PRINT(STR_GEN_PROBLEM, u"set", problem);
    PoolFree(problem);
    return SHELL_INVALID_PARAMETER;
  }
  if (s != EFI_SUCCESS || package == nullptr) return SHELL_SUCCESS;
  SHELL_STATUS result = SHELL_SUCCESS;
  EFI_SHELL_PROTOCOL* shell = gShellLib.Shell;
  BOOLEAN isVolatile = ParamOptionPresent(package, u"-v");
  const CHAR16* name = ParamPositionalValue(package, 1);
  const CHAR16* value = ParamPositionalValue(package, 2);
  // The -d option carries the name as its own value, so a positional name beside it is one too
  // many, as is a third positional argument.
  if (ParamPositionalValue(package, 3) != nullptr || (name != nullptr && ParamOptionPresent(package, u"-d"))) {
    SET_PRINT(STR_GEN_TOO_MANY, u"set");
    result = SHELL_INVALID_PARAMETER;
  } else if (ParamOptionPresent(package, u"-d")) {
    const CHAR16* victim = ParamOptionValue(package, u"-d");
    if (victim == nullptr) {
      SET_PRINT(STR_GEN_NO_VALUE, u"set", u"-d");
      result = SHELL_INVALID_PARAMETER;
    } else if (shell == nullptr || shell->SetEnv(victim, u"", isVolatile) != EFI_SUCCESS) {
      SET_PRINT(STR_SET_ND, u"set", victim);
      result = SHELL_DEVICE_ERROR;
    }
  } else if (name == nullptr) {
    const CHAR16* names = shell != nullptr ? shell->GetEnv(nullptr) : nullptr;
    // The names lie end to end, each with its terminator, and an empty one ends the list. Stepping
    // over "path" moves 5 characters: 4 letters and the zero.
    for (const CHAR16* n = names; n != nullptr && *n != 0; n += WideLength(n) + 1) PrintVariableLine(n, shell->GetEnv(n));
  } else if (value != nullptr) {
    // Without a shell protocol the status becomes EFI_UNSUPPORTED and takes the same error path as
    // a failed SetEnv.
    s = shell != nullptr ? shell->SetEnv(name, value, isVolatile) : EFI_UNSUPPORTED;
    if (s != EFI_SUCCESS) {
      SET_PRINT(STR_SET_ERROR_SET, u"set", name);
      // Clearing the error bit leaves the plain code: EFI_ACCESS_DENIED, the error bit plus 15,
      // becomes 15.
      result = static_cast<SHELL_STATUS>(s & ~EFI_ERROR_BIT);
    }
  } else {
    const CHAR16* current = QueryShellVariable(name);
    if (current == nullptr)
      SET_PRINT(STR_SET_NF, u"set", name);
    else
      PrintVariableLine(name, current);
  }
  ParameterPackageFree(package);
  return result;
}
