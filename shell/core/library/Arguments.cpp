// Command argument parsing: option tables into parameter packages, and number texts.
#include "shell/core/library/ShellLib.h"

#include "support/base/BaseLib.h"
#include "support/uefi/UefiLib.h"

namespace {

BOOLEAN IsDecimal(CHAR16 C) { return C >= u'0' && C <= u'9'; }

// Exact first, then without regard to case, over Count characters.
BOOLEAN PrefixMatches(const CHAR16* Text, const CHAR16* Prefix, UINTN Count) {
  // A text shorter than Count cannot match, and leaving here keeps the MemCopy below from reading
  // past its terminator.
  if (WideLengthBounded(Text, Count) < Count) return FALSE;
  if (WideCompareN(Text, Prefix, Count) == 0) return TRUE;
  // The spare zeroed character terminates the copy, so the compare sees just the first Count
  // characters of Text. Running out of memory counts as no match.
  CHAR16* head = static_cast<CHAR16*>(PoolAllocateZeroed((Count + 1) * sizeof(CHAR16)));
  if (head == nullptr) return FALSE;
  MemCopy(head, Text, Count * sizeof(CHAR16));
  BOOLEAN same = ShellLibEqualNoCase(head, Prefix);
  PoolFree(head);
  return same;
}

// The two built-in switches are tried first and need exact case; then the table is walked up to
// its entry with a null Name. The first match wins, so a prefix entry hides later entries that
// begin with the same text. Without a match *Kind is left alone.
const OptionTableEntry* FindOption(const OptionTableEntry* Table, const CHAR16* Argument, OptionKind* Kind) {
  static constexpr OptionTableEntry kAlways[] = {{u"-?", OptionSwitch}, {u"-b", OptionSwitch}};
  for (const OptionTableEntry& e : kAlways)
    if (WideCompare(Argument, e.Name) == 0) {
      *Kind = OptionSwitch;
      return &e;
    }
  for (const OptionTableEntry* e = Table; e != nullptr && e->Name != nullptr; ++e) {
    OptionKind kind = e->Kind > OptionSignedValue ? OptionSwitch : e->Kind;
    BOOLEAN match = kind == OptionPrefix ? PrefixMatches(Argument, e->Name, WideLength(e->Name))
                                         : ShellLibEqualNoCase(Argument, e->Name);
    if (match) {
      *Kind = kind;
      return e;
    }
  }
  return nullptr;
}

// The given texts are kept in the entry's own block, right after it.
constexpr UINTN Rounded(UINTN Bytes) { return (Bytes + 7) & ~static_cast<UINTN>(7); }

// Room a package keeps for the entry of one argument: the entry and the argument's text.
UINTN EntryRoom(const CHAR16* Argument) { return sizeof(ParamEntry) + Rounded(WideSizeBytes(Argument)); }

// The entries of a command's arguments are carved from the package's own block (Room, moved on
// past the entry) while it lasts: a command's parse costs one allocation, not one per argument.
ParamEntry* EntryNew(const CHAR16* Name, UINT32 Kind, const CHAR16* Value, UINTN Position, UINT8** Room = nullptr,
                     UINTN* RoomLeft = nullptr) {
  UINTN nameSize = Name != nullptr ? WideSizeBytes(Name) : 0;
  UINTN valueSize = Value != nullptr ? WideSizeBytes(Value) : 0;
  UINTN bytes = sizeof(ParamEntry) + Rounded(nameSize + valueSize);
  // The package reserves EntryRoom for each argument, and an entry made from one argument needs no
  // more than that. The pool serves calls that bring no room or too little.
  BOOLEAN carved = Room != nullptr && *RoomLeft >= bytes;
  auto* e = carved ? reinterpret_cast<ParamEntry*>(*Room) : static_cast<ParamEntry*>(PoolAllocate(bytes));
  if (e == nullptr) return nullptr;
  if (carved) {
    *Room += bytes;
    *RoomLeft -= bytes;
  }
  MemZero(e, sizeof(ParamEntry));
  e->InPackage = carved;
  e->Kind = Kind;
  e->Position = Position;
  auto* text = reinterpret_cast<CHAR16*>(e + 1);
  if (Name != nullptr) {
    MemCopy(text, Name, nameSize);
    e->Name = text;
  }
  if (Value != nullptr) {
    e->Value = reinterpret_cast<CHAR16*>(reinterpret_cast<UINT8*>(text) + nameSize);
    MemCopy(e->Value, Value, valueSize);
    e->ValueInBlock = TRUE;
  }
  return e;
}

// A carved entry is part of the package's block and must not go to PoolFree by itself. Its Value
// may still be a separate allocation made by AppendValue.
VOID EntryFree(ParamEntry* e) {
  if (!e->ValueInBlock) PoolFree(e->Value);
  if (!e->InPackage) PoolFree(e);
}

// Values are joined with one space: "ab" and then "cd" takes 2 + 1 + 2 + 1 = 6 characters for "ab
// cd". If memory runs out, the entry keeps the value it had.
BOOLEAN AppendValue(ParamEntry* e, const CHAR16* Value) {
  UINTN old = e->Value != nullptr ? WideLength(e->Value) : 0;
  UINTN add = WideLength(Value);
  UINTN chars = old + (old != 0 || e->Value != nullptr ? 1 : 0) + add + 1;
  auto* text = static_cast<CHAR16*>(PoolAllocateZeroed(chars * sizeof(CHAR16)));
  if (text == nullptr) return FALSE;
  UINTN n = 0;
  if (e->Value != nullptr) {
    MemCopy(text, e->Value, old * sizeof(CHAR16));
    n = old;
    text[n++] = u' ';
  }
  MemCopy(text + n, Value, add * sizeof(CHAR16));
  if (!e->ValueInBlock) PoolFree(e->Value);
  e->Value = text;
  e->ValueInBlock = FALSE;
  return TRUE;
}

}  // namespace

