// The volume table: the boot volume, volumes announced through the volume-information PPIs
// (held pending until their format's PPI is installed), nested volumes exposed from volume image
// files, and the file and volume members of the services table that reach volumes through it.
#include "premem/core/Core.h"
#include "premem/core/VolumeServices.h"
#include "premem/core/VolumeWalk.h"
#include "support/base/BaseLib.h"
#include "support/formats/Hob.h"
#include "support/premem/PreMemLib.h"
#include "uefi/Pi/FirmwareFile.h"
#include "uefi/Pi/Section.h"
#include "uefi/Ppi/FirmwareVolumeInfo.h"
#include "uefi/Ppi/Security2.h"

namespace core {

namespace {

// Keeps the list of volumes the core can reach and answers volume, file and section queries
// through it. An announcement finds the PPI registered under its format GUID and has it process
// the volume; with no such PPI, it waits in the pending table until that PPI is installed. A new
// record at once has its volume image files exposed, which publishes further announcements that
// can come back here, so functions copy what they need before such calls. Start-up must put the
// boot volume in slot 0 before announcements are listened for. Queries find the owning record by
// handle or address and forward to its format PPI.
constexpr UINT64 kMaxPending = 5;

// Rounds v up to a multiple of a, which must be a power of two: Align(0x804000, 0x10000) gives
// 0x810000, and a value already aligned is unchanged.
constexpr UINT64 Align(UINT64 v, UINT64 a) { return (v + a - 1) & ~(a - 1); }

// The volume's image files, exposed unless their dependency says no.
VOID ExposeVolumeImages(CoreStateBlock* State, FvRecord* Record) {
  // The search resumes after the file left in the variable, so a skipped or failed image does not
  // end the loop. The result of exposing each image is dropped for the same reason: one bad image
  // must not hide the rest.
  const EFI_PEI_FIRMWARE_VOLUME_PPI* ppi = PpiOfRecord(Record);
  EFI_PEI_FILE_HANDLE file = nullptr;
  while (ppi->FindFileByType(ppi, EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, Record->Handle, &file) == EFI_SUCCESS) {
    VOID* depex = nullptr;
    // A file without a dependency section counts as unconditional and is exposed.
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
  // The slot is claimed before anything else runs, because exposing the images below can add
  // nested volumes, which then take the following slots.
  FvRecord& r = State->VolumeTable[State->VolumeCount++];
  r.VolumeHeader = Info;
  r.FormatPpi = const_cast<EFI_PEI_FIRMWARE_VOLUME_PPI*>(Ppi);
  r.Handle = Handle;
  r.AuthenticationStatus = Auth;
  r.Scanned = FALSE;
  r.PriorityCount = 0;
  r.CheckedEnd = 0;
  r.ChainFile = 0;
  // Must stay last: the nested exposure reads this record's handle and format PPI, and may search
  // the table while it runs.
  ExposeVolumeImages(State, &r);
  return EFI_SUCCESS;
}

// Runs when a format PPI that a pending volume waits for is installed. It takes every pending
// record of that format out of the table, has the PPI process it and adds those that succeed; a
// record whose processing fails is dropped, not retried.
EFI_STATUS EFIAPI ProcessPendingVolume(EFI_PEI_SERVICES** Services, EFI_PEI_NOTIFY_DESCRIPTOR* Notify, VOID* Ppi) {
  CoreStateBlock* state = StateOf(const_cast<EFI_PEI_SERVICES_PP>(Services));
  auto* ppi = static_cast<const EFI_PEI_FIRMWARE_VOLUME_PPI*>(Ppi);
  EFI_GUID format = *Notify->Guid;  // the record holding it moves below
  for (UINT64 i = 0; i < state->PendingCount;) {
    PendingFvRecord& p = state->PendingTable[i];
    if (!(p.FvFormat == format)) {
      ++i;
      continue;
    }
    // Copied out because the shift below overwrites the slot p refers to.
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
    // A volume that gained a record while this one was pending is not added twice.
    if (ppi->ProcessVolume(ppi, info, infoSize, &handle) == EFI_SUCCESS && FvRecordOfHandle(state, handle) == nullptr)
      (VOID) AddVolume(state, info, ppi, handle, auth);
    // Adding a volume can announce nested ones and so change the pending table; the scan restarts
    // instead of trusting its old index. Each restart follows the removal of a record.
    i = 0;
  }
  return EFI_SUCCESS;
}

// Serves both volume-information PPIs, told apart by the GUID in the notify descriptor. A volume
// whose format PPI is present is processed and added now; otherwise it is queued with its own
// notify on the format GUID.
EFI_STATUS EFIAPI FvInfoNotify(EFI_PEI_SERVICES** Services, EFI_PEI_NOTIFY_DESCRIPTOR* Notify, VOID* Ppi) {
  CoreStateBlock* state = StateOf(const_cast<EFI_PEI_SERVICES_PP>(Services));
  BOOLEAN info2 = *Notify->Guid == EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI_GUID;
  auto* announced = static_cast<const EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI*>(Ppi);
  EFI_GUID format = announced->FvFormat;
  VOID* info = announced->FvInfo;
  UINT32 infoSize = announced->FvInfoSize;
  // The older PPI has the same leading fields but ends before AuthenticationStatus, so that field
  // is read for the INFO2 form alone and is 0 otherwise.
  UINT32 auth = info2 ? announced->AuthenticationStatus : 0;

  const EFI_PEI_FIRMWARE_VOLUME_PPI* ppi = nullptr;
  // The file system GUID of a volume is also the GUID of the PPI that reads that format, so one
  // lookup decides between processing and waiting.
  if (EFI_ERROR(LocatePpiIn(state, &format, 0, &ppi))) {
    if (state->PendingCount >= kMaxPending) return EFI_SUCCESS;
    PendingFvRecord& p = state->PendingTable[state->PendingCount++];
    p = {format, info, infoSize, auth, {}};
    // Set after the record is filled, since the assignment above clears Notify. The descriptor
    // points at the GUID in its own record, which therefore has to stay in place while registered.
    p.Notify = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &p.FvFormat,
                ProcessPendingVolume};
    (VOID) RegisterNotifies(state, &p.Notify, TRUE);
    return EFI_SUCCESS;
  }
  EFI_PEI_FV_HANDLE handle = nullptr;
  EFI_STATUS status = ppi->ProcessVolume(ppi, info, infoSize, &handle);
  if (EFI_ERROR(status)) return status;
  // One volume may be announced through both PPIs. The second announcement adds no record; an
  // INFO2 one replaces the stored authentication status, while the older form leaves it alone.
  if (FvRecord* known = FvRecordOfHandle(state, handle)) {
    if (info2) known->AuthenticationStatus = auth;
    return EFI_SUCCESS;
  }
  (VOID) AddVolume(state, info, ppi, handle, auth);
  return EFI_SUCCESS;
}

// The two entries form one list, so the terminate flag sits on the last alone; on the first it
// would hide the INFO2 entry.
constexpr EFI_PEI_NOTIFY_DESCRIPTOR kFvInfoNotifies[] = {
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, const_cast<EFI_GUID*>(&EFI_PEI_FIRMWARE_VOLUME_INFO_PPI_GUID), FvInfoNotify},
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
     const_cast<EFI_GUID*>(&EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI_GUID), FvInfoNotify},
};
// A dispatch-level notify, run from the dispatcher and not inside the call that installs the PPI.
constexpr EFI_PEI_NOTIFY_DESCRIPTOR kSecurityNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID*>(&EFI_PEI_SECURITY2_PPI_GUID), RememberSecurityPpi};

