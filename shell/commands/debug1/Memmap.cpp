// memmap: the boot services' memory map, line by line, with per-type and total sums.
#include "Debug1Strings.h"
#include "shell/commands/debug1/Debug1.h"
#include "support/base/List.h"
#include "support/uefi/ImageContext.h"
#include "support/uefi/Pool.h"

namespace {

// Reads the firmware's memory map into a pool buffer, prints a row per descriptor while adding up
// pages by type, then prints the sums. Types with a row in kTypes are summed in an array indexed
// by type number; the others go to a sorted linked list that OtherTotal fills on demand. Sums stay
// in pages until printing, when Bytes converts them. With -sfo the names, rows and summary change
// and the types beyond the table get no lines, though their pages still enter the total.
constexpr OptionTableEntry kOptions[] = {{u"-sfo", OptionSwitch}, {nullptr, OptionSwitch}};

struct TypeName {
  const CHAR16* Listing;
  const CHAR16* Standard;
  BOOLEAN Counted;  // in Total Memory
};
// Indexed by the descriptor's type number, so the rows must keep the order of EFI_MEMORY_TYPE:
// type 7, EfiConventionalMemory, is the row Available.
constexpr TypeName kTypes[] = {
    {u"Reserved", u"Reserved", FALSE},
    {u"LoaderCode", u"LoaderCode", TRUE},
    {u"LoaderData", u"LoaderData", TRUE},
    {u"BS_Code", u"BootServiceCode", TRUE},
    {u"BS_Data", u"BootServiceData", TRUE},
    {u"RT_Code", u"RuntimeCode", TRUE},
    {u"RT_Data", u"RuntimeData", TRUE},
    {u"Available", u"Available", TRUE},
    {u"Unusable", u"UnusableMemory", FALSE},
    {u"ACPI_Recl", u"ACPIReclaimMemory", TRUE},
    {u"ACPI_NVS", u"ACPIMemoryNVS", TRUE},
    {u"MMIO", u"MemoryMappedIO", FALSE},
    {u"MMIO_Port", u"MemoryMappedIOPortSpace", FALSE},
    {u"PalCode", u"PalCode", TRUE},
    {u"Persistent", u"Persistent", TRUE},
};
// The first type number without a row, 15 here. Smaller numbers index kTypes and the page sums;
// the rest go to OtherTotal.
constexpr UINT32 kKnownTypes = sizeof(kTypes) / sizeof(kTypes[0]);

struct MemmapOtherTypeTotal {
  UINT32 Type;
  UINT64 Pages;
  ListLink Link;
};

// The record of Type, inserted in type order when new; NULL when it cannot be allocated.
MemmapOtherTypeTotal* OtherTotal(ListLink* Head, UINT32 Type) {
  ListLink* where = Head->ForwardLink;
  for (; where != Head; where = where->ForwardLink) {
    auto* r = ListRecord<MemmapOtherTypeTotal>(where, offsetof(MemmapOtherTypeTotal, Link));
    if (r->Type == Type) return r;
    // The list ascends, so a greater type proves that Type is absent and marks its place. With
    // 0x70000000 and 0x80000000 listed, 0x7FFFFFFF stops at the second and goes in before it.
    if (r->Type > Type) break;
  }
  // Zeroed memory lets the caller add to Pages at once.
  auto* r = static_cast<MemmapOtherTypeTotal*>(PoolAllocateZeroed(sizeof(MemmapOtherTypeTotal)));
  if (r == nullptr) return nullptr;
  r->Type = Type;
  // If the loop found no greater type, where is the head itself, and inserting before the head of
  // a circular list appends.
  ListInsertBefore(where, &r->Link);
  return r;
}

constexpr UINT64 Bytes(UINT64 Pages) { return Pages * EFI_PAGE_SIZE; }

}  // namespace

