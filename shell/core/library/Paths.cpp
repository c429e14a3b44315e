// Path texts, opening and testing files by shell path, searching "path", file lists and
// growable strings.
#include "shell/core/library/ShellLib.h"

#include "support/base/BaseLib.h"
#include "support/uefi/UefiLib.h"

namespace {

// A handle whose information cannot be read counts as no directory, so PathIsFile then reports a
// file.
BOOLEAN IsDirectoryHandle(SHELL_FILE_HANDLE File) {
  EFI_FILE_INFO* info = CmdFileInfo(File);
  if (info == nullptr) return FALSE;
  BOOLEAN dir = (info->Attribute & EFI_FILE_DIRECTORY) != 0;
  PoolFree(info);
  return dir;
}

// The name opens for reading and is not a directory.
BOOLEAN OpensAsFile(const CHAR16* Name) { return PathIsFile(Name) == EFI_SUCCESS; }


}  // namespace

// The result is a new pool string that the caller frees. A null A makes the whole call fail, while
// a null B or C adds nothing.
CHAR16* ConcatStrings(const CHAR16* A, const CHAR16* B, const CHAR16* C) {
  CHAR16* text = nullptr;
  UINTN capacity = 0;
  if (AppendStringGrow(&text, &capacity, A, 0) == nullptr || AppendStringGrow(&text, &capacity, B, 0) == nullptr ||
      AppendStringGrow(&text, &capacity, C, 0) == nullptr) {
    PoolFree(text);
    return nullptr;
  }
  return text;
}

// Items are folded left to right over the whole text, in place (the result is never longer):
// "." goes, ".." takes the item before it away, whatever that item is. Above the root ".."
// stays at the root; at the front of a relative text it is kept, because it names something
// above the directory the text is later joined to. A text that ends in a backslash, "." or ".."
// keeps one final backslash.
CHAR16* NormalizePath(CHAR16* Path) {
  if (Path == nullptr) return nullptr;
  for (CHAR16* p = Path; *p != 0; ++p)
    if (*p == u'/') *p = u'\\';
  UINTN n = WideLength(Path);
  if (n == 0) return Path;
  UINTN r = 0;
  while (r < n && Path[r] != u':') ++r;
  r = r < n ? r + 1 : 0;  // the mapping name and its colon stay as they are
  UINTN w = r;
  BOOLEAN rooted = r < n && Path[r] == u'\\';
  if (rooted) Path[w++] = u'\\';
  // Nothing before base is removed again, which protects the mapping name and the root backslash.
  const UINTN base = w;   // the first item starts here
  UINTN kept = 0;         // items in the result that are not ".."
  BOOLEAN directory = FALSE, hadItems = FALSE;
  while (r < n) {
    while (r < n && Path[r] == u'\\') ++r;
    if (r == n) {
      directory = TRUE;
      break;
    }
    UINTN start = r;
    while (r < n && Path[r] != u'\\') ++r;
    UINTN length = r - start;
    hadItems = TRUE;
    directory = FALSE;
    if (length == 1 && Path[start] == u'.') {
      directory = TRUE;
      continue;
    }
    if (length == 2 && Path[start] == u'.' && Path[start + 1] == u'.') {
      // Only named items raise kept, so a ".." retained at the front is not taken away by the next
      // one. "..\a\..\.." first drops "a", then finds kept at 0 and becomes "..\..".
      if (kept > 0) {
        while (w > base && Path[w - 1] != u'\\') --w;
        if (w > base) --w;  // the separator before the dropped item
        --kept;
        directory = TRUE;
        continue;
      }
      if (rooted) {
        directory = TRUE;
        continue;
      }
    } else {
      ++kept;
    }
    // The separator is written before an item, not after it, so "fs0:\a\..\b" drops "a" back to
    // the root and ends as "fs0:\b" without a doubled backslash.
    if (w > base) Path[w++] = u'\\';
    // Copying forward within the same buffer works because the write index does not get ahead of
    // the read index.
    for (UINTN i = 0; i < length; ++i) Path[w++] = Path[start + i];
  }
  if (w > base && directory) Path[w++] = u'\\';
  // A relative text that folds away entirely is the directory it is joined to.
  if (w == 0 && hadItems) Path[w++] = u'.';
  Path[w] = 0;
  return Path;
}

