#include "premem/platform/apstartup/MpStart.h"

#include "premem/platform/apic/LocalApic.h"
#include "support/base/Memory.h"
#include "support/cpu/CpuLib.h"
#include "support/cpu/CpuOps.h"

namespace {

using ApProcedure = VOID(EFIAPI*)(VOID*);

VOID ContextSave(UINT64* Context) {
  Context[0] = CpuCr0Read();
  Context[1] = CpuCr3Read();
  Context[2] = CpuCr4Read();
}
VOID ContextRestore(const UINT64* Context) {
  CpuCr0Write(UINTN(Context[0]));
  CpuCr3Write(UINTN(Context[1]));
  CpuCr4Write(UINTN(Context[2]));
}

UINT32 AtomicAdd(volatile UINT32* Value, INT32 Delta) {
  return __atomic_add_fetch(const_cast<UINT32*>(Value), UINT32(Delta), __ATOMIC_SEQ_CST);
}

UINT32* ExecutingCount(ApHandoffBlock* Handoff) {
  return reinterpret_cast<UINT32*>(reinterpret_cast<UINT8*>(Handoff) + offsetof(ApHandoffBlock, NumApsExecuting));
}

// The wake-up page chosen once, its contents saved, the code and a fresh hand-off block put in.
EFI_STATUS WakeupPrepare(MpControlBlock* Block, const VOID* HobList) {
  if (Block->WakeupBuffer == WAKEUP_BUFFER_NONE) {
    Block->WakeupBuffer = WakeupBufferChoose(HobList, Block->BackupSize);
    if (Block->WakeupBuffer == WAKEUP_BUFFER_NONE) return EFI_NOT_FOUND;
  }
  auto* page = static_cast<UINT8*>(CpuPhysicalPointer(Block->WakeupBuffer, UINTN(Block->BackupSize)));
  if (page == nullptr) return EFI_NOT_FOUND;
  MemCopy(reinterpret_cast<VOID*>(UINTN(Block->BackupBuffer)), page, UINTN(Block->BackupSize));
  MemCopy(page, reinterpret_cast<const VOID*>(UINTN(Block->StartupCodeMap.Address)), UINTN(Block->StartupCodeMap.Size));
  auto* h = reinterpret_cast<ApHandoffBlock*>(page + Block->StartupCodeMap.Size);
  MemZero(h, sizeof(*h));
  h->StackStart = Block->StackBase;
  h->StackSize = Block->StackSize;
  h->CEntry = UINT64(UINTN(&ApEntryProcedure));
  IA32_DESCRIPTOR idtr{};
  CpuIdtrRead(&idtr);
  MemCopy(h->Idtr, &idtr, sizeof(idtr));
  h->BufferStart = Block->WakeupBuffer;
  h->ModeOffset = Block->StartupCodeMap.LongModeOffset;
  h->Cr3 = CpuCr3Read();
  h->InitFlag = Block->InitFlag;
  h->CpuInfo = UINT64(UINTN(Block->CpuInfo));
  h->MpControlBlock = UINT64(UINTN(Block));
  h->ApCapacity = Block->Capacity;
  Block->HandoffBlock = h;
  return EFI_SUCCESS;
}

VOID WakeupRestore(MpControlBlock* Block) {
  VOID* page = CpuPhysicalPointer(Block->WakeupBuffer, UINTN(Block->BackupSize));
  if (page != nullptr) MemCopy(page, reinterpret_cast<const VOID*>(UINTN(Block->BackupBuffer)), UINTN(Block->BackupSize));
}

VOID WaitFinished(MpControlBlock* Block) {
  while (Block->FinishedCount + 1 < Block->CpuCount) CpuPause();
}

}  // namespace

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
  // Once a later wake-up's start signal is taken the BSP gives the page back: nothing of the
  // hand-off block may be touched after it, so only a first start-up counts itself out there.
  const BOOLEAN first = Handoff->InitFlag == 1 ? TRUE : FALSE;
  if (first != FALSE) {
    AtomicAdd(&block->CpuCount, 1);
    ApInitProcedure(block);
    ContextRestore(block->ApRecords[0].SavedContext);
    const UINT64 top = Handoff->StackStart + (Index + 1) * Handoff->StackSize;
    const UINT32 bist = *reinterpret_cast<volatile const UINT32*>(UINTN(top - 8));  // pushed by the start-up code
    ApRecordInit(block, UINT32(Index), top, bist);
  } else {
    UINTN number = 0;
    if (ProcessorNumberGet(block, &number) == EFI_SUCCESS) {
      ApRecord& mine = block->ApRecords[number];
      UINT32 expected = AP_START_SIGNAL;
      __atomic_compare_exchange_n(const_cast<UINT32*>(mine.StartSignal), &expected, 0, false, __ATOMIC_SEQ_CST,
                                  __ATOMIC_SEQ_CST);
      ContextRestore(mine.SavedContext);
      if (mine.State == AP_READY) {
        if (mine.Procedure != nullptr) {
          ApStateStore(&mine, AP_BUSY);
          reinterpret_cast<ApProcedure>(mine.Procedure)(mine.Argument);
        }
        ApStateStore(&mine, AP_FINISHED);
      }
    }
  }
  AtomicAdd(&block->FinishedCount, 1);
  if (first != FALSE) AtomicAdd(ExecutingCount(Handoff), -1);
  ContextSave(record.SavedContext);
  CpuCli();
  for (;;) CpuHlt();
}

