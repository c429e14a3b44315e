// EFI_BLOCK_IO_PROTOCOL (UEFI specification, section 13.9).
#pragma once

#include "uefi/Base.h"

// Describes synchronous access to a disk or partition in whole blocks. A caller reads the geometry
// and current MediaId through Media, then passes that id with each transfer so that the driver can
// refuse a request meant for media since replaced.
inline constexpr EFI_GUID EFI_BLOCK_IO_PROTOCOL_GUID = {0x964e5b21, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

inline constexpr UINT64 EFI_BLOCK_IO_PROTOCOL_REVISION = 0x00010000;
inline constexpr UINT64 EFI_BLOCK_IO_PROTOCOL_REVISION2 = 0x00020001;
// Major version in the high 16 bits, minor in the low: (2 << 16) | 31 is 0x0002001F.
inline constexpr UINT64 EFI_BLOCK_IO_PROTOCOL_REVISION3 = (2ULL << 16) | 31;

struct EFI_BLOCK_IO_MEDIA {
  UINT32 MediaId;
  BOOLEAN RemovableMedia;
  BOOLEAN MediaPresent;
  BOOLEAN LogicalPartition;
  BOOLEAN ReadOnly;
  BOOLEAN WriteCaching;
  // The five flags end at offset 9, so three padding bytes precede this field.
  UINT32 BlockSize;
  UINT32 IoAlign;  // 0 or 1: any alignment; else buffers must be aligned to this power of two
  // An address, not a count: with 512-byte blocks, a LastBlock of 2047 means 2048 blocks, or 1
  // MiB.
  EFI_LBA LastBlock;
  // Revision 2.
  EFI_LBA LowestAlignedLba;
  UINT32 LogicalBlocksPerPhysicalBlock;
  // Revision 3.
  UINT32 OptimalTransferLengthGranularity;
};
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, BlockSize) == 12);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LastBlock) == 24);
static_assert(sizeof(EFI_BLOCK_IO_MEDIA) == 48);

struct EFI_BLOCK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_BLOCK_IO_MEDIA* Media;
  EFI_STATUS(EFIAPI* Reset)(EFI_BLOCK_IO_PROTOCOL* This, BOOLEAN ExtendedVerification);
  // BufferSize is in bytes and must be a multiple of Media->BlockSize.
  EFI_STATUS(EFIAPI* ReadBlocks)(EFI_BLOCK_IO_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                 VOID* Buffer);
  EFI_STATUS(EFIAPI* WriteBlocks)(EFI_BLOCK_IO_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                  const VOID* Buffer);
  EFI_STATUS(EFIAPI* FlushBlocks)(EFI_BLOCK_IO_PROTOCOL* This);
};
static_assert(sizeof(EFI_BLOCK_IO_PROTOCOL) == 48);
EFI_GUID_OF(EFI_BLOCK_IO_PROTOCOL, EFI_BLOCK_IO_PROTOCOL_GUID);
