// GUID partition table and legacy MBR records (UEFI specification, chapter 5).
#pragma once

#include "uefi/Base.h"

// Lays out the on-disk partition records: an MBR, and a GPT header that leads to an array of
// partition entries. The asserts pin sizes and offsets, because these structs must match the disk
// byte for byte.
inline constexpr UINT64 EFI_PTAB_HEADER_ID = Signature64('E', 'F', 'I', ' ', 'P', 'A', 'R', 'T');
inline constexpr UINT32 EFI_GPT_REVISION = 0x00010000;
inline constexpr EFI_LBA PRIMARY_PART_HEADER_LBA = 1;

struct EFI_PARTITION_TABLE_HEADER {
  EFI_TABLE_HEADER Header;  // Signature EFI_PTAB_HEADER_ID; CRC32 over HeaderSize bytes
  EFI_LBA MyLBA;
  EFI_LBA AlternateLBA;
  EFI_LBA FirstUsableLBA;
  EFI_LBA LastUsableLBA;
  EFI_GUID DiskGUID;
  EFI_LBA PartitionEntryLBA;
  UINT32 NumberOfPartitionEntries;
  // Step through the array by this stride, not by sizeof(EFI_PARTITION_ENTRY), since entries may
  // be larger.
  UINT32 SizeOfPartitionEntry;  // 128 * 2^n
  UINT32 PartitionEntryArrayCRC32;
};
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, PartitionEntryArrayCRC32) == 88);
// The last field ends at 88 + 4 = 92; a CRC taken over sizeof would include four padding bytes.
inline constexpr UINT32 EFI_GPT_HEADER_SIZE = 92;  // the sizeof above is padded to 96

struct EFI_PARTITION_ENTRY {
  EFI_GUID PartitionTypeGUID;  // all zero: unused
  EFI_GUID UniquePartitionGUID;
  EFI_LBA StartingLBA;
  // A partition from 2048 to 4095 therefore holds 4095 - 2048 + 1 = 2048 blocks.
  EFI_LBA EndingLBA;  // inclusive
  UINT64 Attributes;
  CHAR16 PartitionName[36];
};
static_assert(sizeof(EFI_PARTITION_ENTRY) == 128);

#pragma pack(push, 1)
struct MBR_PARTITION_RECORD {
  UINT8 BootIndicator;
  UINT8 StartHead;
  UINT8 StartSector;
  UINT8 StartTrack;
  UINT8 OSIndicator;
  UINT8 EndHead;
  UINT8 EndSector;
  UINT8 EndTrack;
  // Bytes 00 08 00 00 mean LBA 0x800, or 2048.
  UINT8 StartingLBA[4];  // little-endian, unaligned
  UINT8 SizeInLBA[4];
};
static_assert(sizeof(MBR_PARTITION_RECORD) == 16);

struct MASTER_BOOT_RECORD {
  UINT8 BootStrapCode[440];
  UINT8 UniqueMbrSignature[4];
  UINT8 Unknown[2];
  // Starts at 440 + 4 + 2 = 446, so the signature lands at 510.
  MBR_PARTITION_RECORD Partition[4];
  UINT16 Signature;  // MBR_SIGNATURE
};
static_assert(sizeof(MASTER_BOOT_RECORD) == 512);
#pragma pack(pop)

inline constexpr UINT16 MBR_SIGNATURE = 0xaa55;
inline constexpr UINT8 PMBR_GPT_PARTITION = 0xee;
inline constexpr UINT8 EFI_PARTITION = 0xef;
inline constexpr UINT8 EXTENDED_DOS_PARTITION = 0x05;
inline constexpr UINT8 EXTENDED_WINDOWS_PARTITION = 0x0f;
