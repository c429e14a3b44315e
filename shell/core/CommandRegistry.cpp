// The built-in command name space: commands and aliases kept in case-insensitive name order,
// plus the dynamic commands other images offer.
#include "shell/core/internal/ShellCore.h"

#include "shell/core/library/Typed.h"
#include "support/uefi/UefiLib.h"

namespace {
CHAR16 FoldAsciiUpper(CHAR16 C) { return (C >= u'a' && C <= u'z') ? static_cast<CHAR16>(C - 32) : C; }
}  // namespace

// ASCII text is settled without the collation call, which most comparisons (command lookups)
// would otherwise pay: two ASCII characters that differ after folding, or both ends reached.
BOOLEAN TextEqualNoCase(const CHAR16* A, const CHAR16* B) {
  if (A != nullptr && B != nullptr) {
    UINTN i = 0;
    for (; A[i] < 0x80 && B[i] < 0x80; ++i) {
      if (FoldAsciiUpper(A[i]) != FoldAsciiUpper(B[i])) return FALSE;
      if (A[i] == 0) return TRUE;
    }
  }
  return ShellLibCompareNoCase(A, B) == 0;
}

EFI_STATUS EnsureUnicodeCollation() {
  if (gShell->Collation != nullptr) return EFI_SUCCESS;
  gShell->Collation = ProtocolFind<EFI_UNICODE_COLLATION_PROTOCOL>();
  gShellLib.Collation = gShell->Collation;
  return gShell->Collation != nullptr ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_HII_HANDLE CommandSetHii(CommandSetId Id) { return Id < CommandSetCount ? gShell->Registry.SetHii[Id] : nullptr; }

namespace {

UINTN IndexBucket(const CHAR16* Name) { return Name[0] < 0x80 ? FoldAsciiUpper(Name[0]) : 128; }

VOID CommandIndexDrop() {
  PoolFree(gShell->Registry.CommandIndex);
  gShell->Registry.CommandIndex = nullptr;
  gShell->Registry.CommandIndexValid = FALSE;
  gShell->Registry.CommandHash = nullptr;
}

// The folded name's hash; FALSE in *Ascii (and no hash) for a name beyond ASCII.
UINTN NameHash(const CHAR16* Name, BOOLEAN* Ascii) {
  UINT32 h = 2166136261u;
  for (; *Name != 0; ++Name) {
    if (*Name >= 0x80) {
      *Ascii = FALSE;
      return 0;
    }
    h = (h ^ FoldAsciiUpper(*Name)) * 16777619u;
  }
  *Ascii = TRUE;
  return h;
}

// Two ASCII names equal without regard to case.
BOOLEAN SameFoldedName(const CHAR16* A, const CHAR16* B) {
  for (;; ++A, ++B) {
    if (FoldAsciiUpper(*A) != FoldAsciiUpper(*B)) return FALSE;
    if (*A == 0) return TRUE;
  }
}

// Groups the entries by folded first character, in registry order within a group.
BOOLEAN CommandIndexBuild() {
  ShellState* s = gShell;
  UINTN count = 0;
  UINTN sizes[129] = {};
  for (ListLink* l = s->Registry.CommandRegistry.ForwardLink; l != &s->Registry.CommandRegistry;
       l = l->ForwardLink, ++count)
    ++sizes[IndexBucket(ListRecord<CommandRegistryEntry>(l, offsetof(CommandRegistryEntry, Link))->Name)];
  if (count == 0 || count > 0xFFFF) return FALSE;
  UINTN slots = 1;
  while (!s->Registry.Registering && slots < 2 * count) slots <<= 1;
  auto* index = static_cast<CommandRegistryEntry**>(PoolAllocateZeroed((count + slots) * sizeof(CommandRegistryEntry*)));
  if (index == nullptr) return FALSE;
  UINTN fill[129];
  UINTN at = 0;
  for (UINTN b = 0; b < 129; ++b) {
    s->Registry.CommandIndexStart[b] = static_cast<UINT16>(at);
    fill[b] = at;
    at += sizes[b];
  }
  s->Registry.CommandIndexStart[129] = static_cast<UINT16>(at);
  for (ListLink* l = s->Registry.CommandRegistry.ForwardLink; l != &s->Registry.CommandRegistry; l = l->ForwardLink) {
    auto* e = ListRecord<CommandRegistryEntry>(l, offsetof(CommandRegistryEntry, Link));
    index[fill[IndexBucket(e->Name)]++] = e;
  }
  // Names are unique; should two fold alike, the first in registry order is the one found, as
  // in its group.
  CommandRegistryEntry** hash = s->Registry.Registering ? nullptr : index + count;
  BOOLEAN ascii = hash != nullptr;
  for (ListLink* l = s->Registry.CommandRegistry.ForwardLink; l != &s->Registry.CommandRegistry && ascii;
       l = l->ForwardLink) {
    auto* e = ListRecord<CommandRegistryEntry>(l, offsetof(CommandRegistryEntry, Link));
    UINTN i = NameHash(e->Name, &ascii) & (slots - 1);
    while (ascii && hash[i] != nullptr && !SameFoldedName(hash[i]->Name, e->Name)) i = (i + 1) & (slots - 1);
    if (ascii && hash[i] == nullptr) hash[i] = e;
  }
  s->Registry.CommandHash = hash;
  s->Registry.CommandHashMask = slots - 1;
  s->Registry.CommandNamesAscii = ascii;
  s->Registry.CommandIndex = index;
  s->Registry.CommandIndexValid = TRUE;
  return TRUE;
}

CommandRegistryEntry* FindInBucket(UINTN Bucket, const CHAR16* Name) {
  for (UINTN i = gShell->Registry.CommandIndexStart[Bucket]; i < gShell->Registry.CommandIndexStart[Bucket + 1]; ++i)
    if (TextEqualNoCase(gShell->Registry.CommandIndex[i]->Name, Name)) return gShell->Registry.CommandIndex[i];
  return nullptr;
}

}  // namespace

// An ASCII word among ASCII names is found by its hash. Otherwise names are unique, so only the
// group of the first character (and the non-ASCII group, which the collation may still match)
// needs a look.
CommandRegistryEntry* FindCommand(const CHAR16* Name) {
  const RegistryState& r = gShell->Registry;
  if (r.CommandIndexValid && r.CommandHash == nullptr && !r.Registering) CommandIndexDrop();
  if (Name != nullptr && Name[0] < 0x80 && (r.CommandIndexValid || CommandIndexBuild())) {
    BOOLEAN ascii = FALSE;
    UINTN h = NameHash(Name, &ascii);
    if (ascii && r.CommandHash != nullptr && r.CommandNamesAscii) {
      for (UINTN i = h & r.CommandHashMask; r.CommandHash[i] != nullptr; i = (i + 1) & r.CommandHashMask)
        if (SameFoldedName(r.CommandHash[i]->Name, Name)) return r.CommandHash[i];
      return nullptr;
    }
    if (CommandRegistryEntry* e = FindInBucket(FoldAsciiUpper(Name[0]), Name)) return e;
    return FindInBucket(128, Name);
  }
  for (ListLink* l = gShell->Registry.CommandRegistry.ForwardLink; l != &gShell->Registry.CommandRegistry;
       l = l->ForwardLink) {
    auto* e = ListRecord<CommandRegistryEntry>(l, offsetof(CommandRegistryEntry, Link));
    if (TextEqualNoCase(e->Name, Name)) return e;
  }
  return nullptr;
}

EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL* LookupDynamicCommand(const CHAR16* Name) {
  EFI_HANDLE* handles = HandlesWithProtocol(&ProtocolGuid<EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL>);
  EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL* found = nullptr;
  for (EFI_HANDLE* h = handles; h != nullptr && *h != nullptr && found == nullptr; ++h) {
    auto* cmd = ShellHandleProtocol<EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL>(*h);
    if (cmd == nullptr) continue;
    if (cmd->CommandName != nullptr && TextEqualNoCase(cmd->CommandName, Name)) found = cmd;
  }
  PoolFree(handles);
  return found;
}

BOOLEAN ForEachCommandName(CommandNameVisitor Visit, VOID* Context) {
  for (ListLink* l = gShell->Registry.CommandRegistry.ForwardLink; l != &gShell->Registry.CommandRegistry;
       l = l->ForwardLink)
    if (!Visit(ListRecord<CommandRegistryEntry>(l, offsetof(CommandRegistryEntry, Link))->Name, Context)) return FALSE;
  EFI_HANDLE* handles = HandlesWithProtocol(&ProtocolGuid<EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL>);
  BOOLEAN whole = TRUE;
  for (EFI_HANDLE* h = handles; h != nullptr && *h != nullptr && whole; ++h) {
    auto* cmd = ShellHandleProtocol<EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL>(*h);
    if (cmd != nullptr && cmd->CommandName != nullptr) whole = Visit(cmd->CommandName, Context);
  }
  PoolFree(handles);
  return whole;
}

BOOLEAN IsCommandKnown(const CHAR16* Name) { return FindCommand(Name) != nullptr || LookupDynamicCommand(Name) != nullptr; }

BOOLEAN IsKnownAlias(const CHAR16* Text) {
  for (ListLink* l = gShell->Registry.AliasRegistry.ForwardLink; l != &gShell->Registry.AliasRegistry;
       l = l->ForwardLink) {
    auto* e = ListRecord<AliasRegistryEntry>(l, offsetof(AliasRegistryEntry, Link));
    if (TextEqualNoCase(e->Command, Text) || TextEqualNoCase(e->Alias, Text)) return TRUE;
  }
  return FALSE;
}

namespace {

// Whether the profiles text holds Profile as a whole name (";name;").
BOOLEAN ProfileKnown(const CHAR16* Profile) {
  if (gShell->Registry.Profiles == nullptr) return FALSE;
  CHAR16* probe = nullptr;
  UINTN capacity = 0;
  AppendStringGrow(&probe, &capacity, u";", 0);
  AppendStringGrow(&probe, &capacity, Profile, 0);
  AppendStringGrow(&probe, &capacity, u";", 0);
  BOOLEAN known = probe == nullptr || WideFind(gShell->Registry.Profiles, probe) != nullptr;
  PoolFree(probe);
  return known;
}

// Adds Profile to the profiles text once; names are matched whole, so a profile that is part
// of another's name is still added.
VOID AddProfile(const CHAR16* Profile) {
  if (Profile == nullptr || *Profile == 0) return;
  ShellState* s = gShell;
  if (s->Registry.Profiles == nullptr) {
    AppendStringGrow(&s->Registry.Profiles, &s->Registry.ProfilesCapacity, u";", 0);
    AppendStringGrow(&s->Registry.Profiles, &s->Registry.ProfilesCapacity, Profile, 0);
    AppendStringGrow(&s->Registry.Profiles, &s->Registry.ProfilesCapacity, u";", 0);
    return;
  }
  if (!ProfileKnown(Profile)) {
    AppendStringGrow(&s->Registry.Profiles, &s->Registry.ProfilesCapacity, Profile, 0);
    AppendStringGrow(&s->Registry.Profiles, &s->Registry.ProfilesCapacity, u";", 0);
  }
}

// Inserts keeping ascending case-insensitive order of Key.
template <class T, CHAR16* T::*Key>
VOID InsertSorted(ListLink* Head, T* Entry) {
  ListLink* where = Head->ForwardLink;
  while (where != Head && ShellLibCompareNoCase(ListRecord<T>(where, offsetof(T, Link))->*Key, Entry->*Key) < 0)
    where = where->ForwardLink;
  ListInsertBefore(where, &Entry->Link);
}

}  // namespace

EFI_STATUS RegisterCommand(const CHAR16* Name, CommandRoutine Handler, ManualNameCallback ManFile, UINT32 MinimumLevel,
                           const CHAR16* Profile, BOOLEAN CanAffectLastError, EFI_HII_HANDLE StringPackage,
                           EFI_STRING_ID HelpId) {
  if (SupportLevel < MinimumLevel) return EFI_UNSUPPORTED;
  if (IsCommandKnown(Name)) return EFI_ALREADY_STARTED;
  auto* e = static_cast<CommandRegistryEntry*>(PoolAllocateZeroed(sizeof(CommandRegistryEntry)));
  if (e == nullptr) return EFI_OUT_OF_RESOURCES;
  e->Name = WideDuplicate(Name);
  if (e->Name == nullptr) {
    PoolFree(e);
    return EFI_OUT_OF_RESOURCES;
  }
  e->ManFile = ManFile;
  e->Handler = Handler;
  e->CanAffectLastError = CanAffectLastError;
  e->FlowWord = IsScriptFlowWord(Name);
  e->StringPackage = StringPackage;
  e->HelpId = HelpId;
  AddProfile(Profile);
  InsertSorted<CommandRegistryEntry, &CommandRegistryEntry::Name>(&gShell->Registry.CommandRegistry, e);
  CommandIndexDrop();
  return EFI_SUCCESS;
}

EFI_STATUS RegisterAlias(const CHAR16* Command, const CHAR16* Alias) {
  auto* e = static_cast<AliasRegistryEntry*>(PoolAllocateZeroed(sizeof(AliasRegistryEntry)));
  if (e == nullptr) return EFI_OUT_OF_RESOURCES;
  e->Command = WideDuplicate(Command);
  e->Alias = WideDuplicate(Alias);
  if (e->Command == nullptr || e->Alias == nullptr) {
    PoolFree(e->Command);
    PoolFree(e->Alias);
    PoolFree(e);
    return EFI_OUT_OF_RESOURCES;
  }
  InsertSorted<AliasRegistryEntry, &AliasRegistryEntry::Alias>(&gShell->Registry.AliasRegistry, e);
  return EFI_SUCCESS;
}

EFI_STATUS RegisterCommandSet(const CommandSet& Set) {
  EFI_HII_HANDLE hii = nullptr;
  EFI_STATUS s = HiiAddStringPackages(Set.PackageListGuid, Set.Strings, gShell->ImageHandle, &hii);
  if (s != EFI_SUCCESS) return s;  // the whole set is skipped
  gShell->Registry.SetHii[Set.Id] = hii;
  // bcfg belongs to the Debug1 profile only when that set is there; alone it is "Install1".
  const CHAR16* profile = Set.Profile;
  if (Set.Id == CommandSetBcfg && !ProfileKnown(u"Debug1")) profile = u"Install1";
  // A refused name keeps its earlier owner; nothing to undo. A command lost to memory is not
  // refused but missing (an "endfor" without its "for"), so it fails the whole start.
  gShell->Registry.Registering = TRUE;
  for (UINTN i = 0; i < Set.CommandCount && s != EFI_OUT_OF_RESOURCES; ++i) {
    const CommandSetCommand& c = Set.Commands[i];
    s = RegisterCommand(c.Name, c.Handler, Set.ManualName, c.MinimumLevel, profile, c.CanAffectLastError, hii, c.HelpId);
  }
  gShell->Registry.Registering = FALSE;
  if (s == EFI_OUT_OF_RESOURCES) return s;
  for (UINTN i = 0; i < Set.AliasCount; ++i)
    if (RegisterAlias(Set.Aliases[i].Command, Set.Aliases[i].Alias) == EFI_OUT_OF_RESOURCES) return EFI_OUT_OF_RESOURCES;
  return EFI_SUCCESS;
}

VOID CommandRegistryFree() {
  CommandIndexDrop();
  while (!ListIsEmpty(&gShell->Registry.CommandRegistry)) {
    ListLink* l = gShell->Registry.CommandRegistry.ForwardLink;
    ListUnlink(l);
    auto* e = ListRecord<CommandRegistryEntry>(l, offsetof(CommandRegistryEntry, Link));
    PoolFree(e->Name);
    PoolFree(e);
  }
  while (!ListIsEmpty(&gShell->Registry.AliasRegistry)) {
    ListLink* l = gShell->Registry.AliasRegistry.ForwardLink;
    ListUnlink(l);
    auto* e = ListRecord<AliasRegistryEntry>(l, offsetof(AliasRegistryEntry, Link));
    PoolFree(e->Command);
    PoolFree(e->Alias);
    PoolFree(e);
  }
  for (UINTN i = 0; i < CommandSetCount; ++i) {
    HiiRemovePackages(gShell->Registry.SetHii[i]);
    gShell->Registry.SetHii[i] = nullptr;
  }
  PoolFree(gShell->Registry.Profiles);
  gShell->Registry.Profiles = nullptr;
  gShell->Registry.ProfilesCapacity = 0;
}
