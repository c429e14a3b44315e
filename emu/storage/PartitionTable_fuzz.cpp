// Arbitrary bytes as a disk image of 512-byte blocks (the last one padded): every partition
// the table reader gives lies on the disk, is numbered once and overlaps no other.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "emu/storage/internal/PartitionTable.h"

using namespace emu::storage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr UINT32 kBlock = 512;
  if (size == 0) return 0;
  std::vector<uint8_t> disk((size + kBlock - 1) / kBlock * kBlock, 0);
  std::memcpy(disk.data(), data, size);
  const UINT64 blocks = disk.size() / kBlock;
  BlockReader read = [&](UINT64 lba, UINT64 count, void* buffer) {
    if (lba >= blocks || count > blocks - lba) return false;
    std::memcpy(buffer, disk.data() + lba * kBlock, count * kBlock);
    return true;
  };
  std::vector<PartitionRecord> parts = ReadPartitionTable(read, kBlock, blocks - 1);
  std::set<UINT32> numbers;
  for (size_t i = 0; i < parts.size(); ++i) {
    const PartitionRecord& p = parts[i];
    if (p.blocks == 0 || p.start >= blocks || p.blocks > blocks - p.start) std::abort();
    if (!numbers.insert(p.number).second) std::abort();
    for (size_t k = 0; k < i; ++k)
      if (p.start < parts[k].start + parts[k].blocks && parts[k].start < p.start + p.blocks) std::abort();
  }
  return 0;
}
