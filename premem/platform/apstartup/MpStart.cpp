/*
 * Wakes the application processors, hands them jobs and gives back the low page they start in. A
 * wake-up runs WakeupBegin to save and fill that page, sends INIT-SIPI-SIPI, waits on counters and
 * calls WakeupRestore. A woken processor runs ApEntryProcedure, which either registers it
 * (InitFlag 1) or finds its record and runs the job there, and then halts. The two sides share the
 * control block: a cleared StartSignal means the job was taken, FinishedCount counts the APs that
 * are through, and NumApsExecuting tells whether the page is in use. InitFlag must be set before a
 * wake-up, because the hand-off block copies it.
 */
#include "premem/platform/apstartup/MpStart.h"

#include "premem/platform/apic/LocalApic.h"
#include "support/base/Memory.h"
#include "support/cpu/CpuLib.h"
#include "support/cpu/CpuOps.h"

namespace {

using ApProcedure = VOID(EFIAPI*)(VOID*);

// DR4 and DR5 are left out because they are aliases of DR6 and DR7 and fault when CR4.DE is set.
// Entry k is kept in Context[3 + k], so DR7 lands in slot 8.
constexpr UINT32 kDebugRegisters[6] = {0, 1, 2, 3, 6, 7};

BOOLEAN DebugExtensionsPresent() {
  UINT32 edx = 0;
  CpuidRead(1, nullptr, nullptr, nullptr, &edx);
  return (edx & (1u << 2)) != 0 ? TRUE : FALSE;
}

// Returns the new value. A Delta of -1 becomes 0xFFFFFFFF, and the unsigned addition wraps to a
// decrement.
UINT32 AtomicAdd(volatile UINT32* Value, INT32 Delta) {
  return __atomic_add_fetch(const_cast<UINT32*>(Value), UINT32(Delta), __ATOMIC_SEQ_CST);
}

UINT32* ExecutingCount(ApHandoffBlock* Handoff) {
  return reinterpret_cast<UINT32*>(reinterpret_cast<UINT8*>(Handoff) + offsetof(ApHandoffBlock, NumApsExecuting));
}

// Gives the APs the BSP's own descriptor tables, segments and CR3, so they arrive in the same
// environment. Block->WakeupBuffer and InitFlag must hold their values for this wake-up before the
// call.
VOID HandoffFill(MpControlBlock* Block, ApHandoffBlock* H) {
  // Also sets NumApsExecuting to zero, the value ExecutingWait waits for.
  MemZero(H, sizeof(*H));
  H->StackStart = Block->StackBase;
  H->StackSize = Block->StackSize;
  H->CEntry = UINT64(UINTN(&ApEntryProcedure));
  IA32_DESCRIPTOR gdtr{}, idtr{};
  CpuGdtrRead(&gdtr);
  CpuIdtrRead(&idtr);
  MemCopy(H->Gdtr, &gdtr, sizeof(gdtr));
  MemCopy(H->Idtr, &idtr, sizeof(idtr));
  H->BufferStart = Block->WakeupBuffer;
  H->ModeOffset = Block->StartupCodeMap.LongModeOffset;
  H->CodeSegment = CpuCsRead();
  H->DataSegment = CpuDsRead();
  UINT32 maxExtended = 0, extendedEdx = 0;
  CpuidRead(0x80000000, &maxExtended, nullptr, nullptr, nullptr);
  if (maxExtended >= 0x80000001) CpuidRead(0x80000001, nullptr, nullptr, nullptr, &extendedEdx);
  const BOOLEAN paging = (CpuCr0Read() & (UINTN(1) << 31)) != 0 ? TRUE : FALSE;
  // The APs get execute-disable only if the BSP runs with it: paging on, the feature reported, and
  // EFER bit 11 set. The feature test stands before the MSR read because EFER may not exist
  // without extended features.
  if (paging != FALSE && (extendedEdx & (1u << 20)) != 0 && (CpuMsrRead(0xC0000080) & (1u << 11)) != 0)
    H->EnableExecuteDisable = 1;
  H->Cr3 = CpuCr3Read();
  H->InitFlag = Block->InitFlag;
  H->CpuInfo = UINT64(UINTN(Block->CpuInfo));
  H->MpControlBlock = UINT64(UINTN(Block));
  H->InitHook = UINT64(UINTN(&ApInitHook));
  H->ApCapacity = Block->Capacity;
}

// The wake-up page chosen once, its contents saved, the code and a fresh hand-off block put in.
EFI_STATUS WakeupPrepare(MpControlBlock* Block, const VOID* HobList) {
  if (Block->WakeupBuffer == WAKEUP_BUFFER_NONE) {
    Block->WakeupBuffer = WakeupBufferChoose(HobList, Block->BackupSize);
    if (Block->WakeupBuffer == WAKEUP_BUFFER_NONE) return EFI_NOT_FOUND;
  }
  auto* page = static_cast<UINT8*>(CpuPhysicalPointer(Block->WakeupBuffer, UINTN(Block->BackupSize)));
  if (page == nullptr) return EFI_NOT_FOUND;
  // The old contents must be saved before the code is copied over them. The code and the hand-off
  // block right behind it must fit in BackupSize, as no more than that is saved and restored.
  MemCopy(reinterpret_cast<VOID*>(UINTN(Block->BackupBuffer)), page, UINTN(Block->BackupSize));
  MemCopy(page, reinterpret_cast<const VOID*>(UINTN(Block->StartupCodeMap.Address)), UINTN(Block->StartupCodeMap.Size));
  auto* h = reinterpret_cast<ApHandoffBlock*>(page + Block->StartupCodeMap.Size);
  HandoffFill(Block, h);
  Block->HandoffBlock = h;
  return EFI_SUCCESS;
}

// Call it after ExecutingWait: a processor still running in the page would have its code replaced
// under it.
VOID WakeupRestore(MpControlBlock* Block) {
  VOID* page = CpuPhysicalPointer(Block->WakeupBuffer, UINTN(Block->BackupSize));
  if (page != nullptr) MemCopy(page, reinterpret_cast<const VOID*>(UINTN(Block->BackupBuffer)), UINTN(Block->BackupSize));
}

// Until no woken processor runs from the wake-up page.
VOID ExecutingWait(MpControlBlock* Block) {
  while (__atomic_load_n(ExecutingCount(Block->HandoffBlock), __ATOMIC_SEQ_CST) != 0) CpuPause();
}

// The BSP does not count itself, hence the + 1: with a CpuCount of 4 the wait ends at a
// FinishedCount of 3. Disabled APs reached by the broadcast count too.
VOID WaitFinished(MpControlBlock* Block) {
  while (Block->FinishedCount + 1 < Block->CpuCount) CpuPause();
}

}  // namespace

