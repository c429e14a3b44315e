// The services table the core publishes, and the services of start-up itself: boot mode,
// status codes and reset. The CPU I/O and PCI configuration members hold placeholders until
// a platform module stores its own.
#include "premem/core/Core.h"
#include "premem/core/VolumeServices.h"
#include "support/base/BaseLib.h"
#include "support/premem/PreMemLib.h"
#include "uefi/Ppi/CpuIo.h"
#include "uefi/Ppi/PciCfg2.h"
#include "uefi/Ppi/Reset.h"
#include "uefi/Ppi/StatusCode.h"

// The core's file name: the caller id of every status code the core reports.
FW_PREMEM_CALLER_ID({0x52c05b14, 0x0b98, 0x496c, {0xbc, 0x3b, 0x04, 0xb5, 0x02, 0x11, 0xd6, 0x80}});

namespace core {

namespace {

// Serves as both read and write, which share this signature. It fails without touching the buffer,
// so a caller that ignores the status reads back whatever the buffer held before.
EFI_STATUS EFIAPI PciCfgNotYet(EFI_PEI_SERVICES_PP, const EFI_PEI_PCI_CFG2_PPI*, EFI_PEI_PCI_CFG_PPI_WIDTH, UINT64,
                               VOID*) {
  return EFI_NOT_AVAILABLE_YET;
}
// Modify needs its own function because it takes two buffers, for the bits to set and to clear.
EFI_STATUS EFIAPI PciCfgModifyNotYet(EFI_PEI_SERVICES_PP, const EFI_PEI_PCI_CFG2_PPI*, EFI_PEI_PCI_CFG_PPI_WIDTH,
                                     UINT64, VOID*, VOID*) {
  return EFI_NOT_AVAILABLE_YET;
}

constexpr EFI_PEI_PCI_CFG2_PPI kPlaceholderPciCfg2Ppi = {PciCfgNotYet, PciCfgNotYet, PciCfgModifyNotYet, 0};

EFI_STATUS EFIAPI CpuIoNotYet(EFI_PEI_SERVICES_PP, const EFI_PEI_CPU_IO_PPI*, EFI_PEI_CPU_IO_PPI_WIDTH, UINT64, UINTN,
                              VOID*) {
  return EFI_NOT_AVAILABLE_YET;
}
// These accessors return the value itself and have no status, so a caller cannot tell this 0 from
// a real reading.
template <class T>
T EFIAPI CpuIoReadNothing(EFI_PEI_SERVICES_PP, const EFI_PEI_CPU_IO_PPI*, UINT64) {
  return 0;
}
template <class T>
VOID EFIAPI CpuIoWriteNothing(EFI_PEI_SERVICES_PP, const EFI_PEI_CPU_IO_PPI*, UINT64, T) {}

// The initialiser is positional: first the two buffer-access pairs for memory and I/O, then I/O
// reads and writes by width, then the same for memory.
constexpr EFI_PEI_CPU_IO_PPI kPlaceholderCpuIoPpi = {
    {CpuIoNotYet, CpuIoNotYet},      {CpuIoNotYet, CpuIoNotYet},
    CpuIoReadNothing<UINT8>,         CpuIoReadNothing<UINT16>,
    CpuIoReadNothing<UINT32>,        CpuIoReadNothing<UINT64>,
    CpuIoWriteNothing<UINT8>,        CpuIoWriteNothing<UINT16>,
    CpuIoWriteNothing<UINT32>,       CpuIoWriteNothing<UINT64>,
    CpuIoReadNothing<UINT8>,         CpuIoReadNothing<UINT16>,
    CpuIoReadNothing<UINT32>,        CpuIoReadNothing<UINT64>,
    CpuIoWriteNothing<UINT8>,        CpuIoWriteNothing<UINT16>,
    CpuIoWriteNothing<UINT32>,       CpuIoWriteNothing<UINT64>,
};

// The boot mode has no copy in the state block; the phase hand-off HOB is where it lives.
EFI_STATUS EFIAPI GetBootMode(EFI_PEI_SERVICES_PP Services, EFI_BOOT_MODE* BootMode) {
  if (BootMode == nullptr) return EFI_INVALID_PARAMETER;
  *BootMode = StateOf(Services)->HobListStart->BootMode;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetBootMode(EFI_PEI_SERVICES_PP Services, EFI_BOOT_MODE BootMode) {
  // The DXE IPL receives this same HOB list, and FirstReentry reads the mode from it:
  // BOOT_ON_S3_RESUME set before then keeps the core from being reloaded.
  StateOf(Services)->HobListStart->BootMode = BootMode;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReportStatusCode(EFI_PEI_SERVICES_PP Services, EFI_STATUS_CODE_TYPE Type,
                                   EFI_STATUS_CODE_VALUE Value, UINT32 Instance, const EFI_GUID* CallerId,
                                   const EFI_STATUS_CODE_DATA* Data) {
  EFI_PEI_PROGRESS_CODE_PPI* ppi = nullptr;
  // Looked up on each call, so a listener installed later is used from the next report on.
  EFI_STATUS status = LocatePpiIn(StateOf(Services), 0, &ppi);
  // Whatever made the lookup fail, the caller sees only that no listener is there yet.
  if (EFI_ERROR(status)) return EFI_NOT_AVAILABLE_YET;
  return ppi->ReportStatusCode(Services, Type, Value, Instance, CallerId, Data);
}

EFI_STATUS EFIAPI ResetSystem(EFI_PEI_SERVICES_PP Services) {
  EFI_PEI_RESET_PPI* ppi = nullptr;
  CoreStateBlock* state = StateOf(Services);
  if (EFI_ERROR(LocatePpiIn(state, 0, &ppi))) {
    CoreReport(state, kTypeMinorError, kCodeResetNotAvailable);
    return EFI_NOT_AVAILABLE_YET;
  }
  return ppi->ResetSystem(Services);
}

// PI gives this member no services argument: the table is found through the IDT.
VOID EFIAPI ResetSystem2(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID* ResetData) {
  // StateInitialise stores this pointer just below the IDT and zeroes it when its allocations
  // fail; with no table there is no state to report through either.
  const EFI_PEI_SERVICES** services = ServicesTableFromIdt();
  if (services == nullptr) return;
  CoreStateBlock* state = StateOf(services);
  EFI_PEI_RESET2_PPI* ppi = nullptr;
  // With no return value, the status code is the only sign of a missing PPI.
  if (EFI_ERROR(LocatePpiIn(state, 0, &ppi))) {
    CoreReport(state, kTypeMinorError, kCodeResetNotAvailable);
    return;
  }
  ppi->ResetSystem(ResetType, ResetStatus, DataSize, ResetData);
}

VOID EFIAPI CopyMemService(VOID* Destination, VOID* Source, UINTN Length) { MemCopy(Destination, Source, Length); }
VOID EFIAPI SetMemService(VOID* Buffer, UINTN Size, UINT8 Value) { MemFill(Buffer, Size, Value); }

}  // namespace

// StateInitialise copies this into the state block, and modules are given the copy. TakeOver
// copies it again so that the services point into the running core, but carries CpuIo and PciCfg
// over; any other member a module may replace would be lost there.
const EFI_PEI_SERVICES ServicesTemplate = {
    {PEI_SERVICES_SIGNATURE, 0x00010028, sizeof(EFI_PEI_SERVICES), 0, 0},
    InstallPpi,
    ReInstallPpi,
    LocatePpi,
    NotifyPpi,
    GetBootMode,
    SetBootMode,
    GetHobList,
    CreateHob,
    FfsFindNextVolume,
    FfsFindNextFile,
    FfsFindSectionData,
    InstallPeiMemory,
    AllocatePages,
    AllocatePool,
    CopyMemService,
    SetMemService,
    ReportStatusCode,
    ResetSystem,
    const_cast<EFI_PEI_CPU_IO_PPI*>(&kPlaceholderCpuIoPpi),
    const_cast<EFI_PEI_PCI_CFG2_PPI*>(&kPlaceholderPciCfg2Ppi),
    FfsFindFileByName,
    FfsGetFileInfo,
    FfsGetVolumeInfo,
    RegisterForShadow,
    FindSectionData3,
    FfsGetFileInfo2,
    ResetSystem2,
    FreePages,
};
// A 24-byte header and 28 pointers of 8 bytes: 24 + 224 = 248. An added or dropped member would
// shift the offsets that modules call through.
static_assert(sizeof(EFI_PEI_SERVICES) == 248);

// The guard covers only the core's own reports: a module that calls ReportStatusCode directly does
// not pass through it.
VOID CoreReport(CoreStateBlock* State, EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value) {
  // A listener that itself runs out of room would otherwise report its way down the stack.
  if (State->Reporting) return;
  State->Reporting = TRUE;
  (VOID) PeiStatusCodeReport(Type, Value);  // nobody to tell when it fails
  // Cleared whether or not the report succeeded; left set, it would silence every later report by
  // the core.
  State->Reporting = FALSE;
}

}  // namespace core
