// One shell instance from start-up to tear-down: its state, the least start-up the prompt
// needs, and the clean-up that gives back everything the instance allocated. The image entry
// wraps the prompt loop around it.
#include "shell/core/ShellCore.h"

#include "ShellStrings.h"
#include "support/print/Print.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/SimpleTextOut.h"

ShellState* gShell = nullptr;

namespace {

constexpr const CHAR16* kLevelNames[] = {u"Minimal", u"Scripting", u"Basic", u"Interactive"};

VOID SetVolatile(const CHAR16* Name, const CHAR16* Format, UINT64 A, UINT64 B) {
  CHAR16 text[40];
  FormatWide(text, sizeof(text), Format, A, B);
  StoreShellVariable(Name, text, TRUE);
}

EFI_STATUS InstallParameters(ShellState* s) {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  VOID* parent = nullptr;
  if (bs->OpenProtocol(s->ImageHandle, &ProtocolGuid<EFI_SHELL_PARAMETERS_PROTOCOL>, &parent, s->ImageHandle, nullptr,
                       EFI_OPEN_PROTOCOL_GET_PROTOCOL) == EFI_SUCCESS && parent != nullptr) {
    s->ParentParameters = static_cast<EFI_SHELL_PARAMETERS_PROTOCOL*>(parent);
  }
  s->RootShell = s->ParentParameters == nullptr;
  s->OwnParameters = static_cast<EFI_SHELL_PARAMETERS_PROTOCOL*>(PoolAllocateZeroed(sizeof(EFI_SHELL_PARAMETERS_PROTOCOL)));
  if (s->OwnParameters == nullptr) return EFI_OUT_OF_RESOURCES;
  if (s->RootShell) {
    s->OwnParameters->StdIn = ConsoleStdIn();
    s->OwnParameters->StdOut = ConsoleStdOut();
    s->OwnParameters->StdErr = ConsoleStdErr();
    EFI_HANDLE h = s->ImageHandle;
    return bs->InstallProtocolInterface(&h, &ProtocolGuid<EFI_SHELL_PARAMETERS_PROTOCOL>, EFI_NATIVE_INTERFACE,
                                        s->OwnParameters);
  }
  s->OwnParameters->StdIn = s->ParentParameters->StdIn;
  s->OwnParameters->StdOut = s->ParentParameters->StdOut;
  s->OwnParameters->StdErr = s->ParentParameters->StdErr;
  return bs->ReinstallProtocolInterface(s->ImageHandle, &ProtocolGuid<EFI_SHELL_PARAMETERS_PROTOCOL>, s->ParentParameters,
                                        s->OwnParameters);
}

VOID RemoveParameters(ShellState* s) {
  if (s->OwnParameters == nullptr) return;
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  if (s->ParentParameters != nullptr)
    bs->ReinstallProtocolInterface(s->ImageHandle, &ProtocolGuid<EFI_SHELL_PARAMETERS_PROTOCOL>, s->OwnParameters,
                                   s->ParentParameters);
  else
    bs->UninstallProtocolInterface(s->ImageHandle, &ProtocolGuid<EFI_SHELL_PARAMETERS_PROTOCOL>, s->OwnParameters);
  FreeArgv(s->OwnParameters->Argv, s->OwnParameters->Argc);
  PoolFree(s->OwnParameters);
  s->OwnParameters = nullptr;
}

VOID PrintBanner(ShellState* s) {
  EFI_SYSTEM_TABLE* st = s->SystemTable;
  PrintCoreString(STR_VER_OUTPUT_MAIN_SHELL, kLevelNames[SupportLevel], static_cast<UINT64>(s->Protocol.MajorVersion),
                  static_cast<UINT64>(s->Protocol.MinorVersion));
  PrintCoreString(STR_VER_OUTPUT_MAIN_SUPPLIER, u"Nolt");
  PrintCoreString(STR_VER_OUTPUT_MAIN_UEFI, static_cast<UINT64>(st->Hdr.Revision >> 16),
                  static_cast<UINT64>(st->Hdr.Revision & 0xFFFF), st->FirmwareVendor,
                  static_cast<UINT64>(st->FirmwareRevision));
}

EFI_STATUS StartSteps(ShellState* s) {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = s->SystemTable->ConOut;
  EFI_STATUS status = out->ClearScreen(out);
  if (status != EFI_SUCCESS) return status;
  bs->SetWatchdogTimer(0, 0, 0, nullptr);
  out->EnableCursor(out, TRUE);
  if (HiiAddStringPackages(&ShellStrings_GUID, ShellStrings, s->ImageHandle, &s->CoreHii) != EFI_SUCCESS)
    return EFI_NOT_STARTED;
  status = InstallParameters(s);
  if (status == EFI_SUCCESS) status = bs->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &s->Protocol.ExecutionBreak);
  if (status == EFI_SUCCESS) {
    ShellFileMembersFill(&s->Protocol);
    EFI_HANDLE h = s->ImageHandle;
    status = bs->InstallProtocolInterface(&h, &ProtocolGuid<EFI_SHELL_PROTOCOL>, EFI_NATIVE_INTERFACE, &s->Protocol);
    s->ProtocolInstalled = status == EFI_SUCCESS;
  }
  if (status == EFI_SUCCESS) {
    ShellLibraryReinit();
    status = EnsureUnicodeCollation();
  }
  if (status == EFI_SUCCESS) status = ShellVariableCacheLoad(&s->VariableCache);
  if (status != EFI_SUCCESS) return status;
  RebuildMappings();  // a machine without volumes still gets a prompt
  StoreShellVariable(u"nonesting", u"False", TRUE);
  PrintBanner(s);
  for (ListLink* l = s->AliasRegistry.ForwardLink; l != &s->AliasRegistry; l = l->ForwardLink) {
    auto* a = ListRecord<AliasRegistryEntry>(l, offsetof(AliasRegistryEntry, Link));
    AliasVariableSet(a->Command, a->Alias, TRUE);
  }
  if (s->Profiles != nullptr) StoreShellVariable(u"profiles", s->Profiles, TRUE);
  SetVolatile(u"uefishellsupport", u"%d", SupportLevel, 0);
  SetVolatile(u"uefishellversion", u"%d.%d", s->Protocol.MajorVersion, s->Protocol.MinorVersion);
  SetVolatile(u"uefiversion", u"%d.%d", s->SystemTable->Hdr.Revision >> 16, s->SystemTable->Hdr.Revision & 0xFFFF);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ShellInstanceStart(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable, const CommandSet* const* Sets,
                              UINTN SetCount) {
  auto* s = static_cast<ShellState*>(PoolAllocateZeroed(sizeof(ShellState)));
  if (s == nullptr) return EFI_OUT_OF_RESOURCES;
  s->ImageHandle = ImageHandle;
  s->SystemTable = SystemTable;
  ListInitHead(&s->CommandRegistry);
  ListInitHead(&s->AliasRegistry);
  ListInitHead(&s->DeferredFreeList);
  ListInitHead(&s->VariableCache);
  ListInitHead(&s->MappingList);
  ListInitHead(&s->OpenFilePathList);
  s->Echo = TRUE;
  gShell = s;
  gShellLib = {};
  EnsureUnicodeCollation();
  for (UINTN i = 0; i < SetCount; ++i) RegisterCommandSet(*Sets[i]);
  return StartSteps(s);
}

EFI_STATUS ShellInstanceStop(EFI_STATUS Status) {
  ShellState* s = gShell;
  if (s == nullptr) return Status;
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  if (s->ProtocolInstalled) {
    if (s->RootShell) StoreShellVariable(u"cwd", nullptr, TRUE);
    bs->UninstallProtocolInterface(s->ImageHandle, &ProtocolGuid<EFI_SHELL_PROTOCOL>, &s->Protocol);
    s->ProtocolInstalled = FALSE;
  }
  if (s->Protocol.ExecutionBreak != nullptr) bs->CloseEvent(s->Protocol.ExecutionBreak);
  RemoveParameters(s);
  DeferredFreeDrain(&s->DeferredFreeList);
  HiiRemovePackages(s->CoreHii);
  ShellVariableCacheFree(&s->VariableCache);
  if (Status == EFI_SUCCESS && s->ExitRequested) Status = static_cast<EFI_STATUS>(s->ExitCode);
  CommandRegistryFree();
  MappingListFree();
  OpenFilePathListFree();
  HandleNumberListFree();
  ShellLibraryRelease(s->ImageHandle);
  gShell = nullptr;
  PoolFree(s);
  return Status;
}

VOID SetExitRequest(BOOLEAN ScriptOnly, UINT64 ExitCode) {
  gShell->ExitRequested = !gShell->ExitRequested;
  gShell->ExitCode = ExitCode;
  gShell->ExitScriptOnly = gShell->ExitRequested ? ScriptOnly : FALSE;
}
