/*
 * Drives the device through the CPU model's port instructions, the way a guest would. PortRead
 * selects an item and reads it from its start, while DmaRead carries on from the current selection
 * and position, so a DMA test selects the item itself first. Each test creates its own device,
 * which detaches when it goes out of scope.
 */
#include "emu/fwcfg/FwCfgDevice.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using emu::CpuModel;
using emu::FwCfgDevice;

class FwCfgDeviceTest : public ::testing::Test {
 protected:
  // The reset comes before the test body creates its device, since the constructor attaches to
  // this shared model.
  void SetUp() override { CpuModel::Current().Reset(); }
  static CpuModel& cpu() { return CpuModel::Current(); }

  static std::vector<UINT8> PortRead(UINT16 Selector, size_t Count) {
    cpu().Out(FwCfgDevice::kSelectorPort, 2, Selector);
    std::vector<UINT8> out(Count);
    cpu().InString(FwCfgDevice::kDataPort, 1, Count, out.data());
    return out;
  }
  // One DMA read of the selected item; returns the record's control word afterwards.
  static UINT32 DmaRead(void* Buffer, UINT32 Length) {
    alignas(8) UINT8 record[16];
    UINT64 address = reinterpret_cast<UINT64>(Buffer);
    // Swapping makes each word big-endian in memory on a little-endian host, so length 3 is stored
    // as 00 00 00 03.
    UINT32 be[4] = {__builtin_bswap32(FwCfgDevice::kDmaRead), __builtin_bswap32(Length),
                    __builtin_bswap32(UINT32(address >> 32)), __builtin_bswap32(UINT32(address))};
    std::memcpy(record, be, sizeof(record));
    UINT64 at = reinterpret_cast<UINT64>(record);
    // High half first, because the write of the low half runs the transfer at once.
    cpu().Out(FwCfgDevice::kDmaHighPort, 4, __builtin_bswap32(UINT32(at >> 32)));
    cpu().Out(FwCfgDevice::kDmaLowPort, 4, __builtin_bswap32(UINT32(at)));
    UINT32 control;
    // The device has overwritten the record in place, so the status is read back from the same
    // bytes.
    std::memcpy(&control, record, 4);
    return __builtin_bswap32(control);
  }
};

TEST_F(FwCfgDeviceTest, PortAndDmaReadTheSameBytesAndSelectingRewinds) {
  FwCfgDevice dev;
  UINT16 sel = dev.AddFile("etc/e820", {1, 2, 3, 4, 5});
  EXPECT_EQ(sel, FwCfgDevice::kFirstFile);
  EXPECT_EQ(PortRead(0, 4), (std::vector<UINT8>{'Q', 'E', 'M', 'U'}));
  EXPECT_EQ(PortRead(1, 4), (std::vector<UINT8>{3, 0, 0, 0}));
  EXPECT_EQ(PortRead(sel, 7), (std::vector<UINT8>{1, 2, 3, 4, 5, 0, 0}));  // past the end: zeros

  // PortRead left the position at 7, past the file's end; selecting again returns it to 0.
  cpu().Out(FwCfgDevice::kSelectorPort, 2, sel);
  UINT8 buf[7];
  // The 0xAA fill proves that the two trailing zeros were written by the device.
  std::memset(buf, 0xAA, sizeof(buf));
  EXPECT_EQ(DmaRead(buf, 3), 0u);
  EXPECT_EQ(DmaRead(buf + 3, 4), 0u);  // continues where the last read stopped
  EXPECT_EQ(std::vector<UINT8>(buf, buf + 7), (std::vector<UINT8>{1, 2, 3, 4, 5, 0, 0}));

  std::vector<UINT8> dir = PortRead(FwCfgDevice::kFileDir, 4 + 64);
  // A count of 1, then the first file's size of 5, both big-endian.
  EXPECT_EQ(std::vector<UINT8>(dir.begin(), dir.begin() + 8), (std::vector<UINT8>{0, 0, 0, 1, 0, 0, 0, 5}));
  EXPECT_EQ(dir[8], 0x00);
  EXPECT_EQ(dir[9], 0x20);
  // The name starts at 4 (count) + 4 (size) + 2 (selector) + 2 (reserved) = 12.
  EXPECT_STREQ(reinterpret_cast<const char*>(&dir[12]), "etc/e820");
  EXPECT_TRUE(dev.Faults().empty());
  EXPECT_EQ(dev.DmaTransfers(), 2u);
}

TEST_F(FwCfgDeviceTest, SwitchesForErrorNoDmaAndAbsence) {
  FwCfgDevice dev;
  dev.AddFile("a", {9});
  dev.SetDmaError(true);
  UINT8 b = 0;
  cpu().Out(FwCfgDevice::kSelectorPort, 2, FwCfgDevice::kFirstFile);
  EXPECT_EQ(DmaRead(&b, 1), FwCfgDevice::kDmaError);
  // The failed transfer left the buffer untouched.
  EXPECT_EQ(b, 0);

  dev.SetDmaEnabled(false);
  EXPECT_EQ(PortRead(1, 4), (std::vector<UINT8>{1, 0, 0, 0}));
  // Forgets the failed transfer above, so the zero counts below speak for the next write alone.
  dev.ClearRecord();
  cpu().Out(FwCfgDevice::kDmaLowPort, 4, 0);  // not decoded without DMA
  EXPECT_EQ(dev.DmaTransfers(), 0u);
  EXPECT_EQ(dev.PortsTouched().count(FwCfgDevice::kDmaLowPort), 0u);

  dev.SetAbsent(true);
  EXPECT_EQ(PortRead(0, 2), (std::vector<UINT8>{0xFF, 0xFF}));
  dev.SetAbsent(false);
  EXPECT_EQ(PortRead(0, 1), (std::vector<UINT8>{'Q'}));
}

TEST_F(FwCfgDeviceTest, MisuseIsRecorded) {
  FwCfgDevice dev;
  // A one-byte selector write and a two-byte data read each have the wrong width, giving one fault
  // apiece.
  cpu().Out(FwCfgDevice::kSelectorPort, 1, 0);
  cpu().In(FwCfgDevice::kDataPort, 2);
  EXPECT_EQ(dev.Faults().size(), 2u);
}

}  // namespace
