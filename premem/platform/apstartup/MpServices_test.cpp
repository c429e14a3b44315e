#include "premem/platform/apstartup/MpServices.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "premem/platform/apic/LocalApic.h"
#include "premem/platform/apstartup/testing/MpTestMachine.h"

namespace {

using namespace mptest;

class MpServicesTest : public MpMachine {
 protected:
  // Four processors with ids 0-3, counted and sorted.
  void Started(UINT32 N = 4) {
    std::vector<UINT32> ids;
    for (UINT32 k = 0; k < N; ++k) ids.push_back(k);
    Machine(ids, N);
    if (N > 1) { ASSERT_EQ(MpFirstStartup(block, Hobs(), N, 0), EFI_SUCCESS); }
    block->InitFlag = 3;
  }
  // The call made from AP 1's seat.
  EFI_STATUS FromAp(const std::function<EFI_STATUS()>& Call) {
    EFI_STATUS s = EFI_SUCCESS;
    cpu().WithProcessor(1, [&] { s = Call(); });
    return s;
  }
  UINTN Enabled() {
    UINTN total = 0, enabled = 0;
    EXPECT_EQ(MpProcessorCount(block, &total, &enabled), EFI_SUCCESS);
    return enabled;
  }
};

// What an AP job sees: which processors ran it and how many ran at once.
struct JobLog {
  std::atomic<UINT32> running{0}, most{0}, runs{0};
  std::atomic<UINT32> spinOn{~0u};  // this APIC id never returns
  std::mutex lock;
  std::set<UINT32> ids;
};
VOID EFIAPI Job(VOID* Argument) {
  auto* log = static_cast<JobLog*>(Argument);
  const UINT32 id = ApicIdGet();
  const UINT32 now = ++log->running;
  for (UINT32 m = log->most; now > m && !log->most.compare_exchange_weak(m, now);) {
  }
  if (id == log->spinOn)
    for (;;) CpuPause();
  for (int k = 0; k < 200; ++k) CpuPause();  // long enough for a second AP to overlap
  {
    std::lock_guard<std::mutex> g(log->lock);
    log->ids.insert(id);
  }
  ++log->runs;
  --log->running;
}

TEST_F(MpServicesTest, EachMemberChecksInOrder) {
  Started();
  UINTN t = 0, e = 0, number = 0;
  EFI_PROCESSOR_INFORMATION info{};
  JobLog log;
  struct Case {
    const char* what;
    std::function<EFI_STATUS()> call;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"count: null total before not-BSP", [&] { return FromAp([&] { return MpProcessorCount(block, nullptr, &e); }); },
       EFI_INVALID_PARAMETER},
      {"count: not BSP", [&] { return FromAp([&] { return MpProcessorCount(block, &t, &e); }); }, EFI_DEVICE_ERROR},
      {"info: not BSP before null", [&] { return FromAp([&] { return MpProcessorInfo(block, 9, nullptr, nullptr); }); },
       EFI_DEVICE_ERROR},
      {"info: null before number", [&] { return MpProcessorInfo(block, 9, nullptr, nullptr); }, EFI_INVALID_PARAMETER},
      {"info: number past count", [&] { return MpProcessorInfo(block, 4, &info, nullptr); }, EFI_NOT_FOUND},
      {"all: null procedure before not-BSP",
       [&] { return FromAp([&] { return MpStartupAllAps(block, Hobs(), nullptr, FALSE, 0, &log); }); },
       EFI_INVALID_PARAMETER},
      {"all: not BSP", [&] { return FromAp([&] { return MpStartupAllAps(block, Hobs(), Job, FALSE, 0, &log); }); },
       EFI_DEVICE_ERROR},
      {"this: not BSP before number",
       [&] { return FromAp([&] { return MpStartupThisAp(block, Hobs(), Job, 9, 0, &log); }); }, EFI_DEVICE_ERROR},
      {"this: number before null", [&] { return MpStartupThisAp(block, Hobs(), nullptr, 9, 0, &log); }, EFI_NOT_FOUND},
      {"this: the BSP", [&] { return MpStartupThisAp(block, Hobs(), Job, 0, 0, &log); }, EFI_INVALID_PARAMETER},
      {"switch: not BSP", [&] { return FromAp([&] { return MpSwitchBsp(block, Hobs(), 9, TRUE); }); },
       EFI_DEVICE_ERROR},
      {"switch: number past count", [&] { return MpSwitchBsp(block, Hobs(), 4, TRUE); }, EFI_NOT_FOUND},
      {"switch: the BSP itself", [&] { return MpSwitchBsp(block, Hobs(), 0, TRUE); }, EFI_INVALID_PARAMETER},
      {"enable: not BSP", [&] { return FromAp([&] { return MpEnableDisableAp(block, Hobs(), 0, TRUE, nullptr); }); },
       EFI_DEVICE_ERROR},
      {"enable: the BSP before number", [&] { return MpEnableDisableAp(block, Hobs(), 0, FALSE, nullptr); },
       EFI_INVALID_PARAMETER},
      {"enable: number past count", [&] { return MpEnableDisableAp(block, Hobs(), 4, FALSE, nullptr); },
       EFI_NOT_FOUND},
      {"who: null", [&] { return MpWhoAmI(block, nullptr); }, EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;

  // A disabled target and a busy one.
  ASSERT_EQ(MpEnableDisableAp(block, Hobs(), 3, FALSE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(MpStartupThisAp(block, Hobs(), Job, 3, 0, &log), EFI_INVALID_PARAMETER);
  EXPECT_EQ(MpSwitchBsp(block, Hobs(), 3, TRUE), EFI_INVALID_PARAMETER);
  block->ApRecords[2].State = AP_BUSY;
  EXPECT_EQ(MpSwitchBsp(block, Hobs(), 2, TRUE), EFI_NOT_READY);
  EXPECT_EQ(MpStartupAllAps(block, Hobs(), Job, FALSE, 0, &log), EFI_NOT_READY);
  block->ApRecords[2].State = AP_IDLE;
  EXPECT_EQ(log.runs, 0u);
  // WhoAmI answers on any processor.
  EXPECT_EQ(FromAp([&] { return MpWhoAmI(block, &number); }), EFI_SUCCESS);
  EXPECT_EQ(number, 1u);
}

TEST_F(MpServicesTest, OneProcessorHasNothingToStart) {
  Started(1);
  JobLog log;
  EXPECT_EQ(MpStartupAllAps(block, Hobs(), Job, FALSE, 0, &log), EFI_NOT_STARTED);
}

// Both modes run the job on every enabled AP; single-thread runs never overlap; a disabled AP
// neither runs nor counts, and enabled again it runs the next job.
TEST_F(MpServicesTest, StartupAllApsRunsEveryEnabledApInEitherMode) {
  Started();
  ASSERT_EQ(MpEnableDisableAp(block, Hobs(), 2, FALSE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Enabled(), 3u);
  // The broadcast wakes the disabled AP too: still in the wake-up page when the others have
  // taken their jobs, it must find the page as the BSP wrote it.
  slowProcessor = 2;
  for (BOOLEAN single : {FALSE, TRUE}) {
    SCOPED_TRACE(int(single));
    JobLog log;
    ASSERT_EQ(MpStartupAllAps(block, Hobs(), Job, single, 0, &log), EFI_SUCCESS);
    ASSERT_TRUE(threads->WaitIdle());
    ASSERT_FALSE(pageLost.load());
    EXPECT_EQ(log.ids, (std::set<UINT32>{1, 3}));
    EXPECT_EQ(block->RunningCount, 2u);
    if (single != FALSE) { EXPECT_EQ(log.most, 1u); }
  }
  const UINT32 health = PROCESSOR_HEALTH_STATUS_BIT;
  block->ApRecords[2].Healthy = 0;
  ASSERT_EQ(MpEnableDisableAp(block, Hobs(), 2, TRUE, &health), EFI_SUCCESS);
  EXPECT_EQ(block->ApRecords[2].Healthy, 1);
  JobLog log;
  ASSERT_EQ(MpStartupAllAps(block, Hobs(), Job, FALSE, 0, &log), EFI_SUCCESS);
  EXPECT_EQ(log.ids, (std::set<UINT32>{1, 2, 3}));
  EFI_PROCESSOR_INFORMATION info{};
  ASSERT_EQ(MpProcessorInfo(block, 0, &info, nullptr), EFI_SUCCESS);
  EXPECT_EQ(info.StatusFlag, PROCESSOR_AS_BSP_BIT | PROCESSOR_ENABLED_BIT | PROCESSOR_HEALTH_STATUS_BIT);
}

// An AP spinning past the time-out is reset by INIT and left idle; the next job on it runs.
TEST_F(MpServicesTest, AJobPastItsTimeoutIsAbandoned) {
  Started();
  JobLog logs[2];
  // The clock moves with every PAUSE of any processor: the limit is wide for APs woken late on
  // a loaded host, and from the first AP's taking of the job until APs 1 and 3 are done the clock
  // stands still, however late they run, so only the spinning AP 2 runs out the limit. The
  // resets after the time-out (InitFlag 2) run on a moving clock.
  const std::function<bool()> othersDone = [&] {
    if (block->InitFlag == 2 || logs[0].runs >= 2) return true;
    bool taken = false;
    for (UINT32 k = 1; k < 4; ++k) {
      const ApRecord& r = block->ApRecords[k];
      if (r.Procedure != reinterpret_cast<VOID*>(Job)) return true;
      taken = taken || *r.StartSignal != AP_START_SIGNAL;
    }
    return !taken;
  };
  for (bool all : {true, false}) {
    SCOPED_TRACE(all);
    JobLog& log = logs[all ? 0 : 1];
    log.spinOn = 2;
    const UINT32 inits = threads->Inits(2);
    if (all) clockRuns = &othersDone;
    const EFI_STATUS s = all ? MpStartupAllAps(block, Hobs(), Job, FALSE, 2000000, &log)
                             : MpStartupThisAp(block, Hobs(), Job, 2, 100000, &log);
    clockRuns = nullptr;
    EXPECT_EQ(s, EFI_TIMEOUT);
    EXPECT_GT(threads->Inits(2), inits);
    EXPECT_EQ(block->ApRecords[2].State, UINT32(AP_IDLE));
    EXPECT_EQ(block->ApRecords[2].Waiting, 0);
    if (all) { EXPECT_EQ(log.ids, (std::set<UINT32>{1, 3})); }
    JobLog again;
    EXPECT_EQ(MpStartupThisAp(block, Hobs(), Job, 2, 0, &again), EFI_SUCCESS);  // no limit
    EXPECT_EQ(again.ids, std::set<UINT32>{2});
  }
}

// The BSP role moves to processor 2 and back; the old BSP runs jobs as an AP meanwhile, and
// without enable it is left disabled. The old BSP's LINT0 and LINT1 stay masked; the new
// BSP's timer is unmasked as the old one's was.
TEST_F(MpServicesTest, SwitchBspMovesTheRoleAndBack) {
  Started();
  ApicRegisterWrite(APIC_REG_LVT_TIMER, 0x20);  // unmasked
  ASSERT_EQ(MpSwitchBsp(block, Hobs(), 2, TRUE), EFI_SUCCESS);
  UINTN me = 0;
  ASSERT_EQ(MpWhoAmI(block, &me), EFI_SUCCESS);
  EXPECT_EQ(me, 2u);
  EXPECT_EQ(block->BspIndex, 2u);
  EXPECT_NE(CpuMsrRead(MSR_IA32_APIC_BASE) & APIC_BASE_BSP, 0u);
  EXPECT_EQ(ApicRegisterRead(APIC_REG_LVT_TIMER), 0x20u);
  EXPECT_NE(apic->Register(APIC_REG_LVT_LINT0, 2) & APIC_LVT_MASKED, 0u);  // the old BSP's, in slot 2 now
  EXPECT_NE(apic->Register(APIC_REG_LVT_LINT1, 2) & APIC_LVT_MASKED, 0u);
  EXPECT_EQ(Enabled(), 4u);
  JobLog log;
  ASSERT_EQ(MpStartupThisAp(block, Hobs(), Job, 0, 0, &log), EFI_SUCCESS);  // the old BSP
  EXPECT_EQ(log.ids, std::set<UINT32>{0});
  cpu().WithProcessor(2, [&] { EXPECT_EQ(CpuMsrRead(MSR_IA32_APIC_BASE) & APIC_BASE_BSP, 0u); });

  ASSERT_EQ(MpSwitchBsp(block, Hobs(), 0, FALSE), EFI_SUCCESS);
  ASSERT_EQ(MpWhoAmI(block, &me), EFI_SUCCESS);
  EXPECT_EQ(me, 0u);
  EXPECT_EQ(ApicIdGet(), 0u);
  EXPECT_EQ(Enabled(), 3u);
  EXPECT_EQ(block->ApRecords[2].State, UINT32(AP_DISABLED));
  JobLog all;
  ASSERT_EQ(MpStartupAllAps(block, Hobs(), Job, FALSE, 0, &all), EFI_SUCCESS);
  EXPECT_EQ(all.ids, (std::set<UINT32>{1, 3}));
  EXPECT_TRUE(apic->Faults().empty());
}

TEST(ProcessorLocation, FromEachTopologyLeaf) {
  using R = emu::CpuModel::Registers;
  struct Leaf {
    UINT32 leaf, sub;
    R value;
  };
  constexpr UINT32 kHtt = 1u << 28;
  struct Case {
    const char* what;
    std::vector<Leaf> leaves;
    EFI_CPU_PHYSICAL_LOCATION expected;
  };
  const Case cases[] = {
      {"no HTT", {{0, ~0u, {0xB, 0, 0, 0}}, {1, ~0u, {0, 16 << 16, 0, 0}}}, {0, 0, 0}},
      {"leaf 0xB: 2 thread and 3 core bits",
       {{0, ~0u, {0xB, 0, 0, 0}},
        {1, ~0u, {0, 16 << 16, 0, kHtt}},
        {0xB, 0, {2, 2, 1 << 8, 0}},
        {0xB, 1, {5, 8, 2 << 8 | 1, 0}}},
       {1, 1, 1}},
      {"leaf 0xB without a core level",
       {{0, ~0u, {0xB, 0, 0, 0}}, {1, ~0u, {0, 0, 0, kHtt}}, {0xB, 0, {1, 2, 1 << 8, 0}}, {0xB, 1, {0, 0, 1, 0}}},
       {0x12, 0, 1}},
      {"leaf 4: 16 logical, 4 cores",
       {{0, ~0u, {4, 0, 0, 0}}, {1, ~0u, {0, 16 << 16, 0, kHtt}}, {4, 0, {3u << 14 | 1, 0, 0, 0}}}, {2, 1, 1}},
      {"AMD: 16 logical, 2 threads a core",
       {{0, ~0u, {0x10, 0x68747541, 0x444D4163, 0x69746E65}},
        {1, ~0u, {0, 4 << 16, 0, kHtt}},
        {4, 0, {7u << 14 | 1, 0, 0, 0}},  // not read on AMD
        {0x80000000, ~0u, {0x80000020, 0, 0, 0}},
        {0x80000001, ~0u, {0, 0, 1u << 22, 0}},
        {0x80000008, ~0u, {0, 0, 4u << 12, 0}},
        {0x8000001E, ~0u, {0, 1u << 8, 0, 0}}},
       {2, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cpu().Reset();
    for (const Leaf& l : c.leaves) {
      if (l.sub == ~0u)
        cpu().SetCpuid(l.leaf, l.value);
      else
        cpu().SetCpuid(l.leaf, l.sub, l.value);
    }
    EFI_CPU_PHYSICAL_LOCATION got{9, 9, 9};
    ProcessorLocationGet(0x25, &got);
    EXPECT_EQ(got.Package, c.expected.Package);
    EXPECT_EQ(got.Core, c.expected.Core);
    EXPECT_EQ(got.Thread, c.expected.Thread);
  }
  cpu().Reset();
}

// The self-test record: the block's health per processor, replaced by the source entry with
// the same APIC id; a source whose count claims more entries than its size holds is read only
// as far as the size goes.
TEST(BistRecord, MergesTheSourceWithinItsSize) {
  CpuInfoEntry info[3] = {{0, 0x10, 0, 0}, {0, 0x11, 0x40, 0}, {0, 0x12, 0, 0}};
  MpControlBlock block{};
  block.CpuInfo = info;
  block.CpuCount = 3;
  auto source = [](std::vector<std::pair<UINT32, UINT32>> Entries, UINT32 Claimed) {
    std::vector<UINT8> s(BistRecordSize(Entries.size()) - BIST_ENTRY_SIZE, 0);
    std::memcpy(s.data(), &Claimed, 4);
    for (size_t k = 0; k < Entries.size(); ++k) {
      BistEntry e{};
      e.CpuLocation = Entries[k].first;
      e.Health = Entries[k].second;
      std::memcpy(s.data() + BIST_HEADER_SIZE + k * BIST_ENTRY_SIZE, &e, sizeof(e));
    }
    return s;
  };
  struct Case {
    const char* what;
    std::vector<UINT8> src;
    bool none;
    UINT32 described;
    std::array<UINT32, 3> health;
  };
  std::vector<UINT8> overclaim = source({{0x10, 0x5}}, 3);
  overclaim.resize(overclaim.size() + 40, 0);  // a partial second entry, not to be read
  std::memcpy(overclaim.data() + BIST_HEADER_SIZE + BIST_ENTRY_SIZE, "\x12\0\0\0\0\0\0\0\x77", 9);
  const Case cases[] = {
      {"no source", {}, true, 0, {0, 0x40, 0}},
      {"fewer processors, one failing", source({{0x12, 0x8}}, 1), false, 1, {0, 0x40, 0x8}},
      {"a passing entry clears the block's", source({{0x11, 0}, {0x10, 0}, {0x12, 0}}, 3), false, 3, {0, 0, 0}},
      {"count past the size", overclaim, false, 3, {0x5, 0x40, 0}},
      {"shorter than a header", std::vector<UINT8>(4, 0xFF), false, 0, {0, 0x40, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<UINT8> record(BistRecordSize(3), 0xEE);
    EXPECT_EQ(BistRecordMerge(&block, c.none ? nullptr : c.src.data(), c.src.size(), record.data()), c.described);
    UINT32 n = 0;
    std::memcpy(&n, record.data(), 4);
    EXPECT_EQ(n, 3u);
    for (UINT32 k = 0; k < 3; ++k) {
      BistEntry e{};
      std::memcpy(&e, record.data() + BIST_HEADER_SIZE + k * BIST_ENTRY_SIZE, sizeof(e));
      EXPECT_EQ(e.CpuLocation, 0x10 + k);
      EXPECT_EQ(e.Health, c.health[k]) << k;
    }
  }
}

}  // namespace
