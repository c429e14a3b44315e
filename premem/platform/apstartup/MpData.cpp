/*
 * Prepares the memory that the boot and application processors share during start-up, and gives
 * each processor its index and stack. MpDataLayoutGet computes offsets that MpDataBlockInit then
 * turns into pointers within one allocation. A starting processor gets its index and stack top
 * from StartupIndexTake, and ApRecordInit fills the CpuInfo entry and record at such an index.
 * CpuInfoSort later reorders the entries by APIC id, so an index taken before the sort may name
 * another processor afterwards.
 */
#include "premem/platform/apstartup/MpData.h"
#include "premem/platform/apic/LocalApic.h"
#include "support/cpu/CpuLib.h"
#include "support/cpu/CpuOps.h"
#include "support/formats/Hob.h"

namespace {
constexpr UINT64 kOneMegabyte = 0x100000;
constexpr UINT32 kProtected = EFI_RESOURCE_ATTRIBUTE_READ_PROTECTED | 0x100 | 0x200;  // read, write, execute
}  // namespace

// Tries page-aligned slots downwards from the top of the chosen memory until one touches no
// allocation HOB. With memory from 0 to 0xA0000 and Size 0x1234, size becomes 0x2000 and the first
// candidate is 0x9E000; an allocation at 0x9F000 rejects it, and 0x9C000 comes next.
UINT64 WakeupBufferChoose(const VOID* HobList, UINT64 Size) {
  const UINT64 size = (Size + 0xFFF) & ~UINT64(0xFFF);
  formats::HobWalk resources(HobList);
  const EFI_HOB_RESOURCE_DESCRIPTOR* memory = nullptr;
  while (const EFI_HOB_GENERIC_HEADER* h = resources.Next()) {
    auto* r = formats::HobAs<EFI_HOB_RESOURCE_DESCRIPTOR>(h, EFI_HOB_TYPE_RESOURCE_DESCRIPTOR);
    if (r != nullptr && r->ResourceType == EFI_RESOURCE_SYSTEM_MEMORY && (r->ResourceAttribute & kProtected) == 0 &&
        r->PhysicalStart < kOneMegabyte) {
      // The first match is the sole range searched: if it has no free slot, the result is
      // WAKEUP_BUFFER_NONE even when a later descriptor would fit.
      memory = r;
      break;
    }
  }
  // A Size so large that the rounding wraps also ends up as 0 here.
  if (memory == nullptr || size == 0) return WAKEUP_BUFFER_NONE;
  const UINT64 start = memory->PhysicalStart;
  // Comparing the length with the room left below 1 MB avoids overflow in start + length.
  UINT64 end = memory->ResourceLength >= kOneMegabyte - start ? kOneMegabyte : start + memory->ResourceLength;
  while (end > size) {
    const UINT64 candidate = (end - size) & ~UINT64(0xFFF);
    if (candidate < start) break;
    bool overlaps = false;
    formats::HobWalk walk(HobList);
    while (const EFI_HOB_GENERIC_HEADER* h = walk.Next()) {
      auto* a = formats::HobAs<EFI_HOB_MEMORY_ALLOCATION>(h, EFI_HOB_TYPE_MEMORY_ALLOCATION);
      if (a == nullptr) continue;
      const UINT64 base = a->AllocDescriptor.MemoryBaseAddress, length = a->AllocDescriptor.MemoryLength;
      // Saturates, so an allocation reaching the top of the address space cannot wrap to a small
      // end and seem not to overlap.
      const UINT64 allocEnd = length > ~UINT64(0) - base ? ~UINT64(0) : base + length;
      if (candidate < allocEnd && end > base) {
        overlaps = true;
        break;
      }
    }
    if (!overlaps) return candidate;
    end -= size;
  }
  return WAKEUP_BUFFER_NONE;
}

