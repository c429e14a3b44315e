// Firmware volume header, block map and extended header (PI volume 3, "Firmware Storage").
// Packed: these describe bytes in flash, read in place.
#pragma once

#include "uefi/Base.h"

using EFI_FVB_ATTRIBUTES_2 = UINT32;

// Each bit sits at a fixed place in the header's Attributes word. A CAP bit says a state can be
// selected, while the matching STATUS bit says what is in force now, so test STATUS before an
// access and CAP before a change.
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_READ_DISABLED_CAP = 0x00000001;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_READ_ENABLED_CAP = 0x00000002;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_READ_STATUS = 0x00000004;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WRITE_DISABLED_CAP = 0x00000008;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WRITE_ENABLED_CAP = 0x00000010;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WRITE_STATUS = 0x00000020;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_LOCK_CAP = 0x00000040;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_LOCK_STATUS = 0x00000080;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_STICKY_WRITE = 0x00000200;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_MEMORY_MAPPED = 0x00000400;
// The value an erased bit reads as. When set, blank flash reads 0xFF and file State bytes are
// inverted: a file with construction, header-valid and data-valid bits (0x07) is stored as 0xF8.
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_ERASE_POLARITY = 0x00000800;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_READ_LOCK_CAP = 0x00001000;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_READ_LOCK_STATUS = 0x00002000;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WRITE_LOCK_CAP = 0x00004000;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WRITE_LOCK_STATUS = 0x00008000;
// Bits 16-20 hold log2 of the volume's required alignment.
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_ALIGNMENT = 0x001F0000;
// Mask before shifting, because the weak-alignment bit lies above the field and would otherwise
// end up in the exponent. Attributes of 0x800C0000 give 0x000C0000 after the mask, then 12, so
// 4096 bytes.
inline constexpr UINT32 EFI_FVB2_ALIGNMENT_SHIFT = 16;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WEAK_ALIGNMENT = 0x80000000;

inline constexpr UINT32 EFI_FVH_SIGNATURE = Signature32('_', 'F', 'V', 'H');
inline constexpr UINT8 EFI_FVH_REVISION = 0x02;

#pragma pack(push, 1)

// A run of NumBlocks equal blocks of Length bytes each: {16, 0x1000} covers 64 KB. A volume with
// mixed block sizes needs one entry per run.
struct EFI_FV_BLOCK_MAP_ENTRY {
  UINT32 NumBlocks;
  UINT32 Length;
};
static_assert(sizeof(EFI_FV_BLOCK_MAP_ENTRY) == 8);

// BlockMap runs on past this struct until an entry of {0, 0}.
struct EFI_FIRMWARE_VOLUME_HEADER {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid;
  // Counts the whole volume from the first header byte, header included.
  UINT64 FvLength;
  UINT32 Signature;
  EFI_FVB_ATTRIBUTES_2 Attributes;
  // Covers the whole block map with its {0, 0} terminator, so it is larger than sizeof this
  // struct: one run gives 56 + 8 + 8 = 72.
  UINT16 HeaderLength;
  // Chosen so that the header's 16-bit words, HeaderLength bytes of them, sum to 0 modulo 0x10000.
  // Changing a header field means recomputing it.
  UINT16 Checksum;
  // Byte offset from the start of the volume; 0 means there is no extended header.
  UINT16 ExtHeaderOffset;
  UINT8 Reserved[1];
  UINT8 Revision;
  EFI_FV_BLOCK_MAP_ENTRY BlockMap[1];
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_HEADER) == 64);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 32);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature) == 40);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 48);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum) == 50);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset) == 52);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision) == 55);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) == 56);

struct EFI_FIRMWARE_VOLUME_EXT_HEADER {
  EFI_GUID FvName;
  UINT32 ExtHeaderSize;  // this header plus its entries
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) == 20);

// ExtEntrySize includes these four bytes and is the step to the next entry. A walk has to refuse a
// size below 4, since 0 would never advance, and stop at ExtHeaderSize.
struct EFI_FIRMWARE_VOLUME_EXT_ENTRY {
  UINT16 ExtEntrySize;
  UINT16 ExtEntryType;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_ENTRY) == 4);

inline constexpr UINT16 EFI_FV_EXT_TYPE_OEM_TYPE = 0x01;
inline constexpr UINT16 EFI_FV_EXT_TYPE_GUID_TYPE = 0x02;
inline constexpr UINT16 EFI_FV_EXT_TYPE_USED_SIZE_TYPE = 0x03;

struct EFI_FIRMWARE_VOLUME_EXT_ENTRY_OEM_TYPE {
  EFI_FIRMWARE_VOLUME_EXT_ENTRY Hdr;
  // Bit n stands for file type 0xC0 + n, so 32 bits span the OEM range up to 0xDF. A mask of 0x5
  // names types 0xC0 and 0xC2 and makes the entry 8 + 2 * 16 = 40 bytes.
  UINT32 TypeMask;  // followed by one GUID per set bit
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_ENTRY_OEM_TYPE) == 8);

struct EFI_FIRMWARE_VOLUME_EXT_ENTRY_GUID_TYPE {
  EFI_FIRMWARE_VOLUME_EXT_ENTRY Hdr;
  EFI_GUID FormatType;  // followed by format-specific data
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_ENTRY_GUID_TYPE) == 20);

struct EFI_FIRMWARE_VOLUME_EXT_ENTRY_USED_SIZE_TYPE {
  EFI_FIRMWARE_VOLUME_EXT_ENTRY Hdr;
  UINT32 UsedSize;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_ENTRY_USED_SIZE_TYPE) == 8);

#pragma pack(pop)

// File systems a volume header can name.
inline constexpr EFI_GUID EFI_FIRMWARE_FILE_SYSTEM2_GUID = {
    0x8c8ce578, 0x8a3d, 0x4f1c, {0x99, 0x35, 0x89, 0x61, 0x85, 0xc3, 0x2d, 0xd3}};
inline constexpr EFI_GUID EFI_FIRMWARE_FILE_SYSTEM3_GUID = {
    0x5473c07a, 0x3dcb, 0x4dca, {0xbd, 0x6f, 0x1e, 0x96, 0x89, 0xe7, 0x34, 0x9a}};
