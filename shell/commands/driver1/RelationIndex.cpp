// The relation index: every open of every protocol on every handle, read once and grouped by
// the slot (position in the database) of the handle opened on, of the child named and of the
// agent, so each question a listing asks about a handle is one walk of a group or two.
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

// Trait matching is asked of every protocol on every handle: a bit per hashed first field
// rules out nearly all of them before the table is read.
UINT32 TraitBit(UINT32 Data1) { return (Data1 ^ (Data1 >> 11) ^ (Data1 >> 23)) & 63; }

UINT64 TraitMask() {
  UINT64 mask = 0;
  for (const TraitProtocol& t : kTraits) mask |= 1ull << TraitBit(t.Guid->Data1);
  return mask;
}

// The slots by handle, made at the first question that needs them: most listings find each
// handle they ask about where they expect it. FALSE when there is no room for them.
BOOLEAN SlotHashFill(RelationIndex* Index) {
  UINTN size = 16;
  while (size < 2 * Index->HandleCount) size *= 2;
  auto* hash = static_cast<UINT32*>(PoolAllocateZeroed(size * sizeof(UINT32)));
  if (hash == nullptr) return FALSE;
  for (UINTN i = 0; i < Index->HandleCount; ++i) {
    UINTN at = PointerSlot(Index->Handles[i], size);
    while (hash[at] != 0) at = (at + 1) & (size - 1);
    hash[at] = static_cast<UINT32>(i + 1);
  }
  Index->SlotHash = hash;
  Index->SlotHashSize = size;
  return TRUE;
}

// Slot of Handle; HandleCount when it is not in the index.
UINTN SlotOf(const RelationIndex* Index, EFI_HANDLE Handle) {
  if (Index->Tables == nullptr || Handle == nullptr) return Index->HandleCount;
  // The tables hang off the index's pointers, so a query on a const index can fill them.
  if (Index->SlotHash == nullptr && !SlotHashFill(const_cast<RelationIndex*>(Index))) {
    UINTN i = 0;
    while (i < Index->HandleCount && Index->Handles[i] != Handle) ++i;
    return i;
  }
  for (UINTN i = PointerSlot(Handle, Index->SlotHashSize);; i = (i + 1) & (Index->SlotHashSize - 1)) {
    UINT32 entry = Index->SlotHash[i];
    if (entry == 0) return Index->HandleCount;
    if (Index->Handles[entry - 1] == Handle) return entry - 1;
  }
}

