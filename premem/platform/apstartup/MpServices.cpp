/*
 * Carries out the multiprocessor services on the shared control block: it reports on processors,
 * runs procedures on APs, enables and disables them, hands over the BSP role and merges self-test
 * results. Most services first check that the caller is the BSP, by looking up its APIC id and
 * comparing the index with BspIndex. A job is followed through the State of the AP's record: the
 * BSP starts the AP, polls until it reads AP_FINISHED and then stores AP_IDLE, which makes the AP
 * available again. Waits are busy loops on the BSP, and an AP that exceeds its time-out goes
 * through ResetAp.
 */
#include "premem/platform/apstartup/MpServices.h"

#include "premem/platform/apic/LocalApic.h"
#include "premem/platform/apstartup/MpStart.h"
#include "support/base/Memory.h"
#include "support/cpu/CpuLib.h"
#include "support/cpu/CpuOps.h"

namespace {

constexpr UINT32 kLvtMasked = APIC_LVT_MASKED;
constexpr UINT32 kApicLvtTimer = APIC_REG_LVT_TIMER, kApicLvtLint0 = APIC_REG_LVT_LINT0, kApicLvtLint1 = APIC_REG_LVT_LINT1;
constexpr UINT32 kLevelTypeCore = 2, kLevelTypeInvalid = 0;
constexpr UINT32 kTopologySubleafLimit = 64;  // real processors have 2 or 3 levels

// A processor whose APIC id has no entry counts as not the BSP. The answer follows BspIndex, so it
// changes when MpSwitchBsp stores a new one.
BOOLEAN IsBsp(const MpControlBlock* Block) {
  UINTN me = 0;
  return ProcessorNumberGet(Block, &me) == EFI_SUCCESS && me == Block->BspIndex ? TRUE : FALSE;
}

// The number of bits needed to hold Value. Callers pass a count less one: 6 cores give BitsFor(5)
// = 3. Zero is handled apart because __builtin_clz(0) is undefined.
UINT32 BitsFor(UINT32 Value) { return Value == 0 ? 0 : 32 - UINT32(__builtin_clz(Value)); }

UINT32 Cpuid(UINT32 Leaf, UINT32 Subleaf, UINT32 Which) {
  UINT32 r[4] = {};
  CpuCpuid(Leaf, Subleaf, r);
  return r[Which];
}
enum { kEax, kEbx, kEcx, kEdx };

// Polls Record until its job finished or the time-out passed: TRUE for finished (set idle).
BOOLEAN FinishedTake(ApRecord& Record) {
  if (Record.State != AP_FINISHED) return FALSE;
  // Without this the AP would stay finished, and the next MpStartupAllAps would answer
  // EFI_NOT_READY.
  ApStateStore(&Record, AP_IDLE);
  return TRUE;
}

}  // namespace

