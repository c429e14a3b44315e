// Path texts and the same-file decision the file-tree commands share.
#include "shell/commands/level2/FileTree.h"

#include "support/base/BaseLib.h"
#include "support/uefi/UefiLib.h"

namespace {

// Folds a to z alone ('a', 97, becomes 'A', 65); other letters, accented ones included, must match
// exactly.
CHAR16 FoldAscii(CHAR16 C) { return (C >= u'a' && C <= u'z') ? static_cast<CHAR16>(C - 32) : C; }

// Bytes of a device path up to and including its end node.
UINTN DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  const auto* p = reinterpret_cast<const UINT8*>(Path);
  UINTN total = 0;
  for (;;) {
    // A node starts with type, subtype and a 16-bit length, low byte first. It is read bytewise
    // because device path nodes need not be aligned.
    UINTN length = static_cast<UINTN>(p[total + 2]) | (static_cast<UINTN>(p[total + 3]) << 8);
    if (length < 4) return 0;  // malformed: never equal to anything
    total += length;
    // Type 0x7F with subtype 0xFF ends the whole path. An end node with another subtype merely
    // closes one instance, so the walk goes on. A 12-byte node followed by the 4-byte end node
    // gives 16.
    if (p[total - length] == 0x7F && p[total - length + 1] == 0xFF) return total;
  }
}

// Map and Rest point into the text given to SplitPath, so that text must outlive the parts.
// Neither ends at a terminator of its own; use the lengths.
struct PathParts {
  const EFI_DEVICE_PATH_PROTOCOL* Device;
  const CHAR16* Map;  // up to and including ':'
  UINTN MapLength;
  const CHAR16* Rest;  // below the root, without leading or trailing '\'
  UINTN RestLength;
};

// "fs0:\EFI\Boot\" gives Map "fs0:" with length 4 and Rest "EFI\Boot" with length 8. FALSE means
// there is no ':' or no memory for the name.
BOOLEAN SplitPath(const CHAR16* Path, PathParts* Parts) {
  const CHAR16* colon = Path;
  while (*colon != 0 && *colon != u':') ++colon;
  if (*colon != u':') return FALSE;
  Parts->Map = Path;
  Parts->MapLength = static_cast<UINTN>(colon - Path) + 1;
  // The lookup takes a terminated name, which Path does not have after its ':'. The zeroed extra
  // character supplies the terminator.
  CHAR16* name = static_cast<CHAR16*>(PoolAllocateZeroed((Parts->MapLength + 1) * sizeof(CHAR16)));
  if (name == nullptr) return FALSE;
  MemCopy(name, Path, Parts->MapLength * sizeof(CHAR16));
  Parts->Device = gShellLib.Shell->GetDevicePathFromMap(name);
  PoolFree(name);
  const CHAR16* rest = colon + 1;
  while (*rest == u'\\') ++rest;
  UINTN n = WideLength(rest);
  while (n > 0 && rest[n - 1] == u'\\') --n;
  Parts->Rest = rest;
  Parts->RestLength = n;
  return TRUE;
}

BOOLEAN SameDevice(const PathParts& A, const PathParts& B) {
  // Two mapping names can stand for one device, so the device paths decide when both are known. A
  // length of 0 marks a malformed path, and without the n != 0 test two such paths would count as
  // equal.
  if (A.Device != nullptr && B.Device != nullptr) {
    UINTN n = DevicePathBytes(A.Device);
    return n != 0 && n == DevicePathBytes(B.Device) && MemCompare(A.Device, B.Device, n) == 0;
  }
  // With a device path absent on either side, the mapping names themselves are compared, ':'
  // included.
  return A.MapLength == B.MapLength && CompareTextNoCaseN(A.Map, B.Map, A.MapLength) == 0;
}

// Inner lies at or below Outer: Outer is a prefix followed by '\' or the end.
BOOLEAN Below(const PathParts& Inner, const PathParts& Outer) {
  // An empty rest is the root, which holds everything on its device. Only the rests are looked at
  // here, so the caller must have compared the devices first.
  if (Outer.RestLength == 0) return TRUE;
  if (Inner.RestLength < Outer.RestLength || CompareTextNoCaseN(Inner.Rest, Outer.Rest, Outer.RestLength) != 0)
    return FALSE;
  // The earlier length test keeps this index inside the text. "EFI\Bootx" starts with "EFI\Boot"
  // but has 'x' at index 8, so it is not below it.
  return Inner.RestLength == Outer.RestLength || Inner.Rest[Outer.RestLength] == u'\\';
}

}  // namespace

INTN CompareTextNoCaseN(const CHAR16* A, const CHAR16* B, UINTN Count) {
  for (UINTN i = 0; i < Count; ++i) {
    CHAR16 a = FoldAscii(A[i]), b = FoldAscii(B[i]);
    if (a != b) return static_cast<INTN>(a) - static_cast<INTN>(b);
    // Both texts end here, so they are equal and must not be read further, even if Count is
    // larger.
    if (a == 0) return 0;
  }
  return 0;
}

