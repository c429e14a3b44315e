// The services table through the IDT, and the one-line service wrappers.
#include "support/base/Memory.h"
#include "support/cpu/CpuOps.h"
#include "support/premem/PreMemLib.h"
#include "support/premem/internal/Table.h"

// Finds the PEI services table afresh for each request and forwards calls to it. The 8 bytes just
// below the IDT base hold the services pointer; a base under 8 leaves no room for that slot and
// gives null instead of a wrapped address. CurrentTable turns the pointer into a tested pair, and
// the wrappers call through that pair. Nothing is cached here, so a newly loaded IDT or a replaced
// table takes effect at the next call.
const EFI_PEI_SERVICES** ServicesTableFromIdt() {
  IA32_DESCRIPTOR idtr;
  CpuIdtrRead(&idtr);
  if (idtr.Base < sizeof(UINT64)) return nullptr;
  const EFI_PEI_SERVICES** services;
  MemCopy(&services, reinterpret_cast<const VOID*>(idtr.Base - sizeof(UINT64)), sizeof(services));
  return services;
}

namespace premem {

PeiTable CurrentTable() {
  const EFI_PEI_SERVICES** services = ServicesTableFromIdt();
  // Either level can be missing: no pointer below the IDT, or a pointer to a null table. Both
  // become the empty pair, so a wrapper needs one test before it dereferences.
  if (services == nullptr || *services == nullptr) return {nullptr, nullptr};
  return {services, *services};
}

}  // namespace premem

using premem::CurrentTable;
using premem::PeiTable;

EFI_STATUS PpiInstall(const EFI_PEI_PPI_DESCRIPTOR* PpiList) {
  PeiTable t = CurrentTable();
  // EFI_NOT_READY comes from the wrapper, with no service called; otherwise the service's own
  // status passes through.
  return t ? t->InstallPpi(t.Services, PpiList) : EFI_NOT_READY;
}

EFI_STATUS PpiReinstall(const EFI_PEI_PPI_DESCRIPTOR* OldPpi, const EFI_PEI_PPI_DESCRIPTOR* NewPpi) {
  PeiTable t = CurrentTable();
  return t ? t->ReInstallPpi(t.Services, OldPpi, NewPpi) : EFI_NOT_READY;
}

EFI_STATUS PpiLocate(const EFI_GUID* Guid, UINTN Instance, EFI_PEI_PPI_DESCRIPTOR** Descriptor, VOID** Ppi) {
  PeiTable t = CurrentTable();
  if (!t) return EFI_NOT_READY;
  // Through locals, so the caller's outputs change only on success.
  EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
  VOID* ppi = nullptr;
  EFI_STATUS status = t->LocatePpi(t.Services, Guid, Instance, &descriptor, &ppi);
  // EFI_ERROR tests the top bit, so a warning status still stores the outputs.
  if (EFI_ERROR(status)) return status;
  if (Descriptor != nullptr) *Descriptor = descriptor;
  if (Ppi != nullptr) *Ppi = ppi;
  return status;
}

EFI_STATUS PpiNotify(const EFI_PEI_NOTIFY_DESCRIPTOR* NotifyList) {
  PeiTable t = CurrentTable();
  return t ? t->NotifyPpi(t.Services, NotifyList) : EFI_NOT_READY;
}

EFI_STATUS HobListGet(VOID** HobList) {
  PeiTable t = CurrentTable();
  return t ? t->GetHobList(t.Services, HobList) : EFI_NOT_READY;
}

VOID* HobCreate(UINT16 Type, UINT16 Length) {
  PeiTable t = CurrentTable();
  if (!t) return nullptr;
  // The core may store the list start in the output even when it fails: only the status counts.
  VOID* hob = nullptr;
  return t->CreateHob(t.Services, Type, Length, &hob) == EFI_SUCCESS ? hob : nullptr;
}

EFI_STATUS PeiPagesAllocate(EFI_MEMORY_TYPE MemoryType, UINTN Pages, EFI_PHYSICAL_ADDRESS* Address) {
  PeiTable t = CurrentTable();
  return t ? t->AllocatePages(t.Services, MemoryType, Pages, Address) : EFI_NOT_READY;
}

EFI_STATUS PeiPagesFree(EFI_PHYSICAL_ADDRESS Address, UINTN Pages) {
  PeiTable t = CurrentTable();
  return t ? t->FreePages(t.Services, Address, Pages) : EFI_NOT_READY;
}

EFI_STATUS PeiPoolAllocate(UINTN Size, VOID** Buffer) {
  PeiTable t = CurrentTable();
  return t ? t->AllocatePool(t.Services, Size, Buffer) : EFI_NOT_READY;
}

VOID* PeiPoolAllocate(UINTN Size) { return PeiPoolAllocateOrNull(Size); }

VOID* PeiPoolAllocateOrNull(UINTN Size) {
  VOID* buffer = nullptr;
  // This calls the two-argument overload, so it does not recurse. Anything but EFI_SUCCESS, a
  // warning included, gives null.
  return PeiPoolAllocate(Size, &buffer) == EFI_SUCCESS ? buffer : nullptr;
}

VOID* PeiPoolAllocateZeroed(UINTN Size) {
  VOID* buffer = PeiPoolAllocateOrNull(Size);
  return buffer != nullptr ? MemZero(buffer, Size) : nullptr;
}

// Source must be readable for Size bytes; it is not touched when the allocation fails.
VOID* PeiPoolDuplicate(UINTN Size, const VOID* Source) {
  VOID* buffer = PeiPoolAllocateOrNull(Size);
  return buffer != nullptr ? MemCopy(buffer, Source, Size) : nullptr;
}

EFI_STATUS FfsFileInfoGet(EFI_PEI_FILE_HANDLE FileHandle, EFI_FV_FILE_INFO* FileInfo) {
  PeiTable t = CurrentTable();
  // Unlike the other services called here, this one takes no services pointer.
  return t ? t->FfsGetFileInfo(FileHandle, FileInfo) : EFI_NOT_READY;
}
