// Start-up: the state block on the temporary stack, the services pointer below the IDT, the
// phase hand-off HOB, SEC's PPIs and HOBs, the dispatcher, and the hand-off to the DXE IPL.
#include "premem/core/Core.h"
#include "support/base/BaseLib.h"
#include "support/formats/Hob.h"
#include "support/cpu/CpuOps.h"
#include "support/premem/PreMemLib.h"
#include "uefi/Ppi/DxeIpl.h"
#include "uefi/Ppi/FirmwareVolume.h"
#include "uefi/Ppi/MemoryDiscovered.h"
#include "uefi/Ppi/SecHobData.h"
#include "uefi/Ppi/TemporaryRam.h"
#include "uefi/Pi/FirmwareFile.h"

namespace core {

namespace {

constexpr UINT64 kHandOffHobSpace = sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_GENERIC_HEADER);

BOOLEAN RangeInside(UINTN Base, UINTN Size, UINTN OuterBase, UINTN OuterSize) {
  return Base + Size >= Base && Base >= OuterBase && Base + Size <= OuterBase + OuterSize;
}

UINT64* ServicesPointerSlot() {
  IA32_DESCRIPTOR idtr;
  CpuIdtrRead(&idtr);
  return idtr.Base < sizeof(UINT64) ? nullptr : reinterpret_cast<UINT64*>(idtr.Base - sizeof(UINT64));
}

VOID BuildHandOffHob(CoreStateBlock* State, const EFI_SEC_PEI_HAND_OFF* HandOff) {
  UINT64 base = reinterpret_cast<UINTN>(HandOff->PeiTemporaryRamBase);
  auto* hob = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(base);
  hob->Header = {EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0};
  hob->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  hob->BootMode = BOOT_WITH_FULL_CONFIGURATION;
  hob->EfiMemoryTop = base + HandOff->PeiTemporaryRamSize;
  hob->EfiMemoryBottom = base;
  hob->EfiFreeMemoryTop = hob->EfiMemoryTop;
  hob->EfiEndOfHobList = base + sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  hob->EfiFreeMemoryBottom = base + kHandOffHobSpace;
  *reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(hob->EfiEndOfHobList) = {EFI_HOB_TYPE_END_OF_HOB_LIST,
                                                                      sizeof(EFI_HOB_GENERIC_HEADER), 0};
  State->HobListStart = hob;
}

// The bytes of SEC's HOBs before their end HOB, stopping at a malformed length and once the
// count passes Limit (no point measuring what cannot be copied).
UINT64 MeasureHobs(const EFI_HOB_GENERIC_HEADER* List, UINT64 Limit) {
  formats::HobWalk walk(List);
  while (walk.Next() != nullptr && walk.Walked() <= Limit) {
  }
  return walk.Walked();
}

VOID TakeInSecHobs(CoreStateBlock* State) {
  EFI_SEC_HOB_DATA_PPI* ppi = nullptr;
  if (EFI_ERROR(LocatePpiIn(State, 0, &ppi))) return;
  EFI_HOB_GENERIC_HEADER* list = nullptr;
  if (EFI_ERROR(ppi->GetHobs(ppi, &list)) || list == nullptr) return;
  EFI_HOB_HANDOFF_INFO_TABLE* handoff = State->HobListStart;
  UINT64 room = handoff->EfiFreeMemoryTop - handoff->EfiFreeMemoryBottom;
  UINT64 size = MeasureHobs(list, room);
  if (size == 0) return;
  if (size > room) {
    CoreReport(State, kTypeMinorError, kCodeOutOfResources);
    return;
  }
  MemCopy(reinterpret_cast<VOID*>(handoff->EfiEndOfHobList), list, size);
  handoff->EfiEndOfHobList += size;
  *reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(handoff->EfiEndOfHobList) = {EFI_HOB_TYPE_END_OF_HOB_LIST,
                                                                          sizeof(EFI_HOB_GENERIC_HEADER), 0};
  handoff->EfiFreeMemoryBottom = handoff->EfiEndOfHobList + sizeof(EFI_HOB_GENERIC_HEADER);
}

[[noreturn]] VOID HandToDxeIpl(CoreStateBlock* State) {
  EFI_DXE_IPL_PPI* ipl = nullptr;
  if (EFI_ERROR(LocatePpiIn(State, 0, &ipl))) {
    CoreReport(State, kTypeMajorError, kCodeDxeIplNotFound);
  } else {
    (VOID) ipl->Entry(ipl, const_cast<EFI_PEI_SERVICES**>(ServicesOf(State)), State->HobListStart);
  }
  SpinForever();
}

}  // namespace

