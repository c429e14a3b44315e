// Protocols, configuration tables, the HOB list, configuration tokens, locks and events.
#include "support/base/Guid.h"
#include "support/uefi/UefiLib.h"
#include "support/uefi/internal/Caches.h"
#include "uefi/Guid/HobList.h"

// With no registration key, LocateProtocol gives the first instance found, whichever handle
// carries it.
VOID* ProtocolFind(const EFI_GUID* Protocol) {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  if (Protocol == nullptr || bs == nullptr) return nullptr;
  VOID* interface = nullptr;
  if (EFI_ERROR(bs->LocateProtocol(Protocol, nullptr, &interface))) return nullptr;
  return interface;
}

EFI_STATUS SystemConfigTableFind(const EFI_GUID* Guid, VOID** Table) {
  if (Guid == nullptr || Table == nullptr) return EFI_INVALID_PARAMETER;
  *Table = nullptr;
  const EFI_SYSTEM_TABLE* st = gImage.SystemTable;
  if (st == nullptr || st->ConfigurationTable == nullptr) return EFI_NOT_FOUND;
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    // The first entry with a matching GUID wins; later duplicates are not looked at.
    if (GuidEqual(&st->ConfigurationTable[i].VendorGuid, Guid)) {
      *Table = st->ConfigurationTable[i].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

VOID* HobListPointer() {
  // Only a found list is remembered, until UefiImageInit clears the caches. After a miss the table
  // is searched again on the next call.
  if (gUefiLibCaches.HobList == nullptr) {
    VOID* list = nullptr;
    if (!EFI_ERROR(SystemConfigTableFind(&EFI_HOB_LIST_GUID, &list))) gUefiLibCaches.HobList = list;
  }
  return gUefiLibCaches.HobList;
}

// The configuration-database service may start after this image, so an absent protocol is
// looked for again on the next call instead of being remembered as absent.
PCD_TOKEN_PROTOCOL* PcdInterfaceCached() {
  if (gUefiLibCaches.Pcd == nullptr) gUefiLibCaches.Pcd = ProtocolFind<PCD_TOKEN_PROTOCOL>();
  return gUefiLibCaches.Pcd;
}

// An absent service reads as 0, which a caller cannot tell from a stored 0; TokenSet32 reports
// that case as EFI_NOT_FOUND.
UINT16 TokenGet16(UINTN TokenNumber) {
  PCD_TOKEN_PROTOCOL* pcd = PcdInterfaceCached();
  return pcd != nullptr ? pcd->Get16ByNumber(TokenNumber) : 0;
}

UINT32 TokenGet32(UINTN TokenNumber) {
  PCD_TOKEN_PROTOCOL* pcd = PcdInterfaceCached();
  return pcd != nullptr ? pcd->Get32ByNumber(TokenNumber) : 0;
}

EFI_STATUS TokenSet32(UINTN TokenNumber, UINT32 Value) {
  PCD_TOKEN_PROTOCOL* pcd = PcdInterfaceCached();
  if (pcd == nullptr) return EFI_NOT_FOUND;
  return pcd->Set32ByNumber(TokenNumber, Value);
}

BOOLEAN DebugPathsActive() { return TRUE; }

EFI_STATUS LockAcquire(TplLock* Lock) {
  if (Lock == nullptr || gImage.BootServices == nullptr) return EFI_INVALID_PARAMETER;
  // There is no waiting: a second acquire, even by the holder, is refused before the task priority
  // is touched.
  if (Lock->State == TplLockAcquired) return EFI_ACCESS_DENIED;
  // RaiseTPL returns the level it replaces, kept for LockRelease. Taken at TPL_APPLICATION (4)
  // with Tpl TPL_NOTIFY (16), OwnerTpl becomes 4.
  Lock->OwnerTpl = gImage.BootServices->RaiseTPL(Lock->Tpl);
  Lock->State = TplLockAcquired;
  return EFI_SUCCESS;
}

EFI_STATUS LockRelease(TplLock* Lock) {
  if (Lock == nullptr || gImage.BootServices == nullptr) return EFI_INVALID_PARAMETER;
  if (Lock->State != TplLockAcquired) return EFI_NOT_STARTED;
  // The state changes before the priority drops, because RestoreTPL can run pending notifications
  // at once and one of them may want this lock.
  Lock->State = TplLockReleased;
  gImage.BootServices->RestoreTPL(Lock->OwnerTpl);
  return EFI_SUCCESS;
}

// Notify can run before this returns, when the caller is below Tpl, so Context must be ready
// beforehand. That first run comes from the signal and not from an installation, so Notify must
// cope with finding no interface. The caller owns the returned event.
EFI_EVENT ProtocolNotifyEventCreate(const EFI_GUID* Protocol, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, VOID* Context,
                                    VOID** Registration) {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  if (Protocol == nullptr || Notify == nullptr || Registration == nullptr || bs == nullptr) return nullptr;
  EFI_EVENT event = nullptr;
  if (EFI_ERROR(bs->CreateEvent(EVT_NOTIFY_SIGNAL, Tpl, Notify, Context, &event))) return nullptr;
  // Registration is filled in here, before the signal below, so that first run can already use it.
  if (EFI_ERROR(bs->RegisterProtocolNotify(Protocol, event, Registration))) {
    (void)bs->CloseEvent(event);  // nothing registered; the event is of no use
    return nullptr;
  }
  // Once now, so the routine also handles interfaces installed before the registration.
  (void)bs->SignalEvent(event);
  return event;
}