BOOLEAN IsDotEntry(const CHAR16* Name) {
  return Name != nullptr && (WideCompare(Name, u".") == 0 || WideCompare(Name, u"..") == 0);
}

BOOLEAN HasColon(const CHAR16* Text) {
  for (; Text != nullptr && *Text != 0; ++Text)
    if (*Text == u':') return TRUE;
  return FALSE;
}

EFI_STATUS EntryStatus(const CHAR16* Path) {
  if (Path == nullptr) return EFI_INVALID_PARAMETER;
  SHELL_FILE_HANDLE f = nullptr;
  EFI_STATUS s = gShellLib.Shell->OpenFileByName(Path, &f, EFI_FILE_MODE_READ);
  if (s == EFI_SUCCESS) {
    CmdFileClose(&f);
    return EFI_SUCCESS;
  }
  // A bare mapping name counts even when its volume cannot be opened.
  UINTN n = WideLength(Path);
  // Matches "fs0:" and "fs0:\". For these PathExists gives the answer; any other path keeps the
  // status of the failed open.
  BOOLEAN bare = (n >= 1 && Path[n - 1] == u':') || (n >= 2 && Path[n - 2] == u':' && Path[n - 1] == u'\\');
  return bare ? PathExists(Path) : s;
}

CHAR16* PathJoin(const CHAR16* A, const CHAR16* B) {
  // Puts exactly one '\' at the joint: "fs0:\" with "\x" and "fs0:" with "x" both give "fs0:\x".
  UINTN n = WideLength(A);
  BOOLEAN endsInSeparator = n > 0 && A[n - 1] == u'\\';
  while (*B == u'\\') ++B;
  return ConcatStrings(A, endsInSeparator ? u"" : u"\\", B);
}

CHAR16* PathFromMappingRoot(const CHAR16* Directory, const CHAR16* Path) {
  // Keeps the mapping and drops the directories: "fs0:\dir" with "\a\b" gives "fs0:\a\b". Path is
  // appended as it stands, so it must bring its own leading '\'.
  UINTN map = 0;
  while (Directory[map] != 0 && Directory[map] != u':') ++map;
  if (Directory[map] == u':') ++map;
  CHAR16* root = static_cast<CHAR16*>(PoolAllocateZeroed((map + 1) * sizeof(CHAR16)));
  if (root == nullptr) return nullptr;
  MemCopy(root, Directory, map * sizeof(CHAR16));
  CHAR16* text = ConcatStrings(root, Path);
  PoolFree(root);
  return text;
}

CHAR16* PathAbsolute(const CHAR16* Path) {
  CHAR16* text = nullptr;
  // A path with a mapping is already absolute. One starting with '\' takes the mapping of the
  // current directory, and any other is joined to that whole directory.
  if (HasColon(Path)) {
    text = WideDuplicate(Path);
  } else {
    const CHAR16* cwd = CurrentDirectoryText(nullptr);
    if (cwd == nullptr) return nullptr;
    if (Path[0] == u'\\') {
      text = PathFromMappingRoot(cwd, Path);
    } else {
      text = PathJoin(cwd, Path);
    }
  }
  return NormalizePath(text);
}

PathRelation RelatePaths(const CHAR16* A, const CHAR16* B) {
  PathParts a = {}, b = {};
  if (!SplitPath(A, &a) || !SplitPath(B, &b)) return PathsUnrelated;
  // Must come before Below, which would otherwise match equal rests on different devices.
  if (!SameDevice(a, b)) return PathsOnOtherVolumes;
  BOOLEAN aBelowB = Below(a, b), bBelowA = Below(b, a);
  // Each lying at or below the other is possible only when both rests are equal, apart from ASCII
  // case.
  if (aBelowB && bBelowA) return PathsSame;
  if (aBelowB) return PathFirstInsideSecond;
  if (bBelowA) return PathSecondInsideFirst;
  return PathsUnrelated;
}

