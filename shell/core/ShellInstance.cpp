// One shell instance from start-up to tear-down: its state, the least start-up the prompt
// needs, and the clean-up that gives back everything the instance allocated. The image entry
// wraps the prompt loop around it.
#include "shell/core/internal/ShellCore.h"

#include "ShellStrings.h"
#include "shell/core/library/Typed.h"
#include "support/print/Print.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/SimpleTextOut.h"

// Start-up and tear-down work on one zero-filled state that gShell points to. ShellInstanceStart
// publishes it before any step that can fail, and StartSteps returns at its first error without
// undoing anything, so ShellInstanceStop has to follow a failed start as well as a finished
// session. It judges what to give back from the state itself: null pointers, empty lists and
// ProtocolInstalled. The exit request at the end is the state's other shared part: script lines
// and the prompt loop poll it, and its code can become the image's final status.
ShellState* gShell = nullptr;

namespace {

// Indexed by SupportLevel, so the levels run from 0 to 3 in this order.
constexpr const CHAR16* kLevelNames[] = {u"Minimal", u"Scripting", u"Basic", u"Interactive"};

// FormatWide gets the buffer's size in bytes, 80 for 40 characters. Both numbers are handed over
// each time; a format with a single "%d" leaves B unused.
EFI_STATUS SetVolatile(const CHAR16* Name, const CHAR16* Format, UINT64 A, UINT64 B) {
  CHAR16 text[40];
  FormatWide(text, sizeof(text), Format, A, B);
  return StoreShellVariable(Name, text, TRUE);
}

// The own Argv from "ShellOpt" and the image's load options.
EFI_STATUS BuildOwnArgv(ShellState* s) {
  CHAR16* opt = nullptr;
  UINTN optSize = 0;
  UINT32 attributes = 0;
  EFI_STATUS status = ShellVariableRead(u"ShellOpt", &opt, &optSize, &attributes);
  if (status != EFI_SUCCESS) {
    // Without "ShellOpt" the words come from the load options alone, so whatever the failed read
    // left here is put back to nothing.
    opt = nullptr;
    optSize = 0;
    // Not there is the usual case; a store that cannot be read leaves the start-up without words.
    if (status != EFI_NOT_FOUND) return EFI_SUCCESS;
  }
  const VOID* load = nullptr;
  UINTN loadSize = 0;
  ShellOpenedProtocol<EFI_LOADED_IMAGE_PROTOCOL> image(s->ImageHandle, s->ImageHandle);
  if (image.Get() != nullptr) {
    load = image->LoadOptions;
    loadSize = image->LoadOptionsSize;
  }
  status = BuildStartupArgv(opt, optSize, load, loadSize, &s->OwnParameters->Argv, &s->OwnParameters->Argc);
  PoolFree(opt);
  return status;
}

// A parameters protocol already on the image handle means a parent shell started this one: its
// three standard handles are taken over and its structure is swapped for the own one. Otherwise
// this is the root shell, which uses the console's handles and installs a new protocol.
// ParentParameters is kept because RemoveParameters chooses between swapping back and uninstalling
// by it.
EFI_STATUS InstallParameters(ShellState* s) {
  EFI_SHELL_PARAMETERS_PROTOCOL* parent = nullptr;
  if (ShellOpenProtocolGet(s->ImageHandle, s->ImageHandle, &parent) == EFI_SUCCESS && parent != nullptr)
    s->ParentParameters = parent;
  s->RootShell = s->ParentParameters == nullptr;
  s->OwnParameters = static_cast<EFI_SHELL_PARAMETERS_PROTOCOL*>(PoolAllocateZeroed(sizeof(EFI_SHELL_PARAMETERS_PROTOCOL)));
  if (s->OwnParameters == nullptr) return EFI_OUT_OF_RESOURCES;
  if (EFI_STATUS built = BuildOwnArgv(s); built != EFI_SUCCESS) return built;
  if (s->RootShell) {
    s->OwnParameters->StdIn = ConsoleStdIn();
    s->OwnParameters->StdOut = ConsoleStdOut();
    s->OwnParameters->StdErr = ConsoleStdErr();
    ShellLibScreenOutSet(s->OwnParameters->StdOut);
    EFI_HANDLE h = s->ImageHandle;
    return ShellInstallProtocol<EFI_SHELL_PARAMETERS_PROTOCOL>(&h, s->OwnParameters);
  }
  s->OwnParameters->StdIn = s->ParentParameters->StdIn;
  s->OwnParameters->StdOut = s->ParentParameters->StdOut;
  s->OwnParameters->StdErr = s->ParentParameters->StdErr;
  ShellLibScreenOutSet(s->OwnParameters->StdOut);
  return ShellReinstallProtocol<EFI_SHELL_PARAMETERS_PROTOCOL>(s->ImageHandle, s->ParentParameters, s->OwnParameters);
}

// The protocol leaves the handle before its memory is freed, so nobody can look up a dead
// structure. ScriptFileRunner puts the saved Argv and Argc back when a script ends, so the pair
// freed here is again the one from start-up.
VOID RemoveParameters(ShellState* s) {
  if (s->OwnParameters == nullptr) return;
  ShellLibScreenOutSet(nullptr);
  if (s->ParentParameters != nullptr)
    ShellReinstallProtocol<EFI_SHELL_PARAMETERS_PROTOCOL>(s->ImageHandle, s->OwnParameters, s->ParentParameters);
  else
    ShellUninstallProtocol<EFI_SHELL_PARAMETERS_PROTOCOL>(s->ImageHandle, s->OwnParameters);
  FreeArgv(s->OwnParameters->Argv, s->OwnParameters->Argc);
  PoolFree(s->OwnParameters);
  s->OwnParameters = nullptr;
}

// One handle on which this shell's protocol stands in for Parent. Only the record belongs to this
// shell; Parent is handed back, not freed.
struct ReplacedShellInstance {
  ListLink Link;
  EFI_SHELL_PROTOCOL* Parent;
  EFI_HANDLE Handle;
};

// Gives every replaced handle its parent's instance back, or takes the instance off the own
// image handle when it went there.
VOID ShellProtocolUninstall(ShellState* s) {
  // The flag drops first, so a second call does nothing: ShellProtocolInstall calls this when
  // memory runs out, and ShellInstanceStop calls it again later.
  if (!s->ProtocolInstalled) return;
  s->ProtocolInstalled = FALSE;
  if (ListIsEmpty(&s->ReplacedShells)) {
    ShellUninstallProtocol<EFI_SHELL_PROTOCOL>(s->ImageHandle, &s->Protocol);
    return;
  }
  while (!ListIsEmpty(&s->ReplacedShells)) {
    auto* r = ListRecord<ReplacedShellInstance>(s->ReplacedShells.ForwardLink, offsetof(ReplacedShellInstance, Link));
    ListUnlink(&r->Link);
    ShellReinstallProtocol<EFI_SHELL_PROTOCOL>(r->Handle, &s->Protocol, r->Parent);
    PoolFree(r);
  }
}

// A shell started inside a shell stands in for the parent's instances, so that programs started
// by either find the innermost shell.
EFI_STATUS ShellProtocolInstall(ShellState* s) {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  UINTN size = 0;
  EFI_HANDLE* handles = nullptr;
  // The first call has no buffer and only learns the size in bytes; the second fills the list.
  // With 8-byte handles a size of 24 means three passes of the loop below. EFI_NOT_FOUND means no
  // other shell is there and skips the loop.
  EFI_STATUS status = bs->LocateHandle(ByProtocol, &ProtocolGuid<EFI_SHELL_PROTOCOL>, nullptr, &size, nullptr);
  if (status == EFI_BUFFER_TOO_SMALL) {
    handles = static_cast<EFI_HANDLE*>(PoolAllocateZeroed(size));
    if (handles == nullptr) return EFI_OUT_OF_RESOURCES;
    status = bs->LocateHandle(ByProtocol, &ProtocolGuid<EFI_SHELL_PROTOCOL>, nullptr, &size, handles);
  }
  if (status != EFI_SUCCESS && status != EFI_NOT_FOUND) {
    PoolFree(handles);
    return status;
  }
  s->ProtocolInstalled = TRUE;  // from here an uninstall undoes whatever was replaced
  for (UINTN i = 0; status == EFI_SUCCESS && i < size / sizeof(EFI_HANDLE); ++i) {
    EFI_SHELL_PROTOCOL* parent = nullptr;
    if (ShellOpenProtocolGet(handles[i], s->ImageHandle, &parent) != EFI_SUCCESS || parent == nullptr) continue;
    // The record is allocated before the swap: the other way round, running out of memory would
    // leave a replaced handle that no list remembers and no uninstall restores.
    auto* r = static_cast<ReplacedShellInstance*>(PoolAllocateZeroed(sizeof(ReplacedShellInstance)));
    if (r == nullptr) {
      status = EFI_OUT_OF_RESOURCES;
      break;
    }
    if (ShellReinstallProtocol<EFI_SHELL_PROTOCOL>(handles[i], parent, &s->Protocol) != EFI_SUCCESS) {
      PoolFree(r);
      continue;
    }
    r->Parent = static_cast<EFI_SHELL_PROTOCOL*>(parent);
    r->Handle = handles[i];
    ListInsertTail(&s->ReplacedShells, &r->Link);
  }
  PoolFree(handles);
  // Handles already swapped get their parent's instance back before the error is reported.
  if (status == EFI_OUT_OF_RESOURCES) {
    ShellProtocolUninstall(s);
    return status;
  }
  if (!ListIsEmpty(&s->ReplacedShells)) return EFI_SUCCESS;
  // No parent, or none gave way: a shell nobody can find would be no shell at all.
  EFI_HANDLE h = s->ImageHandle;
  status = ShellInstallProtocol<EFI_SHELL_PROTOCOL>(&h, &s->Protocol);
  // A failed install must not be uninstalled later, so the flag follows the result.
  s->ProtocolInstalled = status == EFI_SUCCESS;
  return status;
}

VOID PrintBanner(ShellState* s) {
  EFI_SYSTEM_TABLE* st = s->SystemTable;
  PrintCoreString(STR_VER_OUTPUT_MAIN_SHELL, kLevelNames[SupportLevel], static_cast<UINT64>(s->Protocol.MajorVersion),
                  static_cast<UINT64>(s->Protocol.MinorVersion));
  PrintCoreString(STR_VER_OUTPUT_MAIN_SUPPLIER, u"Nolt");
  // The revision holds the major number in its upper 16 bits and the minor in its lower 16:
  // 0x00020046 gives 2 and 70.
  PrintCoreString(STR_VER_OUTPUT_MAIN_UEFI, static_cast<UINT64>(st->Hdr.Revision >> 16),
                  static_cast<UINT64>(st->Hdr.Revision & 0xFFFF), st->FirmwareVendor,
                  static_cast<UINT64>(st->FirmwareRevision));
}

EFI_STATUS StartSteps(ShellState* s) {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = s->SystemTable->ConOut;
  EFI_STATUS status = out->ClearScreen(out);
  if (status != EFI_SUCCESS) return status;
  // A timeout of zero turns the firmware's watchdog off; left running, it could reset the machine
  // while the shell waits for input.
  bs->SetWatchdogTimer(0, 0, 0, nullptr);
  status = ShellConsoleAttach(s);
  if (status != EFI_SUCCESS) return status;
  // Read again, since attaching the console may have changed the system table's output pointer.
  out = s->SystemTable->ConOut;
  out->EnableCursor(out, TRUE);
  if (HiiAddStringPackages(&ShellStrings_GUID, ShellStrings, s->ImageHandle, &s->CoreHii) != EFI_SUCCESS)
    return EFI_NOT_STARTED;
  status = InstallParameters(s);
  // A plain event without a notify function: it is signalled to ask for a break and polled with
  // CheckEvent, which also clears it, as the prompt loop does before each line.
  if (status == EFI_SUCCESS) status = bs->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &s->Protocol.ExecutionBreak);
  if (status == EFI_SUCCESS) {
    // The members are filled in before the protocol is published, so no program finds a half-built
    // table.
    ShellFileMembersFill(&s->Protocol);
    status = ShellProtocolInstall(s);
  }
  if (status == EFI_SUCCESS) {
    ShellLibraryReinit();
    // ShellInstanceStart tried this already and ignored the result; here a failure ends the start.
    status = EnsureUnicodeCollation();
  }
  if (status == EFI_SUCCESS) status = ShellVariableCacheLoad(&s->Environment.VariableCache);
  if (status != EFI_SUCCESS) return status;
  UINTN bad = 0;
  status = ParseStartupOptions(s, s->OwnParameters->Argv, s->OwnParameters->Argc, &bad);
  if (status == EFI_INVALID_PARAMETER) PrintCoreString(STR_SHELL_INVALID_ARG, s->OwnParameters->Argv[bad]);
  if (status != EFI_SUCCESS) return status;
  // With a delay of zero the countdown loop makes no pass, so no key is read and Esc cannot skip
  // the startup script.
  if (s->Startup.StartupBits & StartupNoInterrupt) s->Startup.Delay = 0;
  RebuildMappings();  // a machine without volumes still gets a prompt
  StoreShellVariable(u"nonesting", (s->Startup.StartupBits & StartupNoNest) ? u"True" : u"False", TRUE);
  if (!(s->Startup.StartupBits & StartupNoVersion)) PrintBanner(s);
  if (SupportLevel > 1 && !(s->Startup.StartupBits & StartupNoMap)) DispatchCommandLine(u"map", nullptr);
  for (ListLink* l = s->Registry.AliasRegistry.ForwardLink; l != &s->Registry.AliasRegistry; l = l->ForwardLink) {
    auto* a = ListRecord<AliasRegistryEntry>(l, offsetof(AliasRegistryEntry, Link));
    AliasVariableSet(a->Command, a->Alias, TRUE);
  }
  if (s->Registry.Profiles != nullptr) StoreShellVariable(u"profiles", s->Registry.Profiles, TRUE);
  SetVolatile(u"uefishellsupport", u"%d", SupportLevel, 0);
  SetVolatile(u"uefishellversion", u"%d.%d", s->Protocol.MajorVersion, s->Protocol.MinorVersion);
  status = SetVolatile(u"uefiversion", u"%d.%d", s->SystemTable->Hdr.Revision >> 16, s->SystemTable->Hdr.Revision & 0xFFFF);
  if (status != EFI_SUCCESS) return status;
  status = BreakKeysRegister(s);
  if (status != EFI_SUCCESS) return status;
  if (s->Startup.StartupBits & StartupNoConsoleIn) status = ConsoleInputReplace(s);
  return status;
}

}  // namespace

