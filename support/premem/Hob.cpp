// The HOB walk and the HOB builders.
#include "support/base/Guid.h"
#include "support/base/Memory.h"
#include "support/formats/Hob.h"
#include "support/premem/PreMemLib.h"

// A length too short to step over the header would never reach the end: the walk stops there,
// though that HOB itself is still found by its type.
VOID* HobNextOfType(UINT16 Type, const VOID* Position) {
  if (Position == nullptr) return nullptr;
  formats::HobWalk walk(Position);
  while (const EFI_HOB_GENERIC_HEADER* hob = walk.Next())
    if (hob->HobType == Type) return const_cast<EFI_HOB_GENERIC_HEADER*>(hob);
  auto* last = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(static_cast<const UINT8*>(Position) + walk.Walked());
  return !walk.Ended() && last->HobType == Type ? const_cast<EFI_HOB_GENERIC_HEADER*>(last) : nullptr;
}

VOID* HobFirstOfType(UINT16 Type) {
  VOID* list = nullptr;
  if (HobListGet(&list) != EFI_SUCCESS) return nullptr;
  return HobNextOfType(Type, list);
}

// Only a HOB long enough to hold a name has one.
EFI_HOB_GUID_TYPE* GuidHobFindFirst(const EFI_GUID* Guid) {
  VOID* list = nullptr;
  if (HobListGet(&list) != EFI_SUCCESS) return nullptr;
  return const_cast<EFI_HOB_GUID_TYPE*>(formats::FindGuidHob(list, *Guid));
}

EFI_HOB_GUID_TYPE* FindResumeContextHob() { return GuidHobFindFirst(&RESUME_CONTEXT_POINTER_GUID); }

VOID* GuidHobBuild(const EFI_GUID* Guid, UINTN DataSize) {
  if (DataSize > GUID_HOB_DATA_MAX) return nullptr;
  // HOB lengths are multiples of 8; the limit above keeps the rounded length in 16 bits.
  UINTN length = (sizeof(EFI_HOB_GUID_TYPE) + DataSize + 7) & ~UINTN(7);
  auto* hob = static_cast<EFI_HOB_GUID_TYPE*>(HobCreate(EFI_HOB_TYPE_GUID_EXTENSION, UINT16(length)));
  if (hob == nullptr) return nullptr;
  MemCopy(&hob->Name, Guid, sizeof(EFI_GUID));
  return hob + 1;
}

VOID* GuidHobBuildWithData(const EFI_GUID* Guid, const VOID* Data, UINTN DataSize) {
  VOID* data = GuidHobBuild(Guid, DataSize);
  return data != nullptr ? MemCopy(data, Data, DataSize) : nullptr;
}

EFI_HOB_MEMORY_ALLOCATION* MemoryAllocationHobBuild(EFI_PHYSICAL_ADDRESS Base, UINT64 Length,
                                                    EFI_MEMORY_TYPE MemoryType) {
  auto* hob = static_cast<EFI_HOB_MEMORY_ALLOCATION*>(
      HobCreate(EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(EFI_HOB_MEMORY_ALLOCATION)));
  if (hob == nullptr) return nullptr;
  EFI_HOB_MEMORY_ALLOCATION_HEADER& d = hob->AllocDescriptor;
  MemZero(&d, sizeof(d));
  d.MemoryBaseAddress = Base;
  d.MemoryLength = Length;
  d.MemoryType = MemoryType;
  return hob;
}

EFI_HOB_RESOURCE_DESCRIPTOR* ResourceDescriptorHobBuild(EFI_RESOURCE_TYPE ResourceType,
                                                        EFI_RESOURCE_ATTRIBUTE_TYPE Attributes,
                                                        EFI_PHYSICAL_ADDRESS Start, UINT64 Length) {
  auto* hob = static_cast<EFI_HOB_RESOURCE_DESCRIPTOR*>(
      HobCreate(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR)));
  if (hob == nullptr) return nullptr;
  MemZero(&hob->Owner, sizeof(hob->Owner));
  hob->ResourceType = ResourceType;
  hob->ResourceAttribute = Attributes;
  hob->PhysicalStart = Start;
  hob->ResourceLength = Length;
  return hob;
}
