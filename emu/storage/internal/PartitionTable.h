// Partition tables (UEFI specification chapter 5): a GPT behind a protective MBR, or a legacy
// MBR. The table is checked once here; what comes out are records the rest can trust.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "uefi/Base.h"

namespace emu::storage {

struct PartitionRecord {
  UINT32 number = 0;  // 1-based: GPT entry index + 1, or MBR slot + 1
  UINT64 start = 0;   // in blocks
  UINT64 blocks = 0;
  UINT8 signature[16] = {};  // unique partition GUID, or the MBR disk signature in the first 4 bytes
  UINT8 mbrType = 0;         // MBR_TYPE_PCAT or MBR_TYPE_EFI_PARTITION_TABLE_HEADER
  UINT8 signatureType = 0;   // SIGNATURE_TYPE_MBR or SIGNATURE_TYPE_GUID
  bool systemPartition = false;  // EFI system partition (GPT type GUID or MBR type 0xEF)
};

// Reads `count` blocks at `lba` into the buffer; false on failure.
using BlockReader = std::function<bool(UINT64 lba, UINT64 count, void* buffer)>;

// The partitions of a disk of lastBlock + 1 blocks. A GPT whose primary header or entries fail
// their checks is read from the backup at the last block. Entries that are out of range,
// overlap an earlier one or ask for no Block I/O are left out; MBR extended partitions are not
// followed.
std::vector<PartitionRecord> ReadPartitionTable(const BlockReader& read, UINT32 blockSize, UINT64 lastBlock);

UINT32 Crc32(const void* data, size_t size);

inline constexpr EFI_GUID EFI_PART_TYPE_EFI_SYSTEM_PART_GUID = {0xc12a7328, 0xf81f, 0x11d2, {0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b}};

}  // namespace emu::storage
