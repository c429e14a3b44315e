/*
 * Exercises the bench's memory and port access from two sides: the CpuMem helpers and the
 * installed protocol. Each test gets a fresh boot, a reset CPU model and a 64-byte pool block
 * whose edges serve as the boundary of mapped memory. Writing through one route and checking
 * through another shows that both reach the same bytes.
 */
#include "emu/io/CpuIo.h"

#include <gtest/gtest.h>

#include <vector>

#include "emu/core/Machine.h"
#include "emu/cpu/CpuModel.h"
#include "support/cpu/CpuOps.h"

namespace {

class CpuIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emu::Boot(emu::MachineConfig{});
    emu::CpuModel::Current().Reset();
    emu::InstallCpuIo2();
    ASSERT_EQ(emu::BootServices()->LocateProtocol(&EFI_CPU_IO2_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID**>(&io_)),
              EFI_SUCCESS);
    ASSERT_EQ(emu::BootServices()->AllocatePool(EfiBootServicesData, 64, reinterpret_cast<VOID**>(&block_)),
              EFI_SUCCESS);
  }
  // Undoes SetUp in reverse: the block and the protocol need boot services, so both go before
  // Shutdown.
  void TearDown() override {
    emu::BootServices()->FreePool(block_);
    emu::RemoveCpuIo2();
    emu::Shutdown();
  }
  EFI_CPU_IO2_PROTOCOL* io_ = nullptr;
  UINT8* block_ = nullptr;
};

TEST_F(CpuIoTest, DirectLoadsAndStoresReachAllocatedMemoryOnly) {
  const UINTN at = reinterpret_cast<UINTN>(block_);
  CpuMemWrite(at + 8, 4, 0x11223344);
  // Little-endian order puts 44 33 first in memory, so a 2-byte load from the same address gives
  // 0x3344.
  EXPECT_EQ(CpuMemRead(at + 8, 2), 0x3344u);
  // The last byte of the block is inside, one past it is not.
  CpuMemWrite(at + 63, 1, 0x5A);
  EXPECT_EQ(block_[63], 0x5A);
  emu::ExpectRule("unmapped memory access");
  // Offsets 60 to 67 start inside the 64-byte block but end outside it. The load as a whole reads
  // as all ones, with no partial data from the last four bytes.
  EXPECT_EQ(CpuMemRead(at + 60, 8), ~UINT64(0));
  UINT8 out[4] = {};
  CpuMemReadBlock(0x10, sizeof(out), out);
  // out began as zeros, so 0xFF shows that the block read stored the all-ones value for an
  // unmapped address.
  EXPECT_EQ(out[0], 0xFF);
  // The system table is reachable as the firmware's data.
  EXPECT_EQ(CpuMemRead(reinterpret_cast<UINTN>(emu::SystemTable()), 8), EFI_SYSTEM_TABLE_SIGNATURE);
}

TEST_F(CpuIoTest, FixedRegionsShowInTheMemoryMapAndAreReachable) {
  std::vector<UINT8> device(2 * EFI_PAGE_SIZE);
  // Rounds up to a page boundary; two pages of storage guarantee one whole aligned page. Data at
  // 0x5010 gives base 0x6000, and that page ends at 0x7000, before the storage ends at 0x7010.
  const UINT64 base = (reinterpret_cast<UINT64>(device.data()) + EFI_PAGE_SIZE - 1) & ~UINT64(EFI_PAGE_SIZE - 1);
  emu::AddMemoryRegion(base, EFI_PAGE_SIZE, EfiMemoryMappedIO);
  UINTN size = 0, key = 0, descSize = 0;
  UINT32 version = 0;
  // The zero-size call only learns how large the map is.
  ASSERT_EQ(emu::BootServices()->GetMemoryMap(&size, nullptr, &key, &descSize, &version), EFI_BUFFER_TOO_SMALL);
  std::vector<UINT8> map(size);
  ASSERT_EQ(emu::BootServices()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), &key,
                                              &descSize, &version),
            EFI_SUCCESS);
  bool shown = false;
  // Steps by the reported descSize, since firmware may use descriptors larger than the structure.
  for (UINTN off = 0; off < size; off += descSize) {
    const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(map.data() + off);
    shown = shown || (d->Type == EfiMemoryMappedIO && d->PhysicalStart == base && d->NumberOfPages == 1);
  }
  EXPECT_TRUE(shown);
  UINT32 v = 0xCAFE0001;
  EXPECT_EQ(io_->Mem.Write(io_, EfiCpuIoWidthUint32, base + 4, 1, &v), EFI_SUCCESS);
  EXPECT_EQ(CpuMemRead(UINTN(base + 4), 4), 0xCAFE0001u);
  emu::RemoveMemoryRegion(base);
  // The vector still owns this storage, so the result reflects the region's removal and not freed
  // memory.
  EXPECT_FALSE(emu::MemoryRangeMapped(base, 4));
}