// Selection sort that swaps whole entries, so a processor's StackTop and Health move with its APIC
// id. Returns the new index of BspApicId, or 0 if no entry has it.
UINT32 CpuInfoSort(CpuInfoEntry* CpuInfo, ApRecord* Records, UINT32 Count, UINT32 BspApicId) {
  for (UINT32 i = 0; i + 1 < Count; ++i) {
    UINT32 lowest = i;
    for (UINT32 j = i + 1; j < Count; ++j)
      if (CpuInfo[j].ApicId < CpuInfo[lowest].ApicId) lowest = j;
    if (lowest != i) {
      const CpuInfoEntry t = CpuInfo[i];
      CpuInfo[i] = CpuInfo[lowest];
      CpuInfo[lowest] = t;
    }
  }
  UINT32 bsp = 0;
  for (UINT32 k = 0; k < Count; ++k) {
    // Records stay in place while the entries move, so Healthy must be derived again from the
    // entry now at this index.
    Records[k].Healthy = CpuInfo[k].Health == 0 ? 1 : 0;
    if (k != 0)
      for (UINT32 r = 0; r < 9; ++r) Records[k].SavedContext[r] = Records[0].SavedContext[r];
    if (CpuInfo[k].ApicId == BspApicId) bsp = k;
  }
  return bsp;
}

namespace {
constexpr UINT64 Align8(UINT64 Value) { return (Value + 7) & ~UINT64(7); }
}  // namespace

// Order in the block: stacks, one 4-byte signal per processor, backup area, control block,
// records, CpuInfo. Three signals take 12 bytes, which Align8 pads to 16 before the backup area.
// On FALSE, Layout is left untouched.
BOOLEAN MpDataLayoutGet(UINT32 N, UINT64 StartupCodeSize, MpDataLayout* Layout) {
  if (N == 0 || StartupCodeSize > 0x10000) return FALSE;
  Layout->Signals = UINT64(N) * AP_STACK_SIZE;
  Layout->Backup = Align8(Layout->Signals + UINT64(N) * 4);
  Layout->BackupSize = StartupCodeSize + sizeof(ApHandoffBlock);
  Layout->Control = Align8(Layout->Backup + Layout->BackupSize);
  Layout->Records = Align8(Layout->Control + sizeof(MpControlBlock));
  Layout->CpuInfo = Layout->Records + UINT64(N) * sizeof(ApRecord);
  Layout->Pages = (Layout->CpuInfo + UINT64(N) * sizeof(CpuInfoEntry) + 0xFFF) >> 12;
  return TRUE;
}

// Base must have room for Layout->Pages pages. Fields not assigned here, such as X2ApicEnable,
// keep whatever the memory held.
MpControlBlock* MpDataBlockInit(VOID* Base, UINT32 N, const MpDataLayout* Layout, const StartupCodeMapRecord* Map) {
  auto* base = static_cast<UINT8*>(Base);
  auto* b = reinterpret_cast<MpControlBlock*>(base + Layout->Control);
  b->Capacity = N;
  b->CpuInfo = reinterpret_cast<CpuInfoEntry*>(base + Layout->CpuInfo);
  b->ApRecords = reinterpret_cast<ApRecord*>(base + Layout->Records);
  b->CpuCount = 1;
  b->BspIndex = 0;
  b->MpLock = SPIN_LOCK_RELEASED;
  b->StackBase = UINT64(UINTN(base));
  b->StackSize = AP_STACK_SIZE;
  b->StartupCodeMap = *Map;
  b->WakeupBuffer = WAKEUP_BUFFER_NONE;
  b->BackupBuffer = UINT64(UINTN(base + Layout->Backup));
  b->BackupSize = Layout->BackupSize;
  b->InitFlag = 0;
  b->ApLoopMode = 1;
  for (UINT32 k = 0; k < N; ++k)
    b->ApRecords[k].StartSignal = reinterpret_cast<UINT32*>(base + Layout->Signals + 4 * UINT64(k));
  return b;
}

VOID ApStateStore(ApRecord* Record, UINT32 State) {
  SpinLockTake(&Record->Lock);
  Record->State = State;
  SpinLockRelease(&Record->Lock);
}