// Splits an APIC id into thread (lowest bits), core and package (the rest). With 1 thread bit and
// 3 core bits, id 0x1B is thread 1, core 5, package 1. The widths come from CPUID on the running
// processor, whichever processor ApicId names, so the result holds only where both have the same
// topology.
VOID ProcessorLocationGet(UINT32 ApicId, EFI_CPU_PHYSICAL_LOCATION* Location) {
  *Location = {0, 0, 0};
  // Without the CPUID multi-threading flag the location stays all zero.
  if ((Cpuid(1, 0, kEdx) & (1u << 28)) == 0) return;
  const UINT32 maxBasic = Cpuid(0, 0, kEax);
  UINT32 threadBits = 0, coreBits = 0;
  // A maximum leaf of 0xB or more is not enough: a zero EBX in subleaf 0 means the leaf is not
  // implemented, and the older counts are used instead.
  if (maxBasic >= 0xB && Cpuid(0xB, 0, kEbx) != 0) {
    threadBits = Cpuid(0xB, 0, kEax) & 0x1F;
    // Looks for the core level and stops at the first invalid one; the limit ends the loop should
    // neither appear. The core level's shift includes the thread bits, so they are taken off:
    // shifts of 1 and 4 give 3 core bits.
    for (UINT32 sub = 1; sub < kTopologySubleafLimit; ++sub) {
      UINT32 r[4] = {};
      CpuCpuid(0xB, sub, r);
      const UINT32 type = (r[kEcx] >> 8) & 0xFF;
      if (type == kLevelTypeCore) {
        const UINT32 bits = r[kEax] & 0x1F;
        coreBits = bits > threadBits ? bits - threadBits : 0;
        break;
      }
      if (type == kLevelTypeInvalid) break;
    }
  } else {
    UINT32 logical = (Cpuid(1, 0, kEbx) >> 16) & 0xFF;
    UINT32 cores = 1;
    UINT32 vendor[4] = {};
    CpuCpuid(0, 0, vendor);
    const bool amd = vendor[kEbx] == 0x68747541 && vendor[kEdx] == 0x69746E65 && vendor[kEcx] == 0x444D4163;
    if (amd) {
      // With the topology extensions, the id width gives the logical count and leaf 0x8000001E the
      // threads per core. A width of 4 with 2 threads gives 16 logical processors and 8 cores.
      if (Cpuid(0x80000000, 0, kEax) > 0x8000001D && (Cpuid(0x80000001, 0, kEcx) & (1u << 22)) != 0) {
        logical = 1u << ((Cpuid(0x80000008, 0, kEcx) >> 12) & 0xF);
        cores = logical / (((Cpuid(0x8000001E, 0, kEbx) >> 8) & 0xFF) + 1);
      }
    } else if (maxBasic >= 4) {
      const UINT32 eax = Cpuid(4, 0, kEax);
      if (eax != 0) cores = ((eax >> 14) & 0xFFF) + 1;
    }
    // The division above yields 0 when there are more threads per core than ids, and cores is a
    // divisor next.
    if (cores == 0) cores = 1;
    const UINT32 perCore = logical / cores;
    // A count of one needs no bits. With 16 logical processors and 8 cores there are 2 threads per
    // core, so 1 thread bit and 3 core bits.
    threadBits = perCore <= 1 ? 0 : BitsFor(perCore - 1);
    coreBits = cores == 1 ? 0 : BitsFor(cores - 1);
  }
  Location->Thread = ApicId & ((1u << threadBits) - 1);
  Location->Core = (ApicId >> threadBits) & ((1u << coreBits) - 1);
  // Shifting a 32-bit value by 32 or more is undefined, so that case is package 0.
  Location->Package = threadBits + coreBits >= 32 ? 0 : ApicId >> (threadBits + coreBits);
}

// The BSP's own record is counted too. The outputs are written only on success.
EFI_STATUS MpProcessorCount(const MpControlBlock* Block, UINTN* Total, UINTN* Enabled) {
  if (Total == nullptr || Enabled == nullptr) return EFI_INVALID_PARAMETER;
  if (IsBsp(Block) == FALSE) return EFI_DEVICE_ERROR;
  UINTN enabled = 0;
  for (UINT32 k = 0; k < Block->CpuCount; ++k)
    if (Block->ApRecords[k].State != AP_DISABLED) ++enabled;
  *Total = Block->CpuCount;
  *Enabled = enabled;
  return EFI_SUCCESS;
}

EFI_STATUS MpProcessorInfo(const MpControlBlock* Block, UINTN Number, EFI_PROCESSOR_INFORMATION* Info,
                           UINT32* Health) {
  if (IsBsp(Block) == FALSE) return EFI_DEVICE_ERROR;
  if (Info == nullptr) return EFI_INVALID_PARAMETER;
  if (Number >= Block->CpuCount) return EFI_NOT_FOUND;
  const CpuInfoEntry& entry = Block->CpuInfo[Number];
  const ApRecord& record = Block->ApRecords[Number];
  Info->ProcessorId = entry.ApicId;
  Info->StatusFlag = 0;
  if (Number == Block->BspIndex) Info->StatusFlag |= PROCESSOR_AS_BSP_BIT;
  if (record.Healthy != 0) Info->StatusFlag |= PROCESSOR_HEALTH_STATUS_BIT;
  if (record.State != AP_DISABLED) Info->StatusFlag |= PROCESSOR_ENABLED_BIT;
  ProcessorLocationGet(entry.ApicId, &Info->Location);
  // Health is optional, and it is the raw self-test value from the entry; the health bit above
  // comes from the record, which MpEnableDisableAp can change.
  if (Health != nullptr) *Health = entry.Health;
  return EFI_SUCCESS;
}

