// mv: a rename through the file protocol on one volume, a copy and then a delete across
// volumes. Neither gives up the source or an existing destination before the new one is in place.
#include "shell/commands/level2/FileTree.h"
#include "shell/commands/level2/Level2.h"
#include "support/base/BaseLib.h"
#include "support/uefi/UefiLib.h"

namespace {

// Moves files and directories to a new name or into a directory. MvCommand opens each source
// argument as a list and hands it to MoveEntryList, which settles the destination once, then
// checks, announces and moves the entries one by one. An entry goes through RenameOnVolume or,
// across volumes, through CopyOneItem and DeleteTree. One OverwriteAnswer is shared by all sources
// of a command. Failures of single entries do not stop the rest, and the first one becomes the
// result; a break or a refused prompt can end the command early.
constexpr OptionTableEntry kMvOptions[] = {{nullptr, OptionSwitch}};

struct MoveStatus {
  EFI_STATUS Status;
  SHELL_STATUS Shell;
};
constexpr MoveStatus kMoveStatuses[] = {
    {EFI_SECURITY_VIOLATION, SHELL_SECURITY_VIOLATION}, {EFI_WRITE_PROTECTED, SHELL_WRITE_PROTECTED},
    {EFI_OUT_OF_RESOURCES, SHELL_OUT_OF_RESOURCES},     {EFI_DEVICE_ERROR, SHELL_DEVICE_ERROR},
    {EFI_ACCESS_DENIED, SHELL_ACCESS_DENIED},
};

// A status with no row in the table, such as EFI_UNSUPPORTED, becomes SHELL_INVALID_PARAMETER.
SHELL_STATUS ShellStatusOfMove(EFI_STATUS Status) {
  for (const MoveStatus& m : kMoveStatuses)
    if (m.Status == Status) return m.Shell;
  return SHELL_INVALID_PARAMETER;
}

// Turns a copy's result into an EFI status, so that copies and renames share the same final
// reporting in MoveEntryList.
EFI_STATUS EfiStatusOfCopy(SHELL_STATUS Status) {
  if (Status == SHELL_ABORTED) return EFI_ABORTED;
  if (Status == SHELL_ACCESS_DENIED) return EFI_ACCESS_DENIED;
  if (Status == SHELL_VOLUME_FULL) return EFI_VOLUME_FULL;
  return EFI_UNSUPPORTED;
}

UINTN CountEntries(EFI_SHELL_FILE_INFO* List) {
  UINTN n = 0;
  // The list is circular and List itself is only its head, so it is not counted and an empty list
  // gives 0.
  for (ListLink* l = List->Link.ForwardLink; l != &List->Link; l = l->ForwardLink) ++n;
  return n;
}

// Returns a pointer into Path, not a copy: fs0:\a gives \a, and a path without a colon comes back
// whole.
const CHAR16* AfterMapping(const CHAR16* Path) {
  for (const CHAR16* p = Path; *p != 0; ++p)
    if (*p == u':') return p + 1;
  return Path;
}

const CHAR16* LeafName(const CHAR16* Path) {
  const CHAR16* leaf = Path;
  for (const CHAR16* p = Path; *p != 0; ++p)
    if ((*p == u'\\' || *p == u':') && p[1] != 0) leaf = p + 1;
  return leaf;
}

// Renames an open file to Name: a leaf in its directory, or a path from the root with '\'.
EFI_STATUS RenameTo(SHELL_FILE_HANDLE File, const CHAR16* Name) {
  EFI_STATUS s = CmdFileRename(File, Name);
  if (s == EFI_OUT_OF_RESOURCES) L2_PRINT(STR_MV_NO_MEM, u"mv");
  return s;
}

// Same volume: the source takes the target's name. An existing target is first renamed aside
// and only deleted once the source holds its name; a failed rename puts it back.
EFI_STATUS RenameOnVolume(EFI_SHELL_FILE_INFO* Entry, const CHAR16* Target) {
  // The rename needs a path from the root without the mapping: fs0:\d\x becomes \d\x, and fs0:d\x
  // gets the missing '\' in front.
  CHAR16* name = AfterMapping(Target)[0] == u'\\' ? WideDuplicate(AfterMapping(Target)) : ConcatStrings(u"\\", AfterMapping(Target));
  if (name == nullptr) return EFI_OUT_OF_RESOURCES;
  SHELL_FILE_HANDLE old = nullptr;
  CHAR16* aside = nullptr;
  EFI_STATUS s = EFI_SUCCESS;
  s = EntryStatus(Target);
  // Not found means the name is free. Any other error skips both renames and is returned as it is.
  if (s == EFI_NOT_FOUND) {
    s = EFI_SUCCESS;
  } else if (s == EFI_SUCCESS) {
    // Only a leaf, so the old target stays in its own directory: fs0:\d\x is set aside as x.mv~.
    aside = ConcatStrings(LeafName(Target), u".mv~");
    s = aside == nullptr ? EFI_OUT_OF_RESOURCES
                         : gShellLib.Shell->OpenFileByName(Target, &old, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE);
    if (s == EFI_SUCCESS) s = RenameTo(old, aside);
    if (s != EFI_SUCCESS && old != nullptr) CmdFileClose(&old);
  }
  if (s == EFI_SUCCESS) s = RenameTo(Entry->Handle, name);
  // A handle still held here means the old target was set aside and must now be either deleted or
  // put back.
  if (old != nullptr) {
    if (s == EFI_SUCCESS) {
      // DeleteFile closes the handle too, so no close follows. A failed delete is printed but the
      // move still counts as done, and the file stays under its .mv~ name.
      EFI_STATUS d = gShellLib.Shell->DeleteFile(old);
      if (d != EFI_SUCCESS) L2_PRINT(STR_RM_DEL_ERR, d);
    } else {
      RenameTo(old, LeafName(Target));
      CmdFileClose(&old);
    }
  }
  PoolFree(aside);
  PoolFree(name);
  return s;
}

// TRUE when a file or directory is named exactly Path; *Attribute takes its attributes.
BOOLEAN ExistingEntry(const CHAR16* Path, UINT64* Attribute) {
  SHELL_FILE_HANDLE existing = nullptr;
  if (gShellLib.Shell->OpenFileByName(Path, &existing, EFI_FILE_MODE_READ) != EFI_SUCCESS) return FALSE;
  // Without file info the entry still exists, but its attributes read as 0: neither a directory
  // nor read-only.
  EFI_FILE_INFO* info = gShellLib.Shell->GetFileInfo(existing);
  *Attribute = info != nullptr ? info->Attribute : 0;
  PoolFree(info);
  CmdFileClose(&existing);
  return TRUE;
}

// The caller keeps ownership of List and Answer. Entries that fail are passed over and the first
// failure is returned, while a break, a refused prompt or lack of memory ends the loop at once.
SHELL_STATUS MoveEntryList(EFI_SHELL_FILE_INFO* List, const CHAR16* Destination, OverwriteAnswer* Answer) {
  CHAR16* unquoted = nullptr;
  if (CopyWithoutQuotes(Destination, &unquoted) != EFI_SUCCESS) return SHELL_OUT_OF_RESOURCES;
  SHELL_STATUS result = SHELL_SUCCESS;
  CHAR16* destination = nullptr;
  BOOLEAN destinationIsDirectory = FALSE;
  UINT64 destinationAttribute = 0;
  const CHAR16* cwd = CurrentDirectoryText(nullptr);
  if (unquoted[0] == u'\\') {
    // A path that starts with '\' names no volume, so it can only be completed from the current
    // directory.
    if (cwd == nullptr) {
      result = SHELL_INVALID_PARAMETER;
      goto Exit;
    }
    destination = PathAbsolute(unquoted);
    // An existing directory there takes the sources inside it, as for any other spelling.
    if (destination != nullptr && ExistingEntry(destination, &destinationAttribute))
      destinationIsDirectory = (destinationAttribute & EFI_FILE_DIRECTORY) != 0;
  } else {
    EFI_SHELL_FILE_INFO* found = nullptr;
    if (FileListOpen(unquoted, EFI_FILE_MODE_READ, &found) != EFI_SUCCESS || found == nullptr) {
      // Nothing matches, so the text is taken as a new name. Without a mapping in it, a current
      // directory is needed to make it absolute.
      if (!HasColon(unquoted) && cwd == nullptr) {
        L2_PRINT(STR_GEN_NO_CWD, u"mv");
        result = SHELL_INVALID_PARAMETER;
      } else {
        destination = PathAbsolute(unquoted);
      }
    } else if (CountEntries(found) > 1) {
      L2_PRINT(STR_FT_AMBIGUOUS, u"mv", unquoted);
      result = SHELL_INVALID_PARAMETER;
    } else {
      EFI_SHELL_FILE_INFO* only = FileEntryOf(found->Link.ForwardLink);
      destinationAttribute = only->Info != nullptr ? only->Info->Attribute : 0;
      destinationIsDirectory = (destinationAttribute & EFI_FILE_DIRECTORY) != 0;
      // Several sources cannot all take the name of one existing file.
      if (CountEntries(List) > 1 && !destinationIsDirectory) {
        L2_PRINT(STR_MV_DEST_FILE, u"mv", unquoted);
        result = SHELL_INVALID_PARAMETER;
      } else {
        // Copied because FullName belongs to the list that is freed just below.
        destination = WideDuplicate(only->FullName);
      }
    }
    if (found != nullptr) FileListFree(&found);
    if (result != SHELL_SUCCESS) goto Exit;
  }
  if (destination == nullptr) {
    result = SHELL_OUT_OF_RESOURCES;
    goto Exit;
  }
  NormalizePath(destination);
  for (ListLink* l = List->Link.ForwardLink; l != &List->Link; l = l->ForwardLink) {
    EFI_SHELL_FILE_INFO* e = FileEntryOf(l);
    if (IsDotEntry(e->FileName)) continue;
    if (ExecutionBreakPending()) {
      result = SHELL_ABORTED;
      break;
    }
    SHELL_STATUS entryResult = SHELL_SUCCESS;
    EFI_STATUS status = EFI_SUCCESS;
    BOOLEAN isDirectory = e->Info != nullptr && (e->Info->Attribute & EFI_FILE_DIRECTORY) != 0;
    BOOLEAN sourceReadOnly = e->Info != nullptr && (e->Info->Attribute & EFI_FILE_READ_ONLY) != 0;
    // With the directory fs0:\d as destination, the entry a.txt gets the target fs0:\d\a.txt;
    // otherwise the destination is itself the new name.
    CHAR16* target = destinationIsDirectory ? PathJoin(destination, e->FileName) : WideDuplicate(destination);
    if (target == nullptr) {
      result = SHELL_OUT_OF_RESOURCES;
      break;
    }
    NormalizePath(target);
    PathRelation toCwd = cwd != nullptr ? RelatePaths(cwd, e->FullName) : PathsUnrelated;
    PathRelation toSource = RelatePaths(target, e->FullName);
    // A directory that is the current one, or holds it, stays put, since the shell's current path
    // would no longer exist.
    if (isDirectory && (toCwd == PathsSame || toCwd == PathFirstInsideSecond)) {
      L2_PRINT(STR_MV_CWD);
      entryResult = SHELL_INVALID_PARAMETER;
    } else if (e->Status == EFI_WRITE_PROTECTED || sourceReadOnly || (destinationAttribute & EFI_FILE_READ_ONLY) != 0) {
      L2_PRINT(STR_MV_RO, e->FullName);
      entryResult = SHELL_INVALID_PARAMETER;
    } else if (toSource == PathsSame || toSource == PathFirstInsideSecond ||
               (toSource == PathsOnOtherVolumes && OneFileUnderTwoNames(e->FullName, target))) {
      // Two names of one file: moving it onto itself would delete it.
      L2_PRINT(STR_MV_SUBDIR);
      entryResult = SHELL_INVALID_PARAMETER;
    } else {
      L2_PRINT(STR_MV_OUTPUT, e->FullName, target);
      if (EntryStatus(target) == EFI_SUCCESS) {
        SHELL_STATUS asked = AskOverwrite(Answer);
        if (asked == SHELL_NOT_READY) {
          // Both early ways out bypass the free at the end of the loop, so target is freed here.
          // SHELL_NOT_READY skips just this entry and leaves the result alone.
          PoolFree(target);
          continue;
        }
        if (asked != SHELL_SUCCESS) {
          PoolFree(target);
          result = SHELL_ABORTED;
          break;
        }
      }
      if (toSource == PathsOnOtherVolumes) {
        // Silent: the question was asked above. The source goes only after a complete copy.
        SHELL_STATUS copied = CopyOneItem(e->FullName, target, Answer, TRUE, u"mv");
        if (copied != SHELL_SUCCESS) {
          // DeleteTree is not reached after a failed copy, so the source stays whole.
          status = EfiStatusOfCopy(copied);
        } else {
          entryResult = DeleteTree(e, TRUE);
          // A source that could not be deleted fails the move even though the copy is complete;
          // the table turns this status into SHELL_ACCESS_DENIED.
          if (entryResult != SHELL_SUCCESS) status = EFI_ACCESS_DENIED;
        }
      } else {
        status = RenameOnVolume(e, target);
        if (status != EFI_SUCCESS) L2_PRINT(STR_FT_STATUS, u"mv", status);
      }
      if (status == EFI_SUCCESS) L2_PRINT(STR_FT_OK);
      else entryResult = ShellStatusOfMove(status);
    }
    if (entryResult != SHELL_SUCCESS && result == SHELL_SUCCESS) result = entryResult;
    PoolFree(target);
  }
Exit:
  PoolFree(destination);
  PoolFree(unquoted);
  return result;
}

}  // namespace

