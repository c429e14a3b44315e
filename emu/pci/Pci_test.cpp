/*
 * Checks the emulated PCI layer through the protocols that firmware code calls: configuration
 * access and resource descriptors on a root bridge, then the PciIo children made for the functions
 * behind it. The fixture boots a machine, registers two functions and installs the bridge before
 * each of its tests, and undoes this in reverse order. Several expectations compare a protocol's
 * answer with emu::PciConfigRead, which reaches the configuration space without going through a
 * protocol. The last test parses text dumps and needs no machine, so it stands outside the
 * fixture.
 */
#include "emu/pci/Pci.h"

#include <gtest/gtest.h>

#include "emu/core/Machine.h"
#include "uefi/Protocol/DevicePathNodes.h"
#include "uefi/Protocol/PciIo.h"

namespace {

class PciTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emu::Boot(emu::MachineConfig{});
    // Segment 0, bus 0, device 3, function 0. Its 4 KiB of configuration space include the
    // extended registers, which the 256-byte function below lacks.
    emu::PciFunction f{0, 0, 3, 0, std::vector<uint8_t>(0x1000, 0)};
    // Bytes are in little-endian order: 0x86, 0x80 read as vendor 0x8086, and all four as
    // 0x10D38086.
    f.config[0] = 0x86, f.config[1] = 0x80, f.config[2] = 0xD3, f.config[3] = 0x10;
    f.config[0x100] = 0x01, f.config[0x102] = 0x01;
    emu::AddPciFunction(f);
    // The 0x11 fill tells stored bytes apart from the all-ones answer for registers that do not
    // exist.
    emu::PciFunction conventional{0, 0, 4, 0, std::vector<uint8_t>(0x100, 0x11)};
    emu::AddPciFunction(conventional);
    emu::RootBridgeOptions o;
    // Buses 0 to 0x1F belong to the bridge. The tests use 0x10 as a bus inside the range and 0x20
    // as the first one outside.
    o.busMax = 0x1F;
    handle_ = emu::InstallPciRootBridge(o);
    // A fatal failure here skips the test body, so no test runs with a null rb_. TearDown still
    // runs.
    ASSERT_NE(handle_, nullptr);
    ASSERT_EQ(emu::BootServices()->HandleProtocol(handle_, &EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID,
                                                  reinterpret_cast<VOID**>(&rb_)),
              EFI_SUCCESS);
  }
  void TearDown() override {
    emu::RemovePciRootBridges();
    emu::ClearPciFunctions();
    emu::Shutdown();
  }
  // Packs the root bridge address: function in bits 8 to 15, device from 16, bus from 24. A
  // register up to 0xFF goes in the low byte; a larger one goes in the upper 32 bits with the low
  // byte left 0. Address(0, 3, 0, 0x100) is 0x10000030000.
  static UINT64 Address(UINT64 bus, UINT64 dev, UINT64 fn, UINT64 reg) {
    return (bus << 24) | (dev << 16) | (fn << 8) | (reg > 0xFF ? reg << 32 : reg);
  }
  EFI_HANDLE handle_ = nullptr;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* rb_ = nullptr;
};

