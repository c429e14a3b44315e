// dh: the handle database with the protocols on each handle, one handle in detail, the handles
// of one protocol, the driver-model relations of a handle, and protocol names and GUIDs.
#include "Driver1Strings.h"
#include "shell/commands/driver1/Driver1.h"
#include "support/base/BaseLib.h"
#include "support/uefi/DevicePathHelpers.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/ComponentName.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Protocol/LoadedImage.h"

namespace {

EFI_BOOT_SERVICES* Bs() { return gImage.BootServices; }

constexpr OptionTableEntry kDhOptions[] = {
    {u"-p", OptionWithValue}, {u"-d", OptionSwitch},    {u"-v", OptionSwitch},   {u"-verbose", OptionSwitch},
    {u"-sfo", OptionSwitch},  {u"-l", OptionWithValue}, {nullptr, OptionSwitch},
};

// A text built by appending, its length kept and its room doubled: each piece costs its own
// length, not the text's so far. A failed growth leaves no text at all, never part of one.
struct TextBuilder {
  CHAR16* Text;
  UINTN Length;
  UINTN Capacity;  // in characters
  BOOLEAN Failed;
};

VOID PutGrown(TextBuilder* B, const CHAR16* More, UINTN Length) {
  if (B->Failed) return;
  if (B->Length + Length + 1 > B->Capacity) {
    UINTN grown = B->Capacity < 256 ? 256 : B->Capacity;  // a handle's protocols mostly fit at once
    while (grown < B->Length + Length + 1) grown *= 2;
    auto* bigger = static_cast<CHAR16*>(PoolResize(B->Capacity * sizeof(CHAR16), grown * sizeof(CHAR16), B->Text));
    if (bigger == nullptr) {
      PoolFree(B->Text);
      *B = {nullptr, 0, 0, TRUE};
      return;
    }
    B->Text = bigger;
    B->Capacity = grown;
  }
  MemCopy(B->Text + B->Length, More, Length * sizeof(CHAR16));
  B->Length += Length;
}

// Separators, brackets, names, GUIDs and shortened paths are short: copied in place, not
// through a call. The pieces never overlap.
inline VOID CopyChars(CHAR16* To, const CHAR16* From, UINTN Length) {
  if (Length <= 64) {
    UINTN i = 0;
    for (; i + 8 <= Length; i += 8) {
      __builtin_memcpy(To + i, From + i, 4 * sizeof(CHAR16));
      __builtin_memcpy(To + i + 4, From + i + 4, 4 * sizeof(CHAR16));
    }
    if (Length & 4) {
      __builtin_memcpy(To + i, From + i, 4 * sizeof(CHAR16));
      i += 4;
    }
    if (Length & 2) {
      __builtin_memcpy(To + i, From + i, 2 * sizeof(CHAR16));
      i += 2;
    }
    if (Length & 1) To[i] = From[i];
  } else {
    MemCopy(To, From, Length * sizeof(CHAR16));
  }
}

// A piece that fits goes in place (most are a separator or a bracket); room for the
// terminator is always kept, which TextEnd writes once the text is whole.
inline VOID Put(TextBuilder* B, const CHAR16* More, UINTN Length) {
  // Read once: every store may alias the builder.
  UINTN at = B->Length;
  if (at + Length < B->Capacity && !B->Failed) {
    CopyChars(B->Text + at, More, Length);
    B->Length = at + Length;
  } else {
    PutGrown(B, More, Length);
  }
}

inline VOID TextEnd(TextBuilder* B) {
  if (B->Text != nullptr) B->Text[B->Length] = 0;
}

inline VOID PutChar(TextBuilder* B, CHAR16 C) { Put(B, &C, 1); }

inline UINTN ShortLength(const CHAR16* Text) {
  UINTN n = 0;
  while (Text[n] != 0) ++n;
  return n;
}

VOID Grow(TextBuilder* B, const CHAR16* More) {
  if (More != nullptr) Put(B, More, WideLength(More));
}

// Each protocol's label on a listing line (its name, else its GUID's text) and whether its dump
// is the device path's text, made once per command: most handles share their protocols.
struct GuidLabel {
  EFI_GUID Guid;
  CHAR16* Text;  // pool; NULL: a free place
  UINTN Length;
  BOOLEAN DevicePathDump;
  BOOLEAN MayDump;  // FALSE: the protocol-name table has no row for it, so no dumper either
};

struct GuidLabels {
  GuidLabel* Places;  // open addressing
  UINTN Size;         // a power of two
  UINTN Count;
  // The database hands out its own copy of each GUID: a protocol met again is mostly known by
  // where its GUID lies.
  struct {
    const EFI_GUID* Guid;
    const GuidLabel* Label;
  } Seen[16];
  EFI_GUID* Known;  // every GUID the protocol-name table has a row for, read at the first unnamed one
  UINTN KnownCount;
  BOOLEAN KnownRead;
};

UINTN GuidPlace(const EFI_GUID* Guid, UINTN Size) {
  // Test and vendor GUIDs often share their first fields: the last bytes count too.
  UINT32 tail = static_cast<UINT32>(Guid->Data4[4]) << 24 | static_cast<UINT32>(Guid->Data4[5]) << 16 |
                static_cast<UINT32>(Guid->Data4[6]) << 8 | Guid->Data4[7];
  UINT32 h = Guid->Data1 ^ (static_cast<UINT32>(Guid->Data2) << 16 | Guid->Data3) * 0x9E3779B1u ^ tail * 0x85EBCA77u;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return h & (Size - 1);
}

VOID GuidLabelsFree(GuidLabels* Labels) {
  for (UINTN i = 0; i < Labels->Size; ++i) PoolFree(Labels->Places[i].Text);
  PoolFree(Labels->Places);
  PoolFree(Labels->Known);
  *Labels = {};
}

// Whether the protocol-name table has a row for Guid; TRUE when that cannot be told.
BOOLEAN GuidKnown(GuidLabels* Labels, const EFI_GUID* Guid) {
  if (!Labels->KnownRead) {
    Labels->KnownRead = TRUE;
    UINTN count = 0;
    ProtocolNamePairsCopy(nullptr, &count);
    Labels->Known = static_cast<EFI_GUID*>(PoolAllocate((count + 1) * sizeof(EFI_GUID)));
    if (Labels->Known != nullptr && ProtocolNamePairsCopy(Labels->Known, &count) == EFI_SUCCESS) {
      Labels->KnownCount = count;
    } else {
      PoolFree(Labels->Known);
      Labels->Known = nullptr;
    }
  }
  if (Labels->Known == nullptr) return TRUE;
  for (UINTN i = 0; i < Labels->KnownCount; ++i)
    if (GuidEqual(&Labels->Known[i], Guid)) return TRUE;
  return FALSE;
}

// The text of a GUID without a name, into Scratch (40 characters).
const CHAR16* GuidText(const EFI_GUID* Guid, CHAR16* Scratch, UINTN ScratchSize) {
  FormatWide(Scratch, ScratchSize, u"%g", Guid);
  return Scratch;
}

// Guid's label, made at its first sight; NULL when there is no room for it (the caller makes
// the text itself).
const GuidLabel* GuidLabelFind(GuidLabels* Labels, const EFI_GUID* Guid, const CHAR8* Language) {
  if (Labels->Size != 0) {
    for (UINTN i = GuidPlace(Guid, Labels->Size);; i = (i + 1) & (Labels->Size - 1)) {
      const GuidLabel& l = Labels->Places[i];
      if (l.Text == nullptr) break;
      if (GuidEqual(&l.Guid, Guid)) return &l;
    }
  }
  if (2 * (Labels->Count + 1) > Labels->Size) {
    UINTN size = Labels->Size < 64 ? 64 : 2 * Labels->Size;
    auto* places = static_cast<GuidLabel*>(PoolAllocateZeroed(size * sizeof(GuidLabel)));
    if (places == nullptr) return nullptr;
    for (UINTN i = 0; i < Labels->Size; ++i) {
      const GuidLabel& l = Labels->Places[i];
      if (l.Text == nullptr) continue;
      UINTN at = GuidPlace(&l.Guid, size);
      while (places[at].Text != nullptr) at = (at + 1) & (size - 1);
      places[at] = l;
    }
    PoolFree(Labels->Places);
    Labels->Places = places;
    Labels->Size = size;
    for (auto& seen : Labels->Seen) seen = {};
  }
  CHAR16 scratch[40];
  const CHAR16* name = ProtocolNameLookup(Guid, Language);
  // Only a protocol the table has a row for can have a dumper: one without a name is looked for.
  BOOLEAN mayDump = name != nullptr || GuidKnown(Labels, Guid);
  if (name == nullptr) name = GuidText(Guid, scratch, sizeof(scratch));
  UINTN length = WideLength(name);
  auto* text = static_cast<CHAR16*>(PoolAllocate((length + 1) * sizeof(CHAR16)));
  if (text == nullptr) return nullptr;
  MemCopy(text, name, (length + 1) * sizeof(CHAR16));
  UINTN at = GuidPlace(Guid, Labels->Size);
  while (Labels->Places[at].Text != nullptr) at = (at + 1) & (Labels->Size - 1);
  Labels->Places[at] = {*Guid, text, length, ProtocolDumpIsDevicePath(Guid), mayDump};
  ++Labels->Count;
  return &Labels->Places[at];
}

const GuidLabel* GuidLabelOf(GuidLabels* Labels, const EFI_GUID* Guid, const CHAR8* Language) {
  auto& seen = Labels->Seen[PointerSlot(Guid, sizeof(Labels->Seen) / sizeof(Labels->Seen[0]))];
  if (seen.Guid == Guid) return seen.Label;
  const GuidLabel* label = GuidLabelFind(Labels, Guid, Language);
  if (label != nullptr) seen = {Guid, label};
  return label;
}

struct DriverLabel {
  UINTN Slot;
  CHAR16* Text;  // pool, NULL when the driver has no name
};

struct DhContext {
  EFI_HII_HANDLE Hii;  // the command set's strings
  const CHAR8* Language;
  BOOLEAN Sfo;
  BOOLEAN DriverModel;
  BOOLEAN Verbose;
  RelationIndex Index;  // built when the driver-model part is asked for
  BOOLEAN Indexed;
  TextBuilder Text;     // each handle's protocol text, its room kept from handle to handle
  // Text is the labels alone of these protocols: a handle with the same list has the same text
  // (runs of plain handles are common).
  BOOLEAN TextShared;
  EFI_GUID** SharedGuids;
  UINTN SharedCount;
  GuidLabels Labels;
  // The last lines whose one dump came from a kept path text (see DumpPlace), for the next
  // handle with the same protocols: the handles a driver manages mostly come in runs of a few
  // kinds. The next such line is the kept one with its own dump in place of the kept dump.
  struct LineShape {
    EFI_GUID** Guids;  // the protocols, as the index keeps them
    UINTN Count;
    CHAR16* Text;  // pool: the line's protocol text, terminated
    UINTN Length;  // of the text around the dump
    UINTN DumpAt;
    UINTN DumpLength;  // of the dump in Text now
    UINTN Capacity;    // in characters, the terminator's included
  } Shapes[2];
  UINTN ShapeNext;
  // The name each driver shows in the "Managed by" lines, made once per command: a database
  // has few drivers, each named for every controller it manages.
  struct DriverLabel* DriverLabels;
  UINTN DriverLabelCount;
  UINTN DriverLabelLast;  // the one asked for last: a driver's controllers mostly come together
};

BOOLEAN IsHex(CHAR16 c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }
UINT8 HexValue(CHAR16 c) {
  return static_cast<UINT8>(c <= u'9' ? c - u'0' : (c >= u'a' ? c - u'a' + 10 : c - u'A' + 10));
}

}  // namespace

