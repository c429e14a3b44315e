// The application-processor module: run once on the BSP after permanent memory, it sets up
// the PM timer, lays out the MP data block for the processor count of the configuration,
// wakes every AP once to count and record it (or, when an earlier run left a block, finds
// them again by APIC id) and publishes the block's address in the MP control HOB. It then
// records every processor's self-test result and serves the MP services to other modules.
// Before all that it installs the exception handlers every processor shares.
#include "premem/platform/apic/LocalApic.h"
#include "premem/platform/apstartup/ApStartupCode.h"
#include "premem/platform/apstartup/ExceptionHandlers.h"
#include "premem/platform/apstartup/MpServices.h"
#include "premem/platform/apstartup/MpStart.h"
#include "premem/platform/mtrr/Mtrr.h"
#include "support/base/Memory.h"
#include "support/premem/PreMemLib.h"
#include "uefi/Ppi/SecPlatformInformation.h"

FW_PREMEM_CALLER_ID({0x6d1c3f80, 0x2a47, 0x4e59, {0x8b, 0x1e, 0x52, 0xc9, 0x04, 0x7a, 0xd3, 0x6e}});

namespace {

constexpr UINTN TokenProcessorCount = 16;
constexpr UINTN TokenApCheckInTimeout = 17;

// The host processor could not be set up (no data block, no wake-up page).
constexpr EFI_STATUS_CODE_VALUE kProcessorsNotConfigured = 0x00010004;

// The newest MP control HOB's block: an earlier run's block is only read by the next run.
MpControlBlock* MpControlBlockGet() {
  UINT64 address = 0;
  for (const VOID* h = HobFirstOfType(EFI_HOB_TYPE_GUID_EXTENSION); h != nullptr;
       h = HobNextOfType(EFI_HOB_TYPE_GUID_EXTENSION,
                         static_cast<const UINT8*>(h) + static_cast<const EFI_HOB_GENERIC_HEADER*>(h)->HobLength)) {
    const auto* g = static_cast<const EFI_HOB_GUID_TYPE*>(h);
    if (!(g->Name == MP_CONTROL_HOB_GUID) || g->Header.HobLength < sizeof(*g) + sizeof(UINT64)) continue;
    MemCopy(&address, g + 1, sizeof(address));
  }
  return reinterpret_cast<MpControlBlock*>(UINTN(address));
}

// The processor self-test failed.
constexpr EFI_STATUS_CODE_VALUE kProcessorSelfTest = 0x00011004;
// Self-test failures are reported under this caller id instead of the module's own.
constexpr EFI_GUID kBistCallerId = {0xedadeb9d, 0xddba, 0x48bd, {0x9d, 0x22, 0xc1, 0xc1, 0x69, 0xc8, 0xc5, 0xc6}};

const VOID* Hobs() {
  VOID* hobs = nullptr;
  (VOID) HobListGet(&hobs);
  return hobs;
}

// Like the other services below, it looks the block up on each call rather than keeping a pointer,
// so it follows the newest HOB. It answers EFI_NOT_READY until a block is published.
EFI_STATUS EFIAPI GetNumberOfProcessors(const EFI_PEI_SERVICES**, EFI_PEI_MP_SERVICES_PPI*, UINTN* Total,
                                        UINTN* Enabled) {
  const MpControlBlock* b = MpControlBlockGet();
  if (b == nullptr) return EFI_NOT_READY;
  return MpProcessorCount(b, Total, Enabled);
}
EFI_STATUS EFIAPI GetProcessorInfo(const EFI_PEI_SERVICES**, EFI_PEI_MP_SERVICES_PPI*, UINTN Number,
                                   EFI_PROCESSOR_INFORMATION* Info) {
  const MpControlBlock* b = MpControlBlockGet();
  if (b == nullptr) return EFI_NOT_READY;
  return MpProcessorInfo(b, Number, Info, nullptr);
}
EFI_STATUS EFIAPI StartupAllAPs(const EFI_PEI_SERVICES**, EFI_PEI_MP_SERVICES_PPI*, EFI_AP_PROCEDURE Procedure,
                                BOOLEAN SingleThread, UINTN TimeoutUs, VOID* Argument) {
  MpControlBlock* b = MpControlBlockGet();
  if (b == nullptr) return EFI_NOT_READY;
  return MpStartupAllAps(b, Hobs(), Procedure, SingleThread, TimeoutUs, Argument);
}
EFI_STATUS EFIAPI StartupThisAP(const EFI_PEI_SERVICES**, EFI_PEI_MP_SERVICES_PPI*, EFI_AP_PROCEDURE Procedure,
                                UINTN Number, UINTN TimeoutUs, VOID* Argument) {
  MpControlBlock* b = MpControlBlockGet();
  if (b == nullptr) return EFI_NOT_READY;
  return MpStartupThisAp(b, Hobs(), Procedure, Number, TimeoutUs, Argument);
}
EFI_STATUS EFIAPI SwitchBSP(const EFI_PEI_SERVICES**, EFI_PEI_MP_SERVICES_PPI*, UINTN Number, BOOLEAN EnableOld) {
  MpControlBlock* b = MpControlBlockGet();
  if (b == nullptr) return EFI_NOT_READY;
  return MpSwitchBsp(b, Hobs(), Number, EnableOld);
}
EFI_STATUS EFIAPI EnableDisableAP(const EFI_PEI_SERVICES**, EFI_PEI_MP_SERVICES_PPI*, UINTN Number, BOOLEAN Enable,
                                  UINT32* HealthFlag) {
  MpControlBlock* b = MpControlBlockGet();
  if (b == nullptr) return EFI_NOT_READY;
  return MpEnableDisableAp(b, Hobs(), Number, Enable, HealthFlag);
}
EFI_STATUS EFIAPI WhoAmI(const EFI_PEI_SERVICES**, EFI_PEI_MP_SERVICES_PPI*, UINTN* Number) {
  const MpControlBlock* b = MpControlBlockGet();
  if (b == nullptr) return EFI_NOT_READY;
  return MpWhoAmI(b, Number);
}

// The initialiser is positional, so the order must match the members of the PPI structure.
EFI_PEI_MP_SERVICES_PPI gMpServices = {GetNumberOfProcessors, GetProcessorInfo, StartupAllAPs, StartupThisAP,
                                       SwitchBSP,             EnableDisableAP,  WhoAmI};
// The terminate flag marks the last entry of a descriptor list; without it PpiInstall would read
// on past this single descriptor.
const EFI_PEI_PPI_DESCRIPTOR gMpServicesDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, const_cast<EFI_GUID*>(&EFI_PEI_MP_SERVICES_PPI_GUID), &gMpServices};

