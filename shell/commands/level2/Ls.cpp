// ls: a directory or wildcard listing, recursive on request, filtered by attributes, as text
// or as standard-format output.
#include "Level2Strings.h"
#include "shell/commands/level2/FileTree.h"
#include "shell/commands/level2/Level2.h"
#include "shell/core/library/ShellLib.h"
#include "support/base/BaseLib.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/SimpleTextIn.h"
#include "uefi/Protocol/SimpleTextOut.h"

namespace {

// "-a" is a prefix option because its letters are written onto it: "-ahs" gives the value "hs".
constexpr OptionTableEntry kLsOptions[] = {
    {u"-r", OptionSwitch}, {u"-a", OptionPrefix}, {u"-sfo", OptionSwitch}, {nullptr, OptionSwitch}};

struct AttributeLetter {
  CHAR16 Letter;
  UINT64 Bit;
};
constexpr AttributeLetter kFilterLetters[] = {{u'a', EFI_FILE_ARCHIVE},
                                              {u's', EFI_FILE_SYSTEM},
                                              {u'h', EFI_FILE_HIDDEN},
                                              {u'r', EFI_FILE_READ_ONLY},
                                              {u'd', EFI_FILE_DIRECTORY}};

// The five bits of kFilterLetters together: read-only 0x01, hidden 0x02, system 0x04, directory
// 0x10 and archive 0x20 make 0x37. A letter added to that table must be added here as well.
constexpr UINT64 kAllAttributes = 0x37;
// The UEFI value for a time without a known zone. Such a time must not be shifted, since 2047
// would be taken as an offset in minutes.
constexpr INT16 kUnspecifiedZone = 2047;

#define LS_PRINT(Id, ...) PrintHiiString(-1, -1, nullptr, Id, CommandSetHii(CommandSetLevel2) __VA_OPT__(, ) __VA_ARGS__)
// Passes column 0 and the cursor's present row, so the record starts at the left edge even when
// the line already holds text. The row is read again at each use.
#define LS_PRINT_AT_ROW_START(Id, ...)                                                                      \
  PrintHiiString(0, static_cast<INTN>(gImage.SystemTable->ConOut->Mode->CursorRow), nullptr, Id,          \
                 CommandSetHii(CommandSetLevel2) __VA_OPT__(, ) __VA_ARGS__)

// The path as shown to the user: absolute, normalised, without trailing '*'.
CHAR16* ListingPathText(const CHAR16* Path) {
  // The result is a new pool text which the caller frees; it is NULL when there is no current
  // directory or no memory. After normalising, "FS0:\sub\*" loses its last character and becomes
  // "FS0:\sub\".
  CHAR16* text = nullptr;
  if (!HasColon(Path)) {
    const CHAR16* cwd = CurrentDirectoryText(nullptr);
    if (cwd == nullptr) return nullptr;
    text = ConcatStrings(cwd, u"\\", Path[0] == u'\\' ? Path + 1 : Path);
  } else {
    text = WideDuplicate(Path);
  }
  if (text == nullptr) return nullptr;
  NormalizePath(text);
  UINTN n = WideLength(text);
  while (n > 0 && text[n - 1] == u'*') text[--n] = 0;
  return text;
}

// 2024 is a leap year and 2000 too, as a multiple of 400, but 1900 is not.
BOOLEAN IsLeap(UINT16 Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; }
// Month must be 1 to 12, as it indexes the table directly; callers check or wrap it beforehand.
INT32 MonthLength(INT32 Month, INT32 Year) {
  static constexpr INT32 kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return Month == 2 && IsLeap(static_cast<UINT16>(Year)) ? 29 : kDays[Month - 1];
}

// Floor division that carries into the next field.
INT32 Carry(INT32* Value, INT32 Base) {
  // C++ division rounds towards zero, so a negative remainder needs one more step down. For -90
  // minutes and base 60, q goes from -1 to -2 and the value becomes -90 + 120 = 30: two hours
  // back, at minute 30.
  INT32 q = *Value / Base;
  if (*Value % Base < 0) --q;
  *Value -= q * Base;
  return q;
}

// Any file on a volume can answer for the volume, so a handle already open in the list is used
// first. When no entry has one, the first entry is opened by its path.
VOID PrintVolumeInfo(EFI_SHELL_FILE_INFO* List) {
  SHELL_FILE_HANDLE handle = nullptr;
  BOOLEAN opened = FALSE;
  for (ListLink* l = List->Link.ForwardLink; l != &List->Link && handle == nullptr; l = l->ForwardLink)
    handle = ListRecord<EFI_SHELL_FILE_INFO>(l, offsetof(EFI_SHELL_FILE_INFO, Link))->Handle;
  if (handle == nullptr && !ListIsEmpty(&List->Link)) {
    auto* first = ListRecord<EFI_SHELL_FILE_INFO>(List->Link.ForwardLink, offsetof(EFI_SHELL_FILE_INFO, Link));
    CHAR16* path = ListingPathText(first->FullName);
    // opened records that the handle belongs to this function. A handle taken from the list stays
    // open, since the list still owns it.
    if (path != nullptr && gShellLib.Shell->OpenFileByName(path, &handle, EFI_FILE_MODE_READ) == EFI_SUCCESS) opened = TRUE;
    PoolFree(path);
  }
  EFI_FILE_SYSTEM_INFO* info = nullptr;
  if (handle != nullptr) {
    UINTN size = 0;
    // The first call, with size 0, is meant to fail and report the size needed, which depends on
    // the length of the volume label.
    if (handle->GetInfo(handle, &EFI_FILE_SYSTEM_INFO_ID, &size, nullptr) == EFI_BUFFER_TOO_SMALL) {
      // The extra zeroed character keeps the label terminated.
      info = static_cast<EFI_FILE_SYSTEM_INFO*>(PoolAllocateZeroed(size + sizeof(CHAR16)));
      if (info != nullptr && handle->GetInfo(handle, &EFI_FILE_SYSTEM_INFO_ID, &size, info) != EFI_SUCCESS) {
        PoolFree(info);
        info = nullptr;
      }
    }
  }
  if (opened) gShellLib.Shell->CloseFile(handle);
  // Without the volume's information the record still comes, with an empty label and zeros.
  LS_PRINT_AT_ROW_START(STR_LS_SFO_VOLINFO, info != nullptr ? info->VolumeLabel : u"",
                        info != nullptr ? info->VolumeSize : 0ULL,
                        info != nullptr && info->ReadOnly ? u"TRUE" : u"FALSE", info != nullptr ? info->FreeSpace : 0ULL,
                        static_cast<UINT64>(info != nullptr ? info->BlockSize : 0));
  PoolFree(info);
}

// Prints one standard-format record. The attribute letters go out as five separate arguments, and
// the three times each in the order hour, minute, second, day, month, year; both orders have to
// match the format string. Info must not be null, which the caller has checked.
VOID PrintFileInfoRecord(const EFI_SHELL_FILE_INFO* e) {
  const EFI_FILE_INFO* i = e->Info;
  UINT64 a = i->Attribute;
  const EFI_TIME& c = i->CreateTime;
  const EFI_TIME& x = i->LastAccessTime;
  const EFI_TIME& m = i->ModificationTime;
  LS_PRINT_AT_ROW_START(STR_LS_SFO_FILEINFO, e->FullName, i->FileSize, i->PhysicalSize,
                        (a & EFI_FILE_ARCHIVE) ? u"a" : u"", (a & EFI_FILE_DIRECTORY) ? u"d" : u"",
                        (a & EFI_FILE_HIDDEN) ? u"h" : u"", (a & EFI_FILE_READ_ONLY) ? u"r" : u"",
                        (a & EFI_FILE_SYSTEM) ? u"s" : u"", static_cast<UINT64>(c.Hour), static_cast<UINT64>(c.Minute),
                        static_cast<UINT64>(c.Second), static_cast<UINT64>(c.Day), static_cast<UINT64>(c.Month),
                        static_cast<UINT64>(c.Year), static_cast<UINT64>(x.Hour), static_cast<UINT64>(x.Minute),
                        static_cast<UINT64>(x.Second), static_cast<UINT64>(x.Day), static_cast<UINT64>(x.Month),
                        static_cast<UINT64>(x.Year), static_cast<UINT64>(m.Hour), static_cast<UINT64>(m.Minute),
                        static_cast<UINT64>(m.Second), static_cast<UINT64>(m.Day), static_cast<UINT64>(m.Month),
                        static_cast<UINT64>(m.Year));
}

// Compares the last four characters, after making sure that there are four: for "a.efi" the length
// is 5 and the comparison starts at index 1. The result chooses between the two name formats in
// the listing.
BOOLEAN IsProgramName(const CHAR16* Name) {
  UINTN n = WideLength(Name);
  return n >= 4 && (ShellLibCompareNoCase(Name + n - 4, u".efi") == 0 || ShellLibCompareNoCase(Name + n - 4, u".nsh") == 0);
}

// What the command line asked for, passed unchanged through the recursion, so the same pattern and
// filter hold at each depth. Mask is 0 without "-a". LetterCount tells "-a" alone from all five
// letters spelled out, since both give the same Mask. Pattern is borrowed and must outlive the
// listing.
struct LsRequest {
  BOOLEAN Sfo;
  BOOLEAN Recursive;
  UINT64 Mask;
  UINTN LetterCount;
  const CHAR16* Pattern;
};

// TRUE means the entry is left out. Without "-a", hidden and system files are left out.
BOOLEAN Filtered(const LsRequest& r, UINT64 Attribute) {
  if (r.Mask == 0) return (Attribute & (EFI_FILE_HIDDEN | EFI_FILE_SYSTEM)) != 0;
  if (r.Mask == kAllAttributes && r.LetterCount != 5) return FALSE;  // "-a" alone shows everything
  // All requested bits must be present, though others may be too. "-arh" gives Mask 0x03: a file
  // with 0x23 is shown, one with 0x01 is left out.
  return (Attribute & r.Mask) != r.Mask;
}

// Works in two passes. The first prints the entries of this directory that fit the pattern and the
// filter; the second, for "-r", reads the directory again and calls itself for each subdirectory.
// The second pass ignores pattern and filter, so "ls -r *.efi" also goes into directories whose
// names do not match.
SHELL_STATUS ListDirectoryEntries(const CHAR16* Path, const LsRequest& r, BOOLEAN* Found) {
  // A null Found marks the outermost call. The calls below it share its flag, so one shown entry
  // anywhere in the tree is enough to avoid SHELL_NOT_FOUND, and the standard-format header
  // appears once.
  BOOLEAN top = Found == nullptr;
  BOOLEAN foundHere = FALSE;
  BOOLEAN* found = top ? &foundHere : Found;
  UINTN n = WideLength(Path);
  BOOLEAN endsInSeparator = n > 0 && (Path[n - 1] == u'\\' || Path[n - 1] == u'/');
  // Adds the separator just where it is missing: both "FS0:\sub" and "FS0:\sub\" lead to
  // "FS0:\sub\*".
  CHAR16* search = ConcatStrings(Path, endsInSeparator ? u"" : u"\\", r.Pattern);
  if (search == nullptr) return SHELL_OUT_OF_RESOURCES;
  NormalizePath(search);
  SHELL_STATUS result = SHELL_SUCCESS;
  EFI_SHELL_FILE_INFO* list = nullptr;
  // The directory is read by its name, so '[' or '*' in the name is no pattern; only the last
  // item is matched. A directory part that names nothing literally is the user's pattern.
  BOOLEAN literal = DirectoryEntries(Path, &list) == EFI_SUCCESS;
  if (!literal) FileListFind(search, &list);
  if (list != nullptr) {
    if (top && r.Sfo) {
      LS_PRINT(STR_GEN_SFO_HEADER, u"ls");
      PrintVolumeInfo(list);
    }
    EFI_TIME now = {};
    // File times are shown in the clock's own zone. If the clock cannot be read or has no zone,
    // they stay as stored.
    BOOLEAN haveNow = gImage.RuntimeServices->GetTime(&now, nullptr) == EFI_SUCCESS && now.TimeZone != kUnspecifiedZone;
    UINT64 files = 0, bytes = 0, dirs = 0;
    BOOLEAN shownHere = FALSE;
    BOOLEAN matched = !literal;  // a search found only matches; a directory read, everything
    for (ListLink* l = list->Link.ForwardLink; l != &list->Link; l = l->ForwardLink) {
      auto* e = ListRecord<EFI_SHELL_FILE_INFO>(l, offsetof(EFI_SHELL_FILE_INFO, Link));
      // Checked for every entry, so a long listing can be stopped. The break leaves the loop
      // rather than the function, because the list and the search text still have to be released.
      if (ExecutionBreakPending()) {
        result = SHELL_ABORTED;
        break;
      }
      if (e->Info == nullptr || (literal && !ShellLibMetaMatch(e->FileName, r.Pattern))) continue;
      matched = TRUE;
      if (haveNow) {
        // The times are changed inside the list entry, so both output forms below print shifted
        // values. A month outside 1 to 12 is left alone because ShiftTimeToZone uses it as a table
        // index.
        EFI_TIME* times[] = {&e->Info->CreateTime, &e->Info->LastAccessTime, &e->Info->ModificationTime};
        for (EFI_TIME* t : times)
          if (t->TimeZone != kUnspecifiedZone && t->Month >= 1 && t->Month <= 12) ShiftTimeToZone(t, now.TimeZone);
      }
      if (Filtered(r, e->Info->Attribute)) continue;
      // The heading waits for the first entry that passes the filter, so a directory with nothing
      // to show gets none.
      if (!r.Sfo && !shownHere) {
        // The heading is the search text up to its last '\': "FS0:\sub\*.efi" gives "FS0:\sub\".
        // It is cut in a copy, because search is still needed for the next pass.
        CHAR16* dir = WideDuplicate(search);
        CHAR16* cut = dir;
        for (CHAR16* p = dir; p != nullptr && *p != 0; ++p)
          if (*p == u'\\') cut = p + 1;
        if (cut != nullptr) *cut = 0;
        CHAR16* shown = dir != nullptr ? ListingPathText(dir) : nullptr;
        LS_PRINT_AT_ROW_START(STR_LS_LINE_START_ALL, shown != nullptr ? shown : u"");
        PoolFree(shown);
        PoolFree(dir);
      }
      if (r.Sfo) {
        PrintFileInfoRecord(e);
      } else {
        BOOLEAN isDir = (e->Info->Attribute & EFI_FILE_DIRECTORY) != 0;
        LS_PRINT(STR_LS_LINE, &e->Info->ModificationTime, isDir ? u"<DIR>" : u"",
                 static_cast<UINT64>((e->Info->Attribute & EFI_FILE_READ_ONLY) ? u'r' : u' '), e->Info->FileSize);
        if (isDir) {
          LS_PRINT(STR_LS_FILE_DIR, e->FileName);
          ++dirs;
        } else {
          LS_PRINT(IsProgramName(e->FileName) ? STR_LS_FILE_EXE : STR_LS_FILE_NORMAL, e->FileName);
          ++files;
          bytes += e->Info->FileSize;
        }
      }
      shownHere = TRUE;
      *found = TRUE;
    }
    // The test is on matched, not on shownHere: a directory whose matching entries were all
    // filtered out still gets a footer, with zero counts.
    if (!r.Sfo && result != SHELL_ABORTED && matched) LS_PRINT(STR_LS_FOOTER_LINE, files, bytes, dirs);
  }
  if (list != nullptr) FileListFree(&list);
  if (r.Recursive && result != SHELL_ABORTED) {
    if (DirectoryEntries(Path, &list) == EFI_SUCCESS && list != nullptr) {
      for (ListLink* l = list->Link.ForwardLink; l != &list->Link && result != SHELL_ABORTED; l = l->ForwardLink) {
        auto* e = ListRecord<EFI_SHELL_FILE_INFO>(l, offsetof(EFI_SHELL_FILE_INFO, Link));
        if (e->Info == nullptr || (e->Info->Attribute & EFI_FILE_DIRECTORY) == 0) continue;
        // Following "." or ".." would list the same directories again without end.
        if (WideCompare(e->FileName, u".") == 0 || WideCompare(e->FileName, u"..") == 0) continue;
        if (ExecutionBreakPending()) {
          result = SHELL_ABORTED;
          break;
        }
        SHELL_STATUS sub = ListDirectoryEntries(e->FullName, r, found);
        // A break must end the whole recursion. Other results from a subdirectory are dropped, so
        // one that is empty or fails does not stop its neighbours.
        if (sub == SHELL_ABORTED) result = SHELL_ABORTED;
      }
    }
    if (list != nullptr) FileListFree(&list);
  }
  PoolFree(search);
  // Finding nothing is judged by the outermost call alone, after the whole tree has been visited.
  if (top && result == SHELL_SUCCESS && !foundHere) return SHELL_NOT_FOUND;
  return result;
}

}  // namespace