VOID CpuContextSave(UINT64* Context) {
  Context[0] = CpuCr0Read();
  Context[1] = CpuCr3Read();
  Context[2] = CpuCr4Read();
  if (DebugExtensionsPresent() != FALSE)
    for (UINT32 k = 0; k < 6; ++k) Context[3 + k] = CpuDrRead(kDebugRegisters[k]);
}

// Slots 3 to 8 hold nothing saved when the processor lacks debugging extensions, so the feature is
// tested again here. A first start-up passes FALSE because the context is the BSP's; a later
// wake-up restores the AP's own record with TRUE.
VOID CpuContextRestore(const UINT64* Context, BOOLEAN DebugRegisters) {
  CpuCr0Write(UINTN(Context[0]));
  CpuCr3Write(UINTN(Context[1]));
  CpuCr4Write(UINTN(Context[2]));
  if (DebugRegisters != FALSE && DebugExtensionsPresent() != FALSE)
    for (UINT32 k = 0; k < 6; ++k) CpuDrWrite(kDebugRegisters[k], UINTN(Context[3 + k]));
}

VOID EFIAPI ApInitHook() {
  const UINT16 control = 0x037F;
  const UINT32 mxcsr = 0x1F80;
  __asm__ __volatile__("fninit\n\tfldcw %0" : : "m"(control));
  // OSFXSR has to be on before LDMXCSR, which raises an invalid-opcode fault without it.
  CpuCr4Write(CpuCr4Read() | (UINTN(1) << 9));  // OSFXSR
  __asm__ __volatile__("ldmxcsr %0" : : "m"(mxcsr));
}

