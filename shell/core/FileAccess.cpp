// Files by shell path: the special stream names, opening through mappings and device paths,
// volume roots, and wildcard file lists.
#include "shell/core/internal/ShellCore.h"

#include "shell/core/library/Typed.h"
#include "support/uefi/UefiLib.h"

namespace {

// Turns shell paths into open file handles and into lists of matching files. A name is either one
// of the special stream names or is converted to a device path, whose file nodes are then opened
// one after another from the volume root. Wildcard searches go level by level through directory
// listings and build lists of entries, which own their strings, info and any open handle. Handles
// opened as volume roots also get a record in gShell->OpenFilePathList that links them to their
// mapping text; closing or deleting through the shell functions drops that record first.
struct OpenFilePath {
  ListLink Link;
  SHELL_FILE_HANDLE Handle;
  CHAR16* Path;
};

// Recording is best effort: a null path or a failed allocation leaves the handle without a record,
// and the open that called this still succeeds.
VOID OpenFilePathAdd(SHELL_FILE_HANDLE Handle, const CHAR16* Path) {
  if (Path == nullptr) return;
  auto* e = static_cast<OpenFilePath*>(PoolAllocateZeroed(sizeof(OpenFilePath)));
  if (e == nullptr) return;
  e->Handle = Handle;
  e->Path = WideDuplicate(Path);
  if (e->Path == nullptr) {
    PoolFree(e);
    return;
  }
  // Inserted at the head, so OpenFilePathFind meets the newest record first if a handle value
  // occurs twice.
  ListInsertHead(&gShell->OpenFilePathList, &e->Link);
}

OpenFilePath* OpenFilePathFind(SHELL_FILE_HANDLE Handle) {
  for (ListLink* l = gShell->OpenFilePathList.ForwardLink; l != &gShell->OpenFilePathList; l = l->ForwardLink) {
    auto* e = ListRecord<OpenFilePath>(l, offsetof(OpenFilePath, Link));
    if (e->Handle == Handle) return e;
  }
  return nullptr;
}

// Handles without a record are normal, as only volume roots get one, so finding nothing is no
// error.
VOID OpenFilePathRemove(SHELL_FILE_HANDLE Handle) {
  if (OpenFilePath* e = OpenFilePathFind(Handle)) {
    ListUnlink(&e->Link);
    PoolFree(e->Path);
    PoolFree(e);
  }
}

// Size covers the structure and the name that follows it, so the copy takes Size bytes, not
// sizeof(EFI_FILE_INFO). Null comes back both for "nothing to copy" and for a failed allocation;
// FileInfoEntryCreate tells them apart by looking at the source again.
EFI_FILE_INFO* InfoCopy(const EFI_FILE_INFO* Info) {
  if (Info == nullptr || Info->Size == 0) return nullptr;
  return static_cast<EFI_FILE_INFO*>(PoolDuplicate(Info->Size, Info));
}

// Builds one list entry with its own copies of the strings and the info. On failure it returns
// null and does not close Handle, which then still belongs to the caller.
EFI_SHELL_FILE_INFO* FileInfoEntryCreate(const CHAR16* BasePath, const CHAR16* FileName, SHELL_FILE_HANDLE Handle,
                                         const EFI_FILE_INFO* Info) {
  auto* e = static_cast<EFI_SHELL_FILE_INFO*>(PoolAllocateZeroed(sizeof(EFI_SHELL_FILE_INFO)));
  if (e == nullptr) return nullptr;
  CHAR16* full = nullptr;
  UINTN capacity = 0;
  AppendStringGrow(&full, &capacity, BasePath, 0);
  AppendStringGrow(&full, &capacity, FileName, 0);
  e->FullName = full != nullptr ? NormalizePath(full) : nullptr;
  e->FileName = WideDuplicate(FileName);
  e->Info = InfoCopy(Info);
  e->Handle = Handle;
  // A missing copy is an error only if there was something to copy: a null FileName or an absent
  // or zero-sized Info leaves its field null in a valid entry.
  if (e->FullName == nullptr || (FileName != nullptr && e->FileName == nullptr) || (Info != nullptr && Info->Size != 0 && e->Info == nullptr)) {
    PoolFree(const_cast<CHAR16*>(e->FullName));
    PoolFree(const_cast<CHAR16*>(e->FileName));
    PoolFree(e->Info);
    PoolFree(e);
    return nullptr;
  }
  return e;
}

// The entry must already be unlinked, because nothing here touches its neighbours. A handle it
// holds is closed with it.
VOID FileInfoEntryFree(EFI_SHELL_FILE_INFO* e) {
  PoolFree(e->Info);
  PoolFree(const_cast<CHAR16*>(e->FileName));
  PoolFree(const_cast<CHAR16*>(e->FullName));
  if (e->Handle != nullptr) ShellCloseFile(e->Handle);
  PoolFree(e);
}

// The head is a full EFI_SHELL_FILE_INFO of which only Link is used. It is not a file, so walks
// start at its ForwardLink and stop when they are back at it.
EFI_SHELL_FILE_INFO* ListHeadNew() {
  auto* head = static_cast<EFI_SHELL_FILE_INFO*>(PoolAllocateZeroed(sizeof(EFI_SHELL_FILE_INFO)));
  if (head != nullptr) ListInitHead(&head->Link);
  return head;
}

EFI_SHELL_FILE_INFO* EntryOf(ListLink* l) { return ListRecord<EFI_SHELL_FILE_INFO>(l, offsetof(EFI_SHELL_FILE_INFO, Link)); }

BOOLEAN NodeIsFilePath(const EFI_DEVICE_PATH_PROTOCOL* n) { return n->Type == MEDIA_DEVICE_PATH && n->SubType == MEDIA_FILEPATH_DP; }
// The length is stored as two bytes, low byte first, and put together by hand since nodes need not
// be aligned: bytes 0x2C, 0x01 give 0x12C, which is 300.
UINTN NodeLength(const EFI_DEVICE_PATH_PROTOCOL* n) { return static_cast<UINTN>(n->Length[0]) | (static_cast<UINTN>(n->Length[1]) << 8); }

// The root of the volume on Volume, for a walk below it: closed again as soon as the walk goes
// on, so it gets no mapping text (finding one costs a device-path conversion per open).
EFI_STATUS VolumeRootOpen(EFI_HANDLE Volume, SHELL_FILE_HANDLE* Root) {
  ShellOpenedProtocol<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL> sfs(Volume, gShell->ImageHandle);
  if (sfs.Status() != EFI_SUCCESS) return EFI_NOT_FOUND;
  return sfs->OpenVolume(sfs.Get(), Root);
}

// Opens the file a device path names by walking its nodes from the volume root. Just one handle is
// open between steps, so an error return has at most current to close. Attributes go only to the
// last node.
EFI_STATUS DevicePathFileOpen(EFI_DEVICE_PATH_PROTOCOL* DevicePath, SHELL_FILE_HANDLE* FileHandle, UINT64 OpenMode,
                              UINT64 Attributes) {
  if (FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  *FileHandle = nullptr;
  EFI_DEVICE_PATH_PROTOCOL* rest = DevicePath;
  EFI_HANDLE volume = nullptr;
  // LocateDevicePath moves rest past the part that belongs to the volume, so what remains are the
  // nodes below its root.
  if (gImage.BootServices->LocateDevicePath(&ProtocolGuid<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>, &rest, &volume) != EFI_SUCCESS)
    return EFI_NOT_FOUND;
  // The volume itself is handed out as a root, with its mapping names.
  if (DevicePathIsEnd(rest)) return ShellOpenRootByHandle(volume, FileHandle);
  SHELL_FILE_HANDLE current = nullptr;
  EFI_STATUS s = VolumeRootOpen(volume, &current);
  if (s != EFI_SUCCESS) return s;
  // A node shorter than its own 4-byte header ends the walk; with length 0 the step to the next
  // node would never advance.
  for (const EFI_DEVICE_PATH_PROTOCOL* n = rest; !DevicePathIsEnd(n) && NodeLength(n) >= 4;
       n = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(n) + NodeLength(n))) {
    if (!NodeIsFilePath(n)) {
      ShellCloseFile(current);
      return EFI_UNSUPPORTED;
    }
    // The node's text is copied out: a node is sized but its text need not be terminated.
    UINTN chars = (NodeLength(n) - 4) / sizeof(CHAR16);
    // One character more than the node holds, and zeroed, so the name is terminated in any case. A
    // node of 16 bytes holds (16 - 4) / 2 = 6 characters and gets a buffer of 7.
    auto* name = static_cast<CHAR16*>(PoolAllocateZeroed((chars + 1) * sizeof(CHAR16)));
    if (name == nullptr) {
      ShellCloseFile(current);
      return EFI_OUT_OF_RESOURCES;
    }
    MemCopy(name, reinterpret_cast<const UINT8*>(n) + 4, chars * sizeof(CHAR16));
    const EFI_DEVICE_PATH_PROTOCOL* next = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(n) + NodeLength(n));
    BOOLEAN last = DevicePathIsEnd(next);
    SHELL_FILE_HANDLE opened = nullptr;
    if (last) {
      s = current->Open(current, &opened, name, OpenMode, Attributes);
    } else {
      // Tried without create first, so an existing directory is opened as it is. Creating nodes
      // "a" and "b.txt" opens "a" if present, makes it as a directory if not, and then creates
      // "b.txt" in it.
      s = current->Open(current, &opened, name, OpenMode & ~EFI_FILE_MODE_CREATE, 0);
      // A missing intermediate item is made as a directory, never as a plain file.
      if (s != EFI_SUCCESS && (OpenMode & EFI_FILE_MODE_CREATE))
        s = current->Open(current, &opened, name, OpenMode, EFI_FILE_DIRECTORY);
    }
    PoolFree(name);
    // The parent is closed before the result is checked, so a failed open returns with no handle
    // left behind.
    ShellCloseFile(current);
    current = nullptr;
    if (s != EFI_SUCCESS) return s;
    current = opened;
  }
  *FileHandle = current;
  return EFI_SUCCESS;
}

}  // namespace

