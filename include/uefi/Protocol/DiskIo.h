// EFI_DISK_IO_PROTOCOL (UEFI specification, section 13.7): byte-addressed access to a block device.
#pragma once

#include "uefi/Base.h"

// Reads and writes any byte range of a disk, with the driver handling the parts that do not fill
// whole blocks. MediaId must be that of the medium now present, so a request made for a replaced
// one fails.
inline constexpr EFI_GUID EFI_DISK_IO_PROTOCOL_GUID = {0xce345171, 0xba0b, 0x11d2, {0x8e, 0x4f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr UINT64 EFI_DISK_IO_PROTOCOL_REVISION = 0x00010000;

struct EFI_DISK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI* ReadDisk)(EFI_DISK_IO_PROTOCOL* This, UINT32 MediaId, UINT64 Offset, UINTN BufferSize,
                               VOID* Buffer);
  EFI_STATUS(EFIAPI* WriteDisk)(EFI_DISK_IO_PROTOCOL* This, UINT32 MediaId, UINT64 Offset, UINTN BufferSize,
                                const VOID* Buffer);
};
static_assert(sizeof(EFI_DISK_IO_PROTOCOL) == 24);
EFI_GUID_OF(EFI_DISK_IO_PROTOCOL, EFI_DISK_IO_PROTOCOL_GUID);
