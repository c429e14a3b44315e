// Programs and EFI_SHELL_PROTOCOL.Execute: an image started with its own parameters protocol,
// a command line run in a nested copy of the shell or in place, and the environment an
// Execute gives for the duration of its line.
#include "shell/core/internal/ShellCore.h"

#include "ShellStrings.h"
#include "shell/core/library/Typed.h"
#include "support/uefi/DevicePathHelpers.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/LoadedImage.h"

namespace {

CHAR16* CopyWithoutCaretHash(const CHAR16* Text) {
  CHAR16* copy = WideDuplicate(Text);
  if (copy == nullptr) return nullptr;
  for (CHAR16* hit = WideFind(copy, u"^#"); hit != nullptr; hit = WideFind(hit + 1, u"^#"))
    MemCopy(hit, hit + 1, WideSizeBytes(hit + 1));
  return copy;
}

}  // namespace

EFI_STATUS EnvironmentReplace(CHAR16* const* Environment, ListLink* Saved) {
  ListInitHead(Saved);
  EFI_STATUS s = ShellVariableCacheLoad(Saved);
  if (s != EFI_SUCCESS) {
    // Nothing changed yet; a partial copy must never be put back over the store.
    ShellVariableCacheFree(Saved);
    return s;
  }
  // Volatile variables give way to the environment; non-volatile ones are never deleted, so a
  // reset in the middle loses nothing.
  s = ShellVariablesFromEnvironment(Environment);
  if (s != EFI_SUCCESS) EnvironmentRestore(Saved);
  return s;
}

VOID EnvironmentRestore(ListLink* Saved) {
  ShellVariablesReplaceAll(Saved);
  ShellVariableCacheFree(Saved);
  ListInitHead(Saved);
}

EFI_STATUS StartImageWithParameters(EFI_HANDLE* ParentImageHandle, EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                    const CHAR16* CommandLine, CHAR16** Environment, EFI_STATUS* StatusCode) {
  if (ParentImageHandle == nullptr || DevicePath == nullptr || CommandLine == nullptr) return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  EFI_SHELL_PARAMETERS_PROTOCOL parameters = {};
  CHAR16* line = CopyWithoutCaretHash(CommandLine);
  if (line == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_HANDLE image = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
  ListLink saved;
  ListInitHead(&saved);
  BOOLEAN replaced = FALSE;
  EFI_STATUS status = bs->LoadImage(FALSE, *ParentImageHandle, DevicePath, nullptr, 0, &image);
  if (status != EFI_SUCCESS) goto Unload;
  status = ShellOpenProtocolGet(image, gShell->ImageHandle, &loaded);
  if (status != EFI_SUCCESS) goto Unload;
  if (loaded->ImageCodeType != EfiLoaderCode) {
    // A driver started from the prompt is a failure the user and "lasterror" must see.
    PrintCoreString(STR_SHELL_IMAGE_NOT_APP);
    status = EFI_UNSUPPORTED;
    goto Unload;
  }
  loaded->LoadOptions = line;
  loaded->LoadOptionsSize = static_cast<UINT32>(WideSizeBytes(line));
  if (Environment != nullptr) {
    status = EnvironmentReplace(Environment, &saved);
    if (status != EFI_SUCCESS) goto Unload;
    replaced = TRUE;
  }
  parameters.StdIn = gShell->OwnParameters->StdIn;
  parameters.StdOut = gShell->OwnParameters->StdOut;
  parameters.StdErr = gShell->OwnParameters->StdErr;
  status = SplitCommandLine(line, TRUE, &parameters.Argv, &parameters.Argc);
  if (status != EFI_SUCCESS) goto Unload;
  if (CHAR16* path = ShellGetFilePathFromDevicePath(DevicePath)) {
    if (parameters.Argc == 0) {
      parameters.Argv = static_cast<CHAR16**>(PoolAllocateZeroed(sizeof(CHAR16*)));
      if (parameters.Argv == nullptr) {
        PoolFree(path);
        status = EFI_OUT_OF_RESOURCES;
        goto Unload;
      }
      parameters.Argc = 1;
    }
    PoolFree(parameters.Argv[0]);
    parameters.Argv[0] = path;
  }
  status = ShellInstallProtocol<EFI_SHELL_PARAMETERS_PROTOCOL>(&image, &parameters);
  if (status != EFI_SUCCESS) goto Unload;
  {
    EFI_STATUS exit = bs->StartImage(image, nullptr, nullptr);
    if (StatusCode != nullptr) *StatusCode = exit;
  }
  // The image is gone once it returned; its handle with it, unless it stays resident.
  ShellUninstallProtocol<EFI_SHELL_PARAMETERS_PROTOCOL>(image, &parameters);
  image = nullptr;
  status = EFI_SUCCESS;
Unload:
  if (image != nullptr) bs->UnloadImage(image);
  FreeArgv(parameters.Argv, parameters.Argc);
  if (replaced) EnvironmentRestore(&saved);
  PoolFree(line);
  return status;
}

EFI_STATUS EFIAPI ShellExecute(EFI_HANDLE* ParentImageHandle, CHAR16* CommandLine, CHAR16** Environment,
                               EFI_STATUS* StatusCode) {
  BOOLEAN nest = TRUE;
  if (gShell->Startup.StartupBits & StartupNoNest) {
    const CHAR16* value = ShellGetEnv(u"nonesting");
    if (value != nullptr && TextEqualNoCase(value, u"True")) nest = FALSE;
  }
  if (nest) {
    if (ParentImageHandle == nullptr) return EFI_INVALID_PARAMETER;
    auto* loaded = ShellHandleProtocol<EFI_LOADED_IMAGE_PROTOCOL>(gShell->ImageHandle);
    auto* device = loaded != nullptr ? ShellHandleProtocol<EFI_DEVICE_PATH_PROTOCOL>(loaded->DeviceHandle) : nullptr;
    if (device == nullptr) return EFI_NOT_FOUND;
    EFI_DEVICE_PATH_PROTOCOL* path = DevicePathAppend(device, loaded->FilePath);
    CHAR16* line = nullptr;
    UINTN capacity = 0;
    AppendStringGrow(&line, &capacity, u"Shell.efi -exit ", 0);
    AppendStringGrow(&line, &capacity, CommandLine != nullptr ? CommandLine : u"", 0);
    EFI_STATUS s = path == nullptr || line == nullptr
                       ? EFI_OUT_OF_RESOURCES
                       : StartImageWithParameters(ParentImageHandle, path, line, Environment, StatusCode);
    PoolFree(path);
    PoolFree(line);
    return s;
  }
  ListLink saved;
  ListInitHead(&saved);
  if (Environment != nullptr) {
    EFI_STATUS s = EnvironmentReplace(Environment, &saved);
    if (s != EFI_SUCCESS) return s;
  }
  EFI_STATUS s = DispatchCommandLine(CommandLine, StatusCode);
  // Put back on every path, an empty saved set included: nothing the line set survives it.
  if (Environment != nullptr) EnvironmentRestore(&saved);
  return s;
}
