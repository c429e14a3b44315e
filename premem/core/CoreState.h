// The pre-memory core's private state: one block, a local of the start-up routine on the
// temporary stack, found by every service from the services pointer it receives. Nothing of
// the core lives in writable globals, because the core may run from flash.
#pragma once

#include "uefi/Pi/Hob.h"
#include "uefi/Pi/PeiServices.h"
#include "uefi/Pi/SecHandOff.h"

namespace core {

inline constexpr UINT64 kStateSignature = 0x43696550;  // "PeiC"
inline constexpr INTN kRegistrySlots = 64;
inline constexpr UINTN kVolumeSlots = 6;
inline constexpr UINTN kFilesPerVolume = 32;
inline constexpr UINTN kSectionCacheSlots = 16;
inline constexpr UINTN kGapRegions = 3;

// The PPI table: PPI descriptors grow up from slot 0, notify descriptors down from slot 63;
// dispatch notifies sit above the callback notifies.
struct PpiRegistry {
  INTN PpiCount;
  INTN NotifyFloor;
  INTN DispatchFloor;
  INTN OfferedPpiMark;
  INTN OfferedNotifyMark;
  EFI_PEI_PPI_DESCRIPTOR** RegistrySlots;  // notify descriptors share the PPI layout
};

struct FvRecord {
  VOID* VolumeHeader;
  VOID* FormatPpi;  // NULL: the slot cannot be used
  EFI_PEI_FV_HANDLE Handle;
  UINT8* FileState;
  EFI_PEI_FILE_HANDLE* FileHandles;
  BOOLEAN Scanned;
  UINT32 AuthenticationStatus;
  // Beyond the listed fields: the a-priori count of this volume's dispatch order, so a later
  // pass over it knows which leading files skip their dependency check.
  UINT64 PriorityCount;
  // Searches that follow the file chain from its start: every file below CheckedEnd has been
  // walked and its data checksum found good, so later searches pass it by its header; ChainFile
  // is the offset of the file such a search last returned, from which a search for the next one
  // is still on the chain.
  UINT64 CheckedEnd;
  UINT64 ChainFile;
};

struct PendingFvRecord {
  EFI_GUID FvFormat;
  VOID* FvInfo;
  UINT32 FvInfoSize;
  UINT32 AuthenticationStatus;
  EFI_PEI_NOTIFY_DESCRIPTOR Notify;
};

struct SectionCacheEntry {
  VOID* Section;
  VOID* Data;
  UINT64 Size;
  UINT32 AuthenticationStatus;
};

struct GapRegion {
  UINT64 Base;
  UINT64 Size;
  UINT64 Shift;
  BOOLEAN ShiftUp;
};

struct CoreStateBlock {
  UINT64 Signature;
  EFI_PEI_SERVICES* Services;  // &Services is the services pointer every caller holds
  PpiRegistry Registry;
  UINT64 VolumeCount;
  FvRecord* VolumeTable;
  PendingFvRecord* PendingTable;
  UINT64 PendingCount;
  EFI_PEI_FILE_HANDLE* FileList;
  UINT64 PriorityCount;
  UINT64 CurrentFvIndex;
  UINT64 CurrentFileIndex;
  EFI_PEI_FILE_HANDLE CurrentFile;
  BOOLEAN PassDeferred;
  BOOLEAN PassDispatched;
  BOOLEAN KeepPassFlags;
  EFI_HOB_HANDOFF_INFO_TABLE* HobListStart;
  BOOLEAN MemoryInstalled;
  BOOLEAN MemorySwitched;
  VOID* Security2Ppi;
  EFI_PEI_SERVICES ServicesCopy;
  EFI_PEI_PPI_DESCRIPTOR* LoadFileDescriptor;
  UINT64 InstalledMemoryBase;
  UINT64 InstalledMemorySize;
  UINT64 InstalledFreeTop;
  UINT64 HeapShift;
  BOOLEAN HeapShiftUp;
  UINT64 StackShift;
  BOOLEAN StackShiftUp;
  UINT64 PagesBase;
  UINT64 PagesSize;
  UINT64 PagesShift;
  BOOLEAN PagesShiftUp;
  VOID* ReentryRoutine;
  SectionCacheEntry SectionCache[kSectionCacheSlots];
  UINT64 SectionCacheCount;
  UINT64 SectionCacheNext;
  VOID* ReadRoutineCopy;
  EFI_PEI_FILE_HANDLE* OrderScratch;
  EFI_GUID* FileNames;
  GapRegion Gaps[kGapRegions];
  // Beyond the listed fields: the hand-off record (the memory services need its stack and
  // heap sizes), and a latch that keeps a failing status-code listener from recursing.
  const EFI_SEC_PEI_HAND_OFF* HandOff;
  BOOLEAN Reporting;
  // The image entry the first entry came through; NULL when the core was not entered as an
  // image (no reload then).
  const VOID* ImageEntry;
};

inline CoreStateBlock* StateOf(EFI_PEI_SERVICES_PP Services) {
  return reinterpret_cast<CoreStateBlock*>(reinterpret_cast<UINTN>(Services) - offsetof(CoreStateBlock, Services));
}
inline EFI_PEI_SERVICES_PP ServicesOf(CoreStateBlock* State) {
  return const_cast<EFI_PEI_SERVICES_PP>(&State->Services);
}

}  // namespace core
