// rm and the tree delete mv also uses.
#include "shell/commands/level2/FileTree.h"
#include "shell/commands/level2/Level2.h"
#include "support/base/BaseLib.h"
#include "support/uefi/UefiLib.h"

namespace {

// Deletes files and whole directory trees. RmCommand gathers the entries its arguments name into
// one list, checks each path in turn and hands the entry to DeleteTree. For a directory,
// DeleteTree opens and recurses into the children first, then deletes the directory itself. The
// open handle travels with the entry, and DeleteTree gives it up on its way out, either through
// DeleteFile or by closing it. A failure deep in a tree comes back through the recursion and
// leaves the directories above it in place.
constexpr OptionTableEntry kRmOptions[] = {{u"-q", OptionSwitch}, {nullptr, OptionSwitch}};

// The directory's entries, read without opening them; *Count leaves out "." and "..".
EFI_STATUS ChildrenOf(const CHAR16* Directory, EFI_SHELL_FILE_INFO** List, UINTN* Count) {
  *Count = 0;
  EFI_STATUS s = DirectoryEntries(Directory, List);
  for (ListLink* l = *List != nullptr ? (*List)->Link.ForwardLink : nullptr; l != nullptr && l != &(*List)->Link;
       l = l->ForwardLink)
    if (!IsDotEntry(FileEntryOf(l)->FileName)) ++*Count;
  return s;
}

// Keeps the low 32 bits, so a 64-bit EFI_NOT_FOUND, which is the error bit plus 14, becomes 14.
SHELL_STATUS StatusToShell(EFI_STATUS Status) { return static_cast<SHELL_STATUS>(Status & 0xFFFFFFFF); }

// The root of a mapping: at most two characters after the ':', and none of them a name
// ("\", "\.", ".."); a one-letter name at the root ("\a") is an ordinary entry.
BOOLEAN IsMappingRoot(const CHAR16* AfterColon) {
  // For "fs0:" nothing follows the colon and the loop has nothing to refuse, so it is a root; for
  // "fs0:\ab" three characters follow and the answer is no.
  if (WideLength(AfterColon) > 2) return FALSE;
  for (const CHAR16* p = AfterColon; *p != 0; ++p)
    if (*p != u'\\' && *p != u'.') return FALSE;
  return TRUE;
}

}  // namespace

// Entry->Handle must be open on entry and is given up by the time this returns. Quiet is passed
// down unchanged, so without it each non-empty subdirectory asks its own question.
SHELL_STATUS DeleteTree(EFI_SHELL_FILE_INFO* Entry, BOOLEAN Quiet) {
  SHELL_STATUS result = SHELL_SUCCESS;
  EFI_FILE_INFO* info = gShellLib.Shell->GetFileInfo(Entry->Handle);
  // The open handle is asked first, then the data saved with the entry; with neither, no attribute
  // counts as set.
  UINT64 attribute = info != nullptr ? info->Attribute : (Entry->Info != nullptr ? Entry->Info->Attribute : 0);
  PoolFree(info);
  // Tested before the directory branch, so a read-only directory is refused before its children
  // are touched.
  if (attribute & EFI_FILE_READ_ONLY) {
    L2_PRINT(STR_RM_RO, u"rm", Entry->FullName);
    result = SHELL_ACCESS_DENIED;
    goto Exit;
  }
  if (attribute & EFI_FILE_DIRECTORY) {
    UINTN count = 0;
    EFI_SHELL_FILE_INFO* children = nullptr;
    if (ChildrenOf(Entry->FullName, &children, &count) != EFI_SUCCESS) {
      result = SHELL_DEVICE_ERROR;
      goto Exit;
    }
    // An empty directory needs no question. A failed prompt or a missing reply counts as no, which
    // skips the loop below and keeps the directory.
    if (count > 0 && !Quiet) {
      L2_PRINT(STR_RM_SUBTREE, Entry->FullName);
      VOID* reply = nullptr;
      EFI_STATUS s = AskUser(AskYesNo, nullptr, &reply);
      BOOLEAN yes = s == EFI_SUCCESS && reply != nullptr && *static_cast<UINT32*>(reply) == AskAnswerYes;
      PoolFree(reply);
      if (!yes) result = SHELL_ABORTED;
    }
    // Children go first because a directory must be empty to be deleted. The first failure ends
    // the loop, and siblings already deleted stay deleted.
    for (ListLink* l = children != nullptr ? children->Link.ForwardLink : nullptr;
         l != nullptr && l != &children->Link && result == SHELL_SUCCESS; l = l->ForwardLink) {
      EFI_SHELL_FILE_INFO* child = FileEntryOf(l);
      if (IsDotEntry(child->FileName)) continue;
      EFI_STATUS s = gShellLib.Shell->OpenFileByName(child->FullName, &child->Handle,
                                                     EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE);
      if (s != EFI_SUCCESS) {
        child->Handle = nullptr;
        result = StatusToShell(s);
        break;
      }
      result = DeleteTree(child, Quiet);
    }
    // Released before the result is tested, so the failure path does not leak the list.
    if (children != nullptr) gShellLib.Shell->FreeFileList(&children);
    if (result != SHELL_SUCCESS) goto Exit;
  }
  if (!IsDotEntry(Entry->FileName)) {
    if (!Quiet) L2_PRINT(STR_RM_DELETING, Entry->FullName);
    // Delete closes the handle whatever it gives; a warning is a failure to delete.
    EFI_STATUS s = gShellLib.Shell->DeleteFile(Entry->Handle);
    // Without this the entry would carry a closed handle back into the caller's list.
    Entry->Handle = nullptr;
    if (s != EFI_SUCCESS) {
      L2_PRINT(STR_RM_DEL_ERR, s);
      return SHELL_ACCESS_DENIED;
    }
    if (!Quiet) L2_PRINT(STR_RM_DEL_OK);
  }
Exit:
  if (Entry->Handle != nullptr) CmdFileClose(&Entry->Handle);
  return result;
}