// The attribute field holds the alignment as a power of two, and anything below 8 is raised to 8.
// With exponent 4 the alignment is 16, so address 0x1008 fails with remainder 8. A weakly aligned
// volume passes at any address.
BOOLEAN FvAlignmentOk(const EFI_FIRMWARE_VOLUME_HEADER* H, UINTN Address) {
  if ((H->Attributes & EFI_FVB2_WEAK_ALIGNMENT) != 0) return TRUE;
  UINT64 alignment = UINT64(1) << ((H->Attributes & EFI_FVB2_ALIGNMENT) >> EFI_FVB2_ALIGNMENT_SHIFT);
  if (alignment < 8) alignment = 8;
  return Address % alignment == 0;
}

}  // namespace

// Returns the record whose handle equals Handle, or null when there is none. A null handle matches
// nothing, even a record that holds one.
FvRecord* FvRecordOfHandle(CoreStateBlock* State, EFI_PEI_FV_HANDLE Handle) {
  for (UINT64 i = 0; Handle != nullptr && i < State->VolumeCount; ++i)
    if (State->VolumeTable[i].Handle == Handle) return &State->VolumeTable[i];
  return nullptr;
}

// Finds the innermost volume around an address: nested volumes lie inside their parents, so of all
// that contain it the one with the highest base wins. With an outer volume at 0x1000 of length
// 0x8000 and an inner one at 0x3000 of length 0x1000, 0x3100 belongs to the inner, 0x4000 to the
// outer.
FvRecord* FvRecordOfFile(CoreStateBlock* State, const VOID* Address) {
  FvRecord* best = nullptr;
  UINTN a = reinterpret_cast<UINTN>(Address);
  for (UINT64 i = 0; i < State->VolumeCount; ++i) {
    FvRecord& r = State->VolumeTable[i];
    UINTN base = reinterpret_cast<UINTN>(r.VolumeHeader);
    UINT64 length = static_cast<const EFI_FIRMWARE_VOLUME_HEADER*>(r.VolumeHeader)->FvLength;
    // The base itself is the volume header, never a file, so it is excluded. Comparing the offset
    // with length - 1 avoids a sum that could overflow, and the zero test first keeps the
    // subtraction from wrapping.
    if (length == 0 || a <= base || a - base > length - 1) continue;
    if (best == nullptr || base > reinterpret_cast<UINTN>(best->VolumeHeader)) best = &r;
  }
  return best;
}

