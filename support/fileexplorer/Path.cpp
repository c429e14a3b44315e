// Path texts inside a volume, and creating a new file or folder in the chosen directory.
#include "support/base/BaseLib.h"
#include "support/fileexplorer/internal/Explorer.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/DevicePathNodes.h"

namespace fileexplorer {
namespace {

// Removes Text[From, To) in place.
VOID Erase(CHAR16* Text, UINTN From, UINTN To) {
  // Copying from left to right is correct for the overlapping ranges because the source lies ahead
  // of the target; the loop ends once the terminator itself has moved.
  UINTN i = From;
  while ((Text[i] = Text[i + (To - From)]) != 0) ++i;
}

// True if Text begins with Pattern. A Text that ends early differs at its terminator, so nothing
// beyond it is read.
bool At(const CHAR16* Text, const char16_t* Pattern) {
  for (; *Pattern != 0; ++Text, ++Pattern)
    if (*Text != *Pattern) return false;
  return true;
}

// Only steps closed by a "\" are folded, so a final "\." or "\.." stays in the path until
// something is joined after it. Each fold shortens the text, which is why it can be done in place.
VOID FoldPath(CHAR16* Path) {
  UINTN i = 0;
  while (Path[i] != 0) {
    if (At(Path + i, u"\\.\\")) {
      // Removes "\." and keeps the second "\". The index stays put because the text now at i may
      // be another step.
      Erase(Path, i, i + 2);
      continue;
    }
    if (At(Path + i, u"\\..\\")) {
      // The component before it starts after the previous "\" (or at the start of a relative
      // path). At the root there is none: the step stays at the root.
      UINTN start = i;
      if (i > 0) {
        start = i - 1;
        while (start > 0 && Path[start] != u'\\') --start;
      }
      // Drops the component and the "\.." but keeps the closing "\". In "\dir\sub\..\x" the step
      // is at 8 and start is 4, so units 4 to 10 go and "\dir\x" remains.
      Erase(Path, start, i + 3);
      i = start;
      continue;
    }
    ++i;
  }
}

}  // namespace

CHAR16* DuplicateWideString(const CHAR16* Text) {
  if (Text == nullptr) return nullptr;
  return static_cast<CHAR16*>(PoolDuplicate(WideSizeBytes(Text), Text));
}

// Changes only the letters A to Z; any other character is left as it is.
VOID WideLowerCaseInPlace(CHAR16* Text) {
  if (Text == nullptr) return;
  for (; *Text != 0; ++Text)
    if (*Text >= u'A' && *Text <= u'Z') *Text = CHAR16(*Text - u'A' + u'a');
}

// Returns a new pool text that the caller frees, or null for a null argument, an oversized length
// or failed allocation.
CHAR16* JoinFilePath(const CHAR16* Directory, const CHAR16* Name) {
  if (Directory == nullptr || Name == nullptr) return nullptr;
  UINTN directoryLength = WideLength(Directory);
  UINTN nameLength = WideLength(Name);
  constexpr UINTN kMaxChars = ~UINTN(0) / sizeof(CHAR16);
  // Leaves room for a separator and a terminator. The name is checked first, so the subtraction in
  // the second test cannot wrap.
  if (nameLength > kMaxChars - 2 || directoryLength > kMaxChars - 2 - nameLength) return nullptr;
  // The root already ends in "\", so "\" and "BOOT" need 1 + 0 + 4 + 1 = 6 units, where "\dir" and
  // "BOOT" need 4 + 1 + 4 + 1 = 10.
  bool separator = !(directoryLength == 1 && Directory[0] == u'\\');
  UINTN chars = directoryLength + (separator ? 1 : 0) + nameLength + 1;
  auto* path = static_cast<CHAR16*>(PoolAllocate(chars * sizeof(CHAR16)));
  if (path == nullptr) return nullptr;
  MemCopy(path, Directory, directoryLength * sizeof(CHAR16));
  UINTN at = directoryLength;
  if (separator) path[at++] = u'\\';
  MemCopy(path + at, Name, (nameLength + 1) * sizeof(CHAR16));
  FoldPath(path);
  return path;
}

BOOLEAN NewItemNameValid(const CHAR16* Name) {
  if (Name == nullptr || Name[0] == 0) return FALSE;
  if (WideCompare(Name, u".") == 0 || WideCompare(Name, u"..") == 0) return FALSE;
  for (const CHAR16* c = Name; *c != 0; ++c)
    if (*c == u'\\') return FALSE;  // the item goes into the chosen directory, nowhere else
  return TRUE;
}

EFI_STATUS CreateFileOrFolder(const CHAR16* Name, BOOLEAN IsFile) {
  if (!NewItemNameValid(Name)) return EFI_INVALID_PARAMETER;
  FileExplorerState* state = &gExplorer;
  if (state->ChosenPath == nullptr) return EFI_NOT_FOUND;

  // LocateDevicePath moves this pointer past the volume's part, to the file nodes. It then points
  // into ChosenPath, so it must not be used once that is freed.
  EFI_DEVICE_PATH_PROTOCOL* remaining = state->ChosenPath;
  EFI_HANDLE volumeHandle = nullptr;
  EFI_STATUS status = gImage.BootServices->LocateDevicePath(&ProtocolGuid<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>,
                                                            &remaining, &volumeHandle);
  if (EFI_ERROR(status)) return EFI_NOT_FOUND;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* volume = nullptr;
  status = HandleProtocol(volumeHandle, &volume);
  if (EFI_ERROR(status)) return EFI_NOT_FOUND;
  EFI_FILE_PROTOCOL* directory = nullptr;
  status = volume->OpenVolume(volume, &directory);
  if (EFI_ERROR(status)) return status;

  // Walk the file-path nodes from the root, keeping the directory's path inside the volume.
  CHAR16* directoryPath = nullptr;
  // Declared ahead of the loop because a goto to Exit may not jump over an initialization; newPath
  // has its own block for the same reason.
  CHAR16* itemPath = nullptr;
  EFI_FILE_PROTOCOL* item = nullptr;
  for (EFI_DEVICE_PATH_PROTOCOL* node = remaining; !DevicePathIsEnd(node);
       node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<UINT8*>(node) + DevicePathNodeLength(node))) {
    UINTN length = DevicePathNodeLength(node);
    // A usable node holds the 4-byte header and at least one 2-byte character, so anything shorter
    // than 6 bytes is refused.
    if (node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_FILEPATH_DP ||
        length < sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(CHAR16)) {
      status = EFI_INVALID_PARAMETER;
      goto Exit;
    }
    // The node's text need not be aligned or terminated inside the node: copy it out.
    UINTN nameChars = (length - sizeof(EFI_DEVICE_PATH_PROTOCOL)) / sizeof(CHAR16);
    // The extra zeroed unit terminates the copy even if the node's text has no terminator.
    auto* nodeName = static_cast<CHAR16*>(PoolAllocateZeroed((nameChars + 1) * sizeof(CHAR16)));
    if (nodeName == nullptr) {
      status = EFI_OUT_OF_RESOURCES;
      goto Exit;
    }
    MemCopy(nodeName, reinterpret_cast<UINT8*>(node) + sizeof(EFI_DEVICE_PATH_PROTOCOL), nameChars * sizeof(CHAR16));
    EFI_FILE_PROTOCOL* next = nullptr;
    status = directory->Open(directory, &next, nodeName, EFI_FILE_MODE_READ, 0);
    CHAR16* joined = directoryPath == nullptr ? DuplicateWideString(nodeName) : JoinFilePath(directoryPath, nodeName);
    PoolFree(nodeName);
    if (EFI_ERROR(status)) {
      PoolFree(joined);
      goto Exit;
    }
    // The parent is closed only after its child has opened, so directory holds exactly one open
    // handle whenever Exit is reached.
    directory->Close(directory);
    directory = next;
    PoolFree(directoryPath);
    directoryPath = joined;
    if (directoryPath == nullptr) {
      status = EFI_OUT_OF_RESOURCES;
      goto Exit;
    }
  }