VOID ApRecordInit(MpControlBlock* Block, UINT32 Index, UINT64 StackTop, UINT32 Bist) {
  CpuInfoEntry& entry = Block->CpuInfo[Index];
  entry.InitialApicId = InitialApicIdGet();
  entry.ApicId = ApicIdGet();
  entry.Health = Bist;
  entry.StackTop = StackTop;
  ApRecord& record = Block->ApRecords[Index];
  record.Healthy = Bist == 0 ? 1 : 0;
  // An 8-bit APIC id can address processors only up to 0xFE, since 0xFF means broadcast. The flag
  // is shared by all processors, hence MpLock.
  if (entry.InitialApicId > 0xFE) {
    SpinLockTake(&Block->MpLock);
    Block->X2ApicEnable = 1;
    SpinLockRelease(&Block->MpLock);
  }
  // Must come before ApStateStore, which takes this same lock.
  record.Lock = SPIN_LOCK_RELEASED;
  ApStateStore(&record, AP_IDLE);
}

// Matches the current APIC id rather than a stored index, so it works both before and after the
// sort. Number is unchanged on EFI_NOT_FOUND.
EFI_STATUS ProcessorNumberGet(const MpControlBlock* Block, UINTN* Number) {
  const UINT32 id = ApicIdGet();
  for (UINT32 k = 0; k < Block->CpuCount; ++k) {
    if (Block->CpuInfo[k].ApicId == id) {
      *Number = k;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

namespace {
// A field of the packed block for the locked instructions; the block is 8-byte aligned (the
// start-up code's size is a multiple of 8), so every field used here is aligned.
template <class T>
T* HandoffField(ApHandoffBlock* Handoff, UINTN Offset) {
  return reinterpret_cast<T*>(reinterpret_cast<UINT8*>(Handoff) + Offset);
}
}  // namespace

// On TRUE the caller stays counted in NumApsExecuting; both FALSE paths undo the increment and
// leave the outputs unset.
BOOLEAN StartupIndexTake(ApHandoffBlock* Handoff, UINT32 InitialApicId, UINT64* Index, UINT64* StackTop) {
  auto* executing = HandoffField<UINT32>(Handoff, offsetof(ApHandoffBlock, NumApsExecuting));
  auto* lock = HandoffField<UINT64>(Handoff, offsetof(ApHandoffBlock, Lock));
  __atomic_fetch_add(executing, 1, __ATOMIC_SEQ_CST);
  if (Handoff->InitFlag == 1) {
    while (__atomic_exchange_n(lock, 0xFF, __ATOMIC_ACQUIRE) == 0xFF) CpuPause();
    // Incrementing first means an ApIndex of 0 yields index 1, whose stack top is StackStart + 2 *
    // StackSize, the high end of slot 1, because stacks grow down.
    const UINT64 index = ++Handoff->ApIndex;
    __atomic_exchange_n(lock, 0, __ATOMIC_RELEASE);
    if (index >= Handoff->ApCapacity) {
      __atomic_fetch_sub(executing, 1, __ATOMIC_SEQ_CST);
      return FALSE;
    }
    *Index = index;
    *StackTop = Handoff->StackStart + (index + 1) * Handoff->StackSize;
    return TRUE;
  }
  // Outside the first pass the index comes from the CpuInfo table, so a processor gets its sorted
  // index together with the stack top recorded for it earlier.
  const auto* block = reinterpret_cast<const MpControlBlock*>(UINTN(Handoff->MpControlBlock));
  const auto* info = reinterpret_cast<const CpuInfoEntry*>(UINTN(Handoff->CpuInfo));
  const UINT64 count = block->CpuCount < Handoff->ApCapacity ? block->CpuCount : Handoff->ApCapacity;
  for (UINT64 k = 0; k < count; ++k) {
    if (info[k].InitialApicId == InitialApicId) {
      *Index = k;
      *StackTop = info[k].StackTop;
      return TRUE;
    }
  }
  __atomic_fetch_sub(executing, 1, __ATOMIC_SEQ_CST);
  return FALSE;
}