TEST_F(PciTest, ConfigurationReadsByWidthCountAndExtendedRegister) {
  UINT16 vendor = 0;
  EXPECT_EQ(rb_->Pci.Read(rb_, EfiPciWidthUint16, Address(0, 3, 0, 0), 1, &vendor), EFI_SUCCESS);
  EXPECT_EQ(vendor, 0x8086);
  UINT32 head[4] = {};
  EXPECT_EQ(rb_->Pci.Read(rb_, EfiPciWidthUint32, Address(0, 3, 0, 0), 4, head), EFI_SUCCESS);
  EXPECT_EQ(head[0], 0x10D38086u);
  // 960 dwords are 3840 bytes, exactly the range from 0x100 to the end of the 4 KiB space.
  UINT32 ext[960] = {};
  EXPECT_EQ(rb_->Pci.Read(rb_, EfiPciWidthUint32, Address(0, 3, 0, 0x100), 960, ext), EFI_SUCCESS);
  EXPECT_EQ(ext[0], 0x00010001u);
  // Absent functions and the extended space of a conventional one read as all ones.
  EXPECT_EQ(rb_->Pci.Read(rb_, EfiPciWidthUint16, Address(0, 5, 0, 0), 1, &vendor), EFI_SUCCESS);
  EXPECT_EQ(vendor, 0xFFFF);
  // ext[0] still holds 0x00010001 from the read above, so all ones afterwards proves that the
  // buffer was written.
  EXPECT_EQ(rb_->Pci.Read(rb_, EfiPciWidthUint32, Address(0, 4, 0, 0x100), 1, ext), EFI_SUCCESS);
  EXPECT_EQ(ext[0], 0xFFFFFFFFu);
  UINT8 bytes[256];
  EXPECT_EQ(rb_->Pci.Read(rb_, EfiPciWidthUint8, Address(0, 4, 0, 0), 256, bytes), EFI_SUCCESS);
  EXPECT_EQ(bytes[255], 0x11);
  // Refusals: past 4 KiB, misaligned, a bus outside the bridge, no buffer.
  EXPECT_EQ(rb_->Pci.Read(rb_, EfiPciWidthUint32, Address(0, 3, 0, 0xFFC), 2, ext), EFI_INVALID_PARAMETER);
  // Register 2 is not a multiple of the 4-byte width.
  EXPECT_EQ(rb_->Pci.Read(rb_, EfiPciWidthUint32, Address(0, 3, 0, 2), 1, ext), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rb_->Pci.Read(rb_, EfiPciWidthUint8, Address(0x20, 3, 0, 0), 1, ext), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rb_->Pci.Read(rb_, EfiPciWidthUint8, Address(0, 3, 0, 0), 1, nullptr), EFI_INVALID_PARAMETER);
  // Writes keep the identity.
  UINT32 v = 0xFFFFFFFF;
  // The write reports success, yet the identity dword must read back unchanged. Register 0x10
  // below does take the value.
  EXPECT_EQ(rb_->Pci.Write(rb_, EfiPciWidthUint32, Address(0, 3, 0, 0), 1, &v), EFI_SUCCESS);
  EXPECT_EQ(emu::PciConfigRead(0, 0, 3, 0, 0, 4), 0x10D38086u);
  EXPECT_EQ(rb_->Pci.Write(rb_, EfiPciWidthUint32, Address(0, 3, 0, 0x10), 1, &v), EFI_SUCCESS);
  EXPECT_EQ(emu::PciConfigRead(0, 0, 3, 0, 0x10, 4), 0xFFFFFFFFu);
}

TEST_F(PciTest, DescriptorsOrUnsupportedAndInjectedFailures) {
  VOID* resources = nullptr;
  ASSERT_EQ(rb_->Configuration(rb_, &resources), EFI_SUCCESS);
  const auto* d = static_cast<const EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR*>(resources);
  EXPECT_EQ(d->Desc, ACPI_ADDRESS_SPACE_DESCRIPTOR);
  EXPECT_EQ(d->ResType, ACPI_ADDRESS_SPACE_TYPE_BUS);
  EXPECT_EQ(d->AddrRangeMax, 0x1Fu);
  // The bus range is the sole resource here, so the end tag follows it directly.
  EXPECT_EQ(d[1].Desc, ACPI_END_TAG_DESCRIPTOR);
  emu::RootBridgeOptions bare;
  bare.segment = 1;
  bare.descriptors = false;
  // A second bridge beside the fixture's one, on segment 1.
  EFI_HANDLE h = emu::InstallPciRootBridge(bare);
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* other = nullptr;
  ASSERT_EQ(emu::BootServices()->HandleProtocol(h, &EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID,
                                                reinterpret_cast<VOID**>(&other)),
            EFI_SUCCESS);
  EXPECT_EQ(other->SegmentNumber, 1u);
  EXPECT_EQ(other->Configuration(other, &resources), EFI_UNSUPPORTED);
  emu::FailPciRootBridge(EFI_DEVICE_ERROR, 1);
  UINT8 b = 0;
  // The injected error is used up by one call, so the same read then succeeds. Address 0 names an
  // absent function, which still reads with success.
  EXPECT_EQ(rb_->Pci.Read(rb_, EfiPciWidthUint8, 0, 1, &b), EFI_DEVICE_ERROR);
  EXPECT_EQ(rb_->Pci.Read(rb_, EfiPciWidthUint8, 0, 1, &b), EFI_SUCCESS);
  // No memory window: memory-mapped reads are refused.
  EXPECT_EQ(rb_->Mem.Read(rb_, EfiPciWidthUint8, 0x1000, 1, &b), EFI_INVALID_PARAMETER);
}