TEST_F(CpuIoTest, MemoryAndPortAccessWithWidthsCountsAndRefusals) {
  std::vector<std::pair<UINT16, UINT32>> writes;
  // Reads give a constant and writes are logged in order, so the tests below can see each single
  // port access.
  emu::CpuModel::Current().AttachPort(0x80, {[](UINT16, UINT32) { return 0xA5u; },
                                             [&](UINT16 p, UINT32, UINT32 v) { writes.push_back({p, v}); }});
  UINT8 bytes[4] = {};
  // Only port 0x80 is attached. FIFO mode reads it three times while the buffer advances, which is
  // why the third byte is filled.
  EXPECT_EQ(io_->Io.Read(io_, EfiCpuIoWidthFifoUint8, 0x80, 3, bytes), EFI_SUCCESS);
  EXPECT_EQ(bytes[2], 0xA5);
  UINT16 w = 0x1234;
  EXPECT_EQ(io_->Io.Write(io_, EfiCpuIoWidthFifoUint8, 0x80, 2, &w), EFI_SUCCESS);
  // Two byte-wide writes split 0x1234 low byte first, both to the same port.
  EXPECT_EQ(writes, (std::vector<std::pair<UINT16, UINT32>>{{0x80, 0x34}, {0x80, 0x12}}));
  // Fill: one value to every byte of the range.
  UINT8 fill = 0x77;
  EXPECT_EQ(io_->Mem.Write(io_, EfiCpuIoWidthFillUint8, reinterpret_cast<UINT64>(block_) + 16, 8, &fill), EFI_SUCCESS);
  // Offsets 16 to 23 are filled, so this is the last byte of the range.
  EXPECT_EQ(block_[23], 0x77);
  for (UINT64 i = 0; i < 4; ++i) block_[i] = UINT8(i + 1);
  UINT16 words[2] = {};
  EXPECT_EQ(io_->Mem.Read(io_, EfiCpuIoWidthUint16, reinterpret_cast<UINT64>(block_), 2, words), EFI_SUCCESS);
  // The bytes are 1, 2, 3, 4; the second word takes 03 as its low byte and 04 as its high byte.
  EXPECT_EQ(words[1], 0x0403);
  struct {
    EFI_CPU_IO_PROTOCOL_WIDTH width;
    UINT64 address;
    bool io;
    EFI_STATUS expected;
  } refused[] = {
      {EfiCpuIoWidthUint16, 0xFFFF, true, EFI_UNSUPPORTED},           // misaligned
      {EfiCpuIoWidthUint32, 0xFFFC + 4, true, EFI_UNSUPPORTED},       // past the port space
      {EfiCpuIoWidthUint64, 0x80, true, EFI_INVALID_PARAMETER},       // no 8-byte ports
      {EfiCpuIoWidthMaximum, 0x80, true, EFI_INVALID_PARAMETER},
      {EfiCpuIoWidthUint8, 0x1000, false, EFI_UNSUPPORTED},           // not machine memory: no rule broken
  };
  UINT64 scratch = 0;
  // Each row isolates one refusal: 0xFFFC + 4 is 0x10000, which is aligned and so fails on range
  // alone, and 0x80 is aligned for 8 bytes, so only the width is at fault.
  for (const auto& r : refused) {
    EFI_STATUS s = r.io ? io_->Io.Read(io_, r.width, r.address, 1, &scratch) : io_->Mem.Read(io_, r.width, r.address, 1, &scratch);
    EXPECT_EQ(s, r.expected) << r.width << " " << r.address;
  }
  emu::FailCpuIo2(EFI_DEVICE_ERROR, 1);
  EXPECT_EQ(io_->Io.Read(io_, EfiCpuIoWidthUint8, 0x80, 1, bytes), EFI_DEVICE_ERROR);
  // The same call now succeeds, which shows that a count of 1 covers exactly one call.
  EXPECT_EQ(io_->Io.Read(io_, EfiCpuIoWidthUint8, 0x80, 1, bytes), EFI_SUCCESS);
}

}  // namespace