BOOLEAN HandOffValid(const EFI_SEC_PEI_HAND_OFF* H) {
  if (H == nullptr || H->DataSize < sizeof(EFI_SEC_PEI_HAND_OFF) || H->BootFirmwareVolumeBase == nullptr) return FALSE;
  UINTN ram = reinterpret_cast<UINTN>(H->TemporaryRamBase);
  UINTN heap = reinterpret_cast<UINTN>(H->PeiTemporaryRamBase);
  UINTN stack = reinterpret_cast<UINTN>(H->StackBase);
  if (ram == 0 || ram + H->TemporaryRamSize < ram) return FALSE;
  // Heap and stack inside temporary RAM, apart from each other; the heap 8-byte aligned and
  // large enough for the phase hand-off HOB.
  if (!RangeInside(heap, H->PeiTemporaryRamSize, ram, H->TemporaryRamSize) ||
      !RangeInside(stack, H->StackSize, ram, H->TemporaryRamSize))
    return FALSE;
  if (heap < stack + H->StackSize && stack < heap + H->PeiTemporaryRamSize) return FALSE;
  return heap % 8 == 0 && H->PeiTemporaryRamSize >= kHandOffHobSpace && H->StackSize != 0;
}

EFI_STATUS StateInitialise(CoreStateBlock* State, const EFI_SEC_PEI_HAND_OFF* HandOff) {
  UINT64* slot = ServicesPointerSlot();
  if (slot == nullptr) return EFI_NOT_READY;
  MemZero(State, sizeof(*State));
  State->Signature = kStateSignature;
  MemCopy(&State->ServicesCopy, &ServicesTemplate, sizeof(State->ServicesCopy));
  State->Services = &State->ServicesCopy;
  State->HandOff = HandOff;
  *slot = reinterpret_cast<UINTN>(&State->Services);
  State->MemoryInstalled = FALSE;
  State->MemorySwitched = FALSE;
  BuildHandOffHob(State, HandOff);

  State->Registry.RegistrySlots =
      static_cast<EFI_PEI_PPI_DESCRIPTOR**>(PeiPoolAllocateZeroed(kRegistrySlots * sizeof(EFI_PEI_PPI_DESCRIPTOR*)));
  State->VolumeTable = static_cast<FvRecord*>(PeiPoolAllocateZeroed(kVolumeSlots * sizeof(FvRecord)));
  auto* fileState = static_cast<UINT8*>(PeiPoolAllocateZeroed(kVolumeSlots * kFilesPerVolume));
  auto* fileHandles = static_cast<EFI_PEI_FILE_HANDLE*>(
      PeiPoolAllocateZeroed(kVolumeSlots * kFilesPerVolume * sizeof(EFI_PEI_FILE_HANDLE)));
  State->PendingTable = static_cast<PendingFvRecord*>(PeiPoolAllocateZeroed(kVolumeSlots * sizeof(PendingFvRecord)));
  State->FileList = static_cast<EFI_PEI_FILE_HANDLE*>(PeiPoolAllocateZeroed(kFilesPerVolume * sizeof(EFI_PEI_FILE_HANDLE)));
  State->FileNames = static_cast<EFI_GUID*>(PeiPoolAllocate(kFilesPerVolume * sizeof(EFI_GUID)));
  State->OrderScratch = static_cast<EFI_PEI_FILE_HANDLE*>(PeiPoolAllocate((kFilesPerVolume + 1) * sizeof(EFI_PEI_FILE_HANDLE)));
  if (State->Registry.RegistrySlots == nullptr || State->VolumeTable == nullptr || fileState == nullptr ||
      fileHandles == nullptr || State->PendingTable == nullptr || State->FileList == nullptr ||
      State->FileNames == nullptr || State->OrderScratch == nullptr) {
    // The block dies with the caller's frame: leave nothing pointing at it.
    *slot = 0;
    return EFI_OUT_OF_RESOURCES;
  }
  for (UINTN i = 0; i < kVolumeSlots; ++i) {
    State->VolumeTable[i].FileState = fileState + i * kFilesPerVolume;
    State->VolumeTable[i].FileHandles = fileHandles + i * kFilesPerVolume;
  }
  State->Registry.NotifyFloor = kRegistrySlots - 1;
  State->Registry.DispatchFloor = kRegistrySlots - 1;
  State->Registry.OfferedNotifyMark = kRegistrySlots - 1;
  return EFI_SUCCESS;
}

