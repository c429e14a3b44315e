// Helpers of every pre-memory module: the services found through the IDT, one-line service
// wrappers, the HOB walk and builders, configuration tokens, status codes and the stack
// switch. Nothing here keeps state: modules may run from flash, and the core moves its
// services table when permanent memory arrives, so the table is found afresh on each call.
#pragma once

#include "support/premem/StatusCodeType.h"
#include "support/uefi/ConfigDbToken.h"
#include "uefi/Pi/Hob.h"
#include "uefi/Pi/PeiServices.h"
#include "uefi/Ppi/FirmwareVolumeInfo.h"

// The module's own caller id for status codes. Each module defines it once, at namespace scope:
//   FW_PREMEM_CALLER_ID({0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}});
extern const EFI_GUID gPreMemCallerId;
#define FW_PREMEM_CALLER_ID(...) extern const EFI_GUID gPreMemCallerId = __VA_ARGS__

// ---- Services ----

// The pointer to the services-table pointer, kept in the 8 bytes just below the IDT base;
// NULL while no IDT is loaded.
const EFI_PEI_SERVICES** ServicesTableFromIdt();

// Each passes the service's status through; EFI_NOT_READY when no services are published.
EFI_STATUS PpiInstall(const EFI_PEI_PPI_DESCRIPTOR* PpiList);
EFI_STATUS PpiReinstall(const EFI_PEI_PPI_DESCRIPTOR* OldPpi, const EFI_PEI_PPI_DESCRIPTOR* NewPpi);
// Descriptor and Ppi may be NULL; neither is written on failure.
EFI_STATUS PpiLocate(const EFI_GUID* Guid, UINTN Instance, EFI_PEI_PPI_DESCRIPTOR** Descriptor, VOID** Ppi);
template <class T>
EFI_STATUS PpiLocate(UINTN Instance, T** Ppi) {
  return PpiLocate(&ProtocolGuid<T>, Instance, nullptr, reinterpret_cast<VOID**>(Ppi));
}
EFI_STATUS PpiNotify(const EFI_PEI_NOTIFY_DESCRIPTOR* NotifyList);
EFI_STATUS HobListGet(VOID** HobList);
// The new HOB (header filled by the core, body not cleared), NULL on failure.
VOID* HobCreate(UINT16 Type, UINT16 Length);
EFI_STATUS PeiPagesAllocate(EFI_MEMORY_TYPE MemoryType, UINTN Pages, EFI_PHYSICAL_ADDRESS* Address);
EFI_STATUS PeiPagesFree(EFI_PHYSICAL_ADDRESS Address, UINTN Pages);
// Pre-memory pool is never freed.
EFI_STATUS PeiPoolAllocate(UINTN Size, VOID** Buffer);
// The core's form: the buffer, NULL on failure.
VOID* PeiPoolAllocate(UINTN Size);
VOID* PeiPoolAllocateOrNull(UINTN Size);
VOID* PeiPoolAllocateZeroed(UINTN Size);
VOID* PeiPoolDuplicate(UINTN Size, const VOID* Source);
EFI_STATUS FfsFileInfoGet(EFI_PEI_FILE_HANDLE FileHandle, EFI_FV_FILE_INFO* FileInfo);

// ---- HOBs ----

// The first HOB of Type at or after Position; NULL at the end of the list, and at a HOB whose
// length is below a header's (a damaged list would otherwise loop for ever).
VOID* HobNextOfType(UINT16 Type, const VOID* Position);
VOID* HobFirstOfType(UINT16 Type);
EFI_HOB_GUID_TYPE* GuidHobFindFirst(const EFI_GUID* Guid);

// The HOB whose 8-byte payload is the address of the resume context.
inline constexpr EFI_GUID RESUME_CONTEXT_POINTER_GUID = {0xaf9ffd67, 0xec10, 0x488a, {0x9d, 0xfc, 0x6c, 0xbf, 0x5e, 0xe2, 0x2c, 0x2e}};
EFI_HOB_GUID_TYPE* FindResumeContextHob();

