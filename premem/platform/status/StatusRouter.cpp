// The status-code router: serves EFI_PEI_STATUS_CODE_PPI, to which the core forwards every
// report, and EFI_PEI_RSC_HANDLER_PPI, with which modules register handlers; each report goes
// to every registered handler. The handlers live in tables of 64 in GUID HOBs, found afresh on
// each call, so the module keeps no state of its own and its tables follow the HOB list when
// it moves to permanent memory.
//
// A handler must not report status codes itself: the report would come back to it.
#include "premem/platform/status/StatusRecords.h"
#include "support/base/Guid.h"
#include "support/base/Memory.h"
#include "support/premem/PreMemLib.h"
#include "uefi/Ppi/StatusCode.h"

namespace {

constexpr UINTN kPpiFlags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;

// The table HOB at or after Position (a HOB of the list), NULL after the last.
EFI_HOB_GUID_TYPE* TableHobFrom(const VOID* Position) {
  for (auto* hob = static_cast<EFI_HOB_GUID_TYPE*>(HobNextOfType(EFI_HOB_TYPE_GUID_EXTENSION, Position)); hob != nullptr;
       hob = static_cast<EFI_HOB_GUID_TYPE*>(HobNextOfType(
           EFI_HOB_TYPE_GUID_EXTENSION, reinterpret_cast<const UINT8*>(hob) + hob->Header.HobLength))) {
    if (hob->Header.HobLength >= STATUS_HANDLER_TABLE_HOB_LENGTH && GuidEqual(&hob->Name, &STATUS_HANDLER_TABLE_HOB_GUID))
      return hob;
    if (hob->Header.HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) return nullptr;
  }
  return nullptr;
}

// Walks the tables in HOB-list order.
class Tables {
 public:
  Tables() {
    VOID* list = nullptr;
    if (HobListGet(&list) == EFI_SUCCESS) hob_ = TableHobFrom(list);
  }
  StatusHandlerTable* Next() {
    if (hob_ == nullptr) return nullptr;
    auto* table = reinterpret_cast<StatusHandlerTable*>(hob_ + 1);
    hob_ = TableHobFrom(reinterpret_cast<const UINT8*>(hob_) + hob_->Header.HobLength);
    return table;
  }

 private:
  EFI_HOB_GUID_TYPE* hob_ = nullptr;
};

// Slots in use of a table; a Count beyond the table never makes a read past it.
UINTN UsedSlots(const StatusHandlerTable* Table) {
  return Table->Count < STATUS_HANDLER_TABLE_SLOTS ? UINTN(Table->Count) : STATUS_HANDLER_TABLE_SLOTS;
}

StatusHandlerTable* StatusHandlerTableAdd() {
  auto* hob = static_cast<EFI_HOB_GUID_TYPE*>(HobCreate(EFI_HOB_TYPE_GUID_EXTENSION, STATUS_HANDLER_TABLE_HOB_LENGTH));
  if (hob == nullptr) return nullptr;
  MemCopy(&hob->Name, &STATUS_HANDLER_TABLE_HOB_GUID, sizeof(EFI_GUID));
  auto* table = reinterpret_cast<StatusHandlerTable*>(hob + 1);
  MemZero(table, sizeof(*table));
  return table;
}

EFI_STATUS EFIAPI RouteStatusCode(EFI_PEI_SERVICES_PP PeiServices, EFI_STATUS_CODE_TYPE Type,
                                  EFI_STATUS_CODE_VALUE Value, UINT32 Instance, const EFI_GUID* CallerId,
                                  const EFI_STATUS_CODE_DATA* Data) {
  Tables tables;
  while (StatusHandlerTable* table = tables.Next())
    for (UINTN i = 0; i < UsedSlots(table); ++i)
      if (table->Handlers[i] != nullptr) table->Handlers[i](PeiServices, Type, Value, Instance, CallerId, Data);
  return EFI_SUCCESS;
}

// The append position of the first table with room is taken before any freed slot, so a
// freed slot is reused only once every table has reached its 64th.
EFI_STATUS EFIAPI Register(EFI_PEI_RSC_HANDLER_CALLBACK Callback) {
  if (Callback == nullptr) return EFI_INVALID_PARAMETER;
  StatusHandlerTable* chosen = nullptr;
  UINTN index = 0;
  Tables tables;
  while (StatusHandlerTable* table = tables.Next()) {
    if (chosen == nullptr && table->Count < STATUS_HANDLER_TABLE_SLOTS) {
      chosen = table;
      index = UINTN(table->Count);
    }
    for (UINTN i = 0; i < UsedSlots(table); ++i) {
      if (table->Handlers[i] == Callback) return EFI_ALREADY_STARTED;
      if (chosen == nullptr && table->Handlers[i] == nullptr) {
        chosen = table;
        index = i;
      }
    }
  }
  if (chosen == nullptr) {
    chosen = StatusHandlerTableAdd();
    if (chosen == nullptr) return EFI_OUT_OF_RESOURCES;
    index = 0;
  }
  chosen->Handlers[index] = Callback;
  if (index == chosen->Count) ++chosen->Count;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Unregister(EFI_PEI_RSC_HANDLER_CALLBACK Callback) {
  if (Callback == nullptr) return EFI_INVALID_PARAMETER;
  Tables tables;
  while (StatusHandlerTable* table = tables.Next())
    for (UINTN i = 0; i < UsedSlots(table); ++i)
      if (table->Handlers[i] == Callback) {
        table->Handlers[i] = nullptr;
        return EFI_SUCCESS;
      }
  return EFI_NOT_FOUND;
}

const EFI_PEI_RSC_HANDLER_PPI kRscHandlerPpi = {Register, Unregister};
const EFI_PEI_PROGRESS_CODE_PPI kStatusCodePpi = {RouteStatusCode};
const EFI_PEI_PPI_DESCRIPTOR kRscHandlerDescriptor = {kPpiFlags, const_cast<EFI_GUID*>(&EFI_PEI_RSC_HANDLER_PPI_GUID),
                                                      const_cast<EFI_PEI_RSC_HANDLER_PPI*>(&kRscHandlerPpi)};
const EFI_PEI_PPI_DESCRIPTOR kStatusCodeDescriptor = {kPpiFlags, const_cast<EFI_GUID*>(&EFI_PEI_STATUS_CODE_PPI_GUID),
                                                      const_cast<EFI_PEI_PROGRESS_CODE_PPI*>(&kStatusCodePpi)};

}  // namespace

// Without its first table the router installs nothing: a handler PPI that can store no
// handler would take every code in silence.
EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES**) {
  if (StatusHandlerTableAdd() == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS status = PpiInstall(&kRscHandlerDescriptor);
  if (EFI_ERROR(status)) return status;
  EFI_PEI_PPI_DESCRIPTOR* earlier = nullptr;
  if (PpiLocate(&EFI_PEI_STATUS_CODE_PPI_GUID, 0, &earlier, nullptr) == EFI_SUCCESS && earlier != nullptr)
    return PpiReinstall(earlier, &kStatusCodeDescriptor);
  return PpiInstall(&kStatusCodeDescriptor);
}
