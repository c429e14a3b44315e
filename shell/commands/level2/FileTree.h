// What cp, mv, rm, mkdir, cd, vol and attrib share: path texts, deciding whether two shell
// paths name the same file, the copy engine and the tree delete.
#pragma once

#include "Level2Strings.h"
#include "shell/core/CommandSet.h"
#include "shell/core/library/ShellLib.h"

#define L2_PRINT(Id, ...) PrintHiiString(-1, -1, nullptr, Id, CommandSetHii(CommandSetLevel2) __VA_OPT__(, ) __VA_ARGS__)

// 0 when the first Count characters are equal, folding only a-z.
INTN CompareTextNoCaseN(const CHAR16* A, const CHAR16* B, UINTN Count);
BOOLEAN IsDotEntry(const CHAR16* Name);
BOOLEAN HasColon(const CHAR16* Text);
// EFI_SUCCESS when Path, taken literally, names a file or directory, EFI_NOT_FOUND when it names
// none, another status when that cannot be told. The path is opened, not searched for, so the
// cost does not grow with its directory.
EFI_STATUS EntryStatus(const CHAR16* Path);
// A and B with exactly one '\' between them.
CHAR16* PathJoin(const CHAR16* A, const CHAR16* B);
// The path made absolute against the current directory (a leading '\' is the root of the current
// mapping) and normalised; NULL without a current directory or memory.
CHAR16* PathAbsolute(const CHAR16* Path);
// Path, which starts at a root, joined to the mapping name of Directory (for "FS0:\sub" that is
// "FS0:"), as typed: nothing folded.
CHAR16* PathFromMappingRoot(const CHAR16* Directory, const CHAR16* Path);

// How two absolute paths relate. Volumes are compared by device path, so two mapping names of
// one device are one volume; names compare without case.
enum PathRelation : UINT32 { PathsUnrelated, PathsSame, PathFirstInsideSecond, PathSecondInsideFirst, PathsOnOtherVolumes };
PathRelation RelatePaths(const CHAR16* A, const CHAR16* B);

// The overwrite answer kept for one copy or move: "All" and "Cancel" stick, "Yes" and "No" do not.
struct OverwriteAnswer {
  BOOLEAN Kept;
  AskAnswer Value;
};
// Asks the overwrite question unless an answer is kept: Yes/All go on (SHELL_SUCCESS), No gives
// SHELL_NOT_READY (skip this one), anything else SHELL_ABORTED.
SHELL_STATUS AskOverwrite(OverwriteAnswer* Answer);

SHELL_STATUS CopyEntryList(EFI_SHELL_FILE_INFO* List, const CHAR16* Destination, BOOLEAN Recursive, BOOLEAN Silent,
                           OverwriteAnswer* Answer, const CHAR16* Command);
SHELL_STATUS CopyOneItem(const CHAR16* Source, const CHAR16* Destination, OverwriteAnswer* Answer, BOOLEAN Silent,
                         const CHAR16* Command);
// Deletes the entry (its Handle open for reading and writing) and, for a directory, everything
// below it; the handle is gone afterwards whatever the result.
SHELL_STATUS DeleteTree(EFI_SHELL_FILE_INFO* Entry, BOOLEAN Quiet);

// The entries of the directory named Directory, read from the directory itself: the name is
// never taken as a pattern, so '[', ']', '*' and '?' in it are plain characters. *List is NULL
// on failure and for an empty directory.
EFI_STATUS DirectoryEntries(const CHAR16* Directory, EFI_SHELL_FILE_INFO** List);

inline EFI_SHELL_FILE_INFO* FileEntryOf(ListLink* Link) {
  return ListRecord<EFI_SHELL_FILE_INFO>(Link, offsetof(EFI_SHELL_FILE_INFO, Link));
}

// TRUE when A and B are one file: the same path on one volume, or (for two volumes with different
// device paths over one store) the same path whose file shows the same size, attributes and
// times through both. Nothing is written to find out. *BMissing (when given) is TRUE when the
// look found no B at all.
BOOLEAN OneFileUnderTwoNames(const CHAR16* A, const CHAR16* B, BOOLEAN* BMissing = nullptr);