// Block->Mtrrs must be filled before the APs wake. It is called directly on a first start-up and
// handed out as the job on a restart.
VOID EFIAPI ApInitProcedure(VOID* Block) {
  if (MtrrCapabilityPresent() != FALSE) MtrrSettingsWrite(&static_cast<MpControlBlock*>(Block)->Mtrrs);
}

VOID EFIAPI X2ApicEnableProcedure(VOID*) {
  if (ApicBaseMsrPresent() != FALSE) X2ApicModeSet();
}

VOID EFIAPI ApEntryProcedure(ApHandoffBlock* Handoff, UINT64 Index) {
  auto* block = reinterpret_cast<MpControlBlock*>(UINTN(Handoff->MpControlBlock));
  VirtualWireModeSet();
  ApicTimerProgram(block->TimerDivisor, block->TimerCount, block->TimerPeriodic, block->TimerVector);
  ApRecord& record = block->ApRecords[Index];
  // A later wake-up is done with the page here and counts itself out: the BSP gives the page
  // back once every processor the SIPI reached, a disabled one too, is out of it.
  const BOOLEAN first = Handoff->InitFlag == 1 ? TRUE : FALSE;
  // Handoff must not be read after this on a later wake-up, since the BSP may restore the page at
  // once. That is why InitFlag was copied into first.
  if (first == FALSE) AtomicAdd(ExecutingCount(Handoff), -1);
  if (first != FALSE) {
    // Atomic because the APs arrive at the same time.
    AtomicAdd(&block->CpuCount, 1);
    ApInitProcedure(block);
    // Record 0 is the BSP's here: the records are sorted after all APs have registered.
    CpuContextRestore(block->ApRecords[0].SavedContext, FALSE);
    // Stacks lie one after another by index and grow down from their tops. With a StackSize of
    // 0x8000, index 1 has its top at StackStart + 0x10000 and its self-test value 8 bytes below.
    const UINT64 top = Handoff->StackStart + (Index + 1) * Handoff->StackSize;
    const UINT32 bist = *reinterpret_cast<volatile const UINT32*>(UINTN(top - 8));  // pushed by the start-up code
    ApRecordInit(block, UINT32(Index), top, bist);
  } else {
    UINTN number = 0;
    if (ProcessorNumberGet(block, &number) == EFI_SUCCESS) {
      ApRecord& mine = block->ApRecords[number];
      UINT32 expected = AP_START_SIGNAL;
      // Clearing the signal tells the BSP that the job was taken. An AP woken without a signal,
      // such as a disabled one, fails the exchange and changes nothing.
      __atomic_compare_exchange_n(const_cast<UINT32*>(mine.StartSignal), &expected, 0, false, __ATOMIC_SEQ_CST,
                                  __ATOMIC_SEQ_CST);
      CpuContextRestore(mine.SavedContext, TRUE);
      // JobHand sets AP_READY, so a disabled AP woken by the broadcast skips the job. A null
      // procedure, as ResetAp hands over, goes straight to AP_FINISHED.
      if (mine.State == AP_READY) {
        if (mine.Procedure != nullptr) {
          ApStateStore(&mine, AP_BUSY);
          reinterpret_cast<ApProcedure>(mine.Procedure)(mine.Argument);
        }
        // After a switch of the BSP role the processor here is the old BSP: its own record
        // is the one to finish.
        if (block->SwitchBspInProgress != 0 && ProcessorNumberGet(block, &number) == EFI_SUCCESS)
          ApStateStore(&block->ApRecords[number], AP_FINISHED);
        else
          ApStateStore(&mine, AP_FINISHED);
      }
    }
  }
  // Comes after the state is stored, so a BSP that has seen the count can overwrite AP_FINISHED
  // with AP_IDLE.
  AtomicAdd(&block->FinishedCount, 1);
  // A first start-up holds the page until here because it reads the stack values through Handoff.
  if (first != FALSE) AtomicAdd(ExecutingCount(Handoff), -1);
  CpuContextSave(record.SavedContext);
  CpuCli();
  // With interrupts off an NMI can still end HLT, so the loop halts again. The next INIT takes the
  // processor out.
  for (;;) CpuHlt();
}

