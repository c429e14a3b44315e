// alias, cls, echo, getmtc, pause and ver: the small general commands.
#include "Level3Strings.h"
#include "shell/commands/level3/Level3.h"
#include "shell/core/CoreServices.h"
#include "support/base/BaseLib.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/SimpleTextOut.h"

namespace {

// Implements six small commands that share one shape: Level3Parse fills the package or supplies
// the result to return, the positional count and options choose a branch, and the package is freed
// at the end. The count includes the command name, so 1 means no arguments. The alias command goes
// through helpers that print, list, change and unquote aliases, while the others work directly on
// the console, the echo state, the firmware counter, the running script or version data. Usage
// errors are reported before the requested action is taken.
constexpr OptionTableEntry kAliasOptions[] = {{u"-v", OptionSwitch}, {u"-d", OptionWithValue}, {nullptr, OptionSwitch}};
constexpr OptionTableEntry kClsOptions[] = {{u"-sfo", OptionSwitch}, {nullptr, OptionSwitch}};
constexpr OptionTableEntry kEchoOptions[] = {{u"-on", OptionSwitch}, {u"-off", OptionSwitch}, {nullptr, OptionSwitch}};
constexpr OptionTableEntry kNoOptions[] = {{nullptr, OptionSwitch}};
constexpr OptionTableEntry kPauseOptions[] = {{u"-q", OptionSwitch}, {nullptr, OptionSwitch}};
constexpr OptionTableEntry kVerOptions[] = {
    {u"-s", OptionSwitch}, {u"-terse", OptionSwitch}, {u"-t", OptionSwitch}, {u"-_pa", OptionSwitch}, {nullptr, OptionSwitch}};

constexpr const CHAR16* kLevelNames[] = {u"Minimal", u"Scripting", u"Basic", u"Interactive"};

SHELL_STATUS PrintOneAlias(const CHAR16* Name) {
  BOOLEAN isVolatile = FALSE;
  const CHAR16* command = gShellLib.Shell->GetAlias(Name, &isVolatile);
  if (command == nullptr) {
    LEVEL3_PRINT(STR_GEN_PARAM_INV, u"alias", Name);
    return SHELL_INVALID_PARAMETER;
  }
  // Built-in aliases are stored volatile, but they are not the user's to lose.
  UINT64 mark = isVolatile && !IsKnownAlias(Name) ? u'*' : u' ';
  LEVEL3_PRINT(STR_ALIAS_OUTPUT, mark, Name, command);
  return SHELL_SUCCESS;
}

SHELL_STATUS ListAliases() {
  const CHAR16* list = gShellLib.Shell->GetAlias(nullptr, nullptr);
  // No list at all means there is nothing to show, which is not an error.
  if (list == nullptr) return SHELL_SUCCESS;
  // The list is cut into names in place, so it has to be a copy. "a;b" prints a, moves past the
  // semicolon, prints b and stops at the terminator.
  CHAR16* names = WideDuplicate(list);
  if (names == nullptr) return SHELL_OUT_OF_RESOURCES;
  SHELL_STATUS result = SHELL_SUCCESS;
  for (CHAR16* p = names; *p != 0;) {
    CHAR16* end = p;
    while (*end != 0 && *end != u';') ++end;
    // Must be read before the separator is overwritten; afterwards a semicolon and the real end
    // look alike.
    BOOLEAN last = *end == 0;
    *end = 0;
    // Empty pieces are skipped, and a name that fails to print changes the result without stopping
    // the rest of the list.
    if (*p != 0 && PrintOneAlias(p) != SHELL_SUCCESS) result = SHELL_INVALID_PARAMETER;
    if (last) break;
    p = end + 1;
  }
  PoolFree(names);
  return result;
}

// Serves both defining and deleting, where Alias is null and Command holds the name to remove.
// Shown is separate because the name to report is Alias in one case and Command in the other.
SHELL_STATUS SetAliasReported(const CHAR16* Command, const CHAR16* Alias, BOOLEAN Volatile, const CHAR16* Shown) {
  // The TRUE asks for replacement, so defining an existing alias again overwrites it.
  EFI_STATUS s = gShellLib.Shell->SetAlias(Command, Alias, TRUE, Volatile);
  if (s == EFI_SUCCESS) return SHELL_SUCCESS;
  if (s == EFI_ACCESS_DENIED) {
    LEVEL3_PRINT(STR_GEN_ERR_AD, u"alias");
    return SHELL_ACCESS_DENIED;
  }
  if (s == EFI_NOT_FOUND) {
    LEVEL3_PRINT(STR_GEN_ERR_NOT_FOUND, u"alias", Shown);
    return SHELL_NOT_FOUND;
  }
  LEVEL3_PRINT(STR_GEN_ERR_UK, u"alias", s);
  return SHELL_DEVICE_ERROR;
}

// The command text without the quotation marks that kept it one argument.
CHAR16* UnquotedCommand(const CHAR16* Text) {
  // With "ls -l" in quotes n is 7: the copy starts after the first quote and is cut at index 5,
  // leaving ls -l. A lone quote fails the length test and stays as it is. The caller frees the
  // result, which is null when memory runs out.
  UINTN n = WideLength(Text);
  if (n >= 2 && Text[0] == u'"' && Text[n - 1] == u'"') {
    CHAR16* copy = WideDuplicate(Text + 1);
    if (copy != nullptr) copy[n - 2] = 0;
    return copy;
  }
  return WideDuplicate(Text);
}

}  // namespace