// Turns a volume image file into an announced volume: it extracts the image section, verifies it,
// checks its bounds, moves it if misaligned, then publishes it and records it in HOBs. The
// publishing, not this function, leads to a table record.
EFI_STATUS ExposeNestedVolume(CoreStateBlock* State, FvRecord* Parent, EFI_PEI_FILE_HANDLE File) {
  auto* file = static_cast<const EFI_FFS_FILE_HEADER*>(File);
  // An FV2 HOB carrying this file's name marks the image as already exposed, which counts as
  // success.
  formats::HobWalk walk(State->HobListStart);
  while (const EFI_HOB_GENERIC_HEADER* h = walk.Next())
    if (auto* fv2 = formats::HobAs<EFI_HOB_FIRMWARE_VOLUME2>(h, EFI_HOB_TYPE_FV2); fv2 != nullptr && fv2->FileName == file->Name)
      return EFI_SUCCESS;
  const EFI_PEI_FIRMWARE_VOLUME_PPI* ppi = PpiOfRecord(Parent);
  VOID* image = nullptr;
  UINT32 auth = 0;
  // An older format PPI has no FindSectionByType2 and reports no authentication status, so auth
  // stays 0 for it.
  EFI_STATUS status = PpiIsCurrent(ppi)
                          ? ppi->FindSectionByType2(ppi, EFI_SECTION_FIRMWARE_VOLUME_IMAGE, 0, File, &image, &auth)
                          : ppi->FindSectionByType(ppi, EFI_SECTION_FIRMWARE_VOLUME_IMAGE, File, &image);
  if (EFI_ERROR(status)) return status;
  if (VerifyModuleSecurity(State, auth, Parent->Handle, File) == EFI_SECURITY_VIOLATION) return EFI_SECURITY_VIOLATION;
  // The inner volume must lie inside its section, or every later walk of it reads beyond.
  auto* header = static_cast<const EFI_FIRMWARE_VOLUME_HEADER*>(image);
  UINT64 room = SectionDataSize(image, EFI_SECTION_FIRMWARE_VOLUME_IMAGE);
  VolumeView view;
  // The section must have room for the fixed header before the view reads it. Lengths above 32
  // bits are refused because the announcement carries the size as a UINT32.
  if (room < sizeof(EFI_FIRMWARE_VOLUME_HEADER) || !view.Open(header) || header->FvLength > room ||
      header->FvLength > 0xFFFFFFFF)
    return EFI_VOLUME_CORRUPTED;
  UINT64 length = header->FvLength;
  if (!FvAlignmentOk(header, reinterpret_cast<UINTN>(image))) {
    // Rounds up to whole 4 KiB pages: length 0x12345 needs 0x13 pages. The sum is done in 64 bits,
    // so a length near 4 GiB does not wrap.
    UINT64 pages = (UINT32(length) + 0xFFFull) / 0x1000;
    if (pages == 0) return EFI_OUT_OF_RESOURCES;
    UINT64 alignment = UINT64(1) << ((header->Attributes & EFI_FVB2_ALIGNMENT) >> EFI_FVB2_ALIGNMENT_SHIFT);
    EFI_PHYSICAL_ADDRESS base = 0;
    EFI_PEI_SERVICES_PP services = ServicesOf(State);
    // Page allocations are 4 KiB aligned, so only a larger alignment needs spare pages. For
    // 0x10000 and 0x13 pages, 0x10 extra are taken; if the block starts at 0x804000 the volume
    // goes to 0x810000, and the 12 pages before it and 4 after it are given back.
    if (alignment > 0x1000) {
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
    // From here image and header refer to the copy, so the announcements and HOBs give its address
    // and not that of the section.
    image = reinterpret_cast<VOID*>(base);
    header = static_cast<const EFI_FIRMWARE_VOLUME_HEADER*>(image);
  }
  EFI_FV_INFO parentInfo;
  EFI_FV_FILE_INFO fileInfo;
  // The parent's name and the file's name go into the announcements and HOBs, so a failure here
  // returns before anything is published.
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
    // Its FileName is what the check at the top of this function looks for on a later call.
    if (auto* h = static_cast<EFI_HOB_FIRMWARE_VOLUME2*>(HobCreate(EFI_HOB_TYPE_FV2, sizeof(EFI_HOB_FIRMWARE_VOLUME2)))) {
      h->BaseAddress = base;
      h->Length = length;
      h->FvName = parentInfo.FvName;
      h->FileName = fileInfo.FileName;
    }
  }
  if (FvAlignmentOk(header, base)) {
    if (auto* h = static_cast<EFI_HOB_FIRMWARE_VOLUME3*>(HobCreate(EFI_HOB_TYPE_FV3, sizeof(EFI_HOB_FIRMWARE_VOLUME3)))) {
      h->BaseAddress = base;
      h->Length = length;
      h->AuthenticationStatus = auth;
      // Marks the volume as one extracted from a file of another volume.
      h->ExtractedFv = TRUE;
      h->FvName = parentInfo.FvName;
      h->FileName = fileInfo.FileName;
    }
  }
  return EFI_SUCCESS;
}

