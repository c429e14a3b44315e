// The S3 resume module's records and routines. On a normal boot the module signs the store
// page and installs EFI_PEI_S3_RESUME2_PPI; on an S3 boot that PPI restores the buffers the
// driver stage saved in the store, hands over to management mode when it exists, runs the
// boot script through the driver stage's runner and enters the operating system's waking
// vector.
//
// The store lives in ACPI NVS memory, which the operating system can write. Every entry is
// therefore checked before anything is copied, and the resume stops rather than call through
// an address the store did not give. With a management-mode environment the page is not a safe
// store: its entries pass the checks here but are not protected from the OS.
#pragma once

#include "support/cpu/CpuOps.h"
#include "support/premem/PreMemLib.h"

inline constexpr UINT64 S3_SAVE_STORE = 0x806000;
inline constexpr UINTN S3_SAVE_STORE_SIZE = 0x1000;
inline constexpr UINT32 S3_SAVE_STORE_SIGNATURE = 0x5347424C;  // "LBGS"
inline constexpr UINTN S3_SAVE_TABLE_OFFSET = 0x00C;
inline constexpr UINTN S3_SAVE_TABLE_END = 0xFDC;
inline constexpr UINTN S3_SAVE_ENTRY_COUNT = 92;

struct __attribute__((packed)) S3SaveEntry {
  EFI_GUID Name;
  UINT64 RestoreAddress;  // where the buffer lived and is restored to
  UINT64 CopyAddress;     // where its saved copy is
  UINT32 Size;            // 0 ends the table
  UINT32 Attributes;
  UINT32 Reserved;
};
static_assert(sizeof(S3SaveEntry) == 44 && offsetof(S3SaveEntry, Size) == 32);
static_assert(S3_SAVE_TABLE_OFFSET + S3_SAVE_ENTRY_COUNT * sizeof(S3SaveEntry) == S3_SAVE_TABLE_END);
inline constexpr UINT32 S3_SAVE_RESTORE_IN_PLACE = 1;

inline constexpr EFI_GUID RESUME_CONTEXT_GUID = {0x0ef98d3a, 0x3e33, 0x497a, {0xa4, 0x01, 0x77, 0xbe, 0x3e, 0xb7, 0x4f, 0x38}};
inline constexpr EFI_GUID SCRIPT_RUNNER_ENTRY_GUID = {0x3079818c, 0x46d4, 0x4a73, {0xae, 0xf3, 0xe3, 0xe4, 0x6c, 0xf1, 0xee, 0xdb}};
inline constexpr EFI_GUID SCRIPT_RUNNER_REGION_GUID = {0x79cb58c4, 0xac51, 0x442f, {0xaf, 0xd7, 0x98, 0xe4, 0x7d, 0x2e, 0x99, 0x08}};
inline constexpr EFI_GUID BOOT_SCRIPT_DONE_PPI_GUID = {0x88c9d306, 0x0900, 0x4eb5, {0x82, 0x60, 0x3e, 0x2d, 0xbe, 0xda, 0x1f, 0x89}};
inline constexpr EFI_GUID S3_RESUME_FINISHED_GUID = {0x96f5296d, 0x05f7, 0x4f3c, {0x84, 0x67, 0xe4, 0x56, 0x89, 0x0e, 0x0c, 0xb5}};
inline constexpr EFI_GUID SLEEP_RESUME_CALLER_ID = {0x89e549b0, 0x7cfe, 0x449d, {0x9b, 0xa3, 0x10, 0xd8, 0xb2, 0x31, 0x2d, 0x71}};

// The fields of the driver stage's resume context that the resume reads.
inline constexpr UINTN RESUME_CONTEXT_FACS = 0x00;
inline constexpr UINTN RESUME_CONTEXT_STACK_BASE = 0x18;
inline constexpr UINTN RESUME_CONTEXT_STACK_SIZE = 0x20;
inline constexpr UINTN RESUME_CONTEXT_READ = 0x28;

// The management-mode resume-state record (reached through the MM HOB).
struct __attribute__((packed)) MmResumeState {
  UINT64 Signature;
  UINT64 ResumeEntry;
  UINT64 ResumeStackBase;
  UINT64 ResumeStackSize;
  UINT64 Reserved20;
  UINT64 Cr3;
  UINT64 Reserved30;
  UINT16 ReturnCs;
  UINT64 ReturnEntry;
  UINT64 ReturnContext1;
  UINT64 ReturnContext2;
  UINT64 ReturnStackPointer;
};
static_assert(offsetof(MmResumeState, Cr3) == 0x28 && offsetof(MmResumeState, ReturnCs) == 0x38 &&
              offsetof(MmResumeState, ReturnEntry) == 0x3A && offsetof(MmResumeState, ReturnContext1) == 0x42 &&
              offsetof(MmResumeState, ReturnContext2) == 0x4A && offsetof(MmResumeState, ReturnStackPointer) == 0x52);
inline constexpr UINT64 MM_RESUME_SIGNATURE_32 = 0x32335F33534D4D53;  // "SMMS3_32"
inline constexpr UINT64 MM_RESUME_SIGNATURE_64 = 0x34365F33534D4D53;  // "SMMS3_64"