// On success the caller owns *List and must allow for it being null, as an empty directory may
// yield no list. On failure it is null and there is nothing to free.
EFI_STATUS DirectoryEntries(const CHAR16* Directory, EFI_SHELL_FILE_INFO** List) {
  *List = nullptr;
  SHELL_FILE_HANDLE dir = nullptr;
  EFI_STATUS s = gShellLib.Shell->OpenFileByName(Directory, &dir, EFI_FILE_MODE_READ);
  if (s != EFI_SUCCESS) return s;
  s = gShellLib.Shell->FindFilesInDir(dir, List);
  CmdFileClose(&dir);
  if (s == EFI_NOT_FOUND) s = EFI_SUCCESS;  // an empty directory: no entries, not even "." and ".."
  // A full name given from the root of the volume takes the directory's mapping in front.
  CHAR16* absolute = s == EFI_SUCCESS && *List != nullptr ? PathAbsolute(Directory) : nullptr;
  if (s == EFI_SUCCESS && *List != nullptr && absolute == nullptr) s = EFI_OUT_OF_RESOURCES;
  for (ListLink* l = s == EFI_SUCCESS ? (*List)->Link.ForwardLink : nullptr; l != nullptr && l != &(*List)->Link;
       l = l->ForwardLink) {
    // The element *List points to is the head of the ring and not an entry, so the walk starts
    // behind it and ends on returning to it.
    EFI_SHELL_FILE_INFO* e = FileEntryOf(l);
    if (e->FullName != nullptr && HasColon(e->FullName)) continue;
    CHAR16* full = e->FullName != nullptr ? PathFromMappingRoot(absolute, e->FullName) : nullptr;
    if (full == nullptr) {
      s = EFI_OUT_OF_RESOURCES;
      break;
    }
    // The old name is released after its replacement exists, so a failure midway leaves each entry
    // with a valid name for FreeFileList.
    PoolFree(const_cast<CHAR16*>(e->FullName));
    e->FullName = full;
  }
  PoolFree(absolute);
  if (s != EFI_SUCCESS && *List != nullptr) gShellLib.Shell->FreeFileList(List);
  if (s != EFI_SUCCESS) *List = nullptr;
  return s;
}

SHELL_STATUS AskOverwrite(OverwriteAnswer* Answer) {
  // Cancel is the starting value, so a prompt that fails or brings no reply stops the operation
  // instead of overwriting.
  AskAnswer value = AskAnswerCancel;
  if (Answer != nullptr && Answer->Kept) {
    value = Answer->Value;
  } else {
    VOID* reply = nullptr;
    EFI_STATUS s = AskUserHii(AskYesNoAllCancel, STR_FT_OVERWRITE, CommandSetHii(CommandSetLevel2), &reply);
    if (s == EFI_SUCCESS && reply != nullptr) value = static_cast<AskAnswer>(*static_cast<UINT32*>(reply));
    PoolFree(reply);
    // All and Cancel are remembered in Answer and spare the user further prompts; Yes and No hold
    // for this one file.
    if (Answer != nullptr && (value == AskAnswerAll || value == AskAnswerCancel)) {
      Answer->Kept = TRUE;
      Answer->Value = value;
    }
  }
  if (value == AskAnswerYes || value == AskAnswerAll) return SHELL_SUCCESS;
  if (value == AskAnswerNo) return SHELL_NOT_READY;
  return SHELL_ABORTED;
}

namespace {

EFI_FILE_INFO* InfoOf(const CHAR16* Path, BOOLEAN* Missing = nullptr) {
  SHELL_FILE_HANDLE f = nullptr;
  EFI_STATUS s = gShellLib.Shell->OpenFileByName(Path, &f, EFI_FILE_MODE_READ);
  // Tells an absent file from one that could not be opened for another reason; both return
  // nullptr.
  if (Missing != nullptr) *Missing = s == EFI_NOT_FOUND;
  if (s != EFI_SUCCESS) return nullptr;
  EFI_FILE_INFO* info = gShellLib.Shell->GetFileInfo(f);
  CmdFileClose(&f);
  return info;
}

// Compares the whole structure, so zone, daylight and padding bytes must match too.
BOOLEAN SameTime(const EFI_TIME& A, const EFI_TIME& B) { return MemCompare(&A, &B, sizeof(EFI_TIME)) == 0; }

}  // namespace

BOOLEAN OneFileUnderTwoNames(const CHAR16* A, const CHAR16* B, BOOLEAN* BMissing) {
  // B is looked up only when the volumes differ and the rests agree. On the earlier returns this
  // stays FALSE, which does not prove that B exists.
  if (BMissing != nullptr) *BMissing = FALSE;
  PathRelation relation = RelatePaths(A, B);
  if (relation == PathsSame) return TRUE;
  if (relation != PathsOnOtherVolumes) return FALSE;
  PathParts a = {}, b = {};
  if (!SplitPath(A, &a) || !SplitPath(B, &b)) return FALSE;
  // One file seen through two volumes has the same path on both, so "fs0:\a\x" and "fs1:\b\x" are
  // told apart without opening either.
  if (a.RestLength != b.RestLength || CompareTextNoCaseN(a.Rest, b.Rest, a.RestLength) != 0) return FALSE;
  // Nothing is written to either volume to find out: one file seen through two volumes shows the
  // same size, attributes and creation and modification times to the last digit. Two files
  // that only look alike are taken as one, which refuses the copy and loses nothing.
  // B first: in a copy or move it is the target, which is mostly not there yet.
  EFI_FILE_INFO* second = InfoOf(B, BMissing);
  EFI_FILE_INFO* first = second != nullptr ? InfoOf(A) : nullptr;
  BOOLEAN same = first != nullptr && second != nullptr && first->FileSize == second->FileSize &&
                 first->Attribute == second->Attribute && SameTime(first->CreateTime, second->CreateTime) &&
                 SameTime(first->ModificationTime, second->ModificationTime);
  PoolFree(first);
  PoolFree(second);
  return same;
}
