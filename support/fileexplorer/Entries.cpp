// The menu: its entries, the volume listing, directory listings and the file-type filter.
#include "support/base/BaseLib.h"
#include "support/fileexplorer/internal/Explorer.h"
#include "support/print/Print.h"
#include "support/uefi/UefiLib.h"

namespace fileexplorer {
namespace {

// Display texts of volumes are formatted into this many bytes.
constexpr UINTN kVolumeTextBytes = 480;

FileExplorerMenuEntry* EntryOfLink(ListLink* Link) {
  return ListRecord<FileExplorerMenuEntry>(Link, offsetof(FileExplorerMenuEntry, Link));
}

// Folds only A to Z; other characters, accented letters included, compare as they are.
CHAR16 LowerCase(CHAR16 c) { return c >= u'A' && c <= u'Z' ? CHAR16(c - u'A' + u'a') : c; }

// The volume label of the root directory as new pool text, or NULL when there is none.
CHAR16* VolumeLabelOf(EFI_FILE_PROTOCOL* Root) {
  UINTN size = 0;
  // The call with size 0 only asks for the length: EFI_BUFFER_TOO_SMALL is the expected answer and
  // sets size to the bytes needed. Any other status counts as no label.
  EFI_STATUS status = Root->GetInfo(Root, &EFI_FILE_SYSTEM_VOLUME_LABEL_ID, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL || size < sizeof(CHAR16)) return nullptr;
  // One character more than asked, so the text is terminated whatever the volume wrote.
  auto* label = static_cast<CHAR16*>(PoolAllocateZeroed(size + sizeof(CHAR16)));
  if (label == nullptr) return nullptr;
  status = Root->GetInfo(Root, &EFI_FILE_SYSTEM_VOLUME_LABEL_ID, &size, label);
  if (EFI_ERROR(status)) {
    PoolFree(label);
    return nullptr;
  }
  return label;
}

// The entry's display string in every language of the explorer's package list.
EFI_STATUS SetDisplayString(FileExplorerMenuEntry* Entry) {
  Entry->DisplayStringId = HiiStringSetAllLanguages(gExplorer.HiiHandle, 0, Entry->DisplayString);
  return Entry->DisplayStringId == 0 ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

// Fills an entry for a volume. Root is stored in the target before the first allocation, so on
// failure the caller frees the half-filled entry and that closes Root too. The caller must not
// close Root itself after this call.
EFI_STATUS VolumeEntryFill(FileExplorerMenuEntry* Entry, EFI_HANDLE Handle, EFI_FILE_PROTOCOL* Root) {
  FileExplorerEntryTarget* target = Entry->Target;
  target->DeviceHandle = Handle;
  target->FileHandle = Root;
  target->IsRoot = TRUE;
  target->IsDir = TRUE;
  target->FileName = DuplicateWideString(u"\\");
  target->DevicePath = FilePathOfHandle(Handle, u"\\");
  if (target->FileName == nullptr || target->DevicePath == nullptr) return EFI_OUT_OF_RESOURCES;

  // A missing device path text is no failure; the display string then shows empty brackets.
  Entry->HelpString = DevicePathToTextString(HandleDevicePath(Handle), FALSE, FALSE);
  CHAR16* label = VolumeLabelOf(Root);
  // A label that could not be read and a label that is empty get different texts.
  const CHAR16* labelText = label == nullptr ? u"NO FILE SYSTEM INFO" : label[0] == 0 ? u"NO VOLUME LABEL" : label;
  Entry->DisplayString = static_cast<CHAR16*>(PoolAllocateZeroed(kVolumeTextBytes));
  if (Entry->DisplayString != nullptr)
    FormatWide(Entry->DisplayString, kVolumeTextBytes, u"%s, [%s]", labelText,
               Entry->HelpString != nullptr ? Entry->HelpString : u"");
  // Freed only after formatting, since labelText may point into this buffer.
  PoolFree(label);
  if (Entry->DisplayString == nullptr) return EFI_OUT_OF_RESOURCES;
  return SetDisplayString(Entry);
}

// "<name>" for a directory, the name itself for a file.
CHAR16* ItemDisplayText(const CHAR16* Name, BOOLEAN IsDir) {
  if (!IsDir) return DuplicateWideString(Name);
  UINTN length = WideLength(Name);
  // Three characters more than the name, for the two brackets and the terminator: "EFI" has length
  // 3 and needs 6, with '>' at index 4 and the zero at 5.
  auto* text = static_cast<CHAR16*>(PoolAllocate((length + 3) * sizeof(CHAR16)));
  if (text == nullptr) return nullptr;
  text[0] = u'<';
  MemCopy(text + 1, Name, length * sizeof(CHAR16));
  text[length + 1] = u'>';
  text[length + 2] = 0;
  return text;
}

// Adds one directory item to the menu. The entry joins the list only once it is complete, so a
// failure can free it without unlinking it.
EFI_STATUS AppendItem(FileExplorerMenu* Menu, const FileExplorerEntryTarget* Parent, EFI_FILE_PROTOCOL* Directory,
                      const EFI_FILE_INFO* Info) {
  FileExplorerMenuEntry* entry = NewExplorerEntry();
  if (entry == nullptr) return EFI_OUT_OF_RESOURCES;
  FileExplorerEntryTarget* target = entry->Target;
  target->DeviceHandle = Parent->DeviceHandle;
  // All items of a listing share this handle. It belongs to ListedDirectory, and IsRoot stays
  // FALSE here so that freeing an item does not close it.
  target->FileHandle = Directory;
  target->IsDir = (Info->Attribute & EFI_FILE_DIRECTORY) != 0;
  target->FileName = JoinFilePath(Parent->FileName, Info->FileName);
  // If the joined name could not be allocated, DevicePath stays NULL, and the single check below
  // covers both failures.
  if (target->FileName != nullptr) target->DevicePath = FilePathOfHandle(target->DeviceHandle, target->FileName);
  entry->DisplayString = ItemDisplayText(Info->FileName, target->IsDir);
  EFI_STATUS status = EFI_OUT_OF_RESOURCES;
  if (target->DevicePath != nullptr && entry->DisplayString != nullptr) status = SetDisplayString(entry);
  if (EFI_ERROR(status)) {
    FreeExplorerEntry(entry);
    return status;
  }
  MenuAppend(Menu, entry);
  return EFI_SUCCESS;
}

// One pass over the directory: its subdirectories, or its files that pass the filter. Entries
// of any length are read (the walk grows its buffer); a failed read ends the pass.
EFI_STATUS ListPass(FileExplorerMenu* Menu, const FileExplorerEntryTarget* Parent, EFI_FILE_PROTOCOL* Directory,
                    BOOLEAN Directories) {
  EFI_FILE_INFO* info = nullptr;
  EFI_STATUS status = DirectoryFirstEntry(Directory, &info);
  // Only running out of memory is reported; other errors on the first read give an empty pass.
  if (status == EFI_OUT_OF_RESOURCES) return status;
  if (EFI_ERROR(status)) return EFI_SUCCESS;  // empty, or nothing readable
  BOOLEAN noMore = FALSE;
  while (!noMore) {
    BOOLEAN isDir = (info->Attribute & EFI_FILE_DIRECTORY) != 0;
    // The filter applies to files alone, so every directory stays reachable whatever the file
    // type.
    if (isDir == Directories && (isDir || FileTypeMatches(info->FileName, gExplorer.FileType))) {
      status = AppendItem(Menu, Parent, Directory, info);
      if (EFI_ERROR(status)) break;
    }
    status = DirectoryNextEntry(Directory, &info, &noMore);
    if (EFI_ERROR(status)) {
      // A read error in mid-walk keeps the items found so far and counts as success, unless memory
      // ran out.
      if (status != EFI_OUT_OF_RESOURCES) status = EFI_SUCCESS;
      break;
    }
  }
  PoolFree(info);  // NULL once the walk ended by itself
  return status;
}

}  // namespace

// Allocates an entry and its target, both zeroed, so FreeExplorerEntry can tell what has been
// filled in at whatever point the filling stops.
FileExplorerMenuEntry* NewExplorerEntry() {
  auto* entry = static_cast<FileExplorerMenuEntry*>(PoolAllocateZeroed(sizeof(FileExplorerMenuEntry)));
  if (entry == nullptr) return nullptr;
  entry->Target = static_cast<FileExplorerEntryTarget*>(PoolAllocateZeroed(sizeof(FileExplorerEntryTarget)));
  if (entry->Target == nullptr) {
    PoolFree(entry);
    return nullptr;
  }
  entry->Signature = kEntrySignature;
  return entry;
}

// Frees an entry with all it owns. It does not touch the list, so a linked entry must be unlinked
// first.
VOID FreeExplorerEntry(FileExplorerMenuEntry* Entry) {
  if (Entry == nullptr) return;
  FileExplorerEntryTarget* target = Entry->Target;
  if (target != nullptr) {
    // Only a volume's root handle belongs to its entry. The handle of a directory item is shared
    // by the whole listing and closed through ListedDirectory.
    if (target->IsRoot && target->FileHandle != nullptr) target->FileHandle->Close(target->FileHandle);
    PoolFree(target->DevicePath);
    PoolFree(target->FileName);
    PoolFree(target);
  }
  PoolFree(Entry->DisplayString);
  PoolFree(Entry->HelpString);
  PoolFree(Entry);
}

// Empties the menu from the front. Each link is taken out before its entry is freed, because the
// link lies inside the entry.
VOID FreeExplorerEntries(FileExplorerMenu* Menu) {
  while (!ListIsEmpty(&Menu->Head)) {
    ListLink* link = Menu->Head.ForwardLink;
    ListUnlink(link);
    FreeExplorerEntry(EntryOfLink(link));
  }
  Menu->Count = 0;
}

// Keeps Count in step with the list; EntryOfQuestion relies on it to bound its walk.
VOID MenuAppend(FileExplorerMenu* Menu, FileExplorerMenuEntry* Entry) {
  ListInsertTail(&Menu->Head, &Entry->Link);
  ++Menu->Count;
}

// Turns a question id into the entry at that position of the list. The item bit must be set; the
// rest of the id less QuestionIdBase is the index. With a base of 0x10, a low part of 0x12 gives
// index 2, the third entry. Ids outside the current listing give NULL.
FileExplorerMenuEntry* EntryOfQuestion(EFI_QUESTION_ID QuestionId) {
  FileExplorerState* state = &gExplorer;
  if ((QuestionId & kListItemBit) == 0) return nullptr;
  UINT16 low = UINT16(QuestionId & kListItemMask);
  // Without this check the subtraction would wrap round to a huge index.
  if (low < state->QuestionIdBase) return nullptr;
  UINTN index = low - state->QuestionIdBase;
  // The bound on Menu.Count keeps the walk below from reaching the list head, which is not part of
  // an entry.
  if (index >= state->ListedCount || index >= state->Menu.Count) return nullptr;
  ListLink* link = state->Menu.Head.ForwardLink;
  for (; index > 0; --index) link = link->ForwardLink;
  return EntryOfLink(link);
}

EFI_STATUS RememberEntryPath(EFI_QUESTION_ID QuestionId) {
  FileExplorerMenuEntry* entry = EntryOfQuestion(QuestionId);
  if (entry == nullptr) return EFI_NOT_FOUND;
  // Copied before the old path is freed, so running out of memory leaves the earlier choice in
  // place.
  EFI_DEVICE_PATH_PROTOCOL* copy = DevicePathDuplicate(entry->Target->DevicePath);
  if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
  PoolFree(gExplorer.ChosenPath);
  gExplorer.ChosenPath = copy;
  return EFI_SUCCESS;
}

// Decides whether a file is listed. With the filter ".efi;.bin", "a.tar.EFI" passes because its
// last dot starts ".EFI", while "a.tar" does not. A dot in first place starts no extension, so
// ".profile" counts as having none and passes.
BOOLEAN FileTypeMatches(const CHAR16* FileName, const CHAR16* Filter) {
  if (Filter == nullptr) return TRUE;
  const CHAR16* extension = nullptr;
  for (const CHAR16* c = FileName; *c != 0; ++c)
    if (*c == u'.' && c != FileName) extension = c;
  if (extension == nullptr) return TRUE;
  // Each ";"-separated entry is compared whole, without case.
  for (const CHAR16* entry = Filter; *entry != 0;) {
    const CHAR16* e = entry;
    const CHAR16* x = extension;
    while (*e != 0 && *e != u';' && *x != 0 && LowerCase(*e) == LowerCase(*x)) {
      ++e;
      ++x;
    }
    // Both sides must end together: against the entry ".efi" the extension ".ef" runs out while
    // 'i' is still left, so it does not match.
    if (*x == 0 && (*e == 0 || *e == u';')) return TRUE;
    while (*e != 0 && *e != u';') ++e;
    // Steps over the separator to the next entry, or stays on the terminator, which ends the loop.
    entry = *e == u';' ? e + 1 : e;
  }
  return FALSE;
}

// Fills the menu with one entry for each volume that opens. It is all or nothing: when memory runs
// out, the entries already added are freed again.
EFI_STATUS ListVolumes() {
  FileExplorerState* state = &gExplorer;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  EFI_STATUS status = gImage.BootServices->LocateHandleBuffer(
      ByProtocol, &ProtocolGuid<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>, nullptr, &count, &handles);
  if (status == EFI_NOT_FOUND) return EFI_SUCCESS;  // no volume: an empty list
  if (EFI_ERROR(status)) return status;

  status = EFI_SUCCESS;
  for (UINTN i = 0; i < count && !EFI_ERROR(status); ++i) {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* volume = nullptr;
    EFI_FILE_PROTOCOL* root = nullptr;
    // The order matters: volume is set only once HandleProtocol has succeeded.
    if (EFI_ERROR(HandleProtocol(handles[i], &volume)) || EFI_ERROR(volume->OpenVolume(volume, &root)))
      continue;  // a volume that does not open is left out
    FileExplorerMenuEntry* entry = NewExplorerEntry();
    if (entry == nullptr) {
      // No entry owns the root yet, so it has to be closed here.
      root->Close(root);
      status = EFI_OUT_OF_RESOURCES;
      break;
    }
    status = VolumeEntryFill(entry, handles[i], root);  // the entry owns the root from here
    if (EFI_ERROR(status)) {
      FreeExplorerEntry(entry);
      break;
    }
    MenuAppend(&state->Menu, entry);
  }
  gImage.BootServices->FreePool(handles);
  if (EFI_ERROR(status)) FreeExplorerEntries(&state->Menu);
  return status;
}

// Replaces the menu with the contents of the chosen directory and rebuilds the form. Entry is
// consumed once the directory has opened, so callers must not use it after that; if the open
// fails, Entry and the listing are untouched.
EFI_STATUS OpenDirectoryEntry(FileExplorerMenuEntry* Entry) {
  FileExplorerState* state = &gExplorer;
  FileExplorerEntryTarget* target = Entry->Target;
  EFI_FILE_PROTOCOL* directory = nullptr;
  EFI_STATUS status = target->FileHandle->Open(target->FileHandle, &directory, target->FileName, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(status)) return status;  // the listing stays as it is

  // Taken out of the list first so that emptying the menu spares it: both passes still read its
  // device handle and file name as the parent of the new items.
  ListUnlink(&Entry->Link);
  --state->Menu.Count;
  FreeExplorerEntries(&state->Menu);
  // The directory that held the item is done with; a volume's root goes with its entry.
  if (state->ListedDirectory != nullptr) state->ListedDirectory->Close(state->ListedDirectory);
  state->ListedDirectory = directory;

  status = ListPass(&state->Menu, target, directory, TRUE);
  // Each pass appends to the list, so directories come before files.
  if (!EFI_ERROR(status)) status = ListPass(&state->Menu, target, directory, FALSE);
  // Freed only after both passes. For a volume this also closes its root, while the directory
  // opened from it stays open in ListedDirectory.
  FreeExplorerEntry(Entry);
  if (EFI_ERROR(status)) FreeExplorerEntries(&state->Menu);
  // Rebuilt either way, so the form never shows items whose entries are gone.
  EFI_STATUS built = BuildFileExplorerForm();
  // A listing error takes precedence over the result of the rebuild.
  return EFI_ERROR(status) ? status : built;
}

}  // namespace fileexplorer