// An empty text or a lone "-" passes, so a caller that needs digits must check for them itself.
// With StopAtSpace the first space ends the check with TRUE, whatever follows it.
BOOLEAN IsNumberText(const CHAR16* Text, BOOLEAN ForceHex, BOOLEAN StopAtSpace, BOOLEAN AllowColon) {
  if (Text == nullptr) return FALSE;
  BOOLEAN hex = ForceHex;
  if (*Text == u'-') ++Text;
  BOOLEAN zero = FALSE;
  while (*Text == u'0') {
    ++Text;
    zero = TRUE;
  }
  if (*Text == u'x' || *Text == u'X') {
    if (!zero) return FALSE;
    hex = TRUE;
    ++Text;
  }
  for (;; ++Text) {
    if (*Text == 0) return TRUE;
    if (*Text == u' ') return StopAtSpace;
    if (*Text == u':' && AllowColon) continue;
    if (hex ? !IsHexDigitChar(*Text) : !IsDecimal(*Text)) return FALSE;
  }
}

EFI_STATUS ParseNumberString(const CHAR16* Text, UINT64* Value, BOOLEAN ForceHex, BOOLEAN StopAtSpace) {
  if (Text == nullptr) return EFI_INVALID_PARAMETER;
  BOOLEAN hex = ForceHex;
  // Decimal is tried first and hexadecimal after it fails: "10" reads as 10, while "1F" reads as
  // 31 even without ForceHex.
  if (!IsNumberText(Text, ForceHex, StopAtSpace, FALSE)) {
    if (ForceHex || !IsNumberText(Text, TRUE, StopAtSpace, FALSE)) return EFI_INVALID_PARAMETER;
    hex = TRUE;
  }
  while (*Text == u' ') ++Text;
  if (*Text == 0) return EFI_INVALID_PARAMETER;
  // A sign is not part of an unsigned number: "-5" must not read as 0.
  if (*Text == u'-' || *Text == u'+') return EFI_INVALID_PARAMETER;
  // With StopAtSpace the check above can end at a leading space before it has seen a digit, so the
  // text is checked again from its first other character.
  if (!IsNumberText(Text, hex, StopAtSpace, FALSE)) return EFI_INVALID_PARAMETER;
  while (*Text == u' ' || *Text == u'\t') ++Text;
  if (Text[0] == u'0' && (Text[1] == u'x' || Text[1] == u'X')) hex = TRUE;
  BOOLEAN zero = FALSE;
  while (*Text == u'0') {
    ++Text;
    zero = TRUE;
  }
  if (hex && (*Text == u'x' || *Text == u'X')) {
    if (!zero) return EFI_INVALID_PARAMETER;
    ++Text;
    if (*Text == u' ') return EFI_INVALID_PARAMETER;
  }
  UINT64 v = 0;
  UINT64 radix = hex ? 16 : 10;
  for (; *Text != 0; ++Text) {
    if (*Text == u' ' && StopAtSpace) break;
    if (hex ? !IsHexDigitChar(*Text) : !IsDecimal(*Text)) break;
    UINT64 digit = hex ? HexDigitValue(*Text) : static_cast<UINT64>(*Text - u'0');
    // Tests for overflow before it happens. In decimal, with v at 1844674407370955161, a digit 5
    // passes and gives the largest UINT64, while for a digit 6 the limit drops to
    // 1844674407370955160 and the number is refused.
    if (v > (~0ULL - digit) / radix) return EFI_DEVICE_ERROR;
    v = v * radix + digit;
  }
  // IsNumericArgument passes no Value and takes this status as its yes, so it must stay distinct
  // from the failures above.
  if (Value == nullptr) return EFI_NOT_FOUND;
  *Value = v;
  return EFI_SUCCESS;
}

