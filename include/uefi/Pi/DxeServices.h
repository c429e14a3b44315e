// The DXE services table (PI specification, volume 2, "DXE Services Table"), found in the
// system table's configuration table. Only Dispatch is used in this system; the global
// coherency domain services keep their places as untyped slots.
#pragma once

#include <cstddef>

#include "uefi/SystemTable.h"

struct DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  VOID* AddMemorySpace;
  VOID* AllocateMemorySpace;
  VOID* FreeMemorySpace;
  VOID* RemoveMemorySpace;
  VOID* GetMemorySpaceDescriptor;
  VOID* SetMemorySpaceAttributes;
  VOID* GetMemorySpaceMap;
  VOID* AddIoSpace;
  VOID* AllocateIoSpace;
  VOID* FreeIoSpace;
  VOID* RemoveIoSpace;
  VOID* GetIoSpaceDescriptor;
  VOID* GetIoSpaceMap;
  // EFI_SUCCESS when it started at least one driver, EFI_NOT_FOUND when nothing was left to start.
  EFI_STATUS(EFIAPI* Dispatch)();
  VOID* Schedule;
  VOID* Trust;
  VOID* ProcessFirmwareVolume;
  VOID* SetMemorySpaceCapabilities;
};
static_assert(offsetof(DXE_SERVICES, Dispatch) == 128);
static_assert(sizeof(DXE_SERVICES) == 168);

inline constexpr UINT64 DXE_SERVICES_SIGNATURE = 0x565245535f455844ull;  // "DXE_SERV"
inline constexpr EFI_GUID DXE_SERVICES_TABLE_GUID = {0x05ad34ba, 0x6f02, 0x4214, {0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9}};