SHELL_STATUS RmCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ShellLibraryReinit();
  ParameterPackage* package = nullptr;
  CHAR16* problem = nullptr;
  EFI_STATUS s = ParseCommandArguments(kRmOptions, &package, &problem, TRUE, FALSE);
  if (s == EFI_VOLUME_CORRUPTED) {
    L2_PRINT(STR_GEN_PROBLEM, u"rm", problem);
    PoolFree(problem);
    return SHELL_INVALID_PARAMETER;
  }
  if (s != EFI_SUCCESS) return SHELL_SUCCESS;
  BOOLEAN quiet = ParamOptionPresent(package, u"-q");
  // The count includes the command name, so "rm a b" counts 3 and leaves 2 arguments, numbered
  // from 1.
  UINTN arguments = ParamPositionalCount(package) - 1;
  SHELL_STATUS result = SHELL_SUCCESS;
  EFI_SHELL_FILE_INFO* list = nullptr;
  if (arguments == 0) {
    L2_PRINT(STR_GEN_TOO_FEW, u"rm");
    result = SHELL_INVALID_PARAMETER;
    goto Exit;
  }
  // Gathering finishes before the next loop deletes anything, so an exit from here leaves the
  // volumes as they were.
  for (UINTN i = 1; i <= arguments; ++i) {
    const CHAR16* name = ParamPositionalValue(package, i);
    UINTN before = 0;
    for (ListLink* l = list != nullptr ? list->Link.ForwardLink : nullptr; l != nullptr && l != &list->Link; l = l->ForwardLink)
      ++before;
    UINTN after = 0;
    if (FileListOpen(name, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, &list) == EFI_SUCCESS && list != nullptr)
      for (ListLink* l = list->Link.ForwardLink; l != &list->Link; l = l->ForwardLink) ++after;
    if (after == before) {
      L2_PRINT(STR_FT_FILE_NF, u"rm", name);
      result = SHELL_NOT_FOUND;
      goto Exit;
    }
  }
  for (ListLink* l = list->Link.ForwardLink; l != &list->Link; l = l->ForwardLink) {
    EFI_SHELL_FILE_INFO* e = FileEntryOf(l);
    if (IsDotEntry(e->FileName)) continue;
    if (ExecutionBreakPending()) {
      result = SHELL_ABORTED;
      break;
    }
    // An entry can be listed although its open failed. A good status without a handle is shown as
    // EFI_NOT_FOUND, since printing success would explain nothing.
    if (e->Status != EFI_SUCCESS || e->Handle == nullptr) {
      L2_PRINT(STR_RM_OPEN_ERR, e->Status != EFI_SUCCESS ? e->Status : EFI_NOT_FOUND);
      result = SHELL_ACCESS_DENIED;
      break;
    }
    const CHAR16* colon = e->FullName;
    while (colon != nullptr && *colon != 0 && *colon != u':') ++colon;
    if (e->FullName == nullptr || *colon != u':' || IsMappingRoot(colon + 1)) {
      L2_PRINT(STR_RM_INVALID, e->FullName != nullptr ? e->FullName : u"");
      result = SHELL_INVALID_PARAMETER;
      break;
    }
    // A plain comparison by volume and name: wildcard characters in a name change nothing.
    const CHAR16* cwd = CurrentDirectoryText(nullptr);
    // The current directory and its parents are refused: with fs0:\a\b current, removing fs0:\a
    // gives PathFirstInsideSecond.
    PathRelation relation = cwd != nullptr ? RelatePaths(cwd, e->FullName) : PathsUnrelated;
    if (relation == PathsSame || relation == PathFirstInsideSecond) {
      L2_PRINT(STR_RM_INVALID, e->FullName);
      result = SHELL_INVALID_PARAMETER;
      break;
    }
    result = DeleteTree(e, quiet);
  }
Exit:
  if (list != nullptr) FileListFree(&list);
  ParameterPackageFree(package);
  return result;
}