VOID TakeInSecData(CoreStateBlock* State, const EFI_PEI_PPI_DESCRIPTOR* SecPpiList) {
  if (SecPpiList == nullptr) return;
  // The table bounds the walk, so a list that lost its end flag cannot run on through memory;
  // a descriptor of no known kind means the list is damaged and ends it.
  const EFI_PEI_PPI_DESCRIPTOR* d = SecPpiList;
  for (INTN i = 0; i < kRegistrySlots; ++i, ++d) {
    UINT32 flags = UINT32(d->Flags);
    EFI_STATUS status = (flags & UINT32(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES)) != 0
                            ? RegisterNotifies(State, reinterpret_cast<const EFI_PEI_NOTIFY_DESCRIPTOR*>(d), TRUE)
                            : AddPpiDescriptors(State, d, TRUE);
    if (EFI_ERROR(status) || (flags & UINT32(EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST)) != 0) break;
  }
  TakeInSecHobs(State);
}

namespace {

EFI_STATUS FirstEntry(const EFI_SEC_PEI_HAND_OFF* HandOff, const EFI_PEI_PPI_DESCRIPTOR* SecPpiList,
                      const VOID* ImageEntry) {
  if (!HandOffValid(HandOff)) return EFI_INVALID_PARAMETER;
  CoreStateBlock state;
  EFI_STATUS status = StateInitialise(&state, HandOff);
  if (EFI_ERROR(status)) return status;
  state.ImageEntry = ImageEntry;
  if (EFI_ERROR(VolumesStart(&state, HandOff))) {
    CoreReport(&state, kTypeMajorError, kCodeBadBootVolume);
    SpinForever();
  }
  // SEC's list comes before the start code so that a status-code listener SEC passes hears it.
  TakeInSecData(&state, SecPpiList);
  CoreReport(&state, EFI_PROGRESS_CODE, kCodeCoreStarted);
  Dispatch(&state);
  HandToDxeIpl(&state);
}

using ReentryEntry = EFI_STATUS (*)(const EFI_SEC_PEI_HAND_OFF*, const EFI_PEI_PPI_DESCRIPTOR*, CoreStateBlock*);

// The old copy of the core, on the new stack: the moved state is made whole, then the copy of
// the core reloaded into memory (or this one, when there is none) carries on.
[[noreturn]] VOID FirstReentry(const EFI_SEC_PEI_HAND_OFF* HandOff, CoreStateBlock* Old) {
  Old->Services = &Old->ServicesCopy;
  FollowMigration(Old);
  if (UINT64* slot = ServicesPointerSlot()) *slot = reinterpret_cast<UINTN>(&Old->Services);
  Old->MemorySwitched = TRUE;
  Old->KeepPassFlags = TRUE;
  ReentryEntry routine = CoreStartup;
  const FvRecord& boot = Old->VolumeTable[0];
  auto* ppi = static_cast<const EFI_PEI_FIRMWARE_VOLUME_PPI*>(boot.FormatPpi);
  EFI_PEI_FILE_HANDLE file = nullptr;
  EFI_PHYSICAL_ADDRESS entry = 0;
  UINT32 auth = 0;
  // On S3 resume nothing is reloaded; without an image entry (or a relocatable core file) the
  // core carries on in this copy.
  if (Old->HobListStart->BootMode != BOOT_ON_S3_RESUME && Old->ImageEntry != nullptr && ppi != nullptr &&
      ppi->FindFileByType(ppi, EFI_FV_FILETYPE_PEI_CORE, boot.Handle, &file) == EFI_SUCCESS &&
      LoadModuleWithAnyLoader(Old, file, 2, &entry, &auth) == EFI_SUCCESS && entry != 0) {
    UINTN distance = reinterpret_cast<UINTN>(&CoreStartup) - reinterpret_cast<UINTN>(Old->ImageEntry);
    routine = reinterpret_cast<ReentryEntry>(static_cast<UINTN>(entry) + distance);
  }
  Old->ReentryRoutine = reinterpret_cast<VOID*>(routine);
  (VOID) routine(HandOff, nullptr, Old);
  SpinForever();
}

constexpr EFI_PEI_PPI_DESCRIPTOR kMemoryInstalledDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID*>(&EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID), nullptr};

