// Firmware volumes, files and sections: the core's two volume PPIs (FFS2 and FFS3), the file
// and volume members of the services table, the volume table, announcements through the
// volume-information PPIs, and nested volumes. Volumes can be announced from any memory, so
// every size is checked against what encloses it before it is used: a walk that meets a size
// below its header or beyond its end stops with EFI_NOT_FOUND.
#include "premem/core/Core.h"
#include "premem/core/VolumeServices.h"
#include "support/base/BaseLib.h"
#include "support/formats/Hob.h"
#include "support/formats/Volume.h"
#include "support/premem/PreMemLib.h"
#include "uefi/Pi/FirmwareFile.h"
#include "uefi/Pi/Section.h"
#include "uefi/Ppi/Decompress.h"
#include "uefi/Ppi/FirmwareVolume.h"
#include "uefi/Ppi/FirmwareVolumeInfo.h"
#include "uefi/Ppi/GuidedSectionExtraction.h"
#include "uefi/Ppi/Security2.h"

namespace core {

namespace {

constexpr UINT32 kWrapperSignature = 0x56574650;  // "PFWV"
// TypeMatches tests for this value before it looks at real types, so one walk can return the three
// file types listed there instead of a single one.
constexpr EFI_FV_FILETYPE kDispatchSearchType = 0xFF;
constexpr UINT32 kAuthNotTested = EFI_AUTH_STATUS_NOT_TESTED;
// Bounds the index into PendingTable, so it must not exceed that table's slots. An announcement
// that finds five volumes waiting is not stored, and FvInfoNotify still returns EFI_SUCCESS.
constexpr UINT64 kMaxPending = 5;

// The PPI is embedded so that its address alone, which every member receives as its first
// argument, leads back to IsFfs3.
struct FvPrivateWrapper {
  UINT32 Signature;
  BOOLEAN IsFfs3;
  EFI_PEI_FIRMWARE_VOLUME_PPI Ppi;
};

// The mask works only if a is a power of two. Align(0x12345, 0x1000) adds 0xFFF to get 0x13344 and
// clears the low bits to 0x13000; an aligned value comes back unchanged.
constexpr UINT64 Align(UINT64 v, UINT64 a) { return (v + a - 1) & ~(a - 1); }
template <class T>
T Read(const UINT8* p) {
  T v;
  MemCopy(&v, p, sizeof(v));
  return v;
}

// The PPI members and some of the services get no services pointer, so they reach the core state
// through the table found from the IDT. Callers must be ready for NULL, which means there is no
// such table.
CoreStateBlock* CurrentState() {
  const EFI_PEI_SERVICES** services = ServicesTableFromIdt();
  return services != nullptr ? StateOf(services) : nullptr;
}

// Volume and file headers are read through the shared views: a volume checked once (everything
// a walk needs inside FvLength), a file checked against its volume (header size and whole size).
using VolumeView = formats::FvVolumeView;
using FileView = formats::FvFileView;

// Pad files are refused before the wildcard test, so a search for EFI_FV_FILETYPE_ALL never
// returns one, and neither does a search for the pad type itself.
BOOLEAN TypeMatches(EFI_FV_FILETYPE Wanted, EFI_FV_FILETYPE Type) {
  if (Wanted == kDispatchSearchType)
    return Type == EFI_FV_FILETYPE_PEIM || Type == EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER ||
           Type == EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE;
  if (Type == EFI_FV_FILETYPE_FFS_PAD) return FALSE;
  return Wanted == EFI_FV_FILETYPE_ALL || Wanted == Type;
}

// Every step advances by at least a file header, so the walk is linear in the volume. A file's
// data checksum is summed once per volume: a search on the file chain (from its start, or from
// the file the last such search returned) passes the part already checked by headers alone.
EFI_STATUS FindFileInVolume(const VOID* Volume, const EFI_GUID* Name, EFI_FV_FILETYPE SearchType,
                            EFI_PEI_FILE_HANDLE* File) {
  VolumeView v;
  // Read before *File is cleared, because the same variable says where to resume and receives the
  // answer. Every failure below then leaves NULL in it.
  EFI_PEI_FILE_HANDLE start = *File;
  *File = nullptr;
  if (!v.Open(Volume)) return EFI_NOT_FOUND;
  CoreStateBlock* state = CurrentState();
  FvRecord* record = state != nullptr ? FvRecordOfHandle(state, const_cast<VOID*>(Volume)) : nullptr;
  // A record added by AddVolume starts with CheckedEnd 0, which is raised here to the first file.
  // From then on it marks the end of an unbroken run of files already passed.
  if (record != nullptr && record->CheckedEnd < v.FirstFile) record->CheckedEnd = v.FirstFile;
  BOOLEAN onChain = record != nullptr;
  UINT64 offset = v.FirstFile;
  // A search by name ignores the start handle and begins at the first file. A search by type
  // resumes behind the given file.
  if (Name == nullptr && start != nullptr) {
    UINTN at = reinterpret_cast<UINTN>(start) - reinterpret_cast<UINTN>(v.Bytes.Data());
    FileView f;
    // The address comparison catches a start below the volume, for which the subtraction above has
    // wrapped to a large number.
    if (reinterpret_cast<UINTN>(start) < reinterpret_cast<UINTN>(v.Bytes.Data()) || at < v.FirstFile || !f.Open(v, at))
      return EFI_NOT_FOUND;
    // Resuming from any file but the last one returned takes the search off the chain: it then
    // sums every data checksum itself and leaves CheckedEnd and ChainFile alone.
    onChain = onChain && at == record->ChainFile;
    offset = f.Next();
  }
  // CheckedEnd moves only when the walk stands exactly on it, so no unvisited gap can end up below
  // it. With CheckedEnd at 0x200, a step from 0x100 to 0x180 leaves it, and a step from 0x200 to
  // 0x300 moves it to 0x300.
  auto advance = [&](UINT64 next) {
    if (onChain && offset == record->CheckedEnd) record->CheckedEnd = next;
    offset = next;
  };
  const UINT64 length = v.Bytes.Size();
  // The length is tested first because the subtraction would wrap for a tiny volume. With a
  // 24-byte file header and a volume of 0x1000 bytes, only offsets below 0xFE8 are examined.
  while (length > sizeof(EFI_FFS_FILE_HEADER) && offset < length - sizeof(EFI_FFS_FILE_HEADER)) {
    FileView f;
    if (!f.OpenHeader(v, offset)) return EFI_NOT_FOUND;
    switch (f.HighestState(v.ErasePolarity)) {
      // In these states the size field is not used, so the walk steps over the header alone.
      case EFI_FILE_HEADER_CONSTRUCTION:
      case EFI_FILE_HEADER_INVALID:
        advance(offset + f.HeaderSize);
        continue;
      // The size of a deleted file still leads to the next one and must therefore fit, but its
      // checksums are not looked at.
      case EFI_FILE_DELETED:
        if (!f.SizeFits(v)) return EFI_NOT_FOUND;
        advance(f.Next());
        continue;
      case EFI_FILE_DATA_VALID:
      case EFI_FILE_MARKED_FOR_UPDATE:
        break;
      default:
        return EFI_NOT_FOUND;
    }
    // Both must hold before the size is used to reach the next file. A failure ends the search,
    // since no later offset could be trusted.
    if (!f.SizeFits(v) || !f.HeaderChecksumGood()) return EFI_NOT_FOUND;
    // A large file means nothing to an FFS2 volume: passed over by its header alone.
    if (!(f.Large && !v.Ffs3)) {
      BOOLEAN checked = onChain && offset < record->CheckedEnd;
      if (!checked && !f.DataChecksumGood()) return EFI_NOT_FOUND;
      BOOLEAN hit = Name != nullptr ? f.Header->Name == *Name : TypeMatches(SearchType, f.Header->Type);
      if (hit) {
        // The return below bypasses advance, so the end of the checked run is moved here too.
        // ChainFile then lets the next search from this file stay on the chain.
        if (onChain && offset == record->CheckedEnd) record->CheckedEnd = f.Next();
        if (onChain) record->ChainFile = offset;
        *File = const_cast<EFI_FFS_FILE_HEADER*>(f.Header);
        return EFI_SUCCESS;
      }
    }
    advance(f.Next());
  }
  return EFI_NOT_FOUND;
}

// The file's header and size inside the innermost volume holding it.
BOOLEAN ViewFile(CoreStateBlock* State, EFI_PEI_FILE_HANDLE File, FvRecord** Record, VolumeView* V, FileView* F) {
  *Record = FvRecordOfFile(State, File);
  if (*Record == nullptr || !V->Open((*Record)->VolumeHeader)) return FALSE;
  // FvRecordOfFile returns only volumes that start below File, so the difference does not wrap.
  UINT64 at = reinterpret_cast<UINTN>(File) - reinterpret_cast<UINTN>(V->Bytes.Data());
  return F->Open(*V, at);
}

// Steps back from the member to the start of its wrapper. The result has meaning only for a Ppi
// that sits inside an FvPrivateWrapper, as in the two constants below.
const FvPrivateWrapper* WrapperOf(const EFI_PEI_FIRMWARE_VOLUME_PPI* Ppi) {
  return reinterpret_cast<const FvPrivateWrapper*>(reinterpret_cast<UINTN>(Ppi) - offsetof(FvPrivateWrapper, Ppi));
}

const EFI_PEI_FIRMWARE_VOLUME_PPI* PpiOfRecord(const FvRecord* R) {
  return static_cast<const EFI_PEI_FIRMWARE_VOLUME_PPI*>(R->FormatPpi);
}

// GetFileInfo2 and FindSectionByType2 are called on a record's PPI only after this test, because
// the PPI may have been installed by another module. Callers otherwise use the shorter member or
// return EFI_UNSUPPORTED.
BOOLEAN PpiIsCurrent(const EFI_PEI_FIRMWARE_VOLUME_PPI* Ppi) {
  return Ppi->Signature == EFI_PEI_FIRMWARE_VOLUME_PPI_SIGNATURE && Ppi->Revision == EFI_PEI_FIRMWARE_VOLUME_PPI_REVISION;
}

// ---- Sections ----

const EFI_HOB_GUID_TYPE* GuidHobIn(const CoreStateBlock* State, const EFI_GUID& Name) {
  return formats::FindGuidHob(State->HobListStart, Name);
}

// One object is passed by reference through all nesting levels, so matches inside an encapsulation
// count towards the same instance. Ffs3 comes from the PPI that was called, not from the volume.
struct SectionSearch {
  CoreStateBlock* State;
  EFI_SECTION_TYPE Type;
  UINTN Counter;  // shared by every level: the instance wanted, counted down
  BOOLEAN Ffs3;
  VOID** Data;
};

// Declared early because the search is mutually recursive: it opens a section through
// SearchEncapsulation, which searches the extracted bytes with this function one level deeper.
EFI_STATUS SearchSectionStream(SectionSearch& S, const UINT8* Stream, UINT64 Size, UINT32* Auth, UINTN Depth);

// Opens an encapsulation: the extracted bytes and their status, or FALSE to pass it over.
BOOLEAN OpenEncapsulation(SectionSearch& S, const UINT8* Section, UINT64 SectionSize, UINT64 HeaderSize,
                          VOID** Out, UINT64* OutSize, UINT32* Status, BOOLEAN* Corrupt) {
  CoreStateBlock* state = S.State;
  EFI_PEI_SERVICES_PP services = ServicesOf(state);
  *Status = 0;
  formats::FvSectionView view;
  formats::FvSectionOpen(formats::ByteView(Section, SectionSize), &view);
  // A FALSE result has two meanings, told apart by Corrupt. Left clear, only this section is
  // passed over, as when no extractor is installed; set, the section's own fields are broken and
  // the caller gives up the stream.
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
    // An extractor counts only when its GUID HOB repeats the GUID in the payload and a PPI is
    // installed under that GUID. The length test comes first, so that the 16 payload bytes are
    // there to be read.
    if (hob != nullptr && hob->Header.HobLength >= sizeof(*hob) + sizeof(EFI_GUID) &&
        Read<EFI_GUID>(reinterpret_cast<const UINT8*>(hob + 1)) == guid &&
        !EFI_ERROR(LocatePpiIn(state, &guid, 0, nullptr, reinterpret_cast<VOID**>(&ppi)))) {
      UINTN outSize = 0;
      if (EFI_ERROR(ppi->ExtractSection(ppi, Section, Out, &outSize, Status))) return FALSE;
      *OutSize = outSize;
      return TRUE;
    }
    // Without an extractor, data flagged as needing processing cannot be used as it stands. Other
    // guided data is read in place.
    if ((attributes & EFI_GUIDED_SECTION_PROCESSING_REQUIRED) != 0) return FALSE;
    // The size of the data in place is the section less DataOffset: a larger offset lies.
    if (dataOffset < HeaderSize + formats::kFvGuidDefinedFields || dataOffset > SectionSize) {
      *Corrupt = TRUE;
      return FALSE;
    }
    *Out = const_cast<UINT8*>(Section + dataOffset);
    *OutSize = SectionSize - dataOffset;
    // No extractor has run, so the status says signed but not tested. The second bit also keeps
    // the result out of the section cache, and a later search opens the section again.
    if ((attributes & EFI_GUIDED_SECTION_AUTH_STATUS_VALID) != 0) *Status |= EFI_AUTH_STATUS_IMAGE_SIGNED | kAuthNotTested;
    return TRUE;
  }
  // The caller passes just two section types, so only compression is left here. Status stays 0,
  // which lets SearchEncapsulation cache the decompressed stream.
  EFI_PEI_DECOMPRESS_PPI* ppi = nullptr;
  formats::FvCompression compression;
  if (!formats::FvCompressionOf(view, &compression)) {
    *Corrupt = TRUE;
    return FALSE;
  }
  if (EFI_ERROR(LocatePpiIn(state, &ProtocolGuid<EFI_PEI_DECOMPRESS_PPI>, 0, nullptr, reinterpret_cast<VOID**>(&ppi))))
    return FALSE;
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
  // Entries are keyed by the section's address. A hit saves opening the section again, and
  // searching the kept data counts matches down in S just as fresh data would.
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
  // The cached data has been searched in full by now. Opening the section again would count its
  // matches a second time in S.Counter.
  if (cached) return EFI_NOT_FOUND;
  VOID* data = nullptr;
  UINT64 size = 0;
  UINT32 status = 0;
  if (!OpenEncapsulation(S, Section, SectionSize, HeaderSize, &data, &size, &status, Corrupt) || data == nullptr)
    return EFI_NOT_FOUND;
  if ((status & kAuthNotTested) == 0) {
    // Slots are reused as a ring: SectionCacheNext wraps to 0 after the last slot and the oldest
    // entry is overwritten. SectionCacheCount stops at kSectionCacheSlots, so the loop above stays
    // inside the filled slots.
    SectionCacheEntry& e = state->SectionCache[state->SectionCacheNext];
    e = {const_cast<UINT8*>(Section), data, size, status};
    state->SectionCacheNext = (state->SectionCacheNext + 1) % kSectionCacheSlots;
    if (state->SectionCacheCount < kSectionCacheSlots) ++state->SectionCacheCount;
  }
  // Starts with this layer's status and collects those of deeper layers. It is merged into Auth
  // only when the section was found, so a fruitless branch leaves no trace in the result.
  UINT32 inner = status;
  if (SearchSectionStream(S, static_cast<const UINT8*>(data), size, &inner, Depth + 1) != EFI_SUCCESS) return EFI_NOT_FOUND;
  *Auth |= inner;
  return EFI_SUCCESS;
}

// A bad size ends the whole search: everything after it in this stream is unreadable.
EFI_STATUS SearchSectionStream(SectionSearch& S, const UINT8* Stream, UINT64 Size, UINT32* Auth, UINTN Depth) {
  formats::FvSectionWalk walk(formats::ByteView(Stream, Size));
  formats::FvSectionView section;
  while (walk.Next(&section)) {
    // An extended size means nothing to an FFS2 file: such a section is passed over.
    if (section.Large && !S.Ffs3) continue;
    // The counter goes down only for a matching type. With SearchInstance 1 it starts at 2; the
    // first match leaves 1, and the second reaches 0 and is returned.
    if (section.Type == S.Type && --S.Counter == 0) {
      *S.Data = const_cast<UINT8*>(section.Header + section.HeaderSize);
      return EFI_SUCCESS;
    }
    // A compression or guided section that matched without being the wanted instance is still
    // entered. The depth limit bounds the recursion; encapsulations beyond it are passed over.
    if ((section.Type == EFI_SECTION_COMPRESSION || section.Type == EFI_SECTION_GUID_DEFINED) && Depth < kMaxSectionDepth) {
      BOOLEAN corrupt = FALSE;
      if (SearchEncapsulation(S, section.Header, section.Size, section.HeaderSize, Auth, Depth, &corrupt) == EFI_SUCCESS)
        return EFI_SUCCESS;
      // The flag is local to this level: a broken section inside extracted data ends that inner
      // stream, and the outer walk goes on with its next section.
      if (corrupt) return EFI_NOT_FOUND;
    }
  }
  return EFI_NOT_FOUND;
}

// ---- The volume PPI members ----

EFI_STATUS EFIAPI ProcessVolume(const EFI_PEI_FIRMWARE_VOLUME_PPI*, VOID* Buffer, UINTN, EFI_PEI_FV_HANDLE* FvHandle) {
  if (Buffer == nullptr) return EFI_VOLUME_CORRUPTED;
  if (FvHandle != nullptr) *FvHandle = Buffer;
  return EFI_SUCCESS;
}

// FileHandle is both input and output. NULL starts at the first file, and a handle returned
// earlier continues behind that file, so repeated calls list the matches in turn.
EFI_STATUS EFIAPI FindFileByType(const EFI_PEI_FIRMWARE_VOLUME_PPI*, EFI_FV_FILETYPE SearchType,
                                 EFI_PEI_FV_HANDLE FvHandle, EFI_PEI_FILE_HANDLE* FileHandle) {
  if (FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  return FindFileInVolume(FvHandle, nullptr, SearchType, FileHandle);
}

EFI_STATUS EFIAPI FindFileByName(const EFI_PEI_FIRMWARE_VOLUME_PPI* This, const EFI_GUID* FileName,
                                 EFI_PEI_FV_HANDLE* FvHandle, EFI_PEI_FILE_HANDLE* FileHandle) {
  if (FileName == nullptr || FvHandle == nullptr || FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  // A given volume is the only one searched, and the type argument 0 plays no part because a name
  // is present. NULL asks for the first match in table order.
  if (*FvHandle != nullptr) {
    *FileHandle = nullptr;
    return FindFileInVolume(*FvHandle, FileName, 0, FileHandle);
  }
  CoreStateBlock* state = CurrentState();
  for (UINT64 i = 0; state != nullptr && i < state->VolumeCount; ++i) {
    FvRecord& r = state->VolumeTable[i];
    if (r.FormatPpi == nullptr) continue;
    *FileHandle = nullptr;
    if (FindFileInVolume(r.Handle, FileName, 0, FileHandle) == EFI_SUCCESS) {
      *FvHandle = r.Handle;
      return EFI_SUCCESS;
    }
  }
  (VOID) This;
  return EFI_NOT_FOUND;
}

// Serves both file-info members. The volume's status goes out separately because EFI_FV_FILE_INFO
// has no field for it.
EFI_STATUS FileInfoOf(EFI_PEI_FILE_HANDLE File, EFI_FV_FILE_INFO2* Info, UINT32* VolumeAuth) {
  CoreStateBlock* state = CurrentState();
  FvRecord* record = nullptr;
  VolumeView v;
  FileView f;
  if (state == nullptr || File == nullptr || Info == nullptr || !ViewFile(state, File, &record, &v, &f))
    return EFI_INVALID_PARAMETER;
  UINT8 fileState = f.HighestState(v.ErasePolarity);
  // Deleted and unfinished files have headers too, so only the two states in which
  // FindFileInVolume returns a file are accepted.
  if (fileState != EFI_FILE_DATA_VALID && fileState != EFI_FILE_MARKED_FOR_UPDATE) return EFI_INVALID_PARAMETER;
  if (f.Large && !v.Ffs3) return EFI_INVALID_PARAMETER;
  static constexpr UINT8 kAlignment[8] = {0, 4, 7, 9, 10, 12, 15, 16};
  static constexpr UINT8 kAlignment2[8] = {17, 18, 19, 20, 21, 22, 23, 24};
  UINT8 code = (f.Header->Attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3;
  // The table values are exponents of two. Code 1 yields 4, a 16-byte alignment, from the first
  // table and 18, that is 256 KiB, from the second.
  UINT32 attributes = (f.Header->Attributes & FFS_ATTRIB_DATA_ALIGNMENT_2) != 0 ? kAlignment2[code] : kAlignment[code];
  // The largest alignment value is 24, so the flags 0x100 and 0x200 never overlap it.
  if ((f.Header->Attributes & FFS_ATTRIB_FIXED) != 0) attributes |= 0x100;
  if ((v.Attributes & EFI_FVB2_MEMORY_MAPPED) != 0)
    attributes |= 0x200;
  Info->FileName = f.Header->Name;
  Info->FileType = f.Header->Type;
  Info->FileAttributes = attributes;
  Info->Buffer = const_cast<UINT8*>(reinterpret_cast<const UINT8*>(f.Header) + f.HeaderSize);
  Info->BufferSize = UINT32(f.Size - f.HeaderSize);
  *VolumeAuth = record->AuthenticationStatus;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetFileInfo2(const EFI_PEI_FIRMWARE_VOLUME_PPI*, EFI_PEI_FILE_HANDLE FileHandle,
                               EFI_FV_FILE_INFO2* FileInfo) {
  UINT32 auth = 0;
  EFI_STATUS status = FileInfoOf(FileHandle, FileInfo, &auth);
  // Touched only on success, which also covers a NULL FileInfo: FileInfoOf has refused it by then.
  if (status == EFI_SUCCESS) FileInfo->AuthenticationStatus = auth;
  return status;
}

EFI_STATUS EFIAPI GetFileInfo(const EFI_PEI_FIRMWARE_VOLUME_PPI*, EFI_PEI_FILE_HANDLE FileHandle,
                              EFI_FV_FILE_INFO* FileInfo) {
  if (FileInfo == nullptr) return EFI_INVALID_PARAMETER;
  EFI_FV_FILE_INFO2 info;
  UINT32 auth = 0;
  EFI_STATUS status = FileInfoOf(FileHandle, &info, &auth);
  if (status == EFI_SUCCESS) MemCopy(FileInfo, &info, sizeof(*FileInfo));
  return status;
}

EFI_STATUS EFIAPI GetVolumeInfo(const EFI_PEI_FIRMWARE_VOLUME_PPI*, EFI_PEI_FV_HANDLE FvHandle, EFI_FV_INFO* Info) {
  auto* h = static_cast<const EFI_FIRMWARE_VOLUME_HEADER*>(FvHandle);
  if (h == nullptr || Info == nullptr || h->Signature != EFI_FVH_SIGNATURE) return EFI_INVALID_PARAMETER;
  // Clearing first gives FvName a defined value of zero for volumes whose extended header is
  // absent or cannot be read.
  MemZero(Info, sizeof(*Info));
  Info->FvAttributes = h->Attributes;
  Info->FvFormat = h->FileSystemGuid;
  VolumeView v;
  if (h->ExtHeaderOffset != 0 && v.Open(h)) v.Bytes.Read(h->ExtHeaderOffset, &Info->FvName);
  Info->FvStart = FvHandle;
  Info->FvSize = h->FvLength;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FindSectionByType2(const EFI_PEI_FIRMWARE_VOLUME_PPI* This, EFI_SECTION_TYPE SearchType,
                                     UINTN SearchInstance, EFI_PEI_FILE_HANDLE FileHandle, VOID** SectionData,
                                     UINT32* AuthenticationStatus) {
  CoreStateBlock* state = CurrentState();
  FvRecord* record = nullptr;
  VolumeView v;
  FileView f;
  if (SectionData == nullptr || state == nullptr || FileHandle == nullptr || !ViewFile(state, FileHandle, &record, &v, &f))
    return EFI_NOT_FOUND;
  if (f.Large && !v.Ffs3) return EFI_NOT_FOUND;
  *SectionData = nullptr;
  // The one added makes instance 0 stop at the first match, since the search succeeds when the
  // counter reaches 0.
  SectionSearch s = {state, SearchType, SearchInstance + 1, WrapperOf(This)->IsFfs3, SectionData};
  UINT32 auth = 0;
  auto* data = reinterpret_cast<const UINT8*>(f.Header) + f.HeaderSize;
  EFI_STATUS status = SearchSectionStream(s, data, f.Size - f.HeaderSize, &auth, 0);
  if (status == EFI_SUCCESS && AuthenticationStatus != nullptr) *AuthenticationStatus = auth | record->AuthenticationStatus;
  return status;
}

EFI_STATUS EFIAPI FindSectionByType(const EFI_PEI_FIRMWARE_VOLUME_PPI* This, EFI_SECTION_TYPE SearchType,
                                    EFI_PEI_FILE_HANDLE FileHandle, VOID** SectionData) {
  UINT32 auth = 0;
  return FindSectionByType2(This, SearchType, 0, FileHandle, SectionData, &auth);
}

// The initialisers are positional and must follow the member order of the PPI structure. A swapped
// pair with the same signature would compile without complaint.
#define FW_VOLUME_PPI_MEMBERS                                                                       \
  {ProcessVolume,     FindFileByType, FindFileByName,     GetFileInfo,                              \
   GetVolumeInfo,     FindSectionByType, GetFileInfo2,    FindSectionByType2,                       \
   EFI_PEI_FIRMWARE_VOLUME_PPI_SIGNATURE, EFI_PEI_FIRMWARE_VOLUME_PPI_REVISION}
constexpr FvPrivateWrapper kFfs2Wrapper = {kWrapperSignature, FALSE, FW_VOLUME_PPI_MEMBERS};
constexpr FvPrivateWrapper kFfs3Wrapper = {kWrapperSignature, TRUE, FW_VOLUME_PPI_MEMBERS};
#undef FW_VOLUME_PPI_MEMBERS

constexpr EFI_PEI_PPI_DESCRIPTOR kFfs2Descriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID*>(&EFI_FIRMWARE_FILE_SYSTEM2_GUID), const_cast<EFI_PEI_FIRMWARE_VOLUME_PPI*>(&kFfs2Wrapper.Ppi)};
constexpr EFI_PEI_PPI_DESCRIPTOR kFfs3Descriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID*>(&EFI_FIRMWARE_FILE_SYSTEM3_GUID), const_cast<EFI_PEI_FIRMWARE_VOLUME_PPI*>(&kFfs3Wrapper.Ppi)};

// ---- The volume table and announcements ----

// The volume's image files, exposed unless their dependency says no.
VOID ExposeVolumeImages(CoreStateBlock* State, FvRecord* Record) {
  const EFI_PEI_FIRMWARE_VOLUME_PPI* ppi = PpiOfRecord(Record);
  EFI_PEI_FILE_HANDLE file = nullptr;
  // The returned handle is fed back as the next starting point. An image without a dependency
  // section is exposed, and the result of exposing one image does not stop the loop.
  while (ppi->FindFileByType(ppi, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, Record->Handle, &file) == EFI_SUCCESS) {
    VOID* depex = nullptr;
    if (ppi->FindSectionByType(ppi, EFI_SECTION_PEI_DEPEX, file, &depex) == EFI_SUCCESS &&
        !DepexSatisfied(State, depex, SectionDataSize(depex, EFI_SECTION_PEI_DEPEX)))
      continue;
    (VOID) ExposeNestedVolume(State, Record, file);
  }
}

// Appends a record; the table is full at six, and a seventh volume is refused.
EFI_STATUS AddVolume(CoreStateBlock* State, VOID* Info, const EFI_PEI_FIRMWARE_VOLUME_PPI* Ppi,
                     EFI_PEI_FV_HANDLE Handle, UINT32 Auth) {
  if (State->VolumeCount >= kVolumeSlots) {
    CoreReport(State, kTypeMinorError, kCodeOutOfResources);
    return EFI_OUT_OF_RESOURCES;
  }
  // The record is counted before ExposeVolumeImages runs, because the section search in there
  // looks up each file's volume in this table and would not find an uncounted one.
  FvRecord& r = State->VolumeTable[State->VolumeCount++];
  r.VolumeHeader = Info;
  r.FormatPpi = const_cast<EFI_PEI_FIRMWARE_VOLUME_PPI*>(Ppi);
  r.Handle = Handle;
  r.AuthenticationStatus = Auth;
  r.Scanned = FALSE;
  r.PriorityCount = 0;
  // Zero in both means nothing checked yet. No file lies at offset 0, so ChainFile cannot match a
  // real start handle.
  r.CheckedEnd = 0;
  r.ChainFile = 0;
  ExposeVolumeImages(State, &r);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ProcessPendingVolume(EFI_PEI_SERVICES** Services, EFI_PEI_NOTIFY_DESCRIPTOR* Notify, VOID* Ppi) {
  CoreStateBlock* state = StateOf(const_cast<EFI_PEI_SERVICES_PP>(Services));
  auto* ppi = static_cast<const EFI_PEI_FIRMWARE_VOLUME_PPI*>(Ppi);
  EFI_GUID format = *Notify->Guid;  // the record holding it moves below
  // The index advances only over records of other formats, since removing one moves its successor
  // into the same slot.
  for (UINT64 i = 0; i < state->PendingCount;) {
    PendingFvRecord& p = state->PendingTable[i];
    if (!(p.FvFormat == format)) {
      ++i;
      continue;
    }
    // These fields are copied out because the shift below overwrites the slot. With three records
    // and i at 0, slots 1 and 2 move to 0 and 1 and the count becomes 2.
    VOID* info = p.FvInfo;
    UINT32 infoSize = p.FvInfoSize;
    UINT32 auth = p.AuthenticationStatus;
    // Later records move down; their notify descriptors are registered by address, so the
    // moved copies keep their GUID pointers on their own records.
    for (UINT64 k = i; k + 1 < state->PendingCount; ++k) {
      state->PendingTable[k] = state->PendingTable[k + 1];
      state->PendingTable[k].Notify.Guid = &state->PendingTable[k].FvFormat;
    }
    --state->PendingCount;
    EFI_PEI_FV_HANDLE handle = nullptr;
    // A volume that was added in the meantime is recognised by its handle and gets no second
    // record.
    if (ppi->ProcessVolume(ppi, info, infoSize, &handle) == EFI_SUCCESS && FvRecordOfHandle(state, handle) == nullptr)
      (VOID) AddVolume(state, info, ppi, handle, auth);
    // The calls above can lead to further announcements that change the table, so the scan starts
    // over.
    i = 0;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FvInfoNotify(EFI_PEI_SERVICES** Services, EFI_PEI_NOTIFY_DESCRIPTOR* Notify, VOID* Ppi) {
  CoreStateBlock* state = StateOf(const_cast<EFI_PEI_SERVICES_PP>(Services));
  BOOLEAN info2 = *Notify->Guid == EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI_GUID;
  auto* announced = static_cast<const EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI*>(Ppi);
  EFI_GUID format = announced->FvFormat;
  VOID* info = announced->FvInfo;
  UINT32 infoSize = announced->FvInfoSize;
  // The older information PPI ends before AuthenticationStatus, so the field is read only for the
  // second kind. The fields read above are common to both layouts.
  UINT32 auth = info2 ? announced->AuthenticationStatus : 0;

  const EFI_PEI_FIRMWARE_VOLUME_PPI* ppi = nullptr;
  if (EFI_ERROR(LocatePpiIn(state, &format, 0, nullptr, reinterpret_cast<VOID**>(const_cast<EFI_PEI_FIRMWARE_VOLUME_PPI**>(&ppi))))) {
    if (state->PendingCount >= kMaxPending) return EFI_SUCCESS;
    PendingFvRecord& p = state->PendingTable[state->PendingCount++];
    p = {format, info, infoSize, auth, {}};
    // Filled in after the record is in its slot, because the descriptor must point at the FvFormat
    // kept in the table and not at the local copy.
    p.Notify = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &p.FvFormat,
                ProcessPendingVolume};
    (VOID) RegisterNotifies(state, &p.Notify, TRUE);
    return EFI_SUCCESS;
  }
  EFI_PEI_FV_HANDLE handle = nullptr;
  EFI_STATUS status = ppi->ProcessVolume(ppi, info, infoSize, &handle);
  if (EFI_ERROR(status)) return status;
  // The same volume may be announced through both PPIs. Only the second kind carries a status, so
  // only it replaces the recorded one.
  if (FvRecord* known = FvRecordOfHandle(state, handle)) {
    if (info2) known->AuthenticationStatus = auth;
    return EFI_SUCCESS;
  }
  (VOID) AddVolume(state, info, ppi, handle, auth);
  return EFI_SUCCESS;
}

// The terminate flag sits on the last entry alone; on the first it would hide the second from
// registration.
constexpr EFI_PEI_NOTIFY_DESCRIPTOR kFvInfoNotifies[] = {
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, const_cast<EFI_GUID*>(&EFI_PEI_FIRMWARE_VOLUME_INFO_PPI_GUID), FvInfoNotify},
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
     const_cast<EFI_GUID*>(&EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI_GUID), FvInfoNotify},
};
constexpr EFI_PEI_NOTIFY_DESCRIPTOR kSecurityNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID*>(&EFI_PEI_SECURITY2_PPI_GUID), RememberSecurityPpi};

// A weakly aligned volume may sit anywhere. Otherwise the header holds an exponent, with 8 bytes
// as the minimum: exponent 4 asks for 16, so address 0x1008 is refused.
BOOLEAN FvAlignmentOk(const EFI_FIRMWARE_VOLUME_HEADER* H, UINTN Address) {
  if ((H->Attributes & EFI_FVB2_WEAK_ALIGNMENT) != 0) return TRUE;
  UINT64 alignment = UINT64(1) << ((H->Attributes & EFI_FVB2_ALIGNMENT) >> EFI_FVB2_ALIGNMENT_SHIFT);
  if (alignment < 8) alignment = 8;
  return Address % alignment == 0;
}

}  // namespace

const VOID* VolumePpiOf(BOOLEAN Ffs3) { return Ffs3 ? &kFfs3Wrapper.Ppi : &kFfs2Wrapper.Ppi; }
const EFI_PEI_PPI_DESCRIPTOR* VolumeDescriptorOf(BOOLEAN Ffs3) { return Ffs3 ? &kFfs3Descriptor : &kFfs2Descriptor; }

// Matches the handle exactly, unlike FvRecordOfFile, which accepts addresses within a volume. A
// NULL handle never matches.
FvRecord* FvRecordOfHandle(CoreStateBlock* State, EFI_PEI_FV_HANDLE Handle) {
  for (UINT64 i = 0; Handle != nullptr && i < State->VolumeCount; ++i)
    if (State->VolumeTable[i].Handle == Handle) return &State->VolumeTable[i];
  return nullptr;
}

FvRecord* FvRecordOfFile(CoreStateBlock* State, const VOID* Address) {
  FvRecord* best = nullptr;
  UINTN a = reinterpret_cast<UINTN>(Address);
  for (UINT64 i = 0; i < State->VolumeCount; ++i) {
    FvRecord& r = State->VolumeTable[i];
    UINTN base = reinterpret_cast<UINTN>(r.VolumeHeader);
    UINT64 length = static_cast<const EFI_FIRMWARE_VOLUME_HEADER*>(r.VolumeHeader)->FvLength;
    // Comparing distances avoids an overflow in base plus length. For base 0x1000 and length
    // 0x100, addresses 0x1001 to 0x10FF are inside; the base itself is the volume header and
    // cannot be a file.
    if (length == 0 || a <= base || a - base > length - 1) continue;
    // Nested volumes can overlap their parents in memory. Of the volumes containing the address,
    // the one starting highest is the innermost.
    if (best == nullptr || base > reinterpret_cast<UINTN>(best->VolumeHeader)) best = &r;
  }
  return best;
}

UINT64 SectionDataSize(const VOID* Data, EFI_SECTION_TYPE Type) { return formats::FvSectionDataSizeBefore(Data, Type); }

EFI_STATUS ExposeNestedVolume(CoreStateBlock* State, FvRecord* Parent, EFI_PEI_FILE_HANDLE File) {
  auto* file = static_cast<const EFI_FFS_FILE_HEADER*>(File);
  // An FV2 HOB with this file's name shows that the image was exposed before. Such a HOB is
  // created near the end of this function, and finding it makes a repeated call succeed without
  // further work.
  formats::HobWalk walk(State->HobListStart);
  while (const EFI_HOB_GENERIC_HEADER* h = walk.Next())
    if (auto* fv2 = formats::HobAs<EFI_HOB_FIRMWARE_VOLUME2>(h, EFI_HOB_TYPE_FV2); fv2 != nullptr && fv2->FileName == file->Name)
      return EFI_SUCCESS;
  const EFI_PEI_FIRMWARE_VOLUME_PPI* ppi = PpiOfRecord(Parent);
  VOID* image = nullptr;
  UINT32 auth = 0;
  // A PPI of another revision offers only the shorter search, and auth then stays 0.
  EFI_STATUS status = PpiIsCurrent(ppi)
                          ? ppi->FindSectionByType2(ppi, EFI_SECTION_FIRMWARE_VOLUME_IMAGE, 0, File, &image, &auth)
                          : ppi->FindSectionByType(ppi, EFI_SECTION_FIRMWARE_VOLUME_IMAGE, File, &image);
  if (EFI_ERROR(status)) return status;
  // Asked before the image's header is read or anything is announced.
  if (VerifyModuleSecurity(State, auth, Parent->Handle, File) == EFI_SECURITY_VIOLATION) return EFI_SECURITY_VIOLATION;
  // The inner volume must lie inside its section, or every later walk of it reads beyond.
  auto* header = static_cast<const EFI_FIRMWARE_VOLUME_HEADER*>(image);
  UINT64 room = SectionDataSize(image, EFI_SECTION_FIRMWARE_VOLUME_IMAGE);
  VolumeView view;
  // The room is tested before Open, so the header itself lies inside the section. The upper limit
  // lets the length pass through the 32-bit parameter of FvInfoPpiPublish unchanged.
  if (room < sizeof(EFI_FIRMWARE_VOLUME_HEADER) || !view.Open(header) || header->FvLength > room ||
      header->FvLength > 0xFFFFFFFF)
    return EFI_VOLUME_CORRUPTED;
  UINT64 length = header->FvLength;
  if (!FvAlignmentOk(header, reinterpret_cast<UINTN>(image))) {
    // Rounds up to whole 4 KiB pages in 64-bit arithmetic, so a length near 0xFFFFFFFF does not
    // wrap. A length of 0x2001 needs 3 pages.
    UINT64 pages = (UINT32(length) + 0xFFFull) / 0x1000;
    if (pages == 0) return EFI_OUT_OF_RESOURCES;
    UINT64 alignment = UINT64(1) << ((header->Attributes & EFI_FVB2_ALIGNMENT) >> EFI_FVB2_ALIGNMENT_SHIFT);
    EFI_PHYSICAL_ADDRESS base = 0;
    EFI_PEI_SERVICES_PP services = ServicesOf(State);
    if (alignment > 0x1000) {
      // AllocatePages is given no alignment, so spare pages are requested and the surplus
      // returned. For 3 pages aligned to 0x4000, 7 are allocated; a base of 0x11000 moves to
      // 0x14000, and 3 pages in front and 1 behind are freed.
      UINT64 extra = (alignment + 0xFFF) / 0x1000;
      if (EFI_ERROR(AllocatePages(services, EfiBootServicesData, pages + extra, &base))) return EFI_OUT_OF_RESOURCES;
      EFI_PHYSICAL_ADDRESS aligned = Align(base, alignment);
      UINT64 lead = (aligned - base) / 0x1000;
      if (lead != 0) (VOID) FreePages(services, base, lead);
      if (extra > lead) (VOID) FreePages(services, aligned + pages * 0x1000, extra - lead);
      base = aligned;
    } else if (EFI_ERROR(AllocatePages(services, EfiBootServicesData, pages, &base))) {
      return EFI_OUT_OF_RESOURCES;
    }
    MemCopy(reinterpret_cast<VOID*>(base), image, length);
    // From here on the announcements and HOBs must describe the copy, so both pointers move to it.
    image = reinterpret_cast<VOID*>(base);
    header = static_cast<const EFI_FIRMWARE_VOLUME_HEADER*>(image);
  }
  EFI_FV_INFO parentInfo;
  EFI_FV_FILE_INFO fileInfo;
  if (EFI_ERROR(ppi->GetVolumeInfo(ppi, Parent->Handle, &parentInfo)) || EFI_ERROR(ppi->GetFileInfo(ppi, File, &fileInfo)))
    return EFI_NOT_FOUND;
  EFI_GUID format = header->FileSystemGuid;
  (VOID) FvInfoPpiPublish(FALSE, &format, image, UINT32(length), &parentInfo.FvName, &fileInfo.FileName, auth);
  (VOID) FvInfoPpiPublish(TRUE, &format, image, UINT32(length), &parentInfo.FvName, &fileInfo.FileName, 0);
  UINTN base = reinterpret_cast<UINTN>(image);
  if (FvAlignmentOk(header, base)) {
    if (auto* h = static_cast<EFI_HOB_FIRMWARE_VOLUME*>(HobCreate(EFI_HOB_TYPE_FV, sizeof(EFI_HOB_FIRMWARE_VOLUME)))) {
      h->BaseAddress = base;
      h->Length = length;
    }
  }
  if (FvAlignmentOk(header, base)) {
    // FileName in this HOB is what the loop at the top of the function looks for.
    if (auto* h = static_cast<EFI_HOB_FIRMWARE_VOLUME2*>(HobCreate(EFI_HOB_TYPE_FV2, sizeof(EFI_HOB_FIRMWARE_VOLUME2)))) {
      h->BaseAddress = base;
      h->Length = length;
      h->FvName = parentInfo.FvName;
      h->FileName = fileInfo.FileName;
    }
  }
  if (FvAlignmentOk(header, base)) {
    // This HOB adds the authentication status and the mark that the volume was extracted from a
    // file.
    if (auto* h = static_cast<EFI_HOB_FIRMWARE_VOLUME3*>(HobCreate(EFI_HOB_TYPE_FV3, sizeof(EFI_HOB_FIRMWARE_VOLUME3)))) {
      h->BaseAddress = base;
      h->Length = length;
      h->AuthenticationStatus = auth;
      h->ExtractedFv = TRUE;
      h->FvName = parentInfo.FvName;
      h->FileName = fileInfo.FileName;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS VolumesStart(CoreStateBlock* State, const EFI_SEC_PEI_HAND_OFF* HandOff) {
  (VOID) RegisterNotifies(State, &kSecurityNotify, TRUE);
  State->KeepPassFlags = FALSE;
  (VOID) AddPpiDescriptors(State, &kFfs2Descriptor, TRUE);
  (VOID) AddPpiDescriptors(State, &kFfs3Descriptor, TRUE);
  auto* header = static_cast<const EFI_FIRMWARE_VOLUME_HEADER*>(HandOff->BootFirmwareVolumeBase);
  // The boot volume must be in one of the two formats the core reads, and inside what SEC gave.
  VolumeView view;
  // A hand-off size of 0 sets no limit. The view must open first, because the later tests read
  // header fields.
  if (!view.Open(header) ||
      (HandOff->BootFirmwareVolumeSize != 0 && header->FvLength > HandOff->BootFirmwareVolumeSize) ||
      !(header->FileSystemGuid == EFI_FIRMWARE_FILE_SYSTEM2_GUID || header->FileSystemGuid == EFI_FIRMWARE_FILE_SYSTEM3_GUID))
    return EFI_VOLUME_CORRUPTED;
  EFI_PEI_FIRMWARE_VOLUME_PPI* ppi = nullptr;
  // Can succeed only because the two format PPIs were installed above.
  if (EFI_ERROR(LocatePpiIn(State, &header->FileSystemGuid, 0, nullptr, reinterpret_cast<VOID**>(&ppi))))
    return EFI_NOT_FOUND;
  EFI_PEI_FV_HANDLE handle = nullptr;
  VOID* base = const_cast<EFI_FIRMWARE_VOLUME_HEADER*>(header);
  if (EFI_ERROR(ppi->ProcessVolume(ppi, base, header->FvLength, &handle))) return EFI_VOLUME_CORRUPTED;
  // The boot volume takes slot 0 directly, not through AddVolume, so its image files are not
  // exposed here. The information notifies are registered afterwards, and an announcement of this
  // volume then finds it already known.
  FvRecord& boot = State->VolumeTable[0];
  boot.VolumeHeader = base;
  boot.FormatPpi = ppi;
  boot.Handle = handle;
  boot.AuthenticationStatus = 0;
  State->VolumeCount = 1;
  (VOID) RegisterNotifies(State, kFvInfoNotifies, FALSE);
  State->LoadFileDescriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR*>(&kLoadFileDescriptor);
  (VOID) AddPpiDescriptors(State, &kLoadFileDescriptor, TRUE);
  return EFI_SUCCESS;
}

// ---- The services-table members ----

namespace {
const EFI_PEI_FIRMWARE_VOLUME_PPI* PpiOfHandle(CoreStateBlock* State, EFI_PEI_FV_HANDLE Handle) {
  FvRecord* r = State != nullptr ? FvRecordOfHandle(State, Handle) : nullptr;
  return r != nullptr ? PpiOfRecord(r) : nullptr;
}
// Needs no volume handle: the file's address picks the innermost volume that holds it, and with
// that the PPI to use.
const EFI_PEI_FIRMWARE_VOLUME_PPI* PpiOfFile(CoreStateBlock* State, EFI_PEI_FILE_HANDLE File) {
  FvRecord* r = State != nullptr && File != nullptr ? FvRecordOfFile(State, File) : nullptr;
  return r != nullptr ? PpiOfRecord(r) : nullptr;
}
}  // namespace

// Instance is an index into the volume table, so instance 0 is the boot volume and later ones
// follow in the order they were added.
EFI_STATUS EFIAPI FfsFindNextVolume(EFI_PEI_SERVICES_PP Services, UINTN Instance, EFI_PEI_FV_HANDLE* VolumeHandle) {
  if (VolumeHandle == nullptr) return EFI_INVALID_PARAMETER;
  CoreStateBlock* state = StateOf(Services);
  if (Instance >= state->VolumeCount) {
    *VolumeHandle = nullptr;
    return EFI_NOT_FOUND;
  }
  *VolumeHandle = state->VolumeTable[Instance].Handle;
  return EFI_SUCCESS;
}

// Only volumes in the table are searched, through the PPI recorded for their format, which need
// not be one of the two defined here.
EFI_STATUS EFIAPI FfsFindNextFile(EFI_PEI_SERVICES_PP Services, EFI_FV_FILETYPE SearchType, const EFI_PEI_FV_HANDLE FvHandle,
                                  EFI_PEI_FILE_HANDLE* FileHandle) {
  const EFI_PEI_FIRMWARE_VOLUME_PPI* ppi = PpiOfHandle(StateOf(Services), FvHandle);
  if (ppi == nullptr) return EFI_NOT_FOUND;
  return ppi->FindFileByType(ppi, SearchType, FvHandle, FileHandle);
}

EFI_STATUS EFIAPI FfsFindSectionData(EFI_PEI_SERVICES_PP Services, EFI_SECTION_TYPE SectionType,
                                     EFI_PEI_FILE_HANDLE FileHandle, VOID** SectionData) {
  const EFI_PEI_FIRMWARE_VOLUME_PPI* ppi = PpiOfFile(StateOf(Services), FileHandle);
  if (ppi == nullptr) return EFI_NOT_FOUND;
  return ppi->FindSectionByType(ppi, SectionType, FileHandle, SectionData);
}

EFI_STATUS EFIAPI FindSectionData3(EFI_PEI_SERVICES_PP Services, EFI_SECTION_TYPE SectionType, UINTN SectionInstance,
                                   EFI_PEI_FILE_HANDLE FileHandle, VOID** SectionData, UINT32* AuthenticationStatus) {
  const EFI_PEI_FIRMWARE_VOLUME_PPI* ppi = PpiOfFile(StateOf(Services), FileHandle);
  if (ppi == nullptr) return EFI_NOT_FOUND;
  // An older PPI has no search by instance, and falling back to the first match would give a wrong
  // answer for other instances.
  if (!PpiIsCurrent(ppi)) return EFI_UNSUPPORTED;
  return ppi->FindSectionByType2(ppi, SectionType, SectionInstance, FileHandle, SectionData, AuthenticationStatus);
}

EFI_STATUS EFIAPI FfsFindFileByName(const EFI_GUID* FileName, EFI_PEI_FV_HANDLE VolumeHandle,
                                    EFI_PEI_FILE_HANDLE* FileHandle) {
  if (FileName == nullptr || VolumeHandle == nullptr || FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_PEI_FIRMWARE_VOLUME_PPI* ppi = PpiOfHandle(CurrentState(), VolumeHandle);
  if (ppi == nullptr) return EFI_NOT_FOUND;
  // FindFileByName takes the handle by address and may write to it, so it gets a local copy. NULL
  // was refused above because it would widen the search to all volumes.
  EFI_PEI_FV_HANDLE copy = VolumeHandle;
  return ppi->FindFileByName(ppi, FileName, &copy, FileHandle);
}

EFI_STATUS EFIAPI FfsGetFileInfo(EFI_PEI_FILE_HANDLE FileHandle, EFI_FV_FILE_INFO* FileInfo) {
  if (FileHandle == nullptr || FileInfo == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_PEI_FIRMWARE_VOLUME_PPI* ppi = PpiOfFile(CurrentState(), FileHandle);
  // A file outside every known volume counts as a bad argument here, whereas the section services
  // answer EFI_NOT_FOUND for it.
  if (ppi == nullptr) return EFI_INVALID_PARAMETER;
  return ppi->GetFileInfo(ppi, FileHandle, FileInfo);
}

EFI_STATUS EFIAPI FfsGetFileInfo2(EFI_PEI_FILE_HANDLE FileHandle, EFI_FV_FILE_INFO2* FileInfo) {
  if (FileHandle == nullptr || FileInfo == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_PEI_FIRMWARE_VOLUME_PPI* ppi = PpiOfFile(CurrentState(), FileHandle);
  if (ppi == nullptr) return EFI_INVALID_PARAMETER;
  if (!PpiIsCurrent(ppi)) return EFI_UNSUPPORTED;
  return ppi->GetFileInfo2(ppi, FileHandle, FileInfo);
}

// Accepts only handles in the volume table, while the core's own GetVolumeInfo member takes any
// address with a volume signature.
EFI_STATUS EFIAPI FfsGetVolumeInfo(EFI_PEI_FV_HANDLE VolumeHandle, EFI_FV_INFO* VolumeInfo) {
  if (VolumeHandle == nullptr || VolumeInfo == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_PEI_FIRMWARE_VOLUME_PPI* ppi = PpiOfHandle(CurrentState(), VolumeHandle);
  if (ppi == nullptr) return EFI_INVALID_PARAMETER;
  return ppi->GetVolumeInfo(ppi, VolumeHandle, VolumeInfo);
}

}  // namespace core
