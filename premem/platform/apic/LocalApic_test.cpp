/*
 * Runs the local APIC and PM timer code on an emulated processor whose ports, MSRs and CPUID
 * leaves are set by hand, then checks results, register contents and recorded events. The fixture
 * resets that shared processor and clears the global timer port before each test, because both
 * outlive a single test. SpinClock stands in for the timer where exact tick counts matter, moving
 * time only through PAUSE. Chipset and APIC models work with the same processor, so a test resets
 * it first, then builds the model, then calls the code.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <vector>

#include "emu/chipset/Chipset.h"
#include "emu/cpu/CpuModel.h"
#include "emu/cpu/LocalApicModel.h"
#include "premem/platform/apic/LocalApic.h"
#include "support/cpu/CpuOps.h"

namespace {

using emu::CpuModel;
using emu::CpuOp;

CpuModel& cpu() { return CpuModel::Current(); }

constexpr UINT16 kTimerPort = 0xB008;

// A PM timer that advances only while a processor spins: every PAUSE moves it Step ticks, so a
// wait's first two readings are equal and each wait shows in the record. The device leaves
// noise in the bits above the counter.
struct SpinClock {
  std::atomic<UINT32> ticks;
  UINT32 step;
  std::vector<UINT32> readings;
  SpinClock(UINT32 Start, UINT32 Step) : ticks(Start), step(Step) {
    cpu().AttachPort(kTimerPort, {[this](UINT16, UINT32) -> UINT32 {
                                    const UINT32 v = ticks.load() & PM_TIMER_MASK;
                                    readings.push_back(v);
                                    return v | 0xAB000000u;
                                  },
                                  nullptr});
    cpu().SetPauseHook([this] { ticks.fetch_add(step); });
    PmTimerPort = kTimerPort;
  }
  // The ticks each wait spanned, from its first reading to the one that ended it. A wait
  // starts with two equal readings (no PAUSE between them) and the one before it is its
  // predecessor's last, so equal readings come in runs, one run per boundary.
  std::vector<UINT32> Waits() const {
    // For example, readings 5, 5, 6, 7, 7, 8 collapse to 5 twice, 6 once, 7 twice and 8 once. The
    // double 5 opens a wait, the double 7 closes it after 2 ticks and opens the next, and the
    // final 8 closes that one after 1 tick.
    std::vector<std::pair<UINT32, size_t>> runs;
    for (UINT32 r : readings) {
      if (!runs.empty() && runs.back().first == r) ++runs.back().second;
      else runs.push_back({r, 1});
    }
    std::vector<UINT32> spans;
    std::optional<UINT32> start;
    for (size_t i = 0; i < runs.size(); ++i) {
      const bool boundary = runs[i].second >= 2, last = i + 1 == runs.size();
      // The last run closes the open wait even as a single reading, since no later wait repeats
      // it. The mask keeps a span right across the wrap: 0x10 - 0xFFFFF0 gives 0x20.
      if (start && (boundary || last)) spans.push_back((runs[i].first - *start) & PM_TIMER_MASK);
      if (boundary) start = runs[i].first;
    }
    return spans;
  }
};

class LocalApicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cpu().Reset();
    cpu().SetCpuid(1, {0x000306A9, 0x02000000, 0, 0});  // family 6, initial APIC id 2
    cpu().SetMsr(MSR_IA32_APIC_BASE, APIC_DEFAULT_BASE | 0x800 | APIC_BASE_BSP);
    // The port is a global that an earlier test may have left set; zero puts stalls and time-outs
    // on their port-0x80 path until a test sets a port.
    PmTimerPort = 0;
  }
  void TearDown() override { cpu().Reset(); }
  std::vector<UINT64> Port80Writes() const {
    std::vector<UINT64> v;
    for (const emu::CpuEvent& e : cpu().Events())
      if (e.Op == CpuOp::Out && e.Target == 0x80) v.push_back(e.Value);
    return v;
  }
  UINT64 ReadsOf(UINT16 Port) const {
    UINT64 n = 0;
    for (const emu::CpuEvent& e : cpu().Events()) n += e.Op == CpuOp::In && e.Target == Port;
    return n;
  }
};

TEST_F(LocalApicTest, PmTimerInitPerHostBridge) {
  using emu::HostBridgeKind;
  struct Case {
    const char* name;
    HostBridgeKind kind;
    bool enabledBefore;
    UINT32 port;
    std::vector<emu::ConfigWriteRecord> writes;
  } cases[] = {
      {"i440FX, bit clear", HostBridgeKind::I440fx, false, 0xB008, {{0, 1, 3, 0x40, 4, 0xB001}, {0, 1, 3, 0x80, 1, 0x01}}},
      {"i440FX, bit set", HostBridgeKind::I440fx, true, 0xB008, {}},
      {"Q35, bit clear", HostBridgeKind::Q35, false, 0x608, {{0, 31, 0, 0x40, 4, 0x600}, {0, 31, 0, 0x44, 1, 0x80}}},
      {"Q35, bit set", HostBridgeKind::Q35, true, 0x608, {}},
      {"another host bridge", HostBridgeKind::Other, false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::optional<emu::VmChipset> chipset(std::in_place, c.kind);
    if (c.enabledBefore) chipset->EnablePmAsBefore();
    // Drops the writes made by enabling the block, so the record holds only what PmTimerInit
    // writes.
    chipset->ClearRecord();
    cpu().SetInterruptFlag(true);
    PmTimerInit();
    EXPECT_EQ(PmTimerPort, c.port);
    EXPECT_EQ(chipset->ConfigWrites(), c.writes);  // never the command register
    EXPECT_TRUE(chipset->Faults().empty());
    EXPECT_TRUE(cpu().InterruptFlag());
    if (c.port != 0) {
      const UINT32 a = PmTimerRead(), b = PmTimerRead();
      EXPECT_NE(a, b);  // the block is decoded at its base
    }
  }
}

// A wait ends only when a reading is past its target, so each span is checked against a window one
// step wide. With 1024 ticks a PAUSE, a piece of 4194304 is met exactly after 4096 PAUSEs, which
// is not yet past, so the wait spans 4195328, the top of the window.
TEST_F(LocalApicTest, StallWaitsTheRemainderThenWholePieces) {
  struct Case {
    const char* name;
    UINT64 us;
    UINT32 start;
    std::vector<UINT32> pieces;
    UINT32 step;  // ticks a PAUSE: 1 tells a tick short
  } cases[] = {
      {"5 s", 5000000, 0, {1120509, 4194304, 4194304, 4194304, 4194304}, 1024},
      {"5 s across the counter's wrap", 5000000, 0xFFF000, {1120509, 4194304, 4194304, 4194304, 4194304}, 1024},
      // 4,194,306.8 ticks and 357,954.5 ticks: a stall is never shorter than asked.
      {"a piece and three ticks", 1171743, 0x123456, {3, 4194304}, 1024},
      {"100 ms", 100000, 0xFFFFFF, {357955}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    SpinClock clock(c.start, c.step);
    EXPECT_EQ(StallMicroseconds(c.us), c.us);
    const std::vector<UINT32> waits = clock.Waits();
    ASSERT_EQ(waits.size(), c.pieces.size());
    for (size_t i = 0; i < waits.size(); ++i) {
      EXPECT_GT(waits[i], c.pieces[i]) << i;  // the reading passed the target...
      EXPECT_LE(waits[i], c.pieces[i] + c.step) << i;  // ...at the first reading after it
    }
  }
  SpinClock clock(0, 1024);
  EXPECT_EQ(StallMicroseconds(0), 0u);
  EXPECT_TRUE(clock.readings.empty());
}

TEST_F(LocalApicTest, TimeoutsConvertWithoutOverflowAndCountAcrossTheWrap) {
  SpinClock clock(0x777, 1);
  // One microsecond is 3.58 ticks and converts to 3, since a time-out rounds down where a stall
  // rounds up. The rows at ~0 / 3579545 and one above it straddle the largest input whose product
  // fits in 64 bits; past it the division comes first and the part of a second is dropped.
  struct Case {
    UINT64 us, ticks;
  } cases[] = {
      {0, 0},  // no limit
      {1, 3},
      {1000000, 3579545},
      {~UINT64(0) / 3579545, (~UINT64(0) / 3579545) * 3579545 / 1000000},
      {~UINT64(0) / 3579545 + 1, ((~UINT64(0) / 3579545 + 1) / 1000000) * 3579545},
      {~UINT64(0), (~UINT64(0) / 1000000) * 3579545},
  };
  for (const Case& c : cases) {
    UINT64 start = 0;
    EXPECT_EQ(TimeoutStart(c.us, &start), c.ticks) << c.us;
    EXPECT_EQ(start, 0x777u);
  }

  // The 0x10 already elapsed plus 0x200 makes exactly 0x210, which is not past the limit; the one
  // further tick below turns the answer true.
  UINT64 start = 0xFFFF00, elapsed = 0x10;
  clock.ticks = 0x100;
  EXPECT_FALSE(TimeoutCheck(&start, &elapsed, 0x210));
  EXPECT_EQ(elapsed, 0x210u);  // 0x200 across the wrap, never a negative step
  EXPECT_EQ(start, 0x100u);
  clock.ticks = 0x101;
  EXPECT_TRUE(TimeoutCheck(&start, &elapsed, 0x210));
}

// With no timer port nothing reads port 0: stalls and time-outs count port-0x80 writes.
TEST_F(LocalApicTest, WithoutATimerPortStallsAndTimeoutsStillEnd) {
  EXPECT_EQ(StallMicroseconds(50), 50u);
  EXPECT_EQ(Port80Writes().size(), 50u);
  UINT64 start = 0, elapsed = 0;
  const UINT64 total = TimeoutStart(10, &start);
  UINT32 checks = 1;
  while (TimeoutCheck(&start, &elapsed, total) == FALSE) ++checks;
  // After k checks the elapsed count is k fallback steps and it must exceed the total, so the
  // first true answer comes at the quotient plus one.
  EXPECT_EQ(checks, total / PM_TIMER_FALLBACK_TICKS + 1);
  EXPECT_EQ(Port80Writes().size(), 50u + checks);
  EXPECT_EQ(ReadsOf(0), 0u);
}

TEST_F(LocalApicTest, SendIpiInBothModes) {
  emu::LocalApicModel apic(cpu(), APIC_DEFAULT_BASE);
  apic.SetRegister(APIC_REG_ICR_HIGH, 0x55000000);
  // Keeps delivery pending for three reads, so a send has to spin; the PAUSE count of at least 6
  // below covers three for each of the two sends.
  apic.SetPendingReads(3);
  cpu().SetInterruptFlag(true);
  SendIpi(IPI_INIT, 7);
  SendIpi(IPI_SIPI | 0x9F, 7);
  EXPECT_EQ(apic.Ipis(), (std::vector<emu::IpiRecord>{{IPI_INIT, 7}, {IPI_SIPI | 0x9F, 7}}));
  EXPECT_TRUE(apic.Faults().empty());
  EXPECT_EQ(apic.Register(APIC_REG_ICR_HIGH), 0x55000000u);
  EXPECT_TRUE(cpu().InterruptFlag());
  EXPECT_GE(cpu().PauseCount(), 6u);

  cpu().SetMsr(MSR_IA32_APIC_BASE, cpu().Msr(MSR_IA32_APIC_BASE) | APIC_BASE_X2APIC);
  SendIpi(IPI_INIT_ALL_BUT_SELF, 0x123);
  EXPECT_EQ(apic.Ipis().size(), 3u);
  EXPECT_EQ(apic.Ipis().back(), (emu::IpiRecord{IPI_INIT_ALL_BUT_SELF, 0x123}));
  const std::vector<emu::CpuEvent> events = cpu().Events();
  // In x2APIC mode the ICR is one 64-bit MSR with the destination in its upper half, so 0x123
  // becomes 0x12300000000. The write must also be the last recorded event.
  EXPECT_EQ(events.back(), (emu::CpuEvent{CpuOp::MsrWrite, MSR_X2APIC_ICR, 8, 1, 0x12300000000ull | IPI_INIT_ALL_BUT_SELF}));
}

TEST_F(LocalApicTest, ApicIds) {
  emu::LocalApicModel apic(cpu(), APIC_DEFAULT_BASE);
  apic.SetApicId(0, 0x141);
  // The xAPIC register holds an 8-bit id in its top byte, here 5, while 0x141 needs more than
  // eight bits, so each result tells which source was read.
  apic.SetRegister(APIC_REG_ID, 0x05000000);
  // Leaf 0xB supplies the initial id only when the maximum leaf reaches it and its EBX is not
  // zero; otherwise id 2 from leaf 1 is expected. An initial id above 0xFF, such as 0x140, does
  // not fit the xAPIC register, so ApicIdGet must return it instead of 5.
  struct Case {
    const char* name;
    bool x2apic;
    UINT32 maxLeaf, leafBEbx, leafBEdx;
    UINT32 id, initial;
  } cases[] = {
      {"xAPIC, leaf 0xB", false, 0xB, 1, 0x9, 5, 0x9},
      {"xAPIC, leaf 0xB without levels", false, 0xB, 0, 0x9, 5, 2},
      {"xAPIC, no leaf 0xB", false, 0xA, 1, 0x9, 5, 2},
      {"xAPIC, initial id above 0xFF", false, 0xB, 1, 0x140, 0x140, 0x140},
      {"x2APIC", true, 0xB, 1, 0x140, 0x141, 0x141},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cpu().SetCpuid(0, {c.maxLeaf, 0, 0, 0});
    cpu().SetCpuid(0xB, 0, {0, c.leafBEbx, 0, c.leafBEdx});
    cpu().SetMsr(MSR_IA32_APIC_BASE, APIC_DEFAULT_BASE | 0x800 | (c.x2apic ? APIC_BASE_X2APIC : 0));
    EXPECT_EQ(ApicModeGet(), c.x2apic ? LOCAL_APIC_MODE_X2APIC : LOCAL_APIC_MODE_XAPIC);
    EXPECT_EQ(ApicIdGet(), c.id);
    EXPECT_EQ(InitialApicIdGet(), c.initial);
  }
  X2ApicModeSet();
  cpu().SetMsr(MSR_IA32_APIC_BASE, APIC_DEFAULT_BASE | 0x800);
  X2ApicModeSet();
  EXPECT_EQ(cpu().Msr(MSR_IA32_APIC_BASE), APIC_DEFAULT_BASE | 0x800 | APIC_BASE_X2APIC);

  // The MSR still has the x2APIC bit set, so the xAPIC answer below shows that family 5 is decided
  // without it.
  cpu().SetCpuid(1, {0x00000543, 0, 0, 0});  // family 5: no base MSR, the fixed base
  EXPECT_EQ(ApicBaseAddress(), APIC_DEFAULT_BASE);
  EXPECT_EQ(ApicModeGet(), LOCAL_APIC_MODE_XAPIC);
}

TEST_F(LocalApicTest, VirtualWireAndTheTimer) {
  emu::LocalApicModel apic(cpu(), APIC_DEFAULT_BASE);
  apic.SetRegister(APIC_REG_SVR, 0xFFFF00FF);
  // The expected 0x47FF keeps vector 0xFF and the remote IRR bit, clears mask, level and polarity,
  // and sets delivery mode 7, external interrupt. LINT1 ends as 0x400, an unmasked NMI.
  apic.SetRegister(APIC_REG_LVT_LINT0, 0x0001E3FF);  // masked, level, active low, remote IRR, mode 3
  apic.SetRegister(APIC_REG_LVT_LINT1, 0x00010000);
  VirtualWireModeSet();
  EXPECT_EQ(apic.Register(APIC_REG_SVR), 0xFFFF010Fu);
  EXPECT_EQ(apic.Register(APIC_REG_LVT_LINT0), 0x000047FFu);  // remote IRR is the device's
  EXPECT_EQ(apic.Register(APIC_REG_LVT_LINT1), 0x00000400u);

  // Every divide code, saved as its divisor and programmed back as the same code.
  const std::pair<UINT32, UINT64> codes[] = {{0x0, 2},  {0x1, 4},  {0x2, 8},  {0x3, 16},
                                             {0x8, 32}, {0x9, 64}, {0xA, 128}, {0xB, 1}};
  for (const auto& [code, divisor] : codes) {
    SCOPED_TRACE(code);
    apic.SetRegister(APIC_REG_DIVIDE, 0xFFFFFFF0u | code);
    apic.SetRegister(APIC_REG_LVT_TIMER, 0x00020030);
    apic.SetRegister(APIC_REG_CURRENT_COUNT, 0x1234);
    ApicTimerState s{};
    ApicTimerStateSave(&s);
    EXPECT_EQ(s.Divisor, divisor);
    EXPECT_EQ(s.Vector, 0x30);
    EXPECT_TRUE(s.Periodic);
    EXPECT_TRUE(s.Enabled);
    EXPECT_EQ(s.CurrentCount, 0x1234u);
    // Bit 2 and the upper bits are not part of the divide code, so they must survive the
    // programming. The APIC is left software-disabled and the timer entry masked and periodic, so
    // that ApicTimerProgram has to change each of these.
    apic.SetRegister(APIC_REG_DIVIDE, 0xFFFFFFF4u);
    apic.SetRegister(APIC_REG_SVR, 0x0F);
    apic.SetRegister(APIC_REG_LVT_TIMER, 0x000300FF);
    ApicTimerProgram(s.Divisor, s.CurrentCount, FALSE, 0x41);
    EXPECT_EQ(apic.Register(APIC_REG_DIVIDE), 0xFFFFFFF4u | code);
    EXPECT_EQ(apic.Register(APIC_REG_INITIAL_COUNT), 0x1234u);
    EXPECT_EQ(apic.Register(APIC_REG_SVR), 0x10Fu);
    EXPECT_EQ(apic.Register(APIC_REG_LVT_TIMER), 0x41u);
  }
  ApicTimerProgram(0, 5, TRUE, 0x20);  // divisor 0 keeps the divide configuration
  EXPECT_EQ(apic.Register(APIC_REG_DIVIDE), 0xFFFFFFFFu);
  EXPECT_EQ(apic.Register(APIC_REG_LVT_TIMER), 0x20020u);
  ApicTimerInterruptDisable();
  EXPECT_EQ(apic.Register(APIC_REG_LVT_TIMER), 0x30020u);
  EXPECT_TRUE(apic.Faults().empty());
}

}  // namespace
