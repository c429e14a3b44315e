// EFI_BLOCK_IO2_PROTOCOL (UEFI specification, section 13.10).
#pragma once

#include "uefi/Protocol/BlockIo.h"

// The counterpart of block I/O that can return before a transfer ends; it shares the media
// description and reports completion through a token.
inline constexpr EFI_GUID EFI_BLOCK_IO2_PROTOCOL_GUID = {0xa77b2472, 0xe282, 0x4e9f, {0xa2, 0x45, 0xc2, 0xc0, 0xe2, 0x7b, 0xbc, 0xc1}};

// With a non-null Event, TransactionStatus is meaningful only once the event is signalled, so
// token and buffer must stay alive until then. A null Event makes the request blocking.
struct EFI_BLOCK_IO2_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS TransactionStatus;
};
static_assert(sizeof(EFI_BLOCK_IO2_TOKEN) == 16);

struct EFI_BLOCK_IO2_PROTOCOL {
  // Unlike EFI_BLOCK_IO_PROTOCOL there is no Revision ahead of this pointer.
  EFI_BLOCK_IO_MEDIA* Media;
  EFI_STATUS(EFIAPI* Reset)(EFI_BLOCK_IO2_PROTOCOL* This, BOOLEAN ExtendedVerification);
  EFI_STATUS(EFIAPI* ReadBlocksEx)(EFI_BLOCK_IO2_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba, EFI_BLOCK_IO2_TOKEN* Token,
                                   UINTN BufferSize, VOID* Buffer);
  EFI_STATUS(EFIAPI* WriteBlocksEx)(EFI_BLOCK_IO2_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba,
                                    EFI_BLOCK_IO2_TOKEN* Token, UINTN BufferSize, const VOID* Buffer);
  EFI_STATUS(EFIAPI* FlushBlocksEx)(EFI_BLOCK_IO2_PROTOCOL* This, EFI_BLOCK_IO2_TOKEN* Token);
};
static_assert(sizeof(EFI_BLOCK_IO2_PROTOCOL) == 40);
EFI_GUID_OF(EFI_BLOCK_IO2_PROTOCOL, EFI_BLOCK_IO2_PROTOCOL_GUID);
