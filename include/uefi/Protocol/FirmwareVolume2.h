// EFI_FIRMWARE_VOLUME2_PROTOCOL (PI specification, volume 3). WriteFile, GetInfo and SetInfo
// keep their slots untyped.
#pragma once

#include "uefi/Pi/FirmwareFile.h"
#include "uefi/Pi/FirmwareVolume.h"
#include "uefi/Pi/Section.h"

using EFI_FV_ATTRIBUTES = UINT64;
using EFI_FV_FILE_ATTRIBUTES = UINT32;

struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  EFI_STATUS(EFIAPI* GetVolumeAttributes)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, EFI_FV_ATTRIBUTES* FvAttributes);
  EFI_STATUS(EFIAPI* SetVolumeAttributes)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, EFI_FV_ATTRIBUTES* FvAttributes);
  // Buffer NULL: only the size, type and attributes; *Buffer NULL: pool for the caller to free.
  EFI_STATUS(EFIAPI* ReadFile)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid, VOID** Buffer,
                               UINTN* BufferSize, EFI_FV_FILETYPE* FoundType, EFI_FV_FILE_ATTRIBUTES* FileAttributes,
                               UINT32* AuthenticationStatus);
  // *Buffer NULL: the protocol allocates pool for the caller to free.
  EFI_STATUS(EFIAPI* ReadSection)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid,
                                  EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID** Buffer,
                                  UINTN* BufferSize, UINT32* AuthenticationStatus);
  VOID* WriteFile;
  // Key: KeySize bytes, zeroed to start.
  EFI_STATUS(EFIAPI* GetNextFile)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, VOID* Key, EFI_FV_FILETYPE* FileType,
                                  EFI_GUID* NameGuid, EFI_FV_FILE_ATTRIBUTES* Attributes, UINTN* Size);
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  VOID* GetInfo;
  VOID* SetInfo;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME2_PROTOCOL) == 10 * 8);

inline constexpr EFI_GUID EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID = {0x220e73b6, 0x6bdb, 0x4413, {0x84, 0x05, 0xb9, 0x74, 0xb1, 0x08, 0x61, 0x9a}};
EFI_GUID_OF(EFI_FIRMWARE_VOLUME2_PROTOCOL, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID);
