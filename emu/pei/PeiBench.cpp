/*
 * Emulates the PEI services for code under test, on top of one block of host memory. The
 * constructor lays out a HOB list at the bottom of the block and publishes a services table
 * through the slot in front of the IDT. Calls then enter the static functions in Services, which
 * find the bench through gBench, since the services carry no bench pointer of their own. HOBs and
 * pool grow upward from the list while pages come off the top, and the handoff HOB holds both
 * limits. PPIs and notifications are kept as pointers to the caller's descriptors, so those must
 * outlive their use here.
 */
#include "emu/pei/PeiBench.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "emu/cpu/CpuModel.h"
#include "support/formats/Hob.h"

namespace emu {

namespace {
constexpr UINTN kPage = 4096;
constexpr UINTN kGates = 256;
PeiBench* gBench = nullptr;

UINTN Addr(const void* p) { return reinterpret_cast<UINTN>(p); }
template <class T>
T* Ptr(UINTN a) {
  return reinterpret_cast<T*>(a);
}
}  // namespace

// The core's private data: the table, and the field that points to it.
struct PeiBench::CoreData {
  // A copy per core rather than a shared constant, so a change to one core's table leaves kTable
  // alone.
  EFI_PEI_SERVICES Table;
  // Modules receive the address of this field, not of the table, so the record must not move while
  // it is in use.
  const EFI_PEI_SERVICES* Field;
};

struct PeiBench::Services {
  static PeiBench& B() { return *gBench; }