EFI_STATUS StartApplicationProcessors(MpControlBlock* Block, const VOID* HobList, UINT32 ExpectedCount,
                                      UINT32 TimeoutUs, VOID* Procedure, VOID* Argument) {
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
  const UINT32 count = Block->InitFlag == 1 ? 0 : Block->CpuCount;
  for (UINT32 k = 0; k < count; ++k) {
    ApRecord& r = Block->ApRecords[k];
    if (k == Block->BspIndex || r.State == AP_DISABLED) continue;
    r.Procedure = Procedure;
    r.Argument = Argument;
    ApStateStore(&r, AP_READY);
    *r.StartSignal = AP_START_SIGNAL;
  }
  const UINT32 sipi = IPI_SIPI_ALL_BUT_SELF | UINT32(Block->WakeupBuffer >> 12);
  SendIpi(IPI_INIT_ALL_BUT_SELF, 0);
  StallMicroseconds(10000);
  SendIpi(sipi, 0);
  StallMicroseconds(200);
  SendIpi(sipi, 0);
  if (Block->InitFlag == 1) {
    if (TimeoutUs != 0) {
      UINT64 start = 0, elapsed = 0;
      const UINT64 total = TimeoutStart(TimeoutUs, &start);
      while (Block->FinishedCount + 1 < ExpectedCount && TimeoutCheck(&start, &elapsed, total) == FALSE) CpuPause();
    }
    while (__atomic_load_n(ExecutingCount(Block->HandoffBlock), __ATOMIC_SEQ_CST) != 0) CpuPause();
  } else {
    for (UINT32 k = 0; k < count; ++k) {
      if (k == Block->BspIndex || Block->ApRecords[k].State == AP_DISABLED) continue;
      while (*Block->ApRecords[k].StartSignal == AP_START_SIGNAL) CpuPause();
    }
  }
  WakeupRestore(Block);
  return EFI_SUCCESS;
}

EFI_STATUS MpFirstStartup(MpControlBlock* Block, const VOID* HobList, UINT32 ExpectedCount, UINT32 TimeoutUs) {
  Block->InitFlag = 1;
  Block->X2ApicEnable = 0;
  EFI_STATUS status = StartApplicationProcessors(Block, HobList, ExpectedCount, TimeoutUs, nullptr, nullptr);
  if (EFI_ERROR(status)) return status;
  Block->InitFlag = 3;
  WaitFinished(Block);
  if (Block->CpuCount > 255) Block->X2ApicEnable = 1;
  if (Block->X2ApicEnable != 0) {
    status = StartApplicationProcessors(Block, HobList, ExpectedCount, TimeoutUs,
                                        reinterpret_cast<VOID*>(&X2ApicEnableProcedure), Block);
    if (EFI_ERROR(status)) return status;
    WaitFinished(Block);
    X2ApicModeSet();
    for (UINT32 k = 0; k < Block->CpuCount; ++k) ApStateStore(&Block->ApRecords[k], AP_IDLE);
  }
  Block->BspIndex = CpuInfoSort(Block->CpuInfo, Block->ApRecords, Block->CpuCount, InitialApicIdGet());
  return EFI_SUCCESS;
}

EFI_STATUS MpRestart(MpControlBlock* Block, const MpControlBlock* Old, const VOID* HobList) {
  Block->CpuCount = Old->CpuCount;
  Block->BspIndex = Old->BspIndex;
  Block->CpuInfo = Old->CpuInfo;
  Block->InitFlag = 2;
  for (UINT32 k = 0; k < Block->CpuCount; ++k) {
    ApRecord& r = Block->ApRecords[k];
    r.Lock = SPIN_LOCK_RELEASED;
    if (Block->CpuInfo[k].InitialApicId > 0xFE || k > 0xFE) Block->X2ApicEnable = 1;
    r.Healthy = Block->CpuInfo[k].Health == 0 ? 1 : 0;
    r.Procedure = nullptr;
    r.Argument = nullptr;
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
