/*
 * Runs the wake-up code against a modelled machine whose processors are threads and whose local
 * APIC records the IPIs sent. Most tests build a machine from a list of APIC ids, first the BSP's,
 * call MpFirstStartup, and then check the control block, the low memory and each processor's
 * registers. Further tests build on that state to restart the block or reset one AP. The context
 * test needs no APs and works on the processor model alone.
 */
#include "premem/platform/apstartup/MpStart.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "emu/cpu/ApThreads.h"
#include "emu/cpu/CpuModel.h"
#include "emu/cpu/LocalApicModel.h"
#include "premem/platform/apic/LocalApic.h"
#include "premem/platform/apstartup/testing/MpTestMachine.h"
#include "premem/platform/mtrr/Mtrr.h"
#include "support/cpu/CpuLib.h"
#include "uefi/Pi/Hob.h"

namespace {

using namespace mptest;

class MpStartTest : public MpMachine {};

TEST_F(MpStartTest, FirstStartupCountsSortsAndCopiesTheMtrrs) {
  // The second argument is the number of processors the block has room for.
  Machine({0x12, 0x10, 0x13, 0x11}, 4);  // the BSP's id is not the lowest
  // Processor 2 is the third in the list, APIC id 0x13. After sorting its failure must appear in
  // entry 3, so health and record have to move together.
  threads->SetBist(2, 0x40);
  const std::vector<UINT8> before = low;
  ASSERT_EQ(MpFirstStartup(block, Hobs(), 4, 0), EFI_SUCCESS);
  EXPECT_EQ(block->CpuCount, 4u);
  EXPECT_EQ(SortedIds(), (std::vector<UINT32>{0x10, 0x11, 0x12, 0x13}));
  // Id 0x12 has two lower ids, 0x10 and 0x11, so the BSP moves from index 0 to 2.
  EXPECT_EQ(block->BspIndex, 2u);
  EXPECT_EQ(block->WakeupBuffer, 0x9F000u);
  EXPECT_EQ(low, before);  // the wake-up page is given back
  for (UINT32 k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    const bool failed = block->CpuInfo[k].ApicId == 0x13;
    EXPECT_EQ(block->CpuInfo[k].Health, failed ? 0x40u : 0u);
    EXPECT_EQ(block->ApRecords[k].Healthy, failed ? 0 : 1);
  }
  // Seats keep the order of the machine's list, not the sorted one, so 1 to 3 are the APs here.
  for (UINT32 k = 1; k < 4; ++k) {
    cpu().WithProcessor(k, [&] {
      EXPECT_EQ(cpu().Msr(MSR_IA32_MTRR_DEF_TYPE), 0xC06u) << k;
      EXPECT_EQ(cpu().Msr(0x200), 0x80000000u) << k;
      EXPECT_EQ(cpu().Msr(0x201), 0xFF8000800u) << k;
    });
  }
  EXPECT_TRUE(apic->Faults().empty());
}

// The entry's second run finds every processor by its APIC id and gives each the BSP's MTRRs
// as they are now; the wake-up page is given back again.
TEST_F(MpStartTest, ARestartFindsTheProcessorsAgain) {
  Machine({0x12, 0x10, 0x13, 0x11}, 4);
  const std::vector<UINT8> before = low;
  ASSERT_EQ(MpFirstStartup(block, Hobs(), 4, 0), EFI_SUCCESS);
  // Differs from the 0xC06 of the first start-up, so an AP still holding the old value is noticed.
  cpu().SetMsr(MSR_IA32_MTRR_DEF_TYPE, 0xC00);
  MpControlBlock* again = NewBlock(block->CpuCount);
  // MpRestart copies record 0 to the others and the APs write the block's MTRRs, so both are
  // filled before the call.
  ApRecordInit(again, 0, again->StackBase, 0);
  ReadAllMtrrs(&again->Mtrrs);
  ASSERT_EQ(MpRestart(again, block, Hobs()), EFI_SUCCESS);
  EXPECT_EQ(again->CpuCount, 4u);
  EXPECT_EQ(again->BspIndex, 2u);
  EXPECT_EQ(again->InitFlag, 3u);
  EXPECT_EQ(low, before);
  for (UINT32 k = 1; k < 4; ++k) {
    SCOPED_TRACE(k);
    // One start for each of the two wake-ups, although each wake-up sends two SIPIs.
    EXPECT_EQ(threads->Startups(k), 2u);
    cpu().WithProcessor(k, [&] { EXPECT_EQ(cpu().Msr(MSR_IA32_MTRR_DEF_TYPE), 0xC00u); });
  }
  for (UINT32 k = 0; k < 4; ++k) {
    EXPECT_EQ(*again->ApRecords[k].StartSignal, 0u) << k;
    EXPECT_EQ(again->ApRecords[k].State, UINT32(AP_IDLE)) << k;
  }
}

// The wait wants three arrivals and gets two, so the time-out ends it. That is still a success:
// the count becomes 3, and WaitFinished then needs just the two APs that came.
TEST_F(MpStartTest, AnApThatNeverAnswersEndsAtTheTimeout) {
  Machine({0, 1, 2, 3}, 4);
  threads->SetDeaf(3, true);
  ASSERT_EQ(MpFirstStartup(block, Hobs(), 4, 50000), EFI_SUCCESS);
  EXPECT_EQ(block->CpuCount, 3u);
  EXPECT_EQ(SortedIds(), (std::vector<UINT32>{0, 1, 2}));
}

TEST_F(MpStartTest, MoreApsThanTheBlockHoldsTouchNothing) {
  // Five APs wake, but the block has room for the BSP and two of them.
  Machine({0, 1, 2, 3, 4, 5}, 3);
  ASSERT_EQ(MpFirstStartup(block, Hobs(), 3, 0), EFI_SUCCESS);
  EXPECT_EQ(block->CpuCount, 3u);
  EXPECT_EQ(block->CpuInfo[3].ApicId, 0u);  // past the entries: the block's end is untouched
}

// The first machine has four processors and needs x2APIC for the id 0x1FF alone; the second passes
// the count limit with 288.
TEST_F(MpStartTest, AnIdAboveFeOrMoreThan255ProcessorsTurnEveryOneToX2Apic) {
  std::vector<UINT32> many;
  for (UINT32 k = 0; k < 288; ++k) many.push_back(287 - k);  // the BSP has the highest id
  const std::vector<UINT32> machines[] = {{0, 1, 0x1FF, 3}, many};
  for (const std::vector<UINT32>& ids : machines) {
    SCOPED_TRACE(ids.size());
    const UINT32 count = UINT32(ids.size());
    Machine(ids, count);
    ASSERT_EQ(MpFirstStartup(block, Hobs(), count, 0), EFI_SUCCESS);
    EXPECT_EQ(block->CpuCount, count);
    EXPECT_EQ(block->X2ApicEnable, 1);
    for (UINT32 k = 0; k < count; ++k)
      cpu().WithProcessor(k, [&] { EXPECT_NE(cpu().Msr(MSR_IA32_APIC_BASE) & APIC_BASE_X2APIC, 0u) << k; });
    // Shows that the sort found the BSP again: in the second machine id 287 moves from the first
    // place to the last.
    EXPECT_EQ(block->CpuInfo[block->BspIndex].ApicId, ids[0]);
    // Ends this machine before the next is built. The framework calls TearDown once more after the
    // test, so it must stand being repeated.
    TearDown();
  }
}

TEST_F(MpStartTest, NoWakeupPageSendsNothing) {
  Machine({0, 1}, 2);
  // The list holds nothing but its end marker, so there is no memory to choose a page from.
  hobs.assign(1, 0);
  EFI_HOB_GENERIC_HEADER end{EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 0};
  std::memcpy(hobs.data(), &end, 8);
  EXPECT_EQ(MpFirstStartup(block, hobs.data(), 2, 0), EFI_NOT_FOUND);
  EXPECT_TRUE(apic->Ipis().empty());
  // The BSP is counted before the start-up, and no AP adds to it.
  EXPECT_EQ(block->CpuCount, 1u);
}

// ResetAp wakes one AP alone by its APIC id, through the restart path, and leaves it idle;
// the BSP itself is refused with nothing sent.
TEST_F(MpStartTest, ResetApWakesOneApAloneAndLeavesItIdle) {
  Machine({0x12, 0x10, 0x13, 0x11}, 4);
  const std::vector<UINT8> before = low;
  ASSERT_EQ(MpFirstStartup(block, Hobs(), 4, 0), EFI_SUCCESS);
  const size_t sent = apic->Ipis().size();
  // The refusal comes before WakeupBegin, so the page is not touched either.
  EXPECT_EQ(ResetAp(block, Hobs(), block->BspIndex), EFI_INVALID_PARAMETER);
  EXPECT_EQ(apic->Ipis().size(), sent);
  ASSERT_EQ(ResetAp(block, Hobs(), 0), EFI_SUCCESS);  // APIC id 0x10: processor 1
  const std::vector<emu::IpiRecord> ipis = apic->Ipis();
  // One INIT and two SIPIs, all sent to the one APIC id rather than broadcast.
  ASSERT_EQ(ipis.size(), sent + 3);
  EXPECT_EQ(ipis[sent].Command, IPI_INIT);
  for (size_t k = sent; k < ipis.size(); ++k) EXPECT_EQ(ipis[k].Destination, 0x10u);
  EXPECT_EQ(ipis[sent + 1].Command, IPI_SIPI | 0x9F);
  EXPECT_EQ(threads->Startups(1), 2u);
  // Processor 2 keeps its single start, which shows the wake-up reached no other AP.
  EXPECT_EQ(threads->Startups(2), 1u);
  // The count was cleared for this wake-up, so it holds the one AP and not the three before.
  EXPECT_EQ(block->FinishedCount, 1u);
  EXPECT_EQ(block->InitFlag, 3u);
  EXPECT_EQ(block->ApRecords[0].State, UINT32(AP_IDLE));
  EXPECT_EQ(*block->ApRecords[0].StartSignal, 0u);
  EXPECT_EQ(low, before);
}

// The saved context: control registers always; debug registers only on a processor with
// debugging extensions, and written back only when asked.
TEST(CpuContext, DebugRegistersOnlyWithDebuggingExtensions) {
  struct Case {
    bool de;
    BOOLEAN restoreDebug;
  };
  constexpr UINT32 kDr[6] = {0, 1, 2, 3, 6, 7};
  for (const Case& c : {Case{true, TRUE}, Case{true, FALSE}, Case{false, TRUE}}) {
    SCOPED_TRACE(testing::Message() << c.de << int(c.restoreDebug));
    cpu().Reset();
    cpu().SetCpuid(1, {0x306A9, 0, 0, c.de ? 1u << 2 : 0});
    // Each register gets its own value, so a wrong slot order shows: DR7 is the sixth, 0x1005.
    for (UINT32 k = 0; k < 6; ++k) cpu().SetDr(kDr[k], 0x1000 + k);
    cpu().SetCr3(0x800000);
    UINT64 context[9];
    // The filler must survive in slots 3 to 8 when there are no debugging extensions.
    for (UINT64& v : context) v = 0xEE;
    CpuContextSave(context);
    EXPECT_EQ(context[0], cpu().Cr0());
    EXPECT_EQ(context[1], 0x800000u);
    EXPECT_EQ(context[2], cpu().Cr4());
    for (UINT32 k = 0; k < 6; ++k) EXPECT_EQ(context[3 + k], c.de ? 0x1000u + k : 0xEEu) << k;
    for (UINT32 k = 0; k < 6; ++k) cpu().SetDr(kDr[k], 0);
    cpu().SetCr3(0);
    // Changed after the save, so DR0 reading 0x2000 proves the value came from the context.
    context[3] = 0x2000;
    CpuContextRestore(context, c.restoreDebug);
    EXPECT_EQ(cpu().Cr3(), 0x800000u);
    const bool written = c.de && c.restoreDebug != FALSE;
    EXPECT_EQ(cpu().Dr(0), written ? 0x2000u : 0u);
    EXPECT_EQ(cpu().Dr(7), written ? 0x1005u : 0u);
  }
  // The processor model is shared between tests, so the changed CPUID and registers are cleared.
  cpu().Reset();
}

}  // namespace