// Runs Procedure on each idle AP and returns when all have finished or the time-out has passed.
// Disabled APs are skipped, but one AP in any other state refuses the whole call.
EFI_STATUS MpStartupAllAps(MpControlBlock* Block, const VOID* HobList, EFI_AP_PROCEDURE Procedure,
                           BOOLEAN SingleThread, UINTN TimeoutUs, VOID* Argument) {
  if (Block->CpuCount == 1) return EFI_NOT_STARTED;
  if (Procedure == nullptr) return EFI_INVALID_PARAMETER;
  if (IsBsp(Block) == FALSE) return EFI_DEVICE_ERROR;
  // All records are checked before anything is written, so a refused call leaves the block as it
  // was.
  for (UINT32 k = 0; k < Block->CpuCount; ++k) {
    const UINT32 state = Block->ApRecords[k].State;
    if (k != Block->BspIndex && state != AP_DISABLED && state != AP_IDLE) return EFI_NOT_READY;
  }
  Block->StartCount = 0;
  for (UINT32 k = 0; k < Block->CpuCount; ++k) {
    ApRecord& r = Block->ApRecords[k];
    // Waiting marks the APs that belong to this run. It is cleared as each one is seen to finish,
    // so at a time-out it names those still owed.
    r.Waiting = k != Block->BspIndex && r.State == AP_IDLE ? 1 : 0;
    if (r.Waiting != 0) Block->StartCount = Block->StartCount + 1;
  }
  if (Block->StartCount == 0) return EFI_NOT_STARTED;

  Block->FinishedCount = 0;
  Block->Procedure = reinterpret_cast<VOID*>(Procedure);
  Block->ProcedureArgument = Argument;
  Block->SingleThread = SingleThread != FALSE ? 1 : 0;
  // Despite its name, this counts the APs seen to have finished; the run is over when it equals
  // StartCount.
  Block->RunningCount = 0;
  Block->ElapsedTicks = 0;
  Block->TotalTicks = TimeoutStart(TimeoutUs, &Block->StartTick);

  // Single-thread: one AP at a time, the next started when the last one finished.
  UINT32 next = 0;
  // next keeps its place between calls and moves past the AP being started. With BSP 0 and AP 2
  // disabled among 4 processors, successive calls start 1, then 3, then return success without
  // starting any.
  auto startNext = [&]() -> EFI_STATUS {
    for (; next < Block->CpuCount; ++next) {
      if (Block->ApRecords[next].Waiting == 0) continue;
      return StartOneApplicationProcessor(Block, HobList, next++, Block->Procedure, Argument);
    }
    return EFI_SUCCESS;
  };
  EFI_STATUS status = SingleThread != FALSE
                          ? startNext()
                          : StartApplicationProcessors(Block, HobList, Block->CpuCount, 0, Block->Procedure, Argument);
  if (EFI_ERROR(status)) return status;

  for (;;) {
    for (UINT32 k = 0; k < Block->CpuCount; ++k) {
      ApRecord& r = Block->ApRecords[k];
      // In single-thread mode an AP not yet started is also waiting, but its state is idle, so it
      // is passed over here.
      if (r.Waiting == 0 || FinishedTake(r) == FALSE) continue;
      Block->RunningCount = Block->RunningCount + 1;
      r.Waiting = 0;
      if (SingleThread != FALSE) {
        status = startNext();
        if (EFI_ERROR(status)) return status;
      }
    }
    if (Block->RunningCount == Block->StartCount) return EFI_SUCCESS;
    // Zero TotalTicks means waiting without limit. The start was taken once, so the limit covers
    // the whole run and not each AP.
    if (Block->TotalTicks != 0 && TimeoutCheck(&Block->StartTick, &Block->ElapsedTicks, Block->TotalTicks) != FALSE) {
      // Only APs still waiting are reset, including those a single-thread run had not reached;
      // finished ones are already idle.
      for (UINT32 k = 0; k < Block->CpuCount; ++k) {
        ApRecord& r = Block->ApRecords[k];
        if (r.Waiting == 0) continue;
        (VOID) ResetAp(Block, HobList, k);
        r.Waiting = 0;
      }
      return EFI_TIMEOUT;
    }
    CpuPause();
  }
}

