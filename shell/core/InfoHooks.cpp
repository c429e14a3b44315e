// The core's side of protocol names and help pages: the state record they keep in the running
// shell, and the hooks through which they reach the registry, handle numbers and files.
#include "shell/core/internal/ShellCore.h"

#include "shell/core/library/Typed.h"
#include "support/hii/HiiLib.h"
#include "support/uefi/DevicePathHelpers.h"
#include "support/uefi/FileHandle.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/LoadedImage.h"

namespace {

BOOLEAN InternalCommandHelp(const CHAR16* Command, const CHAR16** ManualName, EFI_HII_HANDLE* Package,
                            EFI_STRING_ID* HelpId) {
  CommandRegistryEntry* e = FindCommand(Command);
  if (e == nullptr) return FALSE;
  *ManualName = e->ManFile != nullptr ? e->ManFile() : nullptr;
  *Package = e->StringPackage;
  *HelpId = e->HelpId;
  return TRUE;
}

// FileName next to the shell's own image, for manual pages shipped beside it.
CHAR16* BesideOwnImage(const CHAR16* FileName) {
  auto* image = ShellHandleProtocol<EFI_LOADED_IMAGE_PROTOCOL>(gShell->ImageHandle);
  if (image == nullptr || image->DeviceHandle == nullptr || image->FilePath == nullptr) return nullptr;
  auto* device = ShellHandleProtocol<EFI_DEVICE_PATH_PROTOCOL>(image->DeviceHandle);
  if (device == nullptr) return nullptr;
  EFI_DEVICE_PATH_PROTOCOL* full = DevicePathAppend(device, image->FilePath);
  CHAR16* own = full != nullptr ? ShellGetFilePathFromDevicePath(full) : nullptr;
  PoolFree(full);
  if (own == nullptr) return nullptr;
  DropLastPathItem(own);
  UINTN n = WideLength(own);
  UINTN capacity = 0;
  CHAR16* path = nullptr;
  AppendStringGrow(&path, &capacity, own, 0);
  if (n == 0 || own[n - 1] != u'\\') AppendStringGrow(&path, &capacity, u"\\", 0);
  AppendStringGrow(&path, &capacity, FileName, 0);
  PoolFree(own);
  return path;
}

// The whole file as UTF-16: a leading byte-order mark means UTF-16, anything else 8-bit text.
EFI_STATUS ReadWholeText(SHELL_FILE_HANDLE File, CHAR16** Text) {
  UINT64 size = 0;
  EFI_STATUS s = FileSizeOf(File, &size);
  if (s != EFI_SUCCESS) return s;
  auto* bytes = static_cast<UINT8*>(PoolAllocateZeroed(static_cast<UINTN>(size) + 2));
  if (bytes == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN read = static_cast<UINTN>(size);
  s = FileRead(File, &read, bytes);
  if (s != EFI_SUCCESS) {
    PoolFree(bytes);
    return s;
  }
  BOOLEAN unicode = read >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE;
  UINTN chars = unicode ? (read - 2) / 2 : read;
  auto* text = static_cast<CHAR16*>(PoolAllocateZeroed((chars + 1) * sizeof(CHAR16)));
  if (text != nullptr) {
    if (unicode)
      MemCopy(text, bytes + 2, chars * sizeof(CHAR16));
    else
      for (UINTN i = 0; i < chars; ++i) text[i] = bytes[i];
  }
  PoolFree(bytes);
  *Text = text;
  return text != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS ManualFileRead(const CHAR16* FileName, CHAR16** Text) {
  *Text = nullptr;
  CHAR16* path = FindFileOnPath(FileName);
  if (path == nullptr) path = BesideOwnImage(FileName);
  if (path == nullptr) return EFI_NOT_FOUND;
  SHELL_FILE_HANDLE file = nullptr;
  EFI_STATUS s = OpenFileByPath(path, &file, EFI_FILE_MODE_READ, 0);
  PoolFree(path);
  if (s != EFI_SUCCESS) return EFI_NOT_FOUND;
  s = ReadWholeText(file, Text);
  FileClose(file);
  return s;
}

EFI_DEVICE_PATH_PROTOCOL* ProgramPathFind(const CHAR16* FileName) {
  CHAR16* path = FindFileOnPath(FileName);
  if (path == nullptr) return nullptr;
  EFI_DEVICE_PATH_PROTOCOL* dp = ShellGetDevicePathFromFilePath(path);
  PoolFree(path);
  return dp;
}

}  // namespace

ShellInfoState* ShellInfoStateGet() { return &gShell->Info; }

VOID ShellInfoAttach(ShellState* State) {
  // The pages and protocol names are HII strings; without HII there is simply no help.
  HiiLibInit();
  State->Info.Collation = State->Collation;
  State->Info.Hooks = ShellInfoHooks{HandleToNumber, DeferredFreeAdd, InternalCommandHelp, LookupDynamicCommand,
                                     ManualFileRead, ProgramPathFind};
}
