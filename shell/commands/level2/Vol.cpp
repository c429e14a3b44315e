// vol: shows a volume's size, free space and label, and sets or clears the label.
#include "shell/commands/level2/FileTree.h"
#include "shell/commands/level2/Level2.h"
#include "support/base/BaseLib.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/SimpleTextOut.h"

namespace {

// Shows a volume's details and, on request, changes its label first. VolCommand reduces its
// argument or the current directory to the volume's root path, validates the options, and opens
// the root for writing only if the label is to change. ReadSystemInfo supplies the buffer that is
// edited, written back and then read again before printing. Failures after parsing jump to one
// exit that releases what has been acquired so far, so the handle and pointers there must be
// either valid or null.
constexpr OptionTableEntry kVolOptions[] = {{u"-d", OptionSwitch}, {u"-n", OptionWithValue}, {nullptr, OptionSwitch}};
constexpr UINTN kLabelLimit = 11;
constexpr CHAR16 kForbidden[] = u"%^*+=[]|:;<>?/\" ";

// One forbidden character anywhere rejects the label. An empty label passes, so the caller tests
// for that separately.
BOOLEAN LabelAllowed(const CHAR16* Label) {
  for (const CHAR16* p = Label; *p != 0; ++p)
    for (const CHAR16* f = kForbidden; *f != 0; ++f)
      if (*p == *f) return FALSE;
  return TRUE;
}

EFI_FILE_SYSTEM_INFO* ReadSystemInfo(SHELL_FILE_HANDLE Root, UINTN* Size) {
  *Size = 0;
  // The first call passes a size of zero to learn the size needed, so EFI_BUFFER_TOO_SMALL is the
  // expected answer and anything else means no information.
  if (Root->GetInfo(Root, &EFI_FILE_SYSTEM_INFO_ID, Size, nullptr) != EFI_BUFFER_TOO_SMALL) return nullptr;
  // The extra zeroed character keeps the label terminated even if the file system fills the whole
  // reported size. *Size does not include it, and the caller frees the buffer.
  auto* info = static_cast<EFI_FILE_SYSTEM_INFO*>(PoolAllocateZeroed(*Size + sizeof(CHAR16)));
  if (info != nullptr && Root->GetInfo(Root, &EFI_FILE_SYSTEM_INFO_ID, Size, info) != EFI_SUCCESS) {
    PoolFree(info);
    info = nullptr;
  }
  return info;
}

}  // namespace