// Copies the self-test record this module published; size 0 and success when there is none.
EFI_STATUS EFIAPI PlatformInformation2(const EFI_PEI_SERVICES**, UINT64* Size,
                                       EFI_SEC_PLATFORM_INFORMATION_RECORD2* Record) {
  if (Size == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_HOB_GUID_TYPE* hob = GuidHobFindFirst(&EFI_SEC_PLATFORM_INFORMATION2_GUID);
  if (hob == nullptr) {
    *Size = 0;
    return EFI_SUCCESS;
  }
  const UINT64 payload = hob->Header.HobLength - sizeof(*hob);
  const UINT64 room = *Size;
  *Size = payload;
  if (payload > room) return EFI_BUFFER_TOO_SMALL;
  if (Record == nullptr) return EFI_INVALID_PARAMETER;
  MemCopy(Record, hob + 1, UINTN(payload));
  return EFI_SUCCESS;
}

EFI_SEC_PLATFORM_INFORMATION2_PPI gSecPlatformInformation2 = {PlatformInformation2};
const EFI_PEI_PPI_DESCRIPTOR gSecPlatformInformation2Descriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, const_cast<EFI_GUID*>(&EFI_SEC_PLATFORM_INFORMATION2_GUID),
    &gSecPlatformInformation2};

