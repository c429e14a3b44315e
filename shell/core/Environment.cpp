// Shell variables and aliases as UEFI variables under the shell's own vendor GUIDs, with an
// in-memory cache that always matches the store, and each mapping's current directory.
#include "shell/core/internal/ShellCore.h"

#include "support/uefi/UefiLib.h"

namespace {

// Vendor GUIDs of the shell's variable stores.
constexpr EFI_GUID kEnvStoreGuid = ShellEnvStoreGuid;
// Aliases live under their own GUID, so an alias and an environment variable of the same name are
// separate UEFI variables, and the enumeration loops tell them apart by comparing this GUID.
constexpr EFI_GUID kAliasStoreGuid = {0x0053d9d6, 0x2659, 0x4599, {0xa2, 0x6b, 0xef, 0x45, 0x36, 0xe6, 0x31, 0xa9}};

// Stored attributes are compared with these masks for full equality, not bit by bit. A variable
// written elsewhere with an extra bit, such as runtime access, therefore counts as different and
// goes through the delete-and-rewrite path in StoreShellVariable.
constexpr UINT32 kVolatile = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kNonVolatile = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

EFI_RUNTIME_SERVICES* Rt() { return gImage.RuntimeServices; }

// Linear search that returns the first entry whose name matches under WideCompare. The pointer is
// borrowed from the list and is good only until that entry is removed or the list is freed.
ShellVariable* CacheFind(ListLink* List, const CHAR16* Name) {
  for (ListLink* l = List->ForwardLink; l != List; l = l->ForwardLink) {
    auto* v = ListRecord<ShellVariable>(l, offsetof(ShellVariable, Link));
    if (WideCompare(v->Name, Name) == 0) return v;
  }
  return nullptr;
}

// An entry owns its Name and Value buffers. It must be unlinked before it comes here, because its
// list link is part of the memory being freed.
VOID VariableFree(ShellVariable* v) {
  PoolFree(v->Name);
  PoolFree(v->Value);
  PoolFree(v);
}

// Reads a variable into zero-filled pool memory two bytes longer than its data.
EFI_STATUS ReadVariable(const CHAR16* Name, const EFI_GUID* Guid, CHAR16** Value, UINTN* Size, UINT32* Attributes) {
  *Value = nullptr;
  UINTN size = 0;
  UINT32 attributes = 0;
  // The zero-size call only asks for the length, so EFI_BUFFER_TOO_SMALL is the expected answer
  // for a variable that has data. EFI_SUCCESS would mean there is none, which is reported as
  // EFI_NOT_FOUND.
  EFI_STATUS s = Rt()->GetVariable(const_cast<CHAR16*>(Name), Guid, &attributes, &size, nullptr);
  if (s != EFI_BUFFER_TOO_SMALL) return s == EFI_SUCCESS ? EFI_NOT_FOUND : s;
  // Whole UTF-16 text only: an odd byte count would be read past its end as text.
  if (size % sizeof(CHAR16) != 0) return EFI_VOLUME_CORRUPTED;
  // StoreShellVariable writes text without its terminator. The extra zeroed CHAR16 supplies it, so
  // "ab" is 4 bytes in the store and 6 bytes here.
  auto* buffer = static_cast<CHAR16*>(PoolAllocateZeroed(size + sizeof(CHAR16)));
  if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  // The variable can change between the two calls, so this one can still fail. The caller then
  // gets no buffer, and *Value stays null.
  s = Rt()->GetVariable(const_cast<CHAR16*>(Name), Guid, &attributes, &size, buffer);
  if (s != EFI_SUCCESS) {
    PoolFree(buffer);
    return s;
  }
  *Value = buffer;
  // This is the size of the stored data alone, without the extra terminator, so it can be handed
  // back to SetVariable unchanged.
  if (Size != nullptr) *Size = size;
  if (Attributes != nullptr) *Attributes = attributes;
  return EFI_SUCCESS;
}

// Returns a new copy that the caller frees, or null when the duplication failed. Only A to Z are
// folded; other characters keep their case. Alias names go through here on both write and lookup,
// so "LS" and "ls" reach the same variable.
CHAR16* LowerAscii(const CHAR16* Text) {
  CHAR16* copy = WideDuplicate(Text);
  for (CHAR16* p = copy; p != nullptr && *p != 0; ++p)
    if (*p >= u'A' && *p <= u'Z') *p = static_cast<CHAR16>(*p + 32);
  return copy;
}

// Hands a pool buffer to the deferred-free list, which lets the getters below return const text
// that their callers do not free. The buffer must not also be freed here.
const CHAR16* Deferred(CHAR16* Text) { return static_cast<const CHAR16*>(DeferredFreeAdd(Text)); }

}  // namespace

