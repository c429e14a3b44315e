// dmpstore: shows, deletes or saves the variables that match a name pattern and a GUID, or
// loads variables back from a file its save wrote. The store is enumerated once into a list,
// which is then handled from its end: the reverse of the enumeration order, and deletions never
// disturb an enumeration still under way.
#include <stddef.h>

#include "Debug1Strings.h"
#include "shell/commands/debug1/Debug1.h"
#include "shell/commands/debug1/SavedVariable.h"
#include "support/base/Guid.h"
#include "support/base/List.h"
#include "support/base/Memory.h"
#include "support/base/String.h"
#include "support/uefi/ImageContext.h"
#include "support/uefi/Pool.h"

namespace {

constexpr OptionTableEntry kOptions[] = {
    {u"-d", OptionSwitch},      {u"-l", OptionWithValue}, {u"-s", OptionWithValue}, {u"-all", OptionSwitch},
    {u"-guid", OptionWithValue}, {u"-sfo", OptionSwitch},  {nullptr, OptionSwitch},
};
// The mode for an existing file; OpenForSave adds the create flag only for its second open.
constexpr UINT64 kReadWrite = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
// Each byte becomes two digits, so a piece needs 4096 characters and a terminator, 4097 in all.
constexpr UINTN kHexPiece = 2048;  // data bytes per piece of a -sfo hex string

enum DmpstoreMode { ModeDisplay = 0, ModeDelete = 1, ModeSave = 2, ModeLoad = 3 };

// The state of one command run. It starts zeroed, which means display mode, no filters and no open
// file. The pointers are borrowed: Guid refers to a local of Dmpstore and the texts come from the
// parameter package, so the record must not outlive either. File is closed by DmpstoreCommand.
struct DmpstoreRun {
  const CHAR16* Pattern;     // NULL: every name
  const EFI_GUID* Guid;      // NULL: every GUID
  DmpstoreMode Mode;
  BOOLEAN Sfo;
  BOOLEAN Found;
  SHELL_FILE_HANDLE File;
  const CHAR16* FileName;
};

// One variable loaded from a save file; name and data live in the same pool block after it.
constexpr UINT32 kLoadedSignature = 0x7373645f;  // "_dss"
// Name and Data point into the record's own block, so a single PoolFree releases everything and
// neither pointer may be freed by itself.
struct LoadedVariable {
  UINT32 Signature;
  CHAR16* Name;
  EFI_GUID VendorGuid;
  UINT32 Attributes;
  UINT32 DataSize;
  UINT8* Data;
  ListLink Link;
};
static_assert(sizeof(LoadedVariable) % 8 == 0, "the record bytes that follow stay aligned for the name");

// Both filters must accept the variable, and a null filter accepts everything. Walk and Load share
// this test, so a pattern selects in the same way for showing, deleting, saving and loading.
BOOLEAN Matches(const DmpstoreRun* R, const CHAR16* Name, const EFI_GUID* Guid) {
  return (R->Pattern == nullptr || ShellLibMetaMatch(Name, R->Pattern)) &&
         (R->Guid == nullptr || GuidEqual(R->Guid, Guid));
}

// Takes failed saves as well as failed reads, because the visitor keeps both in one status.
// Anything but the two named errors, such as running out of memory in SaveRecord, becomes
// SHELL_NOT_READY.
SHELL_STATUS StatusOfRead(EFI_STATUS S) {
  if (S == EFI_DEVICE_ERROR) return SHELL_DEVICE_ERROR;
  if (S == EFI_SECURITY_VIOLATION) return SHELL_SECURITY_VIOLATION;
  return SHELL_NOT_READY;
}

// id 775 with its hex string written in pieces: one message would be cut at the print buffer.
VOID PrintSfoLine(const CHAR16* Name, const EFI_GUID* Guid, UINT32 Attributes, const UINT8* Data, UINTN Size) {
  // The returned string is freed below and is cut in place, so this function has to treat it as
  // its own copy.
  CHAR16* format = HiiStringGet(CommandSetHii(CommandSetDebug1), STR_DMPSTORE_VAR_SFO, nullptr);
  CHAR16* hex = static_cast<CHAR16*>(PoolAllocate((2 * kHexPiece + 1) * sizeof(CHAR16)));
  CHAR16* last = nullptr;
  // The last %s in the message stands for the hex data. Searching for the last one leaves an
  // earlier %s, such as one for the name, in the first part.
  for (CHAR16* at = format; at != nullptr && at[0] != 0; ++at)
    if (at[0] == u'%' && at[1] == u's') last = at;
  // The function returns nothing, so the library's OutOfMemory flag carries the failure. A message
  // without any %s ends here too.
  if (format == nullptr || hex == nullptr || last == nullptr) {
    gShellLib.OutOfMemory = TRUE;
    PoolFree(format);
    PoolFree(hex);
    return;
  }
  *last = 0;
  // With the text cut at the last %s, only the conversions before it remain, and these four
  // arguments serve them.
  PrintFormatted(-1, -1, format, Name, Guid, Attributes, UINT32(Size));
  static constexpr CHAR16 kDigits[] = u"0123456789abcdef";
  // For 5000 bytes the pieces are 2048, 2048 and 904. With no data the loop is skipped and the
  // rest of the message follows directly.
  for (UINTN done = 0; done < Size;) {
    const UINTN n = Size - done < kHexPiece ? Size - done : kHexPiece;
    for (UINTN i = 0; i < n; ++i) {
      // The high half of the byte comes first, so 0xA7 is written as "a7".
      hex[2 * i] = kDigits[Data[done + i] >> 4];
      hex[2 * i + 1] = kDigits[Data[done + i] & 15];
    }
    hex[2 * n] = 0;
    PrintFormatted(-1, -1, u"%s", hex);
    done += n;
  }
  // Printing resumes two characters on, past the %s whose first character was overwritten by the
  // terminator.
  PrintFormatted(-1, -1, last + 2);
  PoolFree(format);
  PoolFree(hex);
}

// Builds the record in memory and writes it with one call. The order is name size, data size, name
// with terminator, GUID, attributes, data, CRC. With a name of 10 bytes, the name starts at 8, the
// GUID at 18, the attributes at 34 and the data at 38. ReadSaveFile depends on this layout, so the
// two must change together.
EFI_STATUS SaveRecord(DmpstoreRun* R, const CHAR16* Name, const EFI_GUID* Guid, UINT32 Attributes, const UINT8* Data,
                      UINTN Size) {
  const UINTN nameSize = WideSizeBytes(Name);
  // Both sizes are stored in 32-bit fields, so a larger one is refused instead of being cut.
  if (Size > 0xFFFFFFFFu || nameSize > 0xFFFFFFFFu) return EFI_INVALID_PARAMETER;
  // The fixed part has to hold the two sizes, the GUID, the attributes and the CRC: 8 + 16 + 4 + 4
  // bytes.
  const UINTN length = nameSize + Size + kSavedRecordFixed;
  auto* record = static_cast<UINT8*>(PoolAllocate(length));
  if (record == nullptr) return EFI_OUT_OF_RESOURCES;
  const UINT32 sizes[2] = {UINT32(nameSize), UINT32(Size)};
  MemCopy(record, sizes, 8);
  MemCopy(record + 8, Name, nameSize);
  MemCopy(record + 8 + nameSize, Guid, sizeof(EFI_GUID));
  MemCopy(record + 24 + nameSize, &Attributes, 4);
  MemCopy(record + 28 + nameSize, Data, Size);
  UINT32 crc = 0;
  // The CRC covers every byte before itself, so it can be computed only when all other fields are
  // in place. The loader checks the same range of length - 4.
  EFI_STATUS s = gImage.BootServices->CalculateCrc32(record, length - 4, &crc);
  if (s == EFI_SUCCESS) {
    MemCopy(record + length - 4, &crc, 4);
    UINTN written = length;
    s = gShellLib.Shell->WriteFile(R->File, &written, record);
    // WriteFile updates the count, and a partial write would leave a cut record in the file, so it
    // is treated as a device error.
    if (s == EFI_SUCCESS && written != length) s = EFI_DEVICE_ERROR;
  }
  PoolFree(record);
  return s;
}

// One variable of the walk, in the mode of the run.
SHELL_STATUS DmpstoreVisitVariable(DmpstoreRun* R, const CHAR16* Name, const EFI_GUID* Guid) {
  // A variable outside the filters counts as success, because any other status would end the walk.
  if (!Matches(R, Name, Guid)) return SHELL_SUCCESS;
  // Set before the read, so a match that cannot be read still counts as found and the closing
  // messages do not claim that nothing matched.
  R->Found = TRUE;
  UINT32 attributes = 0;  // a variable that cannot be read is still deleted: attributes 0
  UINT8* data = nullptr;
  UINTN size = 0;
  EFI_STATUS s = Debug1ReadVariable(Name, Guid, &attributes, &data, &size);
  if (s != EFI_SUCCESS) attributes = 0;
  if (R->Mode == ModeDelete) {
    // A data size of 0 is the UEFI way to delete a variable. The outcome goes into the plain
    // message, or decides whether the -sfo line appears; it does not enter the returned status,
    // which still reflects the read.
    const EFI_STATUS deleted = gImage.RuntimeServices->SetVariable(Name, Guid, attributes, 0, nullptr);
    if (!R->Sfo)
      DEBUG1_PRINT(STR_DMPSTORE_DELETE_LINE, Guid, Name, deleted);
    else if (deleted == EFI_SUCCESS)
      DEBUG1_PRINT(STR_DMPSTORE_DELETE_LINE_SFO, Name, Guid);
  } else if (s == EFI_SUCCESS) {
    CHAR16* text = VariableAttributeText(attributes);
    const CHAR16* guidName = nullptr;
    if (R->Mode == ModeSave) {
      DEBUG1_PRINT(STR_DMPSTORE_HEADER_LINE, text, Guid, Name, UINT32(size));
      // The save status replaces the read status, so a failed write leaves through the common
      // return below and stops the walk.
      s = SaveRecord(R, Name, Guid, attributes, data, size);
    } else if (R->Sfo) {
      PrintSfoLine(Name, Guid, attributes, data, size);
    } else {
      // A GUID the shell has a name for is shown by that name, any other in its numeric form.
      if (gShellLib.Shell->GetGuidName(Guid, &guidName) == EFI_SUCCESS && guidName != nullptr)
        DEBUG1_PRINT(STR_DMPSTORE_HEADER_LINE2, text, guidName, Name, UINT32(size));
      else
        DEBUG1_PRINT(STR_DMPSTORE_HEADER_LINE, text, Guid, Name, UINT32(size));
      PrintHexDump(2, 0, size, data);
    }
    PoolFree(text);
  }
  PoolFree(data);
  return s == EFI_SUCCESS ? SHELL_SUCCESS : StatusOfRead(s);
}

// The name is kept as an offset because the name store may move when it grows; a pointer taken
// earlier would then dangle.
struct VariableRef {
  EFI_GUID Guid;
  UINTN NameAt;  // in CHAR16 units of the name store
};

// The names and GUIDs of the store, in enumeration order.
struct VariableList {
  // Refs and Names grow independently of each other; Walk frees both, also after an enumeration
  // that failed halfway.
  VariableRef* Refs;
  UINTN Count;
  UINTN Capacity;
  CHAR16* Names;
  UINTN NamesUsed;  // CHAR16 units
  UINTN NamesCapacity;
};

// Adds one entry, growing either block when it is full. Room for both parts is secured before
// anything is stored, so a failure leaves the count and the earlier entries as they were.
BOOLEAN Append(VariableList* L, const CHAR16* Name, const EFI_GUID* Guid) {
  const UINTN units = WideLength(Name) + 1;
  if (L->Count == L->Capacity) {
    // The capacity goes 64, 128, 256 and so on, which keeps the number of copies small for a large
    // store.
    const UINTN capacity = L->Capacity ? 2 * L->Capacity : 64;
    auto* refs = static_cast<VariableRef*>(
        PoolResize(L->Capacity * sizeof(VariableRef), capacity * sizeof(VariableRef), L->Refs));
    // The list's fields change only after the resize has succeeded, so on failure Walk still has
    // the pointer it must free.
    if (refs == nullptr) return FALSE;
    L->Refs = refs;
    L->Capacity = capacity;
  }
  if (L->NamesUsed + units > L->NamesCapacity) {
    // A single long name can need more than one doubling: with 1000 of 1024 units used and 1500
    // more wanted, 2048 is too small and the loop goes on to 4096.
    UINTN capacity = L->NamesCapacity ? 2 * L->NamesCapacity : 1024;
    while (capacity < L->NamesUsed + units) capacity *= 2;
    auto* names = static_cast<CHAR16*>(
        PoolResize(L->NamesCapacity * sizeof(CHAR16), capacity * sizeof(CHAR16), L->Names));
    if (names == nullptr) return FALSE;
    L->Names = names;
    L->NamesCapacity = capacity;
  }
  // The count includes the terminator, so each stored name can be used as a string where it lies.
  MemCopy(L->Names + L->NamesUsed, Name, units * sizeof(CHAR16));
  L->Refs[L->Count].Guid = *Guid;
  L->Refs[L->Count].NameAt = L->NamesUsed;
  ++L->Count;
  L->NamesUsed += units;
  return TRUE;
}

// GetNextVariableName finds its place from the name and GUID of the previous call, so both must
// stay unchanged between rounds. The result is success only when the firmware reports the end of
// the store.
SHELL_STATUS Enumerate(VariableList* L) {
  // Two bytes hold just a terminator, and the empty name is what starts the enumeration.
  UINTN bufferSize = 2;
  auto* name = static_cast<CHAR16*>(PoolAllocateZeroed(bufferSize));
  if (name == nullptr) return SHELL_OUT_OF_RESOURCES;
  EFI_GUID guid = {};
  SHELL_STATUS result = SHELL_SUCCESS;
  for (;;) {
    if (ExecutionBreakPending()) {
      result = SHELL_ABORTED;
      break;
    }
    // The call overwrites the size, so it is set back to the true capacity every round.
    UINTN size = bufferSize;
    EFI_STATUS s = gImage.RuntimeServices->GetNextVariableName(&size, name, &guid);
    // The buffer must really grow; a firmware that asks for no more than it was given falls
    // through to the error below instead of looping forever.
    if (s == EFI_BUFFER_TOO_SMALL && size > bufferSize) {
      // The resize has to carry over the previous name, because the repeated call continues from
      // it.
      auto* bigger = static_cast<CHAR16*>(PoolResize(bufferSize, size, name));
      if (bigger == nullptr) {
        result = SHELL_DEVICE_ERROR;
        break;
      }
      name = bigger;
      bufferSize = size;
      continue;
    }
    // The normal end of the enumeration, not an error.
    if (s == EFI_NOT_FOUND) break;
    if (s != EFI_SUCCESS) {
      result = SHELL_DEVICE_ERROR;
      break;
    }
    if (!Append(L, name, &guid)) {
      result = SHELL_OUT_OF_RESOURCES;
      break;
    }
  }
  PoolFree(name);
  return result;
}

// Visits nothing unless the enumeration was complete, so a failed or interrupted one neither
// deletes nor saves a part of the store.
SHELL_STATUS Walk(DmpstoreRun* R) {
  VariableList list = {};
  SHELL_STATUS result = Enumerate(&list);
  // The index runs from Count down to 1 and the body uses i - 1, which keeps the unsigned counter
  // from wrapping. The result is tested each round, so a failed visit ends the walk.
  for (UINTN i = list.Count; result == SHELL_SUCCESS && i > 0; --i) {
    if (ExecutionBreakPending()) {
      result = SHELL_ABORTED;
      break;
    }
    const SHELL_STATUS one = DmpstoreVisitVariable(R, list.Names + list.Refs[i - 1].NameAt, &list.Refs[i - 1].Guid);
    // The earliest-enumerated failure, handled last, is the one reported.
    if (one != SHELL_SUCCESS) result = one;
  }
  PoolFree(list.Refs);
  PoolFree(list.Names);
  return result;
}

// The link lies inside the block being freed, so it is taken off the list first. The head itself
// belongs to the caller.
VOID FreeLoaded(ListLink* Head) {
  while (!ListIsEmpty(Head)) {
    ListLink* link = Head->ForwardLink;
    ListUnlink(link);
    PoolFree(ListRecord<LoadedVariable>(link, offsetof(LoadedVariable, Link)));
  }
}

// Every record of the file onto the list, or nothing: a damaged record refuses the whole file
// before anything of the size it announces is allocated.
SHELL_STATUS ReadSaveFile(DmpstoreRun* R, ListLink* Head) {
  UINT64 size = 0;
  if (gShellLib.Shell->GetFileSize(R->File, &size) != EFI_SUCCESS) return SHELL_DEVICE_ERROR;
  // The position follows the file pointer: both advance by one whole record per round.
  // SavedRecordLength receives the bytes left in the file, counted from the start of this record.
  for (UINT64 position = 0; position < size;) {
    UINT8 header[kSavedRecordHeader];
    UINTN got = sizeof(header);
    UINT64 length = 0;
    if (gShellLib.Shell->ReadFile(R->File, &got, header) != EFI_SUCCESS || got != sizeof(header) ||
        !SavedRecordLength(header, size - position, &length))
      return SHELL_VOLUME_CORRUPTED;
    auto* loaded = static_cast<LoadedVariable*>(PoolAllocateZeroed(UINTN(sizeof(LoadedVariable) + length)));
    if (loaded == nullptr) return SHELL_OUT_OF_RESOURCES;
    UINT8* bytes = reinterpret_cast<UINT8*>(loaded + 1);
    // The header was read separately to learn the length, but the CRC covers it too, so it is put
    // back in front of the rest.
    MemCopy(bytes, header, sizeof(header));
    got = UINTN(length - sizeof(header));
    SavedVariableRecord record;
    UINT32 crc = 0;
    // The conditions run in order: all bytes must have arrived before the record is taken apart,
    // and its stored CRC is known only after that.
    if (gShellLib.Shell->ReadFile(R->File, &got, bytes + sizeof(header)) != EFI_SUCCESS ||
        got != length - sizeof(header) || !SavedRecordAt(bytes, length, &record) ||
        gImage.BootServices->CalculateCrc32(bytes, UINTN(length - 4), &crc) != EFI_SUCCESS || crc != record.Crc32) {
      PoolFree(loaded);
      return SHELL_VOLUME_CORRUPTED;
    }
    loaded->Signature = kLoadedSignature;
    loaded->Name = reinterpret_cast<CHAR16*>(bytes + kSavedRecordHeader);
    loaded->VendorGuid = record.VendorGuid;
    loaded->Attributes = record.Attributes;
    loaded->DataSize = record.DataSize;
    loaded->Data = const_cast<UINT8*>(record.Data);
    // Adding at the tail keeps the file's order. Records already on the list stay there when a
    // later one fails, and Load frees them.
    ListInsertTail(Head, &loaded->Link);
    position += length;
  }
  return SHELL_SUCCESS;
}

// Works in two passes: the file is read and checked completely, then the matching variables are
// set. A file damaged at its last record therefore changes no variable.
SHELL_STATUS Load(DmpstoreRun* R) {
  ListLink head;
  ListInitHead(&head);
  SHELL_STATUS result = ReadSaveFile(R, &head);
  if (result == SHELL_VOLUME_CORRUPTED) DEBUG1_PRINT(STR_DMPSTORE_LOAD_BAD_FILE, u"dmpstore");
  if (result == SHELL_SUCCESS) {
    for (ListLink* l = head.ForwardLink; l != &head; l = l->ForwardLink) {
      LoadedVariable* v = ListRecord<LoadedVariable>(l, offsetof(LoadedVariable, Link));
      if (!Matches(R, v->Name, &v->VendorGuid)) continue;
      R->Found = TRUE;
      CHAR16* text = VariableAttributeText(v->Attributes);
      DEBUG1_PRINT(STR_DMPSTORE_HEADER_LINE, text, &v->VendorGuid, v->Name, v->DataSize);
      PoolFree(text);
      // A variable the firmware refuses is reported and the loop goes on, so the remaining ones
      // are still restored and the result stays success.
      EFI_STATUS s = gImage.RuntimeServices->SetVariable(v->Name, &v->VendorGuid, v->Attributes, v->DataSize, v->Data);
      if (s != EFI_SUCCESS) DEBUG1_PRINT(STR_DMPSTORE_LOAD_GEN_FAIL, u"dmpstore", v->Name, s);
    }
  }
  FreeLoaded(&head);
  return result;
}

// -s: an existing file is deleted, then the file is created anew.
SHELL_STATUS OpenForSave(DmpstoreRun* R) {
  SHELL_FILE_HANDLE file = nullptr;
  // Opened without the create flag, to learn whether the file already exists; not found is the
  // simple case and goes straight to the creation below.
  EFI_STATUS s = gShellLib.Shell->OpenFileByName(R->FileName, &file, kReadWrite);
  if (s != EFI_SUCCESS && s != EFI_NOT_FOUND) {
    DEBUG1_PRINT(STR_GEN_FILE_OPEN_FAIL, u"dmpstore", R->FileName);
    return SHELL_INVALID_PARAMETER;
  }
  if (s == EFI_SUCCESS) {
    EFI_FILE_INFO* info = gShellLib.Shell->GetFileInfo(file);
    // A directory must be recognised before the delete below, which would otherwise be applied to
    // it.
    const BOOLEAN directory = info != nullptr && (info->Attribute & EFI_FILE_DIRECTORY) != 0;
    if (info == nullptr || directory) {
      DEBUG1_PRINT(info == nullptr ? STR_GEN_FILE_OPEN_FAIL : STR_VAR_FILE_IS_DIR, u"dmpstore", R->FileName);
      PoolFree(info);
      gShellLib.Shell->CloseFile(file);
      return SHELL_INVALID_PARAMETER;
    }
    PoolFree(info);
    if (gShellLib.Shell->DeleteFile(file) != EFI_SUCCESS) {  // closes the handle either way
      DEBUG1_PRINT(STR_VAR_FILE_DELETE_FAIL, u"dmpstore", R->FileName);
      return SHELL_INVALID_PARAMETER;
    }
  }
  if (gShellLib.Shell->OpenFileByName(R->FileName, &R->File, EFI_FILE_MODE_CREATE | kReadWrite) != EFI_SUCCESS) {
    // A null handle tells DmpstoreCommand that there is nothing to close.
    R->File = nullptr;
    DEBUG1_PRINT(STR_GEN_FILE_OPEN_FAIL, u"dmpstore", R->FileName);
    return SHELL_INVALID_PARAMETER;
  }
  return SHELL_SUCCESS;
}

// When the checks after the open fail, the handle stays in the run record and DmpstoreCommand
// closes it, so it is not closed here.
SHELL_STATUS OpenForLoad(DmpstoreRun* R) {
  if (gShellLib.Shell->OpenFileByName(R->FileName, &R->File, EFI_FILE_MODE_READ) != EFI_SUCCESS) {
    R->File = nullptr;
    DEBUG1_PRINT(STR_GEN_FILE_OPEN_FAIL, u"dmpstore", R->FileName);
    return SHELL_INVALID_PARAMETER;
  }
  EFI_FILE_INFO* info = gShellLib.Shell->GetFileInfo(R->File);
  SHELL_STATUS result = SHELL_SUCCESS;
  if (info == nullptr) {
    DEBUG1_PRINT(STR_GEN_FILE_OPEN_FAIL, u"dmpstore", R->FileName);
    result = SHELL_DEVICE_ERROR;
  } else if (info->Attribute & EFI_FILE_DIRECTORY) {
    DEBUG1_PRINT(STR_VAR_FILE_IS_DIR, u"dmpstore", R->FileName);
    result = SHELL_INVALID_PARAMETER;
  }
  PoolFree(info);
  return result;
}

// A pair of options that exclude each other. A null A stands for "either -l or -s", and ShownA is
// the text the message uses for that side.
struct Conflict {
  const CHAR16* A;
  const CHAR16* B;
  const CHAR16* ShownA;
};

// Checks the options, fills the run record, opens the file if there is one, and runs Load or Walk.
// Options are checked before any file is opened, since OpenForSave deletes an existing file.
SHELL_STATUS Dmpstore(ParameterPackage* Package, DmpstoreRun* R) {
  if (ParamPositionalCount(Package) > 2) {
    DEBUG1_PRINT(STR_GEN_TOO_MANY, u"dmpstore");
    return SHELL_INVALID_PARAMETER;
  }
  const BOOLEAN load = ParamOptionPresent(Package, u"-l"), save = ParamOptionPresent(Package, u"-s");
  static constexpr Conflict kConflicts[] = {
      {u"-all", u"-guid", u"-all"}, {u"-l", u"-s", u"-l"}, {nullptr, u"-d", u"-l or -s"}, {nullptr, u"-sfo", u"-l or -s"}};
  for (const Conflict& c : kConflicts) {
    // With -l and -d given, the third row has no A, load is true and -d is present, so the message
    // names "-l or -s" against -d.
    const BOOLEAN first = c.A != nullptr ? ParamOptionPresent(Package, c.A) : load || save;
    if (first && ParamOptionPresent(Package, c.B)) {
      DEBUG1_PRINT(STR_VAR_FLAG_CONFLICT, u"dmpstore", c.ShownA, c.B);
      return SHELL_INVALID_PARAMETER;
    }
  }
  // The global variable GUID is the starting value handed to Debug1VariableGuid. With -all the run
  // keeps its null Guid, which matches every vendor.
  EFI_GUID guid = EFI_GLOBAL_VARIABLE;
  if (!ParamOptionPresent(Package, u"-all")) {
    if (!Debug1VariableGuid(u"dmpstore", Package, &guid)) return SHELL_INVALID_PARAMETER;
    R->Guid = &guid;
  }
  R->Pattern = ParamPositionalValue(Package, 1);
  R->Sfo = ParamOptionPresent(Package, u"-sfo");
  SHELL_STATUS result = SHELL_SUCCESS;
  if (save || load) {
    const CHAR16* flag = save ? u"-s" : u"-l";
    R->FileName = ParamOptionValue(Package, flag);
    if (R->FileName == nullptr) {
      DEBUG1_PRINT(STR_GEN_NO_VALUE, u"dmpstore", flag);
      return SHELL_INVALID_PARAMETER;
    }
    R->Mode = save ? ModeSave : ModeLoad;
    result = save ? OpenForSave(R) : OpenForLoad(R);
    if (result != SHELL_SUCCESS) return result;
    DEBUG1_PRINT(save ? STR_DMPSTORE_SAVE : STR_DMPSTORE_LOAD, R->FileName);
  } else {
    R->Mode = ParamOptionPresent(Package, u"-d") ? ModeDelete : ModeDisplay;
  }
  if (R->Sfo) DEBUG1_PRINT(STR_GEN_SFO_HEADER, u"dmpstore");
  result = R->Mode == ModeLoad ? Load(R) : Walk(R);
  // A break is no proof that nothing matches.
  if (R->Found || result == SHELL_ABORTED) return result;
  // Reached only when no variable matched, so running out of memory is reported as such and not as
  // an empty result.
  if (result == SHELL_OUT_OF_RESOURCES) {
    DEBUG1_PRINT(STR_GEN_OUT_MEM, u"dmpstore");
    return result;
  }
  // The standard-format lines carry no command name.
  if (R->Pattern != nullptr && R->Guid == nullptr) {
    if (R->Sfo)
      DEBUG1_PRINT(STR_DMPSTORE_VAR_NF_N_SFO, R->Pattern);
    else
      DEBUG1_PRINT(STR_DMPSTORE_VAR_NF_N, u"dmpstore", R->Pattern);
  } else if (R->Pattern != nullptr) {
    DEBUG1_PRINT(STR_DMPSTORE_VAR_NF_GN, u"dmpstore", R->Guid, R->Pattern);
  } else if (R->Guid == nullptr) {
    if (R->Sfo)
      DEBUG1_PRINT(STR_DMPSTORE_VAR_NF_SFO);
    else
      DEBUG1_PRINT(STR_DMPSTORE_VAR_NF, u"dmpstore");
  } else if (R->Sfo) {
    DEBUG1_PRINT(STR_DMPSTORE_VAR_NF_G_SFO, R->Guid);
  } else {
    DEBUG1_PRINT(STR_DMPSTORE_VAR_NF_G, u"dmpstore", R->Guid);
  }
  return SHELL_NOT_FOUND;
}

}  // namespace

// The run record starts zeroed, so a null File shows that none was opened. The file and the
// package are released here whichever way Dmpstore returns.
SHELL_STATUS DmpstoreCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ParameterPackage* package = nullptr;
  SHELL_STATUS result = SHELL_SUCCESS;
  if (!Debug1Parse(u"dmpstore", kOptions, TRUE, &package, &result)) return result;
  DmpstoreRun run = {};
  result = Dmpstore(package, &run);
  if (run.File != nullptr) gShellLib.Shell->CloseFile(run.File);
  ParameterPackageFree(package);
  return result;
}