BOOLEAN ByDriver(UINT32 Attributes) { return (Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0; }
BOOLEAN ByChild(UINT32 Attributes) { return (Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0; }

// The list's handles moved to a block with room for Room of them; FALSE (the list as it was)
// when there is none. Handles and slots share one block.
BOOLEAN ListMove(HandleList* List, UINTN Room) {
  auto* block = static_cast<EFI_HANDLE*>(PoolAllocate(Room * (sizeof(EFI_HANDLE) + sizeof(UINT32))));
  if (block == nullptr) return FALSE;
  auto* slots = reinterpret_cast<UINT32*>(block + Room);
  MemCopy(block, List->Items, List->Count * sizeof(EFI_HANDLE));
  MemCopy(slots, List->Slots, List->Count * sizeof(UINT32));
  if (List->Items != List->Inline) PoolFree(List->Items);
  List->Items = block;
  List->Slots = slots;
  List->Capacity = Room;
  return TRUE;
}

// Lists are gathered with repeats and put right once: in the database's order, as a scan over
// all handles would give them, each handle once.
EFI_STATUS AppendGrown(HandleList* List, EFI_HANDLE Handle, UINT32 Slot) {
  if (List->Capacity == 0)
    HandleListStart(List);
  else if (!ListMove(List, List->Capacity * 2))
    return EFI_OUT_OF_RESOURCES;
  List->Items[List->Count] = Handle;
  List->Slots[List->Count] = Slot;
  ++List->Count;
  return EFI_SUCCESS;
}

inline EFI_STATUS Append(HandleList* List, EFI_HANDLE Handle, UINT32 Slot) {
  if (List->Count == List->Capacity) return AppendGrown(List, Handle, Slot);
  List->Items[List->Count] = Handle;
  List->Slots[List->Count] = Slot;
  ++List->Count;
  return EFI_SUCCESS;
}

// Room for Most handles in List, still empty in its inline room; FALSE when there is none. No
// list holds more than the opens of the group it is gathered from: a long group's list has its
// room made at once.
inline BOOLEAN ListRoom(HandleList* List, UINTN Most) { return Most <= List->Capacity || ListMove(List, Most); }

struct Slotted {
  UINTN Slot;
  EFI_HANDLE Handle;
};

INTN CompareSlotted(const Slotted& A, const Slotted& B) {
  INTN bySlot = CompareKeys(A.Slot, B.Slot);
  // Handles outside the index share one slot: their values keep repeats together.
  return bySlot != 0 ? bySlot : CompareKeys(Key(A.Handle), Key(B.Handle));
}

INTN CompareSlots(const VOID* A, const VOID* B) {
  return CompareSlotted(*static_cast<const Slotted*>(A), *static_cast<const Slotted*>(B));
}

EFI_STATUS SortLonger(const RelationIndex* Index, HandleList* List) {
  UINTN n = Index->HandleCount;
  // Most lists come from a group that already is in the database's order, and many have no
  // repeats either: those are right as they are.
  BOOLEAN ordered = TRUE, repeats = FALSE;
  const UINT32* slots = List->Slots;
  for (UINTN i = 1; i < List->Count; ++i) {
    UINT32 slot = slots[i], previous = slots[i - 1];
    if (slot > previous) continue;
    if (slot == previous && slot < n && List->Items[i] == List->Items[i - 1]) {
      repeats = TRUE;
      continue;
    }
    ordered = FALSE;
    break;
  }
  if (ordered && !repeats) return EFI_SUCCESS;
  if (!ordered) {
    Slotted small[8];
    Slotted* pairs = List->Count <= 8 ? small : static_cast<Slotted*>(PoolAllocate(List->Count * sizeof(Slotted)));
    if (pairs == nullptr) return EFI_OUT_OF_RESOURCES;
    for (UINTN i = 0; i < List->Count; ++i) pairs[i] = {List->Slots[i], List->Items[i]};
    if (pairs == small) {
      for (UINTN i = 1; i < List->Count; ++i)
        for (UINTN k = i; k > 0 && CompareSlotted(pairs[k - 1], pairs[k]) > 0; --k) {
          Slotted swap = pairs[k];
          pairs[k] = pairs[k - 1];
          pairs[k - 1] = swap;
        }
    } else {
      Slotted swap;
      QuickSortWithBuffer(pairs, List->Count, sizeof(Slotted), CompareSlots, &swap);
    }
    for (UINTN i = 0; i < List->Count; ++i) {
      List->Items[i] = pairs[i].Handle;
      List->Slots[i] = static_cast<UINT32>(pairs[i].Slot);
    }
    if (pairs != small) PoolFree(pairs);
  }
  UINTN kept = 0;
  for (UINTN i = 0; i < List->Count; ++i)
    if (kept == 0 || List->Items[kept - 1] != List->Items[i]) {
      List->Items[kept] = List->Items[i];
      List->Slots[kept++] = List->Slots[i];
    }
  List->Count = kept;
  return EFI_SUCCESS;
}

inline EFI_STATUS SortByDatabaseOrder(const RelationIndex* Index, HandleList* List) {
  return List->Count < 2 ? EFI_SUCCESS : SortLonger(Index, List);
}

// Counting sort of the opens' positions by their child's and their agent's slots, both at
// once: ChildFirst and AgentFirst (HandleCount + 3 entries) come holding each slot's count at
// slot + 2 and get each group's start; ByChild and ByAgent the positions. An index without
// agents' groups has its opens grouped by child alone.
VOID GroupBySlots(RelationIndex* Index) {
  UINTN n = Index->HandleCount;
  UINT32* child = Index->ChildFirst;
  UINT32* agent = Index->AgentFirst;
  const RelationOpen* byOn = Index->ByOn;
  UINT32* byChild = Index->ByChild;
  UINT32* byAgent = Index->ByAgent;
  UINT32 childSum = 0, agentSum = 0;
  if (agent == nullptr) {
    for (UINTN i = 2; i < n + 3; ++i) {
      childSum += child[i];
      child[i] = childSum;
    }
    for (UINTN o = 0; o < Index->OpenCount; ++o) byChild[child[byOn[o].ChildSlot + 1]++] = static_cast<UINT32>(o);
    return;
  }
  for (UINTN i = 2; i < n + 3; ++i) {
    childSum += child[i];
    agentSum += agent[i];
    child[i] = childSum;
    agent[i] = agentSum;
  }
  // First[slot + 1] walks from the group's start to its end, the next group's start.
  for (UINTN o = 0; o < Index->OpenCount; ++o) {
    byChild[child[byOn[o].ChildSlot + 1]++] = static_cast<UINT32>(o);
    byAgent[agent[byOn[o].AgentSlot + 1]++] = static_cast<UINT32>(o);
  }
}

// The per-slot tables, in one block: the 8-byte ones first, then the 4-byte ones, then the
// bytes. Only what is counted or read before it is written starts zeroed: the numbers, traits
// and group counts, and whether a name was made (a name and its path are read only then).
BOOLEAN TablesAllocate(RelationIndex* Index, BOOLEAN KeepProtocols) {
  UINTN n = Index->HandleCount;
  // Names, and the paths their texts were made from for a listing that shows the handles'
  // protocols (and their paths) too.
  UINTN words = KeepProtocols ? 2 * n : n;
  // Numbers, Traits, ChildFirst and AgentFirst (zeroed), OnFirst, and GuidFirst; AgentFirst and
  // GuidFirst only when the protocols are kept.
  UINTN groups = KeepProtocols ? 2 : 1;
  UINTN zeroedHalves = n + (n + 1) + groups * (n + 3);
  UINTN halves = zeroedHalves + (n + 3) + (KeepProtocols ? n + 1 : 0);
  UINTN bytes = n;  // NameKnown
  auto* block = static_cast<UINT8*>(PoolAllocate(words * 8 + halves * 4 + bytes));
  if (block == nullptr) return FALSE;
  Index->Tables = block;
  auto* w = reinterpret_cast<UINT64*>(block);
  Index->Names = reinterpret_cast<CHAR16**>(w);
  Index->PathsConverted = KeepProtocols ? reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL**>(w + n) : nullptr;
  auto* h = reinterpret_cast<UINT32*>(w + words);
  MemZero(h, zeroedHalves * 4);
  Index->Numbers = h;
  Index->Traits = h + n;
  Index->ChildFirst = Index->Traits + (n + 1);
  Index->AgentFirst = KeepProtocols ? Index->ChildFirst + (n + 3) : nullptr;
  Index->OnFirst = Index->ChildFirst + groups * (n + 3);
  Index->GuidFirst = KeepProtocols ? Index->OnFirst + (n + 3) : nullptr;
  Index->NameKnown = reinterpret_cast<UINT8*>(h + halves);
  MemZero(Index->NameKnown, bytes);
  return TRUE;
}

// Each open takes its record and its two positions (ByChild, ByAgent) in one block.
constexpr UINTN kOpenRoom = sizeof(RelationOpen) + 2 * sizeof(UINT32);

// What reading every handle leaves for the rest of the build.
struct HandlesRead {
  UINTN Capacity;  // of ByOn, in opens
  UINTN OpenCount, GuidCount;
  // The first driver bindings: the agents of nearly every open kept, in most databases.
  UINT32 Bindings[8];
  UINTN BindingCount;
};

// Every handle's protocols and their opens, read once through the same three services. The
// loop calls little else, and in their convention eight registers (not six) outlive a call:
// what it carries from handle to handle stays in them. Made once for each kind of build, with
// the protocol lists kept or not. FALSE (the index freed) when a table could not grow.
template <BOOLEAN KeepProtocols>
__attribute__((noinline)) BOOLEAN EFIAPI HandlesReadAll(RelationIndex* Index, UINTN Capacity, UINTN GuidRoom,
                                                        HandlesRead* Read) {
  EFI_BOOT_SERVICES* bs = Bs();
  const UINTN n = Index->HandleCount;
  UINTN capacity = Capacity, guidRoom = GuidRoom;
  const UINT64 traitMask = TraitMask();
  // The database hands out its own copy of each GUID: a protocol met again is known by where
  // its GUID lies.
  struct {
    const EFI_GUID* Guid;
    UINT32 Traits;
  } seen[16] = {};
  auto* protocolsPerHandle = bs->ProtocolsPerHandle;
  auto* openInformation = bs->OpenProtocolInformation;
  auto* freePool = bs->FreePool;
  RelationOpen* byOn = Index->ByOn;
  UINTN openCount = 0, guidCount = 0;
  const EFI_GUID* lastFirst = nullptr;
  UINT32 lastFirstTraits = 0;
  UINT32* const bindings = Read->Bindings;
  UINTN bindingCount = 0;
  // Every store may alias: the tables the loop writes are read from locals.
  EFI_HANDLE* const handles = Index->Handles;
  UINT32* const onFirst = Index->OnFirst;
  UINT32* const guidFirst = Index->GuidFirst;
  UINT32* const traitsOf = Index->Traits;
  EFI_GUID** keptGuids = Index->Guids;
  for (UINTN i = 0; i < n; ++i) {
    onFirst[i] = static_cast<UINT32>(openCount);
    if (KeepProtocols) guidFirst[i] = static_cast<UINT32>(guidCount);
    EFI_GUID** guids = nullptr;
    UINTN count = 0;
    EFI_HANDLE handle = handles[i];
    if (protocolsPerHandle(handle, &guids, &count) != EFI_SUCCESS) continue;
    // Kept for the listing that prints them: a handle's protocols are read once per command.
    if (KeepProtocols) {
      if (guidCount + count > guidRoom) {
        UINTN grown = 2 * guidRoom;
        while (grown < guidCount + count) grown *= 2;
        auto* bigger =
            static_cast<EFI_GUID**>(PoolResize(guidRoom * sizeof(EFI_GUID*), grown * sizeof(EFI_GUID*), keptGuids));
        if (bigger == nullptr) {
          freePool(guids);
          RelationIndexFree(Index);
          return FALSE;
        }
        Index->Guids = keptGuids = bigger;
        guidRoom = grown;
      }
      EFI_GUID** to = keptGuids + guidCount;
      if (count == 1)
        to[0] = guids[0];  // most handles have one protocol
      else
        for (UINTN g = 0; g < count; ++g) to[g] = guids[g];
      guidCount += count;
    }
    UINT32 traits = TraitProtocolsRead;
    for (UINTN g = 0; g < count; ++g) {
      const EFI_GUID* guid = guids[g];
      // A handle's first protocol is mostly the one the handle before began with.
      if (g == 0 && guid == lastFirst) {
        traits |= lastFirstTraits;
      } else {
        // The top bits of a Fibonacci product spread the GUIDs' addresses over the 16 places.
        auto& known = seen[(reinterpret_cast<UINT64>(guid) * 0x9E3779B97F4A7C15ull) >> 60];
        if (known.Guid != guid) {
          UINT32 these = 0;
          if ((traitMask >> TraitBit(guid->Data1)) & 1)
            for (const TraitProtocol& t : kTraits)
              if (t.Guid->Data1 == guid->Data1 && GuidEqual(t.Guid, guid)) these |= t.Trait;
          known.Guid = guid;
          known.Traits = these;
        }
        traits |= known.Traits;
        if (g == 0) {
          lastFirst = guid;
          lastFirstTraits = known.Traits;
        }
      }
      EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* opens = nullptr;
      UINTN entries = 0;
      if (openInformation(handle, guids[g], &opens, &entries) != EFI_SUCCESS) continue;
      for (UINTN e = 0; e < entries; ++e) {
        if (!ByDriver(opens[e].Attributes) && !ByChild(opens[e].Attributes)) continue;
        if (openCount == capacity) {
          UINTN grown = capacity * 2;
          auto* bigger = static_cast<RelationOpen*>(PoolResize(capacity * kOpenRoom, grown * kOpenRoom, byOn));
          if (bigger == nullptr) {
            freePool(opens);
            freePool(guids);
            RelationIndexFree(Index);
            return FALSE;
          }
          Index->ByOn = byOn = bigger;
          capacity = grown;
        }
        byOn[openCount++] = {
            opens[e].AgentHandle, opens[e].ControllerHandle, opens[e].Attributes, static_cast<UINT32>(i), 0, 0};
      }
      freePool(opens);
    }
    traitsOf[i] = traits;
    if ((traits & TraitDriverBinding) && bindingCount < sizeof(Read->Bindings) / sizeof(Read->Bindings[0]))
      bindings[bindingCount++] = static_cast<UINT32>(i);
    freePool(guids);
  }
  Read->Capacity = capacity;
  Read->OpenCount = openCount;
  Read->GuidCount = guidCount;
  Read->BindingCount = bindingCount;
  return TRUE;
}

}  // namespace

EFI_STATUS RelationIndexBuild(RelationIndex* Index, BOOLEAN KeepProtocols) {
  *Index = {};
  EFI_STATUS s = Bs()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Index->HandleCount, &Index->Handles);
  if (s != EFI_SUCCESS) return s;
  UINTN n = Index->HandleCount;
  // Most databases have an open by driver or for a child on every second handle or fewer, and
  // a block costs by its size: the room starts near that, made before the opens are read.
  UINTN capacity = n / 2 + 64;
  // Most handles have a protocol or two.
  UINTN guidRoom = n + n / 2 + 64;
  if (!TablesAllocate(Index, KeepProtocols) ||
      (Index->ByOn = static_cast<RelationOpen*>(PoolAllocate(capacity * kOpenRoom))) == nullptr ||
      (KeepProtocols &&
       (Index->Guids = static_cast<EFI_GUID**>(PoolAllocate(guidRoom * sizeof(EFI_GUID*)))) == nullptr)) {
    RelationIndexFree(Index);
    return EFI_OUT_OF_RESOURCES;
  }
  HandlesRead read;
  if (!(KeepProtocols ? HandlesReadAll<TRUE>(Index, capacity, guidRoom, &read)
                      : HandlesReadAll<FALSE>(Index, capacity, guidRoom, &read)))
    return EFI_OUT_OF_RESOURCES;
  RelationOpen* const byOn = Index->ByOn;
  EFI_HANDLE* const handles = Index->Handles;
  UINT32* const onFirst = Index->OnFirst;
  UINT32* const traitsOf = Index->Traits;
  const UINT32* const bindings = read.Bindings;
  const UINTN bindingCount = read.BindingCount;
  const UINTN openCount = read.OpenCount;
  capacity = read.Capacity;
  const UINTN guidCount = read.GuidCount;
  Index->OpenCount = openCount;
  Index->GuidCount = guidCount;
  if (KeepProtocols) Index->GuidFirst[n] = static_cast<UINT32>(guidCount);
  // Gathered handle by handle, ByOn is grouped by its handle already.
  Index->OnFirst[n] = Index->OnFirst[n + 1] = static_cast<UINT32>(openCount);
  if (openCount == 0) return EFI_SUCCESS;
  Index->ByChild = reinterpret_cast<UINT32*>(byOn + capacity);
  Index->ByAgent = KeepProtocols ? Index->ByChild + openCount : nullptr;
  // Every question about an open reads its handles' tables: their slots are found once here.
  // An open by driver names the handle it is on as its controller, a child mostly follows its
  // controller, and one driver mostly opens many handles in a row.
  EFI_HANDLE lastAgent = nullptr;
  UINT32 lastAgentSlot = static_cast<UINT32>(n);
  UINT32* const childCounts = Index->ChildFirst;
  UINT32* const agentCounts = Index->AgentFirst;
  for (UINTN o = 0; o < openCount; ++o) {
    RelationOpen& open = byOn[o];
    if (open.Agent != lastAgent || lastAgent == nullptr) {
      lastAgent = open.Agent;
      // An agent that is none of the first few bindings is looked for among every handle.
      UINTN b = 0;
      while (b < bindingCount && handles[bindings[b]] != lastAgent) ++b;
      lastAgentSlot = b < bindingCount ? bindings[b] : static_cast<UINT32>(SlotOf(Index, lastAgent));
    }
    UINT32 on = open.OnSlot;
    UINT32 childSlot;
    if (open.Child == handles[on])
      childSlot = on;
    else if (on + 1 < n && open.Child == handles[on + 1])
      childSlot = on + 1;
    else
      childSlot = static_cast<UINT32>(SlotOf(Index, open.Child));
    open.AgentSlot = lastAgentSlot;
    open.ChildSlot = childSlot;
    // Naming asks whether a driver of the handle has component names, for it and its children.
    UINT32 agent = traitsOf[lastAgentSlot];
    if (ByDriver(open.Attributes) && (agent & TraitDriverBinding) &&
        (agent & (TraitComponentName | TraitComponentName2)))
      traitsOf[on] |= TraitNamingDriver;
    ++childCounts[childSlot + 2];
    if (agentCounts != nullptr) ++agentCounts[lastAgentSlot + 2];
    // At the end of its handle's opens, a child is known to be named by its parent's drivers too.
    if ((traitsOf[on] & TraitNamingDriver) && (o + 1 == openCount || byOn[o + 1].OnSlot != on)) {
      for (const RelationOpen* made = byOn + onFirst[on]; made <= &open; ++made)
        if (ByChild(made->Attributes) && made->ChildSlot < n && made->ChildSlot != on)
          traitsOf[made->ChildSlot] |= TraitNamingParent;
    }
  }
  GroupBySlots(Index);
  return EFI_SUCCESS;
}