  // Without any file nodes the volume's root was chosen, and the item goes directly under "\".
  itemPath = JoinFilePath(directoryPath != nullptr ? directoryPath : u"\\", Name);
  if (itemPath == nullptr) {
    status = EFI_OUT_OF_RESOURCES;
    goto Exit;
  }
  // UEFI accepts the create mode only together with read and write. A path that starts with "\" is
  // resolved from the volume's root, whichever directory it is opened through.
  status = directory->Open(directory, &item, itemPath, EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE,
                           IsFile ? 0 : EFI_FILE_DIRECTORY);
  if (EFI_ERROR(status)) goto Exit;
  item->Close(item);
  {
    EFI_DEVICE_PATH_PROTOCOL* newPath = FilePathOfHandle(volumeHandle, itemPath);
    if (newPath == nullptr) {
      status = EFI_OUT_OF_RESOURCES;  // the item exists, but its path cannot be handed back
      goto Exit;
    }
    // The old path is given up only once the new one exists, so after a failure ChosenPath still
    // names the directory.
    PoolFree(state->ChosenPath);
    state->ChosenPath = newPath;
  }
  status = EFI_SUCCESS;

Exit:
  directory->Close(directory);
  PoolFree(directoryPath);
  PoolFree(itemPath);
  return status;
}

}  // namespace fileexplorer
