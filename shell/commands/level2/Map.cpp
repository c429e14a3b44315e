// map: lists, creates, deletes and rebuilds the device mappings.
#include "shell/commands/level2/FileTree.h"
#include "shell/commands/level2/Level2.h"
#include "shell/core/CoreServices.h"
#include "shell/core/library/Typed.h"
#include "support/base/BaseLib.h"
#include "support/uefi/DevicePathHelpers.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/SimpleFileSystem.h"
#include "uefi/Protocol/SimpleTextOut.h"

namespace {

// "-sfo" is a switch here as for every other command, so "map -sfo fs0" still filters by fs0.
constexpr OptionTableEntry kMapOptions[] = {{u"-d", OptionWithValue}, {u"-r", OptionSwitch}, {u"-v", OptionSwitch},
                                            {u"-c", OptionSwitch},    {u"-f", OptionSwitch}, {u"-u", OptionSwitch},
                                            {u"-t", OptionWithValue}, {u"-sfo", OptionSwitch}, {nullptr, OptionSwitch}};

// The order counts: when MapShowDevice picks a name to display, an earlier pattern wins over a
// later one.
constexpr const CHAR16* kConsistentPatterns[] = {u"HD*", u"CD*", u"FP*", u"F*"};

// Which mappings to show and in what form. Filter and TypePattern are borrowed texts that must
// outlive the listing. The fields are filled by position in MapCommand, so their order matters.
struct MapRequest {
  BOOLEAN Verbose;
  BOOLEAN Consistent;
  BOOLEAN Normal;
  BOOLEAN Sfo;
  const CHAR16* Filter;  // with ':' at its end
  const CHAR16* TypePattern;
};

// Names of a list entry: [Start, Start + Length) without the ';'.
struct NameSpan {
  const CHAR16* Start;
  UINTN Length;
};

// Steps through a list such as "FS0:;HD0a1:". The first call gives Start at 'F' with Length 4 and
// leaves the cursor at 'H'; the second gives "HD0a1:", and the third returns FALSE. Nothing is
// copied, so a span is valid as long as the list is, and it is not terminated at its end.
BOOLEAN NextName(const CHAR16** Cursor, NameSpan* Name) {
  if (*Cursor == nullptr || **Cursor == 0) return FALSE;
  Name->Start = *Cursor;
  while (**Cursor != 0 && **Cursor != u';') ++*Cursor;
  Name->Length = static_cast<UINTN>(*Cursor - Name->Start);
  if (**Cursor == u';') ++*Cursor;
  return TRUE;
}

// The name as a pool text; with Strip its trailing digits and ':' go ("FS0:" -> "FS").
CHAR16* NameText(const NameSpan& Name, BOOLEAN Strip) {
  // In character order ':' comes directly after '9', so one range test covers the digits and the
  // colon.
  UINTN n = Name.Length;
  while (Strip && n > 0 && Name.Start[n - 1] >= u'0' && Name.Start[n - 1] <= u':') --n;
  auto* text = static_cast<CHAR16*>(PoolAllocateZeroed((n + 1) * sizeof(CHAR16)));
  if (text != nullptr) MemCopy(text, Name.Start, n * sizeof(CHAR16));
  return text;
}

// Tries the names from left to right and stops at the first match, by wildcard or by equality
// without case. With Strip the comparison sees "FS" for "FS0:", yet First still receives the full
// name as a span inside List. Running out of memory looks the same as finding no match.
BOOLEAN FindInNameList(const CHAR16* List, const CHAR16* Pattern, NameSpan* First, BOOLEAN Wildcard, BOOLEAN Strip) {
  const CHAR16* cursor = List;
  NameSpan name = {};
  while (NextName(&cursor, &name)) {
    CHAR16* text = NameText(name, Strip);
    if (text == nullptr) return FALSE;
    BOOLEAN hit = Wildcard ? ShellLibMetaMatch(text, Pattern) : ShellLibCompareNoCase(text, Pattern) == 0;
    PoolFree(text);
    if (hit) {
      if (First != nullptr) *First = name;
      return TRUE;
    }
  }
  return FALSE;
}

// A Count of 0 means the whole text. An empty text passes.
BOOLEAN AllLettersOrDigits(const CHAR16* Text, UINTN Count) {
  for (UINTN i = 0; Text[i] != 0 && (Count == 0 || i < Count); ++i) {
    CHAR16 c = Text[i];
    if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'))) return FALSE;
  }
  return TRUE;
}

// Walks the nodes of a device path. The first node that identifies the medium decides the kind,
// while Removable takes every node into account. The returned text is a constant and must not be
// freed.
const CHAR16* MediaTypeText(const EFI_DEVICE_PATH_PROTOCOL* Path, BOOLEAN* Removable) {
  const CHAR16* kind = nullptr;
  *Removable = FALSE;
  for (const auto* n = reinterpret_cast<const UINT8*>(Path); n != nullptr && !(n[0] == 0x7F && n[1] == 0xFF);) {
    // The node length is stored low byte first, without any alignment, so it is put together from
    // single bytes.
    UINTN length = static_cast<UINTN>(n[2]) | (static_cast<UINTN>(n[3]) << 8);
    // A node's header alone is four bytes. A smaller length is malformed, and a length of 0 would
    // keep the walk on the same node forever.
    if (length < 4) break;
    if (kind == nullptr && n[0] == 0x04 && n[1] == 0x01) kind = u"HardDisk";
    if (kind == nullptr && n[0] == 0x04 && n[1] == 0x02) kind = u"CD-Rom";
    // The identifier fills bytes 4 to 7, so the node must be at least 8 bytes long before they are
    // read. The bytes D0 41 04 06 make 0x060441D0, whose upper half 0x0604 stands for a floppy.
    if (kind == nullptr && n[0] == 0x02 && n[1] == 0x01 && length >= 8) {
      UINT32 hid = static_cast<UINT32>(n[4]) | (static_cast<UINT32>(n[5]) << 8) | (static_cast<UINT32>(n[6]) << 16) |
                   (static_cast<UINT32>(n[7]) << 24);
      if ((hid >> 16) == 0x0604) kind = u"Floppy";
    }
    if (n[0] == 0x03 && (n[1] == 0x02 || n[1] == 0x05)) *Removable = TRUE;
    n += length;
  }
  return kind != nullptr ? kind : u"Unknown";
}

// First decides whether the handle is wanted, then picks the name to display and prints the entry.
// EFI_NOT_FOUND covers a handle without a device path, without mapping names or without a matching
// name; MapListAll uses it to tell whether anything was shown.
EFI_STATUS MapShowDevice(const MapRequest& r, EFI_HANDLE Handle) {
  EFI_DEVICE_PATH_PROTOCOL* path = HandleDevicePath(Handle);
  if (path == nullptr) return EFI_NOT_FOUND;
  // GetMapFromDevicePath moves the pointer it is given, so it gets a copy; path is still needed
  // from its start for the printed text.
  EFI_DEVICE_PATH_PROTOCOL* walker = path;
  const CHAR16* names = gShellLib.Shell->GetMapFromDevicePath(&walker);
  if (names == nullptr) return EFI_NOT_FOUND;
  BOOLEAN shown = FALSE;
  if (r.Filter != nullptr) shown = FindInNameList(names, r.Filter, nullptr, TRUE, FALSE);
  // A filter by name replaces the two class tests here and below: with one given, "-c" and "-f" do
  // not bring in further devices.
  if (r.Filter == nullptr && r.Consistent)
    for (const CHAR16* p : kConsistentPatterns) shown = shown || FindInNameList(names, p, nullptr, TRUE, FALSE);
  if (r.Filter == nullptr && r.Normal)
    shown = shown || FindInNameList(names, u"FS", nullptr, FALSE, TRUE) || FindInNameList(names, u"BLK", nullptr, FALSE, TRUE);
  if (r.TypePattern != nullptr) shown = shown || FindInNameList(names, r.TypePattern, nullptr, TRUE, FALSE);
  if (!shown) return EFI_NOT_FOUND;

  NameSpan displayed = {};
  const CHAR16* cursor = names;
  // Shows the first name unless a better one is found below, and leaves the cursor behind it.
  NextName(&cursor, &displayed);
  if (r.Consistent && !r.Normal) {
    for (const CHAR16* p : kConsistentPatterns) {
      NameSpan hit = {};
      // The search starts at the second name. For "FS0:;HD0a1:;BLK1:" the pattern "HD*" hits, so
      // "HD0a1:" is displayed in place of "FS0:". Without a hit the first name stays.
      if (FindInNameList(cursor, p, &hit, TRUE, FALSE)) {
        displayed = hit;
        break;
      }
    }
  }
  CHAR16* shownName = NameText(displayed, FALSE);
  // The other names: the list without the displayed one.
  CHAR16* others = nullptr;
  UINTN capacity = 0;
  // This first append allocates the text, so a null others further down means lack of memory and
  // not a device with a single name.
  AppendStringGrow(&others, &capacity, u"", 0);
  cursor = names;
  for (NameSpan name = {}; NextName(&cursor, &name);) {
    // The displayed name is recognised by its position in the list, so no text comparison is
    // needed.
    if (name.Start == displayed.Start) continue;
    if (others != nullptr && others[0] != 0) AppendStringGrow(&others, &capacity, u";", 0);
    AppendStringGrow(&others, &capacity, name.Start, name.Length);
  }
  // The displayed span points into the shell's own list, so whatever follows it is a terminated
  // text that can be printed as it stands. For "FS0:;BLK1:" with "FS0:" displayed, this is
  // "BLK1:".
  const CHAR16* following = displayed.Start + displayed.Length;
  if (*following == u';') ++following;
  CHAR16* text = DevicePathToTextString(path, TRUE, TRUE);
  EFI_STATUS s = EFI_SUCCESS;
  if (shownName == nullptr || others == nullptr) {
    s = EFI_OUT_OF_RESOURCES;
  } else if (r.Sfo) {
    L2_PRINT(STR_MAP_SFO, shownName, text != nullptr ? text : u"", r.Consistent ? u"" : following);
  } else {
    L2_PRINT(STR_MAP_ENTRY, shownName, others, text != nullptr ? text : u"");
    if (r.Verbose) {
      BOOLEAN removable = FALSE;
      const CHAR16* media = MediaTypeText(path, &removable);
      if (r.TypePattern == nullptr || WideFind(r.TypePattern, media) != nullptr) {
        // The current directory is asked for by mapping, under the displayed name; a mapping that
        // has none prints a blank.
        const CHAR16* cwd = CurrentDirectoryText(shownName);
        L2_PRINT(STR_MAP_VERBOSE, HandleToNumber(Handle), media, removable ? u"Yes" : u"No", cwd != nullptr ? cwd : u"");
      }
    }
  }
  PoolFree(text);
  PoolFree(others);
  PoolFree(shownName);
  return s;
}

// The test attribute just asks whether the protocol is there. It opens nothing, so there is
// nothing to close.
BOOLEAN HasProtocol(EFI_HANDLE Handle, const EFI_GUID* Guid) {
  VOID* unused = nullptr;
  return gImage.BootServices->OpenProtocol(Handle, Guid, &unused, gImage.ImageHandle, nullptr,
                                           EFI_OPEN_PROTOCOL_TEST_PROTOCOL) == EFI_SUCCESS;
}

// File-system handles first, then block devices without a file system.
EFI_HANDLE* MappableHandles(UINTN* Count) {
  EFI_HANDLE* fsHandles = nullptr;
  EFI_HANDLE* blkHandles = nullptr;
  UINTN fsCount = 0, blkCount = 0;
  // The statuses are not looked at: if a call finds nothing, its count stays 0 and its loop below
  // does not run.
  gImage.BootServices->LocateHandleBuffer(ByProtocol, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr, &fsCount, &fsHandles);
  gImage.BootServices->LocateHandleBuffer(ByProtocol, &EFI_BLOCK_IO_PROTOCOL_GUID, nullptr, &blkCount, &blkHandles);
  // Sized for the case that no handle is in both groups. The one extra element keeps the request
  // above zero bytes, so a null result means lack of memory and a system without devices gives an
  // empty array.
  auto* all = static_cast<EFI_HANDLE*>(PoolAllocateZeroed((fsCount + blkCount + 1) * sizeof(EFI_HANDLE)));
  *Count = 0;
  if (all != nullptr) {
    for (UINTN i = 0; i < fsCount; ++i) all[(*Count)++] = fsHandles[i];
    // A block device that carries a file system is already in the first group; skipping it here
    // keeps it from being listed twice.
    for (UINTN i = 0; i < blkCount; ++i)
      if (!HasProtocol(blkHandles[i], &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID)) all[(*Count)++] = blkHandles[i];
  }
  if (fsHandles != nullptr) gImage.BootServices->FreePool(fsHandles);
  if (blkHandles != nullptr) gImage.BootServices->FreePool(blkHandles);
  return all;
}

// Prints at the current column of the row above the cursor: with the cursor on row 5 the message
// goes to row 4. On row 0 it stays there, since there is no row above.
VOID PrintOneRowUp(EFI_STRING_ID Id, const CHAR16* Name) {
  auto* mode = gImage.SystemTable->ConOut->Mode;
  INTN row = mode->CursorRow > 0 ? mode->CursorRow - 1 : 0;
  PrintHiiString(mode->CursorColumn, row, nullptr, Id, CommandSetHii(CommandSetLevel2), u"map", Name);
}

// Prints the mappings that fit the request. The request is passed by value, so the type pattern
// set here does not reach the caller, who may call again with the next type. Finding no mapping
// prints a message but still counts as success.
SHELL_STATUS MapListAll(MapRequest r, const CHAR16* TypeFilter, BOOLEAN Header) {
  // Something must select devices: a class, a name or a type. Without any of them no device could
  // match.
  if (!r.Consistent && !r.Normal && r.Filter == nullptr && TypeFilter == nullptr) {
    L2_PRINT(STR_GEN_TOO_FEW, u"map");
    return SHELL_INVALID_PARAMETER;
  }
  // Holds two letters, '*' and the terminator, so "hd" becomes "hd*". It has to live as long as r,
  // which points to it.
  CHAR16 typePattern[4] = {};
  if (TypeFilter != nullptr) {
    static constexpr const CHAR16* kTypes[] = {u"cd", u"hd", u"fp"};
    for (const CHAR16* t : kTypes)
      if (WideCompareN(TypeFilter, t, 2) == 0) {
        typePattern[0] = t[0];
        typePattern[1] = t[1];
        typePattern[2] = u'*';
      }
    if (typePattern[0] == 0) {
      L2_PRINT(STR_GEN_PARAM_INV, u"map", TypeFilter);
      return SHELL_INVALID_PARAMETER;
    }
    r.TypePattern = typePattern;
  }
  if (Header) {
    if (r.Sfo)
      L2_PRINT(STR_GEN_SFO_HEADER, u"map");
    else
      L2_PRINT(STR_MAP_HEADER);
  }
  UINTN count = 0;
  EFI_HANDLE* handles = MappableHandles(&count);
  if (handles == nullptr) return SHELL_OUT_OF_RESOURCES;
  BOOLEAN any = FALSE;
  // A handle that is not shown, for whatever reason, does not stop the others.
  for (UINTN i = 0; i < count; ++i)
    if (MapShowDevice(r, handles[i]) == EFI_SUCCESS) any = TRUE;
  PoolFree(handles);
  if (!any) {
    if (r.Filter != nullptr)
      PrintOneRowUp(STR_MAP_NF, r.Filter);
    else
      PrintOneRowUp(STR_FT_NO_MAPPING, nullptr);
  }
  return SHELL_SUCCESS;
}

// Removes names by pattern, at most one per handle: for "fs*" a device called "FS0:;HD0a1:" loses
// "FS0:" and keeps the other name.
SHELL_STATUS MapDelete(const CHAR16* Pattern) {
  UINTN count = 0;
  EFI_HANDLE* handles = MappableHandles(&count);
  if (handles == nullptr) return SHELL_OUT_OF_RESOURCES;
  // Each handle loses its first name that matches; the first failure is what is reported.
  EFI_STATUS s = EFI_NOT_FOUND;
  for (UINTN i = 0; i < count; ++i) {
    EFI_DEVICE_PATH_PROTOCOL* walker = HandleDevicePath(handles[i]);
    const CHAR16* names = walker != nullptr ? gShellLib.Shell->GetMapFromDevicePath(&walker) : nullptr;
    NameSpan hit = {};
    if (names == nullptr || !FindInNameList(names, Pattern, &hit, TRUE, FALSE)) continue;
    // The hit is a span inside the shell's name list and ends at a ';', so it needs its own
    // terminated copy for SetMap.
    CHAR16* name = NameText(hit, FALSE);
    // A null device path tells SetMap to delete the mapping.
    EFI_STATUS one = name != nullptr ? gShellLib.Shell->SetMap(nullptr, name) : EFI_OUT_OF_RESOURCES;
    PoolFree(name);
    // EFI_NOT_FOUND also stands for "nothing tried yet". The first outcome replaces it, a later
    // failure replaces a success, and a failure stays.
    if (s == EFI_NOT_FOUND || (s == EFI_SUCCESS && EFI_ERROR(one))) s = one;
  }
  PoolFree(handles);
  if (s == EFI_NOT_FOUND) {
    L2_PRINT(STR_MAP_NF, u"map", Pattern);
    return SHELL_INVALID_PARAMETER;
  }
  if (s == EFI_ACCESS_DENIED) {
    L2_PRINT(STR_MAP_ACCESS, u"map");
    return SHELL_ACCESS_DENIED;
  }
  if (s != EFI_SUCCESS) {
    L2_PRINT(STR_FT_STATUS, u"map", s);
    return SHELL_UNSUPPORTED;
  }
  return SHELL_SUCCESS;
}

// A zero-byte read at block 0 makes a driver notice a changed medium.
VOID ProbeMedia() {
  EFI_HANDLE* handles = nullptr;
  UINTN count = 0;
  if (gImage.BootServices->LocateHandleBuffer(ByProtocol, &EFI_BLOCK_IO_PROTOCOL_GUID, nullptr, &count, &handles) !=
      EFI_SUCCESS)
    return;
  for (UINTN i = 0; i < count; ++i) {
    auto* io = ShellHandleProtocol<EFI_BLOCK_IO_PROTOCOL>(handles[i]);
    // Probes whole devices; a logical partition lies on a medium that its parent device already
    // covers.
    if (io == nullptr || io->Media == nullptr || io->Media->LogicalPartition) continue;
    UINT8 none[4] = {};
    io->ReadBlocks(io, io->Media->MediaId, 0, 0, none);  // a changed medium answers with its new state
  }
  gImage.BootServices->FreePool(handles);
}

// Target is either a handle number or an existing mapping name that ends in ':'. The device path
// found through it is registered under the new name, and the result is shown by listing that name.
SHELL_STATUS MapCreate(const CHAR16* Name, const CHAR16* Target, BOOLEAN Sfo) {
  UINT64 number = 0;
  EFI_HANDLE handle = nullptr;
  // The number test comes first, so a text that reads as a number and belongs to a known handle is
  // taken as that handle. "FS0:" is no number, leaves handle null and is looked up as a mapping
  // below.
  if (IsNumberText(Target, TRUE, FALSE, FALSE) && ParseNumberString(Target, &number, TRUE, FALSE) == EFI_SUCCESS)
    handle = NumberToHandle(number);
  UINTN targetLength = WideLength(Target);
  if (handle == nullptr && (targetLength == 0 || Target[targetLength - 1] != u':')) {
    L2_PRINT(STR_GEN_PARAM_INV, u"map", Target);
    return SHELL_INVALID_PARAMETER;
  }
  UINTN nameLength = WideLength(Name);
  BOOLEAN colon = nameLength > 0 && Name[nameLength - 1] == u':';
  if (!colon && !AllLettersOrDigits(Name, 0)) {
    L2_PRINT(STR_GEN_PARAM_INV, u"map", Name);
    return SHELL_INVALID_PARAMETER;
  }
  // Mapping names end in ':', so "boot" is registered as "boot:". Both branches give a pool copy,
  // which lets the one release at the end serve for either.
  CHAR16* name = colon ? WideDuplicate(Name) : ConcatStrings(Name, u":");
  if (name == nullptr) {
    L2_PRINT(STR_FT_STATUS, u"map", EFI_OUT_OF_RESOURCES);
    return SHELL_OUT_OF_RESOURCES;
  }
  SHELL_STATUS result = SHELL_SUCCESS;
  // Neither lookup hands over ownership, so path is not freed here.
  const EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
  if (handle != nullptr) {
    path = HandleDevicePath(handle);
    if (path == nullptr) {
      L2_PRINT(STR_MAP_NO_TARGET, u"map", Target);
      result = SHELL_DEVICE_ERROR;
    }
  } else {
    path = gShellLib.Shell->GetDevicePathFromMap(Target);
    if (path == nullptr) {
      L2_PRINT(STR_GEN_PARAM_INV, u"map", Target);
      result = SHELL_INVALID_PARAMETER;
    }
  }
  if (result == SHELL_SUCCESS) {
    EFI_STATUS s = gShellLib.Shell->SetMap(path, name);
    if (s == EFI_OUT_OF_RESOURCES) {
      L2_PRINT(STR_FT_STATUS, u"map", s);
      result = SHELL_OUT_OF_RESOURCES;
    } else if (s != EFI_SUCCESS) {
      L2_PRINT(STR_MAP_NO_TARGET, u"map", Target);
      result = SHELL_DEVICE_ERROR;
    }
  }
  if (result == SHELL_SUCCESS) {
    MapRequest r = {};
    // The filter points to name, which therefore must not be released until after the listing.
    r.Filter = name;
    r.Sfo = Sfo;
    result = MapListAll(r, nullptr, TRUE);
  }
  PoolFree(name);
  return result;
}

}  // namespace

