// The move to permanent memory: stack, heap and pages out of temporary RAM, either through
// SEC's migration PPI or by the core's own copy, and the pointer work of the first re-entry.
// Temporary RAM may vanish once the move is done (cache-as-RAM ends), so every pointer into it
// must follow, not only the heap pointers of the state block.
#include "premem/core/Core.h"
#include "support/base/BaseLib.h"
#include "support/formats/Hob.h"
#include "support/cpu/CpuOps.h"
#include "support/premem/PreMemLib.h"
#include "uefi/Ppi/TemporaryRam.h"

namespace core {

namespace {

constexpr UINT64 kPageSize = 0x1000;
constexpr UINT64 kNewStackMax = 0x20000;

constexpr UINT64 AlignUp(UINT64 v, UINT64 a) { return (v + a - 1) & ~(a - 1); }
UINT64 Address(const VOID* P) { return reinterpret_cast<UINTN>(P); }
VOID* Pointer(UINT64 A) { return reinterpret_cast<VOID*>(static_cast<UINTN>(A)); }

// Copies raw memory, live stack frames included: a sanitizer build must not read their
// redzones as faults.
__attribute__((no_sanitize_address)) VOID CopyRaw(UINT64 To, UINT64 From, UINT64 Size) {
  auto* d = reinterpret_cast<volatile UINT8*>(static_cast<UINTN>(To));
  auto* s = reinterpret_cast<const volatile UINT8*>(static_cast<UINTN>(From));
  for (UINT64 i = 0; i < Size; ++i) d[i] = s[i];
}

VOID SetShift(UINT64 From, UINT64 To, UINT64* Shift, BOOLEAN* Up) {
  *Up = To > From;
  *Shift = To > From ? To - From : From - To;
}

UINT64 Shifted(UINT64 A, UINT64 Shift, BOOLEAN Up) { return Up ? A + Shift : A - Shift; }

UINT64 NewStackSize(const CoreStateBlock* State) {
  UINT64 size = AlignUp(State->InstalledMemorySize / 2, kPageSize);
  return size < kNewStackMax ? size : kNewStackMax;
}

// The ranges of temporary RAM that moved, each with its own distance; the first that holds
// an address decides (the pages lie inside the heap range and move apart from it).
struct MovedRange {
  UINT64 Base;
  UINT64 Size;
  UINT64 Shift;
  BOOLEAN Up;
};
struct MovedRanges {
  MovedRange Range[2 + 1 + kGapRegions];
  UINTN Count;

