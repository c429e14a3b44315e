// EFI_PEI_FIRMWARE_VOLUME_PPI (PI volume 1): reads one volume format. It is installed under
// the format's file-system GUID (EFI_FIRMWARE_FILE_SYSTEM2_GUID, ..._SYSTEM3_GUID).
#pragma once

#include "uefi/Pi/PeiServices.h"

// Defines the table through which files and sections in a firmware volume are found. ProcessVolume
// turns a buffer into a volume handle, the file searches turn that into a file handle, and the
// section searches turn a file handle into a pointer to section data. Results come back through
// the pointer arguments, with the status as the return value.
inline constexpr UINT32 EFI_PEI_FIRMWARE_VOLUME_PPI_SIGNATURE = 0x50564650;  // "PFVP"
inline constexpr UINT32 EFI_PEI_FIRMWARE_VOLUME_PPI_REVISION = 0x00010030;

// No GUID is tied to this type, because the GUID an instance is installed under depends on the
// volume format it reads.
struct EFI_PEI_FIRMWARE_VOLUME_PPI {
  EFI_STATUS(EFIAPI* ProcessVolume)(const EFI_PEI_FIRMWARE_VOLUME_PPI* This, VOID* Buffer, UINTN BufferSize,
                                    EFI_PEI_FV_HANDLE* FvHandle);
  // FileHandle is both input and output: a search starts after the file it names, or at the start
  // of the volume when it is NULL.
  EFI_STATUS(EFIAPI* FindFileByType)(const EFI_PEI_FIRMWARE_VOLUME_PPI* This, EFI_FV_FILETYPE SearchType,
                                     EFI_PEI_FV_HANDLE FvHandle, EFI_PEI_FILE_HANDLE* FileHandle);
  EFI_STATUS(EFIAPI* FindFileByName)(const EFI_PEI_FIRMWARE_VOLUME_PPI* This, const EFI_GUID* FileName,
                                     EFI_PEI_FV_HANDLE* FvHandle, EFI_PEI_FILE_HANDLE* FileHandle);
  EFI_STATUS(EFIAPI* GetFileInfo)(const EFI_PEI_FIRMWARE_VOLUME_PPI* This, EFI_PEI_FILE_HANDLE FileHandle,
                                  EFI_FV_FILE_INFO* FileInfo);
  EFI_STATUS(EFIAPI* GetVolumeInfo)(const EFI_PEI_FIRMWARE_VOLUME_PPI* This, EFI_PEI_FV_HANDLE FvHandle,
                                    EFI_FV_INFO* VolumeInfo);
  EFI_STATUS(EFIAPI* FindSectionByType)(const EFI_PEI_FIRMWARE_VOLUME_PPI* This, EFI_SECTION_TYPE SearchType,
                                        EFI_PEI_FILE_HANDLE FileHandle, VOID** SectionData);
  EFI_STATUS(EFIAPI* GetFileInfo2)(const EFI_PEI_FIRMWARE_VOLUME_PPI* This, EFI_PEI_FILE_HANDLE FileHandle,
                                   EFI_FV_FILE_INFO2* FileInfo);
  // SearchInstance counts matching sections from 0, so 1 asks for the second one of SearchType.
  EFI_STATUS(EFIAPI* FindSectionByType2)(const EFI_PEI_FIRMWARE_VOLUME_PPI* This, EFI_SECTION_TYPE SearchType,
                                         UINTN SearchInstance, EFI_PEI_FILE_HANDLE FileHandle, VOID** SectionData,
                                         UINT32* AuthenticationStatus);
  UINT32 Signature;
  UINT32 Revision;
};
static_assert(sizeof(EFI_PEI_FIRMWARE_VOLUME_PPI) == 72 && offsetof(EFI_PEI_FIRMWARE_VOLUME_PPI, Signature) == 64);