// Handed to the boot-script runner, which fills Status and TransferRoutine.
struct __attribute__((packed)) ScriptReturnRecord {
  UINT16 CodeSelector;
  UINT64 Status;  // not 0: the script failed
  UINT64 ReturnEntryPoint;
  UINT64 ReturnStackPointer;
  UINT64 TransferRoutine;  // jumps to a 16-bit waking vector
  IA32_DESCRIPTOR Idtr;
};
static_assert(sizeof(ScriptReturnRecord) == 44 && offsetof(ScriptReturnRecord, TransferRoutine) == 0x1A &&
              offsetof(ScriptReturnRecord, Idtr) == 0x22);

// ACPI FACS fields.
inline constexpr UINT32 FACS_SIGNATURE = 0x53434146;  // "FACS"
inline constexpr UINTN FACS_WAKING_VECTOR_32 = 0x0C;
inline constexpr UINTN FACS_FLAGS = 0x14;
inline constexpr UINTN FACS_WAKING_VECTOR_64 = 0x18;
inline constexpr UINTN FACS_VERSION = 0x20;
inline constexpr UINTN FACS_OSPM_FLAGS = 0x24;
inline constexpr UINTN FACS_READ = 0x28;
inline constexpr UINT32 FACS_FLAG_64BIT_WAKE_SUPPORTED = 1u << 1;
inline constexpr UINT32 FACS_OSPM_64BIT_WAKE = 1u << 0;

inline constexpr EFI_STATUS_CODE_VALUE SLEEP_RESUME_SCRIPT_FAILED = 0x03031003;
inline constexpr EFI_STATUS_CODE_VALUE SLEEP_RESUME_NO_WAKE = 0x03031004;
inline constexpr EFI_STATUS_CODE_VALUE SLEEP_RESUME_SCRIPT_START = 0x03031005;
inline constexpr EFI_STATUS_CODE_VALUE SLEEP_RESUME_WAKE = 0x03031006;

// ---- The store walk ----

// Where saved buffers may be: below MemoryTop, outside the legacy hole, the pre-memory stage's
// fixed ranges (0x800000-0x900000, the store page among them) and the stage's memory.
struct SaveStoreBounds {
  UINT64 MemoryTop;
  UINT64 StageBottom;
  UINT64 StageTop;
};
// The index of the first entry named Name (copied to *Entry), walking the table to its end or
// to an entry of size 0; -1 when there is none.
INTN SaveStoreFind(const UINT8* Store, const EFI_GUID* Name, S3SaveEntry* Entry);
// Entry Index of the table, FALSE past its end or at an entry of size 0.
BOOLEAN SaveStoreEntryAt(const UINT8* Store, UINTN Index, S3SaveEntry* Entry);
BOOLEAN SaveStoreRangeUsable(UINT64 Address, UINT64 Size, const SaveStoreBounds* Bounds);
BOOLEAN SaveStoreEntryUsable(const S3SaveEntry* Entry, const SaveStoreBounds* Bounds);

// The store page (NULL where the machine has none) and the bounds of the running stage.
UINT8* SaveStorePage();
SaveStoreBounds SaveStoreBoundsOfStage();

// Restores the first entry named Name: into Buffer, or in place when Buffer is NULL (only an
// entry that allows it, else EFI_WRITE_PROTECTED). With Size, *Size becomes the entry's size
// and a larger entry gives EFI_BUFFER_TOO_SMALL, nothing copied. EFI_NOT_FOUND without such an
// entry; EFI_SECURITY_VIOLATION, nothing copied, for an entry whose ranges fail the checks.
EFI_STATUS RestoreSavedBuffer(const EFI_GUID* Name, VOID* Buffer, UINT32* Size);

// ---- The module ----

// Starts the PM timer, signs the store page when it is not yet signed, installs the PPI.
EFI_STATUS SleepResumeEntry();
// The PPI's member: never returns.
[[noreturn]] VOID S3ResumeRun();
// Entered by the MM resume code or directly; closes MM memory and enters the runner.
[[noreturn]] VOID EFIAPI EnterBootScriptRunner(VOID* ResumeContext, VOID* RunnerEntry);
// Entered by the runner once the script has run.
[[noreturn]] VOID EFIAPI ResumeToWakingVector(VOID* ResumeContext, VOID* ReturnRecord);

// ---- The processor steps (SleepResumeCpu.cpp; a test supplies its own) ----

UINT16 ResumeCodeSegment();
UINTN ResumeStackPointer();
// Loads the GDT and reloads DS, ES, FS and GS (and SS when ReloadStack) with 0x18.
VOID ResumeGdtLoad(const IA32_DESCRIPTOR* Gdtr, BOOLEAN ReloadStack);
// Entry(Context1, Context2) on the stack that ends at StackTop.
[[noreturn]] VOID ResumeSwitchStack(SWITCH_STACK_ENTRY_POINT Entry, VOID* Context1, VOID* Context2, VOID* StackTop);
// Jumps in long mode to a 64-bit waking vector with RSP at StackTop.
[[noreturn]] VOID ResumeJumpToWakingVector(UINT64 Vector, VOID* StackTop);
// Calls the runner's transfer routine with (Vector, 0); it does not come back.
[[noreturn]] VOID ResumeCallTransferRoutine(UINT64 Routine, UINT64 Vector);
// A dead stop.
[[noreturn]] VOID ResumeStop();