BOOLEAN GuidTextShapeValid(const CHAR16* Text) {
  static constexpr UINTN kGroups[] = {8, 4, 4, 4, 12};
  if (Text == nullptr) return FALSE;
  const CHAR16* c = Text;
  for (UINTN g = 0; g < 5; ++g) {
    for (UINTN i = 0; i < kGroups[g]; ++i, ++c)
      if (!IsHex(*c)) return FALSE;
    if (g < 4 && *c++ != u'-') return FALSE;
  }
  return *c == 0;
}

EFI_STATUS ParseGuidText(const CHAR16* Text, EFI_GUID* Guid) {
  if (!GuidTextShapeValid(Text) || Guid == nullptr) return EFI_INVALID_PARAMETER;
  UINT64 fields[3] = {};
  const CHAR16* c = Text;
  static constexpr UINTN kWidths[] = {8, 4, 4};
  for (UINTN f = 0; f < 3; ++f, ++c)
    for (UINTN i = 0; i < kWidths[f]; ++i, ++c) fields[f] = fields[f] << 4 | HexValue(*c);
  Guid->Data1 = static_cast<UINT32>(fields[0]);
  Guid->Data2 = static_cast<UINT16>(fields[1]);
  Guid->Data3 = static_cast<UINT16>(fields[2]);
  for (UINTN b = 0; b < 8; ++b) {
    if (*c == u'-') ++c;
    Guid->Data4[b] = static_cast<UINT8>(HexValue(c[0]) << 4 | HexValue(c[1]));
    c += 2;
  }
  return EFI_SUCCESS;
}

