/*
 * Runs the CPU helpers against the emulated processor and checks both their results and the logged
 * events. Each test sets up registers or CPUID answers through cpu(), calls the helper, then
 * compares the return value, the final state and, where order matters, the event sequence. Plain
 * register reads of CR0 and CR3 do not appear in the expected sequences, only writes and
 * instructions do.
 */
#include "support/cpu/testing/CpuTesting.h"

namespace {

using cputest::CpuTest;
using emu::CpuEvent;
using emu::CpuOp;

TEST_F(CpuTest, CpuidStoresOnlyTheRegistersAskedForAndTheSubleaf) {
  cpu().SetCpuid(7, {0x11, 0x22, 0x33, 0x44});
  cpu().SetCpuid(7, 1, {0x55, 0x66, 0x77, 0x88});
  UINT32 eax = 0xDEAD, ecx = 0xDEAD;
  EXPECT_EQ(CpuidRead(7, &eax, nullptr, &ecx, nullptr), 7u);
  EXPECT_EQ(eax, 0x11u);
  EXPECT_EQ(ecx, 0x33u);

  UINT32 ebx = 0, edx = 0;
  EXPECT_EQ(CpuidReadSubleaf(7, 1, nullptr, &ebx, nullptr, &edx), 7u);
  EXPECT_EQ(ebx, 0x66u);
  EXPECT_EQ(edx, 0x88u);
  // The last field is the sub-leaf: 0 shows that CpuidRead supplied it, 1 that the explicit one
  // was passed through.
  EXPECT_EQ(EventsOf({CpuOp::Cpuid}),
            (std::vector<CpuEvent>{{CpuOp::Cpuid, 7, 4, 1, 0}, {CpuOp::Cpuid, 7, 4, 1, 1}}));
}

TEST_F(CpuTest, CacheControlSetsTheBitsAndFlushesInTheRightOrder) {
  // Neither CD (bit 30) nor NW (bit 29) is set here, so the cases add them as needed and any other
  // changed bit shows up as a mismatch.
  constexpr UINTN base = 0x80000011;
  struct Case {
    const char* name;
    UINTN (*run)();
    UINTN before;
    UINTN after;
    std::vector<CpuOp> order;
  } cases[] = {
      {"disable from on", CacheDisable, base, base | CR0_CD, {CpuOp::Cr0Write, CpuOp::Wbinvd}},
      {"disable clears NW", CacheDisable, base | CR0_NW, base | CR0_CD, {CpuOp::Cr0Write, CpuOp::Wbinvd}},
      {"enable from off", CacheEnable, base | CR0_CD | CR0_NW, base, {CpuOp::Wbinvd, CpuOp::Cr0Write}},
      {"enable when on", CacheEnable, base, base, {CpuOp::Wbinvd, CpuOp::Cr0Write}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole event log is compared below, so events from the previous case must not remain.
    cpu().Reset();
    cpu().SetCr0(c.before);
    EXPECT_EQ(c.run(), c.after);
    EXPECT_EQ(cpu().Cr0(), c.after);
    std::vector<CpuOp> order;
    for (const CpuEvent& e : cpu().Events()) order.push_back(e.Op);
    EXPECT_EQ(order, c.order);
  }
}

TEST_F(CpuTest, HaltAndTlbFlush) {
  cpu().SetCr3(0x800000);
  TlbFlushAll();
  CpuHalt();
  EXPECT_EQ(cpu().Events(), (std::vector<CpuEvent>{{CpuOp::Cr3Write, 3, 8, 1, 0x800000}, {CpuOp::Hlt}}));
  EXPECT_EQ(cpu().Cr3(), 0x800000u);
}

TEST_F(CpuTest, InterruptStateRoundTrip) {
  // Starting with interrupts off matters too: restoring must leave them off rather than enable
  // them unconditionally.
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    cpu().SetInterruptFlag(enabled);
    BOOLEAN saved = InterruptsDisableSave();
    EXPECT_EQ(saved, enabled ? TRUE : FALSE);
    EXPECT_FALSE(cpu().InterruptFlag());
    EXPECT_EQ(InterruptStateRestore(saved), saved);
    EXPECT_EQ(cpu().InterruptFlag(), enabled);
  }
}

}  // namespace
