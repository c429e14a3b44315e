/*
 * Turns the first blocks of a disk into a list of partition records, reaching the disk only
 * through the caller's read function. ReadPartitionTable looks at the MBR and then takes one of
 * two ways: ReadGpt when a slot marks the disk as GPT, or the four MBR slots themselves. Both ways
 * drop entries that are out of range or overlap an earlier one, so callers may use the start and
 * length of a record unchecked. A disk with no usable table gives an empty list, not an error.
 */
#include "emu/storage/internal/PartitionTable.h"

#include <cstring>

#include "uefi/Gpt.h"
#include "uefi/Protocol/DevicePathNodes.h"

namespace emu::storage {
namespace {

constexpr UINT32 kMaxEntryBytes = 1u << 20;  // far beyond any real table; bounds the allocation
constexpr UINT64 kNoBlockIo = 1ull << 1;  // GPT entry attribute: firmware must not expose the partition

UINT32 Le32(const UINT8* p) { return UINT32(p[0]) | UINT32(p[1]) << 8 | UINT32(p[2]) << 16 | UINT32(p[3]) << 24; }

// The ranges are half open, so neighbours do not clash: 2048 blocks at 2048 end at 4096, where the
// next partition may start.
bool Overlaps(const std::vector<PartitionRecord>& found, UINT64 start, UINT64 blocks) {
  for (auto& r : found)
    if (start < r.start + r.blocks && r.start < start + blocks) return true;
  return false;
}

// A header at `lba` with its entries, checked as UEFI 2.10 section 5.3 asks (signature, header
// and entry CRCs, ranges).
bool ReadGpt(const BlockReader& read, UINT32 blockSize, UINT64 lastBlock, UINT64 lba,
             std::vector<PartitionRecord>* out) {
  std::vector<UINT8> block(blockSize);
  if (!read(lba, 1, block.data())) return false;
  EFI_PARTITION_TABLE_HEADER h;
  memcpy(&h, block.data(), sizeof h);
  // HeaderSize is held to one block because the CRC below runs over that many bytes of the buffer.
  if (h.Header.Signature != EFI_PTAB_HEADER_ID || h.Header.HeaderSize < EFI_GPT_HEADER_SIZE ||
      h.Header.HeaderSize > blockSize || h.MyLBA != lba)
    return false;
  UINT32 crc = h.Header.CRC32;
  // The stored CRC was computed with its own field as zero.
  memset(block.data() + offsetof(EFI_TABLE_HEADER, CRC32), 0, sizeof(UINT32));
  if (Crc32(block.data(), h.Header.HeaderSize) != crc) return false;
  if (h.FirstUsableLBA > h.LastUsableLBA || h.LastUsableLBA > lastBlock) return false;
  if (h.SizeOfPartitionEntry < sizeof(EFI_PARTITION_ENTRY) || h.SizeOfPartitionEntry % 8 != 0) return false;
  UINT64 bytes = UINT64(h.NumberOfPartitionEntries) * h.SizeOfPartitionEntry;
  if (bytes > kMaxEntryBytes) return false;
  // Rounds up to whole blocks: 128 entries of 128 bytes are 16384 bytes, or 32 blocks of 512. The
  // CRC covers the entry bytes only, not the padding.
  UINT64 entryBlocks = (bytes + blockSize - 1) / blockSize;
  if (h.PartitionEntryLBA > lastBlock || entryBlocks > lastBlock - h.PartitionEntryLBA + 1) return false;
  std::vector<UINT8> entries(entryBlocks * blockSize);
  if (entryBlocks && !read(h.PartitionEntryLBA, entryBlocks, entries.data())) return false;
  if (Crc32(entries.data(), bytes) != h.PartitionEntryArrayCRC32) return false;

  static constexpr EFI_GUID kUnused{};
  for (UINT32 i = 0; i < h.NumberOfPartitionEntries; ++i) {
    EFI_PARTITION_ENTRY e;
    memcpy(&e, entries.data() + UINT64(i) * h.SizeOfPartitionEntry, sizeof e);
    if (e.PartitionTypeGUID == kUnused) continue;
    // A bad entry is dropped alone; the table still counts as valid.
    if (e.StartingLBA < h.FirstUsableLBA || e.EndingLBA > h.LastUsableLBA || e.StartingLBA > e.EndingLBA) continue;
    UINT64 blocks = e.EndingLBA - e.StartingLBA + 1;
    if (Overlaps(*out, e.StartingLBA, blocks) || (e.Attributes & kNoBlockIo)) continue;
    PartitionRecord r;
    // The number comes from the slot, so used entries 0 and 2 become partitions 1 and 3.
    r.number = i + 1;
    r.start = e.StartingLBA;
    r.blocks = blocks;
    memcpy(r.signature, &e.UniquePartitionGUID, sizeof r.signature);
    r.mbrType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
    r.signatureType = SIGNATURE_TYPE_GUID;
    r.systemPartition = e.PartitionTypeGUID == EFI_PART_TYPE_EFI_SYSTEM_PART_GUID;
    out->push_back(r);
  }
  return true;
}

}  // namespace

// The reflected CRC-32 that GPT uses, one byte per step through a table built on the first call.
// The ASCII bytes "123456789" give 0xcbf43926, and no bytes give 0.
UINT32 Crc32(const void* data, size_t size) {
  static const auto table = [] {
    struct T {
      UINT32 v[256];
    } t{};
    for (UINT32 i = 0; i < 256; ++i) {
      UINT32 c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t.v[i] = c;
    }
    return t;
  }();
  UINT32 crc = 0xffffffffu;
  auto* p = static_cast<const UINT8*>(data);
  for (size_t i = 0; i < size; ++i) crc = table.v[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return crc ^ 0xffffffffu;
}

std::vector<PartitionRecord> ReadPartitionTable(const BlockReader& read, UINT32 blockSize, UINT64 lastBlock) {
  std::vector<PartitionRecord> out;
  if (blockSize < sizeof(MASTER_BOOT_RECORD) || lastBlock < 1) return out;
  std::vector<UINT8> block(blockSize);
  if (!read(0, 1, block.data())) return out;
  MASTER_BOOT_RECORD mbr;
  memcpy(&mbr, block.data(), sizeof mbr);
  if (mbr.Signature != MBR_SIGNATURE) return out;

  bool protective = false;
  for (auto& p : mbr.Partition) protective |= p.OSIndicator == PMBR_GPT_PARTITION;
  if (protective) {
    // The backup header sits on the last block and is tried only when the primary is invalid; a
    // valid primary without partitions is final. If both fail, the MBR slots are not used instead.
    if (!ReadGpt(read, blockSize, lastBlock, PRIMARY_PART_HEADER_LBA, &out)) {
      out.clear();
      ReadGpt(read, blockSize, lastBlock, lastBlock, &out);
    }
    return out;
  }

  for (UINT32 i = 0; i < 4; ++i) {
    const auto& p = mbr.Partition[i];
    UINT64 start = Le32(p.StartingLBA), blocks = Le32(p.SizeInLBA);
    // Extended containers are passed over, so logical partitions inside them get no record.
    if (p.OSIndicator == 0 || p.OSIndicator == EXTENDED_DOS_PARTITION || p.OSIndicator == EXTENDED_WINDOWS_PARTITION ||
        p.OSIndicator == 0x85)
      continue;
    // A start of 0 would cover the MBR itself. With last block 9999, a partition at 2048 may have
    // at most 7952 blocks.
    if (start == 0 || blocks == 0 || start > lastBlock || blocks > lastBlock - start + 1) continue;
    if (Overlaps(out, start, blocks)) continue;
    PartitionRecord r;
    r.number = i + 1;
    r.start = start;
    r.blocks = blocks;
    // Partitions of one MBR disk share this disk signature; their number and start tell them
    // apart.
    memcpy(r.signature, mbr.UniqueMbrSignature, 4);
    r.mbrType = MBR_TYPE_PCAT;
    r.signatureType = SIGNATURE_TYPE_MBR;
    r.systemPartition = p.OSIndicator == EFI_PARTITION;
    out.push_back(r);
  }
  return out;
}

}  // namespace emu::storage