struct RelationExtraName {
  RelationExtraName* Next;
  CHAR16* Text;
};

VOID RelationIndexFree(RelationIndex* Index) {
  if (Index->Tables != nullptr) {
    // A listing names only the handles it shows: eight handles never asked are passed at once.
    const UINT8* known = Index->NameKnown;
    CHAR16* const* names = Index->Names;
    UINTN n = Index->HandleCount;
    for (UINTN i = 0; i < n; i += 8) {
      UINT64 eight = 1;
      if (i + 8 <= n) __builtin_memcpy(&eight, known + i, sizeof(eight));
      if (eight == 0) continue;
      for (UINTN k = i; k < i + 8 && k < n; ++k)
        if (known[k] != kNameNotAsked && names[k] != nullptr) PoolFree(names[k]);
    }
  }
  while (Index->Extra != nullptr) {
    RelationExtraName* next = Index->Extra->Next;
    PoolFree(Index->Extra->Text);
    PoolFree(Index->Extra);
    Index->Extra = next;
  }
  if (Index->Handles != nullptr) Bs()->FreePool(Index->Handles);
  PoolFree(Index->ByOn);  // with ByChild and ByAgent
  PoolFree(Index->Guids);
  PoolFree(Index->Tables);
  PoolFree(Index->SlotHash);
  *Index = {};
}

