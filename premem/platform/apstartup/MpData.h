// The application-processor module's shared records: the control block every processor
// reaches, one record and one information entry per processor, and the hand-off block the
// 16-bit start-up code reads in the wake-up page below 1 MB.
#pragma once

#include <stddef.h>

#include "premem/platform/mtrr/Mtrr.h"
#include "uefi/Base.h"

inline constexpr UINT64 AP_STACK_SIZE = 0x8000;
inline constexpr UINT32 AP_START_SIGNAL = 0x50415453;  // "STAP" in memory order
inline constexpr UINT64 WAKEUP_BUFFER_NONE = ~UINT64(0);

// The HOB whose 8-byte payload is the address of the MpControlBlock.
inline constexpr EFI_GUID MP_CONTROL_HOB_GUID = {0x58eb6a19, 0x3699, 0x4c68, {0xa8, 0x36, 0xda, 0xcd, 0x8e, 0xdc, 0xad, 0x4a}};

enum ApState : UINT32 { AP_IDLE = 0, AP_READY = 1, AP_BUSY = 2, AP_FINISHED = 3, AP_DISABLED = 4 };

struct __attribute__((packed)) CpuInfoEntry {
  UINT32 InitialApicId;
  UINT32 ApicId;
  UINT32 Health;  // the BIST value, 0 = passed
  UINT64 StackTop;
};
static_assert(sizeof(CpuInfoEntry) == 20);

struct ApRecord {
  volatile UINT64 Lock;  // 1 free, 2 held; guards State
  volatile UINT32* StartSignal;
  VOID* Procedure;
  VOID* Argument;
  UINT8 Healthy;
  volatile UINT32 State;
  UINT64 SavedContext[9];  // CR0, CR3, CR4, DR0, DR1, DR2, DR3, DR6, DR7
  UINT8 Waiting;
  UINT64 TotalTicks;
  UINT64 StartTick;
  UINT64 ElapsedTicks;
  UINT8 Reserved[16];
};
static_assert(sizeof(ApRecord) == 160);
static_assert(offsetof(ApRecord, State) == 36 && offsetof(ApRecord, SavedContext) == 40);

// Read by the start-up code at these offsets, right behind the code (whose size is a multiple
// of 8, so the block is 8-byte aligned). ApCapacity, behind the fields the code shares
// with the entry's first start-up, bounds the indices the code hands out.
struct __attribute__((packed)) ApHandoffBlock {
  UINT64 Lock;  // 0 free, 0xFF held
  UINT64 StackStart;
  UINT64 StackSize;
  UINT64 CEntry;
  UINT8 Gdtr[10];
  UINT8 Idtr[10];
  UINT64 BufferStart;
  UINT64 ModeOffset;
  UINT64 ApIndex;
  UINT64 CodeSegment;
  UINT64 DataSegment;
  UINT64 EnableExecuteDisable;
  UINT64 Cr3;
  UINT64 InitFlag;
  UINT64 CpuInfo;
  UINT64 NumApsExecuting;
  UINT64 MpControlBlock;
  UINT64 InitHook;
  UINT64 ApCapacity;  // N: an AP given an index of N or more leaves and halts
};
static_assert(offsetof(ApHandoffBlock, Gdtr) == 0x20 && offsetof(ApHandoffBlock, Idtr) == 0x2A);
static_assert(offsetof(ApHandoffBlock, BufferStart) == 0x34 && offsetof(ApHandoffBlock, ModeOffset) == 0x3C);
static_assert(offsetof(ApHandoffBlock, ApIndex) == 0x44 && offsetof(ApHandoffBlock, EnableExecuteDisable) == 0x5C);
static_assert(offsetof(ApHandoffBlock, InitFlag) == 0x6C && offsetof(ApHandoffBlock, NumApsExecuting) == 0x7C);
static_assert(offsetof(ApHandoffBlock, InitHook) == 0x8C && offsetof(ApHandoffBlock, ApCapacity) == 0x94);
static_assert(sizeof(ApHandoffBlock) == 0x9C);

// Address of the start-up code, offset of its long-mode entry and its size, from the symbols
// of the assembled code.
struct StartupCodeMapRecord {
  UINT64 Address;
  UINT64 LongModeOffset;
  UINT64 Size;
};

