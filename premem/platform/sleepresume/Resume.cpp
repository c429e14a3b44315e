// The module's entry and the S3 resume path: restore, management-mode hand-over, the boot
// script runner, the waking vector.
#include "premem/platform/apic/LocalApic.h"
#include "premem/platform/sleepresume/SleepResume.h"
#include "support/base/Memory.h"
#include "uefi/Ppi/MmAccess.h"
#include "uefi/Ppi/S3Resume2.h"

// Publishes the S3 resume PPI at start-up and, when that PPI is called, takes the machine back to
// the operating system. S3ResumeRun restores the saved buffers and prepares the MM record,
// EnterBootScriptRunner closes and locks MM memory and switches to the runner's stack, and
// ResumeToWakingVector chooses the wake route. State between the last two travels in a
// ScriptReturnRecord, because the runner executes in between. None of the three returns: each ends
// in the next step or in a stop.
FW_PREMEM_CALLER_ID({0x89e549b0, 0x7cfe, 0x449d, {0x9b, 0xa3, 0x10, 0xd8, 0xb2, 0x31, 0x2d, 0x71}});

namespace {

constexpr UINTN kPpiFlags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
constexpr EFI_STATUS_CODE_TYPE kMajorError = EFI_ERROR_CODE | EFI_ERROR_MAJOR;
constexpr EFI_STATUS_CODE_TYPE kMinorError = EFI_ERROR_CODE | EFI_ERROR_MINOR;

// Flat 32-bit code and data, 16-bit code and data, 64-bit code.
alignas(8) const UINT64 kModuleGdt[9] = {0,
                                         0,
                                         0x00CF9B000000FFFF,
                                         0x00CF93000000FFFF,
                                         0,
                                         0x008F9B000000FFFF,
                                         0x008F93000000FFFF,
                                         0x00AF9B000000FFFF,
                                         0};
// Selectors are byte offsets into the table: 0x18 / 8 = 3 is the flat data entry and 0x10 / 8 = 2
// the flat 32-bit code entry. Reordering the table breaks both.
constexpr UINT16 kDataSelector = 0x18;
constexpr UINT16 kRecordCodeSelector = 0x10;
static_assert(sizeof(kModuleGdt) - 1 == 0x47 && kDataSelector == 3 * 8);

// Interrupts stay off while the table and the segment registers disagree, and come back on only if
// they were on before. The descriptor can be a local because the processor copies its base and
// limit; the table itself must stay in place.
VOID LoadModuleGdt(BOOLEAN ReloadStack) {
  const IA32_DESCRIPTOR gdtr = {UINT16(sizeof(kModuleGdt) - 1), reinterpret_cast<UINTN>(kModuleGdt)};
  const BOOLEAN interrupts = CpuInterruptFlag();
  CpuCli();
  ResumeGdtLoad(&gdtr, ReloadStack);
  if (interrupts != FALSE) CpuSti();
}

// No usable way to the OS: report and stop, never a call through a missing address.
[[noreturn]] VOID NoWake() {
  (VOID) PeiStatusCodeReport(kMajorError, SLEEP_RESUME_NO_WAKE);
  ResumeStop();
}

// Copies instead of dereferencing, so Offset need not be aligned. The range is not checked here:
// callers map enough first, as with FACS_READ, where the last field at 0x24 plus its 4 bytes gives
// 0x28.
template <class T>
T Field(const UINT8* Base, UINTN Offset) {
  T v;
  MemCopy(&v, Base + Offset, sizeof(v));
  return v;
}

// The MM resume-state record of the MM HOB, NULL without an MM environment.
MmResumeState* MmRecord(BOOLEAN* MmPresent) {
  const EFI_HOB_GUID_TYPE* hob = FindResumeContextHob();
  *MmPresent = hob != nullptr ? TRUE : FALSE;
  // The address is the second 8 bytes of the HOB's data, hence the 16. A shorter HOB still leaves
  // *MmPresent TRUE, so MM memory is opened and closed even without a record.
  if (hob == nullptr || hob->Header.HobLength < sizeof(EFI_HOB_GUID_TYPE) + 16) return nullptr;
  const UINT64 address = Field<UINT64>(reinterpret_cast<const UINT8*>(hob + 1), 8);
  return static_cast<MmResumeState*>(CpuPhysicalPointer(address, sizeof(MmResumeState)));
}

using MmAccessCall = EFI_STATUS(EFIAPI*)(EFI_PEI_SERVICES**, EFI_PEI_MM_ACCESS_PPI*, UINTN);

// Calls one member of the MM access PPI with descriptor index 0, 1, 2, ... until one fails.
VOID MmAccessEach(UINTN Member) {
  EFI_PEI_MM_ACCESS_PPI* access = nullptr;
  if (PpiLocate(0, &access) != EFI_SUCCESS || access == nullptr) return;
  const MmAccessCall call = Member == 0 ? access->Open : Member == 1 ? access->Close : access->Lock;
  auto** services = const_cast<EFI_PEI_SERVICES**>(ServicesTableFromIdt());
  // With two regions, indexes 0 and 1 succeed and index 2 ends the loop.
  for (UINTN i = 0; call(services, access, i) == EFI_SUCCESS; ++i) {
  }
}

EFI_STATUS EFIAPI S3RestoreConfig2(EFI_PEI_S3_RESUME2_PPI*) { S3ResumeRun(); }

const EFI_PEI_S3_RESUME2_PPI kS3Resume2Ppi = {S3RestoreConfig2};
const EFI_PEI_PPI_DESCRIPTOR kS3Resume2Descriptor = {kPpiFlags, const_cast<EFI_GUID*>(&EFI_PEI_S3_RESUME2_PPI_GUID),
                                                     const_cast<EFI_PEI_S3_RESUME2_PPI*>(&kS3Resume2Ppi)};
const EFI_PEI_PPI_DESCRIPTOR kBootScriptDoneDescriptor = {kPpiFlags, const_cast<EFI_GUID*>(&BOOT_SCRIPT_DONE_PPI_GUID),
                                                          nullptr};
const EFI_PEI_PPI_DESCRIPTOR kEndOfPeiDescriptor = {kPpiFlags, const_cast<EFI_GUID*>(&EFI_PEI_END_OF_PEI_PHASE_PPI_GUID),
                                                    nullptr};

}  // namespace