// Sets up the table with the boot volume. The order matters: the two format descriptors are
// installed first so that the lookup below can find a PPI, and the announcement notifies are
// registered last.
EFI_STATUS VolumesStart(CoreStateBlock* State, const EFI_SEC_PEI_HAND_OFF* HandOff) {
  (VOID) RegisterNotifies(State, &kSecurityNotify, TRUE);
  State->KeepPassFlags = FALSE;
  (VOID) AddPpiDescriptors(State, VolumeDescriptorOf(FALSE), TRUE);
  (VOID) AddPpiDescriptors(State, VolumeDescriptorOf(TRUE), TRUE);
  auto* header = static_cast<const EFI_FIRMWARE_VOLUME_HEADER*>(HandOff->BootFirmwareVolumeBase);
  // The boot volume must be in one of the two formats the core reads, and inside what SEC gave.
  VolumeView view;
  // A boot volume size of 0 in the hand-off skips the comparison with FvLength; the view's own
  // checks still apply.
  if (!view.Open(header) ||
      (HandOff->BootFirmwareVolumeSize != 0 && header->FvLength > HandOff->BootFirmwareVolumeSize) ||
      !(header->FileSystemGuid == EFI_FIRMWARE_FILE_SYSTEM2_GUID || header->FileSystemGuid == EFI_FIRMWARE_FILE_SYSTEM3_GUID))
    return EFI_VOLUME_CORRUPTED;
  EFI_PEI_FIRMWARE_VOLUME_PPI* ppi = nullptr;
  if (EFI_ERROR(LocatePpiIn(State, &header->FileSystemGuid, 0, &ppi))) return EFI_NOT_FOUND;
  EFI_PEI_FV_HANDLE handle = nullptr;
  VOID* base = const_cast<EFI_FIRMWARE_VOLUME_HEADER*>(header);
  if (EFI_ERROR(ppi->ProcessVolume(ppi, base, header->FvLength, &handle))) return EFI_VOLUME_CORRUPTED;
  FvRecord& boot = State->VolumeTable[0];
  boot.VolumeHeader = base;
  boot.FormatPpi = ppi;
  boot.Handle = handle;
  boot.AuthenticationStatus = 0;
  // Set before the announcement notifies are registered, so that volumes added by them go to slot
  // 1 onwards and do not overwrite the boot volume.
  State->VolumeCount = 1;
  (VOID) RegisterNotifies(State, kFvInfoNotifies, FALSE);
  State->LoadFileDescriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR*>(&kLoadFileDescriptor);
  (VOID) AddPpiDescriptors(State, &kLoadFileDescriptor, TRUE);
  return EFI_SUCCESS;
}