// A colon anywhere in Path marks it as complete, and CurrentDirectory is then not used and may be
// null. The result is a new normalized string for the caller to free, or null when memory runs
// out.
CHAR16* JoinShellPath(const CHAR16* CurrentDirectory, const CHAR16* Path) {
  if (Path == nullptr) return nullptr;
  BOOLEAN mapped = FALSE;
  for (const CHAR16* p = Path; *p != 0 && !mapped; ++p) mapped = *p == u':';
  CHAR16* full = nullptr;
  UINTN capacity = 0;
  if (mapped) {
    full = WideDuplicate(Path);
  } else {
    if (CurrentDirectory == nullptr) return nullptr;
    UINTN keep = WideLength(CurrentDirectory);
    if (Path[0] == u'\\' || Path[0] == u'/') {
      // From the root of the current directory's mapping.
      keep = 0;
      while (CurrentDirectory[keep] != 0 && CurrentDirectory[keep] != u':') ++keep;
      if (CurrentDirectory[keep] == u':') ++keep;
    }
    // A doubled backslash at the joint is harmless, since NormalizePath folds it: "fs0:\a" with
    // "\b" keeps 4 characters, joins to "fs0:\\b" and ends as "fs0:\b".
    if (AppendStringGrow(&full, &capacity, CurrentDirectory, keep) == nullptr ||
        AppendStringGrow(&full, &capacity, u"\\", 0) == nullptr || AppendStringGrow(&full, &capacity, Path, 0) == nullptr) {
      PoolFree(full);
      return nullptr;
    }
  }
  return NormalizePath(full);
}

// Cuts in place behind the last separator that has text after it, so a final backslash does not
// count as an item: "fs0:\a\b" becomes "fs0:\a\", and then "fs0:\". That last text has nothing
// left to drop and gives FALSE.
BOOLEAN DropLastPathItem(CHAR16* Path) {
  if (Path == nullptr) return FALSE;
  CHAR16* cut = nullptr;
  for (CHAR16* p = Path; *p != 0; ++p) {
    if (*p == u'\\' && p[1] != 0) cut = p + 1;
    if (*p == u':' && p[1] != 0 && p[1] != u'\\') cut = p + 1;
  }
  if (cut == nullptr) return FALSE;
  *cut = 0;
  return TRUE;
}

EFI_STATUS MakeDirectory(const CHAR16* Path, SHELL_FILE_HANDLE* File) {
  if (gShellLib.Shell == nullptr) return EFI_UNSUPPORTED;
  return gShellLib.Shell->CreateFile(Path, EFI_FILE_DIRECTORY, File);
}

// Attributes matter just in create mode, where they are also written to a file that already
// exists. If reading or writing the file information fails, the handle is closed again before the
// error is returned.
EFI_STATUS OpenFileByPath(const CHAR16* Path, SHELL_FILE_HANDLE* File, UINT64 OpenMode, UINT64 Attributes) {
  if (Path == nullptr || File == nullptr) return EFI_INVALID_PARAMETER;
  if (gShellLib.Shell == nullptr) return EFI_UNSUPPORTED;
  BOOLEAN create = (OpenMode & EFI_FILE_MODE_CREATE) != 0;
  if (create) {
    if (Attributes & EFI_FILE_DIRECTORY) return MakeDirectory(Path, File);
    CHAR16* parent = WideDuplicate(Path);
    if (parent != nullptr) {
      // DropLastPathItem does not treat "/" as a separator, so the copy is normalized before its
      // last item is cut.
      NormalizePath(parent);
      SHELL_FILE_HANDLE dir = nullptr;
      // One missing parent level is made; an error shows up in the open below.
      if (DropLastPathItem(parent) && MakeDirectory(parent, &dir) == EFI_SUCCESS) CmdFileClose(&dir);
      PoolFree(parent);
    }
  }
  EFI_STATUS s = gShellLib.Shell->OpenFileByName(Path, File, OpenMode);
  if (s != EFI_SUCCESS || !create) return s;
  // These two names are returned as opened, without the attribute update that follows.
  if (ShellLibCompareNoCase(Path, u"NUL") == 0 || ShellLibCompareNoCase(Path, u"NULL") == 0) return s;
  EFI_FILE_INFO* info = CmdFileInfo(*File);
  if (info == nullptr) {
    CmdFileClose(File);
    return EFI_DEVICE_ERROR;
  }
  info->Attribute = Attributes;
  s = gShellLib.Shell->SetFileInfo(*File, info);
  PoolFree(info);
  if (s != EFI_SUCCESS) CmdFileClose(File);
  return s;
}

