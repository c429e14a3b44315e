// Status-code reports through the driver-stage status-code protocol.
#include "support/base/Memory.h"
#include "support/uefi/UefiLib.h"
#include "support/uefi/internal/Caches.h"

namespace {

// The kind is the type's low byte; error types carry their severity in the top byte.
bool ReportedKind(EFI_STATUS_CODE_TYPE Type) {
  switch (Type & EFI_STATUS_CODE_TYPE_MASK) {
    case EFI_PROGRESS_CODE:
    case EFI_ERROR_CODE:
    case EFI_DEBUG_CODE:
      return StatusCodeReportingEnabled() != FALSE;
    default:
      return false;
  }
}

// Found on first use; a failed lookup is tried again on the next report.
EFI_STATUS_CODE_PROTOCOL* StatusCodeProtocol() {
  if (gUefiLibCaches.StatusCode == nullptr) gUefiLibCaches.StatusCode = ProtocolFind<EFI_STATUS_CODE_PROTOCOL>();
  return gUefiLibCaches.StatusCode;
}

constexpr UINTN kHeaderSize = sizeof(EFI_STATUS_CODE_DATA);
constexpr UINTN kStackRecordSize = 512;

}  // namespace

BOOLEAN StatusCodeReportingEnabled() { return TRUE; }

EFI_STATUS StatusCodeReport(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value) {
  if (!ReportedKind(Type)) return EFI_UNSUPPORTED;
  EFI_STATUS_CODE_PROTOCOL* protocol = StatusCodeProtocol();
  if (protocol == nullptr) return EFI_UNSUPPORTED;
  return protocol->ReportStatusCode(Type, Value, 0, gImage.FileGuid, nullptr);
}

EFI_STATUS StatusCodeReportEx(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                              const EFI_GUID* CallerId, const EFI_GUID* DataType, const VOID* Data, UINTN DataSize) {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  if (bs == nullptr || bs->AllocatePool == nullptr || bs->FreePool == nullptr) return EFI_UNSUPPORTED;
  if (Data == nullptr && DataSize != 0) return EFI_INVALID_PARAMETER;
  // The header's Size field is 16 bits wide.
  if (DataSize > 0xFFFF) return EFI_INVALID_PARAMETER;

  // Pool may only be used up to TPL_NOTIFY; learn the current level by raising to the top.
  EFI_TPL current = bs->RaiseTPL(TPL_HIGH_LEVEL);
  bs->RestoreTPL(current);

  UINT64 stackRecord[kStackRecordSize / sizeof(UINT64)];
  VOID* pool = current <= TPL_NOTIFY ? PoolAllocate(kHeaderSize + DataSize) : nullptr;
  VOID* record = pool;
  if (record == nullptr) {
    if (DataSize > kStackRecordSize - kHeaderSize) return EFI_OUT_OF_RESOURCES;
    record = stackRecord;
  }

  auto* header = static_cast<EFI_STATUS_CODE_DATA*>(record);
  header->HeaderSize = UINT16(kHeaderSize);
  header->Size = UINT16(DataSize);
  header->Type = DataType != nullptr ? *DataType : VARIABLE_WRITE_FAILURE_DATA_GUID;
  MemCopy(static_cast<UINT8*>(record) + kHeaderSize, Data, DataSize);

  EFI_STATUS status = EFI_UNSUPPORTED;
  if (ReportedKind(Type)) {
    EFI_STATUS_CODE_PROTOCOL* protocol = StatusCodeProtocol();
    if (protocol != nullptr)
      status = protocol->ReportStatusCode(Type, Value, Instance, CallerId != nullptr ? CallerId : gImage.FileGuid,
                                          header);
  }
  PoolFree(pool);
  return status;
}
