#include "emu/cpu/ApThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>

namespace {

using emu::ApThreads;
using emu::CpuModel;
using emu::LocalApicModel;

constexpr UINT64 kApicBase = 0xFEE00000;

CpuModel& cpu() { return CpuModel::Current(); }

// Four processors, processor k answering CPUID 1 with initial id 0x10 + k.
class ApThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cpu().Reset();
    cpu().SetProcessorCount(4);
    for (UINT32 k = 0; k < 4; ++k) {
      cpu().WithProcessor(k, [k] {
        cpu().SetCpuid(1, {0x306A9, (0x10 + k) << 24, 0, 0});
        cpu().SetMsr(0x1B, kApicBase | 0x800 | (k == 0 ? 0x100 : 0));
      });
    }
    apic.emplace(cpu(), kApicBase);
    for (UINT32 k = 0; k < 4; ++k) apic->SetApicId(k, 0x10 + k);
  }
  void TearDown() override {
    threads.reset();
    apic.reset();
    cpu().Reset();
  }
  // The BSP's xAPIC command, as the firmware writes it.
  void Ipi(UINT32 Command, UINT32 Destination = 0) {
    cpu().MemWrite(kApicBase + 0x310, 4, UINT64(Destination) << 24);
    cpu().MemWrite(kApicBase + 0x300, 4, Command);
    while ((cpu().MemRead(kApicBase + 0x300, 4) & 0x1000) != 0) {
    }
  }
  std::optional<LocalApicModel> apic;
  std::unique_ptr<ApThreads> threads;
};

TEST_F(ApThreadsTest, StartupRunsOnEachProcessorWithItsOwnState) {
  std::mutex m;
  std::map<UINT32, std::array<UINT32, 3>> seen;  // processor -> vector, BIST, CPUID id
  threads = std::make_unique<ApThreads>(cpu(), *apic, [&](UINT32 k, UINT32 Vector, UINT32 Bist) {
    UINT32 r[4];
    cpu().Cpuid(1, 0, r);
    std::lock_guard lock(m);
    seen[k] = {Vector, Bist, r[1] >> 24};
  });
  threads->SetBist(2, 0x40);
  Ipi(0xC4600 | 0x9F);  // SIPI to all but self
  ASSERT_TRUE(threads->WaitIdle());
  Ipi(0xC4600 | 0x9F);  // halted, not waiting for SIPI: ignored
  ASSERT_TRUE(threads->WaitIdle());
  std::lock_guard lock(m);
  EXPECT_EQ(seen, (std::map<UINT32, std::array<UINT32, 3>>{
                      {1, {0x9F, 0, 0x11}}, {2, {0x9F, 0x40, 0x12}}, {3, {0x9F, 0, 0x13}}}));
  for (UINT32 k = 1; k < 4; ++k) EXPECT_EQ(threads->Startups(k), 1u);
  EXPECT_TRUE(apic->Faults().empty());
}

TEST_F(ApThreadsTest, InitStopsAHaltedOrSpinningProcessor) {
  std::atomic<UINT32> spinning{0};
  threads = std::make_unique<ApThreads>(cpu(), *apic, [&](UINT32 k, UINT32, UINT32) {
    if (k == 1) cpu().Hlt();
    spinning.fetch_add(1);
    for (;;) cpu().Pause();  // only INIT ends this
  });
  for (int round = 1; round <= 2; ++round) {
    Ipi(0xC4500);  // INIT to all but self
    Ipi(0xC4600 | 0x10);
    while (spinning.load() < UINT32(2 * round) || threads->Startups(1) < UINT32(round)) std::this_thread::yield();
  }
  EXPECT_EQ(threads->Inits(1), 2u);
  EXPECT_EQ(threads->Startups(1), 2u);
  EXPECT_EQ(threads->Startups(3), 2u);
  Ipi(0xC4500);
  ASSERT_TRUE(threads->WaitIdle());
}

TEST_F(ApThreadsTest, DirectedIpisReachOneProcessor) {
  std::atomic<UINT32> ran{0};
  threads = std::make_unique<ApThreads>(cpu(), *apic, [&](UINT32 k, UINT32, UINT32) { ran.fetch_or(1u << k); });
  threads->SetDeaf(3, true);
  apic->SetApicId(2, 0x40);
  Ipi(0x4500, 0x40);  // INIT, SIPI to APIC id 0x40: processor 2
  Ipi(0x4600 | 0x9F, 0x40);
  Ipi(0x4600 | 0x9F, 0x13);  // deaf: never starts
  Ipi(0x4200, 0x11);          // SMI: recorded only
  ASSERT_TRUE(threads->WaitIdle());
  EXPECT_EQ(ran.load(), 1u << 2);
  EXPECT_EQ(threads->Smis(1), 1u);
  EXPECT_EQ(threads->Startups(1), 0u);

  // In x2APIC mode the whole ICR is MSR 0x830 and the destination its high half.
  cpu().SetMsr(0x1B, cpu().Msr(0x1B) | 0x400);
  cpu().WithProcessor(1, [] { cpu().SetMsr(0x1B, cpu().Msr(0x1B) | 0x400); });
  apic->SetApicId(1, 0x140);
  cpu().MsrWrite(0x830, 0x14000004600ull | 0x9F);
  ASSERT_TRUE(threads->WaitIdle());
  EXPECT_EQ(ran.load(), 1u << 2 | 1u << 1);
  EXPECT_EQ(cpu().MsrRead(0x802), 0x10u);
  EXPECT_TRUE(apic->Faults().empty());
}

}  // namespace