// This copy of the core takes over: hand-off record and state become its locals (temporary
// RAM is given up below), its own PPIs replace the old copy's.
[[noreturn]] VOID TakeOver(const EFI_SEC_PEI_HAND_OFF* HandOff, const CoreStateBlock* Old) {
  EFI_SEC_PEI_HAND_OFF handOff;
  MemCopy(&handOff, HandOff, sizeof(handOff));
  CoreStateBlock state;
  MemCopy(&state, Old, sizeof(state));
  state.HandOff = &handOff;
  VOID* cpuIo = state.ServicesCopy.CpuIo;
  VOID* pciCfg = state.ServicesCopy.PciCfg;
  MemCopy(&state.ServicesCopy, &ServicesTemplate, sizeof(state.ServicesCopy));
  state.ServicesCopy.CpuIo = cpuIo;
  state.ServicesCopy.PciCfg = pciCfg;
  state.Services = &state.ServicesCopy;
  if (UINT64* slot = ServicesPointerSlot()) *slot = reinterpret_cast<UINTN>(&state.Services);
  state.MemoryInstalled = FALSE;

  for (UINTN format = 0; format < 2; ++format) {
    const EFI_PEI_PPI_DESCRIPTOR* mine = VolumeDescriptorOf(format == 1);
    EFI_PEI_PPI_DESCRIPTOR* installed = nullptr;
    VOID* old = nullptr;
    if (EFI_ERROR(LocatePpiIn(&state, mine->Guid, 0, &installed, &old)) || installed == mine) continue;
    if (EFI_ERROR(ReInstallPpi(ServicesOf(&state), installed, mine))) continue;
    for (UINTN i = 0; i < kVolumeSlots; ++i)
      if (state.VolumeTable[i].FormatPpi == old) state.VolumeTable[i].FormatPpi = mine->Ppi;
  }
  if (state.LoadFileDescriptor != &kLoadFileDescriptor &&
      ReInstallPpi(ServicesOf(&state), state.LoadFileDescriptor, &kLoadFileDescriptor) == EFI_SUCCESS)
    state.LoadFileDescriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR*>(&kLoadFileDescriptor);

  EFI_PEI_TEMPORARY_RAM_DONE_PPI* done = nullptr;
  if (LocatePpiIn(&state, 0, &done) == EFI_SUCCESS) (VOID) done->TemporaryRamDone();
  (VOID) AddPpiDescriptors(&state, &kMemoryInstalledDescriptor, TRUE);
  RunPendingNotifies(&state);
  Dispatch(&state);
  HandToDxeIpl(&state);
}

}  // namespace

EFI_STATUS CoreStartupFromImage(const EFI_SEC_PEI_HAND_OFF* HandOff, const EFI_PEI_PPI_DESCRIPTOR* SecPpiList,
                                const VOID* ImageEntry) {
  return FirstEntry(HandOff, SecPpiList, ImageEntry);
}

EFI_STATUS CoreStartup(const EFI_SEC_PEI_HAND_OFF* HandOff, const EFI_PEI_PPI_DESCRIPTOR* SecPpiList,
                       CoreStateBlock* OldState) {
  if (OldState == nullptr) return FirstEntry(HandOff, SecPpiList, nullptr);
  if (HandOff == nullptr || OldState->Signature != kStateSignature) return EFI_INVALID_PARAMETER;
  if (OldState->ReentryRoutine == nullptr) FirstReentry(HandOff, OldState);
  TakeOver(HandOff, OldState);
}

}  // namespace core