// One SEC record by the size probe: size 0 must answer EFI_BUFFER_TOO_SMALL, the second call
// must succeed. EFI_NOT_FOUND without the PPI; every other outcome EFI_DEVICE_ERROR.
EFI_STATUS SecPlatformInfoRead(BOOLEAN Two, EFI_PEI_PPI_DESCRIPTOR** Descriptor, VOID** Record, UINT64* Size) {
  VOID* ppi = nullptr;
  const EFI_STATUS found =
      PpiLocate(Two != FALSE ? &EFI_SEC_PLATFORM_INFORMATION2_GUID : &EFI_SEC_PLATFORM_INFORMATION_GUID, 0,
                Descriptor, &ppi);
  if (found == EFI_NOT_FOUND) return EFI_NOT_FOUND;
  if (EFI_ERROR(found) || ppi == nullptr) return EFI_DEVICE_ERROR;
  const EFI_PEI_SERVICES** services = ServicesTableFromIdt();
  auto call = [&](UINT64* S, VOID* R) {
    return Two != FALSE ? static_cast<EFI_SEC_PLATFORM_INFORMATION2_PPI*>(ppi)->PlatformInformation2(
                              services, S, static_cast<EFI_SEC_PLATFORM_INFORMATION_RECORD2*>(R))
                        : static_cast<EFI_SEC_PLATFORM_INFORMATION_PPI*>(ppi)->PlatformInformation(
                              services, S, static_cast<EFI_SEC_PLATFORM_INFORMATION_RECORD*>(R));
  };
  UINT64 size = 0;
  if (call(&size, nullptr) != EFI_BUFFER_TOO_SMALL || size == 0 || size > GUID_HOB_DATA_MAX) return EFI_DEVICE_ERROR;
  VOID* buffer = PeiPoolAllocateOrNull(UINTN(size));
  if (buffer == nullptr) return EFI_DEVICE_ERROR;
  UINT64 given = size;
  // The record may come out smaller than the probe said, and then the smaller size is returned; a
  // size above the buffer's is an error.
  if (call(&given, buffer) != EFI_SUCCESS || given > size) return EFI_DEVICE_ERROR;
  *Record = buffer;
  *Size = given;
  return EFI_SUCCESS;
}

