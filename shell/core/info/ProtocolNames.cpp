// Protocol names both ways: the built-in tables, the names registered at run time, and the
// shell protocol's GUID-name members.
#include "ProtocolStrings.h"
#include "shell/core/info/ShellInfo.h"
#include "support/base/BaseLib.h"
#include "support/hii/HiiLib.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/HiiString.h"

namespace {

// Names compare without case: through the shell's collation when it has one, else by ASCII
// letters (enough for the built-in names, which are ASCII).
BOOLEAN NamesEqual(ShellInfoState* State, const CHAR16* A, const CHAR16* B) {
  if (State->Collation != nullptr)
    return State->Collation->StriColl(State->Collation, const_cast<CHAR16*>(A), const_cast<CHAR16*>(B)) == 0;
  auto lower = [](CHAR16 c) { return (c >= u'A' && c <= u'Z') ? CHAR16(c - u'A' + u'a') : c; };
  for (;; ++A, ++B) {
    // A shorter name ends the loop here, because its terminator differs from the other's letter.
    // Neither string is read past its end.
    if (lower(*A) != lower(*B)) return FALSE;
    if (*A == 0) return TRUE;
  }
}

// The result points into Rows, so it lives only as long as that array does.
const ProtocolInfoEntry* FindGuidIn(const ProtocolInfoEntry* Rows, UINTN Count, const EFI_GUID* Guid) {
  for (UINTN i = 0; i < Count; ++i)
    if (Rows[i].HasGuid && GuidEqual(&Rows[i].Guid, Guid)) return &Rows[i];
  return nullptr;
}

// The built-in rows are looked up by GUID for every protocol on every handle a listing shows:
// they are hashed once, the extra table's rows before the main table's (the first row of a GUID
// answers, as a scan would find it).
UINTN GuidHash(const EFI_GUID* Guid, UINTN SlotCount) {
  // Data1 fills the low 32 bits, Data2 bits 32 to 47 and Data3 bits 48 to 63, so none of them
  // overlap.
  UINT64 v = Guid->Data1 ^ (static_cast<UINT64>(Guid->Data2) << 32) ^ (static_cast<UINT64>(Guid->Data3) << 48);
  for (UINTN i = 0; i < 8; ++i) v = (v ^ Guid->Data4[i]) * 0x100000001b3ULL;
  // Multiplication carries bits only upward, so without this fold the low bits kept by the mask
  // would not depend on Data2 or Data3 at all.
  v ^= v >> 29;
  // The mask works as a remainder only when SlotCount is a power of two.
  return static_cast<UINTN>(v & (SlotCount - 1));
}

BOOLEAN BuiltInIndexBuild(ShellInfoState* State) {
  constexpr UINTN kSlots = 1024;  // a power of two above twice the built-in rows
  // At least half of the slots stay empty, which is what ends the probing loops here and in
  // FindBuiltIn. Growing the tables past this bound calls for a larger kSlots.
  static_assert(kSlots >= 2 * (ProtocolInfoTableRows + ProtocolInfoExtraRows));
  auto* slots = static_cast<const ProtocolInfoEntry**>(PoolAllocateZeroed(kSlots * sizeof(ProtocolInfoEntry*)));
  if (slots == nullptr) return FALSE;
  // The extra table must stay first: the first row stored for a GUID is the one that answers.
  const ProtocolInfoEntry* tables[] = {ProtocolInfoExtraTable(), ProtocolInfoMainTable()};
  const UINTN sizes[] = {ProtocolInfoExtraRows, ProtocolInfoTableRows};
  for (UINTN t = 0; t < 2; ++t)
    for (UINTN r = 0; r < sizes[t]; ++r) {
      const ProtocolInfoEntry* row = &tables[t][r];
      if (!row->HasGuid) continue;
      // A taken slot moves the search to the next one, wrapping from 1023 to 0. The search also
      // stops at a row with the same GUID; that slot is not empty, so the earlier row is kept and
      // the duplicate dropped.
      UINTN i = GuidHash(&row->Guid, kSlots);
      while (slots[i] != nullptr && !GuidEqual(&slots[i]->Guid, &row->Guid)) i = (i + 1) & (kSlots - 1);
      if (slots[i] == nullptr) slots[i] = row;
    }
  // The state gets the array only once it is filled, since a non-null BuiltInSlots tells
  // FindBuiltIn that the index is ready.
  State->BuiltInSlots = slots;
  State->BuiltInSlotCount = kSlots;
  return TRUE;
}

const ProtocolInfoEntry* FindBuiltIn(ShellInfoState* State, const EFI_GUID* Guid) {
  // Without memory for the index the tables are scanned in the same order, so the answer is the
  // same, only slower. The next lookup tries to build it again.
  if (State->BuiltInSlots == nullptr && !BuiltInIndexBuild(State)) {
    const ProtocolInfoEntry* row = FindGuidIn(ProtocolInfoExtraTable(), ProtocolInfoExtraRows, Guid);
    return row != nullptr ? row : FindGuidIn(ProtocolInfoMainTable(), ProtocolInfoTableRows, Guid);
  }
  UINTN mask = State->BuiltInSlotCount - 1;
  // Reaching an empty slot proves the GUID absent, because an insertion would have used that slot.
  // This holds only while rows are never removed from the index.
  for (UINTN i = GuidHash(Guid, State->BuiltInSlotCount); State->BuiltInSlots[i] != nullptr; i = (i + 1) & mask)
    if (GuidEqual(&State->BuiltInSlots[i]->Guid, Guid)) return State->BuiltInSlots[i];
  return nullptr;
}

const ProtocolInfoEntry* FindNameIn(ShellInfoState* State, const ProtocolInfoEntry* Rows, UINTN Count,
                                    const CHAR16* Name, const CHAR8* Language) {
  for (UINTN i = 0; i < Count; ++i) {
    if (!Rows[i].HasGuid) continue;  // a name without a GUID cannot answer the lookup
    // Each text is a pool copy made for this comparison and is freed before the match is returned,
    // so only the row pointer leaves the loop.
    CHAR16* text = HiiStringBestLanguage(State->NamePackage, Rows[i].NameId, Language);
    BOOLEAN equal = text != nullptr && NamesEqual(State, text, Name);
    PoolFree(text);
    if (equal) return &Rows[i];
  }
  return nullptr;
}

BOOLEAN IsConfigLanguage(const CHAR8* Tag) { return AsciiCompareN(Tag, "x-UEFI", 6) == 0; }

// Adds Name to the package in every language but the x-UEFI ones: 0 when no id was made.
EFI_STRING_ID NameStringAdd(EFI_HII_HANDLE Package, const CHAR16* Name) {
  auto* hii = ProtocolFind<EFI_HII_STRING_PROTOCOL>();
  CHAR8* languages = HiiLanguageListOf(Package);
  EFI_STRING_ID id = 0;
  if (hii != nullptr && languages != nullptr) {
    // The list is cut up in place: each ';' becomes a terminator while its tag is in use and is
    // then put back. With "en;fr" the calls see "en" and then "fr".
    CHAR8* tag = languages;
    while (*tag != 0) {
      CHAR8* end = tag;
      while (*end != 0 && *end != ';') ++end;
      CHAR8 saved = *end;
      *end = 0;
      if (!IsConfigLanguage(tag)) {
        EFI_STATUS status;
        // The first language creates the id, and the later ones attach their text to that same id,
        // so one id serves them all.
        if (id == 0) {
          status = hii->NewString(hii, Package, &id, tag, nullptr, Name, nullptr);
          if (EFI_ERROR(status)) id = 0;
        } else {
          status = hii->SetString(hii, Package, id, tag, Name, nullptr);
        }
        // If a later language fails, the id already made is still returned, with the name present
        // in the languages done so far. Only a failure in the first one gives 0.
        if (EFI_ERROR(status)) break;
      }
      *end = saved;
      // After the last tag the pointer stays on the terminator, which ends the loop; stepping over
      // it would read past the list.
      tag = saved == 0 ? end : end + 1;
    }
  }
  PoolFree(languages);
  return id;
}

}  // namespace