TEST_F(PciTest, BusDriverGivesEachFunctionAPciIoChild) {
  // Bus 0x10 sets this function apart in the loop below. The last member is its three-byte option
  // ROM.
  emu::PciFunction rom{0, 0x10, 1, 0, std::vector<uint8_t>(0x100, 0), {0x55, 0xAA, 1}};
  rom.config[0] = 0x34, rom.config[1] = 0x12;
  emu::AddPciFunction(rom);
  // Two functions from the fixture plus the one added here.
  EXPECT_EQ(emu::InstallPciIoChildren(), 3u);
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  ASSERT_EQ(emu::BootServices()->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &count, &handles),
            EFI_SUCCESS);
  ASSERT_EQ(count, 3u);
  bool sawRom = false;
  // The checks do not depend on the order in which the handles come back.
  for (UINTN i = 0; i < count; ++i) {
    EFI_PCI_IO_PROTOCOL* io = nullptr;
    EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
    ASSERT_EQ(emu::BootServices()->HandleProtocol(handles[i], &EFI_PCI_IO_PROTOCOL_GUID, reinterpret_cast<VOID**>(&io)),
              EFI_SUCCESS);
    ASSERT_EQ(emu::BootServices()->HandleProtocol(handles[i], &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                  reinterpret_cast<VOID**>(&path)),
              EFI_SUCCESS);
    UINTN seg, bus, dev, fn;
    ASSERT_EQ(io->GetLocation(io, &seg, &bus, &dev, &fn), EFI_SUCCESS);
    UINT16 vendor = 0;
    ASSERT_EQ(io->Pci.Read(io, EfiPciIoWidthUint16, 0, 1, &vendor), EFI_SUCCESS);
    EXPECT_EQ(vendor, emu::PciConfigRead(UINT16(seg), UINT8(bus), UINT8(dev), UINT8(fn), 0, 2));
    // Skips the 12-byte ACPI root node to reach the PCI node behind it.
    const auto* node = reinterpret_cast<const PCI_DEVICE_PATH*>(reinterpret_cast<const UINT8*>(path) + 12);
    EXPECT_EQ(node->Header.Type, HARDWARE_DEVICE_PATH);
    EXPECT_EQ(node->Device, dev);
    EXPECT_EQ(node->Function, fn);
    if (bus == 0x10) {
      sawRom = io->RomSize == 3 && static_cast<const UINT8*>(io->RomImage)[1] == 0xAA;
      // The access would end at 0x1002, beyond 4 KiB. The child answers EFI_UNSUPPORTED where the
      // bridge gives EFI_INVALID_PARAMETER. vendor has room for two bytes only, so the refusal
      // must come before any copy.
      EXPECT_EQ(io->Pci.Read(io, EfiPciIoWidthUint32, 0xFFE, 1, &vendor), EFI_UNSUPPORTED);
    }
  }
  EXPECT_TRUE(sawRom);
  // LocateHandleBuffer allocates the array from pool and leaves it to the caller to free.
  emu::BootServices()->FreePool(handles);
  // TearDown does not remove the children, so the test does it while the bridge still exists.
  emu::RemovePciIoChildren();
}

TEST(PciDump, ReadsLspciHexForm) {
  std::string text = "00:1f.2 SATA controller: x\n";
  // Four rows of 16 bytes make the 64-byte standard header, which the parser accepts as enough.
  for (int row = 0; row < 4; ++row) {
    char line[80];
    std::snprintf(line, sizeof(line), "%02x: %s\n", row * 16,
                  row == 0 ? "86 80 22 29 07 04 10 00 02 01 06 01 00 00 00 00"
                           : "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    text += line;
  }
  text += "0001:02:03.4 x\n00: 34 12 78 56 00 00 00 00 00 00 00 00 00 00 00 00\n";
  std::vector<emu::PciFunction> fns;
  std::string error;
  EXPECT_FALSE(emu::LoadPciDump(text, &fns, &error)) << "16 bytes are too few";
  // Drops whatever the failed parse left, so that the size check below counts the second parse
  // alone.
  fns.clear();
  text.resize(text.find("0001:"));
  ASSERT_TRUE(emu::LoadPciDump(text, &fns, &error)) << error;
  ASSERT_EQ(fns.size(), 1u);
  EXPECT_EQ(fns[0].device, 0x1F);
  EXPECT_EQ(fns[0].function, 2);
  // The dump held 64 bytes, but the parsed function has the full 256-byte space.
  EXPECT_EQ(fns[0].config.size(), 0x100u);
  EXPECT_EQ(fns[0].config[0x0B], 0x01);
  fns.clear();
  EXPECT_FALSE(emu::LoadPciDump("00:00.0 x\n00: zz\n", &fns, &error));
}

}  // namespace