BOOLEAN IsNumericArgument(const CHAR16* Text, BOOLEAN ForceHex) {
  return ParseNumberString(Text, nullptr, ForceHex, FALSE) == EFI_NOT_FOUND;
}

UINTN TextToUintn(const CHAR16* Text) {
  UINT64 v = 0;
  BOOLEAN hex = !IsNumberText(Text, FALSE, TRUE, FALSE);
  return ParseNumberString(Text, &v, hex, TRUE) == EFI_SUCCESS ? v : ~0ULL;
}

// A signed number such as "-5" is an option unless AlwaysAllowNumbers is set. SignedAllowed goes
// to IsNumberText as its AllowColon, so it merely lets "-3:30" pass as a number too.
BOOLEAN LooksLikeOption(const CHAR16* Argument, BOOLEAN AlwaysAllowNumbers, BOOLEAN SignedAllowed) {
  if (Argument == nullptr) return FALSE;
  // Hexadecimal only with its "0x": "-cd" is an option, not a number.
  if ((Argument[0] == u'+' || Argument[0] == u'-') && IsNumberText(Argument + 1, FALSE, FALSE, SignedAllowed))
    return AlwaysAllowNumbers ? FALSE : TRUE;
  return Argument[0] == u'-' || Argument[0] == u'+' || Argument[0] == u'/';
}

// An option that takes values is held in open, outside the list, until it has its values, another
// option comes or the arguments end. Texts that are neither options nor values become positional
// entries, numbered from 0. On success the caller owns *Package and releases it with
// ParameterPackageFree; on failure *Package stays null.
EFI_STATUS ParameterPackageBuild(const OptionTableEntry* Table, ParameterPackage** Package, CHAR16** ProblemParam,
                                 BOOLEAN AutoPageBreak, CHAR16* const* Argv, UINTN Argc, BOOLEAN AlwaysAllowNumbers) {
  *Package = nullptr;
  if (ProblemParam != nullptr) *ProblemParam = nullptr;
  UINTN roomLeft = 0;
  for (UINTN i = 0; i < Argc; ++i)
    if (Argv[i] != nullptr) roomLeft += EntryRoom(Argv[i]);
  constexpr UINTN kHead = Rounded(sizeof(ParameterPackage));
  auto* head = static_cast<ParameterPackage*>(PoolAllocate(kHead + roomLeft));
  if (head == nullptr) return EFI_OUT_OF_RESOURCES;
  ListInitHead(head);
  UINT8* room = reinterpret_cast<UINT8*>(head) + kHead;
  ParamEntry* open = nullptr;
  UINTN expected = 0;
  BOOLEAN openUnbounded = FALSE;
  UINTN position = 0;
  EFI_STATUS status = EFI_SUCCESS;
  for (UINTN i = 0; i < Argc; ++i) {
    const CHAR16* arg = Argv[i];
    if (arg == nullptr) continue;
    OptionKind kind = OptionSwitch;
    if (FindOption(Table, arg, &kind) != nullptr) {
      // An option still waiting for values is recorded with those it got, so "-v" right before
      // another option is present with a null value.
      if (open != nullptr) ListInsertHead(head, &open->Link);
      open = nullptr;
      ParamEntry* e = EntryNew(arg, kind, nullptr, ~0ULL, &room, &roomLeft);
      if (e == nullptr) {
        status = EFI_OUT_OF_RESOURCES;
        break;
      }
      expected = kind == OptionWithValue || kind == OptionSignedValue ? 1 : kind == OptionTwoValues ? 2 : 0;
      openUnbounded = kind == OptionValueList;
      if (expected != 0 || openUnbounded)
        open = e;
      else
        ListInsertHead(head, &e->Link);
      continue;
    }
    if (open != nullptr && !LooksLikeOption(arg, AlwaysAllowNumbers, open->Kind == OptionSignedValue)) {
      if (!AppendValue(open, arg)) {
        status = EFI_OUT_OF_RESOURCES;
        break;
      }
      // The order of the test matters: a value list has expected at 0, and decrementing that would
      // wrap around.
      if (!openUnbounded && --expected == 0) {
        ListInsertHead(head, &open->Link);
        open = nullptr;
      }
      continue;
    }
    if (LooksLikeOption(arg, AlwaysAllowNumbers, FALSE)) {
      if (ProblemParam != nullptr) *ProblemParam = WideDuplicate(arg);
      status = EFI_VOLUME_CORRUPTED;
      break;
    }
    // A caret lets a positional text start with an option character: "^-x" is stored as "-x". The
    // text gets shorter, so its reserved room still suffices.
    if (arg[0] == u'^' && (arg[1] == u'-' || arg[1] == u'+' || arg[1] == u'/')) ++arg;
    ParamEntry* e = EntryNew(nullptr, OptionPositional, arg, position++, &room, &roomLeft);
    if (e == nullptr) {
      status = EFI_OUT_OF_RESOURCES;
      break;
    }
    // Entries go in at the front, so a search meets the newest first: after "-v 1 -v 2" the value
    // found for "-v" is "2".
    ListInsertHead(head, &e->Link);
  }
  if (status != EFI_SUCCESS) {
    // The open entry is not in the list, so the package free would miss it. It must go first,
    // because it may lie inside the package's block.
    if (open != nullptr) EntryFree(open);
    ParameterPackageFree(head);
    return status;
  }
  if (open != nullptr) ListInsertHead(head, &open->Link);
  if (AutoPageBreak && ParamOptionPresent(head, u"-b") && gShellLib.Shell != nullptr) gShellLib.Shell->EnablePageBreak();
  *Package = head;
  return EFI_SUCCESS;
}

