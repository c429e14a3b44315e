// The relation index: every open of every protocol on every handle, read once and kept in
// three orders (by the handle opened on, by the child named, by the agent), each grouped by the
// handle's position in the database, so each question a listing asks about a handle costs a
// hash look-up and the opens it finds.
#include "shell/commands/driver1/Driver1.h"
#include "support/base/BaseLib.h"
#include "support/uefi/DevicePathHelpers.h"
#include "support/uefi/Sort.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/ComponentName.h"
#include "uefi/Protocol/DevicePathNodes.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Protocol/DriverModelExtras.h"
#include "uefi/Protocol/LoadedImage.h"

namespace {

EFI_BOOT_SERVICES* Bs() { return gImage.BootServices; }

UINTN Key(EFI_HANDLE Handle) { return reinterpret_cast<UINTN>(Handle); }

INTN CompareKeys(UINTN A, UINTN B) { return A < B ? -1 : (A > B ? 1 : 0); }

struct TraitProtocol {
  const EFI_GUID* Guid;
  UINT32 Trait;
};
const TraitProtocol kTraits[] = {
    {&EFI_DRIVER_BINDING_PROTOCOL_GUID, TraitDriverBinding},
    {&ProtocolGuid<EFI_LOADED_IMAGE_PROTOCOL>, TraitLoadedImage},
    {&ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>, TraitDevicePath},
    {&EFI_DRIVER_CONFIGURATION_PROTOCOL_GUID, TraitConfiguration1},
    {&EFI_DRIVER_CONFIGURATION2_PROTOCOL_GUID, TraitConfiguration2},
    {&EFI_DRIVER_DIAGNOSTICS_PROTOCOL_GUID, TraitDiagnostics1},
    {&EFI_DRIVER_DIAGNOSTICS2_PROTOCOL_GUID, TraitDiagnostics2},
    {&EFI_COMPONENT_NAME_PROTOCOL_GUID, TraitComponentName},
    {&EFI_COMPONENT_NAME2_PROTOCOL_GUID, TraitComponentName2},
};

// Position of Handle in the database's order; HandleCount when it is not in the index.
UINTN SlotOf(const RelationIndex* Index, EFI_HANDLE Handle) {
  if (Index->SlotHash == nullptr || Handle == nullptr) return Index->HandleCount;
  for (UINTN i = PointerSlot(Handle, Index->SlotHashSize);; i = (i + 1) & (Index->SlotHashSize - 1)) {
    UINT32 entry = Index->SlotHash[i];
    if (entry == 0) return Index->HandleCount;
    if (Index->Handles[entry - 1] == Handle) return entry - 1;
  }
}

// The opens of one group: those whose field names the handle at Slot, or, for Slot
// HandleCount, every open whose field names a handle outside the index (the caller compares).
struct OpenRange {
  const RelationOpen* Begin;
  const RelationOpen* End;
};
OpenRange RangeOf(const RelationOpen* Opens, const UINT32* First, UINTN Slot) {
  if (Opens == nullptr || First == nullptr) return {nullptr, nullptr};
  return {Opens + First[Slot], Opens + First[Slot + 1]};
}

// Lists are gathered with repeats and put right once: in the database's order, as a scan over
// all handles would give them, each handle once.
EFI_STATUS Append(HandleList* List, EFI_HANDLE Handle) {
  if (List->Capacity == 0) {
    List->Items = List->Inline;
    List->Capacity = sizeof(List->Inline) / sizeof(List->Inline[0]);
  }
  if (List->Count == List->Capacity) {
    UINTN grown = List->Capacity * 2;
    auto* bigger = static_cast<EFI_HANDLE*>(PoolAllocate(grown * sizeof(EFI_HANDLE)));
    if (bigger == nullptr) return EFI_OUT_OF_RESOURCES;
    MemCopy(bigger, List->Items, List->Count * sizeof(EFI_HANDLE));
    if (List->Items != List->Inline) PoolFree(List->Items);
    List->Items = bigger;
    List->Capacity = grown;
  }
  List->Items[List->Count++] = Handle;
  return EFI_SUCCESS;
}

struct Slotted {
  UINTN Slot;
  EFI_HANDLE Handle;
};

INTN CompareSlots(const VOID* A, const VOID* B) {
  const auto* a = static_cast<const Slotted*>(A);
  const auto* b = static_cast<const Slotted*>(B);
  INTN bySlot = CompareKeys(a->Slot, b->Slot);
  // Handles outside the index share one slot: their values keep repeats together.
  return bySlot != 0 ? bySlot : CompareKeys(Key(a->Handle), Key(b->Handle));
}

EFI_STATUS SortByDatabaseOrder(const RelationIndex* Index, HandleList* List) {
  if (List->Count < 2) return EFI_SUCCESS;
  // Most lists come from a group that already is in the database's order.
  BOOLEAN ordered = TRUE;
  UINTN previous = SlotOf(Index, List->Items[0]);
  for (UINTN i = 1; i < List->Count && ordered; ++i) {
    UINTN slot = SlotOf(Index, List->Items[i]);
    ordered = slot > previous || (slot == previous && slot < Index->HandleCount && List->Items[i] == List->Items[i - 1]);
    previous = slot;
  }
  if (!ordered) {
    auto* pairs = static_cast<Slotted*>(PoolAllocate(List->Count * sizeof(Slotted)));
    if (pairs == nullptr) return EFI_OUT_OF_RESOURCES;
    for (UINTN i = 0; i < List->Count; ++i) pairs[i] = {SlotOf(Index, List->Items[i]), List->Items[i]};
    Slotted swap;
    QuickSortWithBuffer(pairs, List->Count, sizeof(Slotted), CompareSlots, &swap);
    for (UINTN i = 0; i < List->Count; ++i) List->Items[i] = pairs[i].Handle;
    PoolFree(pairs);
  }
  UINTN kept = 0;
  for (UINTN i = 0; i < List->Count; ++i)
    if (kept == 0 || List->Items[kept - 1] != List->Items[i]) List->Items[kept++] = List->Items[i];
  List->Count = kept;
  return EFI_SUCCESS;
}

BOOLEAN ByDriver(UINT32 Attributes) { return (Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0; }
BOOLEAN ByChild(UINT32 Attributes) { return (Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0; }

// Copies Opens (in the order gathered) into Out grouped by the slot of Field, keeping that
// order within a group; First gets each group's start (HandleCount + 2 entries).
template <EFI_HANDLE RelationOpen::*Field>
VOID GroupBySlot(const RelationIndex* Index, const RelationOpen* Opens, UINTN Count, RelationOpen* Out, UINT32* First,
                 UINT32* SlotOfOpen) {
  UINTN n = Index->HandleCount;
  for (UINTN i = 0; i < n + 2; ++i) First[i] = 0;
  for (UINTN o = 0; o < Count; ++o) {
    SlotOfOpen[o] = static_cast<UINT32>(SlotOf(Index, Opens[o].*Field));
    ++First[SlotOfOpen[o] + 1];
  }
  for (UINTN i = 1; i < n + 2; ++i) First[i] += First[i - 1];
  // First[slot] walks up while the group fills, then is put back.
  for (UINTN o = 0; o < Count; ++o) Out[First[SlotOfOpen[o]]++] = Opens[o];
  for (UINTN i = n + 1; i > 0; --i) First[i] = First[i - 1];
  First[0] = 0;
}

}  // namespace

EFI_STATUS RelationIndexBuild(RelationIndex* Index) {
  *Index = {};
  EFI_STATUS s = Bs()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Index->HandleCount, &Index->Handles);
  if (s != EFI_SUCCESS) return s;
  UINTN n = Index->HandleCount;
  UINTN hashSize = 16;
  while (hashSize < 2 * n) hashSize *= 2;
  Index->SlotHashSize = hashSize;
  Index->SlotHash = static_cast<UINT32*>(PoolAllocateZeroed(hashSize * sizeof(UINT32)));
  Index->Traits = static_cast<UINT32*>(PoolAllocateZeroed((n + 1) * sizeof(UINT32)));
  Index->OnFirst = static_cast<UINT32*>(PoolAllocateZeroed((n + 2) * sizeof(UINT32)));
  Index->ChildFirst = static_cast<UINT32*>(PoolAllocateZeroed((n + 2) * sizeof(UINT32)));
  Index->AgentFirst = static_cast<UINT32*>(PoolAllocateZeroed((n + 2) * sizeof(UINT32)));
  Index->Protocols = static_cast<EFI_GUID***>(PoolAllocateZeroed((n + 1) * sizeof(EFI_GUID**)));
  Index->ProtocolCounts = static_cast<UINTN*>(PoolAllocateZeroed((n + 1) * sizeof(UINTN)));
  UINTN capacity = 0;
  if (Index->SlotHash == nullptr || Index->Traits == nullptr || Index->OnFirst == nullptr ||
      Index->ChildFirst == nullptr || Index->AgentFirst == nullptr || Index->Protocols == nullptr ||
      Index->ProtocolCounts == nullptr) {
    RelationIndexFree(Index);
    return EFI_OUT_OF_RESOURCES;
  }
  for (UINTN i = 0; i < n; ++i) {
    UINTN at = PointerSlot(Index->Handles[i], hashSize);
    while (Index->SlotHash[at] != 0) at = (at + 1) & (hashSize - 1);
    Index->SlotHash[at] = static_cast<UINT32>(i + 1);
  }
  for (UINTN i = 0; i < n && s == EFI_SUCCESS; ++i) {
    Index->OnFirst[i] = static_cast<UINT32>(Index->OpenCount);
    EFI_GUID** guids = nullptr;
    UINTN guidCount = 0;
    if (Bs()->ProtocolsPerHandle(Index->Handles[i], &guids, &guidCount) != EFI_SUCCESS) continue;
    // Kept for the listing that prints them: a handle's protocols are read once per command.
    Index->Protocols[i] = guids;
    Index->ProtocolCounts[i] = guidCount;
    for (UINTN g = 0; g < guidCount && s == EFI_SUCCESS; ++g) {
      // Asked of every protocol on every handle: the first field rules out nearly all.
      for (const TraitProtocol& t : kTraits)
        if (t.Guid->Data1 == guids[g]->Data1 && GuidEqual(t.Guid, guids[g])) Index->Traits[i] |= t.Trait;
      EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* opens = nullptr;
      UINTN openCount = 0;
      if (Bs()->OpenProtocolInformation(Index->Handles[i], guids[g], &opens, &openCount) != EFI_SUCCESS) continue;
      for (UINTN e = 0; e < openCount; ++e) {
        if (!ByDriver(opens[e].Attributes) && !ByChild(opens[e].Attributes)) continue;
        if (Index->OpenCount == capacity) {
          UINTN grown = capacity < 64 ? 64 : capacity * 2;
          auto* bigger = static_cast<RelationOpen*>(
              PoolResize(capacity * sizeof(RelationOpen), grown * sizeof(RelationOpen), Index->ByOn));
          if (bigger == nullptr) {
            s = EFI_OUT_OF_RESOURCES;
            break;
          }
          Index->ByOn = bigger;
          capacity = grown;
        }
        Index->ByOn[Index->OpenCount++] = {Index->Handles[i], opens[e].AgentHandle, opens[e].ControllerHandle,
                                           opens[e].Attributes, 0};
      }
      Bs()->FreePool(opens);
    }
  }
  // Gathered handle by handle, ByOn is grouped by its handle already.
  Index->OnFirst[n] = Index->OnFirst[n + 1] = static_cast<UINT32>(Index->OpenCount);
  UINTN bytes = Index->OpenCount * sizeof(RelationOpen);
  UINT32* slots = nullptr;
  if (s == EFI_SUCCESS && Index->OpenCount != 0) {
    Index->ByChild = static_cast<RelationOpen*>(PoolAllocate(bytes));
    Index->ByAgent = static_cast<RelationOpen*>(PoolAllocate(bytes));
    slots = static_cast<UINT32*>(PoolAllocate(Index->OpenCount * sizeof(UINT32)));
    if (Index->ByChild == nullptr || Index->ByAgent == nullptr || slots == nullptr) s = EFI_OUT_OF_RESOURCES;
  }
  if (s != EFI_SUCCESS) {
    PoolFree(slots);
    RelationIndexFree(Index);
    return s;
  }
  // Whether an agent is a driver is asked of nearly every open: it is answered once here.
  for (UINTN o = 0; o < Index->OpenCount; ++o) Index->ByOn[o].AgentTraits = RelationTraits(Index, Index->ByOn[o].Agent);
  if (Index->OpenCount != 0) {
    GroupBySlot<&RelationOpen::Child>(Index, Index->ByOn, Index->OpenCount, Index->ByChild, Index->ChildFirst, slots);
    GroupBySlot<&RelationOpen::Agent>(Index, Index->ByOn, Index->OpenCount, Index->ByAgent, Index->AgentFirst, slots);
  }
  PoolFree(slots);
  return EFI_SUCCESS;
}

struct RelationExtraName {
  RelationExtraName* Next;
  CHAR16* Text;
};

namespace {
// NameKnown: not asked yet, the index's own copy of a component name, or the path's text
// (PathTexts owns it).
constexpr UINT8 kNameOwned = 1;
constexpr UINT8 kNameIsPath = 2;
}  // namespace

VOID RelationIndexFree(RelationIndex* Index) {
  for (UINTN i = 0; Index->Names != nullptr && i < Index->HandleCount; ++i)
    if (Index->NameKnown[i] == kNameOwned) PoolFree(Index->Names[i]);
  PoolFree(Index->Names);
  PoolFree(Index->NameKnown);
  for (UINTN i = 0; Index->PathTexts != nullptr && i < Index->HandleCount; ++i)
    if (Index->PathTexts[i] != nullptr) PoolFree(Index->PathTexts[i]);
  PoolFree(Index->PathTexts);  // with PathsConverted and PathKnown
  for (UINTN i = 0; Index->Protocols != nullptr && i < Index->HandleCount; ++i)
    if (Index->Protocols[i] != nullptr) Bs()->FreePool(Index->Protocols[i]);
  PoolFree(Index->Protocols);
  PoolFree(Index->ProtocolCounts);
  PoolFree(Index->Numbers);
  while (Index->Extra != nullptr) {
    RelationExtraName* next = Index->Extra->Next;
    PoolFree(Index->Extra->Text);
    PoolFree(Index->Extra);
    Index->Extra = next;
  }
  if (Index->Handles != nullptr) Bs()->FreePool(Index->Handles);
  PoolFree(Index->Traits);
  PoolFree(Index->ByOn);
  PoolFree(Index->ByChild);
  PoolFree(Index->ByAgent);
  PoolFree(Index->OnFirst);
  PoolFree(Index->ChildFirst);
  PoolFree(Index->AgentFirst);
  PoolFree(Index->SlotHash);
  *Index = {};
}

UINTN RelationSlotOf(const RelationIndex* Index, EFI_HANDLE Handle) { return SlotOf(Index, Handle); }

UINT32 RelationTraits(const RelationIndex* Index, EFI_HANDLE Handle) {
  UINTN slot = SlotOf(Index, Handle);
  return slot < Index->HandleCount ? Index->Traits[slot] : 0;
}

VOID HandleListFree(HandleList* List) {
  if (List->Items != List->Inline) PoolFree(List->Items);
  *List = {};
}

EFI_STATUS RelationDriversOf(const RelationIndex* Index, EFI_HANDLE Controller, HandleList* Out) {
  *Out = {};
  OpenRange r = RangeOf(Index->ByOn, Index->OnFirst, SlotOf(Index, Controller));
  for (const RelationOpen* o = r.Begin; o != r.End; ++o) {
    if (o->On != Controller || !ByDriver(o->Attributes) || !(o->AgentTraits & TraitDriverBinding)) continue;
    if (Append(Out, o->Agent) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  }
  return SortByDatabaseOrder(Index, Out);
}

EFI_STATUS RelationParentsOf(const RelationIndex* Index, EFI_HANDLE Controller, HandleList* Out) {
  *Out = {};
  OpenRange r = RangeOf(Index->ByChild, Index->ChildFirst, SlotOf(Index, Controller));
  for (const RelationOpen* o = r.Begin; o != r.End; ++o) {
    // A handle that names itself is not its own parent.
    if (o->Child != Controller || !ByChild(o->Attributes) || o->On == Controller) continue;
    if (Append(Out, o->On) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  }
  return SortByDatabaseOrder(Index, Out);
}

EFI_STATUS RelationChildrenOf(const RelationIndex* Index, EFI_HANDLE Controller, EFI_HANDLE Driver, HandleList* Out) {
  *Out = {};
  HandleList drivers = {};
  if (Driver == nullptr && RelationDriversOf(Index, Controller, &drivers) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS s = EFI_SUCCESS;
  OpenRange r = RangeOf(Index->ByOn, Index->OnFirst, SlotOf(Index, Controller));
  for (const RelationOpen* o = r.Begin; s == EFI_SUCCESS && o != r.End; ++o) {
    if (o->On != Controller || !ByChild(o->Attributes) || o->Child == nullptr || o->Child == Controller) continue;
    BOOLEAN ours = Driver != nullptr ? o->Agent == Driver : FALSE;
    for (UINTN d = 0; Driver == nullptr && d < drivers.Count; ++d)
      if (drivers.Items[d] == o->Agent) ours = TRUE;
    if (ours) s = Append(Out, o->Child);
  }
  HandleListFree(&drivers);
  if (s != EFI_SUCCESS) {
    HandleListFree(Out);
    return s;
  }
  return SortByDatabaseOrder(Index, Out);
}

EFI_STATUS RelationControllersOf(const RelationIndex* Index, EFI_HANDLE Driver, HandleList* Out) {
  *Out = {};
  OpenRange r = RangeOf(Index->ByAgent, Index->AgentFirst, SlotOf(Index, Driver));
  for (const RelationOpen* o = r.Begin; o != r.End; ++o)
    if (o->Agent == Driver && Append(Out, o->On) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  return SortByDatabaseOrder(Index, Out);
}

namespace {

// The name a driver gives Controller (Child, when given), version 2 of the protocol first; a
// new pool string or NULL.
CHAR16* ControllerNameFrom(const RelationIndex* Index, EFI_HANDLE Driver, EFI_HANDLE Controller, EFI_HANDLE Child,
                           const CHAR8* Language) {
  // The index saw every protocol of every handle: a driver without names is not asked.
  if (SlotOf(Index, Driver) < Index->HandleCount &&
      !(RelationTraits(Index, Driver) & (TraitComponentName | TraitComponentName2)))
    return nullptr;
  VOID* interface = nullptr;
  CHAR16* name = nullptr;
  if (Bs()->HandleProtocol(Driver, &EFI_COMPONENT_NAME2_PROTOCOL_GUID, &interface) == EFI_SUCCESS &&
      interface != nullptr) {
    auto* n2 = static_cast<EFI_COMPONENT_NAME2_PROTOCOL*>(interface);
    CHAR8* best = PlatformLanguageMatch(n2->SupportedLanguages, Language);
    if (best != nullptr) {
      if (n2->GetControllerName(n2, Controller, Child, best, &name) != EFI_SUCCESS) name = nullptr;
      PoolFree(best);
      return name != nullptr ? WideDuplicate(name) : nullptr;
    }
  }
  interface = nullptr;
  if (Bs()->HandleProtocol(Driver, &EFI_COMPONENT_NAME_PROTOCOL_GUID, &interface) != EFI_SUCCESS ||
      interface == nullptr)
    return nullptr;
  auto* n1 = static_cast<EFI_COMPONENT_NAME_PROTOCOL*>(interface);
  if (n1->SupportedLanguages == nullptr || AsciiLength(n1->SupportedLanguages) < 3) return nullptr;
  CHAR8* best = Language != nullptr ? MatchBestLanguage(n1->SupportedLanguages, TRUE, Language, nullptr) : nullptr;
  if (best == nullptr) {
    best = static_cast<CHAR8*>(PoolAllocateZeroed(4));
    if (best == nullptr) return nullptr;
    MemCopy(best, n1->SupportedLanguages, 3);
  }
  if (n1->GetControllerName(n1, Controller, Child, best, &name) != EFI_SUCCESS) name = nullptr;
  PoolFree(best);
  return name != nullptr ? WideDuplicate(name) : nullptr;
}

CHAR16* NameFromDriversOf(const RelationIndex* Index, EFI_HANDLE Controller, EFI_HANDLE Child, const CHAR8* Language) {
  HandleList drivers = {};
  if (RelationDriversOf(Index, Controller, &drivers) != EFI_SUCCESS) return nullptr;
  CHAR16* name = nullptr;
  for (UINTN i = 0; i < drivers.Count && name == nullptr; ++i)
    name = ControllerNameFrom(Index, drivers.Items[i], Controller, Child, Language);
  HandleListFree(&drivers);
  return name;
}

}  // namespace

namespace {

// The name a driver of the handle, or of one of its parents, gives it; pool or NULL.
CHAR16* ComponentNameOf(const RelationIndex* Index, EFI_HANDLE Handle, const CHAR8* Language) {
  CHAR16* name = NameFromDriversOf(Index, Handle, nullptr, Language);
  if (name == nullptr) {
    // A child is often named only by the bus driver of its parent.
    HandleList parents = {};
    if (RelationParentsOf(Index, Handle, &parents) == EFI_SUCCESS)
      for (UINTN i = 0; i < parents.Count && name == nullptr; ++i)
        name = NameFromDriversOf(Index, parents.Items[i], Handle, Language);
    HandleListFree(&parents);
  }
  return name;
}

}  // namespace

CHAR16* RelationDeviceName(const RelationIndex* Index, EFI_HANDLE Handle, EFI_SHELL_DEVICE_NAME_FLAGS Flags,
                           const CHAR8* Language) {
  if (Flags & EFI_DEVICE_NAME_USE_COMPONENT_NAME) {
    CHAR16* name = ComponentNameOf(Index, Handle, Language);
    if (name != nullptr) return name;
  }
  if (Flags & EFI_DEVICE_NAME_USE_DEVICE_PATH) {
    EFI_DEVICE_PATH_PROTOCOL* path = HandleDevicePath(Handle);
    return path != nullptr ? DevicePathToTextString(path, TRUE, TRUE) : nullptr;
  }
  return nullptr;
}

const CHAR16* RelationPathTextOf(const RelationIndex* Index, EFI_HANDLE Handle) {
  auto* index = const_cast<RelationIndex*>(Index);
  UINTN slot = SlotOf(Index, Handle);
  if (slot >= Index->HandleCount) return nullptr;
  if (index->PathTexts == nullptr) {
    // One block: the texts, the paths they were made from, and which are known.
    UINTN n = Index->HandleCount;
    auto* block = static_cast<UINT8*>(PoolAllocateZeroed(n * (sizeof(CHAR16*) + sizeof(VOID*) + 1)));
    if (block == nullptr) return nullptr;
    index->PathTexts = reinterpret_cast<CHAR16**>(block);
    index->PathsConverted = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL**>(block + n * sizeof(CHAR16*));
    index->PathKnown = block + n * (sizeof(CHAR16*) + sizeof(VOID*));
  }
  if (!index->PathKnown[slot]) {
    EFI_DEVICE_PATH_PROTOCOL* path = HandleDevicePath(Handle);
    index->PathTexts[slot] = path != nullptr ? DevicePathToTextString(path, TRUE, TRUE) : nullptr;
    index->PathsConverted[slot] = path;
    index->PathKnown[slot] = 1;
  }
  return index->PathTexts[slot];
}

namespace {

// Whether a node kind has a shortcut text form (ACPI names such as PciRoot, USB classes,
// terminal and other messaging vendor GUIDs, RAM disk kinds), or is of a kind not known here.
BOOLEAN MayHaveShortcut(UINT8 Type, UINT8 SubType) {
  switch (Type) {
    case HARDWARE_DEVICE_PATH:
    case BBS_DEVICE_PATH:
      return FALSE;
    case MESSAGING_DEVICE_PATH:
      return SubType == MSG_VENDOR_DP || SubType == MSG_USB_CLASS_DP;
    case MEDIA_DEVICE_PATH:
      return SubType == MEDIA_RAM_DISK_DP;
    default:
      return TRUE;
  }
}

// No node of Path has a shortcut form, and every node is whole up to the end node.
BOOLEAN TextIsShortcutFree(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  const auto* node = reinterpret_cast<const UINT8*>(Path);
  for (UINTN nodes = 0; nodes < 4096; ++nodes) {
    UINT8 type = node[0], subType = node[1];
    UINTN length = static_cast<UINTN>(node[2]) | static_cast<UINTN>(node[3]) << 8;
    if (length < 4) return FALSE;
    if (type == END_DEVICE_PATH_TYPE) return subType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
    if (MayHaveShortcut(type, subType)) return FALSE;
    node += length;
  }
  return FALSE;
}

}  // namespace

const CHAR16* RelationPathTextWithoutShortcuts(const RelationIndex* Index, EFI_HANDLE Handle,
                                               const EFI_DEVICE_PATH_PROTOCOL* Path) {
  UINTN slot = SlotOf(Index, Handle);
  if (Path == nullptr || slot >= Index->HandleCount || Index->PathKnown == nullptr || !Index->PathKnown[slot] ||
      Index->PathsConverted[slot] != Path || Index->PathTexts[slot] == nullptr)
    return nullptr;
  return TextIsShortcutFree(Path) ? Index->PathTexts[slot] : nullptr;
}

const CHAR16* RelationPathTextKept(const RelationIndex* Index, EFI_HANDLE Handle) {
  UINTN slot = SlotOf(Index, Handle);
  if (slot >= Index->HandleCount || Index->PathKnown == nullptr || !Index->PathKnown[slot]) return nullptr;
  return Index->PathTexts[slot];
}

BOOLEAN RelationProtocolsOf(const RelationIndex* Index, EFI_HANDLE Handle, EFI_GUID*** Guids, UINTN* Count) {
  UINTN slot = SlotOf(Index, Handle);
  if (slot >= Index->HandleCount || Index->Protocols == nullptr || Index->Protocols[slot] == nullptr) return FALSE;
  *Guids = Index->Protocols[slot];
  *Count = Index->ProtocolCounts[slot];
  return TRUE;
}

const CHAR16* RelationNameOf(const RelationIndex* Index, EFI_HANDLE Handle, const CHAR8* Language) {
  constexpr EFI_SHELL_DEVICE_NAME_FLAGS kBoth = EFI_DEVICE_NAME_USE_COMPONENT_NAME | EFI_DEVICE_NAME_USE_DEVICE_PATH;
  // The tables hang off the index's pointers, so a query on a const index can fill them.
  auto* index = const_cast<RelationIndex*>(Index);
  UINTN slot = SlotOf(Index, Handle);
  if (slot < Index->HandleCount && index->Names == nullptr) {
    index->Names = static_cast<CHAR16**>(PoolAllocateZeroed(Index->HandleCount * sizeof(CHAR16*)));
    index->NameKnown = static_cast<UINT8*>(PoolAllocateZeroed(Index->HandleCount));
    if (index->Names == nullptr || index->NameKnown == nullptr) {
      PoolFree(index->Names);
      PoolFree(index->NameKnown);
      index->Names = nullptr;
      index->NameKnown = nullptr;
    }
  }
  if (slot < Index->HandleCount && index->Names != nullptr) {
    if (!index->NameKnown[slot]) {
      // Without a component name the name is the path's text, which a listing shows anyway.
      index->Names[slot] = ComponentNameOf(Index, Handle, Language);
      index->NameKnown[slot] = kNameOwned;
      if (index->Names[slot] == nullptr && RelationPathTextOf(Index, Handle) != nullptr) {
        index->Names[slot] = index->PathTexts[slot];
        index->NameKnown[slot] = kNameIsPath;
      }
    }
    return index->Names[slot];
  }
  CHAR16* name = RelationDeviceName(Index, Handle, kBoth, Language);
  if (name == nullptr) return nullptr;
  auto* kept = static_cast<RelationExtraName*>(PoolAllocate(sizeof(RelationExtraName)));
  if (kept == nullptr) {
    PoolFree(name);
    return nullptr;
  }
  *kept = {index->Extra, name};
  index->Extra = kept;
  return name;
}

UINT64 RelationNumberOf(const RelationIndex* Index, EFI_HANDLE Handle) {
  auto* index = const_cast<RelationIndex*>(Index);
  UINTN slot = SlotOf(Index, Handle);
  if (slot >= Index->HandleCount) return HandleToNumber(Handle);
  if (index->Numbers == nullptr)
    index->Numbers = static_cast<UINT64*>(PoolAllocateZeroed(Index->HandleCount * sizeof(UINT64)));
  if (index->Numbers == nullptr) return HandleToNumber(Handle);
  // The index read its handles from the database as the command began.
  if (index->Numbers[slot] == 0) index->Numbers[slot] = HandleToNumberOfListed(Handle);
  return index->Numbers[slot];
}