// Frees the records only; the handles they name are not closed.
VOID OpenFilePathListFree() {
  while (!ListIsEmpty(&gShell->OpenFilePathList)) {
    ListLink* l = gShell->OpenFilePathList.ForwardLink;
    ListUnlink(l);
    auto* e = ListRecord<OpenFilePath>(l, offsetof(OpenFilePath, Link));
    PoolFree(e->Path);
    PoolFree(e);
  }
}

// Opens the root of the volume on DeviceHandle and records its mapping text, which
// ShellFindFilesInDir later uses to give full names. The device needs both a file system and a
// device path, otherwise the result is EFI_NOT_FOUND.
EFI_STATUS EFIAPI ShellOpenRootByHandle(EFI_HANDLE DeviceHandle, SHELL_FILE_HANDLE* FileHandle) {
  if (FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  ShellOpenedProtocol<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL> sfs(DeviceHandle, gShell->ImageHandle);
  if (sfs.Status() != EFI_SUCCESS) return EFI_NOT_FOUND;
  ShellOpenedProtocol<EFI_DEVICE_PATH_PROTOCOL> dp(DeviceHandle, gShell->ImageHandle);
  if (dp.Status() != EFI_SUCCESS) return EFI_NOT_FOUND;
  EFI_STATUS s = sfs->OpenVolume(sfs.Get(), FileHandle);
  if (s != EFI_SUCCESS) return s;
  // The lookup takes the address of a pointer, so it gets a local one and not the protocol's own.
  EFI_DEVICE_PATH_PROTOCOL* path = dp.Get();
  // A volume without a mapping yields no text and so no record, yet the open succeeds.
  OpenFilePathAdd(*FileHandle, ShellGetMapFromDevicePath(&path));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ShellOpenRoot(EFI_DEVICE_PATH_PROTOCOL* DevicePath, SHELL_FILE_HANDLE* FileHandle) {
  if (FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  EFI_HANDLE handle = nullptr;
  EFI_DEVICE_PATH_PROTOCOL* probe = DevicePath;
  if (gImage.BootServices->LocateDevicePath(&ProtocolGuid<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>, &probe, &handle) != EFI_SUCCESS)
    return EFI_NOT_FOUND;
  return ShellOpenRootByHandle(handle, FileHandle);
}

namespace {

// ">vname": a non-volatile variable is not a redirection target for writing.
EFI_STATUS VariableFileOpen(const CHAR16* Name, UINT64 OpenMode, SHELL_FILE_HANDLE* FileHandle) {
  BOOLEAN isVolatile = TRUE;
  EFI_STATUS s = ShellVariableIsVolatile(Name, &isVolatile);
  if (s != EFI_SUCCESS) return s;
  if (!isVolatile && (OpenMode & EFI_FILE_MODE_WRITE)) return EFI_INVALID_PARAMETER;
  *FileHandle = VariableRedirectFileCreate(Name);
  return *FileHandle != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

}  // namespace

// Special names are tested before path conversion. ">i", ">o" and ">e" must match exactly, in
// lower case, while NUL and NULL match in any case. Streams refuse a mode that contradicts their
// direction.
EFI_STATUS EFIAPI ShellOpenFileByName(const CHAR16* FileName, SHELL_FILE_HANDLE* FileHandle, UINT64 OpenMode) {
  if (FileName == nullptr || FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  *FileHandle = nullptr;
  if (WideCompare(FileName, u">i") == 0) {
    if (OpenMode & EFI_FILE_MODE_WRITE) return EFI_INVALID_PARAMETER;
    *FileHandle = gShell->OwnParameters != nullptr ? gShell->OwnParameters->StdIn : ConsoleStdIn();
    return EFI_SUCCESS;
  }
  if (WideCompare(FileName, u">o") == 0) {
    if (OpenMode & EFI_FILE_MODE_READ) return EFI_INVALID_PARAMETER;
    *FileHandle = ConsoleStdOut();
    return EFI_SUCCESS;
  }
  if (TextEqualNoCase(FileName, u"NUL") || TextEqualNoCase(FileName, u"NULL")) {
    *FileHandle = ConsoleNul();
    return EFI_SUCCESS;
  }
  if (WideCompare(FileName, u">e") == 0) {
    if (OpenMode & EFI_FILE_MODE_READ) return EFI_INVALID_PARAMETER;
    *FileHandle = ConsoleStdErr();
    return EFI_SUCCESS;
  }
  // Comes after the exact names since it tests a prefix only: ">vfoo" opens the variable foo.
  if (FileName[0] == u'>' && FileName[1] == u'v') return VariableFileOpen(FileName + 2, OpenMode, FileHandle);
  EFI_DEVICE_PATH_PROTOCOL* dp = ShellGetDevicePathFromFilePath(FileName);
  if (dp == nullptr) return EFI_NOT_FOUND;
  EFI_STATUS s = DevicePathFileOpen(dp, FileHandle, OpenMode, 0);
  PoolFree(dp);
  return s;
}

// Of the special names only ">v" is recognised here; anything else is resolved as a path.
// FileAttribs reaches the last path item only, so EFI_FILE_DIRECTORY makes that item a directory.
EFI_STATUS EFIAPI ShellCreateFile(const CHAR16* FileName, UINT64 FileAttribs, SHELL_FILE_HANDLE* FileHandle) {
  if (FileName == nullptr || FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  *FileHandle = nullptr;
  if (FileName[0] == u'>' && FileName[1] == u'v')
    return VariableFileOpen(FileName + 2, EFI_FILE_MODE_WRITE, FileHandle);
  EFI_DEVICE_PATH_PROTOCOL* dp = ShellGetDevicePathFromFilePath(FileName);
  if (dp == nullptr) return EFI_NOT_FOUND;
  // EFI file systems accept the create mode only together with read and write.
  EFI_STATUS s = DevicePathFileOpen(dp, FileHandle, EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, FileAttribs);
  PoolFree(dp);
  return s;
}

EFI_STATUS EFIAPI ShellDeleteFileByName(const CHAR16* FileName) {
  // Opened without create: deleting a missing file is EFI_NOT_FOUND and writes nothing.
  SHELL_FILE_HANDLE f = nullptr;
  EFI_STATUS s = ShellOpenFileByName(FileName, &f, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE);
  if (s != EFI_SUCCESS) return s;
  // Delete also closes the handle, whatever it returns, so the record has to go first and no Close
  // may follow.
  OpenFilePathRemove(f);
  return f->Delete(f);
}

// Handles that may have a record must be closed here and not through their own Close, or a stale
// record would stay behind for a later handle with the same address.
EFI_STATUS EFIAPI ShellCloseFile(SHELL_FILE_HANDLE FileHandle) {
  if (FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  OpenFilePathRemove(FileHandle);
  return FileHandle->Close(FileHandle);
}

namespace {

// The entries of an open directory, each named below DirPath ("FS0:\a\"), in directory order.
EFI_STATUS ReadDirectory(SHELL_FILE_HANDLE Dir, const CHAR16* DirPath, EFI_SHELL_FILE_INFO** List) {
  *List = nullptr;
  EFI_FILE_INFO* buffer = nullptr;
  EFI_STATUS s = DirectoryFirstEntry(Dir, &buffer);
  if (s != EFI_SUCCESS) return s;
  EFI_SHELL_FILE_INFO* head = ListHeadNew();
  if (head == nullptr) {
    PoolFree(buffer);
    return EFI_OUT_OF_RESOURCES;
  }
  // The first entry is already in buffer, so the body handles an entry and then fetches the next
  // one until the fetch reports done.
  for (BOOLEAN done = FALSE; !done;) {
    // The entry copies the info, because the next read reuses buffer.
    EFI_SHELL_FILE_INFO* e = FileInfoEntryCreate(DirPath, buffer->FileName, nullptr, buffer);
    if (e == nullptr) {
      s = EFI_OUT_OF_RESOURCES;
      break;
    }
    ListInsertTail(&head->Link, &e->Link);
    s = DirectoryNextEntry(Dir, &buffer, &done);
    if (s != EFI_SUCCESS) break;
  }
  if (s != EFI_SUCCESS) {
    PoolFree(buffer);
    ShellFreeFileList(&head);
    return s;
  }
  *List = head;
  return EFI_SUCCESS;
}

BOOLEAN IsDotName(const CHAR16* Name) { return WideCompare(Name, u".") == 0 || WideCompare(Name, u"..") == 0; }

// Creates the list head on the first match, so a search without matches leaves a null list null.
// The list owns Entry only when TRUE is returned; on FALSE the caller still has to free it.
BOOLEAN AppendEntry(EFI_SHELL_FILE_INFO** List, EFI_SHELL_FILE_INFO* Entry) {
  if (*List == nullptr) *List = ListHeadNew();
  if (*List == nullptr) return FALSE;
  ListInsertTail(&(*List)->Link, &Entry->Link);
  return TRUE;
}

// One level of a pattern below DirHandle, whose shell path is DirPath (ending in '\').
// Every matching directory is searched: a level that matches nothing, or a match that is a
// file, is passed over, so results never depend on directory order.
// With OpenMode not 0 each match is opened from its directory at once: opening by name would
// resolve the mapping and the volume again for every entry.
EFI_STATUS PatternLevelSearch(const CHAR16* Pattern, SHELL_FILE_HANDLE DirHandle, const CHAR16* DirPath,
                              EFI_SHELL_FILE_INFO** FileList, const EFI_SHELL_FILE_INFO* Parent, UINT64 OpenMode) {
  if (*Pattern == u'\\') ++Pattern;
  const CHAR16* rest = Pattern;
  while (*rest != 0 && *rest != u'\\') ++rest;
  // The pattern is used up, so the directory itself is the match. "FS0:\a\" gets here through
  // level "a" with "\" left over and adds an entry for a; "FS0:\" gets here at once, with no
  // Parent, and adds the root under the name "\".
  if (rest == Pattern && *rest == 0) {
    EFI_SHELL_FILE_INFO* e = nullptr;
    if (Parent == nullptr) {
      EFI_FILE_INFO* info = FileInfoOf(DirHandle);
      e = FileInfoEntryCreate(DirPath, nullptr, nullptr, info);
      if (e != nullptr) {
        PoolFree(const_cast<CHAR16*>(e->FileName));
        e->FileName = WideDuplicate(u"\\");
      }
      PoolFree(info);
    } else {
      e = FileInfoEntryCreate(Parent->FullName, nullptr, nullptr, Parent->Info);
      if (e != nullptr) e->FileName = WideDuplicate(Parent->FileName);
    }
    if (e == nullptr || e->FileName == nullptr || !AppendEntry(FileList, e)) {
      if (e != nullptr) FileInfoEntryFree(e);
      return EFI_OUT_OF_RESOURCES;
    }
    return EFI_SUCCESS;
  }
  // For the pattern "\a*\b.txt" the level is "a*", length 2, and rest is "\b.txt", whose leading
  // backslash the next call skips.
  UINTN levelLength = static_cast<UINTN>(rest - Pattern);
  auto* level = static_cast<CHAR16*>(PoolAllocateZeroed((levelLength + 1) * sizeof(CHAR16)));
  if (level == nullptr) return EFI_OUT_OF_RESOURCES;
  MemCopy(level, Pattern, levelLength * sizeof(CHAR16));
  EFI_SHELL_FILE_INFO* entries = nullptr;
  EFI_STATUS s = ReadDirectory(DirHandle, DirPath, &entries);
  if (s != EFI_SUCCESS) {
    PoolFree(level);
    // A directory with nothing to list is no match rather than an error, so the search goes on in
    // its siblings.
    return s == EFI_NOT_FOUND ? EFI_SUCCESS : s;
  }
  BOOLEAN hasMore = *rest != 0;
  // '[', ']', '*' and '?' are legal in long names: a level that names an entry exactly, as
  // typed, means that entry alone ("x[a]" is the directory x[a], not xa beside it).
  BOOLEAN literal = FALSE;
  // Decided over the whole listing before anything is matched, since an exact name may come after
  // entries that the wildcard would also fit.
  for (ListLink* l = entries->Link.ForwardLink; l != &entries->Link && !literal; l = l->ForwardLink)
    literal = ShellLibCompareNoCase(EntryOf(l)->FileName, level) == 0;
  for (ListLink* l = entries->Link.ForwardLink; l != &entries->Link && s == EFI_SUCCESS;) {
    EFI_SHELL_FILE_INFO* e = EntryOf(l);
    // Advanced before e is used, because a match is unlinked and moved to the result list.
    l = l->ForwardLink;
    if (literal ? ShellLibCompareNoCase(e->FileName, level) != 0 : !ShellLibMetaMatch(e->FileName, level)) continue;
    if (!hasMore) {
      // The entry is moved, not copied, so freeing entries at the end releases just those that
      // were not taken.
      ListUnlink(&e->Link);
      // A failed open does not stop the search: the entry stays in the result with the error in
      // its Status.
      if (OpenMode != 0) e->Status = DirHandle->Open(DirHandle, &e->Handle, e->FileName, OpenMode, 0);
      if (!AppendEntry(FileList, e)) {
        FileInfoEntryFree(e);
        s = EFI_OUT_OF_RESOURCES;
      }
      continue;
    }
    // "*" also matches "." and "..", and going down into them would search the same directory
    // again or its parent. They are skipped only here; at the last level they are ordinary
    // matches.
    if (IsDotName(e->FileName) || e->Info == nullptr || (e->Info->Attribute & EFI_FILE_DIRECTORY) == 0) continue;
    SHELL_FILE_HANDLE sub = nullptr;
    if (DirHandle->Open(DirHandle, &sub, e->FileName, EFI_FILE_MODE_READ, 0) != EFI_SUCCESS) continue;
    CHAR16* subPath = nullptr;
    UINTN capacity = 0;
    AppendStringGrow(&subPath, &capacity, e->FullName, 0);
    AppendStringGrow(&subPath, &capacity, u"\\", 0);
    // e is still linked in entries during the recursion, so it stays valid as Parent until the
    // list is freed below.
    s = subPath != nullptr ? PatternLevelSearch(rest, sub, subPath, FileList, e, OpenMode) : EFI_OUT_OF_RESOURCES;
    PoolFree(subPath);
    // Closed directly, as this handle was opened here and never got a path record.
    sub->Close(sub);
  }
  ShellFreeFileList(&entries);
  PoolFree(level);
  return s;
}

}  // namespace

namespace {
// Searches a pattern that must name its mapping, such as "FS0:\a*\b.txt", and appends the matches
// to *FileList. OpenMode 0 means list only. Matches found before an error stay in the list, which
// the caller still owns.
EFI_STATUS FindFilesOpening(const CHAR16* FilePattern, EFI_SHELL_FILE_INFO** FileList, UINT64 OpenMode) {
  if (FilePattern == nullptr || FileList == nullptr) return EFI_INVALID_PARAMETER;
  const CHAR16* colon = FilePattern;
  while (*colon != 0 && *colon != u':') ++colon;
  if (*colon == 0) return EFI_INVALID_PARAMETER;
  CHAR16* copy = WideDuplicate(FilePattern);
  if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
  NormalizePath(copy);
  CHAR16* c = copy;
  while (*c != u':') ++c;
  CHAR16 after = c[1];
  // Cuts the copy after the colon, so "FS0:\a*" reads "FS0:" for the mapping lookup and for
  // building the root "FS0:\". The saved character is put back before the search uses the rest.
  c[1] = 0;
  const BOOLEAN mapped = ShellGetDevicePathFromMap(copy) != nullptr;
  CHAR16* root = nullptr;
  UINTN capacity = 0;
  AppendStringGrow(&root, &capacity, copy, 0);
  AppendStringGrow(&root, &capacity, u"\\", 0);
  c[1] = after;
  EFI_DEVICE_PATH_PROTOCOL* dp = root != nullptr ? ShellGetDevicePathFromFilePath(root) : nullptr;
  // Of a mapping that exists, only memory can have failed: never "no such file".
  EFI_STATUS s = mapped && dp == nullptr ? EFI_OUT_OF_RESOURCES : EFI_INVALID_PARAMETER;
  SHELL_FILE_HANDLE rootHandle = nullptr;
  if (dp != nullptr) s = ShellOpenRoot(dp, &rootHandle);
  if (s == EFI_SUCCESS) {
    // Noted before the search: finding nothing is EFI_NOT_FOUND only if the list was empty to
    // begin with. A caller adding to a filled list gets success and has to check for new entries
    // itself.
    BOOLEAN wasEmpty = *FileList == nullptr || ListIsEmpty(&(*FileList)->Link);
    s = PatternLevelSearch(c + 1, rootHandle, root, FileList, nullptr, OpenMode);
    ShellCloseFile(rootHandle);
    if (s == EFI_SUCCESS && wasEmpty && (*FileList == nullptr || ListIsEmpty(&(*FileList)->Link))) s = EFI_NOT_FOUND;
  }
  PoolFree(dp);
  PoolFree(root);
  PoolFree(copy);
  return s;
}
}  // namespace

EFI_STATUS EFIAPI ShellFindFiles(const CHAR16* FilePattern, EFI_SHELL_FILE_INFO** FileList) {
  return FindFilesOpening(FilePattern, FileList, 0);
}

// Lists an open directory for which only the handle is known. The path is put together from the
// names met on the way up, then prefixed with the mapping text if FileDirHandle has a record;
// without one the names start at the backslash.
EFI_STATUS EFIAPI ShellFindFilesInDir(SHELL_FILE_HANDLE FileDirHandle, EFI_SHELL_FILE_INFO** FileList) {
  if (FileDirHandle == nullptr || FileList == nullptr) return EFI_INVALID_PARAMETER;
  *FileList = nullptr;
  // The path is rebuilt by climbing to the root; every handle opened on the way is closed.
  CHAR16* path = WideDuplicate(u"\\");
  SHELL_FILE_HANDLE current = nullptr;
  SHELL_FILE_HANDLE rootHandle = nullptr;
  // Opening "." gives a second handle to the same directory, so the climb can close what it holds
  // and leave the caller's handle open. EFI_NOT_FOUND is taken to mean the root, which has no "."
  // entry; the path then stays "\".
  EFI_STATUS s = FileDirHandle->Open(FileDirHandle, &current, u".", EFI_FILE_MODE_READ, 0);
  if (s == EFI_NOT_FOUND) {
    rootHandle = FileDirHandle;
    s = EFI_SUCCESS;
  }
  while (s == EFI_SUCCESS && current != nullptr && path != nullptr) {
    EFI_FILE_INFO* info = FileInfoOf(current);
    if (info == nullptr) {
      s = EFI_OUT_OF_RESOURCES;
      break;
    }
    // The root directory reports an empty name, which ends the climb.
    BOOLEAN atRoot = info->FileName[0] == 0;
    if (!atRoot) {
      CHAR16* longer = nullptr;
      UINTN capacity = 0;
      AppendStringGrow(&longer, &capacity, u"\\", 0);
      AppendStringGrow(&longer, &capacity, info->FileName, 0);
      // Each name goes in front of what is already there: for \a\b the path grows from "\" to
      // "\b\" and then "\a\b\". If memory runs out, path becomes null, which ends the loop and is
      // reported after it.
      AppendStringGrow(&longer, &capacity, path, 0);
      PoolFree(path);
      path = longer;
    }
    PoolFree(info);
    if (atRoot) break;
    SHELL_FILE_HANDLE up = nullptr;
    s = current->Open(current, &up, u"..", EFI_FILE_MODE_READ, 0);
    current->Close(current);
    // On a failed open up is still null, so the handle closed just above is not closed again after
    // the loop.
    current = up;
  }
  if (current != nullptr) current->Close(current);
  (void)rootHandle;
  if (path == nullptr) return EFI_OUT_OF_RESOURCES;
  if (s != EFI_SUCCESS) {
    PoolFree(path);
    return s;
  }
  CHAR16* full = nullptr;
  UINTN capacity = 0;
  if (OpenFilePath* rec = OpenFilePathFind(FileDirHandle)) {
    CHAR16* first = WideDuplicate(rec->Path);
    // The record may hold several mapping names separated by semicolons; only the first is kept,
    // so "FS0:;BLK1:" becomes "FS0:".
    for (CHAR16* p = first; p != nullptr && *p != 0; ++p)
      if (*p == u';') *p = 0;
    AppendStringGrow(&full, &capacity, first, 0);
    PoolFree(first);
  }
  AppendStringGrow(&full, &capacity, path, 0);
  PoolFree(path);
  if (full == nullptr) return EFI_OUT_OF_RESOURCES;
  s = ReadDirectory(FileDirHandle, full, FileList);
  PoolFree(full);
  return s;
}

// Frees entries, closes their handles and clears the caller's pointer. A null list gives
// EFI_INVALID_PARAMETER, so callers that free after a search without matches should expect that
// status.
EFI_STATUS EFIAPI ShellFreeFileList(EFI_SHELL_FILE_INFO** FileList) {
  if (FileList == nullptr || *FileList == nullptr) return EFI_INVALID_PARAMETER;
  ListLink* head = &(*FileList)->Link;
  while (!ListIsEmpty(head)) {
    ListLink* l = head->ForwardLink;
    ListUnlink(l);
    FileInfoEntryFree(EntryOf(l));
  }
  PoolFree(*FileList);
  *FileList = nullptr;
  return EFI_SUCCESS;
}

namespace {
// Order is the entry's position in the list before sorting.
struct DupItem {
  EFI_SHELL_FILE_INFO* Entry;
  UINTN Order;
};
INTN CompareDup(const VOID* A, const VOID* B) {
  auto* a = static_cast<const DupItem*>(A);
  auto* b = static_cast<const DupItem*>(B);
  INTN r = ShellLibCompareNoCase(a->Entry->FullName, b->Entry->FullName);
  if (r != 0) return r;
  // Equal names are ordered by position, so the result does not depend on whether the sort is
  // stable, and the earliest entry leads its run.
  return a->Order < b->Order ? -1 : (a->Order > b->Order ? 1 : 0);
}
}  // namespace

// Keeps the first entry of each full name, compared without case, and frees the others, closing
// their handles. Only links are removed, so the survivors stay in their original order.
EFI_STATUS EFIAPI ShellRemoveDupInFileList(EFI_SHELL_FILE_INFO** FileList) {
  if (FileList == nullptr || *FileList == nullptr) return EFI_INVALID_PARAMETER;
  ListLink* head = &(*FileList)->Link;
  UINTN count = 0;
  for (ListLink* l = head->ForwardLink; l != head; l = l->ForwardLink) ++count;
  if (count < 2) return EFI_SUCCESS;
  // Sorted by name and then by position, the first of each run of equal names is the one kept:
  // O(n log n) instead of comparing every pair.
  auto* items = static_cast<DupItem*>(PoolAllocate(count * sizeof(DupItem)));
  if (items == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN i = 0;
  for (ListLink* l = head->ForwardLink; l != head; l = l->ForwardLink, ++i) items[i] = {EntryOf(l), i};
  // Room for one element, which the sort needs for exchanging items.
  DupItem swap;
  QuickSortWithBuffer(items, count, sizeof(DupItem), CompareDup, &swap);
  for (i = 1; i < count; ++i) {
    if (ShellLibCompareNoCase(items[i - 1].Entry->FullName, items[i].Entry->FullName) != 0) continue;
    ListUnlink(&items[i].Entry->Link);
    FileInfoEntryFree(items[i].Entry);
    // With three equal names, item 1 is freed and its slot then points to item 0, so item 2 is
    // compared with a live entry instead of the freed one.
    items[i].Entry = items[i - 1].Entry;  // the kept one stands for the run
  }
  PoolFree(items);
  return EFI_SUCCESS;
}

// Adds all matches of Path to an existing list and opens them. *FileList must already have a head,
// possibly with entries from earlier calls.
EFI_STATUS EFIAPI ShellOpenFileList(CHAR16* Path, UINT64 OpenMode, EFI_SHELL_FILE_INFO** FileList) {
  if (Path == nullptr || FileList == nullptr || *FileList == nullptr) return EFI_INVALID_PARAMETER;
  // Folded only once it is whole: ".." after a relative first item must reach the current
  // directory's items, not vanish inside the fragment.
  BOOLEAN mapped = FALSE;
  // A colon anywhere means the path names its mapping, so the current directory is needed only
  // without one.
  for (const CHAR16* c = Path; *c != 0 && !mapped; ++c) mapped = *c == u':';
  const CHAR16* cwd = mapped ? nullptr : ShellGetCurDir(nullptr);
  if (!mapped && cwd == nullptr) return EFI_NOT_FOUND;
  CHAR16* full = JoinShellPath(cwd, Path);
  if (full == nullptr) return EFI_OUT_OF_RESOURCES;
  // Matches are appended at the tail, so the old entries are the first ones: with before = 3,
  // indexes 0 to 2 are skipped and their status does not count.
  UINTN before = 0;
  for (ListLink* l = (*FileList)->Link.ForwardLink; l != &(*FileList)->Link; l = l->ForwardLink) ++before;
  EFI_STATUS s = FindFilesOpening(full, FileList, OpenMode);
  PoolFree(full);
  if (s != EFI_SUCCESS) return s;
  BOOLEAN opened = FALSE;
  UINTN index = 0;
  for (ListLink* l = (*FileList)->Link.ForwardLink; l != &(*FileList)->Link; l = l->ForwardLink, ++index) {
    EFI_SHELL_FILE_INFO* e = EntryOf(l);
    if (index < before) continue;
    // The root entry ("FS0:\\") carries no handle from the search.
    if (e->Status == EFI_SUCCESS && e->Handle == nullptr) e->Status = ShellOpenFileByName(e->FullName, &e->Handle, OpenMode);
    opened = opened || e->Status == EFI_SUCCESS;
  }
  // One opened match is enough for success; others may carry an error, so callers check each
  // entry's Status. If the search added nothing to a filled list, opened is still FALSE and the
  // result is EFI_NOT_FOUND.
  return opened ? EFI_SUCCESS : EFI_NOT_FOUND;
}
