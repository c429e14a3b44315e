// The multi-processor services other pre-memory modules call, over the MP control block: the
// counts, each processor's status and location, jobs on every AP or one, enabling and
// disabling APs, the BSP role moved to another processor, and the self-test record.
#pragma once

#include "premem/platform/apstartup/MpData.h"
#include "uefi/Ppi/MpServices.h"

inline constexpr UINT32 PROCESSOR_AS_BSP_BIT = 1u << 0;
inline constexpr UINT32 PROCESSOR_ENABLED_BIT = 1u << 1;
inline constexpr UINT32 PROCESSOR_HEALTH_STATUS_BIT = 1u << 2;

// The location of the processor with ApicId from the running processor's CPUID topology.
VOID ProcessorLocationGet(UINT32 ApicId, EFI_CPU_PHYSICAL_LOCATION* Location);

// Each member checks in the order its status codes are listed in MpServices.cpp; HobList is
// where the wake-up page is chosen from.
EFI_STATUS MpProcessorCount(const MpControlBlock* Block, UINTN* Total, UINTN* Enabled);
EFI_STATUS MpProcessorInfo(const MpControlBlock* Block, UINTN Number, EFI_PROCESSOR_INFORMATION* Info,
                           UINT32* Health);
EFI_STATUS MpStartupAllAps(MpControlBlock* Block, const VOID* HobList, EFI_AP_PROCEDURE Procedure,
                           BOOLEAN SingleThread, UINTN TimeoutUs, VOID* Argument);
EFI_STATUS MpStartupThisAp(MpControlBlock* Block, const VOID* HobList, EFI_AP_PROCEDURE Procedure, UINTN Number,
                           UINTN TimeoutUs, VOID* Argument);
EFI_STATUS MpEnableDisableAp(MpControlBlock* Block, const VOID* HobList, UINTN Number, BOOLEAN Enable,
                             const UINT32* HealthFlag);
EFI_STATUS MpWhoAmI(const MpControlBlock* Block, UINTN* Number);
EFI_STATUS MpSwitchBsp(MpControlBlock* Block, const VOID* HobList, UINTN Number, BOOLEAN EnableOldBsp);

// EFI_SEC_PLATFORM_INFORMATION_RECORD2: NumberOfCpus, then one 64-byte entry per processor
// from offset 8 (the APIC id, and the health value 8 bytes in).
inline constexpr UINTN BIST_ENTRY_SIZE = 64;
inline constexpr UINTN BIST_HEADER_SIZE = 8;
inline constexpr UINTN BistRecordSize(UINTN N) { return 72 + BIST_ENTRY_SIZE * N; }
struct BistEntry {
  UINT32 CpuLocation;
  UINT32 Reserved;
  UINT32 Health;
  UINT8 Rest[52];
};
static_assert(sizeof(BistEntry) == BIST_ENTRY_SIZE);

// Fills Record (BistRecordSize(CpuCount) bytes) with every processor's APIC id and health:
// the block's, replaced by the entry of Source (SourceSize bytes, a version-2 record) that
// has the same APIC id. Only the entries Source's size holds are read. Returns the number of
// processors Source describes (0 without one).
UINT32 BistRecordMerge(const MpControlBlock* Block, const VOID* Source, UINTN SourceSize, VOID* Record);