EFI_STATUS ShellVariableRead(const CHAR16* Name, CHAR16** Value, UINTN* Size, UINT32* Attributes) {
  return ReadVariable(Name, &kEnvStoreGuid, Value, Size, Attributes);
}

// Updates the cache alone; the store must already hold the value. ValueSize is in bytes and must
// be even and nonzero. Value is copied, so the caller keeps its own buffer.
EFI_STATUS ShellVariableCacheSet(const CHAR16* Name, const CHAR16* Value, UINTN ValueSize, UINT32 Attributes) {
  if (Name == nullptr || Value == nullptr || ValueSize == 0 || ValueSize % sizeof(CHAR16) != 0)
    return EFI_INVALID_PARAMETER;
  ShellVariable* found = CacheFind(&gShell->Environment.VariableCache, Name);
  // A loop's counter is set again and again: a value that fits where the old one was goes there.
  const auto* from = reinterpret_cast<const UINT8*>(Value);
  const auto* room0 = found != nullptr ? reinterpret_cast<const UINT8*>(found->Value) : nullptr;
  // Value may point into the cached buffer itself, and copying in place is only correct when the
  // two ranges do not overlap. An overlapping source takes the path below, which copies into a new
  // buffer before the old one is freed.
  BOOLEAN apart = found != nullptr && (from + ValueSize <= room0 || from >= room0 + found->ValueRoom);
  // Entries from ShellVariableCacheLoad have a ValueRoom of 0, because their zero-filled record
  // never sets it. Their first update thus fails this test and moves them to a buffer with a known
  // size.
  if (apart && found->ValueRoom >= ValueSize + sizeof(CHAR16)) {
    MemCopy(found->Value, Value, ValueSize);
    // The buffer may still hold a longer old value, so the end has to be written explicitly. A new
    // buffer below is zero-filled and needs no such step.
    found->Value[ValueSize / sizeof(CHAR16)] = 0;
    found->Attributes = Attributes;
    return EFI_SUCCESS;
  }
  // Room for a few more characters, so a growing counter keeps its buffer.
  UINTN room = ValueSize + 16 * sizeof(CHAR16);
  // For the value "9" with its terminator, ValueSize is 4 and room is 36 bytes. Later values of up
  // to 34 bytes, which is 16 characters and a terminator, then reuse the buffer.
  auto* value = static_cast<CHAR16*>(PoolAllocateZeroed(room));
  if (value == nullptr) return EFI_OUT_OF_RESOURCES;
  MemCopy(value, Value, ValueSize);
  if (ShellVariable* v = found) {
    // The old value goes only now that the new one is complete, so running out of memory leaves
    // the entry as it was.
    PoolFree(v->Value);
    v->Value = value;
    v->Attributes = Attributes;
    v->ValueRoom = room;
    return EFI_SUCCESS;
  }
  auto* v = static_cast<ShellVariable*>(PoolAllocateZeroed(sizeof(ShellVariable)));
  CHAR16* name = WideDuplicate(Name);
  // Both allocations are checked together, and nothing is linked until both succeed, so the list
  // never holds a half-built entry.
  if (v == nullptr || name == nullptr) {
    PoolFree(v);
    PoolFree(name);
    PoolFree(value);
    return EFI_OUT_OF_RESOURCES;
  }
  v->Name = name;
  v->Value = value;
  v->Attributes = Attributes;
  v->ValueRoom = room;
  ListInsertTail(&gShell->Environment.VariableCache, &v->Link);
  return EFI_SUCCESS;
}

