// load: loads driver images, checks that they are drivers, starts them and connects them.
#include "Level2Strings.h"
#include "shell/commands/level2/Level2.h"
#include "shell/core/library/ShellLib.h"
#include "shell/core/library/Typed.h"
#include "support/base/BaseLib.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/LoadedImage.h"

namespace {

// The entry with a null name ends the table; new options go before it.
constexpr OptionTableEntry kLoadOptions[] = {{u"-nc", OptionSwitch}, {nullptr, OptionSwitch}};

#define LOAD_PRINT(Id, ...) PrintHiiString(-1, -1, nullptr, Id, CommandSetHii(CommandSetLevel2) __VA_OPT__(, ) __VA_ARGS__)

// Connects recursively on every handle in the system, without first asking which of them are
// controllers. Handles that no driver can manage fail as a matter of course, so the single results
// are dropped and the return value tells just whether the handles could be listed.
EFI_STATUS ConnectAllControllers() {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  EFI_STATUS s = bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles);
  if (s != EFI_SUCCESS) return s;
  for (UINTN i = 0; i < count; ++i) bs->ConnectController(handles[i], nullptr, nullptr, TRUE);
  bs->FreePool(handles);
  return EFI_SUCCESS;
}

}  // namespace

// Turns the path into a device path, lets the firmware load the image from it, checks the kind of
// image and then starts it. Each failure prints its own message here, except a path that has no
// device path, so the caller needs to keep just the status.
EFI_STATUS LoadDriverImage(const CHAR16* Path, BOOLEAN Connect) {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  EFI_DEVICE_PATH_PROTOCOL* path = gShellLib.Shell->GetDevicePathFromFilePath(Path);
  if (path == nullptr) return EFI_INVALID_PARAMETER;
  EFI_HANDLE image = nullptr;
  EFI_STATUS s = bs->LoadImage(FALSE, gImage.ImageHandle, path, nullptr, 0, &image);
  // LoadImage has finished with the device path here, so one release covers all the exits below.
  PoolFree(path);
  if (s == EFI_SECURITY_VIOLATION) {
    // The image is loaded but may not run: say why, and do not leave it behind.
    if (image != nullptr) bs->UnloadImage(image);
    LOAD_PRINT(STR_GEN_UEFI_FUNC_WARN, u"load", u"gBS->LoadImage", s);
    return s;
  }
  if (s != EFI_SUCCESS) {
    LOAD_PRINT(STR_LOAD_NOT_IMAGE, Path);
    return s;
  }
  auto* loaded = ShellHandleProtocol<EFI_LOADED_IMAGE_PROTOCOL>(image);
  // The firmware loads applications into loader code memory and drivers into boot or runtime
  // services code memory. The code type therefore tells a driver from an application before
  // anything of it runs.
  if (loaded == nullptr ||
      (loaded->ImageCodeType != EfiBootServicesCode && loaded->ImageCodeType != EfiRuntimeServicesCode)) {
    LOAD_PRINT(STR_LOAD_NOT_DRIVER, Path);
    // Exit on an image that has not started unloads it.
    bs->Exit(image, EFI_INVALID_PARAMETER, 0, nullptr);
    return EFI_INVALID_PARAMETER;
  }
  // Read before the start: a driver may unload itself and take its protocol with it.
  UINT64 base = reinterpret_cast<UINTN>(loaded->ImageBase);
  s = bs->StartImage(image, nullptr, nullptr);
  if (s != EFI_SUCCESS) {
    LOAD_PRINT(STR_LOAD_ERROR, Path, s);
    return s;
  }
  LOAD_PRINT(STR_LOAD_LOADED, Path, base, s);
  // Connecting happens per image, so with several files a later driver starts on a system where
  // the earlier ones are already connected.
  return Connect ? ConnectAllControllers() : EFI_SUCCESS;
}

// Expands each argument to a list of files and hands every file to LoadDriverImage. A bad argument
// or a failed driver does not stop the rest; the outcome is gathered and returned at the end.
SHELL_STATUS LoadCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ShellLibraryReinit();
  if (EnsureUnicodeCollation() != EFI_SUCCESS) return SHELL_DEVICE_ERROR;
  ParameterPackage* package = nullptr;
  CHAR16* problem = nullptr;
  // EFI_VOLUME_CORRUPTED is the parser's sign for an argument it could not accept; problem then
  // holds that argument and must be released here.
  EFI_STATUS s = ParseCommandArguments(kLoadOptions, &package, &problem, TRUE, FALSE);
  if (s == EFI_VOLUME_CORRUPTED) {
    LOAD_PRINT(STR_GEN_PROBLEM, u"load", problem);
    PoolFree(problem);
    return SHELL_INVALID_PARAMETER;
  }
  if (s != EFI_SUCCESS || package == nullptr) return SHELL_DEVICE_ERROR;
  SHELL_STATUS result = SHELL_SUCCESS;
  EFI_STATUS failure = EFI_SUCCESS;
  BOOLEAN connect = !ParamOptionPresent(package, u"-nc");
  if (ParamPositionalValue(package, 1) == nullptr) {
    LOAD_PRINT(STR_GEN_TOO_FEW, u"load");
    result = SHELL_INVALID_PARAMETER;
  }
  // Position 0 is the command's own name, so files start at 1. The test on result skips the loop
  // when no file was given.
  for (UINTN i = 1; result != SHELL_INVALID_PARAMETER && ParamPositionalValue(package, i) != nullptr; ++i) {
    const CHAR16* argument = ParamPositionalValue(package, i);
    EFI_SHELL_FILE_INFO* list = nullptr;
    if (FileListOpen(argument, EFI_FILE_MODE_READ, &list) != EFI_SUCCESS || list == nullptr ||
        ListIsEmpty(&list->Link)) {
      if (list != nullptr) FileListFree(&list);
      LOAD_PRINT(STR_LOAD_FILE_NF, u"load", argument);
      result = SHELL_NOT_FOUND;
      continue;
    }
    for (ListLink* l = list->Link.ForwardLink; l != &list->Link; l = l->ForwardLink) {
      auto* e = ListRecord<EFI_SHELL_FILE_INFO>(l, offsetof(EFI_SHELL_FILE_INFO, Link));
      s = LoadDriverImage(e->FullName, connect);
      // The first failure is kept, so that a later driver that loads well cannot hide it.
      if (s != EFI_SUCCESS && failure == EFI_SUCCESS) failure = s;
    }
    s = FileListFree(&list);
    if (s != EFI_SUCCESS && failure == EFI_SUCCESS) failure = s;
  }
  // A missing file outranks a failed load: if one argument was not found and another driver
  // failed, the result stays SHELL_NOT_FOUND.
  if (failure != EFI_SUCCESS && result == SHELL_SUCCESS) result = SHELL_DEVICE_ERROR;
  ParameterPackageFree(package);
  return result;
}
