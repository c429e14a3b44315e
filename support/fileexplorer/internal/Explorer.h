// The explorer's records and the routines its parts share. One FileExplorerState per image.
#pragma once

#include "support/base/List.h"
#include "support/fileexplorer/FileExplorer.h"
#include "support/hii/HiiLib.h"

namespace fileexplorer {

inline constexpr UINT32 kStateSignature = Signature32('f', 'e', 'c', 'k');
inline constexpr UINT32 kMenuSignature = Signature32('m', 'e', 'n', 'u');
inline constexpr UINT64 kEntrySignature = Signature32('e', 'n', 't', 'r');

// Forms, labels and questions of the form set.
inline constexpr EFI_FORM_ID kListForm = 0x1000;
inline constexpr EFI_FORM_ID kNewFileForm = 0x2000;
inline constexpr EFI_FORM_ID kNewFolderForm = 0x3000;
inline constexpr UINT16 kListStartLabel = 0x1000;
inline constexpr UINT16 kListEndLabel = kLabelEnd;
inline constexpr EFI_QUESTION_ID kNewFileName = 0x2001, kCreateFile = 0x2002, kDiscardFile = 0x2003;
inline constexpr EFI_QUESTION_ID kNewFolderName = 0x3001, kCreateFolder = 0x3002, kDiscardFolder = 0x3003;
// The "new file" and "new folder" gotos take a fresh id at every rebuild, each within its own
// range so neither reaches the other or the list items.
inline constexpr EFI_QUESTION_ID kNewFileGotoFirst = 0x5000, kNewFolderGotoFirst = 0x6000;
inline constexpr EFI_QUESTION_ID kGotoRange = 0x1000;
// List items: kListItemBit | (base + index), so base + index stays within kListItemMask.
inline constexpr EFI_QUESTION_ID kListItemBit = 0x8000;
inline constexpr UINT16 kListItemMask = 0x7FFF;
inline constexpr UINT16 kQuestionIdStep = 200;

// Strings of the form set (strings.txt; ids in file order).
inline constexpr EFI_STRING_ID kStrBlank = 2, kStrTitle = 3, kStrNewFile = 4, kStrNewFileHelp = 5,
                               kStrNewFileTitle = 6, kStrNewFolderTitle = 7, kStrFileName = 8,
                               kStrFileNameHelp = 9, kStrCreateFile = 10, kStrDiscardFile = 11,
                               kStrNewFolder = 12, kStrNewFolderHelp = 13, kStrFolderName = 14,
                               kStrFolderNameHelp = 15, kStrCreateFolder = 16, kStrDiscardFolder = 17;

// Names the user types: up to kNameMaxChars characters (the form's limit) and the terminator.
inline constexpr UINTN kNameMaxChars = 20;
inline constexpr UINTN kNameBufferChars = kNameMaxChars + 1;

// The item behind a menu entry.
struct FileExplorerEntryTarget {
  EFI_HANDLE DeviceHandle;               // the volume
  EFI_DEVICE_PATH_PROTOCOL* DevicePath;  // the volume's path + one file-path node; owned
  // A volume entry's own root directory; for other entries the listed directory that holds
  // them (shared, kept in FileExplorerState::ListedDirectory).
  EFI_FILE_PROTOCOL* FileHandle;
  CHAR16* FileName;  // the full path inside the volume; owned
  BOOLEAN IsRoot;
  BOOLEAN IsDir;
};

struct FileExplorerMenuEntry {
  UINT64 Signature;
  ListLink Link;
  CHAR16* DisplayString;  // owned
  CHAR16* HelpString;     // owned, may be NULL
  EFI_STRING_ID DisplayStringId;
  EFI_STRING_ID HelpStringId;
  FileExplorerEntryTarget* Target;
};

struct FileExplorerMenu {
  UINT32 Signature;
  ListLink Head;
  UINT64 Count;
};

struct FileExplorerState {
  UINT32 Signature;
  EFI_HII_HANDLE HiiHandle;
  EFI_HANDLE DriverHandle;
  EFI_DEVICE_PATH_PROTOCOL* VendorPath;
  EFI_HII_CONFIG_ACCESS_PROTOCOL ConfigAccess;
  EFI_FORM_BROWSER2_PROTOCOL* FormBrowser;
  FileExplorerMenu Menu;
  CHAR16* FileType;  // lower-case pool copy of the filter, or NULL
  FilePickedHandler Handler;
  EFI_DEVICE_PATH_PROTOCOL* ChosenPath;
  EFI_FILE_PROTOCOL* ListedDirectory;  // the directory the list shows; NULL for the volumes
  BOOLEAN Browsing;                    // a BrowseForFile call is running
  UINT16 QuestionIdBase;
  UINT16 ListedCount;  // entries the list form shows (ids base .. base + count - 1)
  UINT16 NewFileQuestionId;
  UINT16 NewFolderQuestionId;
  CHAR16 NewFileName[kNameBufferChars];
  CHAR16 NewFolderName[kNameBufferChars];
  OpcodeBuffer* StartOpcodes;
  OpcodeBuffer* EndOpcodes;
};

extern FileExplorerState gExplorer;

// The form package as an image carries package blobs (a length that counts itself first).
extern const UINT8* const kFileExplorerForms;

// ---- Entries (Entries.cpp) ----

// A zeroed entry with a zeroed target and its signature; NULL when either allocation fails.
FileExplorerMenuEntry* NewExplorerEntry();
// Closes a volume entry's root and frees the entry with everything it owns; NULL does nothing.
VOID FreeExplorerEntry(FileExplorerMenuEntry* Entry);
// Unlinks and frees every entry; the count becomes 0. The listed directory stays open.
VOID FreeExplorerEntries(FileExplorerMenu* Menu);
VOID MenuAppend(FileExplorerMenu* Menu, FileExplorerMenuEntry* Entry);
// The list item behind QuestionId, or NULL for an id that the form does not show now.
FileExplorerMenuEntry* EntryOfQuestion(EFI_QUESTION_ID QuestionId);
// Keeps a copy of that item's path as the choice (the previous one freed). EFI_NOT_FOUND for
// a stale or foreign id, EFI_OUT_OF_RESOURCES.
EFI_STATUS RememberEntryPath(EFI_QUESTION_ID QuestionId);

// One entry per volume that opens, appended to the menu.
EFI_STATUS ListVolumes();
// Makes the directory item the listing: opens it, lists its directories and then its files
// (through the filter). When the directory cannot be opened the listing stays as it was and
// the open status is returned.
EFI_STATUS OpenDirectoryEntry(FileExplorerMenuEntry* Entry);
// TRUE when the file belongs in a filtered listing: no filter, no extension (a dot only at the
// start does not count), or an extension equal to one of the ";"-separated filter entries.
BOOLEAN FileTypeMatches(const CHAR16* FileName, const CHAR16* Filter);

// ---- Forms (Form.cpp) ----

// Puts the menu between the list form's labels, with fresh question ids.
EFI_STATUS BuildFileExplorerForm();

// ---- Paths and names (Path.cpp) ----

// Directory + "\" (none after a lone "\") + Name, with "\.\" folded to "\" and "\..\" taking
// the component before it away (never past the start); a trailing "\." or "\.." is kept. New
// pool text, NULL on overflow or without memory.
CHAR16* JoinFilePath(const CHAR16* Directory, const CHAR16* Name);
CHAR16* DuplicateWideString(const CHAR16* Text);
VOID WideLowerCaseInPlace(CHAR16* Text);
// TRUE for a name the user may create: not empty, no "\", not "." or "..".
BOOLEAN NewItemNameValid(const CHAR16* Name);
// Creates the file or folder Name in the directory of the chosen path, which then becomes the
// path of the new item. Nothing is created on failure: EFI_NOT_FOUND (no volume on the path),
// EFI_INVALID_PARAMETER (a node that is not a file path, or a name refused), the open status,
// EFI_OUT_OF_RESOURCES.
EFI_STATUS CreateFileOrFolder(const CHAR16* Name, BOOLEAN IsFile);

}  // namespace fileexplorer