// Drops the cache entry only; StoreShellVariable is what deletes from the store. Pointers to the
// entry or its text are dead after this.
EFI_STATUS ShellVariableCacheRemove(const CHAR16* Name) {
  if (Name == nullptr) return EFI_INVALID_PARAMETER;
  ShellVariable* v = CacheFind(&gShell->Environment.VariableCache, Name);
  if (v == nullptr) return EFI_NOT_FOUND;
  ListUnlink(&v->Link);
  VariableFree(v);
  return EFI_SUCCESS;
}

// Unlinks each entry before freeing it and leaves the head as a valid empty list, so the same list
// can be loaded again at once, as ShellGetEnvEx does.
VOID ShellVariableCacheFree(ListLink* List) {
  while (!ListIsEmpty(List)) {
    ListLink* l = List->ForwardLink;
    ListUnlink(l);
    VariableFree(ListRecord<ShellVariable>(l, offsetof(ShellVariable, Link)));
  }
}

// Appends the store's shell variables to List without looking for entries already there, so the
// caller passes an empty, initialised list.
EFI_STATUS ShellVariableCacheLoad(ListLink* List) {
  UINTN nameSize = 128;
  // The enumeration starts from an empty name, which the zero-filled buffer provides. From then
  // on, name and guid together are the cursor and must reach the next call unchanged.
  auto* name = static_cast<CHAR16*>(PoolAllocateZeroed(nameSize));
  if (name == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_GUID guid = {};
  EFI_STATUS result = EFI_SUCCESS;
  for (;;) {
    UINTN size = nameSize;
    EFI_STATUS s = Rt()->GetNextVariableName(&size, name, &guid);
    if (s == EFI_BUFFER_TOO_SMALL) {
      // Takes the larger of the requested size and twice the current one: from 128 bytes, a
      // request for 130 gives 256 and a request for 300 gives 300. The old name has to survive the
      // resize, since the retry continues from it.
      UINTN grown = size > nameSize * 2 ? size : nameSize * 2;
      auto* bigger = static_cast<CHAR16*>(PoolResize(nameSize, grown, name));
      if (bigger == nullptr) {
        result = EFI_OUT_OF_RESOURCES;
        break;
      }
      name = bigger;
      nameSize = grown;
      continue;
    }
    if (s != EFI_SUCCESS) break;  // EFI_NOT_FOUND: the end
    if (!(guid == kEnvStoreGuid)) continue;
    CHAR16* value = nullptr;
    UINTN valueSize = 0;
    UINT32 attributes = 0;
    // A variable that cannot be read, for instance one with an odd byte count, is left out, and
    // the enumeration goes on with the next.
    if (ReadVariable(name, &kEnvStoreGuid, &value, &valueSize, &attributes) != EFI_SUCCESS) continue;
    auto* v = static_cast<ShellVariable*>(PoolAllocateZeroed(sizeof(ShellVariable)));
    CHAR16* copy = WideDuplicate(name);
    if (v == nullptr || copy == nullptr) {
      PoolFree(v);
      PoolFree(copy);
      PoolFree(value);
      // A failure here empties the list, so the entries gathered so far are not mistaken for the
      // whole store.
      ShellVariableCacheFree(List);
      result = EFI_OUT_OF_RESOURCES;
      break;
    }
    v->Name = copy;
    v->Value = value;
    v->Attributes = attributes;
    ListInsertTail(List, &v->Link);
  }
  PoolFree(name);
  return result;
}

EFI_STATUS ShellVariableIsVolatile(const CHAR16* Name, BOOLEAN* IsVolatile) {
  UINT32 attributes = 0;
  UINTN size = 0;
  // Only the attributes are wanted, so no buffer is given and EFI_BUFFER_TOO_SMALL counts as
  // success below. A variable that does not exist is reported as volatile.
  EFI_STATUS s = Rt()->GetVariable(const_cast<CHAR16*>(Name), &kEnvStoreGuid, &attributes, &size, nullptr);
  if (s == EFI_NOT_FOUND) {
    *IsVolatile = TRUE;
    return EFI_SUCCESS;
  }
  if (s != EFI_BUFFER_TOO_SMALL && s != EFI_SUCCESS) return s;
  *IsVolatile = (attributes & EFI_VARIABLE_NON_VOLATILE) == 0;
  return EFI_SUCCESS;
}

// Single path by which shell variables are written or deleted: the store changes first and the
// cache follows. A null or empty Value deletes. It does not check for read-only names, which is
// how ShellSetCurDir can set cwd.
EFI_STATUS StoreShellVariable(const CHAR16* Name, const CHAR16* Value, BOOLEAN Volatile) {
  CHAR16* name = const_cast<CHAR16*>(Name);
  if (Value == nullptr || *Value == 0) {
    EFI_STATUS s = Rt()->SetVariable(name, &kEnvStoreGuid, 0, 0, nullptr);
    // The cache entry goes only after the store has dropped the variable, so a refused delete
    // leaves both in place.
    if (s == EFI_SUCCESS) ShellVariableCacheRemove(Name);
    return s;
  }
  UINT32 attributes = Volatile ? kVolatile : kNonVolatile;
  // The terminator is not stored: "12" takes 4 bytes in the store, while the cache below is given
  // 6 so that its copy ends properly.
  UINTN size = WideLength(Value) * sizeof(CHAR16);
  // The cache matches the store: the same value with the same attributes is already there.
  ShellVariable* cached = CacheFind(&gShell->Environment.VariableCache, Name);
  if (cached != nullptr && cached->Attributes == attributes && WideCompare(cached->Value, Value) == 0) return EFI_SUCCESS;
  // Replace in place; only a change of attributes needs the old variable gone first, and a
  // failed store puts the old value back, so a failure never loses what was there.
  // The old value is read only when it may have to be put back.
  CHAR16* old = nullptr;
  UINTN oldSize = 0;
  UINT32 oldAttributes = 0;
  // A cached variable with these attributes is stored with them: a new value simply replaces it.
  EFI_STATUS probe = cached != nullptr && cached->Attributes == attributes
                         ? EFI_NOT_FOUND
                         : Rt()->GetVariable(name, &kEnvStoreGuid, &oldAttributes, &oldSize, nullptr);
  BOOLEAN hadOld = FALSE;
  // The probe sees only attributes and size. The old data is fetched just when the attributes
  // differ, because firmware does not accept a new value under changed attributes while the
  // variable exists.
  if ((probe == EFI_BUFFER_TOO_SMALL || probe == EFI_SUCCESS) && oldAttributes != attributes) {
    oldSize = 0;
    hadOld = ReadVariable(Name, &kEnvStoreGuid, &old, &oldSize, &oldAttributes) == EFI_SUCCESS;
  }
  BOOLEAN deleted = FALSE;
  // Deletion requires a copy of the old value in hand, since the restore below has nothing else to
  // write back.
  if (hadOld && oldAttributes != attributes) deleted = Rt()->SetVariable(name, &kEnvStoreGuid, 0, 0, nullptr) == EFI_SUCCESS;
  EFI_STATUS s = Rt()->SetVariable(name, &kEnvStoreGuid, attributes, size, const_cast<CHAR16*>(Value));
  if (s != EFI_SUCCESS) {
    if (deleted) Rt()->SetVariable(name, &kEnvStoreGuid, oldAttributes, oldSize, old);
    PoolFree(old);
    return s;
  }
  PoolFree(old);
  EFI_STATUS c = ShellVariableCacheSet(Name, Value, size + sizeof(CHAR16), attributes);
  // A cache that cannot follow must not answer with a stale value.
  if (c != EFI_SUCCESS) ShellVariableCacheRemove(Name);
  return EFI_SUCCESS;
}

namespace {

// The store's shell variables now, for comparing against a wanted set.
BOOLEAN SameVariable(ListLink* List, const ShellVariable* Wanted) {
  // Attributes count as well as text, so a volatile and a non-volatile variable with equal values
  // are different and the wanted one gets written.
  ShellVariable* v = CacheFind(List, Wanted->Name);
  return v != nullptr && v->Attributes == Wanted->Attributes && WideCompare(v->Value, Wanted->Value) == 0;
}

// Makes the store hold List: what is not in it goes (non-volatile ones only when Everything),
// what differs is written. Unchanged variables are not touched, so a reset in the middle
// loses nothing that stays.
EFI_STATUS ReplaceVariables(ListLink* List, BOOLEAN Everything) {
  // A private snapshot of the store, separate from the shell's cache. StoreShellVariable adds and
  // removes cache entries during both loops, and walking the cache itself would follow links that
  // are being freed.
  ListLink now;
  ListInitHead(&now);
  EFI_STATUS result = ShellVariableCacheLoad(&now);
  for (ListLink* l = now.ForwardLink; l != &now; l = l->ForwardLink) {
    auto* v = ListRecord<ShellVariable>(l, offsetof(ShellVariable, Link));
    if (CacheFind(List, v->Name) != nullptr) continue;
    if (!Everything && (v->Attributes & EFI_VARIABLE_NON_VOLATILE)) continue;
    // A null value means delete, so the volatile flag has no effect here. A failure is remembered
    // and the loop carries on; the last error is the one returned.
    if (EFI_STATUS s = StoreShellVariable(v->Name, nullptr, TRUE); s != EFI_SUCCESS) result = s;
  }
  for (ListLink* l = List->ForwardLink; l != List; l = l->ForwardLink) {
    auto* v = ListRecord<ShellVariable>(l, offsetof(ShellVariable, Link));
    if (SameVariable(&now, v)) continue;
    EFI_STATUS s = StoreShellVariable(v->Name, v->Value, (v->Attributes & EFI_VARIABLE_NON_VOLATILE) == 0);
    if (s != EFI_SUCCESS) result = s;
  }
  ShellVariableCacheFree(&now);
  return result;
}

}  // namespace

// Non-volatile variables missing from List are deleted too, unlike in
// ShellVariablesFromEnvironment. List is only read and still belongs to the caller.
EFI_STATUS ShellVariablesReplaceAll(ListLink* List) { return ReplaceVariables(List, TRUE); }

// Takes a null-terminated array of "name=value" strings. It builds a temporary list from copies
// and lets ReplaceVariables bring the store into line, so the caller's strings are not modified.
EFI_STATUS ShellVariablesFromEnvironment(CHAR16* const* Environment) {
  if (Environment == nullptr) return EFI_INVALID_PARAMETER;
  // Every entry is checked before anything changes: one without "=" (or without a name) is refused.
  for (CHAR16* const* e = Environment; *e != nullptr; ++e) {
    const CHAR16* eq = *e;
    while (*eq != 0 && *eq != u'=') ++eq;
    if (*eq != u'=' || eq == *e) return EFI_INVALID_PARAMETER;
  }
  ListLink list;
  ListInitHead(&list);
  EFI_STATUS s = EFI_SUCCESS;
  for (CHAR16* const* e = Environment; *e != nullptr && s == EFI_SUCCESS; ++e) {
    auto* v = static_cast<ShellVariable*>(PoolAllocateZeroed(sizeof(ShellVariable)));
    CHAR16* name = WideDuplicate(*e);
    if (v == nullptr || name == nullptr) {
      PoolFree(v);
      PoolFree(name);
      s = EFI_OUT_OF_RESOURCES;
      break;
    }
    // Splits at the first "=", which the check above has proved to be there. "a=b=c" becomes the
    // name "a" and the value "b=c", with the name cut off inside its own copy.
    CHAR16* eq = name;
    while (*eq != u'=') ++eq;
    *eq = 0;
    v->Name = name;
    v->Value = WideDuplicate(eq + 1);
    v->Attributes = kVolatile;
    // The entry is linked before its value is checked, so that the list cleanup at the end also
    // frees an entry whose value could not be duplicated.
    ListInsertTail(&list, &v->Link);
    if (v->Value == nullptr) s = EFI_OUT_OF_RESOURCES;
  }
  // Non-volatile variables stay where they are: the environment only replaces volatile ones.
  if (s == EFI_SUCCESS) s = ReplaceVariables(&list, FALSE);
  ShellVariableCacheFree(&list);
  return s;
}

// A null Name returns the names of all cached variables, each with its terminator, followed by one
// more zero; Attributes is then left alone. Otherwise the cache answers first and the store is
// asked only on a miss.
const CHAR16* EFIAPI ShellGetEnvEx(const CHAR16* Name, UINT32* Attributes) {
  if (Name == nullptr) {
    // Starts at 1 for the closing zero. For the names "a" and "path" the sum is 1 + 2 + 5 = 8
    // characters. With an empty cache the result is just that one zero.
    UINTN chars = 1;
    for (ListLink* l = gShell->Environment.VariableCache.ForwardLink; l != &gShell->Environment.VariableCache;
         l = l->ForwardLink)
      chars += WideLength(ListRecord<ShellVariable>(l, offsetof(ShellVariable, Link))->Name) + 1;
    auto* list = static_cast<CHAR16*>(PoolAllocateZeroed(chars * sizeof(CHAR16)));
    if (list == nullptr) return nullptr;
    CHAR16* w = list;
    for (ListLink* l = gShell->Environment.VariableCache.ForwardLink; l != &gShell->Environment.VariableCache;
         l = l->ForwardLink) {
      const CHAR16* n = ListRecord<ShellVariable>(l, offsetof(ShellVariable, Link))->Name;
      UINTN len = WideLength(n);
      MemCopy(w, n, len * sizeof(CHAR16));
      // Steps over the terminator, which is already zero from the allocation.
      w += len + 1;
    }
    return Deferred(list);
  }
  if (ShellVariable* v = CacheFind(&gShell->Environment.VariableCache, Name)) {
    if (Attributes != nullptr) *Attributes = v->Attributes;
    // The caller gets a copy, because a later set may overwrite the cached buffer in place or free
    // it.
    return Deferred(WideDuplicate(v->Value));
  }
  CHAR16* value = nullptr;
  UINT32 attributes = 0;
  if (ReadVariable(Name, &kEnvStoreGuid, &value, nullptr, &attributes) != EFI_SUCCESS) return nullptr;
  // Someone wrote the store behind the shell's back: take the whole store again.
  ShellVariableCacheFree(&gShell->Environment.VariableCache);
  ShellVariableCacheLoad(&gShell->Environment.VariableCache);
  if (Attributes != nullptr) *Attributes = attributes;
  // The value read directly is returned, so the answer does not depend on whether the reload
  // succeeded.
  return Deferred(value);
}

const CHAR16* EFIAPI ShellGetEnv(const CHAR16* Name) { return ShellGetEnvEx(Name, nullptr); }

// Public entry that guards names before StoreShellVariable. The read-only names are matched
// without regard to case, so "CWD" is refused as well as "cwd".
EFI_STATUS EFIAPI ShellSetEnv(const CHAR16* Name, const CHAR16* Value, BOOLEAN Volatile) {
  if (Name == nullptr || *Name == 0) return EFI_INVALID_PARAMETER;
  static constexpr const CHAR16* kReadOnly[] = {u"cwd", u"Lasterror", u"profiles", u"uefishellsupport",
                                                u"uefishellversion", u"uefiversion"};
  for (const CHAR16* r : kReadOnly)
    if (TextEqualNoCase(Name, r)) return EFI_INVALID_PARAMETER;
  // nonesting can be set only when the shell was started with the StartupNoNest bit.
  if (TextEqualNoCase(Name, u"nonesting") && (gShell->Startup.StartupBits & StartupNoNest) == 0)
    return EFI_INVALID_PARAMETER;
  return StoreShellVariable(Name, Value, Volatile);
}

// A null Alias returns the list of names; otherwise the result is the command the alias stands
// for, or null if there is none. Volatile is optional and is written only when the alias is found.
const CHAR16* EFIAPI ShellGetAlias(const CHAR16* Alias, BOOLEAN* Volatile) {
  if (Alias == nullptr) {
    // Every alias name followed by ";".
    CHAR16* list = nullptr;
    UINTN capacity = 0;
    UINTN nameSize = 256;
    auto* name = static_cast<CHAR16*>(PoolAllocateZeroed(nameSize));
    EFI_GUID guid = {};
    while (name != nullptr) {
      UINTN size = nameSize;
      EFI_STATUS s = Rt()->GetNextVariableName(&size, name, &guid);
      if (s == EFI_BUFFER_TOO_SMALL) {
        // Doubles the requested size rather than taking it exactly, which leaves space for longer
        // names later. If the resize fails, the loop ends and the names collected so far are
        // returned.
        auto* bigger = static_cast<CHAR16*>(PoolResize(nameSize, size * 2, name));
        if (bigger == nullptr) break;
        name = bigger;
        nameSize = size * 2;
        continue;
      }
      if (s != EFI_SUCCESS) break;
      if (guid == kAliasStoreGuid) {
        AppendStringGrow(&list, &capacity, name, 0);
        AppendStringGrow(&list, &capacity, u";", 0);
      }
    }
    PoolFree(name);
    return Deferred(list);
  }
  CHAR16* lower = LowerAscii(Alias);
  if (lower == nullptr) return nullptr;
  CHAR16* value = nullptr;
  UINT32 attributes = 0;
  EFI_STATUS s = ReadVariable(lower, &kAliasStoreGuid, &value, nullptr, &attributes);
  PoolFree(lower);
  if (s != EFI_SUCCESS) return nullptr;
  if (Volatile != nullptr) *Volatile = (attributes & EFI_VARIABLE_NON_VOLATILE) == 0;
  return Deferred(value);
}

// The parameters change roles. With an Alias, Command is the text stored under it: "copy -r" and
// "CPR" store "copy -r" as "cpr". With a null Alias, Command names the alias to delete.
EFI_STATUS AliasVariableSet(const CHAR16* Command, const CHAR16* Alias, BOOLEAN Volatile) {
  CHAR16* lower = LowerAscii(Alias != nullptr ? Alias : Command);
  if (lower == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS s = Alias == nullptr ? Rt()->SetVariable(lower, &kAliasStoreGuid, 0, 0, nullptr)
                                  : Rt()->SetVariable(lower, &kAliasStoreGuid, Volatile ? kVolatile : kNonVolatile,
                                                      WideSizeBytes(Command), const_cast<CHAR16*>(Command));
  PoolFree(lower);
  return s;
}

EFI_STATUS EFIAPI ShellSetAlias(const CHAR16* Command, const CHAR16* Alias, BOOLEAN Replace, BOOLEAN Volatile) {
  const CHAR16* target = Alias != nullptr ? Alias : Command;
  // Known aliases can be neither redefined nor deleted. Because Command is the name in a delete,
  // the check uses whichever parameter names the alias.
  if (target != nullptr && IsKnownAlias(target)) return EFI_ACCESS_DENIED;
  if (Command == nullptr || *Command == 0) return EFI_INVALID_PARAMETER;
  // Replace guards the alias being set, as the UEFI Shell specification means it.
  if (Alias != nullptr && !Replace && ShellGetAlias(Alias, nullptr) != nullptr) return EFI_ACCESS_DENIED;
  return AliasVariableSet(Command, Alias, Volatile);
}

// Without a mapping name the answer is the cwd variable, which ShellSetCurDir keeps for the
// current mapping. With a name, the text is put together from that mapping's own entry.
const CHAR16* EFIAPI ShellGetCurDir(const CHAR16* FileSystemMapping) {
  if (ListIsEmpty(&gShell->Mappings.MappingList)) return nullptr;
  if (FileSystemMapping == nullptr) return ShellGetEnv(u"cwd");
  MappingEntry* m = FindMapping(FileSystemMapping);
  if (m == nullptr) return nullptr;
  CHAR16* text = nullptr;
  UINTN capacity = 0;
  // "FS0:" at the root, "FS0:\\efi" below it.
  AppendStringGrow(&text, &capacity, m->Name, 0);
  if (m->CurrentDirectory != nullptr) AppendStringGrow(&text, &capacity, m->CurrentDirectory, 0);
  return Deferred(text);
}

namespace {

// Sets the mapping's directory to Dir (a path below its root), without a trailing '\'.
EFI_STATUS MappingDirectorySet(MappingEntry* m, const CHAR16* Dir) {
  // The stored form begins with a backslash and never ends with one, with the root as the empty
  // string: "efi\\boot\\" becomes "\\efi\\boot" and "\\" becomes "". Name and directory can then
  // simply be joined, as in "FS0:\\efi".
  CHAR16* text = nullptr;
  UINTN capacity = 0;
  if (*Dir != 0 && *Dir != u'\\') AppendStringGrow(&text, &capacity, u"\\", 0);
  AppendStringGrow(&text, &capacity, Dir, 0);
  // No text is an allocation failure only if Dir had characters to append. An empty Dir means the
  // root and gets an empty string of its own.
  if (text == nullptr) {
    if (*Dir != 0) return EFI_OUT_OF_RESOURCES;
    text = WideDuplicate(u"");
    if (text == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  UINTN n = WideLength(text);
  while (n > 0 && text[n - 1] == u'\\') text[--n] = 0;
  // The old directory is released only once the new text is ready, so the failure returns above
  // leave the mapping unchanged.
  PoolFree(m->CurrentDirectory);
  m->CurrentDirectory = text;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI ShellSetCurDir(const CHAR16* FileSystem, const CHAR16* Dir) {
  if (Dir == nullptr) return EFI_INVALID_PARAMETER;
  if (ListIsEmpty(&gShell->Mappings.MappingList)) return EFI_NOT_FOUND;
  // Works on a copy because the path is normalised in place and is briefly cut after the colon
  // below.
  CHAR16* copy = WideDuplicate(Dir);
  if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
  NormalizePath(copy);
  EFI_STATUS s = EFI_SUCCESS;
  MappingEntry* m = nullptr;
  CHAR16* colon = copy;
  while (*colon != 0 && *colon != u':') ++colon;
  if (FileSystem == nullptr) {
    if (*colon == u':') {
      CHAR16 after = colon[1];
      // Cuts the copy just after the colon for the lookup, then restores it. With "FS1:\\efi",
      // FindMapping sees "FS1:" and MappingDirectorySet later gets "\\efi".
      colon[1] = 0;
      m = FindMapping(copy);
      colon[1] = after;
      if (m == nullptr) {
        s = EFI_NOT_FOUND;
        goto Exit;
      }
      gShell->Mappings.CurrentMapping = m;
      // "FS1:" alone keeps FS1:'s own directory.
      if (colon[1] != 0) s = MappingDirectorySet(m, colon + 1);
    } else {
      m = gShell->Mappings.CurrentMapping;
      if (m == nullptr) {
        s = EFI_NOT_FOUND;
        goto Exit;
      }
      s = MappingDirectorySet(m, copy);
    }
  } else {
    // The mapping is already given by FileSystem, so a Dir that carries its own mapping prefix is
    // refused.
    if (*colon == u':') {
      s = EFI_INVALID_PARAMETER;
      goto Exit;
    }
    m = FindMapping(FileSystem);
    if (m == nullptr) {
      s = EFI_INVALID_PARAMETER;
      goto Exit;
    }
    s = MappingDirectorySet(m, copy);
  }
  // The cwd variable follows the current mapping only; changing another mapping's directory leaves
  // it alone. It is stored directly, since ShellSetEnv refuses cwd, and as volatile, so it does
  // not outlive a reset.
  if (s == EFI_SUCCESS && m == gShell->Mappings.CurrentMapping) {
    CHAR16* cwd = nullptr;
    UINTN capacity = 0;
    AppendStringGrow(&cwd, &capacity, m->Name, 0);
    if (m->CurrentDirectory != nullptr) AppendStringGrow(&cwd, &capacity, m->CurrentDirectory, 0);
    s = cwd != nullptr ? StoreShellVariable(u"cwd", cwd, TRUE) : EFI_OUT_OF_RESOURCES;
    PoolFree(cwd);
  }
Exit:
  PoolFree(copy);
  return s;
}

VOID EFIAPI ShellEnablePageBreak() { gShell->Environment.PageBreak = TRUE; }
VOID EFIAPI ShellDisablePageBreak() { gShell->Environment.PageBreak = FALSE; }
BOOLEAN EFIAPI ShellGetPageBreak() { return gShell->Environment.PageBreak; }
BOOLEAN EFIAPI ShellBatchIsActive() { return ActiveScript() != nullptr; }
BOOLEAN EFIAPI ShellIsRootShell() { return gShell->RootShell; }