SHELL_STATUS AliasCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ParameterPackage* package = nullptr;
  SHELL_STATUS result = SHELL_SUCCESS;
  if (!Level3Parse(u"alias", kAliasOptions, FALSE, &package, &result)) return result;
  UINTN count = ParamPositionalCount(package);
  const CHAR16* alias = ParamPositionalValue(package, 1);
  const CHAR16* command = ParamPositionalValue(package, 2);
  BOOLEAN isVolatile = ParamOptionPresent(package, u"-v");
  if (ParamOptionPresent(package, u"-d")) {
    const CHAR16* name = ParamOptionValue(package, u"-d");
    // The -d option holds its own name, so a further argument or -v beside it is too many.
    if (isVolatile || count > 1) {
      LEVEL3_PRINT(STR_GEN_TOO_MANY, u"alias");
      result = SHELL_INVALID_PARAMETER;
    } else if (name == nullptr || *name == 0) {
      LEVEL3_PRINT(STR_GEN_TOO_FEW, u"alias");
      result = SHELL_INVALID_PARAMETER;
    } else {
      // A null alias is what asks for deletion, so the name travels in the Command position.
      result = SetAliasReported(name, nullptr, FALSE, name);
    }
  } else if (isVolatile && count < 3) {
    // Defining needs both a name and a command, a count of 3; -v has no meaning for listing or
    // showing.
    LEVEL3_PRINT(STR_GEN_TOO_FEW, u"alias");
    result = SHELL_INVALID_PARAMETER;
  } else if (count > 3) {
    LEVEL3_PRINT(STR_GEN_TOO_MANY, u"alias");
    result = SHELL_INVALID_PARAMETER;
  } else if (count == 1) {
    result = ListAliases();
  } else if (count == 2) {
    result = PrintOneAlias(alias);
  } else {
    // Reached only with a count of 3, so both arguments exist. The unquoted copy is needed just
    // for the call and freed after it.
    CHAR16* text = UnquotedCommand(command);
    result = text == nullptr ? SHELL_OUT_OF_RESOURCES : SetAliasReported(text, alias, isVolatile, alias);
    PoolFree(text);
  }
  ParameterPackageFree(package);
  return result;
}