// The package is added on first use and its handle kept in the state. A failed add leaves the
// handle null, so the next call tries again.
EFI_HII_HANDLE ProtocolNamePackageAdd() {
  ShellInfoState* state = ShellInfoStateGet();
  if (state->NamePackage == nullptr)
    state->NamePackage = HiiAddPackageLists(&PROTOCOL_NAME_STRINGS_GUID, gImage.ImageHandle, ProtocolStrings);
  return state->NamePackage;
}

CHAR16* ProtocolInfoString(EFI_STRING_ID Id) {
  EFI_HII_HANDLE package = ProtocolNamePackageAdd();
  return package != nullptr ? HiiStringBestLanguage(package, Id, nullptr) : nullptr;
}

const ProtocolInfoEntry* ProtocolInfoByGuid(const EFI_GUID* Guid) {
  ShellInfoState* state = ShellInfoStateGet();
  // Called for its effect on the state: ProtocolNameByGuid, ProtocolNameLookup and
  // ShellRegisterGuidName read NamePackage right after this function. A failure is not checked
  // here, since a row can be found without its text.
  ProtocolNamePackageAdd();
  if (Guid == nullptr) return nullptr;
  // A GUID is registered only when no built-in row has it, so the order of the two looks is free.
  const ProtocolInfoEntry* row = FindBuiltIn(state, Guid);
  return row != nullptr ? row : FindGuidIn(state->Registered, state->RegisteredCount, Guid);
}

