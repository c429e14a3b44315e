// The section search: section streams walked through the shared section walker, and
// encapsulations (compressed and GUID-defined sections) opened by the PPIs that serve them or in
// place, with what was opened kept in a small cache.
#include "premem/core/VolumeWalk.h"

#include "support/base/BaseLib.h"
#include "support/formats/Hob.h"
#include "uefi/Pi/Section.h"
#include "uefi/Ppi/Decompress.h"
#include "uefi/Ppi/GuidedSectionExtraction.h"

namespace core {

namespace {

constexpr UINT32 kAuthNotTested = EFI_AUTH_STATUS_NOT_TESTED;

template <class T>
T Read(const UINT8* p) {
  T v;
  MemCopy(&v, p, sizeof(v));
  return v;
}

const EFI_HOB_GUID_TYPE* GuidHobIn(const CoreStateBlock* State, const EFI_GUID& Name) {
  return formats::FindGuidHob(State->HobListStart, Name);
}

// Opens an encapsulation: the extracted bytes and their status, or FALSE to pass it over.
BOOLEAN OpenEncapsulation(SectionSearch& S, const UINT8* Section, UINT64 SectionSize, UINT64 HeaderSize,
                          VOID** Out, UINT64* OutSize, UINT32* Status, BOOLEAN* Corrupt) {
  CoreStateBlock* state = S.State;
  EFI_PEI_SERVICES_PP services = ServicesOf(state);
  *Status = 0;
  formats::FvSectionView view;
  formats::FvSectionOpen(formats::ByteView(Section, SectionSize), &view);
  if (view.Type == EFI_SECTION_GUID_DEFINED) {
    formats::FvGuidDefined fields;
    if (!formats::FvGuidDefinedOf(view, &fields)) {
      *Corrupt = TRUE;
      return FALSE;
    }
    EFI_GUID guid = fields.SectionDefinitionGuid;
    UINT16 dataOffset = fields.DataOffset;
    UINT16 attributes = fields.Attributes;
    const EFI_HOB_GUID_TYPE* hob = GuidHobIn(state, guid);
    EFI_PEI_GUIDED_SECTION_EXTRACTION_PPI* ppi = nullptr;
    if (hob != nullptr && hob->Header.HobLength >= sizeof(*hob) + sizeof(EFI_GUID) &&
        Read<EFI_GUID>(reinterpret_cast<const UINT8*>(hob + 1)) == guid &&
        !EFI_ERROR(LocatePpiIn(state, &guid, 0, &ppi))) {
      UINTN outSize = 0;
      if (EFI_ERROR(ppi->ExtractSection(ppi, Section, Out, &outSize, Status))) return FALSE;
      *OutSize = outSize;
      return TRUE;
    }
    if ((attributes & EFI_GUIDED_SECTION_PROCESSING_REQUIRED) != 0) return FALSE;
    // The size of the data in place is the section less DataOffset: a larger offset lies.
    if (dataOffset < HeaderSize + formats::kFvGuidDefinedFields || dataOffset > SectionSize) {
      *Corrupt = TRUE;
      return FALSE;
    }
    *Out = const_cast<UINT8*>(Section + dataOffset);
    *OutSize = SectionSize - dataOffset;
    if ((attributes & EFI_GUIDED_SECTION_AUTH_STATUS_VALID) != 0) *Status |= EFI_AUTH_STATUS_IMAGE_SIGNED | kAuthNotTested;
    return TRUE;
  }
  EFI_PEI_DECOMPRESS_PPI* ppi = nullptr;
  formats::FvCompression compression;
  if (!formats::FvCompressionOf(view, &compression)) {
    *Corrupt = TRUE;
    return FALSE;
  }
  if (EFI_ERROR(LocatePpiIn(state, 0, &ppi))) return FALSE;
  UINTN outSize = 0;
  if (EFI_ERROR(ppi->Decompress(ppi, reinterpret_cast<const EFI_COMPRESSION_SECTION*>(Section), Out, &outSize)))
    return FALSE;
  (VOID) services;
  *OutSize = outSize;
  return TRUE;
}

EFI_STATUS SearchEncapsulation(SectionSearch& S, const UINT8* Section, UINT64 SectionSize, UINT64 HeaderSize,
                               UINT32* Auth, UINTN Depth, BOOLEAN* Corrupt) {
  CoreStateBlock* state = S.State;
  BOOLEAN cached = FALSE;
  for (UINT64 i = 0; i < state->SectionCacheCount; ++i) {
    SectionCacheEntry& e = state->SectionCache[i];
    if (e.Section != Section) continue;
    cached = TRUE;
    UINT32 inner = e.AuthenticationStatus;
    if (SearchSectionStream(S, static_cast<const UINT8*>(e.Data), e.Size, &inner, Depth + 1) == EFI_SUCCESS) {
      *Auth |= inner;
      return EFI_SUCCESS;
    }
  }
  if (cached) return EFI_NOT_FOUND;
  VOID* data = nullptr;
  UINT64 size = 0;
  UINT32 status = 0;
  if (!OpenEncapsulation(S, Section, SectionSize, HeaderSize, &data, &size, &status, Corrupt) || data == nullptr)
    return EFI_NOT_FOUND;
  if ((status & kAuthNotTested) == 0) {
    SectionCacheEntry& e = state->SectionCache[state->SectionCacheNext];
    e = {const_cast<UINT8*>(Section), data, size, status};
    state->SectionCacheNext = (state->SectionCacheNext + 1) % kSectionCacheSlots;
    if (state->SectionCacheCount < kSectionCacheSlots) ++state->SectionCacheCount;
  }
  UINT32 inner = status;
  if (SearchSectionStream(S, static_cast<const UINT8*>(data), size, &inner, Depth + 1) != EFI_SUCCESS) return EFI_NOT_FOUND;
  *Auth |= inner;
  return EFI_SUCCESS;
}

}  // namespace

// A bad size ends the whole search: everything after it in this stream is unreadable.
EFI_STATUS SearchSectionStream(SectionSearch& S, const UINT8* Stream, UINT64 Size, UINT32* Auth, UINTN Depth) {
  formats::FvSectionWalk walk(formats::ByteView(Stream, Size));
  formats::FvSectionView section;
  while (walk.Next(&section)) {
    // An extended size means nothing to an FFS2 file: such a section is passed over.
    if (section.Large && !S.Ffs3) continue;
    if (section.Type == S.Type && --S.Counter == 0) {
      *S.Data = const_cast<UINT8*>(section.Header + section.HeaderSize);
      return EFI_SUCCESS;
    }
    if ((section.Type == EFI_SECTION_COMPRESSION || section.Type == EFI_SECTION_GUID_DEFINED) && Depth < kMaxSectionDepth) {
      BOOLEAN corrupt = FALSE;
      if (SearchEncapsulation(S, section.Header, section.Size, section.HeaderSize, Auth, Depth, &corrupt) == EFI_SUCCESS)
        return EFI_SUCCESS;
      if (corrupt) return EFI_NOT_FOUND;
    }
  }
  return EFI_NOT_FOUND;
}

UINT64 SectionDataSize(const VOID* Data, EFI_SECTION_TYPE Type) { return formats::FvSectionDataSizeBefore(Data, Type); }

}  // namespace core