namespace {

// The wake-up page ready and the BSP's timer state kept for the APs to copy.
EFI_STATUS WakeupBegin(MpControlBlock* Block, const VOID* HobList) {
  // Cleared before any IPI is sent; otherwise WaitFinished could be satisfied by the previous
  // wake-up's count.
  Block->FinishedCount = 0;
  const EFI_STATUS status = WakeupPrepare(Block, HobList);
  if (EFI_ERROR(status)) return status;
  ApicTimerState timer{};
  ApicTimerStateSave(&timer);
  Block->TimerCount = timer.CurrentCount;
  Block->TimerDivisor = timer.Divisor;
  Block->TimerVector = timer.Vector;
  Block->TimerPeriodic = timer.Periodic;
  Block->TimerEnabled = timer.Enabled;
  return EFI_SUCCESS;
}

// The signal is written last, so that an AP which sees it finds the procedure, argument and state
// in place.
VOID JobHand(ApRecord& Record, VOID* Procedure, VOID* Argument, BOOLEAN Signal) {
  Record.Procedure = Procedure;
  Record.Argument = Argument;
  ApStateStore(&Record, AP_READY);
  if (Signal != FALSE) *Record.StartSignal = AP_START_SIGNAL;
}

// The second SIPI is for a processor that missed the first; one already running ignores it.
VOID InitSipiSipi(UINT32 Init, UINT32 Sipi, UINT32 Destination) {
  SendIpi(Init, Destination);
  StallMicroseconds(10000);
  SendIpi(Sipi, Destination);
  StallMicroseconds(200);
  SendIpi(Sipi, Destination);
}

}  // namespace

EFI_STATUS StartApplicationProcessors(MpControlBlock* Block, const VOID* HobList, UINT32 ExpectedCount,
                                      UINT32 TimeoutUs, VOID* Procedure, VOID* Argument) {
  const EFI_STATUS status = WakeupBegin(Block, HobList);
  if (EFI_ERROR(status)) return status;
  // On a first start-up there are no AP records to hand a job to yet, so the loop is skipped.
  const UINT32 count = Block->InitFlag == 1 ? 0 : Block->CpuCount;
  for (UINT32 k = 0; k < count; ++k) {
    ApRecord& r = Block->ApRecords[k];
    if (k == Block->BspIndex || r.State == AP_DISABLED) continue;
    JobHand(r, Procedure, Argument, TRUE);
  }
  // A SIPI vector is the number of the 4 KB page to start in: 0x9F000 gives 0x9F. The page must
  // therefore lie below 1 MB.
  const UINT32 vector = UINT32(Block->WakeupBuffer >> 12);
  InitSipiSipi(IPI_INIT_ALL_BUT_SELF, IPI_SIPI_ALL_BUT_SELF | vector, 0);
  if (Block->InitFlag == 1) {
    if (TimeoutUs != 0) {
      UINT64 start = 0, elapsed = 0;
      const UINT64 total = TimeoutStart(TimeoutUs, &start);
      while (Block->FinishedCount + 1 < ExpectedCount && TimeoutCheck(&start, &elapsed, total) == FALSE) CpuPause();
    }
    ExecutingWait(Block);
  } else {
    // Waits until the jobs are taken, not until they are done; a caller that needs the results
    // uses WaitFinished or the record states.
    for (UINT32 k = 0; k < count; ++k) {
      if (k == Block->BspIndex || Block->ApRecords[k].State == AP_DISABLED) continue;
      while (*Block->ApRecords[k].StartSignal == AP_START_SIGNAL) CpuPause();
    }
    ExecutingWait(Block);
  }
  WakeupRestore(Block);
  return EFI_SUCCESS;
}

EFI_STATUS StartOneApplicationProcessor(MpControlBlock* Block, const VOID* HobList, UINT32 Number, VOID* Procedure,
                                        VOID* Argument) {
  if (Number >= Block->CpuCount || Number == Block->BspIndex) return EFI_INVALID_PARAMETER;
  const EFI_STATUS status = WakeupBegin(Block, HobList);
  if (EFI_ERROR(status)) return status;
  ApRecord& r = Block->ApRecords[Number];
  JobHand(r, Procedure, Argument, TRUE);
  const UINT32 vector = UINT32(Block->WakeupBuffer >> 12);
  // The number is an index into the sorted entries, so the IPI goes to the APIC id found there.
  InitSipiSipi(IPI_INIT, IPI_SIPI | vector, Block->CpuInfo[Number].ApicId);
  while (*r.StartSignal == AP_START_SIGNAL) CpuPause();
  ExecutingWait(Block);
  WakeupRestore(Block);
  return EFI_SUCCESS;
}