EFI_STATUS SleepResumeEntry() {
  PmTimerInit();
  // Only the four signature bytes are written, so entries already in the table survive.
  if (auto* signature = static_cast<UINT32*>(CpuPhysicalPointer(S3_SAVE_STORE, sizeof(UINT32))))
    if (*signature != S3_SAVE_STORE_SIGNATURE) *signature = S3_SAVE_STORE_SIGNATURE;
  (VOID) PpiInstall(&kS3Resume2Descriptor);
  return EFI_SUCCESS;
}

VOID S3ResumeRun() {
  // Size 8 for both pointers: a larger entry is refused, not copied over the stack.
  UINT64 context = 0, runner = 0;
  UINT32 size = sizeof(context);
  const EFI_STATUS contextStatus = RestoreSavedBuffer(&RESUME_CONTEXT_POINTER_GUID, &context, &size);
  (VOID) RestoreSavedBuffer(&RESUME_CONTEXT_GUID, nullptr, nullptr);
  // The first call left its entry's size in this variable, so the room must be set again. An entry
  // shorter than 8 bytes fills only the low bytes of the zeroed value.
  size = sizeof(runner);
  const EFI_STATUS runnerStatus = RestoreSavedBuffer(&SCRIPT_RUNNER_ENTRY_GUID, &runner, &size);
  (VOID) RestoreSavedBuffer(&SCRIPT_RUNNER_REGION_GUID, nullptr, nullptr);

  // These in-place copies come before anything follows context or runner, which so far are only
  // addresses. An entry that fails the range checks is skipped without ending the walk.
  if (const UINT8* store = SaveStorePage()) {
    const SaveStoreBounds bounds = SaveStoreBoundsOfStage();
    S3SaveEntry entry;
    for (UINTN i = 0; SaveStoreEntryAt(store, i, &entry) != FALSE; ++i) {
      if ((entry.Attributes & S3_SAVE_RESTORE_IN_PLACE) == 0 || SaveStoreEntryUsable(&entry, &bounds) == FALSE) continue;
      VOID* target = CpuPhysicalPointer(entry.RestoreAddress, entry.Size);
      const VOID* copy = CpuPhysicalPointer(entry.CopyAddress, entry.Size);
      if (target != nullptr && copy != nullptr) MemCopy(target, copy, entry.Size);
    }
  }
  if (EFI_ERROR(contextStatus) || EFI_ERROR(runnerStatus) || context == 0 || runner == 0) NoWake();

  BOOLEAN mm = FALSE;
  MmResumeState* record = MmRecord(&mm);
  if (mm != FALSE) {
    MmAccessEach(0);
    if (record != nullptr) {
      MmResumeState r;
      MemCopy(&r, record, sizeof(r));
      r.ReturnCs = ResumeCodeSegment();
      r.ReturnEntry = reinterpret_cast<UINTN>(&EnterBootScriptRunner);
      r.ReturnContext1 = context;
      r.ReturnContext2 = runner;
      r.ReturnStackPointer = ResumeStackPointer() & ~UINTN(15);
      MemCopy(record, &r, sizeof(r));
      // A 32-bit MM resume entry cannot be called from this 64-bit stage: it is passed over as
      // an unknown signature is.
      if (r.Signature == MM_RESUME_SIGNATURE_64) {
        LoadModuleGdt(TRUE);
        CpuCr3Write(UINTN(r.Cr3));
      }
    }
  }
  EnterBootScriptRunner(reinterpret_cast<VOID*>(UINTN(context)), reinterpret_cast<VOID*>(UINTN(runner)));
}