// The self-test record of every processor as a GUID HOB, then the two PPIs this module serves.
EFI_STATUS ServicesPublish(const MpControlBlock* Block) {
  const UINT32 n = Block->CpuCount;
  const UINTN size = BistRecordSize(n);
  // HobLength is a 16-bit field, so a record for too many processors cannot be published as one
  // HOB.
  if (size > GUID_HOB_DATA_MAX) return EFI_OUT_OF_RESOURCES;
  VOID* record = PeiPoolAllocateOrNull(size);
  if (record == nullptr) return EFI_OUT_OF_RESOURCES;

  EFI_PEI_PPI_DESCRIPTOR* secDescriptor = nullptr;
  VOID* source = nullptr;
  UINT64 sourceSize = 0;
  BOOLEAN two = TRUE;
  if (SecPlatformInfoRead(TRUE, &secDescriptor, &source, &sourceSize) != EFI_SUCCESS) {
    two = FALSE;
    source = nullptr;
    VOID* one = nullptr;
    UINT64 oneSize = 0;
    if (SecPlatformInfoRead(FALSE, nullptr, &one, &oneSize) == EFI_SUCCESS &&
        oneSize >= sizeof(EFI_SEC_PLATFORM_INFORMATION_RECORD)) {
      // The boot processor's health as a one-entry version-2 record.
      static_assert(BistRecordSize(0) == BIST_HEADER_SIZE + BIST_ENTRY_SIZE);
      UINT8 single[BistRecordSize(0)] = {};
      BistEntry entry{};
      // The version-1 record is taken as that of the processor running this code, so its initial
      // APIC id fills in the location.
      entry.CpuLocation = InitialApicIdGet();
      MemCopy(&entry.Health, one, sizeof(entry.Health));
      const UINT32 count = 1;
      MemCopy(single, &count, sizeof(count));
      MemCopy(single + BIST_HEADER_SIZE, &entry, sizeof(entry));
      // The array goes out of scope with this block while source is read after it, so the entry is
      // copied to the pool. If the copy fails, the merge goes on with a null source and size 0.
      source = PeiPoolDuplicate(sizeof(single), single);
      sourceSize = source != nullptr ? sizeof(single) : 0;
    }
  }
  const UINT32 described = BistRecordMerge(Block, source, UINTN(sourceSize), record);
  // A failed self-test is only reported: the loop goes on and the entry stays in the published
  // record.
  for (UINT32 i = 0; i < n; ++i) {
    BistEntry entry{};
    MemCopy(&entry, static_cast<const UINT8*>(record) + BIST_HEADER_SIZE + i * BIST_ENTRY_SIZE, sizeof(entry));
    if (entry.Health != 0)
      (VOID) PeiStatusCodeReportEx(EFI_ERROR_CODE | EFI_ERROR_MAJOR, kProcessorSelfTest, &kBistCallerId, nullptr);
  }
  if (GuidHobBuildWithData(&EFI_SEC_PLATFORM_INFORMATION2_GUID, record, size) == nullptr) return EFI_OUT_OF_RESOURCES;

  // When a version-2 record was read but described is below n, the SEC descriptor is replaced, so
  // that later lookups reach the merged record. In the other cases this PPI is installed as a new
  // one and secDescriptor, which may be null, is not used.
  EFI_STATUS status = two != FALSE && source != nullptr && described < n
                          ? PpiReinstall(secDescriptor, &gSecPlatformInformation2Descriptor)
                          : PpiInstall(&gSecPlatformInformation2Descriptor);
  if (EFI_ERROR(status)) return status;
  status = PpiInstall(&gMpServicesDescriptor);
  return status;
}

EFI_STATUS Failed(EFI_STATUS Status) {
  (VOID) PeiStatusCodeReport(EFI_ERROR_CODE | EFI_ERROR_MAJOR, kProcessorsNotConfigured);
  return Status;
}

}  // namespace

// The order matters: the timer and the exception handlers come before any AP is woken, and the
// block's HOB is built only after start-up succeeds, so a failed start-up does not leave its block
// as the newest one. Failures up to that point are reported through Failed.
EFI_STATUS ApStartupEntry() {
  PmTimerInit();
  ExceptionHandlersInit();
  // Read before this run builds its own HOB, since the lookup would then return the new block. An
  // earlier block's processor count wins over the configured one.
  const MpControlBlock* old = MpControlBlockGet();
  UINT32 n = old != nullptr ? old->CpuCount : PeiTokenGet32(TokenProcessorCount);
  if (n == 0) n = 1;  // no configuration: the BSP alone

  // The layout depends on the size of the start-up code as well as on n, so the map is needed
  // first.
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
  // The MTRR registers exist only with this capability, and reading them without it would fault.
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
    // With the BSP alone there is no wake-up to run, so the flag is set here directly.
    block->InitFlag = 3;
  }
  if (EFI_ERROR(status)) return Failed(status);

  const UINT64 address = UINT64(UINTN(block));
  if (GuidHobBuildWithData(&MP_CONTROL_HOB_GUID, &address, sizeof(address)) == nullptr)
    return Failed(EFI_OUT_OF_RESOURCES);
  return ServicesPublish(block);
}

// Both arguments go unused: where the services table is needed, the code gets it from
// ServicesTableFromIdt.
EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES**) { return ApStartupEntry(); }