// Chooses between deleting, creating and listing. Deleting stands alone; "-r" and "-u" first bring
// the mappings up to date, and the rest of the command then works on the new state.
SHELL_STATUS MapCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ShellLibraryReinit();
  if (EnsureUnicodeCollation() != EFI_SUCCESS) return SHELL_DEVICE_ERROR;
  ParameterPackage* package = nullptr;
  CHAR16* problem = nullptr;
  EFI_STATUS s = ParseCommandArguments(kMapOptions, &package, &problem, TRUE, FALSE);
  if (s == EFI_VOLUME_CORRUPTED) {
    L2_PRINT(STR_GEN_PROBLEM, u"map", problem);
    PoolFree(problem);
    return SHELL_INVALID_PARAMETER;
  }
  if (s != EFI_SUCCESS) return SHELL_SUCCESS;
  SHELL_STATUS result = SHELL_SUCCESS;
  // The command's own name is counted as position 0 and is taken off here.
  UINTN arguments = ParamPositionalCount(package) - 1;
  BOOLEAN rebuild = ParamOptionPresent(package, u"-r"), verbose = ParamOptionPresent(package, u"-v");
  BOOLEAN consistent = ParamOptionPresent(package, u"-c"), normal = ParamOptionPresent(package, u"-f");
  BOOLEAN update = ParamOptionPresent(package, u"-u"), typed = ParamOptionPresent(package, u"-t");
  BOOLEAN sfo = ParamOptionPresent(package, u"-sfo");
  CHAR16* filter = nullptr;
  if (arguments > 2) {
    L2_PRINT(STR_GEN_TOO_MANY, u"map");
    result = SHELL_INVALID_PARAMETER;
  } else if (ParamOptionPresent(package, u"-d")) {
    const CHAR16* pattern = ParamOptionValue(package, u"-d");
    // "-sfo" is not among the conflicts: it concerns the form of the output, not which mappings
    // are touched.
    if (rebuild || verbose || consistent || normal || update || typed) {
      L2_PRINT(STR_FT_CONFLICT, u"map");
      result = SHELL_INVALID_PARAMETER;
    } else if (pattern == nullptr || *pattern == 0) {
      L2_PRINT(STR_GEN_TOO_FEW, u"map");
      result = SHELL_INVALID_PARAMETER;
    } else {
      result = MapDelete(pattern);
    }
  } else {
    // The probe comes before the rebuild and the update, so that both see the media now in the
    // drives. Deleting, a plain listing and creating a mapping go without it.
    if (rebuild || consistent || normal || update || typed) ProbeMedia();
    if (rebuild && (s = RebuildMappings()) != EFI_SUCCESS) {
      L2_PRINT(STR_FT_STATUS, u"map", s);
      result = SHELL_UNSUPPORTED;
    }
    if (result == SHELL_SUCCESS && update) {
      if ((s = MapUnmappedVolumes()) != EFI_SUCCESS) {
        L2_PRINT(STR_FT_STATUS, u"map", s);
        result = SHELL_UNSUPPORTED;
      }
    }
    const CHAR16* first = ParamPositionalValue(package, 1);
    if (first != nullptr) {
      UINTN n = WideLength(first);
      // The names in the shell's lists end in ':', so the filter must too: "fs0" becomes "fs0:",
      // and "fs*" becomes "fs*:", which matches "FS10:".
      filter = n > 0 && first[n - 1] == u':' ? WideDuplicate(first) : ConcatStrings(first, u":");
    }
    MapRequest r = {verbose, consistent, normal, sfo, filter, nullptr};
    // An earlier failure has already been reported, so this empty branch skips the work and keeps
    // the result.
    if (result != SHELL_SUCCESS) {
    } else if (arguments == 2) {
      result = MapCreate(ParamPositionalValue(package, 1), ParamPositionalValue(package, 2), sfo);
    } else if (consistent || normal || typed) {
      if (!typed) {
        result = MapListAll(r, nullptr, TRUE);
      } else {
        // The splitting below writes terminators into the text, so it works on a copy of the
        // option's value.
        CHAR16* types = WideDuplicate(ParamOptionValue(package, u"-t"));
        SHELL_STATUS firstFailure = SHELL_SUCCESS, last = SHELL_SUCCESS;
        BOOLEAN header = TRUE;
        // "hd,cd" makes two listings, "hd" with the header and "cd" without it. next is worked out
        // before the comma is overwritten, as afterwards it could no longer be told from the end
        // of the text.
        for (CHAR16* t = types; t != nullptr;) {
          CHAR16* comma = t;
          while (*comma != 0 && *comma != u',') ++comma;
          CHAR16* next = *comma == u',' ? comma + 1 : nullptr;
          *comma = 0;
          last = MapListAll(r, t, header);
          header = FALSE;
          // A type that is refused does not stop the later ones; the first failure is the one
          // returned.
          if (last != SHELL_SUCCESS && firstFailure == SHELL_SUCCESS) firstFailure = last;
          t = next;
        }
        PoolFree(types);
        result = firstFailure != SHELL_SUCCESS ? firstFailure : last;
      }
    } else if (arguments == 0) {
      // Plain "map" shows both classes of names. "map -r" and "map -u" without a name also arrive
      // here and list the renewed mappings.
      r.Consistent = TRUE;
      r.Normal = TRUE;
      result = MapListAll(r, nullptr, TRUE);
    } else {
      r.Verbose = FALSE;
      result = MapListAll(r, nullptr, TRUE);
    }
  }
  PoolFree(filter);
  ParameterPackageFree(package);
  return result;
}
