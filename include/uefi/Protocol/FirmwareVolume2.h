// EFI_FIRMWARE_VOLUME2_PROTOCOL (PI specification, volume 3). Only ReadSection is typed; the
// other members keep their slots.
#pragma once

#include "uefi/Pi/Section.h"

struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  VOID* GetVolumeAttributes;
  VOID* SetVolumeAttributes;
  VOID* ReadFile;
  // *Buffer NULL: the protocol allocates pool for the caller to free.
  EFI_STATUS(EFIAPI* ReadSection)(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid,
                                  EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID** Buffer,
                                  UINTN* BufferSize, UINT32* AuthenticationStatus);
  VOID* WriteFile;
  VOID* GetNextFile;
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  VOID* GetInfo;
  VOID* SetInfo;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME2_PROTOCOL) == 10 * 8);

inline constexpr EFI_GUID EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID = {0x220e73b6, 0x6bdb, 0x4413, {0x84, 0x05, 0xb9, 0x74, 0xb1, 0x08, 0x61, 0x9a}};
EFI_GUID_OF(EFI_FIRMWARE_VOLUME2_PROTOCOL, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID);