SHELL_STATUS ClsCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ParameterPackage* package = nullptr;
  SHELL_STATUS result = SHELL_SUCCESS;
  if (!Level3Parse(u"cls", kClsOptions, TRUE, &package, &result)) return result;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = gImage.SystemTable->ConOut;
  UINTN count = ParamPositionalCount(package);
  const CHAR16* background = ParamPositionalValue(package, 1);
  const CHAR16* foreground = ParamPositionalValue(package, 2);
  if (ParamOptionPresent(package, u"-sfo")) {
    if (count > 1) {
      LEVEL3_PRINT(STR_GEN_TOO_MANY, u"cls");
      result = SHELL_INVALID_PARAMETER;
    } else {
      // The low four bits are the foreground and the next three the background: 0x1F prints as 31,
      // 15 and 1.
      UINT64 attribute = static_cast<UINT64>(out->Mode->Attribute);
      LEVEL3_PRINT(STR_GEN_SFO_HEADER, u"cls");
      LEVEL3_PRINT(STR_CLS_SFO, attribute, attribute & 0x0F, (attribute >> 4) & 0x07);
    }
  } else if (count == 1) {
    // A bare cls keeps the current colours.
    out->ClearScreen(out);
  } else if (count > 3) {
    LEVEL3_PRINT(STR_GEN_TOO_MANY, u"cls");
    result = SHELL_INVALID_PARAMETER;
  } else {
    // The count is 2 or 3 here, so background is not null. It must be a single digit up to 7,
    // which refuses "8" and "10".
    BOOLEAN bgOk = WideLength(background) == 1 && background[0] >= u'0' && background[0] <= u'9' &&
                   TextToUintn(background) <= 7;
    // The foreground may be absent; otherwise it has one or two characters and a value up to 15,
    // so "15" passes and "16" does not.
    UINTN fgLength = foreground != nullptr ? WideLength(foreground) : 0;
    BOOLEAN fgOk = foreground == nullptr || (fgLength >= 1 && fgLength <= 2 && foreground[0] >= u'0' &&
                                             foreground[0] <= u'9' && TextToUintn(foreground) <= 15);
    if (!bgOk || !fgOk) {
      // When both colours are bad the background is the one named. foreground is reached only when
      // it failed its test, so it is not null.
      LEVEL3_PRINT(STR_GEN_PARAM_INV, u"cls", !bgOk ? background : foreground);
      result = SHELL_INVALID_PARAMETER;
    } else {
      // Without a foreground argument the current one is taken from the console mode and kept.
      UINTN fg = foreground != nullptr ? TextToUintn(foreground) : static_cast<UINTN>(out->Mode->Attribute) & 0x0F;
      // Background 1 with foreground 14 gives 0x1E. The attribute is set before the clear because
      // ClearScreen fills the screen with the current background.
      out->SetAttribute(out, ((TextToUintn(background) << 4) | fg) & 0x7F);
      out->ClearScreen(out);
    }
  }
  ParameterPackageFree(package);
  return result;
}

SHELL_STATUS EchoCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ParameterPackage* package = nullptr;
  SHELL_STATUS result = SHELL_SUCCESS;
  if (!Level3Parse(u"echo", kEchoOptions, TRUE, &package, &result)) return result;
  UINTN count = ParamPositionalCount(package);
  // The switches are tested before the text, so words given beside them are not printed, and -on
  // wins if both are present.
  if (ParamOptionPresent(package, u"-on")) {
    ShellEchoSet(TRUE);
  } else if (ParamOptionPresent(package, u"-off")) {
    ShellEchoSet(FALSE);
  } else if (count > 1) {
    CHAR16* text = nullptr;
    UINTN capacity = 0;
    // Joins the words with single spaces, starting at 1 to leave out the command name: a and b
    // give "a b". The space goes in before each word but the first, so none trails, and the first
    // failed append ends the loop.
    for (UINTN i = 1; i < count && result == SHELL_SUCCESS; ++i)
      if ((i > 1 && AppendStringGrow(&text, &capacity, u" ", 0) == nullptr) ||
          AppendStringGrow(&text, &capacity, ParamPositionalValue(package, i), 0) == nullptr)
        result = SHELL_OUT_OF_RESOURCES;
    if (result == SHELL_SUCCESS) LEVEL3_PRINT(STR_ECHO_LINE, text);
    PoolFree(text);
  } else {
    // With no words and no switch, the current echo state is reported.
    LEVEL3_PRINT(ShellEchoEnabled() ? STR_ECHO_ON : STR_ECHO_OFF);
  }
  ParameterPackageFree(package);
  return result;
}

SHELL_STATUS GetMtcCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ParameterPackage* package = nullptr;
  SHELL_STATUS result = SHELL_SUCCESS;
  if (!Level3Parse(u"getmtc", kNoOptions, FALSE, &package, &result)) return result;
  if (ParamPositionalCount(package) > 1) {
    LEVEL3_PRINT(STR_GEN_TOO_MANY, u"getmtc");
    result = SHELL_INVALID_PARAMETER;
  } else {
    UINT64 count = 0;
    // Each call advances the firmware's counter, so running the command uses up a value.
    EFI_STATUS s = gImage.BootServices->GetNextMonotonicCount(&count);
    // Kept apart from the other failures, which all become a device error.
    if (s == EFI_SECURITY_VIOLATION)
      result = SHELL_SECURITY_VIOLATION;
    else if (s != EFI_SUCCESS)
      result = SHELL_DEVICE_ERROR;
    else
      LEVEL3_PRINT(STR_GETMTC_OUTPUT, count);
  }
  ParameterPackageFree(package);
  return result;
}