// Runs Procedure on one AP and waits for it. The timing is kept in the AP's record and not in the
// control block, which holds that of MpStartupAllAps.
EFI_STATUS MpStartupThisAp(MpControlBlock* Block, const VOID* HobList, EFI_AP_PROCEDURE Procedure, UINTN Number,
                           UINTN TimeoutUs, VOID* Argument) {
  if (IsBsp(Block) == FALSE) return EFI_DEVICE_ERROR;
  if (Number >= Block->CpuCount) return EFI_NOT_FOUND;
  if (Procedure == nullptr || Number == Block->BspIndex) return EFI_INVALID_PARAMETER;
  ApRecord& r = Block->ApRecords[Number];
  if (r.State == AP_DISABLED) return EFI_INVALID_PARAMETER;
  r.ElapsedTicks = 0;
  r.TotalTicks = TimeoutStart(TimeoutUs, &r.StartTick);
  const EFI_STATUS status =
      StartOneApplicationProcessor(Block, HobList, UINT32(Number), reinterpret_cast<VOID*>(Procedure), Argument);
  if (EFI_ERROR(status)) return status;
  for (;;) {
    // Tested before the time-out, so a job that ends just as the time runs out still succeeds.
    if (FinishedTake(r) != FALSE) return EFI_SUCCESS;
    if (r.TotalTicks != 0 && TimeoutCheck(&r.StartTick, &r.ElapsedTicks, r.TotalTicks) != FALSE) {
      (VOID) ResetAp(Block, HobList, UINT32(Number));
      return EFI_TIMEOUT;
    }
    CpuPause();
  }
}

// Disabling only stores the state, while enabling brings the AP back through ResetAp, whose
// failure is returned before the health is touched.
EFI_STATUS MpEnableDisableAp(MpControlBlock* Block, const VOID* HobList, UINTN Number, BOOLEAN Enable,
                             const UINT32* HealthFlag) {
  if (IsBsp(Block) == FALSE) return EFI_DEVICE_ERROR;
  if (Number == Block->BspIndex) return EFI_INVALID_PARAMETER;
  if (Number >= Block->CpuCount) return EFI_NOT_FOUND;
  ApRecord& r = Block->ApRecords[Number];
  if (Enable == FALSE) {
    ApStateStore(&r, AP_DISABLED);
  } else {
    const EFI_STATUS status = ResetAp(Block, HobList, UINT32(Number));
    if (EFI_ERROR(status)) return status;
  }
  // Only the health bit of the flag is used, and a null pointer keeps the old health. The
  // self-test value in the entry is not changed.
  if (HealthFlag != nullptr) r.Healthy = (*HealthFlag & PROCESSOR_HEALTH_STATUS_BIT) != 0 ? 1 : 0;
  return EFI_SUCCESS;
}

// Has no BSP check, so an AP may ask for its own number.
EFI_STATUS MpWhoAmI(const MpControlBlock* Block, UINTN* Number) {
  if (Number == nullptr) return EFI_INVALID_PARAMETER;
  return ProcessorNumberGet(Block, Number);
}

// Runs on the AP chosen as the new BSP. Its own area comes first and the other's second, the
// mirror image of the call in MpSwitchBsp; both sides must make their call for the exchange to
// complete.
VOID EFIAPI SwitchBspApProcedure(VOID* Block) {
  auto* b = static_cast<MpControlBlock*>(Block);
  CpuBspRoleExchange(b->ApExchange, b->BspExchange);
}

