// What the pieces of the pre-memory core offer one another: start-up, the PPI database, the
// memory and HOB services, and the seams the volume, loader and dispatcher code fill.
#pragma once

#include "premem/core/CoreState.h"

namespace core {

// ---- Status codes the core reports (progress type 1, errors as noted) ----
inline constexpr EFI_STATUS_CODE_VALUE kCodeCoreStarted = 0x03020000;
inline constexpr EFI_STATUS_CODE_VALUE kCodeModuleStart = 0x03020002;
inline constexpr EFI_STATUS_CODE_VALUE kCodeModuleEnd = 0x03020003;
inline constexpr EFI_STATUS_CODE_VALUE kCodeBadBootVolume = 0x03020004;   // invalid buffer
inline constexpr EFI_STATUS_CODE_VALUE kCodeOutOfResources = 0x03020005;  // out of resources
inline constexpr EFI_STATUS_CODE_VALUE kCodeResetNotAvailable = 0x03021000;
inline constexpr EFI_STATUS_CODE_VALUE kCodeDxeIplNotFound = 0x03021001;
inline constexpr EFI_STATUS_CODE_TYPE kTypeMinorError = EFI_ERROR_CODE | EFI_ERROR_MINOR;
inline constexpr EFI_STATUS_CODE_TYPE kTypeMajorError = EFI_ERROR_CODE | EFI_ERROR_MAJOR;

// Reports through the services table, at most one report deep.
VOID CoreReport(CoreStateBlock* State, EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value);

// ---- Start-up ----

// FALSE for a record whose ranges cannot describe usable temporary RAM.
BOOLEAN HandOffValid(const EFI_SEC_PEI_HAND_OFF* HandOff);
// First-entry steps up to the PPI table: services, the slot below the IDT, the phase hand-off
// HOB and the pooled tables. EFI_NOT_READY without an IDT, EFI_OUT_OF_RESOURCES when the
// temporary heap cannot hold the tables (the slot is cleared again).
EFI_STATUS StateInitialise(CoreStateBlock* State, const EFI_SEC_PEI_HAND_OFF* HandOff);
// SEC's PPI list, descriptor by descriptor, then SEC's HOBs.
VOID TakeInSecData(CoreStateBlock* State, const EFI_PEI_PPI_DESCRIPTOR* SecPpiList);
// Returns only for a hand-off it refuses; otherwise ends in the DXE IPL or a dead stop. With
// an old state it is the re-entry after the move to permanent memory.
EFI_STATUS CoreStartup(const EFI_SEC_PEI_HAND_OFF* HandOff, const EFI_PEI_PPI_DESCRIPTOR* SecPpiList,
                       CoreStateBlock* OldState);
// The first entry from the image entry point, which it remembers so the re-entry can find
// CoreStartup in a reloaded copy of the image.
EFI_STATUS CoreStartupFromImage(const EFI_SEC_PEI_HAND_OFF* HandOff, const EFI_PEI_PPI_DESCRIPTOR* SecPpiList,
                                const VOID* ImageEntry);

// ---- Migration to permanent memory ----

// Once a module has installed memory: moves stack, heap, pages (and, without SEC's migration
// PPI, the IDT) there and re-enters CoreStartup on the new stack. Returns when no memory is
// installed, or when what temporary RAM holds does not fit it (reported; memory is dropped).
VOID RelocateToInstalledMemory(CoreStateBlock* State);
// The first re-entry's pointer work on the moved state: every pointer into temporary RAM
// follows its range, the phase hand-off HOB describes permanent memory.
VOID FollowMigration(CoreStateBlock* State);

extern const EFI_PEI_SERVICES ServicesTemplate;

// ---- PPI database ----
EFI_STATUS AddPpiDescriptors(CoreStateBlock* State, const EFI_PEI_PPI_DESCRIPTOR* List, BOOLEAN Single);
EFI_STATUS RegisterNotifies(CoreStateBlock* State, const EFI_PEI_NOTIFY_DESCRIPTOR* List, BOOLEAN Single);
VOID RunPendingNotifies(CoreStateBlock* State);
EFI_STATUS LocatePpiIn(CoreStateBlock* State, const EFI_GUID* Guid, UINTN Instance,
                       EFI_PEI_PPI_DESCRIPTOR** Descriptor, VOID** Ppi);
// Typed: the PPI of type T; and one whose GUID is data (a volume format, a section's
// extraction GUID) read as the interface that GUID promises.
template <class T>
EFI_STATUS LocatePpiIn(CoreStateBlock* State, const EFI_GUID* Guid, UINTN Instance, T** Ppi) {
  VOID* found = nullptr;
  EFI_STATUS status = LocatePpiIn(State, Guid, Instance, nullptr, &found);
  *Ppi = EFI_ERROR(status) ? nullptr : static_cast<T*>(found);
  return status;
}
template <class T>
EFI_STATUS LocatePpiIn(CoreStateBlock* State, UINTN Instance, T** Ppi) {
  return LocatePpiIn(State, &ProtocolGuid<T>, Instance, Ppi);
}

EFI_STATUS EFIAPI InstallPpi(EFI_PEI_SERVICES_PP Services, const EFI_PEI_PPI_DESCRIPTOR* PpiList);
EFI_STATUS EFIAPI ReInstallPpi(EFI_PEI_SERVICES_PP Services, const EFI_PEI_PPI_DESCRIPTOR* OldPpi,
                               const EFI_PEI_PPI_DESCRIPTOR* NewPpi);
EFI_STATUS EFIAPI LocatePpi(EFI_PEI_SERVICES_PP Services, const EFI_GUID* Guid, UINTN Instance,
                            EFI_PEI_PPI_DESCRIPTOR** PpiDescriptor, VOID** Ppi);
EFI_STATUS EFIAPI NotifyPpi(EFI_PEI_SERVICES_PP Services, const EFI_PEI_NOTIFY_DESCRIPTOR* NotifyList);

// ---- Memory and HOBs ----
EFI_STATUS EFIAPI GetHobList(EFI_PEI_SERVICES_PP Services, VOID** HobList);
EFI_STATUS EFIAPI CreateHob(EFI_PEI_SERVICES_PP Services, UINT16 Type, UINT16 Length, VOID** Hob);
EFI_STATUS EFIAPI AllocatePool(EFI_PEI_SERVICES_PP Services, UINTN Size, VOID** Buffer);
EFI_STATUS EFIAPI InstallPeiMemory(EFI_PEI_SERVICES_PP Services, EFI_PHYSICAL_ADDRESS Base, UINT64 Length);
EFI_STATUS EFIAPI AllocatePages(EFI_PEI_SERVICES_PP Services, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS* Memory);
EFI_STATUS EFIAPI FreePages(EFI_PEI_SERVICES_PP Services, EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
// Lowest address pages may take between InstallPeiMemory and the move to permanent memory:
// the move puts the new stack, the heap and the gaps of temporary RAM below it.
UINT64 InstalledPagesFloor(const CoreStateBlock* State);

// ---- Seams filled by the volume, loader and dispatcher code ----

// At first entry: the core's own volume PPIs, load-file PPI and notifies, and the boot volume
// in record 0 of the volume table.
// An error stops the boot.
EFI_STATUS VolumesStart(CoreStateBlock* State, const EFI_SEC_PEI_HAND_OFF* HandOff);
// Runs the modules of every known volume.
VOID Dispatch(CoreStateBlock* State);

// ---- Volumes, files and sections ----

// Encapsulation sections nest at most this deep; deeper ones are passed over.
inline constexpr UINTN kMaxSectionDepth = 8;
// The record of the innermost known volume holding Address, NULL when none does.
FvRecord* FvRecordOfFile(CoreStateBlock* State, const VOID* Address);
FvRecord* FvRecordOfHandle(CoreStateBlock* State, EFI_PEI_FV_HANDLE Handle);
// The bytes of a section's data, read from the section header just in front of Data; 0 when
// no section of Type seems to end there.
UINT64 SectionDataSize(const VOID* Data, EFI_SECTION_TYPE Type);
// Publishes the volume held by a volume-image file of Parent's volume.
EFI_STATUS ExposeNestedVolume(CoreStateBlock* State, FvRecord* Parent, EFI_PEI_FILE_HANDLE File);
// The core's two volume PPIs and their descriptors; FFS2 first.
const VOID* VolumePpiOf(BOOLEAN Ffs3);
const EFI_PEI_PPI_DESCRIPTOR* VolumeDescriptorOf(BOOLEAN Ffs3);

// ---- Dispatcher ----

// A PEI dependency expression of Size bytes; a malformed one is FALSE, and so is one that runs
// past Size without END.
BOOLEAN DepexSatisfied(CoreStateBlock* State, const VOID* Expression, UINT64 Size);
// EFI_SECURITY_VIOLATION when the module must not run.
EFI_STATUS VerifyModuleSecurity(CoreStateBlock* State, UINT32 AuthenticationStatus, EFI_PEI_FV_HANDLE Volume,
                                EFI_PEI_FILE_HANDLE File);
EFI_STATUS LoadModuleWithAnyLoader(CoreStateBlock* State, EFI_PEI_FILE_HANDLE File, UINT8 FileState,
                                   EFI_PHYSICAL_ADDRESS* EntryPoint, UINT32* AuthenticationStatus);
EFI_STATUS EFIAPI RememberSecurityPpi(EFI_PEI_SERVICES** Services, EFI_PEI_NOTIFY_DESCRIPTOR* Notify, VOID* Ppi);

// ---- Module images ----

struct LoadedModule {
  EFI_PHYSICAL_ADDRESS ImageAddress;
  UINT64 ImageSize;
  EFI_PHYSICAL_ADDRESS EntryPoint;
  UINT32 HiiResource;  // RVA of the "HII" resource's data, 0 for none
};
// Loads the PE32+ or TE image held by Size bytes of section data, in place or (Copy) into new
// pages, and relocates it.
EFI_STATUS LoadImageFromSection(CoreStateBlock* State, const VOID* Data, UINT64 Size, BOOLEAN Copy,
                                LoadedModule* Module);
// The machine of a loaded image (PE or TE header at Image), 0 when neither is there.
UINT16 ImageMachineOf(const VOID* Image);
// TRUE for an image that carries its relocations.
BOOLEAN ImageRelocatable(const VOID* Image);
extern const EFI_PEI_PPI_DESCRIPTOR kLoadFileDescriptor;

}  // namespace core
