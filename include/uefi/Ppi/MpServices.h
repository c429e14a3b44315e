// EFI_PEI_MP_SERVICES_PPI (PI volume 2): procedures run on the application processors before
// memory is handed to the driver stage. The members follow the PI order.
#pragma once

#include "uefi/Pi/PeiServices.h"

// Declares the services that count, describe, start and switch processors. Processors are named by
// a number, which GetProcessorInfo turns into an ID, status flags and a physical location, and
// which StartupThisAP, SwitchBSP and EnableDisableAP take to pick their target. Work is passed as
// an EFI_AP_PROCEDURE with one untyped argument.
inline constexpr EFI_GUID EFI_PEI_MP_SERVICES_PPI_GUID = {0xee16160a, 0xe8be, 0x47a6, {0x82, 0x0a, 0xc6, 0x90, 0x0d, 0xb0, 0x25, 0x0a}};

using EFI_AP_PROCEDURE = VOID(EFIAPI*)(VOID* ProcedureArgument);

struct EFI_CPU_PHYSICAL_LOCATION {
  UINT32 Package;
  UINT32 Core;
  UINT32 Thread;
};
static_assert(sizeof(EFI_CPU_PHYSICAL_LOCATION) == 12);

// ProcessorId takes 8 bytes and StatusFlag 4, so Location starts at 12 and its 12 bytes end at 24
// with no padding.
struct EFI_PROCESSOR_INFORMATION {
  UINT64 ProcessorId;
  UINT32 StatusFlag;
  EFI_CPU_PHYSICAL_LOCATION Location;
};
static_assert(sizeof(EFI_PROCESSOR_INFORMATION) == 24 && offsetof(EFI_PROCESSOR_INFORMATION, Location) == 12);

struct EFI_PEI_MP_SERVICES_PPI {
  EFI_STATUS(EFIAPI* GetNumberOfProcessors)(const EFI_PEI_SERVICES** PeiServices, EFI_PEI_MP_SERVICES_PPI* This,
                                            UINTN* NumberOfProcessors, UINTN* NumberOfEnabledProcessors);
  EFI_STATUS(EFIAPI* GetProcessorInfo)(const EFI_PEI_SERVICES** PeiServices, EFI_PEI_MP_SERVICES_PPI* This,
                                       UINTN ProcessorNumber, EFI_PROCESSOR_INFORMATION* ProcessorInfoBuffer);
  // With SingleThread TRUE the processors run Procedure one after another, otherwise together, so
  // a shared ProcedureArgument then needs its own synchronisation. A timeout of 0 means no limit.
  EFI_STATUS(EFIAPI* StartupAllAPs)(const EFI_PEI_SERVICES** PeiServices, EFI_PEI_MP_SERVICES_PPI* This,
                                    EFI_AP_PROCEDURE Procedure, BOOLEAN SingleThread, UINTN TimeoutInMicroSeconds,
                                    VOID* ProcedureArgument);
  EFI_STATUS(EFIAPI* StartupThisAP)(const EFI_PEI_SERVICES** PeiServices, EFI_PEI_MP_SERVICES_PPI* This,
                                    EFI_AP_PROCEDURE Procedure, UINTN ProcessorNumber, UINTN TimeoutInMicroSeconds,
                                    VOID* ProcedureArgument);
  // After a successful switch the caller continues on the new boot processor, and EnableOldBSP
  // decides whether the old one stays enabled as an application processor.
  EFI_STATUS(EFIAPI* SwitchBSP)(const EFI_PEI_SERVICES** PeiServices, EFI_PEI_MP_SERVICES_PPI* This,
                                UINTN ProcessorNumber, BOOLEAN EnableOldBSP);
  EFI_STATUS(EFIAPI* EnableDisableAP)(const EFI_PEI_SERVICES** PeiServices, EFI_PEI_MP_SERVICES_PPI* This,
                                      UINTN ProcessorNumber, BOOLEAN EnableAP, UINT32* HealthFlag);
  EFI_STATUS(EFIAPI* WhoAmI)(const EFI_PEI_SERVICES** PeiServices, EFI_PEI_MP_SERVICES_PPI* This,
                             UINTN* ProcessorNumber);
};
static_assert(sizeof(EFI_PEI_MP_SERVICES_PPI) == 7 * 8);
