// The PPI database: one table of 64 descriptor pointers, PPIs from the bottom, notifies from
// the top, and the rules for when notify functions run.
#include "premem/core/Core.h"
#include "support/base/BaseLib.h"
#include "support/premem/PreMemLib.h"

namespace core {

namespace {

constexpr UINT32 kFlagPic = UINT32(EFI_PEI_PPI_DESCRIPTOR_PIC);
constexpr UINT32 kFlagPpi = UINT32(EFI_PEI_PPI_DESCRIPTOR_PPI);
constexpr UINT32 kFlagCallback = UINT32(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK);
constexpr UINT32 kFlagDispatch = UINT32(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH);
constexpr UINT32 kFlagLast = UINT32(EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST);

// Only the low 32 bits of a descriptor's flags carry meaning.
UINT32 FlagsOf(const VOID* Descriptor) { return UINT32(static_cast<const EFI_PEI_PPI_DESCRIPTOR*>(Descriptor)->Flags); }

// A PPI descriptor says it is one and nothing else; a GUID is required to ever match it.
BOOLEAN PpiDescriptorValid(const EFI_PEI_PPI_DESCRIPTOR* D) {
  UINT32 flags = FlagsOf(D);
  return (flags & kFlagPpi) != 0 && (flags & ~(kFlagPpi | kFlagPic | kFlagLast)) == 0 && D->Guid != nullptr;
}

BOOLEAN NotifyDescriptorValid(const EFI_PEI_NOTIFY_DESCRIPTOR* D) {
  UINT32 flags = FlagsOf(D);
  return (flags & (kFlagCallback | kFlagDispatch)) != 0 &&
         (flags & ~(kFlagCallback | kFlagDispatch | kFlagLast)) == 0 && D->Guid != nullptr && D->Notify != nullptr;
}

// Offers the PPIs in [First, End) to the notifies in slots High down to Low + 1. Slots are
// read again after every call, since notify functions may install and register more. A
// dispatch notify registered inside a callback shifts every callback notify down one slot,
// so a walk over the callback range follows that shift; otherwise the notify just called
// would be offered again and the lowest one never.
VOID OfferPpisToNotifies(CoreStateBlock* State, INTN First, INTN End, INTN High, INTN Low, BOOLEAN CallbackRange) {
  PpiRegistry& r = State->Registry;
  for (INTN n = High; n > Low; --n) {
    for (INTN p = First; p < End; ++p) {
      auto* notify = reinterpret_cast<EFI_PEI_NOTIFY_DESCRIPTOR*>(r.RegistrySlots[n]);
      EFI_PEI_PPI_DESCRIPTOR* ppi = r.RegistrySlots[p];
      if (!GuidEqual(notify->Guid, ppi->Guid)) continue;
      INTN dispatchFloor = r.DispatchFloor;
      // The result of a notify function tells the core nothing it could act on.
      (VOID) notify->Notify(const_cast<EFI_PEI_SERVICES**>(ServicesTableFromIdt()), notify, ppi->Ppi);
      if (CallbackRange && r.DispatchFloor < dispatchFloor) {
        INTN moved = dispatchFloor - r.DispatchFloor;
        n -= moved;
        Low -= moved;
      }
    }
  }
}

}  // namespace

EFI_STATUS AddPpiDescriptors(CoreStateBlock* State, const EFI_PEI_PPI_DESCRIPTOR* List, BOOLEAN Single) {
  if (List == nullptr) return EFI_INVALID_PARAMETER;
  PpiRegistry& r = State->Registry;
  INTN start = r.PpiCount;
  for (const EFI_PEI_PPI_DESCRIPTOR* d = List;; ++d) {
    // A list that does not fit, or holds something that is no PPI, is dropped whole: a
    // half-installed list would never be offered to the callback notifies.
    if (r.PpiCount == r.NotifyFloor + 1) {
      r.PpiCount = start;
      CoreReport(State, kTypeMinorError, kCodeOutOfResources);
      return EFI_OUT_OF_RESOURCES;
    }
    if (!PpiDescriptorValid(d)) {
      r.PpiCount = start;
      return EFI_INVALID_PARAMETER;
    }
    r.RegistrySlots[r.PpiCount++] = const_cast<EFI_PEI_PPI_DESCRIPTOR*>(d);
    if (Single || (FlagsOf(d) & kFlagLast) != 0) break;
  }
  OfferPpisToNotifies(State, start, r.PpiCount, r.DispatchFloor, r.NotifyFloor, TRUE);
  return EFI_SUCCESS;
}

EFI_STATUS RegisterNotifies(CoreStateBlock* State, const EFI_PEI_NOTIFY_DESCRIPTOR* List, BOOLEAN Single) {
  if (List == nullptr) return EFI_INVALID_PARAMETER;
  PpiRegistry& r = State->Registry;
  INTN start = r.NotifyFloor;
  INTN dispatchCount = 0;
  for (const EFI_PEI_NOTIFY_DESCRIPTOR* d = List;; ++d) {
    // As for PPIs, all or nothing: dispatch notifies left in the callback range would run as
    // callbacks.
    if (r.NotifyFloor == r.PpiCount - 1) {
      r.NotifyFloor = start;
      CoreReport(State, kTypeMinorError, kCodeOutOfResources);
      return EFI_OUT_OF_RESOURCES;
    }
    if (!NotifyDescriptorValid(d)) {
      r.NotifyFloor = start;
      return EFI_INVALID_PARAMETER;
    }
    r.RegistrySlots[r.NotifyFloor--] = reinterpret_cast<EFI_PEI_PPI_DESCRIPTOR*>(const_cast<EFI_PEI_NOTIFY_DESCRIPTOR*>(d));
    if ((FlagsOf(d) & kFlagDispatch) != 0) ++dispatchCount;
    if (Single || (FlagsOf(d) & kFlagLast) != 0) break;
  }
  // Move this call's dispatch notifies up, below the older ones, keeping their order.
  for (INTN s = start; dispatchCount > 0 && s > r.NotifyFloor; --s) {
    EFI_PEI_PPI_DESCRIPTOR* d = r.RegistrySlots[s];
    if ((FlagsOf(d) & kFlagDispatch) == 0) continue;
    for (INTN k = s; k < r.DispatchFloor; ++k) r.RegistrySlots[k] = r.RegistrySlots[k + 1];
    r.RegistrySlots[r.DispatchFloor--] = d;
  }
  OfferPpisToNotifies(State, 0, r.PpiCount, start - dispatchCount, r.NotifyFloor, TRUE);
  return EFI_SUCCESS;
}

VOID RunPendingNotifies(CoreStateBlock* State) {
  PpiRegistry& r = State->Registry;
  do {
    while (r.OfferedNotifyMark != r.DispatchFloor) {
      INTN floor = r.DispatchFloor;
      OfferPpisToNotifies(State, 0, r.OfferedPpiMark, r.OfferedNotifyMark, floor, FALSE);
      r.OfferedNotifyMark = floor;
    }
    while (r.OfferedPpiMark != r.PpiCount) {
      INTN count = r.PpiCount;
      OfferPpisToNotifies(State, r.OfferedPpiMark, count, kRegistrySlots - 1, r.DispatchFloor, FALSE);
      r.OfferedPpiMark = count;
    }
  } while (r.OfferedNotifyMark != r.DispatchFloor);
}

EFI_STATUS LocatePpiIn(CoreStateBlock* State, const EFI_GUID* Guid, UINTN Instance,
                       EFI_PEI_PPI_DESCRIPTOR** Descriptor, VOID** Ppi) {
  if (Guid == nullptr) return EFI_INVALID_PARAMETER;
  PpiRegistry& r = State->Registry;
  for (INTN p = 0; p < r.PpiCount; ++p) {
    EFI_PEI_PPI_DESCRIPTOR* d = r.RegistrySlots[p];
    if (!GuidEqual(d->Guid, Guid) || Instance-- != 0) continue;
    if (Descriptor != nullptr) *Descriptor = d;
    if (Ppi != nullptr) *Ppi = d->Ppi;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI InstallPpi(EFI_PEI_SERVICES_PP Services, const EFI_PEI_PPI_DESCRIPTOR* PpiList) {
  return AddPpiDescriptors(StateOf(Services), PpiList, FALSE);
}

EFI_STATUS EFIAPI ReInstallPpi(EFI_PEI_SERVICES_PP Services, const EFI_PEI_PPI_DESCRIPTOR* OldPpi,
                               const EFI_PEI_PPI_DESCRIPTOR* NewPpi) {
  if (OldPpi == nullptr || NewPpi == nullptr || !PpiDescriptorValid(NewPpi)) return EFI_INVALID_PARAMETER;
  CoreStateBlock* state = StateOf(Services);
  PpiRegistry& r = state->Registry;
  for (INTN p = 0; p < r.PpiCount; ++p) {
    if (r.RegistrySlots[p] != OldPpi) continue;
    r.RegistrySlots[p] = const_cast<EFI_PEI_PPI_DESCRIPTOR*>(NewPpi);
    // Only the callback notifies hear of it; dispatch notifies saw this slot already.
    OfferPpisToNotifies(state, p, p + 1, r.DispatchFloor, r.NotifyFloor, TRUE);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI LocatePpi(EFI_PEI_SERVICES_PP Services, const EFI_GUID* Guid, UINTN Instance,
                            EFI_PEI_PPI_DESCRIPTOR** PpiDescriptor, VOID** Ppi) {
  return LocatePpiIn(StateOf(Services), Guid, Instance, PpiDescriptor, Ppi);
}

EFI_STATUS EFIAPI NotifyPpi(EFI_PEI_SERVICES_PP Services, const EFI_PEI_NOTIFY_DESCRIPTOR* NotifyList) {
  return RegisterNotifies(StateOf(Services), NotifyList, FALSE);
}

}  // namespace core
