// The core's two volume PPIs, FFS2 and FFS3: one set of members, told apart by the record that
// wraps each PPI.
#include "premem/core/VolumeWalk.h"

#include "support/base/BaseLib.h"
#include "support/base/Record.h"
#include "uefi/Pi/FirmwareFile.h"

namespace core {

namespace {

// Both wrappers below carry this value, and WrapperOf hands it to RecordFromInterface as the mark
// to look for when it turns a PPI address back into its wrapper.
constexpr UINT32 kWrapperSignature = Signature32('P', 'F', 'W', 'V');

// Callers hold only the address of Ppi. FindSectionByType2 goes back from there to the wrapper to
// read IsFfs3, so one set of functions can serve both formats.
struct FvPrivateWrapper {
  UINT32 Signature;
  BOOLEAN IsFfs3;
  EFI_PEI_FIRMWARE_VOLUME_PPI Ppi;
};

// NULL for a volume PPI that is not one of ours.
const FvPrivateWrapper* WrapperOf(const EFI_PEI_FIRMWARE_VOLUME_PPI* Ppi) {
  return RecordFromInterface<FvPrivateWrapper, offsetof(FvPrivateWrapper, Ppi), kWrapperSignature>(Ppi);
}

// The handle given out is the buffer's own address, which is why GetVolumeInfo can cast a handle
// straight to a volume header. The header is not read here.
EFI_STATUS EFIAPI ProcessVolume(const EFI_PEI_FIRMWARE_VOLUME_PPI*, VOID* Buffer, UINTN, EFI_PEI_FV_HANDLE* FvHandle) {
  if (Buffer == nullptr) return EFI_VOLUME_CORRUPTED;
  if (FvHandle != nullptr) *FvHandle = Buffer;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FindFileByType(const EFI_PEI_FIRMWARE_VOLUME_PPI*, EFI_FV_FILETYPE SearchType,
                                 EFI_PEI_FV_HANDLE FvHandle, EFI_PEI_FILE_HANDLE* FileHandle) {
  if (FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  return FindFileInVolume(FvHandle, nullptr, SearchType, FileHandle);
}

EFI_STATUS EFIAPI FindFileByName(const EFI_PEI_FIRMWARE_VOLUME_PPI* This, const EFI_GUID* FileName,
                                 EFI_PEI_FV_HANDLE* FvHandle, EFI_PEI_FILE_HANDLE* FileHandle) {
  if (FileName == nullptr || FvHandle == nullptr || FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  // A handle on entry limits the search to that volume. With NULL the table is searched in order,
  // the first volume holding the name wins, and its handle is written back through FvHandle.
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

EFI_STATUS FileInfoOf(EFI_PEI_FILE_HANDLE File, EFI_FV_FILE_INFO2* Info, UINT32* VolumeAuth) {
  CoreStateBlock* state = CurrentState();
  FvRecord* record = nullptr;
  VolumeView v;
  FileView f;
  if (state == nullptr || File == nullptr || Info == nullptr || !ViewFile(state, File, &record, &v, &f))
    return EFI_INVALID_PARAMETER;
  UINT8 fileState = f.HighestState(v.ErasePolarity);
  if (fileState != EFI_FILE_DATA_VALID && fileState != EFI_FILE_MARKED_FOR_UPDATE) return EFI_INVALID_PARAMETER;
  if (f.Large && !v.Ffs3) return EFI_INVALID_PARAMETER;
  static constexpr UINT8 kAlignment[8] = {0, 4, 7, 9, 10, 12, 15, 16};
  static constexpr UINT8 kAlignment2[8] = {17, 18, 19, 20, 21, 22, 23, 24};
  // The three alignment bits, moved down, index a table of powers of two. Code 3 gives 9, that is
  // 512 bytes, or 20, that is 1 MiB, when the second alignment bit is set.
  UINT8 code = (f.Header->Attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3;
  UINT32 attributes = (f.Header->Attributes & FFS_ATTRIB_DATA_ALIGNMENT_2) != 0 ? kAlignment2[code] : kAlignment[code];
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
  if (status == EFI_SUCCESS) FileInfo->AuthenticationStatus = auth;
  return status;
}

EFI_STATUS EFIAPI GetFileInfo(const EFI_PEI_FIRMWARE_VOLUME_PPI*, EFI_PEI_FILE_HANDLE FileHandle,
                              EFI_FV_FILE_INFO* FileInfo) {
  if (FileInfo == nullptr) return EFI_INVALID_PARAMETER;
  EFI_FV_FILE_INFO2 info;
  UINT32 auth = 0;
  EFI_STATUS status = FileInfoOf(FileHandle, &info, &auth);
  // The short structure is the leading part of the longer one, so copying by its size leaves out
  // the authentication status, which FileInfoOf does not set in info.
  if (status == EFI_SUCCESS) MemCopy(FileInfo, &info, sizeof(*FileInfo));
  return status;
}

EFI_STATUS EFIAPI GetVolumeInfo(const EFI_PEI_FIRMWARE_VOLUME_PPI*, EFI_PEI_FV_HANDLE FvHandle, EFI_FV_INFO* Info) {
  auto* h = static_cast<const EFI_FIRMWARE_VOLUME_HEADER*>(FvHandle);
  if (h == nullptr || Info == nullptr || h->Signature != EFI_FVH_SIGNATURE) return EFI_INVALID_PARAMETER;
  MemZero(Info, sizeof(*Info));
  Info->FvAttributes = h->Attributes;
  Info->FvFormat = h->FileSystemGuid;
  VolumeView v;
  // FvName stays zero, from the clearing above, when the volume has no extended header or does not
  // open. The call still succeeds.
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
  const FvPrivateWrapper* wrapper = WrapperOf(This);
  if (wrapper == nullptr) return EFI_INVALID_PARAMETER;
  *SectionData = nullptr;
  // SearchInstance counts from 0 while the search counts down to 0 at the match, hence the one
  // added: instance 0 becomes 1 and stops at the first match.
  SectionSearch s = {state, SearchType, SearchInstance + 1, wrapper->IsFfs3, SectionData};
  UINT32 auth = 0;
  auto* data = reinterpret_cast<const UINT8*>(f.Header) + f.HeaderSize;
  EFI_STATUS status = SearchSectionStream(s, data, f.Size - f.HeaderSize, &auth, 0);
  // The status gathered from encapsulations opened on the way is combined with the status of the
  // volume itself. On failure the caller's variable is left as it was.
  if (status == EFI_SUCCESS && AuthenticationStatus != nullptr) *AuthenticationStatus = auth | record->AuthenticationStatus;
  return status;
}

EFI_STATUS EFIAPI FindSectionByType(const EFI_PEI_FIRMWARE_VOLUME_PPI* This, EFI_SECTION_TYPE SearchType,
                                    EFI_PEI_FILE_HANDLE FileHandle, VOID** SectionData) {
  UINT32 auth = 0;
  return FindSectionByType2(This, SearchType, 0, FileHandle, SectionData, &auth);
}

// The initialisers are positional, so this order must be the member order of
// EFI_PEI_FIRMWARE_VOLUME_PPI. Both wrappers take the same list, which keeps them equal apart from
// IsFfs3.
#define FW_VOLUME_PPI_MEMBERS                                                                       \
  {ProcessVolume,     FindFileByType, FindFileByName,     GetFileInfo,                              \
   GetVolumeInfo,     FindSectionByType, GetFileInfo2,    FindSectionByType2,                       \
   EFI_PEI_FIRMWARE_VOLUME_PPI_SIGNATURE, EFI_PEI_FIRMWARE_VOLUME_PPI_REVISION}
constexpr FvPrivateWrapper kFfs2Wrapper = {kWrapperSignature, FALSE, FW_VOLUME_PPI_MEMBERS};
constexpr FvPrivateWrapper kFfs3Wrapper = {kWrapperSignature, TRUE, FW_VOLUME_PPI_MEMBERS};
#undef FW_VOLUME_PPI_MEMBERS

// Each descriptor is a complete list of one entry, since it carries the terminate flag. The casts
// only fit the descriptor's non-const pointer fields; the targets are constants and must not be
// written through them.
constexpr EFI_PEI_PPI_DESCRIPTOR kFfs2Descriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID*>(&EFI_FIRMWARE_FILE_SYSTEM2_GUID), const_cast<EFI_PEI_FIRMWARE_VOLUME_PPI*>(&kFfs2Wrapper.Ppi)};
constexpr EFI_PEI_PPI_DESCRIPTOR kFfs3Descriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID*>(&EFI_FIRMWARE_FILE_SYSTEM3_GUID), const_cast<EFI_PEI_FIRMWARE_VOLUME_PPI*>(&kFfs3Wrapper.Ppi)};

}  // namespace

// Gives the address of the member inside the wrapper, not of the wrapper, because that is the
// pointer WrapperOf expects to get back as This.
const VOID* VolumePpiOf(BOOLEAN Ffs3) { return Ffs3 ? &kFfs3Wrapper.Ppi : &kFfs2Wrapper.Ppi; }
const EFI_PEI_PPI_DESCRIPTOR* VolumeDescriptorOf(BOOLEAN Ffs3) { return Ffs3 ? &kFfs3Descriptor : &kFfs2Descriptor; }

}  // namespace core
