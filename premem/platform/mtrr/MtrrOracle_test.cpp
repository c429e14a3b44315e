#include <random>

#include "premem/platform/mtrr/MtrrFixture_test.h"

namespace {

using mtrrtest::MtrrTest;
using namespace mtrroracle;

constexpr UINT64 MB = 0x100000ull;

// Random sequences: every success gives exactly the map asked for, every failure changes
// nothing.
TEST_F(MtrrTest, RandomSequencesGiveTheRequestedMap) {
  const UINT32 allTypes[] = {UC, WC, WT, WP, WB};
  int successes = 0, failures = 0;
  for (UINT32 vcnt : {8u, 10u})
    for (UINT32 width : {36u, 40u})
      for (UINT32 def : {UC, WB})
        for (UINT32 seed = 0; seed < 12; ++seed) {
          SCOPED_TRACE(testing::Message()
                       << "vcnt " << vcnt << " width " << width << " default " << def << " seed " << seed);
          Machine(vcnt, width, def);
          std::mt19937_64 rng(seed * 7919 + width + vcnt * 3 + def);
          Painter want(1ull << width, def);
          for (int step = 0; step < 12; ++step) {
            // Ranges on a grid of 4 KB to 1 GB in the low 8 GB, mostly of the usual types.
            UINT64 grain = 0x1000ull << (rng() % 19);
            UINT64 base = (rng() % ((8ull << 30) / grain)) * grain;
            UINT64 length = (1 + rng() % 8) * grain;
            UINT32 type = seed % 3 == 0 ? allTypes[rng() % 5] : (rng() % 2 ? WB : UC);
            if (base < MB && (rng() % 4) != 0) base += MB;  // fixed ranges now and then
            MsrImage before = Image();
            cpu().ClearEvents();
            EFI_STATUS status = ApplyRangeCacheType(base, length, type);
            if (status == EFI_SUCCESS) {
              ++successes;
              want.Paint(base, base + length, type);
            } else {
              ++failures;
              EXPECT_TRUE(status == EFI_OUT_OF_RESOURCES || status == EFI_UNSUPPORTED || status == EFI_BUFFER_TOO_SMALL)
                  << status;
              EXPECT_TRUE(MsrWrites().empty());
            }
            ASSERT_EQ(Image().Map(MB), want.Map(MB))
                << "step " << step << " base " << std::hex << base << " length " << length << " type " << type;
            EXPECT_LE(VariableInUse(), int(vcnt) - 2);
          }
        }
  // The sequences exercise both outcomes.
  EXPECT_GT(successes, 200);
  EXPECT_GT(failures, 10);
}

// Constructed maps on a grid of 16 units of 256 MB under 4 GB, built by one call per unit from
// no variable MTRRs: the solver's MTRR count against the brute-force minimum of the grid (which
// must give the first unit's first megabyte its type too, where the solver need not). Gaps are
// listed; none is expected.
TEST_F(MtrrTest, NoMoreMtrrsThanTheBruteForceMinimum) {
  constexpr UINT64 unit = 256 * MB;
  std::mt19937 rng(12345);
  int compared = 0;
  std::vector<std::string> gaps;
  for (int trial = 0; trial < 60; ++trial) {
    UINT32 def = trial % 2 ? WB : UC;
    std::vector<uint32_t> units(16, def);
    int runs = 1 + rng() % 3;
    for (int r = 0; r < runs; ++r) {
      int at = rng() % 16, len = 1 + rng() % 6;
      uint32_t t = trial % 3 == 0 ? (rng() % 2 ? WT : UC) : (rng() % 2 ? WB : UC);
      for (int u = at; u < std::min(16, at + len); ++u) units[u] = t;
    }
    Machine(10, 36, def);
    bool ok = true;
    for (int u = 0; u < 16 && ok; ++u) ok = ApplyRangeCacheType(u * unit, unit, units[u]) == EFI_SUCCESS;
    if (!ok) continue;
    Painter want(1ull << 36, def);
    for (int u = 0; u < 16; ++u) want.Paint(u * unit, (u + 1) * unit, units[u]);
    ASSERT_EQ(Image().Map(MB), want.Map(MB));
    int ours = VariableInUse();
    if (ours > 4) continue;  // the search grows too fast beyond this
    std::optional<int> best = BruteForceMinimum(units, def, ours);
    ++compared;
    if (best && *best < ours) {
      std::string m;
      for (uint32_t t : units) m += char('0' + t);
      gaps.push_back(m + " default " + std::to_string(def) + ": ours " + std::to_string(ours) + ", minimum " +
                     std::to_string(*best));
    }
  }
  EXPECT_GT(compared, 30);
  EXPECT_TRUE(gaps.empty()) << gaps.size() << " gaps, first: " << gaps.front();
}

// A whole map in one call over a default-type background: never more than the minimum.
TEST_F(MtrrTest, OneCallMapsMeetTheMinimum) {
  constexpr UINT64 unit = 256 * MB;
  struct Case {
    UINT32 def;
    int from, to;  // units [from, to) of type
    UINT32 type;
  } cases[] = {
      {WB, 12, 16, UC}, {WB, 8, 16, UC}, {WB, 1, 16, UC}, {WB, 3, 13, UC}, {UC, 0, 15, WB},
      {UC, 0, 7, WB},   {UC, 1, 7, WB},  {UC, 5, 11, WT}, {WB, 6, 10, WT}, {UC, 0, 13, WB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "default " << c.def << " units " << c.from << "-" << c.to << " type " << c.type);
    Machine(10, 36, c.def);
    ASSERT_EQ(ApplyRangeCacheType(c.from * unit, (c.to - c.from) * unit, c.type), EFI_SUCCESS);
    std::vector<uint32_t> units(16, c.def);
    for (int u = c.from; u < c.to; ++u) units[u] = c.type;
    Painter want(1ull << 36, c.def);
    want.Paint(c.from * unit, c.to * unit, c.type);
    ASSERT_EQ(Image().Map(MB), want.Map(MB));
    int ours = VariableInUse();
    std::optional<int> best = BruteForceMinimum(units, c.def, ours);
    ASSERT_TRUE(best.has_value());
    EXPECT_LE(ours, *best);
  }
}

}  // namespace

