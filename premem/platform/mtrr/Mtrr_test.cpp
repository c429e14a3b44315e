/*
 * Exercises the MTRR read, write and range-setting calls on an emulated CPU, and drives the solver
 * and its list helpers directly as well. A test sets up a machine, loads variable pairs, makes the
 * call and then compares the status, the logged register writes and the resulting memory map.
 * Where pairs are loaded first, the event log is cleared before the call, so that only the call's
 * own writes are judged. Expected maps are painted from the requested ranges and not taken from
 * the solver, so a wrong solution cannot confirm itself.
 */
#include "premem/platform/mtrr/MtrrFixture_test.h"
#include "premem/platform/mtrr/MtrrSolver.h"

namespace {

using emu::CpuEvent;
using emu::CpuOp;
using mtrrtest::MtrrTest;
using namespace mtrroracle;

constexpr UINT64 GB = 0x40000000ull, MB = 0x100000ull;

// The low byte of the capability MSR is the variable pair count and bit 8 reports fixed ranges, so
// 0x508 offers both, 0x500 has no pairs and 0x408 lacks the fixed ones.
TEST_F(MtrrTest, CapabilityAndCount) {
  struct Case {
    const char* name;
    bool cpuidBit;
    UINT64 cap;
    BOOLEAN present;
  } cases[] = {
      {"all there", true, 0x508, TRUE},
      {"no CPUID bit", false, 0x508, FALSE},
      {"no variable MTRRs", true, 0x500, FALSE},
      {"no fixed ranges", true, 0x408, FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine(8, 36, WB, c.cpuidBit);
    cpu().SetMsr(MSR_IA32_MTRRCAP, c.cap);
    EXPECT_EQ(MtrrCapabilityPresent(), c.present);
    if (c.present == FALSE) {
      EXPECT_EQ(ApplyRangeCacheType(GB, GB, UC), EFI_UNSUPPORTED);
      // 0x1234 is a marker: without support, the read must leave the caller's record as it was and
      // the write must not touch an MSR.
      MtrrSettings s{};
      s.DefaultType = 0x1234;
      ReadAllMtrrs(&s);
      EXPECT_EQ(s.DefaultType, 0x1234u);
      MtrrSettingsWrite(&s);
      EXPECT_TRUE(MsrWrites().empty());
    }
  }
  // 0x5FF claims 255 pairs, far more than the record can take, so the count has to be clamped.
  cpu().SetMsr(MSR_IA32_MTRRCAP, 0x5FF);
  EXPECT_EQ(VariableMtrrCountGet(), 32u);  // the settings record holds no more
}

TEST_F(MtrrTest, ReadAndWriteWholeSetsInTheChangeSequence) {
  Machine(4, 36, UC);
  SetVariable(1, 2 * GB, GB, WB);
  cpu().SetMsr(MSR_IA32_MTRR_PHYSBASE0, 0xDEAD000);  // under an invalid mask: not read
  MtrrSettings s{};
  ReadAllMtrrs(&s);
  EXPECT_EQ(s.Variables[0].Base, 0u);
  EXPECT_EQ(s.Variables[1].Base, 2 * GB | WB);
  EXPECT_EQ(s.DefaultType, 0xC00u);
  EXPECT_EQ(s.Fixed[10], 0x0606060606060606ull);

  for (UINT64& f : s.Fixed) f = 0;
  s.Variables[1] = {0, 0};
  // A 1 GB block at 36 address bits: the mask keeps bits 30 to 35 (0xFC0000000) and adds the valid
  // bit 0x800.
  s.Variables[3] = {GB | WT, 0xFC0000800ull};
  s.DefaultType = 0xC06;
  // Global pages (0x80) are on in this CR4 value, so the sequence has to show them switched off
  // (0x620) and later put back.
  cpu().SetCr4(0x6A0);
  cpu().ClearEvents();
  MtrrSettingsWrite(&s);

  std::vector<CpuEvent> ev = EventsOf(
      {CpuOp::Cli, CpuOp::Sti, CpuOp::Cr0Write, CpuOp::Cr3Write, CpuOp::Cr4Write, CpuOp::Wbinvd, CpuOp::MsrWrite});
  std::vector<std::pair<CpuOp, UINT64>> got;
  // MSR writes are compared by register and the other events by value; the MSR contents that
  // matter are checked separately below.
  for (const CpuEvent& e : ev) got.push_back({e.Op, e.Op == CpuOp::MsrWrite ? e.Target : e.Value});
  std::vector<std::pair<CpuOp, UINT64>> want = {{CpuOp::Cli, 0},      {CpuOp::Cr0Write, 0x80050033 | CR0_CD},
                                                {CpuOp::Wbinvd, 0},   {CpuOp::Cr4Write, 0x620},
                                                {CpuOp::Cr3Write, 0}, {CpuOp::MsrWrite, 0x2FF}};
  for (const MtrrFixedRange& r : kMtrrFixedRanges) want.push_back({CpuOp::MsrWrite, r.Msr});
  // Masks of all pairs; a base only under a valid mask.
  for (UINT32 m : {0x201u, 0x203u, 0x205u, 0x207u, 0x206u}) want.push_back({CpuOp::MsrWrite, m});
  // The second write of 0x2FF turns the MTRRs on again, after every pair is in place. Only then
  // come the flushes, caching, CR4 and, last of all, interrupts.
  want.insert(want.end(), {{CpuOp::MsrWrite, 0x2FF},
                           {CpuOp::Cr3Write, 0},
                           {CpuOp::Wbinvd, 0},
                           {CpuOp::Cr0Write, 0x80050033},
                           {CpuOp::Cr4Write, 0x6A0},
                           {CpuOp::Sti, 0}});
  EXPECT_EQ(got, want);
  // The disable write clears only the enable bit of what was there.
  EXPECT_EQ(ev[5].Value, 0x400u);
  EXPECT_EQ(cpu().Msr(MSR_IA32_MTRR_DEF_TYPE), 0xC06u);
  EXPECT_EQ(cpu().Msr(0x206), GB | WT);
}

// The behaviours asked for and the faults' sound forms, each from a fresh machine.
struct Var {
  // Slot n is the MSR pair 0x200 + 2n (base) and 0x201 + 2n (mask). It matters to the expected
  // writes, since a kept MTRR stays in its slot and new ones take the lowest slots not kept.
  UINT32 slot;
  // The size must be a power of two and the base a multiple of it, or one mask cannot describe the
  // block.
  UINT64 base, size;
  UINT32 type;
};
// Six WB blocks over UC that nothing can merge: VCNT 8 leaves room for no more.
const std::vector<Var> kSixBlocks = {{0, 1 * GB, GB, WB}, {1, 3 * GB, GB, WB}, {2, 5 * GB, GB, WB},
                                     {3, 7 * GB, GB, WB}, {4, 9 * GB, GB, WB}, {5, 11 * GB, GB, WB}};

TEST_F(MtrrTest, ApplyCases) {
  struct Case {
    const char* name;
    UINT32 width, def;
    std::vector<Var> before;
    UINT64 base, length;
    UINT32 type;
    // The two overflow cases on kSixBlocks fail at different points. With 13-14 GB added, seven
    // MTRRs fill the solver's list of 8 - 1 entries but exceed the final limit of 8 - 2. The extra
    // 0x1000 needs an eighth, which the append itself refuses.
    EFI_STATUS status;
    std::vector<std::pair<UINT32, UINT64>> writes;  // MSR writes expected; empty: none
    bool anyWrites = false;                         // writes happen, checked through the oracle only
  } cases[] = {
      {"partial 16 KB sub-range", 36, WB, {}, 0x80000, 0x1000, UC, EFI_UNSUPPORTED, {}},
      {"partial at the start of a sub-range run", 36, WB, {}, 0x81000, 0x3000, UC, EFI_UNSUPPORTED, {}},
      {"length 0", 36, WB, {}, GB, 0, UC, EFI_INVALID_PARAMETER, {}},
      {"type 2", 36, WB, {}, GB, GB, 2, EFI_INVALID_PARAMETER, {}},
      {"type 7", 36, WB, {}, GB, GB, 7, EFI_INVALID_PARAMETER, {}},
      {"bits above the width", 36, WB, {}, 1ull << 36, 0x1000, UC, EFI_UNSUPPORTED, {}},
      {"end past the width", 36, WB, {}, (1ull << 36) - 0x1000, 0x2000, UC, EFI_UNSUPPORTED, {}},
      {"end exactly at the width", 36, WB, {}, (1ull << 36) - 0x1000, 0x1000, UC, EFI_SUCCESS, {}, true},
      {"base above 1 MB not page-aligned", 36, WB, {}, 0x100800, 0x1000, UC, EFI_UNSUPPORTED, {}},
      {"end above 1 MB not page-aligned", 36, WB, {}, 0x200000, 0x800, UC, EFI_UNSUPPORTED, {}},
      {"from below 1 MB to an unaligned end", 36, WB, {}, 0xF0000, 0x10800, UC, EFI_UNSUPPORTED, {}},
      {"UC for A0000-1 MB: fixed only",
       36,
       WB,
       {},
       0xA0000,
       0x60000,
       UC,
       EFI_SUCCESS,
       {{0x259, 0},
        {0x268, 0},
        {0x269, 0},
        {0x26A, 0},
        {0x26B, 0},
        {0x26C, 0},
        {0x26D, 0},
        {0x26E, 0},
        {0x26F, 0},
        {0x2FF, 0xC06}}},
      {"one 16 KB sub-range keeps the other bytes",
       36,
       WB,
       {},
       0x84000,
       0x4000,
       WC,
       EFI_SUCCESS,
       {{0x258, 0x0606060606060106ull}, {0x2FF, 0xC06}}},
      {"UC 3-4 GB over WB: one MTRR",
       36,
       WB,
       {},
       3 * GB,
       GB,
       UC,
       EFI_SUCCESS,
       {{0x200, 0xC0000000ull}, {0x201, 0xFC0000800ull}, {0x2FF, 0xC06}}},
      {"WB 0-0x7F000000 over UC: 2 GB WB and 16 MB UC",
       36,
       UC,
       {},
       0,
       0x7F000000,
       WB,
       EFI_SUCCESS,
       {{0x200, 0x6}, {0x201, 0xF80000800ull}, {0x202, 0x7F000000}, {0x203, 0xFFF000800ull}, {0x2FF, 0xC00}}},
      {"already that type: nothing written",
       36,
       WB,
       {{0, 3 * GB, GB, UC}},
       3 * GB + 0x1000,
       0x1000,
       UC,
       EFI_SUCCESS,
       {}},
      {"default type already: nothing written", 36, WB, {}, 4 * GB, GB, WB, EFI_SUCCESS, {}},
      {"an identical MTRR is kept, the other slot reused",
       36,
       WB,
       {{2, 3 * GB, GB, UC}},
       5 * GB,
       GB,
       WT,
       EFI_SUCCESS,
       {{0x200, 5 * GB | WT}, {0x201, 0xFC0000800ull}, {0x2FF, 0xC06}}},
      {"more than VCNT - 2 MTRRs", 36, UC, kSixBlocks, 13 * GB, GB, WB, EFI_OUT_OF_RESOURCES, {}},
      {"a list that would overflow while computing",
       36,
       UC,
       kSixBlocks,
       13 * GB,
       GB + 0x1000,
       WB,
       EFI_OUT_OF_RESOURCES,
       {}},
      // The first megabyte's entry is dropped only after the solve, so a list cut short at
      // its capacity would pass the count and lose the 33 GB block.
      {"the list fills while computing: never a truncated map",
       36,
       WB,
       {{0, 2 * GB, GB, UC},
        {1, 4 * GB, GB, UC},
        {2, 6 * GB, GB, UC},
        {3, 8 * GB, GB, UC},
        {4, 10 * GB, GB, UC},
        {5, 33 * GB, GB, UC}},
       35 * GB,
       GB,
       UC,
       EFI_OUT_OF_RESOURCES,
       {}},
      {"the last MTRR that fits",
       36,
       UC,
       {{0, 1 * GB, GB, WB}, {1, 3 * GB, GB, WB}},
       5 * GB,
       GB,
       WB,
       EFI_SUCCESS,
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine(8, c.width, c.def);
    for (const Var& v : c.before) SetVariable(v.slot, v.base, v.size, v.type);
    MsrImage before = Image();
    Painter want(1ull << c.width, c.def);
    for (const Var& v : c.before) want.Paint(v.base, v.base + v.size, v.type);
    cpu().ClearEvents();
    EXPECT_EQ(ApplyRangeCacheType(c.base, c.length, c.type), c.status);
    std::vector<std::pair<UINT32, UINT64>> writes;
    // Leaves out the write that disables the MTRRs during the change, so the tables list only the
    // final value of 0x2FF.
    for (const CpuEvent& e : MsrWrites())
      if (!(e.Target == 0x2FF && (e.Value & 0x800) == 0)) writes.push_back({UINT32(e.Target), e.Value});
    if (!c.anyWrites) {
      EXPECT_EQ(writes, c.writes);
    }
    if (c.status != EFI_SUCCESS) {
      // Looks at the unfiltered log: on failure not even the disabling write may have happened.
      EXPECT_TRUE(MsrWrites().empty());
      EXPECT_EQ(Image().Map(), before.Map());
    } else {
      want.Paint(c.base, c.base + c.length, c.type);
      // Compared with MB as the argument because the solver treats the first megabyte as UC and
      // may cover it in whatever way is cheapest; the fixed MTRRs decide the type there.
      EXPECT_EQ(Image().Map(MB), want.Map(MB));
    }
  }
}

TEST_F(MtrrTest, AFragmentedMapIsTooLargeForTheSolver) {
  // A WB cover with UC pages at odd places: one block of several hundred aligned pieces.
  Machine(10, 40, UC);
  SetVariable(0, 0, 1ull << 39, WB);
  // The odd offset is what multiplies the pieces. For k = 1 the page is at 2^31 + 0x1000, and the
  // WB memory behind it splits into 0x2000, 0x4000 and so on up to 2^30, which is 18 pieces just
  // to reach 2^32.
  for (UINT32 k = 1; k < 9; ++k) SetVariable(k, (1ull << (30 + k)) + 0x1000, 0x1000, UC);
  MsrImage before = Image();
  cpu().ClearEvents();
  // The solver skips a block that exceeds its scratch, notes the size and reports it after the
  // walk, so no partial solution reaches the registers.
  EXPECT_EQ(ApplyRangeCacheType(0x1000000, 0x1000, UC), EFI_BUFFER_TOO_SMALL);
  EXPECT_TRUE(MsrWrites().empty());
  EXPECT_EQ(Image().Map(), before.Map());
}

TEST_F(MtrrTest, RangeListKeepsNeighboursOfOneTypeMerged) {
  MemoryRange list[5] = {{0, 0x1000, UC}, {0x1000, 0x1000, WB}, {0x2000, 0xE000, UC}};
  UINT32 count = 3;
  EXPECT_EQ(RangeListSetType(list, 5, &count, 0x1800, 0x800, WB), EFI_ALREADY_STARTED);
  // 0x1800-0x2800 starts inside the WB range and ends in the UC one: the WB range becomes
  // 0x1000-0x2800 and the UC range shrinks, so the count stays 3.
  EXPECT_EQ(RangeListSetType(list, 5, &count, 0x1800, 0x1000, WB), EFI_SUCCESS);  // grows the WB range
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(list[1].Length, 0x1800u);
  // Lands inside the last UC range and splits it in three, which takes the list from 3 entries to
  // its capacity of 5.
  EXPECT_EQ(RangeListSetType(list, 5, &count, 0x3000, 0x1000, WT), EFI_SUCCESS);
  EXPECT_EQ(count, 5u);
  // Another split would need 7 entries. The size is checked before anything is moved, so the list
  // stays intact.
  EXPECT_EQ(RangeListSetType(list, 5, &count, 0x5000, 0x1000, WC), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(count, 5u);
  // Covering the whole span must collapse all five ranges into one.
  EXPECT_EQ(RangeListSetType(list, 5, &count, 0, 0x10000, UC), EFI_SUCCESS);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(list[0].Length, 0x10000u);

  MemoryRange entries[2];
  UINT32 n = 0;
  EXPECT_EQ(MtrrListAppend(entries, 2, &n, 0, 1, UC), EFI_SUCCESS);
  EXPECT_EQ(MtrrListAppend(entries, 2, &n, 1, 1, UC), EFI_SUCCESS);
  EXPECT_EQ(MtrrListAppend(entries, 2, &n, 2, 1, UC), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(n, 2u);
}

}  // namespace

namespace {

// A WB cover over 2^51 with UC pages at odd places: 112 vertices fit the 16 KB scratch
// (112 * 32 + 112^2 = 16128 bytes), 113 do not (16385).
TEST_F(MtrrTest, TheScratchHoldsAtMost112Vertices) {
  // Moving this UC page from above 2^33 to above 2^34 adds exactly one piece: the WB gap before it
  // gains the block from 2^33 to 2^34, while the gap after it still splits into 38. That takes the
  // block from 112 to 113 vertices.
  for (UINT32 high : {33u, 34u}) {
    SCOPED_TRACE(high);
    Machine(10, 52, UC);
    SetVariable(0, 0, 1ull << 51, WB);
    SetVariable(1, (1ull << high) + 0x1000, 0x1000, UC);
    SetVariable(2, (1ull << 32) + 0x3000, 0x1000, UC);
    SetVariable(3, (1ull << 50) + 0x5000, 0x1000, UC);
    // The solver is called directly here to read LargestBlock and ScratchNeeded from the context.
    // The masks describe 52 address bits, matching the machine above.
    MtrrSolverContext ctx = {(1ull << 52) - 1, ((1ull << 52) - 1) & ~0xFFFull, 10, UC, 0, 0};
    MtrrVariablePair current[10], next[10];
    BOOLEAN changed[10];
    ReadVariableMtrrs(10, current);
    // The request starts at 2^51, just where the large block ends, so it falls in a second,
    // smaller block and leaves the vertex count under test alone.
    EFI_STATUS status = MtrrSolveVariable(&ctx, current, 1ull << 51, 0x1000, WT, next, changed);
    MsrImage before = Image();
    Painter want(1ull << 52, UC);
    // Rebuilds the map from the registers. The valid bit 0x800 punches a hole in the inverted
    // mask, which the OR with 0xFFF fills: a 4 KB page gives 0x7FF, then 0xFFF, and plus one
    // 0x1000.
    for (const auto& [base, mask] : before.Variable)
      if (mask & 0x800)
        want.Paint(base & ~0xFFFull, (base & ~0xFFFull) + ((~mask & ((1ull << 52) - 1)) | 0xFFF) + 1, base & 0xFF);
    cpu().ClearEvents();
    if (high == 33) {
      EXPECT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(ctx.LargestBlock, 112u);
      EXPECT_EQ(ApplyRangeCacheType(1ull << 51, 0x1000, WT), EFI_SUCCESS);
      want.Paint(1ull << 51, (1ull << 51) + 0x1000, WT);
      EXPECT_EQ(Image().Map(MB), want.Map(MB));
    } else {
      EXPECT_EQ(status, EFI_BUFFER_TOO_SMALL);
      // The context must name the full need, 16385 bytes, one more than the scratch holds.
      EXPECT_EQ(ctx.ScratchNeeded, 113u * 32 + 113 * 113);
      EXPECT_EQ(ApplyRangeCacheType(1ull << 51, 0x1000, WT), EFI_BUFFER_TOO_SMALL);
      EXPECT_TRUE(MsrWrites().empty());
    }
  }
}

}  // namespace
