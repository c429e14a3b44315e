// The application-processor module: run once on the BSP after permanent memory, it sets up
// the PM timer, lays out the MP data block for the processor count of the configuration,
// wakes every AP once to count and record it (or, when an earlier run left a block, finds
// them again by APIC id) and publishes the block's address in the MP control HOB.
#include "premem/platform/apic/LocalApic.h"
#include "premem/platform/apstartup/ApStartupCode.h"
#include "premem/platform/apstartup/MpStart.h"
#include "premem/platform/mtrr/Mtrr.h"
#include "support/base/Memory.h"
#include "support/premem/PreMemLib.h"

FW_PREMEM_CALLER_ID({0x6d1c3f80, 0x2a47, 0x4e59, {0x8b, 0x1e, 0x52, 0xc9, 0x04, 0x7a, 0xd3, 0x6e}});

namespace {

constexpr UINTN TokenProcessorCount = 16;
constexpr UINTN TokenApCheckInTimeout = 17;

// The host processor could not be set up (no data block, no wake-up page).
constexpr EFI_STATUS_CODE_VALUE kProcessorsNotConfigured = 0x00010004;

MpControlBlock* MpControlBlockGet() {
  EFI_HOB_GUID_TYPE* hob = GuidHobFindFirst(&MP_CONTROL_HOB_GUID);
  if (hob == nullptr || hob->Header.HobLength < sizeof(*hob) + sizeof(UINT64)) return nullptr;
  UINT64 address = 0;
  MemCopy(&address, hob + 1, sizeof(address));
  return reinterpret_cast<MpControlBlock*>(UINTN(address));
}

EFI_STATUS Failed(EFI_STATUS Status) {
  (VOID) PeiStatusCodeReport(EFI_ERROR_CODE | EFI_ERROR_MAJOR, kProcessorsNotConfigured);
  return Status;
}

}  // namespace

EFI_STATUS ApStartupEntry() {
  PmTimerInit();
  const MpControlBlock* old = MpControlBlockGet();
  UINT32 n = old != nullptr ? old->CpuCount : PeiTokenGet32(TokenProcessorCount);
  if (n == 0) n = 1;  // no configuration: the BSP alone

  const StartupCodeMapRecord map = StartupCodeMapGet();
  MpDataLayout layout{};
  EFI_PHYSICAL_ADDRESS area = 0;
  if (MpDataLayoutGet(n, map.Size, &layout) == FALSE ||
      PeiPagesAllocate(EfiBootServicesData, UINTN(layout.Pages), &area) != EFI_SUCCESS || area == 0)
    return Failed(EFI_OUT_OF_RESOURCES);
  VOID* base = reinterpret_cast<VOID*>(UINTN(area));
  MemZero(base, UINTN(layout.Pages << 12));
  MpControlBlock* block = MpDataBlockInit(base, n, &layout, &map);

  CpuContextSave(block->ApRecords[0].SavedContext);
  for (UINT32 k = 3; k < 9; ++k) block->ApRecords[0].SavedContext[k] = 0;  // the BSP's debug registers stay its own
  ApRecordInit(block, 0, block->StackBase, 0);
  if (MtrrCapabilityPresent() != FALSE) ReadAllMtrrs(&block->Mtrrs);
  VirtualWireModeSet();

  VOID* hobs = nullptr;
  (VOID) HobListGet(&hobs);
  EFI_STATUS status = EFI_SUCCESS;
  if (old != nullptr) {
    status = MpRestart(block, old, hobs);
  } else if (n > 1) {
    status = MpFirstStartup(block, hobs, n, PeiTokenGet32(TokenApCheckInTimeout));
  } else {
    block->InitFlag = 3;
  }
  if (EFI_ERROR(status)) return Failed(status);

  const UINT64 address = UINT64(UINTN(block));
  if (GuidHobBuildWithData(&MP_CONTROL_HOB_GUID, &address, sizeof(address)) == nullptr)
    return Failed(EFI_OUT_OF_RESOURCES);
  return EFI_SUCCESS;
}

EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES**) { return ApStartupEntry(); }