// The UEFI zone is the minutes to add to local time to get UTC, so the shift is the old zone minus
// the new. For 00:30 at zone 0 moved to zone 60, the minute becomes 30 - 60 = -30, which carries
// to minute 30 with -1 hour, then to hour 23 with -1 day. TimeZone itself is left as it was, so
// calling this again on the same time would shift it twice.
VOID ShiftTimeToZone(EFI_TIME* Time, INT16 Zone) {
  if (Time->TimeZone == Zone) return;
  INT32 minute = Time->Minute + (Time->TimeZone - Zone);
  INT32 hour = Time->Hour + Carry(&minute, 60);
  INT32 day = Time->Day + Carry(&hour, 24);
  INT32 month = Time->Month;
  INT32 year = Time->Year;
  // The day may run past either end of the month. Each step uses the length of the month being
  // left or entered: day 0 of March 2024 becomes February with 0 + 29 = 29.
  while (day > MonthLength(month, year)) {
    day -= MonthLength(month, year);
    if (++month > 12) {
      month = 1;
      ++year;
    }
  }
  while (day < 1) {
    // The month steps back before its length is added, because the day is counted from the end of
    // the previous month.
    if (--month < 1) {
      month = 12;
      --year;
    }
    day += MonthLength(month, year);
  }
  Time->Minute = static_cast<UINT8>(minute);
  Time->Hour = static_cast<UINT8>(hour);
  Time->Day = static_cast<UINT8>(day);
  Time->Month = static_cast<UINT8>(month);
  Time->Year = static_cast<UINT16>(year);
}