EFI_STATUS ShellInstanceStart(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable, const CommandSet* const* Sets,
                              UINTN SetCount) {
  auto* s = static_cast<ShellState*>(PoolAllocateZeroed(sizeof(ShellState)));
  if (s == nullptr) return EFI_OUT_OF_RESOURCES;
  s->ImageHandle = ImageHandle;
  s->SystemTable = SystemTable;
  // Zeroed memory is not an empty list: a head must point to itself before anything is inserted or
  // the tear-down walks it.
  ListInitHead(&s->Registry.CommandRegistry);
  ListInitHead(&s->Registry.AliasRegistry);
  ListInitHead(&s->DeferredFreeList);
  ListInitHead(&s->Environment.VariableCache);
  ListInitHead(&s->Mappings.MappingList);
  ListInitHead(&s->OpenFilePathList);
  ListInitHead(&s->ReplacedShells);
  s->Script.Echo = TRUE;
  // Set before the command sets are registered, because functions that take no state argument
  // reach it through gShell.
  gShell = s;
  gShellLib = {};
  EnsureUnicodeCollation();
  ShellInfoAttach(s);
  for (UINTN i = 0; i < SetCount; ++i)
    if (RegisterCommandSet(*Sets[i]) == EFI_OUT_OF_RESOURCES) return EFI_OUT_OF_RESOURCES;
  return StartSteps(s);
}