// The largest GUID-extension payload: the HOB length is 16 bits and a multiple of 8.
inline constexpr UINTN GUID_HOB_DATA_MAX = 0xFFF8 - sizeof(EFI_HOB_GUID_TYPE);
// The data area of a new GUID-extension HOB (not cleared), NULL when DataSize is above
// GUID_HOB_DATA_MAX or the HOB cannot be created.
VOID* GuidHobBuild(const EFI_GUID* Guid, UINTN DataSize);
VOID* GuidHobBuildWithData(const EFI_GUID* Guid, const VOID* Data, UINTN DataSize);
// Each returns the new HOB, NULL (and nothing built) when it cannot be created.
EFI_HOB_MEMORY_ALLOCATION* MemoryAllocationHobBuild(EFI_PHYSICAL_ADDRESS Base, UINT64 Length,
                                                    EFI_MEMORY_TYPE MemoryType);
EFI_HOB_RESOURCE_DESCRIPTOR* ResourceDescriptorHobBuild(EFI_RESOURCE_TYPE ResourceType,
                                                        EFI_RESOURCE_ATTRIBUTE_TYPE Attributes,
                                                        EFI_PHYSICAL_ADDRESS Start, UINT64 Length);

// Installs an EFI_PEI_FIRMWARE_VOLUME_INFO_PPI (InfoForm TRUE) or ..._INFO2_PPI with the
// authentication status, all in pool: the format (EFI_FIRMWARE_FILE_SYSTEM2_GUID when NULL)
// and copies of the names (NULL stays NULL). EFI_OUT_OF_RESOURCES when the pool runs out,
// else PpiInstall's status.
EFI_STATUS FvInfoPpiPublish(BOOLEAN InfoForm, const EFI_GUID* Format, VOID* VolumeBase, UINT32 VolumeSize,
                            const EFI_GUID* VolumeName, const EFI_GUID* FileName, UINT32 AuthenticationStatus);

// ---- Configuration tokens (PCD_TOKEN_PPI, located on every call) ----

PCD_TOKEN_PPI* PeiTokenPpiLocate();
// 0 when the PPI is absent.
UINT32 PeiTokenGet32(UINTN TokenNumber);
// EFI_NOT_FOUND when the PPI is absent.
EFI_STATUS PeiTokenSet32(UINTN TokenNumber, UINT32 Value);
EFI_STATUS PeiTokenSet64(UINTN TokenNumber, UINT64 Value);
EFI_STATUS PeiTokenSetBool(UINTN TokenNumber, BOOLEAN Value);

// ---- Status codes ----

// TRUE: progress, error and debug codes are all reported.
BOOLEAN StatusCodeReportingEnabled();
// A progress, error or debug code (the type's low byte; severity bits ride along) reported
// with gPreMemCallerId and no data; other kinds give EFI_UNSUPPORTED.
EFI_STATUS PeiStatusCodeReport(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value);
// ReportStatusCode with instance 0. EFI_NOT_AVAILABLE_YET (no listener yet) counts as success.
EFI_STATUS PeiStatusCodeReportEx(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, const EFI_GUID* CallerId,
                                 const EFI_STATUS_CODE_DATA* Data);

// ---- Stacks ----

using SWITCH_STACK_ENTRY_POINT = VOID(EFIAPI*)(VOID* Context1, VOID* Context2);
// Calls Entry(Context1, Context2) with the stack pointer 32 bytes (the callee's register
// spill area) below NewStackTop, first rounded down to 16 bytes. Never returns.
[[noreturn]] VOID RunOnNewStack(SWITCH_STACK_ENTRY_POINT Entry, VOID* Context1, VOID* Context2, VOID* NewStackTop);
// Front ends of RunOnNewStack; arguments after NewStackTop are ignored.
[[noreturn]] VOID EFIAPI SwitchToNewStack(SWITCH_STACK_ENTRY_POINT Entry, VOID* Context1, VOID* Context2,
                                          VOID* NewStackTop, ...);
[[noreturn]] VOID EFIAPI EnterNewStack(SWITCH_STACK_ENTRY_POINT Entry, VOID* Context1, VOID* Context2,
                                       VOID* NewStackTop, ...);
// A dead stop.
[[noreturn]] VOID SpinForever();