// Makes a new string on each call, which the caller owns and frees with PoolFree.
// ProtocolNameLookup instead lends out a cached one.
CHAR16* ProtocolNameByGuid(const EFI_GUID* Guid, const CHAR8* Language) {
  const ProtocolInfoEntry* row = ProtocolInfoByGuid(Guid);
  if (row == nullptr) return nullptr;
  return HiiStringBestLanguage(ShellInfoStateGet()->NamePackage, row->NameId, Language);
}

// The returned text belongs to the cache and must not be freed. It is valid until its slot is
// reused or ShellInfoStateFree runs, so a caller that keeps it for longer needs its own copy.
const CHAR16* ProtocolNameLookup(const EFI_GUID* Guid, const CHAR8* Language) {
  const ProtocolInfoEntry* row = ProtocolInfoByGuid(Guid);
  if (row == nullptr) return nullptr;
  ShellInfoState* state = ShellInfoStateGet();
  constexpr UINTN kSlots = sizeof(state->Names) / sizeof(state->Names[0]);
  const CHAR8* tag = Language != nullptr ? Language : "";
  UINTN tagLength = AsciiLength(tag);
  // A package's texts never change once added: an id and a language always give the same name.
  if (tagLength < sizeof(state->Names[0].Language))
    for (auto& e : state->Names)
      if (e.Text != nullptr && e.Id == row->NameId && AsciiCompareN(e.Language, tag, sizeof(e.Language)) == 0)
        return e.Text;
  // The text is fetched before a slot is chosen, so a failed lookup evicts nothing.
  CHAR16* text = HiiStringBestLanguage(state->NamePackage, row->NameId, Language);
  if (text == nullptr) return nullptr;
  // Slots are reused in turn. A tag too long to keep does not advance NextName, so its text is
  // replaced by the very next store and long tags cannot push out the whole cache.
  auto& slot = state->Names[tagLength < sizeof(state->Names[0].Language) ? state->NextName++ % kSlots
                                                                         : state->NextName % kSlots];
  PoolFree(slot.Text);
  // Zeroing the slot also terminates the language tag, since the copy below leaves out the
  // terminator.
  slot = {};
  slot.Id = row->NameId;
  slot.Text = text;
  // A tag too long to keep is stored under no language any lookup passes, so it is never found.
  if (tagLength < sizeof(slot.Language))
    MemCopy(slot.Language, tag, tagLength);
  else
    slot.Language[0] = '\x01';
  return text;
}

// On success the pointer refers to the GUID inside the row itself. For a name registered at run
// time, that row may move at the next registration, so copy the GUID rather than keep the pointer.
EFI_STATUS ProtocolGuidByName(const CHAR16* Name, const CHAR8* Language, const EFI_GUID** GuidPointer) {
  if (GuidPointer == nullptr) return EFI_INVALID_PARAMETER;
  *GuidPointer = nullptr;
  if (Name == nullptr) return EFI_INVALID_PARAMETER;
  ShellInfoState* state = ShellInfoStateGet();
  if (ProtocolNamePackageAdd() == nullptr) return EFI_NOT_FOUND;
  // The tables are searched in a fixed order, so when a name occurs more than once, the extra
  // table wins over the main one and both win over a registered name.
  const ProtocolInfoEntry* row = FindNameIn(state, ProtocolInfoExtraTable(), ProtocolInfoExtraRows, Name, Language);
  if (row == nullptr) row = FindNameIn(state, ProtocolInfoMainTable(), ProtocolInfoTableRows, Name, Language);
  if (row == nullptr) row = FindNameIn(state, state->Registered, state->RegisteredCount, Name, Language);
  if (row == nullptr) return EFI_NOT_FOUND;
  *GuidPointer = &row->Guid;
  return EFI_SUCCESS;
}

CHAR16* ProtocolDumpByGuid(EFI_HANDLE Handle, const EFI_GUID* Guid, BOOLEAN Verbose) {
  if (Handle == nullptr || Guid == nullptr) return nullptr;
  const ProtocolInfoEntry* row = ProtocolInfoByGuid(Guid);
  // Rows added by ShellRegisterGuidName have no dumper, so a GUID can have a name and still give
  // null here.
  return row != nullptr && row->Dumper != nullptr ? row->Dumper(Handle, Verbose) : nullptr;
}

