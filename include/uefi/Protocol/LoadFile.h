// EFI_LOAD_FILE_PROTOCOL (UEFI specification, "Load File Protocol"): a device that hands out a
// file, typically a boot image fetched over the network.
#pragma once

#include "uefi/Protocol/DevicePath.h"

struct EFI_LOAD_FILE_PROTOCOL {
  EFI_STATUS(EFIAPI* LoadFile)(EFI_LOAD_FILE_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* FilePath, BOOLEAN BootPolicy,
                               UINTN* BufferSize, VOID* Buffer);
};
static_assert(sizeof(EFI_LOAD_FILE_PROTOCOL) == 8);

inline constexpr EFI_GUID EFI_LOAD_FILE_PROTOCOL_GUID = {0x56EC3091, 0x954C, 0x11d2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
EFI_GUID_OF(EFI_LOAD_FILE_PROTOCOL, EFI_LOAD_FILE_PROTOCOL_GUID);