struct MpControlBlock {
  CpuInfoEntry* CpuInfo;
  volatile UINT32 CpuCount;
  UINT32 BspIndex;
  volatile UINT64 MpLock;
  UINT64 StackBase;
  UINT64 StackSize;
  StartupCodeMapRecord StartupCodeMap;
  UINT64 WakeupBuffer;
  UINT64 BackupBuffer;
  UINT64 BackupSize;
  volatile UINT32 StartCount;
  volatile UINT32 FinishedCount;
  volatile UINT32 RunningCount;
  UINT8 SingleThread;
  VOID* Procedure;
  VOID* ProcedureArgument;
  UINT64 TotalTicks;
  UINT64 StartTick;
  UINT64 ElapsedTicks;
  volatile UINT32 InitFlag;
  volatile UINT8 X2ApicEnable;
  volatile UINT8 SwitchBspInProgress;
  UINT64 NewBspIndex;
  UINT8 BspExchange[40];
  UINT8 ApExchange[40];
  MtrrSettings Mtrrs;
  UINT8 ApLoopMode;
  ApRecord* ApRecords;
  ApHandoffBlock* HandoffBlock;
  UINT32 TimerCount;
  UINT64 TimerDivisor;
  UINT8 TimerVector;
  UINT8 TimerPeriodic;
  UINT8 TimerEnabled;
  UINT32 Capacity;  // N, the processors the data block holds
};

// The 4 KB-aligned wake-up page for Size bytes (start-up code and hand-off block): the top of
// the first system-memory resource below 1 MB that is not protected, below every memory
// allocation it meets. WAKEUP_BUFFER_NONE when that resource has no room.
UINT64 WakeupBufferChoose(const VOID* HobList, UINT64 Size);

// Sorts the Count entries of CpuInfo by APIC id (whole entries move, the records stay) and
// makes each record k describe the processor now at CpuInfo[k]: Healthy from its Health, the
// saved context record 0's. Returns the index whose APIC id is BspApicId (0 when none is).
UINT32 CpuInfoSort(CpuInfoEntry* CpuInfo, ApRecord* Records, UINT32 Count, UINT32 BspApicId);

// Where each part of the MP data block for N processors lies (offsets from its start): N
// stacks, N start-signal words, the backup area, the control block, N records, N entries,
// each part 8-byte aligned. FALSE for N = 0.
struct MpDataLayout {
  UINT64 Signals;
  UINT64 Backup;
  UINT64 BackupSize;
  UINT64 Control;
  UINT64 Records;
  UINT64 CpuInfo;
  UINT64 Pages;
};
BOOLEAN MpDataLayoutGet(UINT32 N, UINT64 StartupCodeSize, MpDataLayout* Layout);

// Lays out a zeroed data block at Base for N processors as Layout says: the control block's
// fields, each record's start-signal word and the start-up code map. Returns the block.
MpControlBlock* MpDataBlockInit(VOID* Base, UINT32 N, const MpDataLayout* Layout, const StartupCodeMapRecord* Map);

// State stored under the record's lock.
VOID ApStateStore(ApRecord* Record, UINT32 State);
// Fills processor Index's entry from the running processor's ids, Healthy from Bist; an
// initial id above 0xFE sets X2ApicEnable under MpLock. The record ends free and idle.
VOID ApRecordInit(MpControlBlock* Block, UINT32 Index, UINT64 StackTop, UINT32 Bist);
// The index whose entry has the running processor's APIC id; EFI_NOT_FOUND for none.
EFI_STATUS ProcessorNumberGet(const MpControlBlock* Block, UINTN* Number);

// Step 4 of the start-up code, as the bench's stand-in runs it and the assembled code does:
// count the AP in (NumApsExecuting); on a first start-up take the next index under the
// hand-off lock and give its stack top; on a later wake-up find the entry of InitialApicId
// among the block's CpuCount. FALSE when the AP must halt at once, touching nothing more (it
// is counted out again): its index would be N or more, or no entry has its id.
BOOLEAN StartupIndexTake(ApHandoffBlock* Handoff, UINT32 InitialApicId, UINT64* Index, UINT64* StackTop);