VOID EFIAPI EnterBootScriptRunner(VOID* ResumeContext, VOID* RunnerEntry) {
  BOOLEAN mm = FALSE;
  (VOID) MmRecord(&mm);
  if (mm != FALSE) {
    // The SMIs go out before MM memory is closed, to the other processors first. Closing precedes
    // locking, since a locked region can no longer be opened or closed, and both precede the
    // runner.
    SendIpi(IPI_SMI_ALL_BUT_SELF, 0);
    SendIpi(IPI_SMI, ApicIdGet());
    MmAccessEach(1);
    MmAccessEach(2);
  }
  LoadModuleGdt(FALSE);

  // Pool memory, since the runner uses the record from another stack.
  auto* record = static_cast<ScriptReturnRecord*>(PeiPoolAllocateOrNull(sizeof(ScriptReturnRecord)));
  if (record == nullptr) {
    (VOID) PeiStatusCodeReport(kMajorError, SLEEP_RESUME_SCRIPT_START);
    ResumeStop();
  }
  ScriptReturnRecord r;
  // Should the runner leave them alone, a zero Status reads as success and a zero TransferRoutine
  // as no routine.
  MemZero(&r, sizeof(r));
  r.CodeSelector = kRecordCodeSelector;
  r.ReturnEntryPoint = reinterpret_cast<UINTN>(&ResumeToWakingVector);
  r.ReturnStackPointer = ResumeStackPointer() & ~UINTN(15);
  IA32_DESCRIPTOR idtr;
  CpuIdtrRead(&idtr);
  r.Idtr = idtr;
  MemCopy(record, &r, sizeof(r));
  (VOID) PeiStatusCodeReport(EFI_PROGRESS_CODE, SLEEP_RESUME_SCRIPT_START);

  const auto* context = static_cast<const UINT8*>(CpuPhysicalPointer(UINTN(ResumeContext), RESUME_CONTEXT_READ));
  const auto* entry = static_cast<const UINT8*>(CpuPhysicalPointer(UINTN(RunnerEntry), sizeof(UINT64)));
  if (context == nullptr || entry == nullptr) NoWake();
  // RunnerEntry is the address of an 8-byte slot that holds the entry point, not the entry point
  // itself. The runner's stack grows down from base plus size: 0x7E000000 and 0x8000 give
  // 0x7E008000.
  const UINT64 runner = Field<UINT64>(entry, 0);
  const UINT64 top = Field<UINT64>(context, RESUME_CONTEXT_STACK_BASE) + Field<UINT64>(context, RESUME_CONTEXT_STACK_SIZE);
  if (runner == 0) NoWake();
  ResumeSwitchStack(reinterpret_cast<SWITCH_STACK_ENTRY_POINT>(UINTN(runner)), ResumeContext, record,
                    reinterpret_cast<VOID*>(UINTN(top)));
}

