// The level-3 command set: its string package, commands and aliases.
#include "Level3Strings.h"
#include "shell/commands/level3/Level3.h"
#include "support/uefi/Pool.h"

namespace {

// Describes the level-3 commands to the shell as one constant record and gives handlers a shared
// way to start. gLevel3CommandSet ties the string package, the handler table and the alias table
// together. TypeCommand and TouchCommand call Level3Parse before they read an argument and simply
// return its result when it says FALSE.
const CHAR16* ShellCommandsManual() { return u"ShellCommands"; }

constexpr CommandSetCommand kCommands[] = {
    {u"type", TypeCommand, 3, TRUE, STR_GET_HELP_TYPE},        {u"touch", TouchCommand, 3, TRUE, STR_GET_HELP_TOUCH},
    {u"ver", VerCommand, 3, TRUE, STR_GET_HELP_VER},           {u"alias", AliasCommand, 3, TRUE, STR_GET_HELP_ALIAS},
    {u"cls", ClsCommand, 3, TRUE, STR_GET_HELP_CLS},           {u"echo", EchoCommand, 3, FALSE, STR_GET_HELP_ECHO},
    {u"pause", PauseCommand, 3, TRUE, STR_GET_HELP_PAUSE},     {u"getmtc", GetMtcCommand, 3, TRUE, STR_GET_HELP_GETMTC},
    {u"help", HelpCommand, 3, TRUE, STR_GET_HELP_HELP},
};

constexpr CommandSetAlias kAliases[] = {{u"cat", u"type"}};

}  // namespace

BOOLEAN Level3Parse(const CHAR16* Name, const OptionTableEntry* Options, BOOLEAN AllowNumbers,
                    ParameterPackage** Package, SHELL_STATUS* Result) {
  ShellLibraryReinit();
  *Package = nullptr;
  if (EnsureUnicodeCollation() != EFI_SUCCESS) {
    *Result = SHELL_DEVICE_ERROR;
    return FALSE;
  }
  CHAR16* problem = nullptr;
  EFI_STATUS s = ParseCommandArguments(Options, Package, &problem, TRUE, AllowNumbers);
  if (s == EFI_SUCCESS) return TRUE;
  // Only EFI_VOLUME_CORRUPTED is treated as a bad argument, with problem holding its text; other
  // parse failures end the command with SHELL_SUCCESS.
  if (s == EFI_VOLUME_CORRUPTED) {
    LEVEL3_PRINT(STR_GEN_PROBLEM, Name, problem);
    *Result = SHELL_INVALID_PARAMETER;
  } else {
    *Result = SHELL_SUCCESS;
  }
  PoolFree(problem);
  // The package is freed and nulled here, so a caller that gets FALSE has nothing to free.
  ParameterPackageFree(*Package);
  *Package = nullptr;
  return FALSE;
}

const CommandSet gLevel3CommandSet = {
    CommandSetLevel3, &Level3Strings_GUID, Level3Strings, ShellCommandsManual, u"",
    kCommands,        sizeof(kCommands) / sizeof(kCommands[0]),               kAliases,
    sizeof(kAliases) / sizeof(kAliases[0]),
};