// ---- The services-table members ----

namespace {
// Gives null for a null state, a null handle or an unknown volume, so callers need a single test.
const EFI_PEI_FIRMWARE_VOLUME_PPI* PpiOfHandle(CoreStateBlock* State, EFI_PEI_FV_HANDLE Handle) {
  FvRecord* r = State != nullptr ? FvRecordOfHandle(State, Handle) : nullptr;
  return r != nullptr ? PpiOfRecord(r) : nullptr;
}
// A file handle is the address of its header, so the volume is found by containment; a file in a
// nested volume gets that volume's PPI, not the parent's.
const EFI_PEI_FIRMWARE_VOLUME_PPI* PpiOfFile(CoreStateBlock* State, EFI_PEI_FILE_HANDLE File) {
  FvRecord* r = State != nullptr && File != nullptr ? FvRecordOfFile(State, File) : nullptr;
  return r != nullptr ? PpiOfRecord(r) : nullptr;
}
}  // namespace

EFI_STATUS EFIAPI FfsFindNextVolume(EFI_PEI_SERVICES_PP Services, UINTN Instance, EFI_PEI_FV_HANDLE* VolumeHandle) {
  if (VolumeHandle == nullptr) return EFI_INVALID_PARAMETER;
  CoreStateBlock* state = StateOf(Services);
  // Instance is an index in order of addition, with the boot volume at 0. Past the end the
  // caller's handle is cleared, so a loop over instances can stop on either sign.
  if (Instance >= state->VolumeCount) {
    *VolumeHandle = nullptr;
    return EFI_NOT_FOUND;
  }
  *VolumeHandle = state->VolumeTable[Instance].Handle;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FfsFindNextFile(EFI_PEI_SERVICES_PP Services, EFI_FV_FILETYPE SearchType, const EFI_PEI_FV_HANDLE FvHandle,
                                  EFI_PEI_FILE_HANDLE* FileHandle) {
  const EFI_PEI_FIRMWARE_VOLUME_PPI* ppi = PpiOfHandle(StateOf(Services), FvHandle);
  if (ppi == nullptr) return EFI_NOT_FOUND;
  // FileHandle is both input and output: the search goes on after the file it holds, or starts at
  // the first when it is null.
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
  // An older PPI lacks this member, and calling it would read past the end of the structure.
  if (!PpiIsCurrent(ppi)) return EFI_UNSUPPORTED;
  return ppi->FindSectionByType2(ppi, SectionType, SectionInstance, FileHandle, SectionData, AuthenticationStatus);
}

EFI_STATUS EFIAPI FfsFindFileByName(const EFI_GUID* FileName, EFI_PEI_FV_HANDLE VolumeHandle,
                                    EFI_PEI_FILE_HANDLE* FileHandle) {
  if (FileName == nullptr || VolumeHandle == nullptr || FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  // This service receives no services pointer, so the state is looked up; before the core
  // publishes its table the result is null and the call ends in EFI_NOT_FOUND.
  const EFI_PEI_FIRMWARE_VOLUME_PPI* ppi = PpiOfHandle(CurrentState(), VolumeHandle);
  if (ppi == nullptr) return EFI_NOT_FOUND;
  // The member takes the handle by address as an in-out argument, so it is given a local copy.
  // Passing a volume confines the search to it.
  EFI_PEI_FV_HANDLE copy = VolumeHandle;
  return ppi->FindFileByName(ppi, FileName, &copy, FileHandle);
}

EFI_STATUS EFIAPI FfsGetFileInfo(EFI_PEI_FILE_HANDLE FileHandle, EFI_FV_FILE_INFO* FileInfo) {
  if (FileHandle == nullptr || FileInfo == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_PEI_FIRMWARE_VOLUME_PPI* ppi = PpiOfFile(CurrentState(), FileHandle);
  // A file outside every known volume is reported as a bad parameter here, where the find services
  // answer EFI_NOT_FOUND.
  if (ppi == nullptr) return EFI_INVALID_PARAMETER;
  return ppi->GetFileInfo(ppi, FileHandle, FileInfo);
}

EFI_STATUS EFIAPI FfsGetFileInfo2(EFI_PEI_FILE_HANDLE FileHandle, EFI_FV_FILE_INFO2* FileInfo) {
  if (FileHandle == nullptr || FileInfo == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_PEI_FIRMWARE_VOLUME_PPI* ppi = PpiOfFile(CurrentState(), FileHandle);
  if (ppi == nullptr) return EFI_INVALID_PARAMETER;
  // GetFileInfo2 exists in the current PPI revision alone, so the check must come before the call.
  if (!PpiIsCurrent(ppi)) return EFI_UNSUPPORTED;
  return ppi->GetFileInfo2(ppi, FileHandle, FileInfo);
}

// Looks the volume up by exact handle, not by containment; an address inside a volume is refused
// unless it is itself a recorded handle.
EFI_STATUS EFIAPI FfsGetVolumeInfo(EFI_PEI_FV_HANDLE VolumeHandle, EFI_FV_INFO* VolumeInfo) {
  if (VolumeHandle == nullptr || VolumeInfo == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_PEI_FIRMWARE_VOLUME_PPI* ppi = PpiOfHandle(CurrentState(), VolumeHandle);
  if (ppi == nullptr) return EFI_INVALID_PARAMETER;
  return ppi->GetVolumeInfo(ppi, VolumeHandle, VolumeInfo);
}

}  // namespace core