  // Checks the whole list before storing anything, so a bad entry leaves the PPI database
  // unchanged. The entry with the terminate flag is still installed.
  static EFI_STATUS EFIAPI InstallPpi(EFI_PEI_SERVICES_PP, const EFI_PEI_PPI_DESCRIPTOR* List) {
    if (List == nullptr) return EFI_INVALID_PARAMETER;
    std::vector<const EFI_PEI_PPI_DESCRIPTOR*> added;
    for (const EFI_PEI_PPI_DESCRIPTOR* d = List;; ++d) {
      if ((d->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || d->Guid == nullptr) return EFI_INVALID_PARAMETER;
      added.push_back(d);
      if ((d->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) break;
    }
    for (const EFI_PEI_PPI_DESCRIPTOR* d : added) B().ppis_.push_back(d);
    // Runs after the whole list is stored, so a callback for the first PPI can already locate the
    // later ones.
    for (const EFI_PEI_PPI_DESCRIPTOR* d : added) B().RunNotifies(d);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI ReInstallPpi(EFI_PEI_SERVICES_PP, const EFI_PEI_PPI_DESCRIPTOR* Old,
                                        const EFI_PEI_PPI_DESCRIPTOR* New) {
    if (Old == nullptr || New == nullptr || (New->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0)
      return EFI_INVALID_PARAMETER;
    for (const EFI_PEI_PPI_DESCRIPTOR*& d : B().ppis_)
      if (d == Old) {
        // Replaced in place, which keeps its instance number for LocatePpi.
        d = New;
        // A callback may install PPIs and make ppis_ reallocate, which would leave d dangling.
        // Nothing touches d after this call.
        B().RunNotifies(New);
        return EFI_SUCCESS;
      }
    return EFI_NOT_FOUND;
  }

  static EFI_STATUS EFIAPI LocatePpi(EFI_PEI_SERVICES_PP, const EFI_GUID* Guid, UINTN Instance,
                                     EFI_PEI_PPI_DESCRIPTOR** Descriptor, VOID** Ppi) {
    if (Guid == nullptr || Ppi == nullptr) return EFI_INVALID_PARAMETER;
    // Instance counts down on GUID matches only, because && skips the decrement for other GUIDs.
    // With Instance 1 the first match lowers it to 0 and the second match is returned.
    for (const EFI_PEI_PPI_DESCRIPTOR* d : B().ppis_)
      if (*d->Guid == *Guid && Instance-- == 0) {
        if (Descriptor != nullptr) *Descriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR*>(d);
        *Ppi = d->Ppi;
        return EFI_SUCCESS;
      }
    return EFI_NOT_FOUND;
  }

  static EFI_STATUS EFIAPI NotifyPpi(EFI_PEI_SERVICES_PP, const EFI_PEI_NOTIFY_DESCRIPTOR* List) {
    if (List == nullptr) return EFI_INVALID_PARAMETER;
    std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR*> added;
    for (const EFI_PEI_NOTIFY_DESCRIPTOR* n = List;; ++n) {
      if ((n->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) == 0 || n->Guid == nullptr || n->Notify == nullptr)
        return EFI_INVALID_PARAMETER;
      added.push_back(n);
      if ((n->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) break;
    }
    for (const EFI_PEI_NOTIFY_DESCRIPTOR* n : added) {
      // Stored before the callbacks run. A PPI that a callback installs then reaches this entry
      // through RunNotifies, and since the copy below lacks it, it is not announced twice.
      B().notifies_.push_back(n);
      // A callback for a PPI already there runs at once.
      if ((n->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) == 0) continue;
      // Works on a copy because a callback may change ppis_ during the loop.
      std::vector<const EFI_PEI_PPI_DESCRIPTOR*> present = B().ppis_;
      for (const EFI_PEI_PPI_DESCRIPTOR* d : present)
        if (*d->Guid == *n->Guid)
          n->Notify(const_cast<EFI_PEI_SERVICES**>(B().Services()), const_cast<EFI_PEI_NOTIFY_DESCRIPTOR*>(n), d->Ppi);
    }
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI GetBootMode(EFI_PEI_SERVICES_PP, EFI_BOOT_MODE* Mode) {
    if (Mode == nullptr) return EFI_INVALID_PARAMETER;
    *Mode = B().HobList()->BootMode;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetBootMode(EFI_PEI_SERVICES_PP, EFI_BOOT_MODE Mode) {
    // The boot mode lives in the handoff HOB, so code that reads the HOB list directly sees the
    // change too.
    B().HobList()->BootMode = Mode;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI GetHobList(EFI_PEI_SERVICES_PP, VOID** List) {
    if (List == nullptr) return EFI_INVALID_PARAMETER;
    *List = B().HobList();
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI CreateHob(EFI_PEI_SERVICES_PP, UINT16 Type, UINT16 Length, VOID** Hob) {
    // The failure count is taken here and not in PeiBench::CreateHob, so HOBs made for pages and
    // pool do not use it up.
    if (B().Failing(PeiFailure::CreateHob)) return EFI_OUT_OF_RESOURCES;
    return B().CreateHob(Type, Length, Hob);
  }

  static EFI_STATUS EFIAPI AllocatePages(EFI_PEI_SERVICES_PP, EFI_MEMORY_TYPE Type, UINTN Pages,
                                         EFI_PHYSICAL_ADDRESS* Memory) {
    if (Memory == nullptr) return EFI_INVALID_PARAMETER;
    if (B().Failing(PeiFailure::Pages)) return EFI_OUT_OF_RESOURCES;
    EFI_HOB_HANDOFF_INFO_TABLE* h = B().HobList();
    // The product may wrap for a huge Pages, but the test below bounds Pages before it uses bytes.
    UINTN bytes = Pages * kPage;
    // Room for the pages and for the HOB that records them.
    if (Pages == 0 || Pages > (h->EfiFreeMemoryTop - h->EfiFreeMemoryBottom) / kPage ||
        h->EfiFreeMemoryTop - bytes - h->EfiFreeMemoryBottom < sizeof(EFI_HOB_MEMORY_ALLOCATION))
      return EFI_OUT_OF_RESOURCES;
    // The top starts page aligned and drops by whole pages, so each result is page aligned. The
    // check above kept room for the HOB, so the CreateHob call below succeeds.
    h->EfiFreeMemoryTop -= bytes;
    VOID* hob = nullptr;
    B().CreateHob(EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(EFI_HOB_MEMORY_ALLOCATION), &hob);
    auto* m = static_cast<EFI_HOB_MEMORY_ALLOCATION*>(hob);
    // CreateHob fills in just the header, and the body still holds junk from the free area.
    std::memset(&m->AllocDescriptor, 0, sizeof(m->AllocDescriptor));
    m->AllocDescriptor.MemoryBaseAddress = h->EfiFreeMemoryTop;
    m->AllocDescriptor.MemoryLength = bytes;
    m->AllocDescriptor.MemoryType = Type;
    *Memory = h->EfiFreeMemoryTop;
    return EFI_SUCCESS;
  }

  // Freed pages keep their HOB, marked free; the range is not carved again.
  static EFI_STATUS EFIAPI FreePages(EFI_PEI_SERVICES_PP, EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
    formats::HobWalk walk(B().HobList());
    while (const EFI_HOB_GENERIC_HEADER* hob = walk.Next()) {
      auto* a = formats::HobAs<EFI_HOB_MEMORY_ALLOCATION>(hob, EFI_HOB_TYPE_MEMORY_ALLOCATION);
      if (a == nullptr) continue;
      auto& d = const_cast<EFI_HOB_MEMORY_ALLOCATION*>(a)->AllocDescriptor;
      // Base and length must both match an allocation, so freeing part of one fails. Freeing the
      // same range twice gives EFI_NOT_FOUND, as it is already marked conventional.
      if (d.MemoryBaseAddress == Memory && d.MemoryLength == Pages * kPage && d.MemoryType != EfiConventionalMemory) {
        d.MemoryType = EfiConventionalMemory;
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }

  static EFI_STATUS EFIAPI AllocatePool(EFI_PEI_SERVICES_PP, UINTN Size, VOID** Buffer) {
    if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
    // With the 8-byte HOB header the limit gives 0xFFF8, the largest length CreateHob accepts, so
    // the UINT16 cast below loses nothing.
    if (Size > 0xFFF0) return EFI_OUT_OF_RESOURCES;
    if (B().Failing(PeiFailure::Pool)) return EFI_OUT_OF_RESOURCES;
    if (B().poolBudget_ == 0) return EFI_OUT_OF_RESOURCES;
    // A positive budget counts the allocations left, 0 refuses them, and a negative one means no
    // limit.
    if (B().poolBudget_ > 0) --B().poolBudget_;
    VOID* hob = nullptr;
    EFI_STATUS s = B().CreateHob(EFI_HOB_TYPE_MEMORY_POOL, UINT16(Size + sizeof(EFI_HOB_MEMORY_POOL)), &hob);
    if (s != EFI_SUCCESS) return s;
    *Buffer = static_cast<UINT8*>(hob) + sizeof(EFI_HOB_MEMORY_POOL);
    return EFI_SUCCESS;
  }

  // memmove, so overlapping ranges copy correctly.
  static VOID EFIAPI CopyMem(VOID* Destination, VOID* Source, UINTN Length) { std::memmove(Destination, Source, Length); }
  static VOID EFIAPI SetMem(VOID* Buffer, UINTN Size, UINT8 Value) { std::memset(Buffer, Value, Size); }

  static EFI_STATUS EFIAPI ReportStatusCode(EFI_PEI_SERVICES_PP, EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                            UINT32 Instance, const EFI_GUID* CallerId, const EFI_STATUS_CODE_DATA* Data) {
    // The record takes copies of the caller id, the header and the payload, because the caller's
    // buffers may be gone when a test looks at it.
    StatusCodeRecord r{Type, Value, Instance, CallerId != nullptr, {}, Data != nullptr, {}, {}};
    if (CallerId != nullptr) r.CallerId = *CallerId;
    if (Data != nullptr) {
      r.DataHeader = *Data;
      // The payload starts after HeaderSize bytes, as the header itself states, not after the size
      // of the struct.
      auto* bytes = reinterpret_cast<const UINT8*>(Data) + Data->HeaderSize;
      r.Data.assign(bytes, bytes + Data->Size);
    }
    B().statusCodes_.push_back(r);
    return B().statusCodeAnswer_;
  }

  static EFI_STATUS EFIAPI FfsGetFileInfo(EFI_PEI_FILE_HANDLE File, EFI_FV_FILE_INFO* Info) {
    if (Info == nullptr) return EFI_INVALID_PARAMETER;
    auto it = B().files_.find(File);
    if (it == B().files_.end()) return EFI_INVALID_PARAMETER;
    *Info = it->second;
    return EFI_SUCCESS;
  }

  // Everything else this bench does not serve.
  static EFI_STATUS EFIAPI FindNextVolume(EFI_PEI_SERVICES_PP, UINTN, EFI_PEI_FV_HANDLE*) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI FindNextFile(EFI_PEI_SERVICES_PP, EFI_FV_FILETYPE, const EFI_PEI_FV_HANDLE,
                                        EFI_PEI_FILE_HANDLE*) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI FindSectionData(EFI_PEI_SERVICES_PP, EFI_SECTION_TYPE, EFI_PEI_FILE_HANDLE, VOID**) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI InstallPeiMemory(EFI_PEI_SERVICES_PP, EFI_PHYSICAL_ADDRESS Base, UINT64 Length) {
    // Records the request only. The HOB list and the free range stay in the bench's own region.
    B().peiMemory_.push_back({Base, Length});
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI ResetSystem(EFI_PEI_SERVICES_PP) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI FindFileByName(const EFI_GUID*, EFI_PEI_FV_HANDLE, EFI_PEI_FILE_HANDLE*) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI GetVolumeInfo(EFI_PEI_FV_HANDLE, EFI_FV_INFO*) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI RegisterForShadow(EFI_PEI_FILE_HANDLE) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI FindSectionData3(EFI_PEI_SERVICES_PP, EFI_SECTION_TYPE, UINTN, EFI_PEI_FILE_HANDLE, VOID**,
                                            UINT32*) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI GetFileInfo2(EFI_PEI_FILE_HANDLE, EFI_FV_FILE_INFO2*) { return EFI_UNSUPPORTED; }
  // Returns to the caller, so code behind a reset request keeps running.
  static VOID EFIAPI ResetSystem2(EFI_RESET_TYPE, EFI_STATUS, UINTN, VOID*) {}

  // Filled by position, so the order must follow the fields of EFI_PEI_SERVICES. The two null
  // entries are the CpuIo and PciCfg interface pointers.
  static constexpr EFI_PEI_SERVICES kTable = {
      {PEI_SERVICES_SIGNATURE, PEI_SERVICES_REVISION, sizeof(EFI_PEI_SERVICES), 0, 0},
      InstallPpi,
      ReInstallPpi,
      LocatePpi,
      NotifyPpi,
      GetBootMode,
      SetBootMode,
      GetHobList,
      CreateHob,
      FindNextVolume,
      FindNextFile,
      FindSectionData,
      InstallPeiMemory,
      AllocatePages,
      AllocatePool,
      CopyMem,
      SetMem,
      ReportStatusCode,
      ResetSystem,
      nullptr,
      nullptr,
      FindFileByName,
      FfsGetFileInfo,
      GetVolumeInfo,
      RegisterForShadow,
      FindSectionData3,
      GetFileInfo2,
      ResetSystem2,
      FreePages,
  };
};

// The size is rounded up to whole pages, 5000 bytes becoming 8192, because aligned_alloc wants a
// multiple of the alignment. The memory comes from the C allocator and so is released with
// std::free.
PeiBench::PeiBench(size_t RegionSize, EFI_BOOT_MODE BootMode)
    : region_(nullptr, std::free), regionSize_((RegionSize + kPage - 1) / kPage * kPage) {
  assert(gBench == nullptr && "one PeiBench at a time");
  gBench = this;
  region_.reset(static_cast<UINT8*>(std::aligned_alloc(kPage, regionSize_)));
  // Free memory holds junk, so a HOB body nobody cleared shows up.
  std::memset(region_.get(), 0xA5, regionSize_);

  auto* phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(region_.get());
  phit->Header = {EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0};
  phit->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  phit->BootMode = BootMode;
  phit->EfiMemoryBottom = Addr(region_.get());
  phit->EfiMemoryTop = phit->EfiMemoryBottom + regionSize_;
  phit->EfiFreeMemoryTop = phit->EfiMemoryTop;
  // The end marker sits right behind the handoff HOB, and free memory begins right behind the
  // marker. CreateHob keeps this layout.
  phit->EfiEndOfHobList = phit->EfiMemoryBottom + sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  phit->EfiFreeMemoryBottom = phit->EfiEndOfHobList + sizeof(EFI_HOB_GENERIC_HEADER);
  *Ptr<EFI_HOB_GENERIC_HEADER>(phit->EfiEndOfHobList) = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};

  // One 8-byte slot for the services pointer, then two 8-byte words for each of the 256 gates.
  idt_.assign(1 + kGates * 2, 0);
  // Field stays null until Publish points it at the table's final address.
  cores_.push_back(std::make_unique<CoreData>(CoreData{Services::kTable, nullptr}));
  Publish();
}

PeiBench::~PeiBench() {
  // The IDT is a member, so the CPU model must stop pointing at it before it is freed.
  CpuModel::Current().SetIdtr(0, 0);
  gBench = nullptr;
}

// Makes the newest core current. On x64, PEI code finds the services pointer in the 8 bytes just
// below the IDT base, so it goes in element 0 and the base is element 1. The limit is the last
// valid byte, 256 * 16 - 1 = 4095.
void PeiBench::Publish() {
  CoreData& core = *cores_.back();
  core.Field = &core.Table;
  const EFI_PEI_SERVICES** pointer = &core.Field;
  std::memcpy(&idt_[0], &pointer, sizeof(pointer));
  CpuModel::Current().SetIdtr(Addr(&idt_[1]), UINT16(kGates * 16 - 1));
}

// Mimics the core moving its data to a new address. The copied Field still points into the old
// table until Publish corrects it. The old core stays in cores_, so pointers saved earlier remain
// readable.
void PeiBench::Migrate() {
  cores_.push_back(std::make_unique<CoreData>(*cores_.back()));
  Publish();
}

const EFI_PEI_SERVICES** PeiBench::Services() const { return &cores_.back()->Field; }
EFI_PEI_SERVICES* PeiBench::Table() const { return &cores_.back()->Table; }
EFI_HOB_HANDOFF_INFO_TABLE* PeiBench::HobList() const {
  return reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(region_.get());
}
UINTN PeiBench::FreeHobBytes() const { return HobList()->EfiFreeMemoryTop - HobList()->EfiFreeMemoryBottom; }

// As the core does it: the list start first, lengths rounded up to 8, the end HOB moved on.
EFI_STATUS PeiBench::CreateHob(UINT16 Type, UINT16 Length, VOID** Hob) {
  // The one failure that leaves the output untouched. On the later ones *Hob holds the list start,
  // so callers must go by the status and not by a null test.
  if (Hob == nullptr) return EFI_INVALID_PARAMETER;
  EFI_HOB_HANDOFF_INFO_TABLE* h = HobList();
  *Hob = h;
  // A larger length would round up to 0x10000, which no longer fits the 16-bit field.
  if (Length > 0xFFF8) return EFI_INVALID_PARAMETER;
  UINTN length = (UINTN(Length) + 7) & ~UINTN(7);
  // The end marker is already counted below EfiFreeMemoryBottom, so just the new HOB needs room.
  if (h->EfiFreeMemoryTop - h->EfiFreeMemoryBottom < length) return EFI_OUT_OF_RESOURCES;
  // The new header overwrites the old end marker, and a fresh marker is written behind the new
  // HOB.
  auto* hob = Ptr<EFI_HOB_GENERIC_HEADER>(h->EfiEndOfHobList);
  *hob = {Type, UINT16(length), 0};
  h->EfiEndOfHobList += length;
  h->EfiFreeMemoryBottom += length;
  *Ptr<EFI_HOB_GENERIC_HEADER>(h->EfiEndOfHobList) = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  *Hob = hob;
  return EFI_SUCCESS;
}

// N = 1 fails the next call of that kind, and N = 0 disarms it.
void PeiBench::FailNth(PeiFailure Kind, unsigned N) { failAt_[int(Kind)] = N; }

// Counts one call and reports whether it is the one to fail. Armed with 3, it answers false,
// false, true, and then false until it is armed again.
bool PeiBench::Failing(PeiFailure Kind) {
  unsigned& at = failAt_[int(Kind)];
  if (at == 0) return false;
  return --at == 0;
}

void PeiBench::RunNotifies(const EFI_PEI_PPI_DESCRIPTOR* Installed) {
  // Iterates over a copy because a callback may register more notifications. Those miss this
  // round, but NotifyPpi runs them itself, as the PPI is already in ppis_ by now.
  std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR*> notifies = notifies_;
  for (const EFI_PEI_NOTIFY_DESCRIPTOR* n : notifies)
    if ((n->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) != 0 && *n->Guid == *Installed->Guid)
      n->Notify(const_cast<EFI_PEI_SERVICES**>(Services()), const_cast<EFI_PEI_NOTIFY_DESCRIPTOR*>(n), Installed->Ppi);
}

}  // namespace emu