// With one argument the entries go into the current directory; with more, the last argument is the
// destination and the others are sources.
SHELL_STATUS MvCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ShellLibraryReinit();
  ParameterPackage* package = nullptr;
  CHAR16* problem = nullptr;
  EFI_STATUS s = ParseCommandArguments(kMvOptions, &package, &problem, TRUE, FALSE);
  if (s == EFI_VOLUME_CORRUPTED) {
    L2_PRINT(STR_GEN_PROBLEM, u"mv", problem);
    PoolFree(problem);
    return SHELL_INVALID_PARAMETER;
  }
  if (s != EFI_SUCCESS) return SHELL_SUCCESS;
  UINTN arguments = ParamPositionalCount(package) - 1;
  SHELL_STATUS result = SHELL_SUCCESS;
  OverwriteAnswer answer = {};
  BOOLEAN aborted = FALSE;
  if (arguments == 0) {
    L2_PRINT(STR_GEN_TOO_FEW, u"mv");
    result = SHELL_INVALID_PARAMETER;
  } else if (arguments == 1) {
    const CHAR16* cwd = CurrentDirectoryText(nullptr);
    const CHAR16* source = ParamPositionalValue(package, 1);
    EFI_SHELL_FILE_INFO* list = nullptr;
    CHAR16* destination = nullptr;
    if (cwd == nullptr) {
      L2_PRINT(STR_GEN_NO_CWD, u"mv");
      result = SHELL_INVALID_PARAMETER;
    } else if (FileListOpen(source, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, &list) != EFI_SUCCESS || list == nullptr) {
      L2_PRINT(STR_FT_FILE_NF, u"mv", source);
      result = SHELL_NOT_FOUND;
    } else if ((destination = ConcatStrings(cwd, u"\\")) == nullptr) {
      L2_PRINT(STR_FT_NO_MEM, u"mv");
      result = SHELL_OUT_OF_RESOURCES;
    } else {
      result = MoveEntryList(list, destination, &answer);
    }
    if (list != nullptr) FileListFree(&list);
    PoolFree(destination);
  } else {
    const CHAR16* destination = ParamPositionalValue(package, arguments);
    // For mv a b d there are three arguments: d is the destination and the loop takes 1 and 2.
    for (UINTN i = 1; i < arguments && !aborted; ++i) {
      if (ExecutionBreakPending()) {
        aborted = TRUE;
        break;
      }
      const CHAR16* source = ParamPositionalValue(package, i);
      EFI_SHELL_FILE_INFO* list = nullptr;
      SHELL_STATUS one = SHELL_SUCCESS;
      if (FileListOpen(source, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, &list) != EFI_SUCCESS || list == nullptr) {
        L2_PRINT(STR_FT_FILE_NF, u"mv", source);
        one = SHELL_NOT_FOUND;
      } else {
        one = MoveEntryList(list, destination, &answer);
        if (one == SHELL_ABORTED) aborted = TRUE;
      }
      // FileListFree stands before the result tests so that && cannot skip it: the list is freed
      // even after an earlier failure, and only the message depends on those tests.
      if (list != nullptr && FileListFree(&list) != EFI_SUCCESS && result == SHELL_SUCCESS && one == SHELL_SUCCESS) {
        L2_PRINT(STR_FT_FILE_ERROR, u"mv", ParamPositionalValue(package, 1), EFI_ACCESS_DENIED);
        one = SHELL_ACCESS_DENIED;
      }
      if (result == SHELL_SUCCESS) result = one;
    }
  }
  ParameterPackageFree(package);
  // A break outranks any earlier failure, including one that arrives after the last source.
  if (aborted || ExecutionBreakPending()) result = SHELL_ABORTED;
  return result;
}
