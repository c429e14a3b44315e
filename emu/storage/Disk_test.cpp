/*
 * Checks the partition table reader against images built in memory, and the disks against a
 * temporary image file. MakeGpt and MakeMbr lay out the tables, Parse hands them to
 * ReadPartitionTable through a read callback, and the tests compare the records that come back.
 * DiskTest fills its file so that each byte holds the low eight bits of its block number, which
 * lets a test tell from a value which block was read. Disks opened through the fixture are
 * destroyed in TearDown, and their partitions go with them.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "emu/storage/internal/Disk.h"
#include "emu/storage/internal/PartitionTable.h"
#include "uefi/Gpt.h"
#include "uefi/Protocol/DevicePathNodes.h"

namespace emu::storage {
namespace {

constexpr UINT64 kBlocks = 2048;  // a 1 MiB image
constexpr EFI_GUID kDataType = {0xebd0a0a2, 0xb9e5, 0x4433, {0x87, 0xc0, 0x68, 0xb6, 0xb7, 0x26, 0x99, 0xc7}};
constexpr EFI_GUID kPart1 = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr EFI_GUID kPart3 = {0x33333333, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x66}};

using Image = std::vector<UINT8>;

// A GPT written by hand, CRCs from zlib, with the backup at the end as the standard places it.
Image MakeGpt() {
  Image img(kBlocks * 512, 0);
  MASTER_BOOT_RECORD mbr{};
  // The protective record covers everything after block 0: start 1, size 2047.
  mbr.Partition[0].OSIndicator = PMBR_GPT_PARTITION;
  UINT32 one = 1, rest = UINT32(kBlocks - 1);
  memcpy(mbr.Partition[0].StartingLBA, &one, 4);
  memcpy(mbr.Partition[0].SizeInLBA, &rest, 4);
  mbr.Signature = MBR_SIGNATURE;
  memcpy(img.data(), &mbr, sizeof mbr);

  // 128 entries of 128 bytes fill 32 blocks. The primary array takes blocks 2 to 33, so 34 is the
  // first usable one; the backup array takes 2015 to 2046, just before its header in 2047.
  std::vector<EFI_PARTITION_ENTRY> entries(128);
  // Ending LBAs are inclusive: 34 to 233 is 200 blocks. Entry 1 stays empty, so the numbering has
  // a gap to keep.
  entries[0] = {EFI_PART_TYPE_EFI_SYSTEM_PART_GUID, kPart1, 34, 233, 0, {}};
  entries[2] = {kDataType, kPart3, 234, 2013, 0, {}};
  entries[3] = {kDataType, kPart3, 200, 300, 0, {}};   // overlaps the first: left out
  entries[4] = {kDataType, kPart3, 2000, 3000, 0, {}};  // past the last usable block: left out
  entries[5] = {kDataType, kPart3, 2014, 2014, 1ull << 1, {}};  // asks for no Block I/O: left out
  // The checksum runs over all 128 entries, the unused ones included.
  UINT32 entriesCrc = UINT32(crc32(0, reinterpret_cast<const Bytef*>(entries.data()), 128 * 128));
  // Writes one header and its own copy of the entries; the two headers differ in their own,
  // alternate and entry array addresses, and so in their CRC.
  auto header = [&](UINT64 my, UINT64 alt, UINT64 entryLba) {
    EFI_PARTITION_TABLE_HEADER h{};
    h.Header.Signature = EFI_PTAB_HEADER_ID;
    h.Header.Revision = EFI_GPT_REVISION;
    h.Header.HeaderSize = EFI_GPT_HEADER_SIZE;
    h.MyLBA = my;
    h.AlternateLBA = alt;
    h.FirstUsableLBA = 34;
    h.LastUsableLBA = kBlocks - 34;
    h.PartitionEntryLBA = entryLba;
    h.NumberOfPartitionEntries = 128;
    h.SizeOfPartitionEntry = 128;
    h.PartitionEntryArrayCRC32 = entriesCrc;
    // The CRC field is still zero here, as the standard requires while the header's checksum is
    // computed.
    h.Header.CRC32 = UINT32(crc32(0, reinterpret_cast<const Bytef*>(&h), EFI_GPT_HEADER_SIZE));
    memcpy(img.data() + my * 512, &h, EFI_GPT_HEADER_SIZE);
    memcpy(img.data() + entryLba * 512, entries.data(), 128 * 128);
  };
  header(1, kBlocks - 1, 2);
  header(kBlocks - 1, 1, kBlocks - 33);
  return img;
}

Image MakeMbr() {
  Image img(kBlocks * 512, 0);
  MASTER_BOOT_RECORD mbr{};
  UINT32 sig = 0xdeadbeef;
  memcpy(mbr.UniqueMbrSignature, &sig, 4);
  // Start and size go in by memcpy because the record holds them as byte arrays. Slot 2 is never
  // filled and must be skipped by the reader.
  auto slot = [&](int i, UINT8 type, UINT32 start, UINT32 size) {
    mbr.Partition[i].OSIndicator = type;
    memcpy(mbr.Partition[i].StartingLBA, &start, 4);
    memcpy(mbr.Partition[i].SizeInLBA, &size, 4);
  };
  slot(0, 0x0c, 63, 100);
  slot(1, EXTENDED_DOS_PARTITION, 200, 100);  // not followed
  slot(3, EFI_PARTITION, 300, 1748);          // ends exactly at the last block
  mbr.Signature = MBR_SIGNATURE;
  memcpy(img.data(), &mbr, sizeof mbr);
  return img;
}

std::vector<PartitionRecord> Parse(const Image& img) {
  auto read = [&](UINT64 lba, UINT64 count, void* buf) {
    // Fails like a device would for blocks past the end, so a bad address in a table cannot read
    // outside the image.
    if ((lba + count) * 512 > img.size()) return false;
    memcpy(buf, img.data() + lba * 512, count * 512);
    return true;
  };
  // The last argument is the number of the last block, 2047 for these images, not the block count.
  return ReadPartitionTable(read, 512, img.size() / 512 - 1);
}

TEST(PartitionTableTest, Gpt) {
  Image img = MakeGpt();
  auto parts = Parse(img);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].number, 1u);
  EXPECT_EQ(parts[0].start, 34u);
  EXPECT_EQ(parts[0].blocks, 200u);
  EXPECT_TRUE(parts[0].systemPartition);
  EXPECT_EQ(memcmp(parts[0].signature, &kPart1, 16), 0);
  EXPECT_EQ(parts[0].mbrType, MBR_TYPE_EFI_PARTITION_TABLE_HEADER);
  EXPECT_EQ(parts[0].signatureType, SIGNATURE_TYPE_GUID);
  EXPECT_EQ(parts[1].number, 3u);  // numbered by entry, gaps kept
  EXPECT_EQ(parts[1].blocks, 2013u - 234 + 1);
  EXPECT_FALSE(parts[1].systemPartition);
  // This is the well-known check value of CRC-32 for these nine digits.
  EXPECT_EQ(Crc32("123456789", 9), 0xcbf43926u);
}

TEST(PartitionTableTest, DamagedGptFallsBackThenGivesUp) {
  // Offset 512 + 16 is the header's CRC and 512 + 40 its first usable LBA; 2 * 512 + 40 lies in
  // the first entry's ending LBA. Offset 450 is the type byte of the first MBR record: once
  // flipped it no longer announces a GPT, and the record counts as one ordinary partition.
  struct Case {
    const char* what;
    size_t offset;  // byte flipped
    size_t expected;
  } cases[] = {
      {"primary header CRC", 512 + 16, 2},
      {"primary header field", 512 + 40, 2},
      {"primary entries", 2 * 512 + 40, 2},
      {"both headers", 512 + 16, 0},  // plus the backup, below
      {"no protective MBR: a legacy table", 450, 1},
      {"no boot signature", 510, 0},
  };
  for (auto& c : cases) {
    Image img = MakeGpt();
    img[c.offset] ^= 0xff;
    // Damages the CRC of the backup header in block 2047 too, so no valid copy remains.
    if (std::string_view(c.what) == "both headers") img[(kBlocks - 1) * 512 + 16] ^= 0xff;
    EXPECT_EQ(Parse(img).size(), c.expected) << c.what;
  }
  // An entry count that would ask for a huge table is refused, not allocated.
  Image img = MakeGpt();
  EFI_PARTITION_TABLE_HEADER h;
  memcpy(&h, img.data() + 512, sizeof h);
  h.NumberOfPartitionEntries = 0xffffffff;
  // The checksum is made valid again for the changed header, so only the entry count itself can be
  // the reason to refuse it.
  h.Header.CRC32 = 0;
  h.Header.CRC32 = UINT32(crc32(0, reinterpret_cast<const Bytef*>(&h), EFI_GPT_HEADER_SIZE));
  memcpy(img.data() + 512, &h, EFI_GPT_HEADER_SIZE);
  EXPECT_EQ(Parse(img).size(), 2u);  // from the backup
}

TEST(PartitionTableTest, Mbr) {
  auto parts = Parse(MakeMbr());
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].number, 1u);
  EXPECT_EQ(parts[0].start, 63u);
  // The number is the slot index plus one, so slot 3 is partition 4 although slots 1 and 2 gave no
  // record.
  EXPECT_EQ(parts[1].number, 4u);
  EXPECT_EQ(parts[1].blocks, 1748u);
  EXPECT_TRUE(parts[1].systemPartition);
  EXPECT_EQ(parts[0].mbrType, MBR_TYPE_PCAT);
  EXPECT_EQ(parts[0].signatureType, SIGNATURE_TYPE_MBR);
  UINT32 sig;
  memcpy(&sig, parts[0].signature, 4);
  EXPECT_EQ(sig, 0xdeadbeefu);
}

class DiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/emu-disk-XXXXXX";
    // Only the unique name is needed; the file is written and opened again by path.
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
    Image img(kBlocks * 512);
    // The value wraps every 256 blocks: block 7 holds 7, and block 256 holds 0 again.
    for (size_t i = 0; i < img.size(); ++i) img[i] = UINT8(i / 512);
    Write(img);
  }
  void TearDown() override {
    // Partitions are not listed in disks_, since destroying their disk deletes them; listing them
    // would delete them twice.
    for (Disk* d : disks_) DestroyDisk(d);
    std::filesystem::remove(path_);
  }
  // Opening the stream truncates the file, so a shorter image fully replaces a longer one.
  void Write(const Image& img) { std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(img.data()), std::streamsize(img.size())); }
  Disk* Open(DiskOptions o = {}) {
    Disk* d = CreateDisk(path_, o);
    // A refused image gives nullptr, which must not reach DestroyDisk.
    if (d) disks_.push_back(d);
    return d;
  }
  std::string path_;
  std::vector<Disk*> disks_;
};

TEST_F(DiskTest, MediaAndRefusals) {
  Disk* d = Open();
  ASSERT_NE(d, nullptr);
  // A second open makes a separate medium, with its own read-only flag and its own id. New media
  // all start with the same id, so the table below can use id for both disks.
  Disk* ro = Open({.readOnly = true});
  ASSERT_NE(ro, nullptr);
  auto* b = BlockIoOf(d);
  EXPECT_EQ(b->Revision, EFI_BLOCK_IO_PROTOCOL_REVISION3);
  EXPECT_EQ(b->Media->BlockSize, 512u);
  EXPECT_EQ(b->Media->LastBlock, kBlocks - 1);
  EXPECT_EQ(b->Media->IoAlign, 4u);
  EXPECT_TRUE(b->Media->MediaPresent);
  EXPECT_FALSE(b->Media->LogicalPartition);
  EXPECT_FALSE(b->Media->ReadOnly);
  EXPECT_TRUE(BlockIoOf(ro)->Media->ReadOnly);

  // The base is aligned to 16, so the offset in each case alone decides the alignment: offset 2
  // breaks the required 4. The 16 spare bytes leave room for it.
  alignas(16) static UINT8 buf[4096 + 16];
  UINT32 id = b->Media->MediaId;
  struct Case {
    const char* what;
    Disk* disk;
    bool write;
    UINT32 mediaId;
    EFI_LBA lba;
    UINTN size;
    size_t offset;
    EFI_STATUS status;
  } cases[] = {
      {"read", d, false, id, 0, 1024, 0, EFI_SUCCESS},
      {"read last block", d, false, id, kBlocks - 1, 512, 0, EFI_SUCCESS},
      {"zero bytes", d, false, id, 0, 0, 0, EFI_SUCCESS},
      {"not a block multiple", d, false, id, 0, 100, 0, EFI_BAD_BUFFER_SIZE},
      {"lba past the end", d, false, id, kBlocks, 512, 0, EFI_INVALID_PARAMETER},
      {"run past the end", d, false, id, kBlocks - 1, 1024, 0, EFI_INVALID_PARAMETER},
      {"huge lba", d, false, id, ~0ull, 512, 0, EFI_INVALID_PARAMETER},
      {"misaligned buffer", d, false, id, 0, 512, 2, EFI_INVALID_PARAMETER},
      {"wrong media id", d, false, id + 1, 0, 512, 0, EFI_MEDIA_CHANGED},
      {"write", d, true, id, 5, 512, 0, EFI_SUCCESS},
      {"write read-only", ro, true, id, 5, 512, 0, EFI_WRITE_PROTECTED},
      {"read read-only", ro, false, id, 5, 512, 0, EFI_SUCCESS},
  };
  for (auto& c : cases) {
    auto* bio = BlockIoOf(c.disk);
    EFI_STATUS st = c.write ? bio->WriteBlocks(bio, c.mediaId, c.lba, c.size, buf + c.offset)
                            : bio->ReadBlocks(bio, c.mediaId, c.lba, c.size, buf + c.offset);
    EXPECT_EQ(st, c.status) << c.what;
  }
  EXPECT_EQ(b->ReadBlocks(b, id, 0, 512, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(b->FlushBlocks(b), EFI_SUCCESS);

  // Blocks 7 and 8 still hold the pattern, because the table's write only touched block 5.
  ASSERT_EQ(b->ReadBlocks(b, id, 7, 1024, buf), EFI_SUCCESS);
  EXPECT_EQ(buf[0], 7);
  EXPECT_EQ(buf[1023], 8);

  ChangeMedium(d);
  EXPECT_EQ(b->ReadBlocks(b, id, 0, 512, buf), EFI_MEDIA_CHANGED);
  EXPECT_EQ(b->ReadBlocks(b, b->Media->MediaId, 0, 512, buf), EFI_SUCCESS);
  SetPresent(d, false);
  EXPECT_FALSE(b->Media->MediaPresent);
  EXPECT_EQ(b->ReadBlocks(b, b->Media->MediaId, 0, 512, buf), EFI_NO_MEDIA);
  EXPECT_EQ(b->FlushBlocks(b), EFI_NO_MEDIA);
  // Removal leaves the id as it was; it changes when a medium goes back in.
  UINT32 before = b->Media->MediaId;
  SetPresent(d, true);
  EXPECT_NE(b->Media->MediaId, before);

  // Images that are not whole blocks are no disks.
  Write(Image(700));
  // 700 bytes are one block and 188 bytes over.
  EXPECT_EQ(Open(), nullptr);
  EXPECT_EQ(CreateDisk("/nonexistent/image", {}), nullptr);
}

TEST_F(DiskTest, DiskIoAtByteOffsets) {
  Disk* d = Open();
  auto* io = DiskIoOf(d);
  UINT32 id = BlockIoOf(d)->Media->MediaId;
  UINT8 buf[600];
  // Bytes 510 and 511 belong to block 0, bytes 512 and 513 to block 1. The odd buffer address
  // shows that IoAlign does not apply to Disk I/O.
  ASSERT_EQ(io->ReadDisk(io, id, 510, 4, buf + 1), EFI_SUCCESS);  // any alignment, across a block
  EXPECT_EQ(buf[1], 0);
  EXPECT_EQ(buf[3], 1);
  // Bytes 1023 to 1025 straddle blocks 1 and 2; the read back shows that the neighbours at 1022
  // and 1026 kept their values.
  ASSERT_EQ(io->WriteDisk(io, id, 1023, 3, "xyz"), EFI_SUCCESS);
  ASSERT_EQ(io->ReadDisk(io, id, 1022, 5, buf), EFI_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), std::string("\1xyz\2"));
  EXPECT_EQ(io->ReadDisk(io, id, kBlocks * 512 - 2, 4, buf), EFI_INVALID_PARAMETER);
  // Adding 4 to this offset would wrap round to 3, so a check of the plain sum would let it
  // through.
  EXPECT_EQ(io->ReadDisk(io, id, ~0ull, 4, buf), EFI_INVALID_PARAMETER);
  EXPECT_EQ(io->ReadDisk(io, id + 1, 0, 4, buf), EFI_MEDIA_CHANGED);
  Disk* ro = Open({.readOnly = true});
  EXPECT_EQ(DiskIoOf(ro)->WriteDisk(DiskIoOf(ro), id, 0, 1, "x"), EFI_WRITE_PROTECTED);
}

TEST_F(DiskTest, PartitionIsAWindow) {
  Disk* d = Open();
  Disk* p = CreatePartition(d, 100, 10);
  ASSERT_NE(p, nullptr);
  // From block 2043 only five blocks are left.
  EXPECT_EQ(CreatePartition(d, kBlocks - 5, 10), nullptr);
  auto* b = BlockIoOf(p);
  EXPECT_TRUE(b->Media->LogicalPartition);
  EXPECT_EQ(b->Media->LastBlock, 9u);
  alignas(8) UINT8 buf[512];
  ASSERT_EQ(b->ReadBlocks(b, b->Media->MediaId, 2, 512, buf), EFI_SUCCESS);
  // Block 2 of the partition is block 102 of the disk.
  EXPECT_EQ(buf[0], 102);
  // Block 110 exists on the disk, but it lies outside the window of ten blocks.
  EXPECT_EQ(b->ReadBlocks(b, b->Media->MediaId, 10, 512, buf), EFI_INVALID_PARAMETER);
  auto* io = DiskIoOf(p);
  EXPECT_EQ(io->ReadDisk(io, b->Media->MediaId, 10 * 512 - 1, 2, buf), EFI_INVALID_PARAMETER);
  // Physical geometry is the disk's: a partition reports it as zero.
  EXPECT_EQ(b->Media->LowestAlignedLba, 0u);
  EXPECT_EQ(b->Media->LogicalBlocksPerPhysicalBlock, 0u);
  EXPECT_EQ(b->Media->OptimalTransferLengthGranularity, 0u);
  EXPECT_EQ(BlockIoOf(d)->Media->LogicalBlocksPerPhysicalBlock, 1u);
  ChangeMedium(d);  // the partition shares the medium
  EXPECT_EQ(b->Media->MediaId, BlockIoOf(d)->Media->MediaId);
}

}  // namespace
}  // namespace emu::storage