UINTN RelationSlotOf(const RelationIndex* Index, EFI_HANDLE Handle) { return SlotOf(Index, Handle); }

UINT32 RelationTraits(const RelationIndex* Index, EFI_HANDLE Handle) {
  return Index->Traits != nullptr ? Index->Traits[SlotOf(Index, Handle)] : 0;
}

EFI_STATUS RelationsAt(const RelationIndex* Index, UINTN Slot, EFI_HANDLE Handle, HandleList* Drivers,
                       HandleList* Parents, HandleList* Children) {
  if (Drivers != nullptr) HandleListStart(Drivers);
  if (Parents != nullptr) HandleListStart(Parents);
  if (Children != nullptr) HandleListStart(Children);
  if (Index->OnFirst == nullptr || Slot > Index->HandleCount) return EFI_SUCCESS;
  EFI_STATUS s = EFI_SUCCESS;
  HandleList own;
  // Children are those a driver of the handle made: the drivers are gathered for them too.
  HandleList* drivers = Drivers != nullptr ? Drivers : (Children != nullptr ? &own : nullptr);
  if (drivers == &own) HandleListStart(&own);
  const RelationOpen* begin = Index->ByOn + Index->OnFirst[Slot];
  const RelationOpen* end = Index->ByOn + Index->OnFirst[Slot + 1];
  for (const RelationOpen* o = begin; drivers != nullptr && s == EFI_SUCCESS && o != end; ++o)
    if (ByDriver(o->Attributes) && (Index->Traits[o->AgentSlot] & TraitDriverBinding))
      s = Append(drivers, o->Agent, o->AgentSlot);
  for (const RelationOpen* o = begin; Children != nullptr && s == EFI_SUCCESS && o != end; ++o) {
    if (!ByChild(o->Attributes) || o->Child == nullptr || o->Child == Handle) continue;
    for (UINTN d = 0; d < drivers->Count; ++d)
      if (drivers->Items[d] == o->Agent) {
        s = Append(Children, o->Child, o->ChildSlot);
        break;
      }
  }
  const UINT32* first = Index->ByChild + Index->ChildFirst[Slot];
  const UINT32* last = Index->ByChild + Index->ChildFirst[Slot + 1];
  for (const UINT32* p = first; Parents != nullptr && s == EFI_SUCCESS && p != last; ++p) {
    const RelationOpen* o = Index->ByOn + *p;
    // A handle that names itself is not its own parent.
    if (o->Child == Handle && ByChild(o->Attributes) && o->OnSlot != Slot)
      s = Append(Parents, Index->Handles[o->OnSlot], o->OnSlot);
  }
  if (s == EFI_SUCCESS && Drivers != nullptr) s = SortByDatabaseOrder(Index, Drivers);
  if (s == EFI_SUCCESS && Parents != nullptr) s = SortByDatabaseOrder(Index, Parents);
  if (s == EFI_SUCCESS && Children != nullptr) s = SortByDatabaseOrder(Index, Children);
  if (drivers == &own) HandleListFree(&own);
  if (s != EFI_SUCCESS) {
    if (Drivers != nullptr) HandleListFree(Drivers);
    if (Parents != nullptr) HandleListFree(Parents);
    if (Children != nullptr) HandleListFree(Children);
  }
  return s;
}

