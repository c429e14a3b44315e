// The shell's interactive console: the scroll-back console put in front of the firmware's
// console output, the line editor behind StdIn, the Ctrl-C and Ctrl-S notifications, and the
// empty console input of "-noconsolein".
#include "shell/core/internal/ShellCore.h"

#include "ShellStrings.h"
#include "shell/core/library/Typed.h"
#include "support/uefi/UefiLib.h"

// Puts the shell's own console into the system table and takes it out again, listens for the break
// keys, and reads command lines from StdIn. ShellConsoleAttach builds the scroll-back console,
// publishes it on the image handle and then points ConOut at it; ShellConsoleDetach reverses this.
// The console and the line editor reach back into the shell through a table of small callbacks.
// ConsoleInputRestore and InputIsFile depend on the ConIn that ShellConsoleAttach saved, so
// attaching comes first. Writes to the table end with RefreshSystemTableCrc, which keeps its
// header checksum valid.
VOID RefreshSystemTableCrc(EFI_SYSTEM_TABLE* Table) {
  UINT32 crc = 0;
  // The checksum covers its own field, which has to count as zero while the sum is taken.
  Table->Hdr.CRC32 = 0;
  gImage.BootServices->CalculateCrc32(Table, Table->Hdr.HeaderSize, &crc);
  Table->Hdr.CRC32 = crc;
}

namespace {

BOOLEAN NoConsoleOut() { return (gShell->Startup.StartupBits & StartupNoConsoleOut) != 0; }

// The answer arrives as a pool buffer holding a UINT32, freed here once read. With no buffer the
// result is AskAnswerCancel, so a failed prompt never looks like a choice; the status goes back
// separately.
UINT32 Ask(AskKind Kind, EFI_STRING_ID Id, EFI_STATUS* Status) {
  VOID* answer = nullptr;
  *Status = AskUserHii(Kind, Id, gShell->CoreHii, &answer);
  UINT32 value = answer != nullptr ? *static_cast<UINT32*>(answer) : AskAnswerCancel;
  PoolFree(answer);
  return value;
}

// Only an explicit quit or continue is passed on as such; a cancel, which includes a prompt
// without an answer, becomes PageBreakOther.
EFI_STATUS AskPageBreak(PageBreakAnswer* Answer) {
  EFI_STATUS status = EFI_SUCCESS;
  UINT32 value = Ask(AskQuitContinue, STR_SHELL_QUIT_CONT, &status);
  *Answer = value == AskAnswerQuit ? PageBreakQuit : value == AskAnswerContinue ? PageBreakContinue : PageBreakOther;
  return status;
}

EFI_STATUS AskEnter() {
  EFI_STATUS status = EFI_SUCCESS;
  Ask(AskEnterContinue, STR_SHELL_ENTER_TO_CONT, &status);
  return status;
}

VOID SignalExecutionBreak() {
  if (gShell->Protocol.ExecutionBreak != nullptr) gImage.BootServices->SignalEvent(gShell->Protocol.ExecutionBreak);
}

const CHAR16* CurDir() { return ShellGetCurDir(nullptr); }
EFI_STATUS FindFiles(const CHAR16* Pattern, EFI_SHELL_FILE_INFO** List) { return ShellFindFiles(Pattern, List); }
EFI_STATUS FreeFileList(EFI_SHELL_FILE_INFO** List) { return ShellFreeFileList(List); }

// Every console input other than the one the shell started with is one of the shell's own
// adapters over a file (redirection or "-noconsolein"): it never gets another key.
BOOLEAN InputIsFile() { return gImage.SystemTable->ConIn != gShell->Console.SavedConIn; }

struct BreakKey {
  CHAR16 Char;
  UINT32 Ctrl;
  BOOLEAN Halt;  // Ctrl-S rather than Ctrl-C
};
// A registration names one exact shift state, so left and right Ctrl need a row each, and each key
// is listed both as its letter and as its control code. A row's index is also its slot in
// BreakKeyHandles.
constexpr BreakKey kBreakKeys[BreakKeyCount] = {
    {u'c', EFI_LEFT_CONTROL_PRESSED, FALSE}, {u'c', EFI_RIGHT_CONTROL_PRESSED, FALSE},
    {0x03, EFI_LEFT_CONTROL_PRESSED, FALSE}, {0x03, EFI_RIGHT_CONTROL_PRESSED, FALSE},
    {u's', EFI_LEFT_CONTROL_PRESSED, TRUE},  {u's', EFI_RIGHT_CONTROL_PRESSED, TRUE},
    {0x13, EFI_LEFT_CONTROL_PRESSED, TRUE},  {0x13, EFI_RIGHT_CONTROL_PRESSED, TRUE},
};

}  // namespace

