// The relation index: every open of every protocol on every handle, read once and kept in
// three orders (by the handle opened on, by the child named, by the agent), so each question a
// listing asks about a handle costs a binary search and the handles it finds.
#include "shell/commands/driver1/Driver1.h"
#include "support/base/BaseLib.h"
#include "support/uefi/DevicePathHelpers.h"
#include "support/uefi/Sort.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/ComponentName.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Protocol/DriverModelExtras.h"
#include "uefi/Protocol/LoadedImage.h"

namespace {

EFI_BOOT_SERVICES* Bs() { return gImage.BootServices; }

UINTN Key(EFI_HANDLE Handle) { return reinterpret_cast<UINTN>(Handle); }

INTN CompareKeys(UINTN A, UINTN B) { return A < B ? -1 : (A > B ? 1 : 0); }
INTN CompareOn(const VOID* A, const VOID* B) {
  return CompareKeys(Key(static_cast<const RelationOpen*>(A)->On), Key(static_cast<const RelationOpen*>(B)->On));
}
INTN CompareChild(const VOID* A, const VOID* B) {
  return CompareKeys(Key(static_cast<const RelationOpen*>(A)->Child), Key(static_cast<const RelationOpen*>(B)->Child));
}
INTN CompareAgent(const VOID* A, const VOID* B) {
  return CompareKeys(Key(static_cast<const RelationOpen*>(A)->Agent), Key(static_cast<const RelationOpen*>(B)->Agent));
}
INTN CompareHandle(const VOID* A, const VOID* B) {
  return CompareKeys(Key(*static_cast<const EFI_HANDLE*>(A)), Key(*static_cast<const EFI_HANDLE*>(B)));
}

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

// First entry of a sorted array whose field equals Handle; Count when none.
template <EFI_HANDLE RelationOpen::*Field>
UINTN LowerBound(const RelationOpen* Opens, UINTN Count, EFI_HANDLE Handle) {
  UINTN lo = 0, hi = Count;
  while (lo < hi) {
    UINTN mid = lo + (hi - lo) / 2;
    if (Key(Opens[mid].*Field) < Key(Handle))
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// Position of Handle in the database's order; ~0 when it is not in the index.
UINTN SlotOf(const RelationIndex* Index, EFI_HANDLE Handle) {
  UINTN lo = 0, hi = Index->HandleCount;
  while (lo < hi) {
    UINTN mid = lo + (hi - lo) / 2;
    if (Key(Index->Sorted[mid]) < Key(Handle))
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < Index->HandleCount && Index->Sorted[lo] == Handle ? Index->SortedSlot[lo] : ~static_cast<UINTN>(0);
}

// Lists are gathered with repeats and put right once: sorted into the database's order, as a
// scan over all handles would give them, each handle once.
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
  return CompareKeys(static_cast<const Slotted*>(A)->Slot, static_cast<const Slotted*>(B)->Slot);
}

EFI_STATUS SortByDatabaseOrder(const RelationIndex* Index, HandleList* List) {
  if (List->Count < 2) return EFI_SUCCESS;
  auto* pairs = static_cast<Slotted*>(PoolAllocate(List->Count * sizeof(Slotted)));
  if (pairs == nullptr) return EFI_OUT_OF_RESOURCES;
  for (UINTN i = 0; i < List->Count; ++i) pairs[i] = {SlotOf(Index, List->Items[i]), List->Items[i]};
  Slotted swap;
  QuickSortWithBuffer(pairs, List->Count, sizeof(Slotted), CompareSlots, &swap);
  UINTN kept = 0;
  for (UINTN i = 0; i < List->Count; ++i)
    if (kept == 0 || List->Items[kept - 1] != pairs[i].Handle) List->Items[kept++] = pairs[i].Handle;
  List->Count = kept;
  PoolFree(pairs);
  return EFI_SUCCESS;
}

BOOLEAN ByDriver(UINT32 Attributes) { return (Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0; }
BOOLEAN ByChild(UINT32 Attributes) { return (Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0; }

}  // namespace

EFI_STATUS RelationIndexBuild(RelationIndex* Index) {
  *Index = {};
  EFI_STATUS s = Bs()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Index->HandleCount, &Index->Handles);
  if (s != EFI_SUCCESS) return s;
  UINTN n = Index->HandleCount;
  Index->Traits = static_cast<UINT32*>(PoolAllocateZeroed((n + 1) * sizeof(UINT32)));
  Index->Sorted = static_cast<EFI_HANDLE*>(PoolAllocateZeroed((n + 1) * sizeof(EFI_HANDLE)));
  Index->SortedSlot = static_cast<UINT32*>(PoolAllocateZeroed((n + 1) * sizeof(UINT32)));
  UINTN capacity = 0;
  if (Index->Traits == nullptr || Index->Sorted == nullptr || Index->SortedSlot == nullptr) {
    RelationIndexFree(Index);
    return EFI_OUT_OF_RESOURCES;
  }
  for (UINTN i = 0; i < n && s == EFI_SUCCESS; ++i) {
    EFI_GUID** guids = nullptr;
    UINTN guidCount = 0;
    if (Bs()->ProtocolsPerHandle(Index->Handles[i], &guids, &guidCount) != EFI_SUCCESS) continue;
    for (UINTN g = 0; g < guidCount && s == EFI_SUCCESS; ++g) {
      for (const TraitProtocol& t : kTraits)
        if (GuidEqual(t.Guid, guids[g])) Index->Traits[i] |= t.Trait;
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
    Bs()->FreePool(guids);
  }
  if (s != EFI_SUCCESS) {
    RelationIndexFree(Index);
    return s;
  }
  MemCopy(Index->Sorted, Index->Handles, n * sizeof(EFI_HANDLE));
  EFI_HANDLE swapHandle;
  QuickSortWithBuffer(Index->Sorted, n, sizeof(EFI_HANDLE), CompareHandle, &swapHandle);
  // Slots of the sorted handles: search each original position once.
  for (UINTN i = 0; i < n; ++i) {
    UINTN lo = 0, hi = n;
    while (lo < hi) {
      UINTN mid = lo + (hi - lo) / 2;
      if (Key(Index->Sorted[mid]) < Key(Index->Handles[i]))
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo < n) Index->SortedSlot[lo] = static_cast<UINT32>(i);
  }
  // Whether an agent is a driver is asked of nearly every open: it is answered once here.
  for (UINTN o = 0; o < Index->OpenCount; ++o) Index->ByOn[o].AgentTraits = RelationTraits(Index, Index->ByOn[o].Agent);
  UINTN bytes = Index->OpenCount * sizeof(RelationOpen);
  if (Index->OpenCount != 0) {
    Index->ByChild = static_cast<RelationOpen*>(PoolDuplicate(bytes, Index->ByOn));
    Index->ByAgent = static_cast<RelationOpen*>(PoolDuplicate(bytes, Index->ByOn));
    if (Index->ByChild == nullptr || Index->ByAgent == nullptr) s = EFI_OUT_OF_RESOURCES;
  }
  if (s != EFI_SUCCESS) {
    RelationIndexFree(Index);
    return s;
  }
  RelationOpen swap;
  QuickSortWithBuffer(Index->ByOn, Index->OpenCount, sizeof(RelationOpen), CompareOn, &swap);
  QuickSortWithBuffer(Index->ByChild, Index->OpenCount, sizeof(RelationOpen), CompareChild, &swap);
  QuickSortWithBuffer(Index->ByAgent, Index->OpenCount, sizeof(RelationOpen), CompareAgent, &swap);
  return EFI_SUCCESS;
}

struct RelationExtraName {
  RelationExtraName* Next;
  CHAR16* Text;
};

VOID RelationIndexFree(RelationIndex* Index) {
  for (UINTN i = 0; Index->Names != nullptr && i < Index->HandleCount; ++i) PoolFree(Index->Names[i]);
  PoolFree(Index->Names);
  PoolFree(Index->NameKnown);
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
  PoolFree(Index->Sorted);
  PoolFree(Index->SortedSlot);
  *Index = {};
}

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
  for (UINTN i = LowerBound<&RelationOpen::On>(Index->ByOn, Index->OpenCount, Controller);
       i < Index->OpenCount && Index->ByOn[i].On == Controller; ++i) {
    const RelationOpen& o = Index->ByOn[i];
    if (!ByDriver(o.Attributes) || !(o.AgentTraits & TraitDriverBinding)) continue;
    if (Append(Out, o.Agent) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  }
  return SortByDatabaseOrder(Index, Out);
}

EFI_STATUS RelationParentsOf(const RelationIndex* Index, EFI_HANDLE Controller, HandleList* Out) {
  *Out = {};
  for (UINTN i = LowerBound<&RelationOpen::Child>(Index->ByChild, Index->OpenCount, Controller);
       i < Index->OpenCount && Index->ByChild[i].Child == Controller; ++i) {
    const RelationOpen& o = Index->ByChild[i];
    // A handle that names itself is not its own parent.
    if (!ByChild(o.Attributes) || o.On == Controller) continue;
    if (Append(Out, o.On) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  }
  return SortByDatabaseOrder(Index, Out);
}

EFI_STATUS RelationChildrenOf(const RelationIndex* Index, EFI_HANDLE Controller, EFI_HANDLE Driver, HandleList* Out) {
  *Out = {};
  HandleList drivers = {};
  if (Driver == nullptr && RelationDriversOf(Index, Controller, &drivers) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS s = EFI_SUCCESS;
  for (UINTN i = LowerBound<&RelationOpen::On>(Index->ByOn, Index->OpenCount, Controller);
       s == EFI_SUCCESS && i < Index->OpenCount && Index->ByOn[i].On == Controller; ++i) {
    const RelationOpen& o = Index->ByOn[i];
    if (!ByChild(o.Attributes) || o.Child == nullptr || o.Child == Controller) continue;
    BOOLEAN ours = Driver != nullptr ? o.Agent == Driver : FALSE;
    for (UINTN d = 0; Driver == nullptr && d < drivers.Count; ++d)
      if (drivers.Items[d] == o.Agent) ours = TRUE;
    if (ours) s = Append(Out, o.Child);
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
  for (UINTN i = LowerBound<&RelationOpen::Agent>(Index->ByAgent, Index->OpenCount, Driver);
       i < Index->OpenCount && Index->ByAgent[i].Agent == Driver; ++i)
    if (Append(Out, Index->ByAgent[i].On) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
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

CHAR16* RelationDeviceName(const RelationIndex* Index, EFI_HANDLE Handle, EFI_SHELL_DEVICE_NAME_FLAGS Flags,
                           const CHAR8* Language) {
  if (Flags & EFI_DEVICE_NAME_USE_COMPONENT_NAME) {
    CHAR16* name = NameFromDriversOf(Index, Handle, nullptr, Language);
    if (name == nullptr) {
      // A child is often named only by the bus driver of its parent.
      HandleList parents = {};
      if (RelationParentsOf(Index, Handle, &parents) == EFI_SUCCESS)
        for (UINTN i = 0; i < parents.Count && name == nullptr; ++i)
          name = NameFromDriversOf(Index, parents.Items[i], Handle, Language);
      HandleListFree(&parents);
    }
    if (name != nullptr) return name;
  }
  if (Flags & EFI_DEVICE_NAME_USE_DEVICE_PATH) {
    EFI_DEVICE_PATH_PROTOCOL* path = HandleDevicePath(Handle);
    return path != nullptr ? DevicePathToTextString(path, TRUE, TRUE) : nullptr;
  }
  return nullptr;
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
      index->Names[slot] = RelationDeviceName(Index, Handle, kBoth, Language);
      index->NameKnown[slot] = 1;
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
  if (index->Numbers[slot] == 0) index->Numbers[slot] = HandleToNumber(Handle);
  return index->Numbers[slot];
}