SHELL_STATUS PauseCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ParameterPackage* package = nullptr;
  SHELL_STATUS result = SHELL_SUCCESS;
  if (!Level3Parse(u"pause", kPauseOptions, FALSE, &package, &result)) return result;
  if (ParamPositionalCount(package) > 1) {
    LEVEL3_PRINT(STR_GEN_TOO_MANY, u"pause");
    result = SHELL_INVALID_PARAMETER;
  } else if (!gShellLib.Shell->BatchIsActive()) {
    // Pausing makes sense only inside a running script, so elsewhere the command refuses before it
    // asks anything.
    LEVEL3_PRINT(STR_GEN_NO_SCRIPT, u"pause");
    result = SHELL_UNSUPPORTED;
  } else {
    VOID* answer = nullptr;
    // Quiet mode still waits for an answer; it only passes no prompt text.
    EFI_STATUS s = ParamOptionPresent(package, u"-q")
                       ? AskUser(AskQuitContinue, nullptr, &answer)
                       : AskUserHii(AskQuitContinue, STR_PAUSE_PROMPT, CommandSetHii(CommandSetLevel3), &answer);
    // A failed prompt or a missing answer is treated like quit, so the script does not run on
    // without consent. The exit request is what ends it.
    if (s != EFI_SUCCESS || answer == nullptr || *static_cast<UINT32*>(answer) == AskAnswerQuit) {
      SetExitRequest(TRUE, 0);
      result = SHELL_ABORTED;
    }
    PoolFree(answer);
  }
  ParameterPackageFree(package);
  return result;
}

SHELL_STATUS VerCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ParameterPackage* package = nullptr;
  SHELL_STATUS result = SHELL_SUCCESS;
  if (!Level3Parse(u"ver", kVerOptions, FALSE, &package, &result)) return result;
  BOOLEAN terse = ParamOptionPresent(package, u"-terse") || ParamOptionPresent(package, u"-t");
  BOOLEAN simple = ParamOptionPresent(package, u"-s");
  EFI_SYSTEM_TABLE* st = gImage.SystemTable;
  // Taken before anything is printed, so the first output starts at column 0 of the row the cursor
  // is on now.
  INTN row = static_cast<INTN>(st->ConOut->Mode->CursorRow);
  UINT64 major = gShellLib.Shell->MajorVersion, minor = gShellLib.Shell->MinorVersion;
  if (ParamPositionalCount(package) > 1) {
    LEVEL3_PRINT(STR_GEN_TOO_MANY, u"ver");
    result = SHELL_INVALID_PARAMETER;
  } else if (simple && terse) {
    LEVEL3_PRINT(STR_GEN_FLAG_CONFLICT, u"ver", u"-t or -terse", u"-s");
    result = SHELL_INVALID_PARAMETER;
  } else if (simple) {
    PrintHiiString(0, row, nullptr, STR_VER_OUTPUT_SIMPLE, CommandSetHii(CommandSetLevel3), major, minor);
  } else {
    // Levels 0 to 3 index the names directly; a higher level is shown as the last name instead of
    // reading past the array.
    PrintHiiString(0, row, nullptr, STR_VER_OUTPUT_SHELL, CommandSetHii(CommandSetLevel3),
                   kLevelNames[SupportLevel < 4 ? SupportLevel : 3], major, minor);
    if (!terse) {
      LEVEL3_PRINT(STR_VER_OUTPUT_SUPPLIER, u"Nolt");
      // The revision packs major and minor into two 16-bit halves: 0x00020046 gives 2 and 70. The
      // vendor pointer may be null, so it is replaced before printing.
      LEVEL3_PRINT(STR_VER_OUTPUT_UEFI, static_cast<UINT64>(st->Hdr.Revision >> 16),
                   static_cast<UINT64>(st->Hdr.Revision & 0xFFFF),
                   st->FirmwareVendor != nullptr ? st->FirmwareVendor : u"", static_cast<UINT64>(st->FirmwareRevision));
    }
  }
  // This line is added to whichever form was printed, but not after a usage error.
  if (result == SHELL_SUCCESS && ParamOptionPresent(package, u"-_pa")) LEVEL3_PRINT(STR_VER_OUTPUT_PA, 64ULL);
  ParameterPackageFree(package);
  return result;
}
