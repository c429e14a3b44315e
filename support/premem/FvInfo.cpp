// Announcing a firmware volume to the core.
#include "support/base/Memory.h"
#include "support/premem/PreMemLib.h"

namespace {

// A copy of an optional name: NULL stays NULL; a failed copy is reported through Failed.
EFI_GUID* NameCopy(const EFI_GUID* Name, bool& Failed) {
  if (Name == nullptr) return nullptr;
  auto* copy = static_cast<EFI_GUID*>(PeiPoolDuplicate(sizeof(EFI_GUID), Name));
  if (copy == nullptr) Failed = true;
  return copy;
}

}  // namespace

EFI_STATUS FvInfoPpiPublish(BOOLEAN InfoForm, const EFI_GUID* Format, VOID* VolumeBase, UINT32 VolumeSize,
                            const EFI_GUID* VolumeName, const EFI_GUID* FileName, UINT32 AuthenticationStatus) {
  // The second form extends the first, so one record serves both and the first is its prefix.
  static_assert(offsetof(EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI, ParentFileName) ==
                offsetof(EFI_PEI_FIRMWARE_VOLUME_INFO_PPI, ParentFileName));
  UINTN size = InfoForm != FALSE ? sizeof(EFI_PEI_FIRMWARE_VOLUME_INFO_PPI) : sizeof(EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI);
  auto* ppi = static_cast<EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI*>(PeiPoolAllocateZeroed(size));
  auto* descriptor = static_cast<EFI_PEI_PPI_DESCRIPTOR*>(PeiPoolAllocateOrNull(sizeof(EFI_PEI_PPI_DESCRIPTOR)));
  // Pre-memory pool is never given back, so a partial set is simply left behind.
  if (ppi == nullptr || descriptor == nullptr) return EFI_OUT_OF_RESOURCES;

  MemCopy(&ppi->FvFormat, Format != nullptr ? Format : &EFI_FIRMWARE_FILE_SYSTEM2_GUID, sizeof(EFI_GUID));
  ppi->FvInfo = VolumeBase;
  ppi->FvInfoSize = VolumeSize;
  bool failed = false;
  ppi->ParentFvName = NameCopy(VolumeName, failed);
  ppi->ParentFileName = NameCopy(FileName, failed);
  if (failed) return EFI_OUT_OF_RESOURCES;
  if (InfoForm == FALSE) ppi->AuthenticationStatus = AuthenticationStatus;

  descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  // The core only reads through the descriptor's GUID pointer.
  descriptor->Guid = const_cast<EFI_GUID*>(InfoForm != FALSE ? &EFI_PEI_FIRMWARE_VOLUME_INFO_PPI_GUID
                                                             : &EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI_GUID);
  descriptor->Ppi = ppi;
  return PpiInstall(descriptor);
}