namespace {

// WB over 4 GB, WT inside it and UC inside that: the UC piece lies over WT, not over the UC
// default, so it costs an MTRR of its own and the path must carve [1, 2 GB) as one WT block.
TEST_F(MtrrTest, ThreeTypesNestInThreeMtrrs) {
  constexpr UINT64 GB = 0x40000000ull;
  Machine(8, 36, UC);
  ASSERT_EQ(ApplyRangeCacheType(0, 4 * GB, WB), EFI_SUCCESS);
  ASSERT_EQ(ApplyRangeCacheType(GB, GB, WT), EFI_SUCCESS);
  ASSERT_EQ(ApplyRangeCacheType(GB + GB / 4, GB / 4, UC), EFI_SUCCESS);
  Painter want(1ull << 36, UC);
  want.Paint(0, 4 * GB, WB);
  want.Paint(GB, 2 * GB, WT);
  want.Paint(GB + GB / 4, GB + GB / 2, UC);
  EXPECT_EQ(Image().Map(MB), want.Map(MB));
  EXPECT_EQ(VariableInUse(), 3);
  EXPECT_EQ(BruteForceMinimum({WB, WB, WB, WB, WT, UC, WT, WT, WB, WB, WB, WB, WB, WB, WB, WB}, UC, 3), 3);

  // Over a WB default the cover is the background itself and costs nothing: two MTRRs.
  Machine(8, 36, WB);
  ASSERT_EQ(ApplyRangeCacheType(GB, GB, WT), EFI_SUCCESS);
  ASSERT_EQ(ApplyRangeCacheType(GB + GB / 4, GB / 4, UC), EFI_SUCCESS);
  Painter wantWb(1ull << 36, WB);
  wantWb.Paint(GB, 2 * GB, WT);
  wantWb.Paint(GB + GB / 4, GB + GB / 2, UC);
  EXPECT_EQ(Image().Map(MB), wantWb.Map(MB));
  EXPECT_EQ(VariableInUse(), 2);
}

}  // namespace
