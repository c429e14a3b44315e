// The status-code ring recorder: a handler of the router that keeps the type, value and
// instance of the last 85 status codes in a GUID HOB, which reaches the driver stage with the
// HOB list. The ring is found afresh on each report, so it follows the HOB list when it moves
// to permanent memory.
#include "premem/platform/status/StatusRecords.h"
#include "support/base/Guid.h"
#include "support/base/Memory.h"
#include "support/premem/PreMemLib.h"

namespace {

EFI_STATUS EFIAPI AppendStatusCodeRecord(EFI_PEI_SERVICES_PP, EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                         UINT32 Instance, const EFI_GUID*, const EFI_STATUS_CODE_DATA*) {
  auto* ring = reinterpret_cast<StatusCodeRingHob*>(GuidHobFindFirst(&STATUS_CODE_RING_HOB_GUID));
  if (ring == nullptr || ring->Header.Header.HobLength < sizeof(StatusCodeRingHob)) return EFI_NOT_FOUND;
  // The index is kept within the records whatever the HOB holds.
  const UINT32 i = ring->NextIndex < STATUS_CODE_RING_CAPACITY ? ring->NextIndex : 0;
  ring->Records[i] = {Type, Value, Instance};
  ring->NextIndex = UINT16(i + 1);
  if (ring->NextIndex >= ring->Capacity || ring->NextIndex >= STATUS_CODE_RING_CAPACITY) {
    ring->NextIndex = 0;
    ring->WrapCount = UINT16(ring->WrapCount + 1);
  }
  return EFI_SUCCESS;
}

}  // namespace

// Without the router's PPI, or without room for the ring, the sink leaves nothing behind: a
// ring no handler fills would read as a boot that reported nothing.
EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES**) {
  EFI_PEI_RSC_HANDLER_PPI* router = nullptr;
  if (PpiLocate(0, &router) != EFI_SUCCESS) return EFI_NOT_FOUND;
  auto* ring = static_cast<StatusCodeRingHob*>(HobCreate(EFI_HOB_TYPE_GUID_EXTENSION, sizeof(StatusCodeRingHob)));
  if (ring == nullptr) return EFI_OUT_OF_RESOURCES;
  MemCopy(&ring->Header.Name, &STATUS_CODE_RING_HOB_GUID, sizeof(EFI_GUID));
  ring->WrapCount = 0;
  ring->NextIndex = 0;
  ring->Capacity = STATUS_CODE_RING_CAPACITY;
  EFI_STATUS status = router->Register(AppendStatusCodeRecord);
  if (EFI_ERROR(status)) {
    ring->Header.Header.HobType = EFI_HOB_TYPE_UNUSED;
    return status;
  }
  return EFI_SUCCESS;
}