// One AP is woken, so a FinishedCount of 1 means it is through. InitFlag returns to 3 on failure
// too, but the state is left alone then.
EFI_STATUS ResetAp(MpControlBlock* Block, const VOID* HobList, UINT32 Number) {
  Block->InitFlag = 2;
  const EFI_STATUS status = StartOneApplicationProcessor(Block, HobList, Number, nullptr, nullptr);
  if (!EFI_ERROR(status))
    while (Block->FinishedCount == 0) CpuPause();
  Block->InitFlag = 3;
  if (!EFI_ERROR(status)) ApStateStore(&Block->ApRecords[Number], AP_IDLE);
  return status;
}

EFI_STATUS MpFirstStartup(MpControlBlock* Block, const VOID* HobList, UINT32 ExpectedCount, UINT32 TimeoutUs) {
  Block->InitFlag = 1;
  Block->X2ApicEnable = 0;
  EFI_STATUS status = StartApplicationProcessors(Block, HobList, ExpectedCount, TimeoutUs, nullptr, nullptr);
  if (EFI_ERROR(status)) return status;
  Block->InitFlag = 3;
  WaitFinished(Block);
  // The flag is raised here but not cleared, so a value set while the APs registered is kept.
  if (Block->CpuCount > 255) Block->X2ApicEnable = 1;
  if (Block->X2ApicEnable != 0) {
    status = StartApplicationProcessors(Block, HobList, ExpectedCount, TimeoutUs,
                                        reinterpret_cast<VOID*>(&X2ApicEnableProcedure), Block);
    if (EFI_ERROR(status)) return status;
    WaitFinished(Block);
    // The broadcast leaves out the sender, so the BSP switches itself once the APs are done.
    X2ApicModeSet();
    for (UINT32 k = 0; k < Block->CpuCount; ++k) ApStateStore(&Block->ApRecords[k], AP_IDLE);
  }
  // Sorting moves entries and records, so it waits until no AP is working with its arrival index.
  // The BSP's place is looked up again by its initial APIC id.
  Block->BspIndex = CpuInfoSort(Block->CpuInfo, Block->ApRecords, Block->CpuCount, InitialApicIdGet());
  return EFI_SUCCESS;
}

EFI_STATUS MpRestart(MpControlBlock* Block, const MpControlBlock* Old, const VOID* HobList) {
  Block->CpuCount = Old->CpuCount;
  Block->BspIndex = Old->BspIndex;
  // The entries are shared with Old, not copied, so their memory must stay valid as long as Block
  // is used.
  Block->CpuInfo = Old->CpuInfo;
  Block->InitFlag = 2;
  for (UINT32 k = 0; k < Block->CpuCount; ++k) {
    ApRecord& r = Block->ApRecords[k];
    r.Lock = SPIN_LOCK_RELEASED;
    // An index above 0xFE means at least 256 processors, the same limit as CpuCount > 255 in
    // MpFirstStartup.
    if (Block->CpuInfo[k].InitialApicId > 0xFE || k > 0xFE) Block->X2ApicEnable = 1;
    r.Healthy = Block->CpuInfo[k].Health == 0 ? 1 : 0;
    r.Procedure = nullptr;
    r.Argument = nullptr;
    // Record 0 must hold the BSP's context before the call, as the APs load their control
    // registers from these copies.
    if (k != 0) MemCopy(r.SavedContext, Block->ApRecords[0].SavedContext, sizeof(r.SavedContext));
  }
  if (Block->CpuCount > 1) {
    const EFI_STATUS status = StartApplicationProcessors(Block, HobList, Block->CpuCount, 0,
                                                         reinterpret_cast<VOID*>(&ApInitProcedure), Block);
    if (EFI_ERROR(status)) return status;
    WaitFinished(Block);
  }
  Block->InitFlag = 3;
  for (UINT32 k = 0; k < Block->CpuCount; ++k) ApStateStore(&Block->ApRecords[k], AP_IDLE);
  return EFI_SUCCESS;
}