namespace {

// An open that makes its agent a driver of the handle it is on.
inline BOOLEAN DriverOpen(const RelationIndex* Index, const RelationOpen* Open) {
  return ByDriver(Open->Attributes) && (Index->Traits[Open->AgentSlot] & TraitDriverBinding);
}

// An open among [Begin, End) makes Agent a driver.
BOOLEAN DriverAmong(const RelationIndex* Index, const RelationOpen* Begin, const RelationOpen* End, EFI_HANDLE Agent) {
  for (const RelationOpen* o = Begin; o != End; ++o)
    if (o->Agent == Agent && DriverOpen(Index, o)) return TRUE;
  return FALSE;
}

// An open for a child Handle's drivers made, other than Handle itself.
inline BOOLEAN ChildOpen(const RelationIndex* Index, const RelationOpen* Open, const RelationOpen* Begin,
                         const RelationOpen* End, EFI_HANDLE Handle) {
  return ByChild(Open->Attributes) && Open->Child != nullptr && Open->Child != Handle &&
         DriverAmong(Index, Begin, End, Open->Agent);
}

// An open by which the handle on it is a parent of Handle (at Slot).
inline BOOLEAN ParentOpen(const RelationOpen* Open, UINTN Slot, EFI_HANDLE Handle) {
  return Open->Child == Handle && ByChild(Open->Attributes) && Open->OnSlot != Slot;
}

// The counts of a crowded handle, from its lists; apart, so that the few opens' way needs no
// room for lists.
__attribute__((noinline)) EFI_STATUS CountsOfLists(const RelationIndex* Index, UINTN Slot, EFI_HANDLE Handle,
                                                   RelationCounts* Counts) {
  HandleList drivers, parents, children;
  EFI_STATUS s = RelationsAt(Index, Slot, Handle, &drivers, &parents, &children);
  if (s != EFI_SUCCESS) return s;
  *Counts = {drivers.Count, parents.Count, children.Count, 0};
  for (UINTN d = 0; d < drivers.Count; ++d) Counts->DriverTraits |= Index->Traits[drivers.Slots[d]];
  HandleListFree(&drivers);
  HandleListFree(&parents);
  HandleListFree(&children);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS RelationCountsAt(const RelationIndex* Index, UINTN Slot, EFI_HANDLE Handle, RelationCounts* Counts) {
  *Counts = {};
  if (Index->OnFirst == nullptr || Slot > Index->HandleCount) return EFI_SUCCESS;
  const RelationOpen* begin = Index->ByOn + Index->OnFirst[Slot];
  const RelationOpen* end = Index->ByOn + Index->OnFirst[Slot + 1];
  const UINT32* first = Index->ByChild + Index->ChildFirst[Slot];
  const UINT32* last = Index->ByChild + Index->ChildFirst[Slot + 1];
  // Each open is told from the ones before it in its group, which is quick for the few opens
  // a handle mostly has; a crowded handle has its lists gathered.
  constexpr INTN kFew = 16;
  if (end - begin > kFew || last - first > kFew) return CountsOfLists(Index, Slot, Handle, Counts);
  for (const RelationOpen* o = begin; o != end; ++o) {
    if (!DriverOpen(Index, o)) continue;
    Counts->DriverTraits |= Index->Traits[o->AgentSlot];
    if (!DriverAmong(Index, begin, o, o->Agent)) ++Counts->Drivers;
  }
  for (const RelationOpen* o = begin; Counts->Drivers != 0 && o != end; ++o) {
    if (!ChildOpen(Index, o, begin, end, Handle)) continue;
    BOOLEAN again = FALSE;
    for (const RelationOpen* q = begin; q != o && !again; ++q)
      again = q->Child == o->Child && ChildOpen(Index, q, begin, end, Handle);
    if (!again) ++Counts->Children;
  }
  for (const UINT32* p = first; p != last; ++p) {
    const RelationOpen* o = Index->ByOn + *p;
    if (!ParentOpen(o, Slot, Handle)) continue;
    BOOLEAN again = FALSE;
    for (const UINT32* q = first; q != p && !again; ++q) {
      const RelationOpen* before = Index->ByOn + *q;
      again = before->OnSlot == o->OnSlot && ParentOpen(before, Slot, Handle);
    }
    if (!again) ++Counts->Parents;
  }
  return EFI_SUCCESS;
}

EFI_STATUS RelationParentsOf(const RelationIndex* Index, EFI_HANDLE Controller, HandleList* Out) {
  return RelationsAt(Index, SlotOf(Index, Controller), Controller, nullptr, Out, nullptr);
}

EFI_STATUS RelationChildrenAt(const RelationIndex* Index, UINTN Slot, EFI_HANDLE Controller, EFI_HANDLE Driver,
                              HandleList* Out) {
  if (Driver == nullptr) return RelationsAt(Index, Slot, Controller, nullptr, nullptr, Out);
  HandleListStart(Out);
  if (Index->OnFirst == nullptr || Slot > Index->HandleCount) return EFI_SUCCESS;
  const RelationOpen* begin = Index->ByOn + Index->OnFirst[Slot];
  const RelationOpen* end = Index->ByOn + Index->OnFirst[Slot + 1];
  if (!ListRoom(Out, static_cast<UINTN>(end - begin))) return EFI_OUT_OF_RESOURCES;
  EFI_HANDLE* items = Out->Items;
  UINT32* slots = Out->Slots;
  UINTN count = 0;
  for (const RelationOpen* o = begin; o != end; ++o)
    if (ByChild(o->Attributes) && o->Child != nullptr && o->Child != Controller && o->Agent == Driver) {
      items[count] = o->Child;
      slots[count++] = o->ChildSlot;
    }
  Out->Count = count;
  EFI_STATUS s = SortByDatabaseOrder(Index, Out);
  if (s != EFI_SUCCESS) HandleListFree(Out);
  return s;
}

EFI_STATUS RelationChildrenOf(const RelationIndex* Index, EFI_HANDLE Controller, EFI_HANDLE Driver, HandleList* Out) {
  return RelationChildrenAt(Index, SlotOf(Index, Controller), Controller, Driver, Out);
}

namespace {

// The controllers of the driver at Slot from a walk of every open, for an index without the
// agents' groups; the same list in the same order as from the driver's group.
EFI_STATUS ControllersOfAnyOpen(const RelationIndex* Index, UINTN Slot, EFI_HANDLE Driver, HandleList* Out) {
  EFI_STATUS s = EFI_SUCCESS;
  const RelationOpen* end = Index->ByOn + Index->OpenCount;
  for (const RelationOpen* o = Index->ByOn; s == EFI_SUCCESS && o != end; ++o)
    if (o->AgentSlot == Slot && o->Agent == Driver &&
        (Out->Count == 0 || Out->Items[Out->Count - 1] != Index->Handles[o->OnSlot]))
      s = Append(Out, Index->Handles[o->OnSlot], o->OnSlot);
  if (s == EFI_SUCCESS) s = SortByDatabaseOrder(Index, Out);
  if (s != EFI_SUCCESS) HandleListFree(Out);
  return s;
}

}  // namespace

EFI_STATUS RelationControllersAt(const RelationIndex* Index, UINTN Slot, EFI_HANDLE Driver, HandleList* Out) {
  HandleListStart(Out);
  if (Index->OnFirst == nullptr || Slot > Index->HandleCount) return EFI_SUCCESS;
  if (Index->AgentFirst == nullptr) return ControllersOfAnyOpen(Index, Slot, Driver, Out);
  const UINT32* begin = Index->ByAgent + Index->AgentFirst[Slot];
  const UINT32* end = Index->ByAgent + Index->AgentFirst[Slot + 1];
  // A driver's group holds an open by driver of each controller and one for each child it
  // made, mostly in a row: the room for all is made at once, and a repeat of the controller
  // just gathered is not gathered again (the sort drops repeats anyway).
  if (!ListRoom(Out, static_cast<UINTN>(end - begin))) return EFI_OUT_OF_RESOURCES;
  EFI_HANDLE* items = Out->Items;
  UINT32* slots = Out->Slots;
  UINTN count = 0;
  for (const UINT32* p = begin; p != end; ++p) {
    const RelationOpen* o = Index->ByOn + *p;
    if (o->Agent != Driver) continue;
    EFI_HANDLE on = Index->Handles[o->OnSlot];
    if (count != 0 && items[count - 1] == on) continue;
    items[count] = on;
    slots[count++] = o->OnSlot;
  }
  Out->Count = count;
  EFI_STATUS s = SortByDatabaseOrder(Index, Out);
  if (s != EFI_SUCCESS) HandleListFree(Out);
  return s;
}

EFI_STATUS RelationControllersOf(const RelationIndex* Index, EFI_HANDLE Driver, HandleList* Out) {
  return RelationControllersAt(Index, SlotOf(Index, Driver), Driver, Out);
}

namespace {

// The name a driver gives Controller (Child, when given), version 2 of the protocol first; a
// new pool string or NULL.
CHAR16* ControllerNameFrom(const RelationIndex* Index, EFI_HANDLE Driver, UINTN DriverSlot, EFI_HANDLE Controller,
                           EFI_HANDLE Child, const CHAR8* Language) {
  // The index saw every protocol of every handle: a driver without names is not asked.
  if (DriverSlot < Index->HandleCount && !(Index->Traits[DriverSlot] & (TraitComponentName | TraitComponentName2)))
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

CHAR16* NameFromDriversAt(const RelationIndex* Index, UINTN Slot, EFI_HANDLE Controller, EFI_HANDLE Child,
                          const CHAR8* Language) {
  HandleList drivers;
  if (RelationsAt(Index, Slot, Controller, &drivers, nullptr, nullptr) != EFI_SUCCESS) return nullptr;
  CHAR16* name = nullptr;
  for (UINTN i = 0; i < drivers.Count && name == nullptr; ++i)
    name = ControllerNameFrom(Index, drivers.Items[i], drivers.Slots[i], Controller, Child, Language);
  HandleListFree(&drivers);
  return name;
}

// Whether a driver of the handle at Slot has a component name to ask (found as the index was
// built: drivers are driver bindings of the index, whose protocols it read).
BOOLEAN NamingDriverAt(const RelationIndex* Index, UINTN Slot) {
  return (Index->Traits[Slot] & TraitNamingDriver) != 0;
}

// Whether a parent of the handle at Slot has such a driver.
BOOLEAN NamingParentAt(const RelationIndex* Index, UINTN Slot, EFI_HANDLE Handle) {
  // Known for the index's own handles; those outside it share a slot and are looked for.
  if (Slot < Index->HandleCount && !(Index->Traits[Slot] & TraitNamingParent)) return FALSE;
  const UINT32* end = Index->ByChild + Index->ChildFirst[Slot + 1];
  for (const UINT32* p = Index->ByChild + Index->ChildFirst[Slot]; p != end; ++p) {
    const RelationOpen* o = Index->ByOn + *p;
    if (o->Child == Handle && ByChild(o->Attributes) && o->OnSlot != Slot && NamingDriverAt(Index, o->OnSlot))
      return TRUE;
  }
  return FALSE;
}

// The name a driver of the handle, or of one of its parents, gives it; pool or NULL.
CHAR16* ComponentNameAt(const RelationIndex* Index, UINTN Slot, EFI_HANDLE Handle, const CHAR8* Language) {
  // Named in no open, the handle has neither drivers nor parents.
  if (Index->OnFirst == nullptr || !RelationAnyOpensAt(Index, Slot)) return nullptr;
  CHAR16* name = NamingDriverAt(Index, Slot) ? NameFromDriversAt(Index, Slot, Handle, nullptr, Language) : nullptr;
  if (name == nullptr && NamingParentAt(Index, Slot, Handle)) {
    // A child is often named only by the bus driver of its parent.
    HandleList parents;
    if (RelationsAt(Index, Slot, Handle, nullptr, &parents, nullptr) == EFI_SUCCESS)
      for (UINTN i = 0; i < parents.Count && name == nullptr; ++i)
        name = NameFromDriversAt(Index, parents.Slots[i], parents.Items[i], Handle, Language);
    HandleListFree(&parents);
  }
  return name;
}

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

CHAR16* RelationDeviceName(const RelationIndex* Index, EFI_HANDLE Handle, EFI_SHELL_DEVICE_NAME_FLAGS Flags,
                           const CHAR8* Language) {
  if (Flags & EFI_DEVICE_NAME_USE_COMPONENT_NAME) {
    CHAR16* name = ComponentNameAt(Index, SlotOf(Index, Handle), Handle, Language);
    if (name != nullptr) return name;
  }
  if (Flags & EFI_DEVICE_NAME_USE_DEVICE_PATH) {
    EFI_DEVICE_PATH_PROTOCOL* path = HandleDevicePath(Handle);
    return path != nullptr ? DevicePathToTextString(path, TRUE, TRUE) : nullptr;
  }
  return nullptr;
}

const CHAR16* RelationNameFirst(const RelationIndex* Index, UINTN Slot, EFI_HANDLE Handle, const CHAR8* Language) {
  constexpr EFI_SHELL_DEVICE_NAME_FLAGS kBoth = EFI_DEVICE_NAME_USE_COMPONENT_NAME | EFI_DEVICE_NAME_USE_DEVICE_PATH;
  // The tables hang off the index's pointers, so a query on a const index can fill them.
  auto* index = const_cast<RelationIndex*>(Index);
  if (Slot < Index->HandleCount) {
    if (index->NameKnown[Slot] != kNameNotAsked) return index->Names[Slot];
    // Neither the handle's drivers nor its parents' have component names: nothing to ask.
    CHAR16* name = (index->Traits[Slot] & (TraitNamingDriver | TraitNamingParent))
                       ? ComponentNameAt(Index, Slot, Handle, Language)
                       : nullptr;
    UINT8 kind = kNameOwned;
    if (name == nullptr) {
      // Without a component name the name is the path's text, which a listing shows anyway.
      EFI_DEVICE_PATH_PROTOCOL* path = HandleDevicePath(Handle);
      name = path != nullptr ? DevicePathToTextString(path, TRUE, TRUE) : nullptr;
      if (name != nullptr) {
        kind = kNameIsPath;
        // A listing that shows the path without shortcuts too learns here, while the path is the
        // one just found, whether this text is that one.
        if (index->PathsConverted != nullptr) {
          index->PathsConverted[Slot] = path;
          if (TextIsShortcutFree(path)) kind = kNameIsPlainPath;
        }
      }
    }
    index->Names[Slot] = name;
    index->NameKnown[Slot] = kind;
    return name;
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

UINT64 RelationNumberFirst(const RelationIndex* Index, UINTN Slot, EFI_HANDLE Handle) {
  if (Slot >= Index->HandleCount) return HandleToNumber(Handle);
  auto* index = const_cast<RelationIndex*>(Index);
  // The index read its handles from the database as the command began. Those numbered before
  // are read at once; the others are numbered as they are asked for, as before.
  if (!index->NumbersRead) {
    index->NumbersRead = TRUE;
    HandleNumbersOfListed(index->Handles, index->HandleCount, index->Numbers);
  }
  if (index->Numbers[Slot] != 0) return index->Numbers[Slot];
  UINT64 number = HandleToNumberOfListed(Handle);
  // Numbers are counted from 1: one past 32 bits is asked for again each time.
  if (number <= 0xFFFFFFFFu) index->Numbers[Slot] = static_cast<UINT32>(number);
  return number;
}