EFI_STATUS ParseCommandArguments(const OptionTableEntry* Table, ParameterPackage** Package, CHAR16** ProblemParam,
                                 BOOLEAN, BOOLEAN AlwaysAllowNumbers) {
  *Package = nullptr;
  if (gShellLib.Parameters == nullptr) return EFI_NOT_FOUND;
  // No arguments is a success with a null package, which the lookup functions and
  // ParameterPackageFree accept.
  if (gShellLib.Parameters->Argc == 0) return EFI_SUCCESS;
  EFI_STATUS s = ParameterPackageBuild(Table, Package, ProblemParam, TRUE, gShellLib.Parameters->Argv,
                                       gShellLib.Parameters->Argc, AlwaysAllowNumbers);
  if (s == EFI_OUT_OF_RESOURCES) gShellLib.OutOfMemory = TRUE;
  return s;
}

namespace {
template <class F>
const ParamEntry* FindEntry(const ParameterPackage* Package, F&& Match) {
  if (Package == nullptr) return nullptr;
  for (ListLink* l = Package->ForwardLink; l != Package; l = l->ForwardLink) {
    auto* e = ListRecord<ParamEntry>(l, offsetof(ParamEntry, Link));
    if (Match(e)) return e;
  }
  return nullptr;
}
}  // namespace

UINTN ParamPositionalCount(const ParameterPackage* Package) {
  UINTN n = 0;
  FindEntry(Package, [&](const ParamEntry* e) {
    if (e->Name == nullptr) ++n;
    return false;
  });
  return n;
}

const CHAR16* ParamPositionalValue(const ParameterPackage* Package, UINTN Position) {
  const ParamEntry* e = FindEntry(Package, [&](const ParamEntry* p) { return p->Name == nullptr && p->Position == Position; });
  return e != nullptr ? e->Value : nullptr;
}

namespace {
const ParamEntry* FindNamed(const ParameterPackage* Package, const CHAR16* Name) {
  if (Name == nullptr) return nullptr;
  UINTN length = WideLength(Name);
  return FindEntry(Package, [&](const ParamEntry* e) {
    if (e->Name == nullptr) return false;
    // A prefix entry holds the whole argument as its name, so "-pfoo" is found by "-p", and
    // ParamOptionValue then returns the "foo" behind it.
    if (e->Kind == OptionPrefix) return PrefixMatches(e->Name, Name, length) != FALSE;
    return ShellLibEqualNoCase(e->Name, Name) != FALSE;
  });
}
}  // namespace

BOOLEAN ParamOptionPresent(const ParameterPackage* Package, const CHAR16* Name) { return FindNamed(Package, Name) != nullptr; }

const CHAR16* ParamOptionValue(const ParameterPackage* Package, const CHAR16* Name) {
  const ParamEntry* e = FindNamed(Package, Name);
  if (e == nullptr) return nullptr;
  return e->Kind == OptionPrefix ? e->Name + WideLength(Name) : e->Value;
}

VOID ParameterPackageFree(ParameterPackage* Package) {
  if (Package == nullptr) return;
  while (!ListIsEmpty(Package)) {
    ListLink* l = Package->ForwardLink;
    // Unlinking comes before EntryFree, which may release the memory the link is in. The package
    // block goes last because carved entries live in it.
    ListUnlink(l);
    EntryFree(ListRecord<ParamEntry>(l, offsetof(ParamEntry, Link)));
  }
  PoolFree(Package);
}