// Builds the request from the options, splits the argument into a directory and a name pattern,
// and lists. Once the arguments are parsed, every way out goes through Exit, which releases both
// path texts and the package.
SHELL_STATUS LsCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ShellLibraryReinit();
  if (EnsureUnicodeCollation() != EFI_SUCCESS) return SHELL_DEVICE_ERROR;
  ParameterPackage* package = nullptr;
  CHAR16* problem = nullptr;
  EFI_STATUS s = ParseCommandArguments(kLsOptions, &package, &problem, TRUE, FALSE);
  if (s == EFI_VOLUME_CORRUPTED) {
    LS_PRINT(STR_GEN_PROBLEM, u"ls", problem);
    PoolFree(problem);
    return SHELL_INVALID_PARAMETER;
  }
  if (s != EFI_SUCCESS) return SHELL_SUCCESS;
  SHELL_STATUS result = SHELL_SUCCESS;
  LsRequest r = {};
  r.Sfo = ParamOptionPresent(package, u"-sfo");
  r.Recursive = ParamOptionPresent(package, u"-r");
  CHAR16* full = nullptr;
  CHAR16* path = nullptr;
  // The count includes the command's own name, so 2 means one path.
  if (ParamPositionalCount(package) > 2) {
    LS_PRINT(STR_GEN_TOO_MANY, u"ls");
    result = SHELL_INVALID_PARAMETER;
    goto Exit;
  }
  if (ParamOptionPresent(package, u"-a")) {
    const CHAR16* letters = ParamOptionValue(package, u"-a");
    // "-a" without letters asks for all attributes and leaves LetterCount at 0, which Filtered
    // takes as "show everything".
    if (letters == nullptr || *letters == 0) r.Mask = kAllAttributes;
    for (const CHAR16* p = letters; p != nullptr && *p != 0; ++p) {
      const AttributeLetter* hit = nullptr;
      // Adding 32 turns an ASCII capital into its small letter, so 'R' (82) matches 'r' (114).
      for (const AttributeLetter& a : kFilterLetters)
        if (a.Letter == *p || a.Letter == *p + 32) hit = &a;
      if (hit == nullptr) {
        LS_PRINT(STR_GEN_PROBLEM_VAL, u"ls", letters);
        result = SHELL_INVALID_PARAMETER;
        goto Exit;
      }
      r.Mask |= hit->Bit;
      ++r.LetterCount;
    }
  }
  {
    const CHAR16* arg = ParamPositionalValue(package, 1);
    const CHAR16* cwd = CurrentDirectoryText(nullptr);
    if (arg == nullptr || !HasColon(arg)) {
      // An argument without a mapping name has to be completed from the current directory, so
      // there must be one. With "FS0:\sub" none is needed.
      if (cwd == nullptr) {
        LS_PRINT(STR_GEN_NO_CWD, u"ls");
        result = SHELL_NOT_FOUND;
        goto Exit;
      }
      if (arg != nullptr && arg[0] == u'\\')
        full = PathFromMappingRoot(cwd, arg);  // from the root of the current mapping
      else
        full = arg == nullptr ? ConcatStrings(cwd, u"\\") : ConcatStrings(cwd, u"\\", arg);
    } else {
      full = WideDuplicate(arg);
    }
    if (full == nullptr) {
      result = SHELL_OUT_OF_RESOURCES;
      goto Exit;
    }
    // path is cut below while full stays whole, for the pattern and for the messages at the end.
    path = WideDuplicate(full);
    if (path == nullptr) {
      result = SHELL_OUT_OF_RESOURCES;
      goto Exit;
    }
    // A directory is listed whole. This is asked before the last item is taken as a pattern, so a
    // directory whose name holds '[' is listed and not matched against.
    if (arg == nullptr || PathIsDirectory(arg) == EFI_SUCCESS) {
      r.Pattern = u"*";
    } else {
      DropLastPathItem(path);
      // Pattern points into full, just behind the part that path kept. With "FS0:\*.efi" cut to
      // "FS0:\" the pattern starts at index 5 and reads "*.efi". For this reason full must not be
      // released before the listing is done.
      r.Pattern = full + WideLength(path);
    }
  }
  {
    EFI_TIME now = {};
    EFI_STATUS t = gImage.RuntimeServices->GetTime(&now, nullptr);
    // An unreadable clock earns a warning and no more; the listing then shows the times unshifted.
    if (t != EFI_SUCCESS) LS_PRINT(STR_GEN_UEFI_FUNC_WARN, u"ls", u"gRT->GetTime", t);
  }
  result = ListDirectoryEntries(path, r, nullptr);
  // A break by the user ends without a message; the other failures name the full path, not the
  // argument as typed.
  if (result == SHELL_NOT_FOUND)
    LS_PRINT(STR_GEN_FILE_NF, u"ls", full);
  else if (result != SHELL_SUCCESS && result != SHELL_ABORTED)
    LS_PRINT(STR_GEN_PARAM_INV, u"ls", full);
Exit:
  PoolFree(path);
  PoolFree(full);
  ParameterPackageFree(package);
  return result;
}
