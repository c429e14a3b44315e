// Memory and HOB services: the HOB list grows up from the bottom of the temporary heap, pages
// are carved down from its top (or from permanent memory once it is announced), and every
// page range is recorded in a memory-allocation HOB.
#include "premem/core/Core.h"
#include "support/base/BaseLib.h"
#include "support/formats/Hob.h"

namespace core {

namespace {

constexpr UINT64 kPageSize = 0x1000;
constexpr UINT16 kHobLengthMax = 0xFFF8;
constexpr UINTN kPoolMax = 0xFFF0;
constexpr UINT16 kAllocationHobLength = sizeof(EFI_HOB_MEMORY_ALLOCATION);
constexpr UINT64 kNewStackMax = 0x20000;

constexpr UINT64 AlignUp(UINT64 v, UINT64 a) { return (v + a - 1) & ~(a - 1); }

// Memory types a pre-memory module may ask pages of.
constexpr bool kPageTypeAllowed[] = {true, true, true, true, true, true, true, false, false, true, true};

// The HOBs from the hand-off HOB up to the end HOB (the shared walk: a HOB shorter than its
// header ends it), handed out writable: the list is the core's own.
struct HobWalk {
  formats::HobWalk Walk;
  explicit HobWalk(const CoreStateBlock* State) : Walk(State->HobListStart) {}
  EFI_HOB_GENERIC_HEADER* Next() { return const_cast<EFI_HOB_GENERIC_HEADER*>(Walk.Next()); }
};

EFI_HOB_MEMORY_ALLOCATION* NextAllocation(HobWalk& Walk) {
  while (EFI_HOB_GENERIC_HEADER* h = Walk.Next())
    if (formats::HobAs<EFI_HOB_MEMORY_ALLOCATION>(h, EFI_HOB_TYPE_MEMORY_ALLOCATION) != nullptr)
      return reinterpret_cast<EFI_HOB_MEMORY_ALLOCATION*>(h);
  return nullptr;
}

BOOLEAN IsFree(const EFI_HOB_MEMORY_ALLOCATION* H) { return H->AllocDescriptor.MemoryType == EfiConventionalMemory; }
UINT64 BaseOf(const EFI_HOB_MEMORY_ALLOCATION* H) { return H->AllocDescriptor.MemoryBaseAddress; }
UINT64 EndOf(const EFI_HOB_MEMORY_ALLOCATION* H) {
  return H->AllocDescriptor.MemoryBaseAddress + H->AllocDescriptor.MemoryLength;
}

// Where pages are carved: permanent memory between InstallPeiMemory and the move, else the
// free range of the phase hand-off HOB. Top is where the carving range's top is kept.
struct CarvingRange {
  UINT64 Bottom;
  UINT64* Top;
};

CarvingRange CarvingRangeOf(CoreStateBlock* State) {
  if (State->MemoryInstalled && !State->MemorySwitched) return {InstalledPagesFloor(State), &State->InstalledFreeTop};
  return {State->HobListStart->EfiFreeMemoryBottom, &State->HobListStart->EfiFreeMemoryTop};
}

UINT64 FreeHobBytes(const CoreStateBlock* State) {
  const EFI_HOB_HANDOFF_INFO_TABLE* h = State->HobListStart;
  return h->EfiFreeMemoryTop > h->EfiFreeMemoryBottom ? h->EfiFreeMemoryTop - h->EfiFreeMemoryBottom : 0;
}

// TRUE when Count allocation records can be written: reused unused HOBs first, then new ones.
BOOLEAN RecordsAvailable(CoreStateBlock* State, UINTN Count) {
  HobWalk walk(State);
  while (Count > 0) {
    EFI_HOB_GENERIC_HEADER* h = walk.Next();
    if (h == nullptr) break;
    if (h->HobType == EFI_HOB_TYPE_UNUSED && h->HobLength == kAllocationHobLength) --Count;
  }
  return FreeHobBytes(State) >= Count * kAllocationHobLength;
}

EFI_STATUS CreateHobIn(CoreStateBlock* State, UINT16 Type, UINT16 Length, VOID** Hob) {
  // A HOB of length 0 would end every walk of the list, or loop it.
  if (Length == 0 || Length > kHobLengthMax) return EFI_INVALID_PARAMETER;
  UINT64 length = AlignUp(Length, 8);
  if (FreeHobBytes(State) < length) {
    CoreReport(State, kTypeMinorError, kCodeOutOfResources);
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_HOB_HANDOFF_INFO_TABLE* handoff = State->HobListStart;
  auto* hob = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(handoff->EfiEndOfHobList);
  hob->HobType = Type;
  hob->HobLength = UINT16(length);
  hob->Reserved = 0;
  handoff->EfiEndOfHobList += length;
  auto* end = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(handoff->EfiEndOfHobList);
  *end = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  handoff->EfiFreeMemoryBottom = handoff->EfiEndOfHobList + sizeof(EFI_HOB_GENERIC_HEADER);
  *Hob = hob;
  return EFI_SUCCESS;
}

VOID SetAllocation(EFI_HOB_MEMORY_ALLOCATION* H, UINT64 Base, UINT64 Length, EFI_MEMORY_TYPE Type) {
  MemZero(&H->AllocDescriptor, sizeof(H->AllocDescriptor));
  H->AllocDescriptor.MemoryBaseAddress = Base;
  H->AllocDescriptor.MemoryLength = Length;
  H->AllocDescriptor.MemoryType = Type;
}

// Callers check RecordsAvailable first, so this only fails when they did not.
EFI_STATUS RecordAllocation(CoreStateBlock* State, UINT64 Base, UINT64 Length, EFI_MEMORY_TYPE Type) {
  HobWalk walk(State);
  while (EFI_HOB_GENERIC_HEADER* h = walk.Next()) {
    if (h->HobType != EFI_HOB_TYPE_UNUSED || h->HobLength != kAllocationHobLength) continue;
    h->HobType = EFI_HOB_TYPE_MEMORY_ALLOCATION;
    SetAllocation(reinterpret_cast<EFI_HOB_MEMORY_ALLOCATION*>(h), Base, Length, Type);
    return EFI_SUCCESS;
  }
  VOID* hob = nullptr;
  EFI_STATUS status = CreateHobIn(State, EFI_HOB_TYPE_MEMORY_ALLOCATION, kAllocationHobLength, &hob);
  if (EFI_ERROR(status)) return status;
  SetAllocation(static_cast<EFI_HOB_MEMORY_ALLOCATION*>(hob), Base, Length, Type);
  return EFI_SUCCESS;
}

UINTN CarveRecordsNeeded(const EFI_HOB_MEMORY_ALLOCATION* H, UINT64 Base, UINT64 Length) {
  return (Base + Length < EndOf(H) ? 1 : 0) + (Base > BaseOf(H) ? 1 : 0);
}

// The records are checked by the caller (CarveRecordsNeeded), so the split cannot half-fail.
VOID CarveAllocation(CoreStateBlock* State, EFI_HOB_MEMORY_ALLOCATION* H, UINT64 Base, UINT64 Length,
                     EFI_MEMORY_TYPE Type) {
  EFI_MEMORY_TYPE oldType = H->AllocDescriptor.MemoryType;
  UINT64 oldBase = BaseOf(H);
  UINT64 oldEnd = EndOf(H);
  if (Base + Length < oldEnd) (VOID) RecordAllocation(State, Base + Length, oldEnd - (Base + Length), oldType);
  if (Base > oldBase) (VOID) RecordAllocation(State, oldBase, Base - oldBase, oldType);
  SetAllocation(H, Base, Length, Type);
}

// When the heap has no room left: the first freed range the request fits in, carved from its
// top.
BOOLEAN ReuseFreedPages(CoreStateBlock* State, UINT64 Length, EFI_MEMORY_TYPE Type, UINT64* Address,
                        BOOLEAN* NoRecords) {
  HobWalk walk(State);
  while (EFI_HOB_MEMORY_ALLOCATION* h = NextAllocation(walk)) {
    if (!IsFree(h) || h->AllocDescriptor.MemoryLength < Length) continue;
    UINT64 candidate = (EndOf(h) - Length) & ~(kPageSize - 1);
    if (candidate < BaseOf(h)) continue;
    if (!RecordsAvailable(State, CarveRecordsNeeded(h, candidate, Length))) {
      *NoRecords = TRUE;
      return FALSE;
    }
    CarveAllocation(State, h, candidate, Length, Type);
    *Address = candidate;
    return TRUE;
  }
  return FALSE;
}

// One sweep: each freed range joins at most one freed neighbour; TRUE when any did.
BOOLEAN MergeFreedNeighbours(CoreStateBlock* State) {
  BOOLEAN merged = FALSE;
  HobWalk outer(State);
  while (EFI_HOB_MEMORY_ALLOCATION* a = NextAllocation(outer)) {
    if (!IsFree(a)) continue;
    HobWalk inner = outer;
    while (EFI_HOB_MEMORY_ALLOCATION* b = NextAllocation(inner)) {
      if (!IsFree(b)) continue;
      if (EndOf(b) == BaseOf(a)) {
        b->AllocDescriptor.MemoryLength += a->AllocDescriptor.MemoryLength;
      } else if (BaseOf(b) == EndOf(a)) {
        b->AllocDescriptor.MemoryBaseAddress = BaseOf(a);
        b->AllocDescriptor.MemoryLength += a->AllocDescriptor.MemoryLength;
      } else {
        continue;
      }
      a->Header.HobType = EFI_HOB_TYPE_UNUSED;
      merged = TRUE;
      break;
    }
  }
  return merged;
}

}  // namespace

UINT64 InstalledPagesFloor(const CoreStateBlock* State) {
  UINT64 stack = AlignUp(State->InstalledMemorySize / 2, kPageSize);
  if (stack > kNewStackMax) stack = kNewStackMax;
  // The heap and any gaps of temporary RAM follow the new stack; 8 bytes of alignment slack.
  const EFI_SEC_PEI_HAND_OFF* h = State->HandOff;
  UINT64 rest = h->TemporaryRamSize - h->StackSize + 8;
  return State->InstalledMemoryBase + stack + AlignUp(rest, kPageSize);
}

EFI_STATUS EFIAPI GetHobList(EFI_PEI_SERVICES_PP Services, VOID** HobList) {
  if (HobList == nullptr) return EFI_INVALID_PARAMETER;
  *HobList = StateOf(Services)->HobListStart;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CreateHob(EFI_PEI_SERVICES_PP Services, UINT16 Type, UINT16 Length, VOID** Hob) {
  if (Hob == nullptr) return EFI_INVALID_PARAMETER;
  CoreStateBlock* state = StateOf(Services);
  *Hob = state->HobListStart;
  return CreateHobIn(state, Type, Length, Hob);
}

EFI_STATUS EFIAPI AllocatePool(EFI_PEI_SERVICES_PP Services, UINTN Size, VOID** Buffer) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  CoreStateBlock* state = StateOf(Services);
  if (Size > kPoolMax) {
    CoreReport(state, kTypeMinorError, kCodeOutOfResources);
    return EFI_OUT_OF_RESOURCES;
  }
  VOID* hob = nullptr;
  EFI_STATUS status = CreateHobIn(state, EFI_HOB_TYPE_MEMORY_POOL, UINT16(Size + sizeof(EFI_HOB_MEMORY_POOL)), &hob);
  if (EFI_ERROR(status)) return status;
  *Buffer = static_cast<EFI_HOB_MEMORY_POOL*>(hob) + 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InstallPeiMemory(EFI_PEI_SERVICES_PP Services, EFI_PHYSICAL_ADDRESS Base, UINT64 Length) {
  CoreStateBlock* state = StateOf(Services);
  if (state->MemorySwitched) return EFI_SUCCESS;  // the core already runs there
  if (Length == 0 || Base + Length < Base) return EFI_INVALID_PARAMETER;
  state->InstalledMemoryBase = Base;
  state->InstalledMemorySize = Length;
  state->InstalledFreeTop = Base + Length;
  state->MemoryInstalled = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AllocatePages(EFI_PEI_SERVICES_PP Services, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS* Memory) {
  if (Memory == nullptr || Pages == 0 || MemoryType >= sizeof(kPageTypeAllowed) || !kPageTypeAllowed[MemoryType])
    return EFI_INVALID_PARAMETER;
  CoreStateBlock* state = StateOf(Services);
  if (state->HobListStart == nullptr) return EFI_NOT_AVAILABLE_YET;
  CarvingRange range = CarvingRangeOf(state);
  UINT64 top = *range.Top & ~(kPageSize - 1);
  BOOLEAN noRecords = FALSE;
  if (Pages <= ~UINT64(0) / kPageSize && top >= range.Bottom) {
    UINT64 length = Pages * kPageSize;
    *range.Top = top;
    if ((top - range.Bottom) / kPageSize >= Pages) {
      // Carving from the heap's top shrinks the room the record itself needs.
      UINT64 base = top - length;
      *range.Top = base;
      if (RecordsAvailable(state, 1)) {
        (VOID) RecordAllocation(state, base, length, MemoryType);
        *Memory = base;
        return EFI_SUCCESS;
      }
      *range.Top = top;
      noRecords = TRUE;
    }
    while (!noRecords) {
      UINT64 base = 0;
      if (ReuseFreedPages(state, length, MemoryType, &base, &noRecords)) {
        *Memory = base;
        return EFI_SUCCESS;
      }
      if (noRecords || !MergeFreedNeighbours(state)) break;
    }
  }
  CoreReport(state, kTypeMinorError, kCodeOutOfResources);
  return EFI_OUT_OF_RESOURCES;
}

EFI_STATUS EFIAPI FreePages(EFI_PEI_SERVICES_PP Services, EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  if (Pages == 0 || (Memory & (kPageSize - 1)) != 0 || Pages > ~UINT64(0) / kPageSize) return EFI_INVALID_PARAMETER;
  UINT64 length = Pages * kPageSize;
  UINT64 end = Memory + length;
  if (end < Memory || Memory >= end - 1) return EFI_INVALID_PARAMETER;
  CoreStateBlock* state = StateOf(Services);
  if (state->HobListStart == nullptr) return EFI_NOT_AVAILABLE_YET;

  HobWalk walk(state);
  EFI_HOB_MEMORY_ALLOCATION* hob = nullptr;
  while ((hob = NextAllocation(walk)) != nullptr) {
    if (!IsFree(hob) && BaseOf(hob) <= Memory && end <= EndOf(hob)) break;
  }
  if (hob == nullptr) return EFI_NOT_FOUND;
  if (!RecordsAvailable(state, CarveRecordsNeeded(hob, Memory, length))) {
    CoreReport(state, kTypeMinorError, kCodeOutOfResources);
    return EFI_OUT_OF_RESOURCES;
  }
  CarveAllocation(state, hob, Memory, length, EfiConventionalMemory);

  // Freed ranges at the carving top go back to it, with any freed range they uncover.
  CarvingRange range = CarvingRangeOf(state);
  while (hob != nullptr && BaseOf(hob) == *range.Top) {
    *range.Top += hob->AllocDescriptor.MemoryLength;
    hob->Header.HobType = EFI_HOB_TYPE_UNUSED;
    HobWalk next(state);
    while ((hob = NextAllocation(next)) != nullptr) {
      if (IsFree(hob) && BaseOf(hob) == *range.Top) break;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace core
