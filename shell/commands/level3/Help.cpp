// help: one command's page, a pattern over every command name, or the special characters.
#include "Level3Strings.h"
#include "shell/commands/level3/Level3.h"
#include "shell/core/CoreServices.h"
#include "support/base/BaseLib.h"
#include "support/uefi/UefiLib.h"

namespace {

// Finds and prints help for the commands that match a pattern. HelpCommand settles the pattern and
// the sections wanted, has ForEachCommandName fill a sorted NameList through NameInsert, and calls
// PrintCommandHelp for each name matching the pattern or the alias behind it. If no page was
// shown, the pattern itself is tried as a name. A user break ends the listing and also suppresses
// that last try and the footer.
constexpr OptionTableEntry kHelpOptions[] = {{u"-usage", OptionSwitch},
                                             {u"-section", OptionValueList},
                                             {u"-verbose", OptionSwitch},
                                             {u"-v", OptionSwitch},
                                             {nullptr, OptionSwitch}};

// Names in ascending case-insensitive order; an equal name goes after its equal.
struct NameList {
  // The array belongs to the list, but the strings are borrowed and must outlive it; only the
  // array is freed.
  const CHAR16** Names;
  UINTN Count;
  UINTN Capacity;
};

BOOLEAN NameInsert(NameList* List, const CHAR16* Name) {
  // Capacity goes 32, 64, 128 and so on. If the allocation fails the old array is still in place
  // and the list is unchanged.
  if (List->Count == List->Capacity) {
    UINTN capacity = List->Capacity == 0 ? 32 : List->Capacity * 2;
    auto* grown = static_cast<const CHAR16**>(PoolAllocateZeroed(capacity * sizeof(CHAR16*)));
    if (grown == nullptr) return FALSE;
    for (UINTN i = 0; i < List->Count; ++i) grown[i] = List->Names[i];
    PoolFree(List->Names);
    List->Names = grown;
    List->Capacity = capacity;
  }
  UINTN at = List->Count;
  // Moves larger names up one place until the new one fits: adding dir to cls, ls shifts ls to
  // index 2 and puts dir at 1. The strict comparison is what keeps equal names in arrival order.
  while (at > 0 && ShellLibCompareNoCase(List->Names[at - 1], Name) > 0) {
    List->Names[at] = List->Names[at - 1];
    --at;
  }
  List->Names[at] = Name;
  ++List->Count;
  return TRUE;
}

VOID ReportHelpFailure(EFI_STATUS Status, const CHAR16* Name) {
  LEVEL3_PRINT(Status == EFI_DEVICE_ERROR ? STR_HELP_INV : STR_HELP_NF, Name);
}

}  // namespace

EFI_STATUS PrintCommandHelp(const CHAR16* Name, const CHAR16* Sections, BOOLEAN Brief) {
  CHAR16* text = nullptr;
  EFI_STATUS s = gShellLib.Shell->GetHelpText(Name, Sections, &text);
  // A success without text is turned into EFI_NOT_FOUND, so callers need to test only the status
  // to know whether a page was shown.
  if (s == EFI_SUCCESS && (text == nullptr || *text == 0)) s = EFI_NOT_FOUND;
  if (s == EFI_SUCCESS) {
    // Trailing line ends and spaces are cut so the message formats control the spacing. The n > 0
    // test stops the loop if the text is nothing but those.
    UINTN n = WideLength(text);
    while (n > 0 && (text[n - 1] == u'\r' || text[n - 1] == u'\n' || text[n - 1] == u' ')) text[--n] = 0;
    if (Brief)
      LEVEL3_PRINT(STR_HELP_COMMAND, Name, text);
    else
      LEVEL3_PRINT(STR_HELP_PAGE, text);
  }
  PoolFree(text);
  return s;
}

