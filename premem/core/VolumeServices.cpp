// The boot volume as record 0 of the volume table, and the file and volume services over it.
// Nothing here walks a volume's files: that comes with the volume formats' PPIs, which fill
// each record's FormatPpi; until then no record is dispatched and no file handle exists.
#include "premem/core/Core.h"
#include "premem/core/VolumeServices.h"
#include "support/base/BaseLib.h"
#include "support/premem/PreMemLib.h"

namespace core {

namespace {

// The volume header fields read here (PI volume 3 layout).
struct EFI_FIRMWARE_VOLUME_HEADER {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid;
  UINT64 FvLength;
  UINT32 Signature;
  UINT32 Attributes;
  UINT16 HeaderLength;
  UINT16 Checksum;
  UINT16 ExtHeaderOffset;
  UINT8 Reserved[1];
  UINT8 Revision;
};
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature) == 40);
constexpr UINT32 EFI_FVH_SIGNATURE = 0x4856465F;  // "_FVH"

CoreStateBlock* CurrentState() {
  const EFI_PEI_SERVICES** services = ServicesTableFromIdt();
  return services != nullptr ? StateOf(services) : nullptr;
}

const FvRecord* RecordOfHandle(const CoreStateBlock* State, EFI_PEI_FV_HANDLE Handle) {
  for (UINT64 i = 0; i < State->VolumeCount; ++i)
    if (Handle != nullptr && State->VolumeTable[i].Handle == Handle) return &State->VolumeTable[i];
  return nullptr;
}

}  // namespace

EFI_STATUS VolumesStart(CoreStateBlock* State, const EFI_SEC_PEI_HAND_OFF* HandOff) {
  auto* header = static_cast<const EFI_FIRMWARE_VOLUME_HEADER*>(HandOff->BootFirmwareVolumeBase);
  // The boot volume must be in one of the two formats the core reads.
  if (header->Signature != EFI_FVH_SIGNATURE || header->FvLength < sizeof(EFI_FIRMWARE_VOLUME_HEADER) ||
      (HandOff->BootFirmwareVolumeSize != 0 && header->FvLength > HandOff->BootFirmwareVolumeSize) ||
      !(header->FileSystemGuid == EFI_FIRMWARE_FILE_SYSTEM2_GUID ||
        header->FileSystemGuid == EFI_FIRMWARE_FILE_SYSTEM3_GUID))
    return EFI_VOLUME_CORRUPTED;
  FvRecord& boot = State->VolumeTable[0];
  boot.VolumeHeader = const_cast<EFI_FIRMWARE_VOLUME_HEADER*>(header);
  boot.Handle = boot.VolumeHeader;
  boot.AuthenticationStatus = 0;
  State->VolumeCount = 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FfsFindNextVolume(EFI_PEI_SERVICES_PP Services, UINTN Instance, EFI_PEI_FV_HANDLE* VolumeHandle) {
  if (VolumeHandle == nullptr) return EFI_INVALID_PARAMETER;
  CoreStateBlock* state = StateOf(Services);
  if (Instance >= state->VolumeCount) return EFI_NOT_FOUND;
  *VolumeHandle = state->VolumeTable[Instance].Handle;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FfsFindNextFile(EFI_PEI_SERVICES_PP Services, EFI_FV_FILETYPE, const EFI_PEI_FV_HANDLE FvHandle,
                                  EFI_PEI_FILE_HANDLE* FileHandle) {
  if (FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  return RecordOfHandle(StateOf(Services), FvHandle) != nullptr ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI FfsFindSectionData(EFI_PEI_SERVICES_PP, EFI_SECTION_TYPE, EFI_PEI_FILE_HANDLE, VOID** SectionData) {
  return SectionData == nullptr ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FfsFindFileByName(const EFI_GUID* FileName, EFI_PEI_FV_HANDLE, EFI_PEI_FILE_HANDLE* FileHandle) {
  return FileName == nullptr || FileHandle == nullptr ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
}

// No file handle has been handed out, so none is valid.
EFI_STATUS EFIAPI FfsGetFileInfo(EFI_PEI_FILE_HANDLE, EFI_FV_FILE_INFO*) { return EFI_INVALID_PARAMETER; }
EFI_STATUS EFIAPI FfsGetFileInfo2(EFI_PEI_FILE_HANDLE, EFI_FV_FILE_INFO2*) { return EFI_INVALID_PARAMETER; }

EFI_STATUS EFIAPI FfsGetVolumeInfo(EFI_PEI_FV_HANDLE VolumeHandle, EFI_FV_INFO* VolumeInfo) {
  CoreStateBlock* state = CurrentState();
  const FvRecord* record = state != nullptr ? RecordOfHandle(state, VolumeHandle) : nullptr;
  if (VolumeInfo == nullptr || record == nullptr) return EFI_INVALID_PARAMETER;
  auto* header = static_cast<const EFI_FIRMWARE_VOLUME_HEADER*>(record->VolumeHeader);
  MemZero(VolumeInfo, sizeof(*VolumeInfo));
  VolumeInfo->FvAttributes = header->Attributes;
  VolumeInfo->FvFormat = header->FileSystemGuid;
  VolumeInfo->FvStart = record->VolumeHeader;
  VolumeInfo->FvSize = header->FvLength;
  return EFI_SUCCESS;
}

// Only the module being dispatched may register, and none is.
EFI_STATUS EFIAPI RegisterForShadow(EFI_PEI_FILE_HANDLE) { return EFI_NOT_FOUND; }

EFI_STATUS EFIAPI FindSectionData3(EFI_PEI_SERVICES_PP, EFI_SECTION_TYPE, UINTN, EFI_PEI_FILE_HANDLE,
                                   VOID** SectionData, UINT32* AuthenticationStatus) {
  return SectionData == nullptr || AuthenticationStatus == nullptr ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
}

}  // namespace core