// ACPI's reading of the FACS: a 64-bit wake only where the firmware offers it (Flags bit 1)
// and the OS asked for it (OSPM flags bit 0) in a FACS of version 2 or later; otherwise the
// 32-bit vector through the runner's transfer routine, which enters it in real mode.
VOID EFIAPI ResumeToWakingVector(VOID* ResumeContext, VOID* ReturnRecord) {
  ScriptReturnRecord r;
  MemCopy(&r, ReturnRecord, sizeof(r));
  const IA32_DESCRIPTOR idtr = r.Idtr;
  // This must precede the reports and PPI calls below: the PEI services are found through the IDT,
  // and the runner may have loaded another.
  CpuIdtrWrite(&idtr);
  if (r.Status != 0) (VOID) PeiStatusCodeReport(kMinorError, SLEEP_RESUME_SCRIPT_FAILED);
  (VOID) PpiInstall(&kBootScriptDoneDescriptor);

  const auto* context = static_cast<const UINT8*>(CpuPhysicalPointer(UINTN(ResumeContext), RESUME_CONTEXT_READ));
  const UINT64 facsAddress = context != nullptr ? Field<UINT64>(context, RESUME_CONTEXT_FACS) : 0;
  const auto* facs = facsAddress != 0 ? static_cast<const UINT8*>(CpuPhysicalPointer(facsAddress, FACS_READ)) : nullptr;
  if (facs == nullptr || Field<UINT32>(facs, 0) != FACS_SIGNATURE) NoWake();
  const UINT32 vector32 = Field<UINT32>(facs, FACS_WAKING_VECTOR_32);
  const UINT64 vector64 = Field<UINT64>(facs, FACS_WAKING_VECTOR_64);
  if (vector32 == 0 && vector64 == 0) NoWake();

  (VOID) PpiInstall(&kEndOfPeiDescriptor);
  EFI_PEI_MM_COMMUNICATION_PPI* communication = nullptr;
  if (PpiLocate(0, &communication) == EFI_SUCCESS && communication != nullptr) {
    // The message is a bare header: 16 bytes of GUID and 8 of Length make 24, and Length 0 means
    // no data follows.
    struct {
      EFI_GUID Name;
      UINT64 Length;
    } message = {S3_RESUME_FINISHED_GUID, 0};
    static_assert(sizeof(message) == 24);
    UINTN size = sizeof(message);
    (VOID) communication->Communicate(communication, &message, &size);
  }
  (VOID) PeiStatusCodeReport(EFI_PROGRESS_CODE, SLEEP_RESUME_WAKE);

  // A version 1 FACS with both vectors set fails the version test and wakes through vector32; with
  // only vector64 set it ends in NoWake.
  const BOOLEAN wake64 = vector64 != 0 && facs[FACS_VERSION] >= 2 &&
                         (Field<UINT32>(facs, FACS_FLAGS) & FACS_FLAG_64BIT_WAKE_SUPPORTED) != 0 &&
                         (Field<UINT32>(facs, FACS_OSPM_FLAGS) & FACS_OSPM_64BIT_WAKE) != 0;
  if (wake64 != FALSE) {
    // The stack can be a local because this function never returns. Its end is 16-byte aligned
    // too, as 256 is a multiple of 16.
    alignas(16) UINT8 stack[256];
    ResumeJumpToWakingVector(vector64, stack + sizeof(stack));
  }
  if (vector32 != 0 && r.TransferRoutine != 0) ResumeCallTransferRoutine(r.TransferRoutine, vector32);
  NoWake();
}
