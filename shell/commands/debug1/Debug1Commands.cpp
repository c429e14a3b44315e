// The Debug1 command set: its string package, commands and aliases.
#include "Debug1Strings.h"
#include "shell/commands/debug1/Debug1.h"
#include "support/uefi/Pool.h"

// Ties the command names to their handlers, help strings and aliases in one constant record, from
// which the shell learns the whole set. Handlers such as DblkCommand begin with Debug1Parse, which
// hands them a package to free on success and nothing to free on failure. They then read their
// numeric arguments through Debug1Hex.
const CHAR16* Debug1ManualName() { return u"Debug1Commands"; }

namespace {

// In registration order; the commands of the set not built yet keep their places in comments.
constexpr CommandSetCommand kCommands[] = {
    {u"setsize", SetsizeCommand, 0, TRUE, STR_GET_HELP_SETSIZE},
    {u"comp", CompCommand, 0, TRUE, STR_GET_HELP_COMP},
    {u"mode", ModeCommand, 0, TRUE, STR_GET_HELP_MODE},
    {u"memmap", MemmapCommand, 0, TRUE, STR_GET_HELP_MEMMAP},
    {u"eficompress", EficompressCommand, 0, TRUE, STR_GET_HELP_EFICOMPRESS},
    {u"efidecompress", EfidecompressCommand, 0, TRUE, STR_GET_HELP_EFIDECOMPRESS},
    {u"dmem", DmemCommand, 0, TRUE, STR_GET_HELP_DMEM},
    {u"loadpcirom", LoadpciromCommand, 0, TRUE, STR_GET_HELP_LOADPCIROM},
    {u"mm", MmCommand, 0, TRUE, STR_GET_HELP_MM},
    {u"setvar", SetvarCommand, 0, TRUE, STR_GET_HELP_SETVAR},
    {u"sermode", SermodeCommand, 0, TRUE, STR_GET_HELP_SERMODE},
    {u"pci", PciCommand, 0, TRUE, STR_GET_HELP_PCI},
    {u"smbiosview", SmbiosviewCommand, 0, TRUE, STR_GET_HELP_SMBIOSVIEW},
    {u"dmpstore", DmpstoreCommand, 0, TRUE, STR_GET_HELP_DMPSTORE},
    {u"dblk", DblkCommand, 0, TRUE, STR_GET_HELP_DBLK},
    {u"edit", EditCommand, 0, TRUE, STR_GET_HELP_EDIT},
    {u"hexedit", HexeditCommand, 0, TRUE, STR_GET_HELP_HEXEDIT},
};

constexpr CommandSetAlias kAliases[] = {{u"mem", u"dmem"}};

}  // namespace

BOOLEAN Debug1Parse(const CHAR16* Name, const OptionTableEntry* Options, BOOLEAN Plain, ParameterPackage** Package,
                    SHELL_STATUS* Result) {
  *Package = nullptr;
  if (!Plain) {
    ShellLibraryReinit();
    if (EnsureUnicodeCollation() != EFI_SUCCESS) {
      *Result = SHELL_DEVICE_ERROR;
      return FALSE;
    }
  }
  CHAR16* problem = nullptr;
  EFI_STATUS s = ParseCommandArguments(Options, Package, &problem, TRUE, FALSE);
  // *Result is left untouched on success, so a caller that returns it later has to set it first,
  // as DblkCommand does.
  if (s == EFI_SUCCESS) return TRUE;
  // Only a named bad argument is printed and makes the command fail; after other parse errors the
  // handler stops without a message and returns SHELL_SUCCESS.
  if (s == EFI_VOLUME_CORRUPTED && problem != nullptr) {
    DEBUG1_PRINT(STR_GEN_PROBLEM, Name, problem);
    *Result = SHELL_INVALID_PARAMETER;
  } else {
    *Result = SHELL_SUCCESS;
  }
  PoolFree(problem);
  // The package is released here and the caller's pointer cleared, so a handler can return at once
  // on FALSE.
  ParameterPackageFree(*Package);
  *Package = nullptr;
  return FALSE;
}

// Clears *Value before checking anything, so a default stored there is lost on failure and callers
// must test the result. The text "10" gives 16.
BOOLEAN Debug1Hex(const CHAR16* Text, UINT64* Value) {
  *Value = 0;
  return Text != nullptr && IsNumericArgument(Text, TRUE) && ParseNumberString(Text, Value, TRUE, FALSE) == EFI_SUCCESS;
}

// The entry counts come from the arrays themselves, so a new command or alias needs only its table
// row.
const CommandSet gDebug1CommandSet = {
    CommandSetDebug1, &Debug1Strings_GUID, Debug1Strings, Debug1ManualName, u"Debug1",
    kCommands,        sizeof(kCommands) / sizeof(kCommands[0]),           kAliases,
    sizeof(kAliases) / sizeof(kAliases[0]),
};
