// The views and walks of volumes and files: a volume is checked once (everything a walk needs
// inside FvLength), a file against its volume (header size and whole size).
#include "premem/core/VolumeWalk.h"

#include "support/premem/PreMemLib.h"
#include "uefi/Pi/FirmwareFile.h"

namespace core {

namespace {

constexpr EFI_FV_FILETYPE kDispatchSearchType = 0xFF;

BOOLEAN TypeMatches(EFI_FV_FILETYPE Wanted, EFI_FV_FILETYPE Type) {
  if (Wanted == kDispatchSearchType)
    return Type == EFI_FV_FILETYPE_PEIM || Type == EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER ||
           Type == EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE;
  if (Type == EFI_FV_FILETYPE_FFS_PAD) return FALSE;
  return Wanted == EFI_FV_FILETYPE_ALL || Wanted == Type;
}

}  // namespace

CoreStateBlock* CurrentState() {
  const EFI_PEI_SERVICES** services = ServicesTableFromIdt();
  return services != nullptr ? StateOf(services) : nullptr;
}

// Every step advances by at least a file header, so the walk is linear in the volume. A file's
// data checksum is summed once per volume: a search on the file chain (from its start, or from
// the file the last such search returned) passes the part already checked by headers alone.
EFI_STATUS FindFileInVolume(const VOID* Volume, const EFI_GUID* Name, EFI_FV_FILETYPE SearchType,
                            EFI_PEI_FILE_HANDLE* File) {
  VolumeView v;
  EFI_PEI_FILE_HANDLE start = *File;
  *File = nullptr;
  if (!v.Open(Volume)) return EFI_NOT_FOUND;
  CoreStateBlock* state = CurrentState();
  FvRecord* record = state != nullptr ? FvRecordOfHandle(state, const_cast<VOID*>(Volume)) : nullptr;
  if (record != nullptr && record->CheckedEnd < v.FirstFile) record->CheckedEnd = v.FirstFile;
  BOOLEAN onChain = record != nullptr;
  UINT64 offset = v.FirstFile;
  if (Name == nullptr && start != nullptr) {
    UINTN at = reinterpret_cast<UINTN>(start) - reinterpret_cast<UINTN>(v.Bytes.Data());
    FileView f;
    if (reinterpret_cast<UINTN>(start) < reinterpret_cast<UINTN>(v.Bytes.Data()) || at < v.FirstFile || !f.Open(v, at))
      return EFI_NOT_FOUND;
    onChain = onChain && at == record->ChainFile;
    offset = f.Next();
  }
  auto advance = [&](UINT64 next) {
    if (onChain && offset == record->CheckedEnd) record->CheckedEnd = next;
    offset = next;
  };
  const UINT64 length = v.Bytes.Size();
  while (length > sizeof(EFI_FFS_FILE_HEADER) && offset < length - sizeof(EFI_FFS_FILE_HEADER)) {
    FileView f;
    if (!f.OpenHeader(v, offset)) return EFI_NOT_FOUND;
    switch (f.HighestState(v.ErasePolarity)) {
      case EFI_FILE_HEADER_CONSTRUCTION:
      case EFI_FILE_HEADER_INVALID:
        advance(offset + f.HeaderSize);
        continue;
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
    if (!f.SizeFits(v) || !f.HeaderChecksumGood()) return EFI_NOT_FOUND;
    // A large file means nothing to an FFS2 volume: passed over by its header alone.
    if (!(f.Large && !v.Ffs3)) {
      BOOLEAN checked = onChain && offset < record->CheckedEnd;
      if (!checked && !f.DataChecksumGood()) return EFI_NOT_FOUND;
      BOOLEAN hit = Name != nullptr ? f.Header->Name == *Name : TypeMatches(SearchType, f.Header->Type);
      if (hit) {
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
  UINT64 at = reinterpret_cast<UINTN>(File) - reinterpret_cast<UINTN>(V->Bytes.Data());
  return F->Open(*V, at);
}

const EFI_PEI_FIRMWARE_VOLUME_PPI* PpiOfRecord(const FvRecord* R) {
  return static_cast<const EFI_PEI_FIRMWARE_VOLUME_PPI*>(R->FormatPpi);
}

BOOLEAN PpiIsCurrent(const EFI_PEI_FIRMWARE_VOLUME_PPI* Ppi) {
  return Ppi->Signature == EFI_PEI_FIRMWARE_VOLUME_PPI_SIGNATURE && Ppi->Revision == EFI_PEI_FIRMWARE_VOLUME_PPI_REVISION;
}

}  // namespace core