// An error from the open is passed on as it is, whereas a directory gives EFI_NOT_FOUND. Callers
// that need the reason must not treat every failure as a missing file.
EFI_STATUS PathIsFile(const CHAR16* Path) {
  if (gShellLib.Shell == nullptr || Path == nullptr) return EFI_INVALID_PARAMETER;
  SHELL_FILE_HANDLE f = nullptr;
  EFI_STATUS s = gShellLib.Shell->OpenFileByName(Path, &f, EFI_FILE_MODE_READ);
  if (s != EFI_SUCCESS) return s;
  BOOLEAN dir = IsDirectoryHandle(f);
  CmdFileClose(&f);
  return dir ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS PathIsDirectory(const CHAR16* Path) {
  if (gShellLib.Shell == nullptr || Path == nullptr) return EFI_INVALID_PARAMETER;
  SHELL_FILE_HANDLE f = nullptr;
  EFI_STATUS s = gShellLib.Shell->OpenFileByName(Path, &f, EFI_FILE_MODE_READ);
  if (s == EFI_SUCCESS) {
    BOOLEAN dir = IsDirectoryHandle(f);
    CmdFileClose(&f);
    return dir ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  // A bare mapping name ("fs0:" or "fs0:\") counts even when it cannot be opened.
  const CHAR16* colon = Path;
  while (*colon != 0 && *colon != u':') ++colon;
  if (*colon == u':' && (colon[1] == 0 || (colon[1] == u'\\' && colon[2] == 0))) {
    // The lookup gets the name with its colon but without the backslash: for "fs0:\" n is 4 and
    // the copy is "fs0:".
    UINTN n = static_cast<UINTN>(colon - Path) + 1;
    auto* name = static_cast<CHAR16*>(PoolAllocateZeroed((n + 1) * sizeof(CHAR16)));
    if (name == nullptr) return EFI_OUT_OF_RESOURCES;
    MemCopy(name, Path, n * sizeof(CHAR16));
    BOOLEAN known = gShellLib.Shell->GetDevicePathFromMap(name) != nullptr;
    PoolFree(name);
    if (known) return EFI_SUCCESS;
  }
  return s;
}

// The test goes through FileListOpen, so quotes in Path are dropped and the text is handled as a
// file pattern. The list is needed just for the answer and is freed at once.
EFI_STATUS PathExists(const CHAR16* Path) {
  EFI_SHELL_FILE_INFO* list = nullptr;
  EFI_STATUS s = FileListOpen(Path, EFI_FILE_MODE_READ, &list);
  if (list != nullptr) FileListFree(&list);
  return s;
}

VOID DeleteIfExists(const CHAR16* Path) {
  // The test has to come first, because the open below uses create mode and could make the missing
  // file.
  if (PathExists(Path) != EFI_SUCCESS) return;
  SHELL_FILE_HANDLE f = nullptr;
  if (OpenFileByPath(Path, &f, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0) == EFI_SUCCESS)
    CmdFileDelete(&f);
}

// Tries the name as given, then under "cwd", then under the entries of "path" from left to right;
// the first that opens as a file wins. The caller frees the returned string.
CHAR16* FindFileOnPath(const CHAR16* Name) {
  if (Name == nullptr) return nullptr;
  if (OpensAsFile(Name)) return WideDuplicate(Name);
  const CHAR16* cwd = QueryShellVariable(u"cwd");
  if (cwd != nullptr) {
    CHAR16* full = ConcatStrings(cwd, u"\\", Name);
    if (full != nullptr && OpensAsFile(full)) return full;
    PoolFree(full);
  }
  const CHAR16* path = QueryShellVariable(u"path");
  if (path == nullptr) return nullptr;
  // The list is cut into entries by writing terminators over the semicolons, so it works on a copy
  // and leaves the variable's text alone.
  CHAR16* entries = WideDuplicate(path);
  if (entries == nullptr) return nullptr;
  const CHAR16* tail = Name[0] == u'\\' ? Name + 1 : Name;
  CHAR16* found = nullptr;
  for (CHAR16* entry = entries; entry != nullptr && found == nullptr;) {
    CHAR16* next = entry;
    while (*next != 0 && *next != u';') ++next;
    CHAR16* after = *next == u';' ? next + 1 : nullptr;
    *next = 0;
    // Empty entries, as in "a;;b", are skipped, which also guarantees that entry[n - 1] below
    // exists.
    if (*entry != 0) {
      UINTN n = WideLength(entry);
      CHAR16* full = ConcatStrings(entry, entry[n - 1] == u'\\' ? u"" : u"\\", tail);
      if (full != nullptr && OpensAsFile(full))
        found = full;
      else
        PoolFree(full);
    }
    entry = after;
  }
  PoolFree(entries);
  return found;
}

// One extension is searched in all places before the next is tried, so a ".NSH" file late in
// "path" is chosen over an ".EFI" file in the current directory.
CHAR16* FindFileWithExtensions(const CHAR16* Name) {
  static constexpr const CHAR16* kExtensions[] = {u"", u".NSH", u".EFI"};
  for (const CHAR16* ext : kExtensions) {
    CHAR16* candidate = ConcatStrings(Name, ext, u"");
    if (candidate == nullptr) return nullptr;
    CHAR16* found = FindFileOnPath(candidate);
    PoolFree(candidate);
    if (found != nullptr) return found;
  }
  return nullptr;
}

// Quotes are squeezed out within the copy itself: w starts level with r and falls one behind at
// each quote, so no unread character is overwritten.
EFI_STATUS CopyWithoutQuotes(const CHAR16* Text, CHAR16** Copy) {
  *Copy = WideDuplicate(Text);
  if (*Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  CHAR16* w = *Copy;
  for (const CHAR16* r = *Copy; *r != 0; ++r)
    if (*r != u'"') *w++ = *r;
  *w = 0;
  return EFI_SUCCESS;
}

// A null *List gets a new list head; otherwise the matches are added to the list the caller
// brings. Once the shell call has run, *List is either null or holds at least one entry, even when
// the status is an error.
EFI_STATUS FileListOpen(const CHAR16* Pattern, UINT64 OpenMode, EFI_SHELL_FILE_INFO** List) {
  if (gShellLib.Shell == nullptr || Pattern == nullptr || List == nullptr) return EFI_INVALID_PARAMETER;
  CHAR16* pattern = nullptr;
  if (CopyWithoutQuotes(Pattern, &pattern) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  if (*List == nullptr) {
    *List = static_cast<EFI_SHELL_FILE_INFO*>(PoolAllocateZeroed(sizeof(EFI_SHELL_FILE_INFO)));
    if (*List == nullptr) {
      PoolFree(pattern);
      return EFI_OUT_OF_RESOURCES;
    }
    ListInitHead(&(*List)->Link);
  }
  EFI_STATUS s = gShellLib.Shell->OpenFileList(pattern, OpenMode, List);
  PoolFree(pattern);
  // A list carried over from an earlier pattern may already name the same file, so duplicates go
  // before the list is judged empty.
  if (*List != nullptr) gShellLib.Shell->RemoveDupInFileList(List);
  if (*List != nullptr && ListIsEmpty(&(*List)->Link)) {
    gShellLib.Shell->FreeFileList(List);
    *List = nullptr;
    // Memory running out is no answer: the caller cannot take it for a missing file.
    return s == EFI_OUT_OF_RESOURCES ? s : EFI_NOT_FOUND;
  }
  return s;
}

// Unlike FileListOpen it makes no list head beforehand and normalizes the pattern. *List must be
// initialized by the caller, because it is read after the search whether or not that succeeded.
EFI_STATUS FileListFind(const CHAR16* Pattern, EFI_SHELL_FILE_INFO** List) {
  if (gShellLib.Shell == nullptr || Pattern == nullptr || List == nullptr) return EFI_INVALID_PARAMETER;
  CHAR16* pattern = nullptr;
  if (CopyWithoutQuotes(Pattern, &pattern) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  NormalizePath(pattern);
  EFI_STATUS s = gShellLib.Shell->FindFiles(pattern, List);
  PoolFree(pattern);
  if (*List != nullptr) gShellLib.Shell->RemoveDupInFileList(List);
  if (*List != nullptr && ListIsEmpty(&(*List)->Link)) {
    gShellLib.Shell->FreeFileList(List);
    *List = nullptr;
    return EFI_NOT_FOUND;
  }
  return s;
}

// The pointer is cleared even if the shell reports an error, so a second call returns
// EFI_INVALID_PARAMETER and does not free the list again.
EFI_STATUS FileListFree(EFI_SHELL_FILE_INFO** List) {
  if (gShellLib.Shell == nullptr || List == nullptr || *List == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS s = gShellLib.Shell->FreeFileList(List);
  *List = nullptr;
  return s;
}

// Capacity counts bytes, and Count limits the characters taken from Source, with 0 meaning all of
// them. Source must not point into *Text, because growing may move that block. When memory runs
// out the result is null, and *Text and *Capacity stay valid for the caller to free.
CHAR16* AppendStringGrow(CHAR16** Text, UINTN* Capacity, const CHAR16* Source, UINTN Count) {
  if (Source == nullptr) return *Text;
  // A capacity of 0 means there is no buffer yet: what *Text holds is forgotten, not freed.
  if (Capacity != nullptr && *Capacity == 0) *Text = nullptr;
  UINTN add = WideLength(Source);
  if (Count != 0 && Count < add) add = Count;
  UINTN old = *Text != nullptr ? WideLength(*Text) : 0;
  UINTN need = (old + add + 1) * sizeof(CHAR16);
  UINTN have = Capacity != nullptr ? *Capacity : (*Text != nullptr ? (old + 1) * sizeof(CHAR16) : 0);
  if (need > have) {
    // With a Capacity the block starts at 64 bytes and doubles, so a need of 150 goes from 64 over
    // 128 to 256. Without one the size is exact, and each text added means another resize.
    UINTN grown = Capacity != nullptr ? (have < 64 ? 64 : have) : need;
    while (grown < need) grown *= 2;
    auto* text = static_cast<CHAR16*>(PoolResize(have, grown, *Text));
    if (text == nullptr) return nullptr;
    if (*Text == nullptr) text[0] = 0;
    *Text = text;
    if (Capacity != nullptr) *Capacity = grown;
  }
  MemCopy(*Text + old, Source, add * sizeof(CHAR16));
  (*Text)[old + add] = 0;
  return *Text;
}

EFI_STATUS ReplaceInString(const CHAR16* Source, CHAR16* Destination, UINTN DestinationSize, const CHAR16* Pattern,
                           const CHAR16* Replacement, BOOLEAN SkipEscaped) {
  if (Source == nullptr || Destination == nullptr || Pattern == nullptr || Replacement == nullptr || *Pattern == 0 ||
      *Source == 0)
    return EFI_INVALID_PARAMETER;
  UINTN room = DestinationSize / sizeof(CHAR16);
  if (room == 0) return EFI_BUFFER_TOO_SMALL;
  UINTN pl = WideLength(Pattern), rl = WideLength(Replacement), n = 0;
  Destination[0] = 0;
  for (const CHAR16* p = Source; *p != 0;) {
    // With SkipEscaped a match right after a caret is copied as ordinary text, and the caret stays
    // in the result as well.
    BOOLEAN hit = *p == *Pattern && WideCompareN(p, Pattern, pl) == 0 && !(SkipEscaped && p != Source && p[-1] == u'^');
    if (!hit) {
      // Two slots are needed, one for the character and one for the terminator written after it.
      // The destination thus stays a terminated text even when the room runs out midway.
      if (n + 2 > room) return EFI_BUFFER_TOO_SMALL;
      Destination[n++] = *p++;
      Destination[n] = 0;
      continue;
    }
    if (n + rl + 1 > room) return EFI_BUFFER_TOO_SMALL;
    MemCopy(Destination + n, Replacement, rl * sizeof(CHAR16));
    n += rl;
    Destination[n] = 0;
    // The search resumes behind the match in Source, so a replacement is not searched again: "a"
    // to "aa" ends, and "aaa" with "aa" to "b" gives "ba".
    p += pl;
  }
  return EFI_SUCCESS;
}

CHAR16* ReplaceInStringAlloc(const CHAR16* Source, const CHAR16* Pattern, const CHAR16* Replacement, BOOLEAN SkipEscaped) {
  if (Source == nullptr || Pattern == nullptr || Replacement == nullptr || *Pattern == 0) return nullptr;
  UINTN pl = WideLength(Pattern), rl = WideLength(Replacement), hits = 0;
  for (const CHAR16* p = Source; *p != 0; ++p)
    if (*p == *Pattern && WideCompareN(p, Pattern, pl) == 0 && !(SkipEscaped && p != Source && p[-1] == u'^')) {
      ++hits;
      // The loop adds the last step itself. Hits must be found by the same rules as in
      // ReplaceInString, or the size below would not fit its result.
      p += pl - 1;
    }
  // This is an upper bound, as the matched characters are not subtracted: "a-b" with "-" to "--"
  // reserves 3 + 2 + 1 = 6 characters and uses 5.
  UINTN size = (WideLength(Source) + hits * rl + 1) * sizeof(CHAR16);
  auto* out = static_cast<CHAR16*>(PoolAllocate(size));
  if (out == nullptr) return nullptr;
  // ReplaceInString refuses an empty source, so the empty result is made here.
  if (*Source == 0) {
    out[0] = 0;
    return out;
  }
  if (ReplaceInString(Source, out, size, Pattern, Replacement, SkipEscaped) != EFI_SUCCESS) {
    PoolFree(out);
    return nullptr;
  }
  return out;
}
