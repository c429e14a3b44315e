// A driver's table of names per language, as its component-name protocols serve them.
#include "support/base/Memory.h"
#include "support/base/String.h"
#include "support/uefi/UefiLib.h"

namespace {

// The first Length characters of A and B are equal (neither ends before them).
bool SamePrefix(const CHAR8* A, const CHAR8* B, UINTN Length) {
  // Testing A[i] for zero after the equality test stops the loop where both texts end together, so
  // neither is read past its terminator. A Length of 0 answers true.
  for (UINTN i = 0; i < Length; ++i)
    if (A[i] != B[i] || A[i] == 0) return false;
  return true;
}

UINTN CodeLength(const CHAR8* Code) {
  UINTN n = 0;
  while (Code[n] != 0 && Code[n] != ';') ++n;
  return n;
}

// Calls Visit(code, length) for each non-empty ";"-separated code until it answers true.
template <class F>
bool AnyCode(const CHAR8* List, F&& Visit) {
  for (const CHAR8* code = List; *code != 0;) {
    // Separators are stepped over here, so ";;en" visits just "en". A zero-length code must not
    // reach Visit, because SamePrefix accepts it for any language.
    if (*code == ';') {
      ++code;
      continue;
    }
    UINTN n = CodeLength(code);
    if (Visit(code, n)) return true;
    // This lands on a ";" or on the terminator, which the loop then handles.
    code += n;
  }
  return false;
}

// Calls Visit(code) for each whole three-letter code until it answers true.
template <class F>
bool AnyIsoCode(const CHAR8* List, F&& Visit) {
  for (const CHAR8* code = List; *code != 0;) {
    UINTN n = 0;
    while (n < 3 && code[n] != 0) ++n;
    // A tail shorter than three characters is passed over: "engfr" visits "eng" and skips "fr".
    if (n == 3 && Visit(code)) return true;
    code += n;
  }
  return false;
}

// An entry serves the language when one of its codes begins the language ("en" serves "en-US").
bool EntryServes(const ComponentNameEntry& Entry, const CHAR8* Language) {
  // The match runs one way: "en-US" does not serve "en", since '-' is compared with the
  // terminator.
  return AnyCode(Entry.Language, [&](const CHAR8* code, UINTN n) { return SamePrefix(code, Language, n); });
}

UINTN EntryCount(const ComponentNameEntry* Table) {
  UINTN n = 0;
  if (Table != nullptr)
    while (Table[n].Language != nullptr) ++n;
  return n;
}

}  // namespace

EFI_STATUS ComponentNameTableAdd(const CHAR8* Language, const CHAR8* SupportedLanguages, ComponentNameEntry** Table,
                                 const CHAR16* Name, BOOLEAN Iso639) {
  if (Language == nullptr || SupportedLanguages == nullptr || Table == nullptr || Name == nullptr)
    return EFI_INVALID_PARAMETER;

  // With Iso639 the first three characters of Language decide. Otherwise a supported tag need only
  // begin Language, so "en" in the list admits "en-US".
  bool supported =
      Iso639 ? AnyIsoCode(SupportedLanguages, [&](const CHAR8* code) { return SamePrefix(code, Language, 3); })
             : AnyCode(SupportedLanguages, [&](const CHAR8* tag, UINTN n) { return SamePrefix(tag, Language, n); });
  if (!supported) return EFI_UNSUPPORTED;

  ComponentNameEntry* old = *Table;
  UINTN count = EntryCount(old);
  // An "en" entry already in the table blocks adding "en-US", while an "en-US" entry does not
  // block "en".
  for (UINTN i = 0; i < count; ++i)
    if (EntryServes(old[i], Language)) return EFI_ALREADY_STARTED;

  // Two places beyond the old entries: one for the new entry, one for the null terminator. A table
  // of 2 entries is rebuilt with 4 places.
  auto* table = static_cast<ComponentNameEntry*>(PoolAllocate((count + 2) * sizeof(ComponentNameEntry)));
  auto* language = static_cast<CHAR8*>(PoolDuplicate(AsciiSizeBytes(Language), Language));
  auto* name = static_cast<CHAR16*>(PoolDuplicate(WideSizeBytes(Name), Name));
  // The three allocations are checked together before anything is published, so on failure *Table
  // and its entries stay as they were.
  if (table == nullptr || language == nullptr || name == nullptr) {
    PoolFree(table);
    PoolFree(language);
    PoolFree(name);
    return EFI_OUT_OF_RESOURCES;
  }
  // Entries are copied as pointers, so the new table takes over the old strings.
  if (count != 0) MemCopy(table, old, count * sizeof(ComponentNameEntry));
  table[count] = ComponentNameEntry{language, name};
  table[count + 1] = ComponentNameEntry{nullptr, nullptr};
  // Just the old array goes; freeing its strings too would leave the new table dangling. Other
  // copies of the old table pointer are stale from here on.
  PoolFree(old);
  *Table = table;
  return EFI_SUCCESS;
}

EFI_STATUS ComponentNameTableLookup(const CHAR8* Language, const CHAR8* SupportedLanguages,
                                    const ComponentNameEntry* Table, CHAR16** Name, BOOLEAN Iso639) {
  if (Language == nullptr || SupportedLanguages == nullptr || Name == nullptr) return EFI_INVALID_PARAMETER;

  UINTN languageLength = AsciiLength(Language);
  // Stricter than adding: without Iso639 the supported tag must equal Language in full, so "en" in
  // the list does not admit "en-US" here.
  bool supported =
      Iso639 ? AnyIsoCode(SupportedLanguages, [&](const CHAR8* code) { return SamePrefix(code, Language, 3); })
             : AnyCode(SupportedLanguages,
                       [&](const CHAR8* tag, UINTN n) { return n == languageLength && SamePrefix(tag, Language, n); });
  if (!supported || Table == nullptr) return EFI_UNSUPPORTED;

  for (const ComponentNameEntry* entry = Table; entry->Language != nullptr; ++entry) {
    // The first serving entry in table order wins. The caller gets the table's own string, not a
    // copy, so it lasts until the table is freed.
    if (EntryServes(*entry, Language)) {
      *Name = entry->Name;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

// Every string and the array must come from the pool, as ComponentNameTableAdd makes them; a
// statically initialised table must not be passed. The strings go first because the loop still
// reads the array to find them.
EFI_STATUS ComponentNameTableFree(ComponentNameEntry* Table) {
  if (Table == nullptr) return EFI_SUCCESS;
  for (ComponentNameEntry* entry = Table; entry->Language != nullptr; ++entry) {
    PoolFree(entry->Language);
    PoolFree(entry->Name);
  }
  PoolFree(Table);
  return EFI_SUCCESS;
}
