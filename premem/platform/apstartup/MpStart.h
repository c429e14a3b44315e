// Waking the application processors: the wake-up page prepared and given back around each
// wake-up, INIT-SIPI-SIPI, the AP's main entry and the entry's first start-up.
#pragma once

#include "premem/platform/apstartup/MpData.h"

// The AP's main entry, called by the start-up code with its index; never returns.
VOID EFIAPI ApEntryProcedure(ApHandoffBlock* Handoff, UINT64 Index);
// Copies the BSP's MTRRs to the running processor (when it has MTRRs).
VOID EFIAPI ApInitProcedure(VOID* Block);
VOID EFIAPI X2ApicEnableProcedure(VOID* Block);
// FNINIT, x87 control word 0x037F, CR4.OSFXSR and MXCSR 0x1F80: run by the start-up code.
VOID EFIAPI ApInitHook();

// CR0, CR3, CR4 and, when the processor has debugging extensions, DR0-DR3, DR6, DR7 (the
// order of ApRecord::SavedContext). Restore writes the debug registers only when asked.
VOID CpuContextSave(UINT64* Context);
VOID CpuContextRestore(const UINT64* Context, BOOLEAN DebugRegisters);

// Wakes every AP not disabled with the job (Procedure may be NULL) and returns once they took
// it. On a first start-up (InitFlag 1) it waits for ExpectedCount - 1 arrivals or TimeoutUs
// (0: no wait), then until no AP is inside the start-up path. EFI_NOT_FOUND when no wake-up
// page can be had (nothing is sent).
EFI_STATUS StartApplicationProcessors(MpControlBlock* Block, const VOID* HobList, UINT32 ExpectedCount,
                                      UINT32 TimeoutUs, VOID* Procedure, VOID* Argument);
// Wakes AP Number alone with the job and returns once it took it; EFI_INVALID_PARAMETER for
// the BSP or a number past CpuCount, EFI_NOT_FOUND without a wake-up page.
EFI_STATUS StartOneApplicationProcessor(MpControlBlock* Block, const VOID* HobList, UINT32 Number, VOID* Procedure,
                                        VOID* Argument);
// Puts AP Number back into the idle state: woken alone without a job, through the restart path.
EFI_STATUS ResetAp(MpControlBlock* Block, const VOID* HobList, UINT32 Number);

// Steps of the entry's first start-up for N > 1: wake and count the APs, switch all to x2APIC
// mode when one needs it, sort the entries and find the BSP.
EFI_STATUS MpFirstStartup(MpControlBlock* Block, const VOID* HobList, UINT32 ExpectedCount, UINT32 TimeoutUs);

// The entry run again over an earlier block Old (its processors found by APIC id): Block takes
// Old's count, BSP index and entries, every record is renewed from its entry and record 0, and
// the APs are woken once to take the BSP's MTRRs.
EFI_STATUS MpRestart(MpControlBlock* Block, const MpControlBlock* Old, const VOID* HobList);