SHELL_STATUS MemmapCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ParameterPackage* package = nullptr;
  SHELL_STATUS result = SHELL_SUCCESS;
  if (!Debug1Parse(u"memmap", kOptions, FALSE, &package, &result)) return result;
  if (ParamPositionalCount(package) > 1) {
    DEBUG1_PRINT(STR_GEN_TOO_MANY, u"memmap");
    ParameterPackageFree(package);
    return SHELL_INVALID_PARAMETER;
  }
  const BOOLEAN sfo = ParamOptionPresent(package, u"-sfo");
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  UINTN size = 0, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  UINT8* map = nullptr;
  // With size 0 and no buffer this call is expected to fail as too small and to leave the needed
  // byte count in size.
  EFI_STATUS s = bs->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version);
  if (s == EFI_BUFFER_TOO_SMALL) {
    // The allocation that follows can itself split a region and lengthen the map, so the buffer
    // gets room for some more descriptors.
    size += 1024;
    map = static_cast<UINT8*>(PoolAllocateZeroed(size));
    s = map == nullptr ? EFI_OUT_OF_RESOURCES
                       : bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map), &key,
                                          &descriptorSize, &version);
  }
  // A stride shorter than the structure would make the loop read fields of the next record, and a
  // stride of 0 would never advance.
  if (s != EFI_SUCCESS || descriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) {
    DEBUG1_PRINT(STR_MEMMAP_GET_FAILED, u"memmap");
    PoolFree(map);
    ParameterPackageFree(package);
    return SHELL_ACCESS_DENIED;
  }
  if (sfo)
    DEBUG1_PRINT(STR_GEN_SFO_HEADER, u"memmap");
  else
    DEBUG1_PRINT(STR_MEMMAP_LIST_HEAD);
  UINT64 pages[kKnownTypes] = {};
  UINT64 total = 0;
  ListLink others;
  ListInitHead(&others);
  // Steps by the firmware's descriptorSize, not sizeof, since its records may be longer than the
  // structure. A remainder shorter than one stride is not read.
  for (UINTN off = 0; off + descriptorSize <= size; off += descriptorSize) {
    const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(map + off);
    // The last byte, inclusive: 2 pages from 0x1000 end at 0x2FFF.
    const UINT64 end = d->PhysicalStart + Bytes(d->NumberOfPages) - 1;
    if (d->Type < kKnownTypes) {
      if (sfo)
        DEBUG1_PRINT(STR_MEMMAP_LIST_ITEM_SFO, kTypes[d->Type].Standard, d->PhysicalStart, end, d->NumberOfPages,
                     d->Attribute);
      else
        DEBUG1_PRINT(STR_MEMMAP_LIST_ITEM, kTypes[d->Type].Listing, d->PhysicalStart, end, d->NumberOfPages,
                     d->Attribute);
      pages[d->Type] += d->NumberOfPages;
      if (kTypes[d->Type].Counted) total += d->NumberOfPages;
    } else {
      if (!sfo) DEBUG1_PRINT(STR_MEMMAP_LIST_ITEM_OTHER, d->Type, d->PhysicalStart, end, d->NumberOfPages, d->Attribute);
      // If no record can be allocated, the type loses its own summary line but its pages still
      // count in the total.
      if (MemmapOtherTypeTotal* r = OtherTotal(&others, d->Type); r != nullptr) r->Pages += d->NumberOfPages;
      total += d->NumberOfPages;
    }
  }
  if (!sfo) {
    // The order in which the summary string takes its arguments, which is not the enum's:
    // conventional memory comes after EfiPalCode. Its 14 entries must match the loop bound and the
    // size of v.
    const UINT32 order[] = {EfiReservedMemoryType,  EfiLoaderCode,        EfiLoaderData,         EfiBootServicesCode,
                            EfiBootServicesData,    EfiRuntimeServicesCode, EfiRuntimeServicesData,
                            EfiACPIReclaimMemory,   EfiACPIMemoryNVS,     EfiMemoryMappedIO,
                            EfiMemoryMappedIOPortSpace, EfiPalCode,       EfiConventionalMemory, EfiPersistentMemory};
    UINT64 v[2 * 14];
    for (UINTN i = 0; i < 14; ++i) {
      // Even slots hold pages and odd slots bytes, so entry 3, EfiBootServicesCode, fills v[6] and
      // v[7].
      v[2 * i] = pages[order[i]];
      v[2 * i + 1] = Bytes(pages[order[i]]);
    }
    DEBUG1_PRINT(STR_MEMMAP_LIST_SUMM, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12],
                 v[13], v[14], v[15], v[16], v[17], v[18], v[19], v[20], v[21], v[22], v[23], v[24], v[25], v[26],
                 v[27]);
    for (ListLink* l = others.ForwardLink; l != &others; l = l->ForwardLink) {
      auto* r = ListRecord<MemmapOtherTypeTotal>(l, offsetof(MemmapOtherTypeTotal, Link));
      DEBUG1_PRINT(STR_MEMMAP_LIST_SUMM_OTHER, r->Type, r->Pages, Bytes(r->Pages));
    }
    // The shift gives whole mebibytes, rounded down: 0x180000 bytes print as 1.
    DEBUG1_PRINT(STR_MEMMAP_LIST_SUMM_TOTAL, Bytes(total) >> 20, Bytes(total));
  } else {
    DEBUG1_PRINT(STR_MEMMAP_LIST_SUMM_SFO, Bytes(total), Bytes(pages[EfiReservedMemoryType]),
                 Bytes(pages[EfiBootServicesCode]), Bytes(pages[EfiBootServicesData]),
                 Bytes(pages[EfiRuntimeServicesCode]), Bytes(pages[EfiRuntimeServicesData]),
                 Bytes(pages[EfiLoaderCode]), Bytes(pages[EfiLoaderData]), Bytes(pages[EfiConventionalMemory]),
                 Bytes(pages[EfiMemoryMappedIO]), Bytes(pages[EfiMemoryMappedIOPortSpace]),
                 Bytes(pages[EfiUnusableMemory]), Bytes(pages[EfiACPIReclaimMemory]), Bytes(pages[EfiACPIMemoryNVS]),
                 Bytes(pages[EfiPalCode]), Bytes(pages[EfiPersistentMemory]));
  }
  while (!ListIsEmpty(&others)) {
    ListLink* l = others.ForwardLink;
    // The link lies inside the record, so it must leave the list before the record is freed.
    ListUnlink(l);
    PoolFree(ListRecord<MemmapOtherTypeTotal>(l, offsetof(MemmapOtherTypeTotal, Link)));
  }
  PoolFree(map);
  ParameterPackageFree(package);
  return SHELL_SUCCESS;
}