// Count is in GUIDs, not bytes: the room in Buffer on entry, the number needed or written on
// return.
EFI_STATUS ProtocolNamePairsCopy(EFI_GUID* Buffer, UINTN* Count) {
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  ShellInfoState* state = ShellInfoStateGet();
  ProtocolNamePackageAdd();
  const ProtocolInfoEntry* tables[] = {ProtocolInfoExtraTable(), ProtocolInfoMainTable(), state->Registered};
  const UINTN sizes[] = {ProtocolInfoExtraRows, ProtocolInfoTableRows, state->RegisteredCount};
  UINTN needed = 0;
  for (UINTN t = 0; t < 3; ++t)
    for (UINTN i = 0; i < sizes[t]; ++i) needed += tables[t][i].HasGuid ? 1 : 0;
  // A null Buffer gets this answer whatever *Count says, so a caller can ask for the size first.
  // Nothing is copied unless everything fits.
  if (*Count < needed || Buffer == nullptr) {
    *Count = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  UINTN n = 0;
  for (UINTN t = 0; t < 3; ++t)
    for (UINTN i = 0; i < sizes[t]; ++i)
      if (tables[t][i].HasGuid) Buffer[n++] = tables[t][i].Guid;
  *Count = n;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ShellGetGuidName(const EFI_GUID* Guid, const CHAR16** GuidName) {
  if (Guid == nullptr || GuidName == nullptr) return EFI_INVALID_PARAMETER;
  CHAR16* name = ProtocolNameByGuid(Guid, nullptr);
  // An empty name counts as no name, but it is still an allocated string and has to be freed.
  if (name == nullptr || name[0] == 0) {
    PoolFree(name);
    return EFI_NOT_FOUND;
  }
  ShellInfoState* state = ShellInfoStateGet();
  if (state->Hooks.DeferredFree != nullptr) {
    // The name is handed to the caller after this, so the hook has to free it later and not during
    // the call.
    state->Hooks.DeferredFree(name);
  } else {
    // The caller must not free the name: keep it with the state instead.
    auto** kept = static_cast<CHAR16**>(PoolResize(state->KeptCount * sizeof(CHAR16*),
                                                   (state->KeptCount + 1) * sizeof(CHAR16*), state->KeptNames));
    // The old array is still in the state at this point and stays valid, so only the new name is
    // released.
    if (kept == nullptr) {
      PoolFree(name);
      return EFI_OUT_OF_RESOURCES;
    }
    kept[state->KeptCount++] = name;
    state->KeptNames = kept;
  }
  *GuidName = name;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ShellGetGuidFromName(const CHAR16* GuidName, EFI_GUID* Guid) {
  if (GuidName == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_GUID* found = nullptr;
  EFI_STATUS status = ProtocolGuidByName(GuidName, nullptr, &found);
  if (EFI_ERROR(status)) return status;
  *Guid = *found;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ShellRegisterGuidName(const EFI_GUID* Guid, const CHAR16* GuidName) {
  if (Guid == nullptr || GuidName == nullptr) return EFI_INVALID_PARAMETER;
  // Refusing a known GUID is what lets ProtocolInfoByGuid search the built-in rows and the
  // registered ones in either order. The call also tries to add the name package, which is why
  // NamePackage can be tested next.
  if (ProtocolInfoByGuid(Guid) != nullptr) return EFI_ACCESS_DENIED;
  ShellInfoState* state = ShellInfoStateGet();
  if (state->NamePackage == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STRING_ID id = NameStringAdd(state->NamePackage, GuidName);
  if (id == 0) return EFI_OUT_OF_RESOURCES;
  // A failed growth keeps every earlier registration.
  auto* rows = static_cast<ProtocolInfoEntry*>(PoolResize(state->RegisteredCount * sizeof(ProtocolInfoEntry),
                                                          (state->RegisteredCount + 1) * sizeof(ProtocolInfoEntry),
                                                          state->Registered));
  if (rows == nullptr) return EFI_OUT_OF_RESOURCES;
  rows[state->RegisteredCount] = ProtocolInfoEntry{id, *Guid, TRUE, nullptr};
  // The resize may have moved the rows, so the state must take the new pointer before anything
  // searches them again.
  state->Registered = rows;
  ++state->RegisteredCount;
  return EFI_SUCCESS;
}

// Each pointer and count is reset after its release, so a second call finds nothing to free and
// later lookups build the package and the index again.
VOID ShellInfoStateFree(ShellInfoState* State) {
  if (State->NamePackage != nullptr) HiiRemovePackageList(State->NamePackage);
  State->NamePackage = nullptr;
  PoolFree(State->Registered);
  State->Registered = nullptr;
  State->RegisteredCount = 0;
  // These are the names ShellGetGuidName lent out when there was no DeferredFree hook; pointers to
  // them end here.
  for (UINTN i = 0; i < State->KeptCount; ++i) PoolFree(State->KeptNames[i]);
  PoolFree(State->KeptNames);
  State->KeptNames = nullptr;
  State->KeptCount = 0;
  // Only the slot array is freed, since the rows it points to belong to the built-in tables.
  PoolFree(State->BuiltInSlots);
  State->BuiltInSlots = nullptr;
  State->BuiltInSlotCount = 0;
  for (auto& e : State->Names) {
    PoolFree(e.Text);
    e = {};
  }
}