EFI_STATUS DriverNameText(EFI_HANDLE Driver, const CHAR8* Language, CHAR16** Name) {
  *Name = nullptr;
  VOID* interface = nullptr;
  CHAR16* found = nullptr;
  if (Bs()->OpenProtocol(Driver, &EFI_COMPONENT_NAME2_PROTOCOL_GUID, &interface, gImage.ImageHandle, nullptr,
                         EFI_OPEN_PROTOCOL_GET_PROTOCOL) == EFI_SUCCESS) {
    auto* names = static_cast<EFI_COMPONENT_NAME2_PROTOCOL*>(interface);
    CHAR8* best = PlatformLanguageMatch(names->SupportedLanguages, Language);
    EFI_STATUS s = names->GetDriverName(names, best, &found);
    PoolFree(best);
    if (s != EFI_SUCCESS) found = nullptr;
  } else if (Bs()->OpenProtocol(Driver, &EFI_COMPONENT_NAME_PROTOCOL_GUID, &interface, gImage.ImageHandle, nullptr,
                                EFI_OPEN_PROTOCOL_GET_PROTOCOL) == EFI_SUCCESS) {
    auto* names = static_cast<EFI_COMPONENT_NAME_PROTOCOL*>(interface);
    // Version 1 speaks ISO 639-2: "eng" rather than "en-US".
    CHAR8* best = MatchBestLanguage(names->SupportedLanguages, TRUE, Language, "eng", nullptr);
    if (best == nullptr && names->SupportedLanguages != nullptr && AsciiLength(names->SupportedLanguages) >= 3) {
      best = static_cast<CHAR8*>(PoolAllocateZeroed(4));
      if (best != nullptr) MemCopy(best, names->SupportedLanguages, 3);
    }
    EFI_STATUS s = names->GetDriverName(names, best, &found);
    PoolFree(best);
    if (s != EFI_SUCCESS) found = nullptr;
  } else {
    return EFI_NOT_FOUND;
  }
  if (found == nullptr) return EFI_NOT_FOUND;
  *Name = WideDuplicate(found);
  return *Name != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS ImageFilePathText(EFI_HANDLE Handle, CHAR16** Text) {
  if (Handle == nullptr || Text == nullptr) return EFI_INVALID_PARAMETER;
  *Text = nullptr;
  VOID* interface = nullptr;
  EFI_STATUS s = Bs()->OpenProtocol(Handle, &ProtocolGuid<EFI_LOADED_IMAGE_PROTOCOL>, &interface, gImage.ImageHandle,
                                    nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (s != EFI_SUCCESS) return s;
  *Text = DevicePathToTextString(static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(interface)->FilePath, TRUE, TRUE);
  return *Text != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

namespace {

// Where the one dump of a protocol text lies when the rest of it is labels alone and that dump
// is made from the path text the index keeps: any handle with the same protocols and a kept
// path text has the same text around its own dump.
struct DumpPlace {
  BOOLEAN One;
  UINTN Start, End;
};

// The protocol text of a handle into Text (emptied first); Guids as the handle has them. With
// labels each protocol's name is made once per command; with an index the device path's dump
// is made from the text the index made for the handle at Slot, if any. TRUE when the text is
// the labels alone (no dump, no interface asked for): any handle with those protocols has it.
BOOLEAN ProtocolsText(TextBuilder* Text, EFI_HANDLE Handle, EFI_GUID** Guids, UINTN Count, const CHAR8* Language,
                      const CHAR16* Separator, BOOLEAN WithDump, BOOLEAN Verbose, const RelationIndex* Index,
                      UINTN Slot, GuidLabels* Labels, DumpPlace* Place = nullptr) {
  Text->Length = 0;
  Text->Failed = FALSE;
  // Told apart: no dump yet, one made from the kept path text, anything else.
  UINTN keptDumps = 0;
  BOOLEAN otherPieces = Verbose || !WithDump;
  // Separators and leads are a character or two.
  const UINTN separatorLength = ShortLength(Separator);
  CHAR16 piece[96];
  BOOLEAN labelsAlone = !Verbose;
  for (UINTN g = 0; g < Count; ++g) {
    if (g != 0) Put(Text, Separator, separatorLength);
    // Names and addresses go in plain: markers are read from a print's format only.
    const GuidLabel* label = Labels != nullptr ? GuidLabelOf(Labels, Guids[g], Language) : nullptr;
    BOOLEAN pathDump, mayDump = TRUE;
    if (label != nullptr) {
      Put(Text, label->Text, label->Length);
      pathDump = label->DevicePathDump;
      mayDump = label->MayDump;
    } else {
      const CHAR16* name = ProtocolNameLookup(Guids[g], Language);
      Grow(Text, name != nullptr ? name : GuidText(Guids[g], piece, sizeof(piece)));
      pathDump = Index != nullptr && ProtocolDumpIsDevicePath(Guids[g]);
      labelsAlone = FALSE;
      otherPieces = TRUE;
    }
    VOID* interface = nullptr;
    if (Verbose && Bs()->HandleProtocol(Handle, Guids[g], &interface) == EFI_SUCCESS) {
      // Interfaces live anywhere in the 64-bit space: print every digit.
      FormatWide(piece, sizeof(piece), u"(%lx)", reinterpret_cast<UINT64>(interface));
      Grow(Text, piece);
    }
    if (!WithDump) continue;
    const CHAR16* path = Index != nullptr && pathDump ? RelationPathTextKeptAt(Index, Slot) : nullptr;
    if (path != nullptr || mayDump) labelsAlone = FALSE;
    if (path != nullptr) {
      const CHAR16* lead = nullptr;
      UINTN length = WideLength(path);
      const CHAR16* shown = DevicePathDumpOfTextLength(path, length, Verbose, &lead);
      if (Verbose)
        Put(Text, Separator, separatorLength);
      else
        PutChar(Text, u'(');
      if (Place != nullptr) Place->Start = Text->Length;
      Put(Text, lead, ShortLength(lead));
      Put(Text, shown, length - static_cast<UINTN>(shown - path));
      if (Place != nullptr) Place->End = Text->Length;
      ++keptDumps;
      if (!Verbose) PutChar(Text, u')');
    } else if (mayDump) {
      otherPieces = TRUE;
      CHAR16* dump = ProtocolDumpByGuid(Handle, Guids[g], Verbose);
      if (dump != nullptr) {
        if (Verbose)
          Put(Text, Separator, separatorLength);
        else
          PutChar(Text, u'(');
        Grow(Text, dump);
        if (!Verbose) PutChar(Text, u')');
        PoolFree(dump);
      }
    }
  }
  if (Count != 0 && !Text->Failed) Put(Text, Separator, separatorLength);
  TextEnd(Text);
  if (Place != nullptr) Place->One = keptDumps == 1 && !otherPieces && !Text->Failed;
  return labelsAlone && !Text->Failed;
}

}  // namespace

CHAR16* HandleProtocolsText(EFI_HANDLE Handle, const CHAR8* Language, const CHAR16* Separator, BOOLEAN WithDump,
                            BOOLEAN Verbose) {
  EFI_GUID** guids = nullptr;
  UINTN count = 0;
  if (Bs()->ProtocolsPerHandle(Handle, &guids, &count) != EFI_SUCCESS) return nullptr;
  TextBuilder text = {};
  ProtocolsText(&text, Handle, guids, count, Language, Separator, WithDump, Verbose, nullptr, 0, nullptr);
  Bs()->FreePool(guids);
  return text.Text;
}

namespace {

const CHAR16* NameOrUnknown(const RelationIndex* Index, UINTN Slot, EFI_HANDLE Handle, const CHAR8* Language) {
  const CHAR16* name = RelationNameAt(Index, Slot, Handle, Language);
  return name != nullptr ? name : u"<Unknown>";
}

BOOLEAN DhIndexReady(DhContext* c) {
  if (!c->Indexed && RelationIndexBuild(&c->Index) == EFI_SUCCESS) c->Indexed = TRUE;
  return c->Indexed;
}

// DriverNameText, else ImageFilePathText, of a driver; kept per driver for the command, as a
// listing names the same driver for every controller it manages. NULL when it has neither.
const CHAR16* DriverLabelOf(DhContext* c, EFI_HANDLE Driver, UINTN Slot, CHAR16** Own) {
  *Own = nullptr;
  BOOLEAN keep = Slot < c->Index.HandleCount;
  if (keep && c->DriverLabelLast < c->DriverLabelCount && c->DriverLabels[c->DriverLabelLast].Slot == Slot)
    return c->DriverLabels[c->DriverLabelLast].Text;
  for (UINTN i = 0; keep && i < c->DriverLabelCount; ++i)
    if (c->DriverLabels[i].Slot == Slot) {
      c->DriverLabelLast = i;
      return c->DriverLabels[i].Text;
    }
  CHAR16* label = nullptr;
  if (DriverNameText(Driver, c->Language, &label) != EFI_SUCCESS) ImageFilePathText(Driver, &label);
  // The room doubles at each power of two.
  UINTN count = c->DriverLabelCount;
  if (keep && count != 0 && (count & (count - 1)) == 0 && count >= 8) {
    auto* bigger = static_cast<DriverLabel*>(
        PoolResize(count * sizeof(DriverLabel), 2 * count * sizeof(DriverLabel), c->DriverLabels));
    if (bigger != nullptr)
      c->DriverLabels = bigger;
    else
      keep = FALSE;
  } else if (keep && c->DriverLabels == nullptr) {
    c->DriverLabels = static_cast<DriverLabel*>(PoolAllocate(8 * sizeof(DriverLabel)));
    keep = c->DriverLabels != nullptr;
  }
  if (!keep) {
    *Own = label;
    return label;
  }
  c->DriverLabels[count] = {Slot, label};
  c->DriverLabelLast = count;
  c->DriverLabelCount = count + 1;
  return label;
}

// A handle's drivers, parents and children, from the index.
struct Relations {
  HandleList Drivers, Parents, Children;
  BOOLEAN Any() const { return Drivers.Count + Parents.Count + Children.Count != 0; }
};

VOID RelationsFree(Relations* R) {
  HandleListFree(&R->Drivers);
  HandleListFree(&R->Parents);
  HandleListFree(&R->Children);
}

// A listing prints a dozen lines for a related handle: the strings' handle is looked up once.
#define DH_PRINT(Id, ...) PrintHiiString(-1, -1, nullptr, Id, c->Hii __VA_OPT__(, ) __VA_ARGS__)

// A driver's part: the controllers it manages and the children it made of each.
VOID DriverPart(DhContext* c, EFI_HANDLE Handle, UINTN Slot, const CHAR16* Configurable, const CHAR16* Diagnosable) {
  const RelationIndex* index = &c->Index;
  VOID* interface = nullptr;
  if (Bs()->OpenProtocol(Handle, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &interface, gImage.ImageHandle, nullptr,
                         EFI_OPEN_PROTOCOL_GET_PROTOCOL) != EFI_SUCCESS)
    return;
  auto* binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(interface);
  HandleList controllers;
  RelationControllersAt(index, Slot, Handle, &controllers);
  // A driver that made a child of any of its controllers is a bus driver.
  BOOLEAN anyChild = FALSE;
  for (UINTN i = 0; i < controllers.Count && !anyChild; ++i) {
    HandleList made;
    if (RelationChildrenAt(index, controllers.Slots[i], controllers.Items[i], Handle, &made) != EFI_SUCCESS) break;
    anyChild = made.Count != 0;
    HandleListFree(&made);
  }
  CHAR16* driverName = nullptr;
  DriverNameText(Handle, c->Language, &driverName);
  DH_PRINT(STR_DH_OUTPUT_DRIVER7, RelationNumberAt(index, Slot, Handle),
           driverName != nullptr ? driverName : u"<Unknown>");
  PoolFree(driverName);
  CHAR16* imageName = nullptr;
  ImageFilePathText(Handle, &imageName);
  DH_PRINT(STR_DH_OUTPUT_DRIVER7B, imageName != nullptr ? imageName : u"<Unknown>");
  PoolFree(imageName);
  const CHAR16* type = anyChild ? u"Bus" : (controllers.Count != 0 ? u"Device" : u"<Unknown>");
  DH_PRINT(STR_DH_OUTPUT_DRIVER8, static_cast<UINTN>(binding->Version), type, Configurable, Diagnosable);
  DH_PRINT(STR_DH_OUTPUT_DRIVER9, controllers.Count == 0 ? u"None" : u"");
  for (UINTN i = 0; i < controllers.Count; ++i) {
    EFI_HANDLE controller = controllers.Items[i];
    UINTN slot = controllers.Slots[i];
    DH_PRINT(STR_DH_OUTPUT_DRIVER9B, RelationNumberAt(index, slot, controller),
             NameOrUnknown(index, slot, controller, c->Language));
    HandleList made;
    RelationChildrenAt(index, slot, controller, Handle, &made);
    for (UINTN k = 0; k < made.Count; ++k) {
      DH_PRINT(STR_DH_OUTPUT_DRIVER6C, RelationNumberAt(index, made.Slots[k], made.Items[k]),
               NameOrUnknown(index, made.Slots[k], made.Items[k], c->Language));
    }
    HandleListFree(&made);
  }
  HandleListFree(&controllers);
}

// The driver-model part of the handle at Slot, whose relations R holds (read from the built
// index; NULL: it has none).
VOID DriverModelPart(DhContext* c, EFI_HANDLE Handle, UINTN Slot, const Relations* R) {
  const RelationIndex* index = &c->Index;
  UINT32 traits = RelationTraitsAt(index, Slot);
  // The index saw every protocol of its handles: one without a driver binding is no driver.
  BOOLEAN driver = Slot >= index->HandleCount || (traits & TraitDriverBinding);
  if (R == nullptr && !driver) return;
  const CHAR16* configurable = TraitsConfigurable(traits) ? u"YES" : u"NO";
  const CHAR16* diagnosable = TraitsDiagnosable(traits) ? u"YES" : u"NO";
  if (R != nullptr) {
    const HandleList& drivers = R->Drivers;
    const HandleList& parents = R->Parents;
    const HandleList& children = R->Children;
    if (drivers.Count + parents.Count + children.Count != 0) {
      DH_PRINT(STR_DH_OUTPUT_DRIVER1, NameOrUnknown(index, Slot, Handle, c->Language));
      // Without shortcuts: the name's text serves when no node of the path has a shortcut form.
      EFI_DEVICE_PATH_PROTOCOL* devicePath = HandleDevicePath(Handle);
      const CHAR16* path = RelationPathTextWithoutShortcutsAt(index, Slot, devicePath);
      CHAR16* made = path == nullptr ? DevicePathToTextString(devicePath, TRUE, FALSE) : nullptr;
      if (made != nullptr) path = made;
      const CHAR16* type = parents.Count == 0 ? u"ROOT" : (children.Count == 0 ? u"DEVICE" : u"BUS");
      DH_PRINT(STR_DH_OUTPUT_DRIVER2, path != nullptr ? path : u"<None>", type, configurable, diagnosable);
      PoolFree(made);
      DH_PRINT(STR_DH_OUTPUT_DRIVER3, drivers.Count == 0 ? u"<None>" : u"");
      for (UINTN i = 0; i < drivers.Count; ++i) {
        CHAR16* own = nullptr;
        const CHAR16* driverName = DriverLabelOf(c, drivers.Items[i], drivers.Slots[i], &own);
        DH_PRINT(STR_DH_OUTPUT_DRIVER4A, RelationNumberAt(index, drivers.Slots[i], drivers.Items[i]),
                 driverName != nullptr ? driverName : u"<Unknown>");
        PoolFree(own);
      }
      DH_PRINT(STR_DH_OUTPUT_DRIVER5, parents.Count == 0 ? u"<None>" : u"");
      for (UINTN i = 0; i < parents.Count; ++i) {
        DH_PRINT(STR_DH_OUTPUT_DRIVER5B, RelationNumberAt(index, parents.Slots[i], parents.Items[i]),
                 NameOrUnknown(index, parents.Slots[i], parents.Items[i], c->Language));
      }
      DH_PRINT(STR_DH_OUTPUT_DRIVER6, children.Count == 0 ? u"<None>" : u"");
      for (UINTN i = 0; i < children.Count; ++i) {
        DH_PRINT(STR_DH_OUTPUT_DRIVER6B, RelationNumberAt(index, children.Slots[i], children.Items[i]),
                 NameOrUnknown(index, children.Slots[i], children.Items[i], c->Language));
      }
    }
  }
  if (driver) DriverPart(c, Handle, Slot, configurable, diagnosable);
}

// The longest dump a kept line's own path makes in it: a shortened path's lead and tail.
constexpr UINTN kShapeDumpRoom = 30;

// Keeps the line just made (in c->Text), with room for any dump of a path in place of its own,
// for the next handle with the same protocols; nothing when there is no room.
VOID ShapeKeep(DhContext* c, EFI_GUID** Guids, UINTN Count, const DumpPlace& Place) {
  DhContext::LineShape& shape = c->Shapes[c->ShapeNext];
  UINTN dump = Place.End - Place.Start;
  UINTN length = c->Text.Length - dump;
  UINTN capacity = length + (dump > kShapeDumpRoom ? dump : kShapeDumpRoom) + 1;
  auto* text = static_cast<CHAR16*>(PoolAllocate(capacity * sizeof(CHAR16)));
  if (text == nullptr) return;
  MemCopy(text, c->Text.Text, (c->Text.Length + 1) * sizeof(CHAR16));
  PoolFree(shape.Text);
  shape = {Guids, Count, text, length, Place.Start, dump, capacity};
  c->ShapeNext = (c->ShapeNext + 1) % (sizeof(c->Shapes) / sizeof(c->Shapes[0]));
}

// The protocol text of a handle with the protocols of a kept line: that line with the dump of
// the handle's own path text Path in place of its dump (the line stays kept, its text is
// returned); NULL when no kept line has those protocols or room for that dump.
const CHAR16* LineFromShape(DhContext* c, EFI_GUID** Guids, UINTN Count, const CHAR16* Path) {
  for (DhContext::LineShape& shape : c->Shapes) {
    BOOLEAN same = shape.Text != nullptr && shape.Count == Count;
    for (UINTN g = 0; same && g < Count; ++g) same = shape.Guids[g] == Guids[g];
    if (!same) continue;
    const CHAR16* lead = nullptr;
    UINTN length = WideLength(Path);
    const CHAR16* shown = DevicePathDumpOfTextLength(Path, length, FALSE, &lead);
    UINTN leadLength = ShortLength(lead);
    UINTN shownLength = length - static_cast<UINTN>(shown - Path);
    UINTN dump = leadLength + shownLength;
    if (shape.Length + dump + 1 > shape.Capacity) return nullptr;
    CHAR16* text = shape.Text;
    // A dump of another length moves the rest of the line, its terminator with it.
    if (dump != shape.DumpLength) {
      UINTN rest = shape.Length - shape.DumpAt + 1;
      MemCopy(text + shape.DumpAt + dump, text + shape.DumpAt + shape.DumpLength, rest * sizeof(CHAR16));
      shape.DumpLength = dump;
    }
    CopyChars(text + shape.DumpAt, lead, leadLength);
    CopyChars(text + shape.DumpAt + leadLength, shown, shownLength);
    return text;
  }
  return nullptr;
}

// One handle's listing line: its number and protocol text, whose path dump may use the path
// texts of PathTexts (the index that named the handle), else NULL. Made in line in both its
// callers: every handle of a listing has one.
__attribute__((always_inline)) inline VOID DhHandleLine(DhContext* c, EFI_HANDLE Handle, const RelationIndex* Index,
                                                        UINTN Slot, UINT64 Number, BOOLEAN InList,
                                                        const RelationIndex* PathTexts) {
  const CHAR16* separator = !InList && c->Verbose ? u"\r\n" : u" ";
  EFI_GUID** guids = nullptr;
  UINTN count = 0;
  const CHAR16* shaped = nullptr;
  if (Index != nullptr && RelationProtocolsAt(Index, Slot, &guids, &count)) {
    BOOLEAN same = c->TextShared && count == c->SharedCount;
    for (UINTN g = 0; same && g < count; ++g) same = guids[g] == c->SharedGuids[g];
    const CHAR16* path = PathTexts != nullptr && !c->Verbose ? RelationPathTextKeptAt(PathTexts, Slot) : nullptr;
    if (!same && path != nullptr && (shaped = LineFromShape(c, guids, count, path)) != nullptr) {
      c->TextShared = FALSE;
    } else if (!same) {
      DumpPlace place = {};
      c->TextShared = ProtocolsText(&c->Text, Handle, guids, count, c->Language, separator, TRUE, c->Verbose, PathTexts,
                                    Slot, &c->Labels, path != nullptr ? &place : nullptr);
      c->SharedGuids = guids;
      c->SharedCount = count;
      if (place.One) ShapeKeep(c, guids, count, place);
    }
  } else if (Bs()->ProtocolsPerHandle(Handle, &guids, &count) == EFI_SUCCESS) {
    ProtocolsText(&c->Text, Handle, guids, count, c->Language, separator, TRUE, c->Verbose, PathTexts, Slot,
                  &c->Labels);
    c->TextShared = FALSE;
    Bs()->FreePool(guids);
  } else {
    c->Text.Length = 0;
    if (c->Text.Text != nullptr) c->Text.Text[0] = 0;
    c->TextShared = FALSE;
  }
  const CHAR16* text = shaped != nullptr ? shaped : c->Text.Text;
  if (InList)
    DH_PRINT(STR_DH_OUTPUT, Number, text != nullptr ? text : u"");
  else if (c->Verbose)
    DH_PRINT(STR_DH_OUTPUT_SINGLE_D, Number, reinterpret_cast<UINT64>(Handle), text != nullptr ? text : u"");
  else
    DH_PRINT(STR_DH_OUTPUT_SINGLE, Number, text != nullptr ? text : u"");
}

// The lines of a handle named in some open of the index, with its relations; apart from the
// plain handles' way, which most handles take.
__attribute__((noinline)) VOID DhDumpRelated(DhContext* c, EFI_HANDLE Handle, UINTN Slot, UINT64 Number,
                                             BOOLEAN InList) {
  const RelationIndex* index = &c->Index;
  Relations relations;
  RelationsAt(index, Slot, Handle, &relations.Drivers, &relations.Parents, &relations.Children);
  if (!relations.Any()) {
    RelationsFree(&relations);
    DhHandleLine(c, Handle, index, Slot, Number, InList, nullptr);
    DriverModelPart(c, Handle, Slot, nullptr);
    return;
  }
  // The driver-model part names a related handle, by its path's text when no driver names it:
  // named first, the listing line shows that text too instead of making it again.
  RelationNameAt(index, Slot, Handle, c->Language);
  DhHandleLine(c, Handle, index, Slot, Number, InList, index);
  DriverModelPart(c, Handle, Slot, &relations);
  RelationsFree(&relations);
}

// One handle's lines; Hint is its position in the listing's own snapshot of the database.
VOID DhDumpHandle(DhContext* c, EFI_HANDLE Handle, UINTN Hint, BOOLEAN InList) {
  const RelationIndex* index = c->Indexed ? &c->Index : nullptr;
  UINTN slot = index != nullptr ? RelationSlotNear(index, Handle, Hint) : 0;
  UINT64 number = index != nullptr ? RelationNumberAt(index, slot, Handle) : HandleToNumber(Handle);
  if (c->Sfo) {
    CHAR16* text = HandleProtocolsText(Handle, c->Language, u";", FALSE, FALSE);
    DH_PRINT(STR_DH_OUTPUT_SFO, InList ? u"HandlesInfo" : u"HandleInfo", u"DriverName", u"ControllerName", number,
             u"DevPath", text != nullptr ? text : u"");
    PoolFree(text);
    return;
  }
  if (c->DriverModel && DhIndexReady(c)) {
    if (index == nullptr) slot = RelationSlotOf(&c->Index, Handle);
    index = &c->Index;
  }
  // A handle named in no open has no relations: nothing is gathered for it.
  if (index != nullptr && c->DriverModel && RelationAnyOpensAt(index, slot)) {
    DhDumpRelated(c, Handle, slot, number, InList);
    return;
  }
  DhHandleLine(c, Handle, index, slot, number, InList, nullptr);
  if (c->DriverModel && c->Indexed) DriverModelPart(c, Handle, slot, nullptr);
}

SHELL_STATUS DhDumpHandles(DhContext* c, const EFI_GUID* Protocol) {
  if (!c->Sfo) {
    if (Protocol == nullptr) {
      DH_PRINT(STR_DH_HEADER);
    } else {
      CHAR16* name = ProtocolNameByGuid(Protocol, nullptr);
      if (name != nullptr)
        DH_PRINT(STR_DH_OUTPUT_NAME_HEADER, name);
      else
        DH_PRINT(STR_DH_OUTPUT_GUID_HEADER, Protocol);
      PoolFree(name);
    }
  }
  // The driver-model part asks the index anyway: its protocol lists and path texts serve the
  // listing lines too, and for every handle its own snapshot of the database is the list.
  BOOLEAN fromIndex = c->DriverModel && !c->Sfo && Protocol == nullptr && DhIndexReady(c);
  EFI_HANDLE* handles = fromIndex ? nullptr : HandlesWithProtocol(Protocol);
  if (c->DriverModel && !c->Sfo && handles != nullptr) DhIndexReady(c);
  UINTN count = fromIndex ? c->Index.HandleCount : 0;
  while (handles != nullptr && handles[count] != nullptr) ++count;
  SHELL_STATUS result = SHELL_SUCCESS;
  for (UINTN i = 0; i < count; ++i) {
    DhDumpHandle(c, fromIndex ? c->Index.Handles[i] : handles[i], i, TRUE);
    // A break is looked for every few handles, and after the last.
    if (((i & 3) == 3 || i + 1 == count) && ExecutionBreakPending()) {
      result = SHELL_ABORTED;
      break;
    }
  }
  PoolFree(handles);
  return result;
}

SHELL_STATUS DhDecode(const ParameterPackage* p, const CHAR8* Language) {
  if (ParamOptionPresent(p, u"-p")) {
    const CHAR16* value = ParamOptionValue(p, u"-p");
    if (value == nullptr) {
      DRIVER1_PRINT(STR_GEN_NO_VALUE, u"dh", u"-p");
      return SHELL_INVALID_PARAMETER;
    }
    EFI_GUID guid;
    if (ParseGuidText(value, &guid) == EFI_SUCCESS) {
      CHAR16* name = ProtocolNameByGuid(&guid, Language);
      if (name != nullptr)
        DRIVER1_PRINT(STR_DH_OUTPUT_DECODE, name, &guid);
      else
        DRIVER1_PRINT(STR_DH_NO_GUID_FOUND, &guid);
      PoolFree(name);
    } else {
      const EFI_GUID* found = nullptr;
      if (ProtocolGuidByName(value, Language, &found) == EFI_SUCCESS && found != nullptr)
        DRIVER1_PRINT(STR_DH_OUTPUT_DECODE, value, found);
      else
        DRIVER1_PRINT(STR_DH_NO_NAME_FOUND, value);
    }
    return SHELL_SUCCESS;
  }
  UINTN count = 0;
  ProtocolNamePairsCopy(nullptr, &count);
  auto* guids = static_cast<EFI_GUID*>(PoolAllocateZeroed((count + 1) * sizeof(EFI_GUID)));
  if (guids == nullptr) return SHELL_OUT_OF_RESOURCES;
  if (ProtocolNamePairsCopy(guids, &count) == EFI_SUCCESS) {
    for (UINTN i = 0; i < count; ++i) {
      CHAR16* name = ProtocolNameByGuid(&guids[i], Language);
      if (name != nullptr)
        DRIVER1_PRINT(STR_DH_OUTPUT_DECODE, name, &guids[i]);
      else
        DRIVER1_PRINT(STR_DH_NO_GUID_FOUND, &guids[i]);
      PoolFree(name);
    }
  }
  PoolFree(guids);
  return SHELL_SUCCESS;
}

SHELL_STATUS DhRun(const ParameterPackage* p, DhContext* c) {
  const CHAR16* argument = ParamPositionalValue(p, 1);
  BOOLEAN hasP = ParamOptionPresent(p, u"-p");
  const CHAR16* protocolText = ParamOptionValue(p, u"-p");
  if (argument == nullptr) {
    if (hasP && protocolText == nullptr) {
      DRIVER1_PRINT(STR_GEN_NO_VALUE, u"dh", u"-p");
      return SHELL_INVALID_PARAMETER;
    }
    if (!hasP) return DhDumpHandles(c, nullptr);
    EFI_GUID guid;
    const EFI_GUID* protocol = &guid;
    if (ParseGuidText(protocolText, &guid) != EFI_SUCCESS &&
        (ProtocolGuidByName(protocolText, c->Language, &protocol) != EFI_SUCCESS || protocol == nullptr)) {
      DRIVER1_PRINT(STR_DH_NO_NAME_FOUND, protocolText);
      return SHELL_NOT_FOUND;
    }
    return DhDumpHandles(c, protocol);
  }
  if (ShellLibCompareNoCase(argument, u"decode") == 0) return DhDecode(p, c->Language);
  if (hasP) {
    DRIVER1_PRINT(STR_GEN_TOO_MANY, u"dh");
    return SHELL_INVALID_PARAMETER;
  }
  EFI_HANDLE handle = HandleOfArgument(argument);
  if (handle == nullptr) {
    DRIVER1_PRINT(STR_GEN_INV_HANDLE, u"dh", argument);
    return SHELL_INVALID_PARAMETER;
  }
  DhDumpHandle(c, handle, 0, FALSE);
  return SHELL_SUCCESS;
}

}  // namespace

SHELL_STATUS DhCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ParameterPackage* p = nullptr;
  SHELL_STATUS result = SHELL_SUCCESS;
  if (!Driver1Parse(u"dh", kDhOptions, TRUE, &p, &result, SHELL_SUCCESS)) return result;
  if (HandleArgumentCount(p) > 1) {
    DRIVER1_PRINT(STR_GEN_TOO_MANY, u"dh");
    ParameterPackageFree(p);
    return SHELL_INVALID_PARAMETER;
  }
  CHAR8* language = nullptr;
  if (!LanguageOption(u"dh", p, &language)) {
    ParameterPackageFree(p);
    return SHELL_INVALID_PARAMETER;
  }
  DhContext c = {};
  c.Hii = CommandSetHii(CommandSetDriver1);
  c.Language = language != nullptr ? language : "en-us";
  c.Sfo = ParamOptionPresent(p, u"-sfo");
  c.DriverModel = ParamOptionPresent(p, u"-d");
  c.Verbose = ParamOptionPresent(p, u"-v") || ParamOptionPresent(p, u"-verbose");
  result = DhRun(p, &c);
  for (UINTN i = 0; i < c.DriverLabelCount; ++i) PoolFree(c.DriverLabels[i].Text);
  PoolFree(c.DriverLabels);
  for (const DhContext::LineShape& shape : c.Shapes) PoolFree(shape.Text);
  PoolFree(c.Text.Text);
  GuidLabelsFree(&c.Labels);
  if (c.Indexed) RelationIndexFree(&c.Index);
  PoolFree(language);
  ParameterPackageFree(p);
  return result;
}
