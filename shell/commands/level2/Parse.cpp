// parse: one column of one table of standard-format output, from a file or redirected input.
#include "Level2Strings.h"
#include "shell/commands/level2/Level2.h"
#include "shell/core/library/ShellLib.h"
#include "support/base/BaseLib.h"
#include "support/uefi/UefiLib.h"

namespace {

constexpr OptionTableEntry kParseOptions[] = {
    {u"-i", OptionWithValue}, {u"-s", OptionWithValue}, {nullptr, OptionSwitch}};
constexpr const CHAR16* kHeader = u"ShellCommand,";
constexpr const CHAR16* kSeparator = u",\"";
constexpr const CHAR16* kStdIn = u">i";

#define PARSE_PRINT(Id, ...) PrintHiiString(-1, -1, nullptr, Id, CommandSetHii(CommandSetLevel2) __VA_OPT__(, ) __VA_ARGS__)

BOOLEAN StartsWith(const CHAR16* Text, const CHAR16* Prefix) {
  UINTN n = WideLength(Prefix);
  return n == 0 || WideCompareN(Text, Prefix, n) == 0;
}

// Standard input counts as redirected when it is a file that can be positioned and has at
// least two bytes. The console's input cannot be positioned: reading it here would wait for
// the user's next line and swallow it.
BOOLEAN StdInRedirected() {
  EFI_SHELL_PROTOCOL* shell = gShellLib.Shell;
  SHELL_FILE_HANDLE in = nullptr;
  if (shell == nullptr || shell->OpenFileByName(kStdIn, &in, EFI_FILE_MODE_READ) != EFI_SUCCESS || in == nullptr)
    return FALSE;
  UINT64 position = 0;
  if (shell->GetFilePosition(in, &position) != EFI_SUCCESS) return FALSE;
  UINT16 probe = 0;
  UINTN size = sizeof(probe);
  BOOLEAN redirected = shell->ReadFile(in, &size, &probe) == EFI_SUCCESS && size == sizeof(probe);
  shell->SetFilePosition(in, position);
  return redirected;
}

BOOLEAN IsDirectory(SHELL_FILE_HANDLE File) {
  EFI_FILE_INFO* info = gShellLib.Shell->GetFileInfo(File);
  BOOLEAN directory = info != nullptr && (info->Attribute & EFI_FILE_DIRECTORY) != 0;
  PoolFree(info);
  return directory;
}

// Prints the field that starts at Field: up to the next separator, blanks and the enclosing
// quotes dropped, "^^" and "^"" undone.
VOID PrintField(CHAR16* Field) {
  if (CHAR16* end = WideFind(Field, kSeparator)) *end = 0;
  while (*Field == u' ' || *Field == u'\t') ++Field;
  if (*Field == u'"') ++Field;
  UINTN n = WideLength(Field);
  if (n > 0 && Field[n - 1] == u'"') Field[--n] = 0;
  CHAR16* out = Field;
  for (CHAR16* in = Field; *in != 0; ++in) {
    if (in[0] == u'^' && (in[1] == u'^' || in[1] == u'"')) ++in;
    *out++ = *in;
  }
  *out = 0;
  PrintFormatted(-1, -1, u"%s\r\n", Field);
}

// Column 1 is the table name itself; each further column follows one more separator.
BOOLEAN PrintColumn(CHAR16* Line, UINTN Column) {
  if (Column == 0) return TRUE;
  CHAR16* field = Line;
  for (UINTN c = 1; c < Column; ++c) {
    field = WideFind(field, kSeparator);
    if (field == nullptr) return FALSE;
    ++field;  // past the comma, onto the quote
  }
  PrintField(field);
  return TRUE;
}

// Instance 0 stands for every instance.
SHELL_STATUS ParseRecords(SHELL_FILE_HANDLE In, BOOLEAN FromStdIn, const CHAR16* Table, UINTN Column, UINTN Instance,
                          UINTN Skip) {
  SHELL_STATUS result = SHELL_SUCCESS;
  BOOLEAN ascii = FALSE;
  UINTN headers = 0;
  while (headers < Skip) {
    CHAR16* line = ReadLineAlloc(In, &ascii);
    if (line == nullptr) return SHELL_SUCCESS;
    BOOLEAN empty = line[0] == 0;
    if (StartsWith(line, kHeader)) ++headers;
    PoolFree(line);
    if (empty && FromStdIn) return SHELL_SUCCESS;
  }
  UINTN seen = 0;
  for (;;) {
    CHAR16* line = ReadLineAlloc(In, &ascii);
    if (line == nullptr) break;
    if (line[0] == 0 || StartsWith(line, kHeader)) {
      PoolFree(line);
      break;
    }
    if (StartsWith(line, Table)) {
      ++seen;
      if ((Instance == 0 || seen == Instance) && !PrintColumn(line, Column)) {
        PARSE_PRINT(STR_GEN_NO_VALUE, u"parse", u"Column Index");
        result = SHELL_INVALID_PARAMETER;
      }
    }
    PoolFree(line);
  }
  return result;
}

}  // namespace

SHELL_STATUS ParseCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ShellLibraryReinit();
  if (EnsureUnicodeCollation() != EFI_SUCCESS) return SHELL_DEVICE_ERROR;
  ParameterPackage* package = nullptr;
  CHAR16* problem = nullptr;
  EFI_STATUS s = ParseCommandArguments(kParseOptions, &package, &problem, TRUE, FALSE);
  if (s == EFI_VOLUME_CORRUPTED) {
    PARSE_PRINT(STR_GEN_PROBLEM, u"parse", problem);
    PoolFree(problem);
    return SHELL_INVALID_PARAMETER;
  }
  if (s != EFI_SUCCESS || package == nullptr) return SHELL_SUCCESS;
  SHELL_STATUS result = SHELL_SUCCESS;
  SHELL_FILE_HANDLE in = nullptr;
  BOOLEAN fromStdIn = StdInRedirected();
  UINTN needed = fromStdIn ? 3 : 4;
  UINTN count = ParamPositionalCount(package);
  if (count != needed) {
    PARSE_PRINT(count < needed ? STR_GEN_TOO_FEW : STR_GEN_TOO_MANY, u"parse");
    result = SHELL_INVALID_PARAMETER;
  } else {
    const CHAR16* file = fromStdIn ? kStdIn : ParamPositionalValue(package, 1);
    const CHAR16* table = ParamPositionalValue(package, needed - 2);
    UINTN column = TextToUintn(ParamPositionalValue(package, needed - 1));
    const CHAR16* instance = ParamOptionValue(package, u"-i");
    const CHAR16* skip = ParamOptionValue(package, u"-s");
    if (gShellLib.Shell->OpenFileByName(file, &in, EFI_FILE_MODE_READ) != EFI_SUCCESS || in == nullptr) {
      in = nullptr;
      PARSE_PRINT(STR_GEN_FILE_OPEN_FAIL, u"parse", file);
      result = SHELL_NOT_FOUND;
    } else if (IsDirectory(in)) {
      PARSE_PRINT(STR_GEN_NOT_FILE, u"parse", file);
      result = SHELL_NOT_FOUND;
    } else {
      // "-i 0" names no instance, so it selects none rather than all.
      UINTN wanted = instance != nullptr ? TextToUintn(instance) : 0;
      if (instance == nullptr || wanted != 0)
        result = ParseRecords(in, fromStdIn, table, column, wanted, skip != nullptr ? TextToUintn(skip) : 1);
    }
  }
  if (in != nullptr && !fromStdIn) gShellLib.Shell->CloseFile(in);
  ParameterPackageFree(package);
  return result;
}
