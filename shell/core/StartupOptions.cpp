// The shell's start-up command line: the words of "ShellOpt" and of the load options, and the
// options they carry.
#include "shell/core/internal/ShellCore.h"

#include "support/uefi/UefiLib.h"

namespace {

struct StartupOption {
  const CHAR16* Name;
  UINT32 Bit;
};

// Compared in this order, whole text, without regard to case.
constexpr StartupOption kStartupOptions[] = {
    {u"-startup", StartupRunScript},     {u"-nostartup", StartupNoStartup},   {u"-noconsoleout", StartupNoConsoleOut},
    {u"-noconsolein", StartupNoConsoleIn}, {u"-nointerrupt", StartupNoInterrupt}, {u"-nomap", StartupNoMap},
    {u"-noversion", StartupNoVersion},   {u"-nonest", StartupNoNest},         {u"-delay", StartupDelay},
    {u"-exit", StartupExit},
};

// The words of a text that may lack its terminator.
EFI_STATUS SplitUnterminated(const VOID* Data, UINTN Size, CHAR16*** Argv, UINTN* Argc) {
  *Argv = nullptr;
  *Argc = 0;
  if (Data == nullptr || Size < sizeof(CHAR16)) return EFI_SUCCESS;
  auto* text = static_cast<CHAR16*>(PoolAllocateZeroed(Size + sizeof(CHAR16)));
  if (text == nullptr) return EFI_OUT_OF_RESOURCES;
  MemCopy(text, Data, Size);
  EFI_STATUS status = SplitCommandLine(text, TRUE, Argv, Argc);
  PoolFree(text);
  return status;
}

BOOLEAN HasBlank(const CHAR16* Text) {
  for (; *Text != 0; ++Text)
    if (*Text == u' ') return TRUE;
  return FALSE;
}

// Appends Word to the pool text *Text (after one blank unless it is empty), in double quotes
// when it holds a blank so that it stays one word.
EFI_STATUS AppendWord(CHAR16** Text, const CHAR16* Word) {
  UINTN old = *Text != nullptr ? WideLength(*Text) : 0;
  BOOLEAN quote = HasBlank(Word);
  UINTN length = old + (old > 0 ? 1 : 0) + WideLength(Word) + (quote ? 2 : 0);
  auto* grown = static_cast<CHAR16*>(PoolAllocate((length + 1) * sizeof(CHAR16)));
  if (grown == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN at = 0;
  if (old > 0) {
    MemCopy(grown, *Text, old * sizeof(CHAR16));
    at = old;
    grown[at++] = u' ';
  }
  if (quote) grown[at++] = u'"';
  for (const CHAR16* w = Word; *w != 0; ++w) grown[at++] = *w;
  if (quote) grown[at++] = u'"';
  grown[at] = 0;
  PoolFree(*Text);
  *Text = grown;
  return EFI_SUCCESS;
}

const StartupOption* FindOption(const CHAR16* Argument) {
  for (const StartupOption& o : kStartupOptions)
    if (TextEqualNoCase(Argument, o.Name)) return &o;
  return nullptr;
}

}  // namespace

EFI_STATUS BuildStartupArgv(const VOID* ShellOpt, UINTN ShellOptSize, const VOID* LoadOptions, UINTN LoadOptionsSize,
                            CHAR16*** Argv, UINTN* Argc) {
  *Argv = nullptr;
  *Argc = 0;
  CHAR16** load = nullptr;
  CHAR16** opt = nullptr;
  UINTN loadCount = 0, optCount = 0;
  EFI_STATUS status = SplitUnterminated(LoadOptions, LoadOptionsSize, &load, &loadCount);
  if (status == EFI_SUCCESS) status = SplitUnterminated(ShellOpt, ShellOptSize, &opt, &optCount);
  if (status == EFI_SUCCESS && loadCount + optCount > 0) {
    auto** all = static_cast<CHAR16**>(PoolAllocateZeroed((loadCount + optCount) * sizeof(CHAR16*)));
    if (all == nullptr) {
      status = EFI_OUT_OF_RESOURCES;
    } else {
      // The variable's options come before any file the load options name, so they stay options.
      UINTN n = 0;
      if (loadCount > 0) all[n++] = load[0];
      for (UINTN i = 0; i < optCount; ++i) all[n++] = opt[i];
      for (UINTN i = 1; i < loadCount; ++i) all[n++] = load[i];
      *Argv = all;
      *Argc = n;
      PoolFree(load);
      PoolFree(opt);
      return EFI_SUCCESS;
    }
  }
  FreeArgv(load, loadCount);
  FreeArgv(opt, optCount);
  return status;
}

EFI_STATUS ParseStartupOptions(ShellState* State, CHAR16* const* Argv, UINTN Argc, UINTN* BadIndex) {
  State->Startup.StartupBits = 0;
  State->Startup.Delay = 5;
  for (UINTN i = 0; i < Argc; ++i) {
    const CHAR16* argument = Argv[i];
    if (const StartupOption* option = FindOption(argument)) {
      State->Startup.StartupBits |= option->Bit;
      if (option->Bit == StartupDelay && i + 1 < Argc) {
        const CHAR16* value = Argv[i + 1];
        if (*value == u':') ++value;
        UINT64 seconds = 0;
        if (ParseNumberString(value, &seconds, FALSE, FALSE) == EFI_SUCCESS) {
          State->Startup.Delay = seconds;
          ++i;
        }
      }
      continue;
    }
    if (argument[0] == u'-') {
      *BadIndex = i;
      return EFI_INVALID_PARAMETER;
    }
    if (i == 0) continue;  // the shell's own file name
    // The file to run; what follows it belongs to the file.
    State->Startup.StartupBits |= StartupNoStartup;
    if (AppendWord(&State->Startup.FileToRun, argument) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
    for (UINTN j = i + 1; j < Argc; ++j)
      if (AppendWord(&State->Startup.FileArguments, Argv[j]) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
    break;
  }
  return EFI_SUCCESS;
}