// Hands the BSP role to AP Number. The old BSP starts that AP on SwitchBspApProcedure and the two
// exchange contexts, so the code after the exchange runs on the new BSP, with the locals set up
// before it.
EFI_STATUS MpSwitchBsp(MpControlBlock* Block, const VOID* HobList, UINTN Number, BOOLEAN EnableOldBsp) {
  const UINT32 timer = ApicRegisterRead(kApicLvtTimer);
  ApicRegisterWrite(kApicLvtTimer, timer | kLvtMasked);
  const BOOLEAN interrupts = CpuInterruptFlag();
  CpuCli();
  ApicRegisterWrite(kApicLvtLint0, ApicRegisterRead(kApicLvtLint0) | kLvtMasked);
  ApicRegisterWrite(kApicLvtLint1, ApicRegisterRead(kApicLvtLint1) | kLvtMasked);
  // Puts back interrupts and the timer only where they were on at entry. The timer register is
  // read afresh because after the exchange this runs on another processor, which has its own local
  // APIC.
  auto restore = [&] {
    if (interrupts != FALSE) CpuSti();
    if ((timer & kLvtMasked) == 0) ApicRegisterWrite(kApicLvtTimer, ApicRegisterRead(kApicLvtTimer) & ~kLvtMasked);
  };
  EFI_STATUS check = EFI_SUCCESS;
  if (IsBsp(Block) == FALSE) check = EFI_DEVICE_ERROR;
  else if (Number >= Block->CpuCount) check = EFI_NOT_FOUND;
  else if (Number == Block->BspIndex || Block->ApRecords[Number].State == AP_DISABLED) check = EFI_INVALID_PARAMETER;
  else if (Block->ApRecords[Number].State != AP_IDLE) check = EFI_NOT_READY;
  if (EFI_ERROR(check)) {
    restore();
    return check;
  }
  // Kept because BspIndex is overwritten below while the old BSP's record is still needed.
  const UINT32 old = Block->BspIndex;
  // Both areas must be cleared before the AP starts, so that neither side meets a value left by an
  // earlier switch.
  Block->BspExchange[0] = 0;
  Block->ApExchange[0] = 0;
  Block->SwitchBspInProgress = 1;
  Block->NewBspIndex = Number;
  // The BSP flag is in an MSR of each processor. The old BSP must drop its own here, because after
  // the exchange this code can reach only the new BSP's.
  CpuMsrWrite(MSR_IA32_APIC_BASE, CpuMsrRead(MSR_IA32_APIC_BASE) & ~APIC_BASE_BSP);
  const EFI_STATUS status = StartOneApplicationProcessor(Block, HobList, UINT32(Number),
                                                         reinterpret_cast<VOID*>(&SwitchBspApProcedure), Block);
  if (EFI_ERROR(status)) {
    // The AP did not start, so this processor is still the BSP and takes its flag back.
    CpuMsrWrite(MSR_IA32_APIC_BASE, CpuMsrRead(MSR_IA32_APIC_BASE) | APIC_BASE_BSP);
    Block->SwitchBspInProgress = 0;
    restore();
    return status;
  }
  CpuBspRoleExchange(Block->BspExchange, Block->ApExchange);
  // Here the processor that was AP Number goes on; the old BSP finishes in the AP's entry.
  CpuMsrWrite(MSR_IA32_APIC_BASE, CpuMsrRead(MSR_IA32_APIC_BASE) | APIC_BASE_BSP);
  while (Block->ApRecords[old].State != AP_FINISHED) CpuPause();
  Block->SwitchBspInProgress = 0;
  // The old BSP's record stands at finished, like that of any AP after a job, and no polling loop
  // will take it, so its next state is set here.
  ApStateStore(&Block->ApRecords[old], EnableOldBsp != FALSE ? AP_IDLE : AP_DISABLED);
  ApStateStore(&Block->ApRecords[Number], AP_IDLE);
  // From here on IsBsp accepts the new processor and refuses the old one.
  Block->BspIndex = UINT32(Number);
  restore();  // LINT0 and LINT1 stay masked: nothing in this stage takes external interrupts
  return EFI_SUCCESS;
}

// Writes one entry for each processor in CpuInfo order, with the health from Source where it lists
// that APIC id and from the block otherwise. Record must have room for BistRecordSize(CpuCount)
// bytes and must not overlap Source, since it is zeroed before Source is read. The return value is
// the count Source claims, or 0 without a usable header.
UINT32 BistRecordMerge(const MpControlBlock* Block, const VOID* Source, UINTN SourceSize, VOID* Record) {
  const UINT32 n = Block->CpuCount;
  auto* out = static_cast<UINT8*>(Record);
  MemZero(out, BistRecordSize(n));
  MemCopy(out, &n, sizeof(n));
  UINT32 described = 0;
  UINTN walk = 0;
  if (Source != nullptr && SourceSize >= BIST_HEADER_SIZE) {
    MemCopy(&described, Source, sizeof(described));
    // The header size was checked first, so the subtraction cannot wrap. A source that claims 3
    // entries but has room for 2 is walked for 2, and 3 is still returned.
    const UINTN held = (SourceSize - BIST_HEADER_SIZE) / BIST_ENTRY_SIZE;
    walk = described < held ? described : held;
  }
  // May be null, but then walk is 0 and it is never read.
  const auto* in = static_cast<const UINT8*>(Source);
  for (UINT32 i = 0; i < n; ++i) {
    BistEntry entry{};
    entry.CpuLocation = Block->CpuInfo[i].ApicId;
    entry.Health = Block->CpuInfo[i].Health;
    for (UINTN s = 0; s < walk; ++s) {
      BistEntry src{};
      MemCopy(&src, in + BIST_HEADER_SIZE + s * BIST_ENTRY_SIZE, sizeof(src));
      if (src.CpuLocation == entry.CpuLocation) {
        entry.Health = src.Health;
        // The first match wins when Source lists an id twice. Source entries for ids not in the
        // block are dropped.
        break;
      }
    }
    MemCopy(out + BIST_HEADER_SIZE + i * BIST_ENTRY_SIZE, &entry, sizeof(entry));
  }
  return described;
}