EFI_STATUS ShellInstanceStop(EFI_STATUS Status) {
  ShellState* s = gShell;
  if (s == nullptr) return Status;
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  // Has to come before ShellProtocolUninstall, which clears the flag tested here.
  if (s->ProtocolInstalled && s->RootShell) StoreShellVariable(u"cwd", nullptr, TRUE);
  ShellProtocolUninstall(s);
  BreakKeysUnregister(s);
  ConsoleInputRestore(s);
  if (s->Protocol.ExecutionBreak != nullptr) bs->CloseEvent(s->Protocol.ExecutionBreak);
  RemoveParameters(s);
  PoolFree(s->Startup.FileToRun);
  PoolFree(s->Startup.FileArguments);
  DeferredFreeDrain(&s->DeferredFreeList);
  ShellInfoStateFree(&s->Info);
  HiiRemovePackages(s->CoreHii);
  ShellConsoleDetach(s);
  ShellVariableCacheFree(&s->Environment.VariableCache);
  // The exit code replaces only a success: after "exit 9" the image returns 9, but an error status
  // stands.
  if (Status == EFI_SUCCESS && s->Script.ExitRequested) Status = static_cast<EFI_STATUS>(s->Script.ExitCode);
  CommandRegistryFree();
  MappingListFree();
  OpenFilePathListFree();
  HandleNumberListFree();
  ShellLibraryRelease(s->ImageHandle);
  // Kept until the release calls above are done, as several of them take no state and can find it
  // only through gShell.
  gShell = nullptr;
  PoolFree(s);
  return Status;
}

// Sets, never toggles: a second request (a named file that ran exit, then "-exit") must not
// withdraw the first, and the first request's code is the one handed back.
VOID SetExitRequest(BOOLEAN ScriptOnly, UINT64 ExitCode) {
  if (gShell->Script.ExitRequested) {
    // A request for the whole shell wins over one for the script, in either order: (TRUE, 3)
    // followed by (FALSE, 0) ends the shell with code 3.
    gShell->Script.ExitScriptOnly = gShell->Script.ExitScriptOnly && ScriptOnly;
    return;
  }
  gShell->Script.ExitRequested = TRUE;
  gShell->Script.ExitCode = ExitCode;
  gShell->Script.ExitScriptOnly = ScriptOnly;
}

// ExitCode may keep its old value, since it counts only while ExitRequested is set and the next
// first request overwrites it. RunLine copies it to "lasterror" before calling this.
VOID ClearExitRequest() {
  gShell->Script.ExitRequested = FALSE;
  gShell->Script.ExitScriptOnly = FALSE;
}