  UINT64 Follow(UINT64 A) const {
    for (UINTN i = 0; i < Count; ++i)
      if (A >= Range[i].Base && A - Range[i].Base < Range[i].Size) return Shifted(A, Range[i].Shift, Range[i].Up);
    return A;
  }
  // Writes only what moves: descriptors of images sit in read-only memory.
  template <class T>
  VOID Follow(T*& P) const {
    UINT64 moved = Follow(Address(P));
    if (moved != Address(P)) P = static_cast<T*>(Pointer(moved));
  }
  template <class T>
  VOID Follow(const T*& P) const {
    UINT64 moved = Follow(Address(P));
    if (moved != Address(P)) P = static_cast<const T*>(Pointer(moved));
  }
};

MovedRanges RangesOf(const CoreStateBlock* S) {
  const EFI_SEC_PEI_HAND_OFF* h = S->HandOff;
  MovedRanges r = {};
  if (S->PagesSize != 0) r.Range[r.Count++] = {S->PagesBase, S->PagesSize, S->PagesShift, S->PagesShiftUp};
  r.Range[r.Count++] = {Address(h->PeiTemporaryRamBase), h->PeiTemporaryRamSize, S->HeapShift, S->HeapShiftUp};
  r.Range[r.Count++] = {Address(h->StackBase), h->StackSize, S->StackShift, S->StackShiftUp};
  for (const GapRegion& g : S->Gaps)
    if (g.Size != 0) r.Range[r.Count++] = {g.Base, g.Size, g.Shift, g.ShiftUp};
  return r;
}

// The pages carved from temporary RAM go to the top of permanent memory. Source: where they
// are now (the heap copy when SEC's PPI moved them with it).
VOID MovePreMemoryPages(CoreStateBlock* S, UINT64 Source) {
  const EFI_HOB_HANDOFF_INFO_TABLE* hob = S->HobListStart;
  S->PagesSize = hob->EfiMemoryTop - hob->EfiFreeMemoryTop;
  if (S->PagesSize == 0) return;
  S->PagesBase = hob->EfiFreeMemoryTop;
  UINT64 dest = (S->InstalledFreeTop - S->PagesSize) & ~(kPageSize - 1);
  MemCopy(Pointer(dest), Pointer(Source), S->PagesSize);
  SetShift(S->PagesBase, dest, &S->PagesShift, &S->PagesShiftUp);
  S->InstalledFreeTop = dest;
}

// FALSE when permanent memory cannot take what temporary RAM holds: the new stack and the
// rest of temporary RAM below InstalledPagesFloor, the pre-memory pages above it.
BOOLEAN MoveFits(const CoreStateBlock* S, BOOLEAN ByPpi) {
  const EFI_SEC_PEI_HAND_OFF* h = S->HandOff;
  UINT64 base = S->InstalledMemoryBase, end = base + S->InstalledMemorySize;
  UINT64 floor = InstalledPagesFloor(S);
  const EFI_HOB_HANDOFF_INFO_TABLE* hob = S->HobListStart;
  UINT64 pages = AlignUp(hob->EfiMemoryTop - hob->EfiFreeMemoryTop, kPageSize);
  if (end < base || floor < base || floor > end || S->InstalledFreeTop > end || S->InstalledFreeTop < floor)
    return FALSE;
  if (!ByPpi) pages += 2 * kPageSize;  // the IDT copy, with the services slot before it
  if (S->InstalledFreeTop - floor < pages) return FALSE;
  // The old stack is copied whole below the new stack top; with SEC's PPI, as one block,
  // everything below the old stack top is.
  UINT64 belowTop = ByPpi ? Address(h->StackBase) + h->StackSize - Address(h->TemporaryRamBase) : h->StackSize;
  return NewStackSize(S) >= belowTop;
}

// Nothing can go on without the move: temporary RAM is gone on hardware once memory is up, so
// the driver stage must not get a HOB list left in it.
[[noreturn]] VOID RefuseInstalledMemory(CoreStateBlock* S) {
  CoreReport(S, kTypeMajorError, kCodeOutOfResources);
  SpinForever();
}

VOID EFIAPI ReenterAfterSwitch(VOID* HandOff, VOID* State) {
  (VOID) CoreStartup(static_cast<const EFI_SEC_PEI_HAND_OFF*>(HandOff), nullptr, static_cast<CoreStateBlock*>(State));
  SpinForever();
}

// Every pointer of the state (and of the tables it owns) that may point into temporary RAM.
VOID FollowStatePointers(CoreStateBlock* S, const MovedRanges& M) {
  M.Follow(S->HobListStart);
  M.Follow(S->PendingTable);
  M.Follow(S->FileList);
  M.Follow(S->Registry.RegistrySlots);
  M.Follow(S->VolumeTable);
  M.Follow(S->FileNames);
  M.Follow(S->OrderScratch);
  M.Follow(S->CurrentFile);
  M.Follow(S->Security2Ppi);
  M.Follow(S->LoadFileDescriptor);
  M.Follow(S->ReadRoutineCopy);
  for (UINTN v = 0; v < kVolumeSlots; ++v) {
    FvRecord& r = S->VolumeTable[v];
    M.Follow(r.FileState);
    M.Follow(r.FileHandles);
    M.Follow(r.VolumeHeader);
    M.Follow(r.FormatPpi);
    M.Follow(r.Handle);
    if (r.FileHandles != nullptr)
      for (UINTN f = 0; f < kFilesPerVolume; ++f) M.Follow(r.FileHandles[f]);
  }
  for (UINTN f = 0; f < kFilesPerVolume; ++f) M.Follow(S->FileList[f]);
  for (UINTN p = 0; p < kVolumeSlots; ++p) {
    PendingFvRecord& r = S->PendingTable[p];
    M.Follow(r.FvInfo);
    M.Follow(r.Notify.Guid);
  }
  // Cached section data may sit in moved pages; opening the section again is cheap.
  MemZero(S->SectionCache, sizeof(S->SectionCache));
  S->SectionCacheCount = S->SectionCacheNext = 0;
}

VOID RelocateDescriptor(EFI_PEI_PPI_DESCRIPTOR** Slot, const MovedRanges& M) {
  M.Follow(*Slot);
  EFI_PEI_PPI_DESCRIPTOR* d = *Slot;
  if (d == nullptr) return;
  M.Follow(d->Guid);
  M.Follow(d->Ppi);  // a notify descriptor's function sits in the same place
}

// Memory-allocation HOBs of moved pages, and volume HOBs of volumes held in moved memory.
VOID FollowHobs(CoreStateBlock* S, const MovedRanges& M) {
  formats::HobWalk walk(S->HobListStart);
  while (const EFI_HOB_GENERIC_HEADER* hob = walk.Next()) {
    auto* h = const_cast<EFI_HOB_GENERIC_HEADER*>(hob);  // the core's own list
    if (formats::HobAs<EFI_HOB_MEMORY_ALLOCATION>(h, EFI_HOB_TYPE_MEMORY_ALLOCATION) != nullptr) {
      auto& a = reinterpret_cast<EFI_HOB_MEMORY_ALLOCATION*>(h)->AllocDescriptor;
      if (S->PagesSize != 0 && a.MemoryBaseAddress >= S->PagesBase && a.MemoryBaseAddress - S->PagesBase < S->PagesSize)
        a.MemoryBaseAddress = Shifted(a.MemoryBaseAddress, S->PagesShift, S->PagesShiftUp);
    } else if (formats::HobAs<EFI_HOB_FIRMWARE_VOLUME>(h, EFI_HOB_TYPE_FV) != nullptr ||
               formats::HobAs<EFI_HOB_FIRMWARE_VOLUME2>(h, EFI_HOB_TYPE_FV2) != nullptr ||
               formats::HobAs<EFI_HOB_FIRMWARE_VOLUME3>(h, EFI_HOB_TYPE_FV3) != nullptr) {
      // The three layouts share the header and BaseAddress.
      auto* fv = reinterpret_cast<EFI_HOB_FIRMWARE_VOLUME*>(h);
      UINT64 moved = M.Follow(fv->BaseAddress);
      if (moved != fv->BaseAddress) fv->BaseAddress = moved;
    }
  }
}

}  // namespace

VOID RelocateToInstalledMemory(CoreStateBlock* State) {
  if (!State->MemoryInstalled || State->MemorySwitched) return;
  const EFI_SEC_PEI_HAND_OFF* h = State->HandOff;
  EFI_PEI_SERVICES_PP services = ServicesOf(State);
  EFI_PEI_TEMPORARY_RAM_SUPPORT_PPI* migration = nullptr;
  (VOID) LocatePpiIn(State, 0, &migration);
  if (!MoveFits(State, migration != nullptr)) RefuseInstalledMemory(State);
  UINT64 stackSize = NewStackSize(State);
  UINT64 newTop = State->InstalledMemoryBase + stackSize;
  UINT64 oldTop = Address(h->StackBase) + h->StackSize;
  SetShift(oldTop, newTop, &State->StackShift, &State->StackShiftUp);

  if (migration == nullptr) {
    // The IDT goes first: without it in permanent memory the services pointer would stay
    // behind in temporary RAM, so a failed allocation stops the core where it is.
    IA32_DESCRIPTOR idtr;
    CpuIdtrRead(&idtr);
    UINT64 idtBytes = UINT64(idtr.Limit) + 1 + sizeof(UINT64);
    EFI_PHYSICAL_ADDRESS idt = 0;
    if (EFI_ERROR((*services)->AllocatePages(services, EfiBootServicesCode, AlignUp(idtBytes, kPageSize) / kPageSize,
                                             &idt)))
      RefuseInstalledMemory(State);
    MemCopy(Pointer(idt), Pointer(idtr.Base - sizeof(UINT64)), idtBytes);
    IA32_DESCRIPTOR moved = {idtr.Limit, idt + sizeof(UINT64)};
    CpuIdtrWrite(&moved);
  }

  VOID* stackHob = nullptr;
  if ((*services)->CreateHob(services, EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(EFI_HOB_MEMORY_ALLOCATION), &stackHob) ==
      EFI_SUCCESS) {
    auto* a = static_cast<EFI_HOB_MEMORY_ALLOCATION*>(stackHob);
    a->AllocDescriptor = {EFI_HOB_MEMORY_ALLOC_STACK_GUID, State->InstalledMemoryBase, stackSize, EfiBootServicesData, {}};
  }

  if (migration != nullptr) {
    // SEC copies temporary RAM as one block with the old stack top landing on the new one, so
    // heap, stack and pages all move by the same distance.
    State->HeapShift = State->StackShift, State->HeapShiftUp = State->StackShiftUp;
    UINT64 ramBase = Address(h->TemporaryRamBase);
    UINT64 dest = Shifted(ramBase, State->StackShift, State->StackShiftUp);
    MovePreMemoryPages(State, State->HobListStart->EfiFreeMemoryTop);
    // The hand-off record and the state sit in temporary RAM when SEC put them on its stack.
    MovedRanges whole = {{{ramBase, h->TemporaryRamSize, State->StackShift, State->StackShiftUp}}, 1};
    UINT64 movedHandOff = whole.Follow(Address(h));
    UINT64 movedState = whole.Follow(Address(State));
    State->HandOff = static_cast<const EFI_SEC_PEI_HAND_OFF*>(Pointer(movedHandOff));
    if (EFI_ERROR(migration->TemporaryRamMigration(services, ramBase, dest, h->TemporaryRamSize))) {
      // No orderly way back: the stack may be half switched.
      CoreReport(State, kTypeMajorError, kCodeOutOfResources);
      SpinForever();
    }
    // From here on only the moved copies are used.
    (VOID) CoreStartup(static_cast<const EFI_SEC_PEI_HAND_OFF*>(Pointer(movedHandOff)), nullptr,
                       static_cast<CoreStateBlock*>(Pointer(movedState)));
    SpinForever();
  }

  MovePreMemoryPages(State, State->HobListStart->EfiFreeMemoryTop);
  UINT64 heapBase = Address(h->PeiTemporaryRamBase), stackBase = Address(h->StackBase);
  UINT64 leftover = h->TemporaryRamSize - h->PeiTemporaryRamSize - h->StackSize;
  UINT64 newHeap = leftover == 0 ? newTop : AlignUp(newTop + leftover, 8);
  SetShift(heapBase, newHeap, &State->HeapShift, &State->HeapShiftUp);
  const EFI_HOB_HANDOFF_INFO_TABLE* hob = State->HobListStart;
  MemCopy(Pointer(newHeap), Pointer(heapBase), hob->EfiFreeMemoryBottom - hob->EfiMemoryBottom);
  CopyRaw(newTop - h->StackSize, stackBase, h->StackSize);
  MemZero(State->Gaps, sizeof(State->Gaps));
  if (leftover != 0) {
    UINT64 ram = Address(h->TemporaryRamBase), ramEnd = ram + h->TemporaryRamSize;
    BOOLEAN stackFirst = stackBase < heapBase;
    UINT64 lowBase = stackFirst ? stackBase : heapBase, lowEnd = lowBase + (stackFirst ? h->StackSize : h->PeiTemporaryRamSize);
    UINT64 highBase = stackFirst ? heapBase : stackBase, highEnd = highBase + (stackFirst ? h->PeiTemporaryRamSize : h->StackSize);
    UINT64 bounds[kGapRegions][2] = {{ram, lowBase}, {lowEnd, highBase}, {highEnd, ramEnd}};
    UINT64 to = newTop;
    for (UINTN i = 0; i < kGapRegions; ++i) {
      if (bounds[i][1] <= bounds[i][0]) continue;
      GapRegion& g = State->Gaps[i];
      g.Base = bounds[i][0];
      g.Size = bounds[i][1] - bounds[i][0];
      CopyRaw(to, g.Base, g.Size);
      SetShift(g.Base, to, &g.Shift, &g.ShiftUp);
      to += g.Size;
    }
  }
  SwitchToNewStack(ReenterAfterSwitch, const_cast<EFI_SEC_PEI_HAND_OFF*>(h), State, Pointer(newTop));
}

VOID FollowMigration(CoreStateBlock* S) {
  MovedRanges m = RangesOf(S);
  FollowStatePointers(S, m);
  EFI_HOB_HANDOFF_INFO_TABLE* hob = S->HobListStart;
  hob->EfiEndOfHobList = Shifted(hob->EfiEndOfHobList, S->HeapShift, S->HeapShiftUp);
  hob->EfiMemoryTop = S->InstalledMemoryBase + S->InstalledMemorySize;
  hob->EfiMemoryBottom = S->InstalledMemoryBase;
  hob->EfiFreeMemoryTop = S->InstalledFreeTop;
  hob->EfiFreeMemoryBottom = hob->EfiEndOfHobList + sizeof(EFI_HOB_GENERIC_HEADER);
  FollowHobs(S, m);
  PpiRegistry& r = S->Registry;
  for (INTN i = 0; i < kRegistrySlots; ++i)
    if (i < r.PpiCount || i > r.NotifyFloor) RelocateDescriptor(&r.RegistrySlots[i], m);
}

}  // namespace core
