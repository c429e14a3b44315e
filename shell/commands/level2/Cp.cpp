// cp and the copy engine mv uses: lists of sources to a file or a directory, trees with -r,
// the overwrite question, and a block copy that never gives up the old destination before
// the new one is complete.
#include "shell/commands/level2/FileTree.h"
#include "shell/commands/level2/Level2.h"
#include "support/base/BaseLib.h"
#include "support/uefi/UefiLib.h"

namespace {

constexpr OptionTableEntry kCpOptions[] = {{u"-r", OptionSwitch}, {u"-q", OptionSwitch}, {nullptr, OptionSwitch}};

// Large blocks: a copy costs one read and one write per MiB, not per 4 KiB.
constexpr UINTN kCopyBlock = 1u << 20;

EFI_FILE_INFO* InfoOfPath(const CHAR16* Path) {
  SHELL_FILE_HANDLE f = nullptr;
  if (gShellLib.Shell->OpenFileByName(Path, &f, EFI_FILE_MODE_READ) != EFI_SUCCESS) return nullptr;
  EFI_FILE_INFO* info = CmdFileInfo(f);
  CmdFileClose(&f);
  return info;
}

BOOLEAN IsDirectoryEntry(const EFI_SHELL_FILE_INFO* e) {
  return e->Info != nullptr && (e->Info->Attribute & EFI_FILE_DIRECTORY) != 0;
}

// Free bytes of the volume File lives on; FALSE when the volume cannot say.
BOOLEAN FreeSpaceOf(SHELL_FILE_HANDLE File, UINT64* Free) {
  UINTN size = 0;
  if (File->GetInfo(File, &EFI_FILE_SYSTEM_INFO_ID, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return FALSE;
  auto* info = static_cast<EFI_FILE_SYSTEM_INFO*>(PoolAllocateZeroed(size));
  BOOLEAN ok = info != nullptr && File->GetInfo(File, &EFI_FILE_SYSTEM_INFO_ID, &size, info) == EFI_SUCCESS;
  if (ok) *Free = info->FreeSpace;
  PoolFree(info);
  return ok;
}

const CHAR16* LeafOf(const CHAR16* Path) {
  const CHAR16* leaf = Path;
  for (const CHAR16* p = Path; *p != 0; ++p)
    if ((*p == u'\\' || *p == u':') && p[1] != 0) leaf = p + 1;
  return leaf;
}

// A name beside Destination that does not exist yet, to build the new copy in: ".cp~", then
// ".cp~1", ".cp~2" ... Names a killed copy left are passed over, never taken (they may be
// anyone's files), so they do not block a later copy.
CHAR16* TemporaryBeside(const CHAR16* Destination) {
  CHAR16 suffix[16] = u".cp~";
  for (UINT32 n = 0; n < 100000; ++n) {
    if (n != 0) {
      CHAR16 digits[8];
      UINTN count = 0, at = 4;
      for (UINT32 v = n; v != 0; v /= 10) digits[count++] = static_cast<CHAR16>(u'0' + v % 10);
      while (count != 0) suffix[at++] = digits[--count];
      suffix[at] = 0;
    }
    CHAR16* name = ConcatStrings(Destination, suffix);
    EFI_STATUS s = name != nullptr ? EntryStatus(name) : EFI_NOT_FOUND;
    if (s == EFI_NOT_FOUND) return name;
    PoolFree(name);
    if (s != EFI_SUCCESS) return nullptr;
  }
  return nullptr;
}

// Copies the file Source to Destination. An existing destination is kept until the new copy is
// complete (the copy is built beside it, then takes its name); a failed copy removes what it wrote.
// DestinationMissing: the caller has just found no Destination, so it is not looked for again.
SHELL_STATUS CopyFileData(const CHAR16* Source, const CHAR16* Destination, const CHAR16* Command,
                          BOOLEAN DestinationMissing) {
  SHELL_FILE_HANDLE source = nullptr, old = nullptr, target = nullptr;
  CHAR16* temporary = nullptr;
  VOID* buffer = nullptr;
  SHELL_STATUS result = SHELL_SUCCESS;
  UINT64 sourceSize = 0, free = 0;
  BOOLEAN sized = FALSE;
  UINTN block = kCopyBlock;
  EFI_STATUS s = gShellLib.Shell->OpenFileByName(Source, &source, EFI_FILE_MODE_READ);
  if (s != EFI_SUCCESS) {
    L2_PRINT(STR_CP_SRC_OPEN_FAIL, Command, Source);
    return SHELL_ACCESS_DENIED;
  }
  // Opening the old file for writing tells whether there is one and refuses a read-only
  // destination before any work, in one lookup.
  s = DestinationMissing ? EFI_NOT_FOUND
                         : gShellLib.Shell->OpenFileByName(Destination, &old, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE);
  if (s != EFI_SUCCESS) old = nullptr;
  if ((s != EFI_SUCCESS && s != EFI_NOT_FOUND) || (old != nullptr && (temporary = TemporaryBeside(Destination)) == nullptr)) {
    L2_PRINT(STR_CP_DEST_OPEN_FAIL, Command, Destination);
    result = SHELL_ACCESS_DENIED;
    goto Exit;
  }
  s = gShellLib.Shell->OpenFileByName(temporary != nullptr ? temporary : Destination, &target,
                                      EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE);
  if (s != EFI_SUCCESS) {
    L2_PRINT(STR_CP_DEST_OPEN_FAIL, Command, Destination);
    result = SHELL_ACCESS_DENIED;
    target = nullptr;
    goto Exit;
  }
  // While the old destination is kept the new copy needs the whole source size.
  sized = CmdFileSize(source, &sourceSize) == EFI_SUCCESS;
  if (sized && FreeSpaceOf(target, &free) && free < sourceSize) {
    L2_PRINT(STR_CP_NO_SPACE, Command);
    result = SHELL_VOLUME_FULL;
    goto Exit;
  }
  // A small file needs no large buffer: allocating (and freeing) one per file would cost more
  // than the copy.
  block = sourceSize < kCopyBlock ? UINTN((sourceSize + 0xFFF) & ~UINT64(0xFFF)) : kCopyBlock;
  if (block == 0) block = 0x1000;
  buffer = PoolAllocate(block);
  if (buffer == nullptr) {
    L2_PRINT(STR_FT_NO_MEM, Command);
    result = SHELL_OUT_OF_RESOURCES;
    goto Exit;
  }
  for (UINT64 copied = 0;;) {
    UINTN size = block;
    s = CmdFileRead(source, &size, buffer);
    if (s != EFI_SUCCESS) {
      L2_PRINT(STR_CP_READ_ERR, Command, Source);
      result = static_cast<SHELL_STATUS>(s & 0xFFFFFFFF);
      goto Exit;
    }
    if (size == 0) break;
    UINTN wanted = size;
    s = CmdFileWrite(target, &size, buffer);
    if (s == EFI_SUCCESS && size != wanted) s = EFI_VOLUME_FULL;
    if (s != EFI_SUCCESS) {
      L2_PRINT(STR_CP_WRITE_ERR, Command, Destination);
      result = static_cast<SHELL_STATUS>(s & 0xFFFFFFFF);
      goto Exit;
    }
    // A short read that completes the size the source had is its end: no read more to see it.
    copied += size;
    if (sized && size < block && copied >= sourceSize) break;
  }
  if (old != nullptr) {
    s = gShellLib.Shell->DeleteFile(old);
    old = nullptr;
    if (s != EFI_SUCCESS) {
      L2_PRINT(STR_FT_FILE_ERROR, Command, Destination, EFI_ACCESS_DENIED);
      result = SHELL_ACCESS_DENIED;
      goto Exit;
    }
    s = CmdFileRename(target, LeafOf(Destination));
    if (s != EFI_SUCCESS) {
      // The old file is gone: the complete copy stays under its working name.
      L2_PRINT(STR_FT_FILE_ERROR, Command, temporary, s);
      CmdFileClose(&target);
      result = SHELL_ACCESS_DENIED;
      goto Exit;
    }
  }
Exit:
  if (target != nullptr) {
    if (result != SHELL_SUCCESS)
      gShellLib.Shell->DeleteFile(target);  // the partial copy; a delete failure leaves it visible
    else
      CmdFileClose(&target);
  }
  if (old != nullptr) CmdFileClose(&old);
  CmdFileClose(&source);
  PoolFree(buffer);
  PoolFree(temporary);
  return result;
}

UINTN EntryCount(EFI_SHELL_FILE_INFO* List) {
  UINTN n = 0;
  for (ListLink* l = List->Link.ForwardLink; l != &List->Link; l = l->ForwardLink) ++n;
  return n;
}

SHELL_STATUS CopyToDestination(EFI_SHELL_FILE_INFO* List, const CHAR16* Destination, BOOLEAN Recursive,
                               BOOLEAN Silent) {
  EFI_SHELL_FILE_INFO* found = nullptr;
  if (FileListOpen(Destination, EFI_FILE_MODE_READ, &found) != EFI_SUCCESS || found == nullptr) {
    if (found != nullptr) FileListFree(&found);
    return CopyEntryList(List, Destination, Recursive, Silent, nullptr, u"cp");
  }
  SHELL_STATUS result = SHELL_SUCCESS;
  if (EntryCount(found) > 1) {
    L2_PRINT(STR_FT_AMBIGUOUS, u"cp", Destination);
    result = SHELL_INVALID_PARAMETER;
  } else {
    EFI_SHELL_FILE_INFO* only = FileEntryOf(found->Link.ForwardLink);
    EFI_FILE_INFO* info = only->Handle != nullptr ? gShellLib.Shell->GetFileInfo(only->Handle) : nullptr;
    UINT64 attribute = info != nullptr ? info->Attribute : (only->Info != nullptr ? only->Info->Attribute : 0);
    PoolFree(info);
    if (attribute & EFI_FILE_READ_ONLY) {
      L2_PRINT(STR_CP_DEST_RO, u"cp");
      result = SHELL_ACCESS_DENIED;
    } else {
      result = CopyEntryList(List, only->FullName, Recursive, Silent, nullptr, u"cp");
    }
  }
  FileListFree(&found);
  return result;
}

}  // namespace

namespace {

// CopyOneItem with the source's record when the caller has one (a tree copy has it from the
// listing), so the source is not opened once more only to tell a directory from a file.
SHELL_STATUS CopyItem(const CHAR16* Source, const EFI_FILE_INFO* SourceInfo, const CHAR16* Destination,
                      OverwriteAnswer* Answer, BOOLEAN Silent, const CHAR16* Command, BOOLEAN DestinationMissing = FALSE) {
  if (WideCompare(Source, Destination) == 0) return SHELL_SUCCESS;
  if (!Silent && EntryStatus(Destination) == EFI_SUCCESS) {
    SHELL_STATUS asked = AskOverwrite(Answer);
    if (asked == SHELL_NOT_READY) return SHELL_SUCCESS;
    if (asked != SHELL_SUCCESS) return asked;
  }
  BOOLEAN isDirectory = FALSE;
  if (SourceInfo != nullptr) {
    isDirectory = (SourceInfo->Attribute & EFI_FILE_DIRECTORY) != 0;
  } else {
    EFI_FILE_INFO* info = InfoOfPath(Source);
    isDirectory = info != nullptr && (info->Attribute & EFI_FILE_DIRECTORY) != 0;
    PoolFree(info);
  }
  if (!isDirectory) return CopyFileData(Source, Destination, Command, DestinationMissing);

  SHELL_FILE_HANDLE made = nullptr;
  if (PathIsDirectory(Destination) != EFI_SUCCESS) {
    if (MakeDirectory(Destination, &made) != EFI_SUCCESS) {
      L2_PRINT(STR_CP_DIR_CREATE_FAIL, Command, Destination);
      return SHELL_ACCESS_DENIED;
    }
    CmdFileClose(&made);
  }
  CHAR16* below = PathJoin(Destination, u"");
  SHELL_STATUS result = SHELL_OUT_OF_RESOURCES;
  if (below != nullptr) {
    EFI_SHELL_FILE_INFO* list = nullptr;
    // Entries are only read here, so the listing opens nothing: linear in the entries. A
    // directory that cannot be read copies as a failure, never as an empty one.
    EFI_STATUS s = DirectoryEntries(Source, &list);
    if (s != EFI_SUCCESS) {
      L2_PRINT(STR_CP_SRC_OPEN_FAIL, Command, Source);
      result = SHELL_ACCESS_DENIED;
    } else {
      result = list != nullptr ? CopyEntryList(list, below, TRUE, Silent, Answer, Command) : SHELL_SUCCESS;
    }
    if (list != nullptr) FileListFree(&list);
  }
  PoolFree(below);
  return result;
}

}  // namespace

SHELL_STATUS CopyOneItem(const CHAR16* Source, const CHAR16* Destination, OverwriteAnswer* Answer, BOOLEAN Silent,
                         const CHAR16* Command) {
  return CopyItem(Source, nullptr, Destination, Answer, Silent, Command);
}

SHELL_STATUS CopyEntryList(EFI_SHELL_FILE_INFO* List, const CHAR16* Destination, BOOLEAN Recursive, BOOLEAN Silent,
                           OverwriteAnswer* Answer, const CHAR16* Command) {
  CHAR16* unquoted = nullptr;
  if (CopyWithoutQuotes(Destination, &unquoted) != EFI_SUCCESS) return SHELL_OUT_OF_RESOURCES;
  CHAR16* destination = PathAbsolute(unquoted);
  PoolFree(unquoted);
  if (destination == nullptr) {
    L2_PRINT(STR_FT_DIR_NF, Command, Destination);
    return SHELL_INVALID_PARAMETER;
  }
  BOOLEAN top = Answer == nullptr;
  // A nested list works on its own copy: an "All" inside a directory holds for it and below.
  OverwriteAnswer answer = top ? OverwriteAnswer{} : *Answer;
  SHELL_STATUS result = SHELL_SUCCESS;
  BOOLEAN destinationIsDirectory = PathIsDirectory(destination) == EFI_SUCCESS;
  UINTN count = EntryCount(List);
  if (!destinationIsDirectory && count > 1) {
    L2_PRINT(STR_FT_NOT_DIR, Command, destination);
    result = SHELL_INVALID_PARAMETER;
    goto Exit;
  }
  for (ListLink* l = List->Link.ForwardLink; l != &List->Link; l = l->ForwardLink) {
    EFI_SHELL_FILE_INFO* e = FileEntryOf(l);
    if (IsDotEntry(e->FileName) || !IsDirectoryEntry(e)) continue;
    if (!Recursive) {
      L2_PRINT(STR_CP_DIR_REQ_R, Command);
      result = SHELL_INVALID_PARAMETER;
      goto Exit;
    }
    if (!destinationIsDirectory) {
      L2_PRINT(STR_FT_NOT_DIR, Command, destination);
      result = SHELL_INVALID_PARAMETER;
      goto Exit;
    }
  }
  for (ListLink* l = List->Link.ForwardLink; l != &List->Link && result == SHELL_SUCCESS; l = l->ForwardLink) {
    EFI_SHELL_FILE_INFO* e = FileEntryOf(l);
    if (IsDotEntry(e->FileName)) continue;
    // The break is consumed here, so it ends the copy as the command's end would.
    if (ExecutionBreakPending()) {
      result = SHELL_ABORTED;
      break;
    }
    CHAR16* target = count == 1 && !destinationIsDirectory ? WideDuplicate(destination) : PathJoin(destination, e->FileName);
    if (target == nullptr) {
      result = SHELL_OUT_OF_RESOURCES;
      break;
    }
    NormalizePath(target);
    CHAR16* parent = WideDuplicate(target);
    BOOLEAN parentKnown = parent != nullptr && DropLastPathItem(parent);
    // The destination directory was found above: its entries are not opened once more each.
    if (!parentKnown ||
        (!(destinationIsDirectory && WideCompare(parent, destination) == 0) && PathIsDirectory(parent) != EFI_SUCCESS)) {
      L2_PRINT(STR_CP_PATH_NOT_EXIST, Command, target);
      result = SHELL_DEVICE_ERROR;
    }
    PoolFree(parent);
    // Volumes by device path and names without case: two names of one file are one file.
    PathRelation relation = result == SHELL_SUCCESS ? RelatePaths(e->FullName, target) : PathsUnrelated;
    if (result == SHELL_SUCCESS && IsDirectoryEntry(e) && PathIsDirectory(target) == EFI_SUCCESS &&
        (relation == PathFirstInsideSecond ||
         (relation == PathsSame && (top || WideCompare(e->FullName, target) != 0)))) {
      L2_PRINT(STR_CP_PARENT, Command);
      result = SHELL_INVALID_PARAMETER;
    }
    // An exactly equal pair inside a tree copy is skipped by CopyOneItem.
    BOOLEAN targetMissing = FALSE;
    BOOLEAN same = relation == PathsSame || relation == PathSecondInsideFirst ||
                   (relation == PathsOnOtherVolumes && OneFileUnderTwoNames(e->FullName, target, &targetMissing));
    if (result == SHELL_SUCCESS && same && !(!top && WideCompare(e->FullName, target) == 0)) {
      L2_PRINT(STR_CP_SAME, Command);
      result = SHELL_INVALID_PARAMETER;
    }
    if (result == SHELL_SUCCESS) {
      if (!Silent) L2_PRINT(STR_CP_OUTPUT, e->FullName, target);
      result = CopyItem(e->FullName, e->Info, target, &answer, Silent, Command, targetMissing);
    }
    PoolFree(target);
  }
  if (top && result == SHELL_SUCCESS) L2_PRINT(STR_FT_OK);
Exit:
  PoolFree(destination);
  return result;
}

SHELL_STATUS CpCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ShellLibraryReinit();
  ParameterPackage* package = nullptr;
  CHAR16* problem = nullptr;
  EFI_STATUS s = ParseCommandArguments(kCpOptions, &package, &problem, TRUE, FALSE);
  if (s == EFI_VOLUME_CORRUPTED) {
    L2_PRINT(STR_GEN_PROBLEM, u"cp", problem);
    PoolFree(problem);
    return SHELL_INVALID_PARAMETER;
  }
  if (s != EFI_SUCCESS) return SHELL_SUCCESS;
  BOOLEAN silent = ParamOptionPresent(package, u"-q") || gShellLib.Shell->BatchIsActive();
  BOOLEAN recursive = ParamOptionPresent(package, u"-r");
  UINTN arguments = ParamPositionalCount(package) - 1;
  SHELL_STATUS result = SHELL_SUCCESS;
  EFI_SHELL_FILE_INFO* list = nullptr;
  CHAR16* destination = nullptr;
  if (arguments == 0) {
    L2_PRINT(STR_GEN_TOO_FEW, u"cp");
    result = SHELL_INVALID_PARAMETER;
  } else if (arguments == 1) {
    const CHAR16* cwd = CurrentDirectoryText(nullptr);
    const CHAR16* source = ParamPositionalValue(package, 1);
    if (cwd == nullptr) {
      L2_PRINT(STR_GEN_NO_CWD, u"cp");
      result = SHELL_INVALID_PARAMETER;
    } else if (FileListOpen(source, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, &list) != EFI_SUCCESS || list == nullptr) {
      L2_PRINT(STR_FT_FILE_NF, u"cp", source);
      result = SHELL_NOT_FOUND;
    } else if ((destination = WideDuplicate(cwd)) == nullptr) {
      L2_PRINT(STR_FT_NO_MEM, u"cp");
      result = SHELL_OUT_OF_RESOURCES;
    } else {
      result = CopyToDestination(list, destination, recursive, silent);
    }
  } else {
    for (UINTN i = 1; i < arguments && result == SHELL_SUCCESS; ++i) {
      if (ExecutionBreakPending()) {
        result = SHELL_ABORTED;
        break;
      }
      const CHAR16* source = ParamPositionalValue(package, i);
      UINTN before = list != nullptr ? EntryCount(list) : 0;
      if (FileListOpen(source, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, &list) != EFI_SUCCESS || list == nullptr ||
          EntryCount(list) == before) {
        L2_PRINT(STR_FT_FILE_NF, u"cp", source);
        result = SHELL_NOT_FOUND;
      }
    }
    destination = WideDuplicate(ParamPositionalValue(package, arguments));
    if (result == SHELL_SUCCESS && destination == nullptr) result = SHELL_OUT_OF_RESOURCES;
    if (result == SHELL_SUCCESS && list != nullptr) {
      NormalizePath(destination);
      result = CopyToDestination(list, destination, recursive, silent);
    }
  }
  if (list != nullptr && FileListFree(&list) != EFI_SUCCESS && result == SHELL_SUCCESS) {
    L2_PRINT(STR_FT_FILE_ERROR, u"cp", destination, EFI_ACCESS_DENIED);
    result = SHELL_ACCESS_DENIED;
  }
  PoolFree(destination);
  ParameterPackageFree(package);
  if (ExecutionBreakPending()) result = SHELL_ABORTED;
  return result;
}