// Runs at notification level: only flags and signals. A key counts with exactly one Ctrl down
// and nothing else (or as its control code), so Ctrl-Alt-C or a plain "c" break nothing.
EFI_STATUS EFIAPI BreakKeyNotify(EFI_KEY_DATA* Key) {
  if (gShell == nullptr || Key == nullptr) return EFI_SUCCESS;
  CHAR16 c = Key->Key.UnicodeChar;
  UINT32 shift = Key->KeyState.KeyShiftState;
  // The valid bit is part of the comparison: input that reports no shift state can still break
  // through the control codes 0x03 and 0x13, but not through the letters.
  BOOLEAN ctrlOnly = shift == (EFI_SHIFT_STATE_VALID | EFI_RIGHT_CONTROL_PRESSED) ||
                     shift == (EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED);
  if ((c == u'c' && ctrlOnly) || c == 0x03) {
    if (gShell->Protocol.ExecutionBreak == nullptr) return EFI_UNSUPPORTED;
    SignalExecutionBreak();
  } else if ((c == u's' && ctrlOnly) || c == 0x13) {
    gShell->Console.OutputHalt = TRUE;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ShellConsoleAttach(ShellState* State) {
  EFI_SYSTEM_TABLE* st = State->SystemTable;
  // Taken before anything replaces ConIn, since InputIsFile compares against it.
  State->Console.SavedConIn = st->ConIn;
  // The table holds addresses of fields inside State, so State must stay where it is while the
  // console uses them.
  State->Console.ConsoleServices = ShellConsoleServices{&State->Environment.PageBreak,
                                                        &State->Console.OutputHalt,
                                                        NoConsoleOut,
                                                        AskPageBreak,
                                                        AskEnter,
                                                        SignalExecutionBreak,
                                                        CurDir,
                                                        FindFiles,
                                                        FreeFileList,
                                                        InputIsFile};
  EFI_STATUS status = ScrollbackConsoleCreate(st->ConOut, st->ConsoleOutHandle, &State->Console.ConsoleServices,
                                              &State->Console.Scrollback);
  if (status != EFI_SUCCESS) return status;
  // A handle that is already set makes the protocol join the image handle instead of creating a
  // new one.
  EFI_HANDLE h = State->ImageHandle;
  status = ShellInstallProtocol<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL>(&h, &State->Console.Scrollback->TextOut);
  if (status != EFI_SUCCESS) {
    ScrollbackConsoleDestroy(State->Console.Scrollback);
    State->Console.Scrollback = nullptr;
    return status;
  }
  // The system table changes only after the steps that can fail, so an error return leaves the
  // firmware's console in place.
  st->ConsoleOutHandle = State->ImageHandle;
  st->ConOut = &State->Console.Scrollback->TextOut;
  RefreshSystemTableCrc(st);
  LineEditorStateInit(&State->Console.LineEditor, &State->Console.ConsoleServices, State->Console.Scrollback);
  return EFI_SUCCESS;
}

VOID ShellConsoleDetach(ShellState* State) {
  ScrollbackConsole* console = State->Console.Scrollback;
  // NULL means never attached, or already detached, so a second call does nothing.
  if (console == nullptr) return;
  LineEditorStateFree(&State->Console.LineEditor);
  EFI_SYSTEM_TABLE* st = State->SystemTable;
  // The table gets the firmware's output back before the protocol is removed and the console
  // destroyed; otherwise ConOut would point at freed memory. The saved values live in the console,
  // so they are read first.
  st->ConOut = console->UnderlyingConOut;
  st->ConsoleOutHandle = console->UnderlyingConOutHandle;
  RefreshSystemTableCrc(st);
  ShellUninstallProtocol<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL>(State->ImageHandle, &console->TextOut);
  ScrollbackConsoleDestroy(console);
  State->Console.Scrollback = nullptr;
}

EFI_STATUS BreakKeysRegister(ShellState* State) {
  BOOLEAN wantBreak = (State->Startup.StartupBits & StartupNoInterrupt) == 0;
  BOOLEAN wantHalt = (State->Startup.StartupBits & StartupNoConsoleIn) == 0;
  if (!wantBreak && !wantHalt) return EFI_SUCCESS;
  EFI_SYSTEM_TABLE* st = State->SystemTable;
  auto* input = ShellHandleProtocol<EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL>(st->ConsoleInHandle);
  // Lacking the extended input protocol is no error: the shell runs on without break keys.
  if (input == nullptr) {
    // Printed once for each of the two key groups asked for, as each finds the protocol absent.
    if (wantBreak) PrintCoreString(STR_SHELL_NO_IN_EX);
    if (wantHalt) PrintCoreString(STR_SHELL_NO_IN_EX);
    return EFI_SUCCESS;
  }
  if (wantBreak && State->Protocol.ExecutionBreak == nullptr) return EFI_UNSUPPORTED;
  auto* ex = static_cast<EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL*>(input);
  // Stored before the first registration, so that BreakKeysUnregister can also undo a loop that
  // failed halfway.
  State->Console.BreakKeyInput = ex;
  for (UINTN i = 0; i < BreakKeyCount; ++i) {
    const BreakKey& k = kBreakKeys[i];
    // With StartupNoInterrupt alone set, rows 0 to 3 are skipped and only the Ctrl-S rows 4 to 7
    // are registered.
    if (k.Halt ? !wantHalt : !wantBreak) continue;
    EFI_KEY_DATA key = {};
    key.Key.UnicodeChar = k.Char;
    key.KeyState.KeyShiftState = EFI_SHIFT_STATE_VALID | k.Ctrl;
    EFI_STATUS status = ex->RegisterKeyNotify(ex, &key, BreakKeyNotify, &State->Console.BreakKeyHandles[i]);
    if (status != EFI_SUCCESS) return status;
  }
  return EFI_SUCCESS;
}

// Works after a full, partial or absent registration: empty slots are skipped, and clearing the
// rest makes a repeated call harmless.
VOID BreakKeysUnregister(ShellState* State) {
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* ex = State->Console.BreakKeyInput;
  for (UINTN i = 0; i < BreakKeyCount; ++i) {
    if (ex != nullptr && State->Console.BreakKeyHandles[i] != nullptr)
      ex->UnregisterKeyNotify(ex, State->Console.BreakKeyHandles[i]);
    State->Console.BreakKeyHandles[i] = nullptr;
  }
  State->Console.BreakKeyInput = nullptr;
}

EFI_STATUS ConsoleInputReplace(ShellState* State) {
  EFI_HANDLE handle = nullptr;
  State->Console.NulInput = FileTextInAdapterCreate(ConsoleNul(), &handle);
  if (State->Console.NulInput == nullptr) return EFI_OUT_OF_RESOURCES;
  // ConsoleInHandle is left alone, so BreakKeysRegister still looks for its protocol on the
  // original input handle.
  State->SystemTable->ConIn = State->Console.NulInput;
  RefreshSystemTableCrc(State->SystemTable);
  return EFI_SUCCESS;
}

VOID ConsoleInputRestore(ShellState* State) {
  if (State->Console.NulInput == nullptr) return;
  // ConIn must stop pointing at the adapter before the adapter is destroyed.
  State->SystemTable->ConIn = State->Console.SavedConIn;
  RefreshSystemTableCrc(State->SystemTable);
  FileTextInAdapterDestroy(State->Console.NulInput);
  State->Console.NulInput = nullptr;
}

// On success the caller owns *Line, a pool buffer; on failure it is NULL.
EFI_STATUS ReadCommandLine(ShellState* State, CHAR16** Line) {
  *Line = nullptr;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = State->SystemTable->ConOut;
  UINTN columns = 80, rows = 25;
  out->QueryMode(out, static_cast<UINTN>(out->Mode->Mode), &columns, &rows);
  // One screenful is the longest line: 80 by 25 gives 4000 bytes, of which 3998 are offered to
  // ReadFile, leaving one character for the terminator.
  UINTN size = columns * rows * sizeof(CHAR16);
  auto* line = static_cast<CHAR16*>(PoolAllocateZeroed(size));
  if (line == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN read = size - sizeof(CHAR16);
  EFI_STATUS status = State->Protocol.ReadFile(State->OwnParameters->StdIn, &read, line);
  if (status != EFI_SUCCESS) {
    PoolFree(line);
    return status;
  }
  // ReadFile counts bytes: a full read of 3998 puts the terminator at index 1999, the last one,
  // and a read of 0 gives an empty line.
  line[read / sizeof(CHAR16)] = 0;
  *Line = line;
  return EFI_SUCCESS;
}
