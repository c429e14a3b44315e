// The file and volume members of the services table. Until the volume formats are served,
// they know only the boot volume, which holds no modules the core can reach.
#pragma once

#include "uefi/Pi/PeiServices.h"

namespace core {

EFI_STATUS EFIAPI FfsFindNextVolume(EFI_PEI_SERVICES_PP Services, UINTN Instance, EFI_PEI_FV_HANDLE* VolumeHandle);
EFI_STATUS EFIAPI FfsFindNextFile(EFI_PEI_SERVICES_PP Services, EFI_FV_FILETYPE SearchType,
                                  const EFI_PEI_FV_HANDLE FvHandle, EFI_PEI_FILE_HANDLE* FileHandle);
EFI_STATUS EFIAPI FfsFindSectionData(EFI_PEI_SERVICES_PP Services, EFI_SECTION_TYPE SectionType,
                                     EFI_PEI_FILE_HANDLE FileHandle, VOID** SectionData);
EFI_STATUS EFIAPI FfsFindFileByName(const EFI_GUID* FileName, EFI_PEI_FV_HANDLE VolumeHandle,
                                    EFI_PEI_FILE_HANDLE* FileHandle);
EFI_STATUS EFIAPI FfsGetFileInfo(EFI_PEI_FILE_HANDLE FileHandle, EFI_FV_FILE_INFO* FileInfo);
EFI_STATUS EFIAPI FfsGetVolumeInfo(EFI_PEI_FV_HANDLE VolumeHandle, EFI_FV_INFO* VolumeInfo);
EFI_STATUS EFIAPI RegisterForShadow(EFI_PEI_FILE_HANDLE FileHandle);
EFI_STATUS EFIAPI FindSectionData3(EFI_PEI_SERVICES_PP Services, EFI_SECTION_TYPE SectionType, UINTN SectionInstance,
                                   EFI_PEI_FILE_HANDLE FileHandle, VOID** SectionData, UINT32* AuthenticationStatus);
EFI_STATUS EFIAPI FfsGetFileInfo2(EFI_PEI_FILE_HANDLE FileHandle, EFI_FV_FILE_INFO2* FileInfo);

}  // namespace core