SHELL_STATUS VolCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ShellLibraryReinit();
  ParameterPackage* package = nullptr;
  CHAR16* problem = nullptr;
  EFI_STATUS s = ParseCommandArguments(kVolOptions, &package, &problem, TRUE, FALSE);
  if (s == EFI_VOLUME_CORRUPTED) {
    L2_PRINT(STR_GEN_PROBLEM, u"vol", problem);
    PoolFree(problem);
    return SHELL_INVALID_PARAMETER;
  }
  if (s != EFI_SUCCESS) return SHELL_SUCCESS;
  SHELL_STATUS result = SHELL_SUCCESS;
  // Declared ahead of the first jump to Exit, because C++ forbids a goto past an initialised
  // variable and the cleanup reads all of these.
  CHAR16* root = nullptr;
  SHELL_FILE_HANDLE handle = nullptr;
  EFI_FILE_SYSTEM_INFO* info = nullptr;
  UINTN size = 0;
  BOOLEAN clear = ParamOptionPresent(package, u"-d");
  BOOLEAN rename = ParamOptionPresent(package, u"-n");
  const CHAR16* label = ParamOptionValue(package, u"-n");
  const CHAR16* volume = ParamPositionalValue(package, 1);
  if (ParamPositionalCount(package) > 2) {
    L2_PRINT(STR_GEN_TOO_MANY, u"vol");
    result = SHELL_INVALID_PARAMETER;
    goto Exit;
  }
  if (volume == nullptr) volume = CurrentDirectoryText(nullptr);
  if (volume == nullptr) {
    L2_PRINT(STR_GEN_NO_CWD, u"vol");
    result = SHELL_NOT_FOUND;
    goto Exit;
  }
  // A private copy is needed because the text is cut in place below and the source is const.
  root = WideDuplicate(volume);
  if (root == nullptr) {
    result = SHELL_OUT_OF_RESOURCES;
    goto Exit;
  }
  // Cuts at the first colon or backslash: "fs0:\dir" becomes "fs0", and the block below makes that
  // "fs0:\".
  for (CHAR16* p = root; *p != 0; ++p)
    if (*p == u':' || *p == u'\\') {
      *p = 0;
      break;
    }
  {
    // The inner braces keep this variable out of the way of the earlier jumps to Exit. The old
    // string is freed and replaced even if joining failed, so Exit cannot free it twice.
    CHAR16* full = ConcatStrings(root, u":\\");
    PoolFree(root);
    root = full;
  }
  if (root == nullptr) {
    result = SHELL_OUT_OF_RESOURCES;
    goto Exit;
  }
  if (clear && rename) {
    L2_PRINT(STR_VOL_FLAGS, u"vol", u"-d", u"-n");
    result = SHELL_INVALID_PARAMETER;
    goto Exit;
  }
  if (rename && (label == nullptr || *label == 0)) {
    L2_PRINT(STR_VOL_MISSING, u"vol", u"-n");
    result = SHELL_INVALID_PARAMETER;
    goto Exit;
  }
  // A label of exactly 11 characters passes; 12 are refused.
  if (rename && WideLength(label) > kLabelLimit) {
    L2_PRINT(STR_VOL_BAD_VALUE, u"vol", label, u"-n");
    result = SHELL_INVALID_PARAMETER;
    goto Exit;
  }
  if (rename && !LabelAllowed(label)) {
    L2_PRINT(STR_GEN_PARAM_INV, u"vol", label);
    result = SHELL_INVALID_PARAMETER;
    goto Exit;
  }
  // Write access is asked for only when the label changes, so merely showing a volume does not
  // require it.
  if (gShellLib.Shell->OpenFileByName(root, &handle,
                                      (clear || rename) ? EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE : EFI_FILE_MODE_READ) !=
      EFI_SUCCESS) {
    L2_PRINT(STR_FT_CANNOT_OPEN, u"vol", root);
    result = SHELL_ACCESS_DENIED;
    handle = nullptr;
    goto Exit;
  }
  info = ReadSystemInfo(handle, &size);
  if (info == nullptr) {
    L2_PRINT(STR_FT_ACCESS_ERR, u"vol", root);
    result = SHELL_ACCESS_DENIED;
    goto Exit;
  }
  if (clear || rename) {
    const CHAR16* text = clear ? u"" : label;
    UINTN needed = SIZE_OF_EFI_FILE_SYSTEM_INFO + WideSizeBytes(text);
    // The buffer only grows. For a shorter label the spare bytes stay allocated, and the size
    // given to SetInfo leaves them out.
    if (needed > size) {
      auto* grown = static_cast<EFI_FILE_SYSTEM_INFO*>(PoolResize(size, needed, info));
      // info is not overwritten on failure, so Exit still has the old pointer to free.
      if (grown == nullptr) {
        L2_PRINT(STR_FT_NO_MEM, u"vol");
        result = SHELL_OUT_OF_RESOURCES;
        goto Exit;
      }
      info = grown;
    }
    MemCopy(info->VolumeLabel, text, WideSizeBytes(text));
    info->Size = needed;
    if (handle->SetInfo(handle, &EFI_FILE_SYSTEM_INFO_ID, needed, info) != EFI_SUCCESS) {
      L2_PRINT(STR_FT_ACCESS_ERR, u"vol", root);
      result = SHELL_ACCESS_DENIED;
      goto Exit;
    }
    // Reads the data again so that the printed label is what the file system now reports, not just
    // what was requested.
    PoolFree(info);
    info = ReadSystemInfo(handle, &size);
    if (info == nullptr) {
      L2_PRINT(STR_FT_ACCESS_ERR, u"vol", root);
      result = SHELL_ACCESS_DENIED;
      goto Exit;
    }
  }
  PrintHiiString(0, static_cast<INTN>(gImage.SystemTable->ConOut->Mode->CursorRow), nullptr, STR_VOL_INFO,
                 CommandSetHii(CommandSetLevel2), info->VolumeLabel, info->ReadOnly ? u"r" : u"rw", info->VolumeSize,
                 info->FreeSpace, static_cast<UINT64>(info->BlockSize));
Exit:
  if (handle != nullptr) CmdFileClose(&handle);
  PoolFree(info);
  PoolFree(root);
  ParameterPackageFree(package);
  return result;
}
