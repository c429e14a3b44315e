// The chipset's devices as firmware reaches them through ports: the host bridge's id, the PM
// block decoded only once enabled, the PIIX4 base register's fixed bit, the CMOS sizes.
#include <gtest/gtest.h>

#include "emu/chipset/Chipset.h"

namespace {

using emu::CpuModel;
using emu::HostBridgeKind;

// Makes one configuration access on bus 0. The dword-aligned address goes to 0xCF8 with the enable
// bit, and the low two address bits choose the data port. Address 0x02 with Width 2 therefore
// reads two bytes at 0xCFE.
UINT32 Read(UINT32 Address, UINT32 Width) {
  CpuModel& cpu = CpuModel::Current();
  cpu.Out(0xCF8, 4, 0x80000000u | (Address & ~3u));
  return cpu.In(UINT16(0xCFC + (Address & 3)), Width);
}
void Write(UINT32 Address, UINT32 Width, UINT32 Value) {
  CpuModel& cpu = CpuModel::Current();
  cpu.Out(0xCF8, 4, 0x80000000u | (Address & ~3u));
  cpu.Out(UINT16(0xCFC + (Address & 3)), Width, Value);
}
// Bdf(1, 3, 0x40) gives 0x800 | 0x300 | 0x40 = 0xB40. The bus bits stay zero.
constexpr UINT32 Bdf(UINT32 d, UINT32 f, UINT32 r) { return d << 11 | f << 8 | r; }

TEST(VmChipset, PmBlockAppearsAtItsBaseOnceEnabled) {
  struct Case {
    HostBridgeKind kind;
    UINT16 id;
    UINT32 fn;  // device << 8 | function of the PM function
    UINT8 enableReg, enableBit;
    UINT16 base;
  };
  for (const Case& c : {Case{HostBridgeKind::I440fx, 0x1237, 1 << 8 | 3, 0x80, 0x01, 0xB000},
                        Case{HostBridgeKind::Q35, 0x29C0, 31 << 8, 0x44, 0x80, 0x600}}) {
    CpuModel::Current().Reset();
    emu::VmChipset chipset(c.kind);
    EXPECT_EQ(Read(Bdf(0, 0, 2), 2), c.id);
    const UINT32 d = c.fn >> 8, f = c.fn & 7;
    // The base is programmed while the enable bit is still clear, so the two checks below see a
    // base without decoding.
    Write(Bdf(d, f, 0x40), 4, c.base);
    EXPECT_EQ(chipset.PmBase(), 0) << "decoded before the enable bit";
    EXPECT_EQ(CpuModel::Current().In(c.base + 8, 4), 0xFFFFFFFFu);
    Write(Bdf(d, f, c.enableReg), 1, c.enableBit);
    EXPECT_EQ(chipset.PmBase(), c.base);
    // Two reads in a row must differ, since the timer advances between them, and the value must
    // fit in 24 bits.
    const UINT32 t0 = CpuModel::Current().In(c.base + 8, 4), t1 = CpuModel::Current().In(c.base + 8, 4);
    EXPECT_LT(t0, 0x1000000u);
    EXPECT_NE(t0, t1);
    if (c.kind == HostBridgeKind::I440fx) {
      // 0xB000 was written, but bit 0 reads back as one.
      EXPECT_EQ(Read(Bdf(1, 3, 0x40), 4), 0xB001u);
    }
    EXPECT_TRUE(chipset.Faults().empty());
  }
}

TEST(VmChipset, CmosSizesAndMisuseRecorded) {
  CpuModel::Current().Reset();
  emu::VmChipset chipset(HostBridgeKind::Other);
  chipset.SetMemory(0x80000000, 0x40000000);
  EXPECT_EQ(chipset.Cmos()[0x34] | chipset.Cmos()[0x35] << 8, (0x80000000 - 0x1000000) >> 16);
  // The size above 4 GB is also in 64 KB units: 0x40000000 >> 16 is 0x4000.
  EXPECT_EQ(chipset.Cmos()[0x5B] | chipset.Cmos()[0x5C] << 8 | chipset.Cmos()[0x5D] << 16, 0x4000);
  EXPECT_EQ(Read(Bdf(0, 0, 2), 2), emu::VmChipset::kOtherDeviceId);
  EXPECT_EQ(Read(Bdf(1, 3, 0), 4), 0xFFFFFFFFu) << "no south bridge";
  // Only the read after this may add a fault, so the count of one also shows that the earlier
  // reads added none.
  CpuModel::Current().SetInterruptFlag(true);
  Read(Bdf(0, 0, 0), 4);
  ASSERT_EQ(chipset.Faults().size(), 1u);
  EXPECT_EQ(chipset.Faults()[0], "configuration read with interrupts enabled");
}

}  // namespace