SHELL_STATUS HelpCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ParameterPackage* package = nullptr;
  SHELL_STATUS result = SHELL_SUCCESS;
  if (!Level3Parse(u"help", kHelpOptions, FALSE, &package, &result)) return result;
  BOOLEAN usage = ParamOptionPresent(package, u"-usage");
  BOOLEAN verbose = ParamOptionPresent(package, u"-verbose") || ParamOptionPresent(package, u"-v");
  BOOLEAN section = ParamOptionPresent(package, u"-section");
  const CHAR16* pattern = ParamPositionalValue(package, 1);
  // Recorded before the pattern defaults to "*", so a typed "help *" prints full pages while a
  // bare "help" prints one short entry per command.
  BOOLEAN brief = pattern == nullptr;
  const CHAR16* sections = u"NAME,SYNOPSIS,OPTIONS,DESCRIPTION,EXAMPLES";
  // Initialised before the first jump to Exit, which frees names.Names even when nothing was
  // gathered.
  NameList names = {};
  BOOLEAN found = FALSE;
  BOOLEAN broken = FALSE;
  const CHAR16* aliasCommand = nullptr;
  if (usage && section && verbose) {
    LEVEL3_PRINT(STR_GEN_PARAM_CON, u"help");
    result = SHELL_INVALID_PARAMETER;
    goto Exit;
  }
  if (ParamPositionalCount(package) > 2) {
    LEVEL3_PRINT(STR_GEN_TOO_MANY, u"help");
    result = SHELL_INVALID_PARAMETER;
    goto Exit;
  }
  if (pattern == nullptr) pattern = u"*";
  // When several of these are given, -section wins over -usage, and -usage over verbose. A bare
  // help overrides them all just below.
  if (section)
    sections = ParamOptionValue(package, u"-section");
  else if (usage)
    sections = u"NAME,SYNOPSIS";
  else if (verbose)
    sections = nullptr;
  if (brief) sections = u"NAME";

  // Answered before the names are gathered, so this word is not used as a pattern.
  if (ShellLibCompareNoCase(pattern, u"special") == 0) {
    LEVEL3_PRINT(STR_HELP_SC_HEADER);
    LEVEL3_PRINT(STR_HELP_SC_DATA);
    goto Exit;
  }

  // The lambda captures nothing, so it converts to a plain callback and receives the list through
  // the second argument. An insert that fails for lack of memory makes the whole command fail.
  if (!ForEachCommandName([](const CHAR16* Name, VOID* List) { return NameInsert(static_cast<NameList*>(List), Name); },
                          &names)) {
    result = SHELL_OUT_OF_RESOURCES;
    goto Exit;
  }

  // Lets an alias show the page of its command: if dir stands for ls, "help dir" matches ls
  // through this text.
  aliasCommand = gShellLib.Shell->GetAlias(pattern, nullptr);
  for (UINTN i = 0; i < names.Count; ++i) {
    if (ExecutionBreakPending()) {
      broken = TRUE;
      break;
    }
    const CHAR16* name = names.Names[i];
    if (!ShellLibMetaMatch(name, pattern) && (aliasCommand == nullptr || !ShellLibMetaMatch(name, aliasCommand)))
      continue;
    EFI_STATUS s = PrintCommandHelp(name, sections, brief);
    if (s == EFI_SUCCESS)
      found = TRUE;
    else
      ReportHelpFailure(s, name);
  }
  // Only help actually shown counts: a matching name without a page falls through to the
  // manual-file search, and a miss there is an error.
  if (!found && !broken) {
    // The pattern is passed unexpanded as a name, and only a failure here turns the result into
    // not found.
    EFI_STATUS s = PrintCommandHelp(pattern, sections, brief);
    if (s != EFI_SUCCESS) {
      ReportHelpFailure(s, pattern);
      result = SHELL_NOT_FOUND;
    }
  }
  if (broken) result = SHELL_ABORTED;
  // Compares the pattern, not brief, so a typed "*" gets the footer as well.
  if (!broken && WideCompare(pattern, u"*") == 0) LEVEL3_PRINT(STR_HELP_FOOTER);
Exit:
  PoolFree(names.Names);
  ParameterPackageFree(package);
  return result;
}
