// The variable-MTRR solver on QEMU-shaped maps (UC from the low top of RAM to 4 GB over a WB
// default) next to the brute-force minimum search of the tests' oracle on the same maps; then
// the largest block the scratch admits (112 vertices) and the stack depth of that call.
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "emu/cpu/CpuModel.h"
#include "premem/platform/mtrr/MtrrSolver.h"
#include "premem/platform/mtrr/testing/MtrrOracle.h"
#include "tools/benchlib/Bench.h"

namespace {

constexpr UINT64 MB = 0x100000ull, GB = 0x40000000ull;

struct Problem {
  MtrrSolverContext Ctx;
  MtrrVariablePair Current[MTRR_VARIABLE_MAX];
  UINT64 Base, Length;
  UINT32 Type;
};

MtrrVariablePair Pair(UINT64 Base, UINT64 Size, UINT32 Type, UINT32 Width) {
  UINT64 vbm = (1ull << Width) - 1;
  return {Base | Type, ((~Size + 1) & vbm) | MTRR_MASK_VALID};
}

int Solve(Problem& P) {
  MtrrVariablePair next[MTRR_VARIABLE_MAX];
  BOOLEAN changed[MTRR_VARIABLE_MAX];
  if (EFI_ERROR(MtrrSolveVariable(&P.Ctx, P.Current, P.Base, P.Length, P.Type, next, changed))) return -1;
  int used = 0;
  for (UINT32 n = 0; n < P.Ctx.VariableCount; ++n) used += (next[n].Mask & MTRR_MASK_VALID) != 0;
  return used;
}

Problem QemuMap(UINT64 LowTop) {
  Problem p{};
  p.Ctx = {(1ull << 36) - 1, ((1ull << 36) - 1) & ~0xFFFull, 8, MTRR_CACHE_WRITE_BACK, 0, 0};
  p.Base = LowTop;
  p.Length = 4 * GB - LowTop;
  p.Type = MTRR_CACHE_UNCACHEABLE;
  return p;
}

// 112 vertices in one block: a WB cover over 2^51 with UC pages at odd places.
Problem WorstCase() {
  Problem p{};
  p.Ctx = {(1ull << 52) - 1, ((1ull << 52) - 1) & ~0xFFFull, 10, MTRR_CACHE_UNCACHEABLE, 0, 0};
  p.Current[0] = Pair(0, 1ull << 51, MTRR_CACHE_WRITE_BACK, 52);
  p.Current[1] = Pair((1ull << 33) + 0x1000, 0x1000, MTRR_CACHE_UNCACHEABLE, 52);
  p.Current[2] = Pair((1ull << 32) + 0x3000, 0x1000, MTRR_CACHE_UNCACHEABLE, 52);
  p.Current[3] = Pair((1ull << 50) + 0x5000, 0x1000, MTRR_CACHE_UNCACHEABLE, 52);
  p.Base = 1ull << 51;
  p.Length = 0x1000;
  p.Type = MTRR_CACHE_WRITE_THROUGH;
  return p;
}

// The deepest the stack went in one worst-case call, on a painted stack of our own.
constexpr size_t kStackSize = 256 * 1024;
UINT8 gStack[kStackSize] __attribute__((aligned(64)));
void* StackRun(void* Solving) {
  if (Solving != nullptr) {
    Problem p = WorstCase();
    Solve(p);
  }
  return nullptr;
}
// The thread's own records sit in the same area: an idle thread's depth is taken off.
size_t StackDepth(bool Solving) {
  std::memset(gStack, 0xA5, sizeof(gStack));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, gStack, sizeof(gStack));
  pthread_t t;
  pthread_create(&t, &attr, StackRun, Solving ? gStack : nullptr);
  pthread_join(t, nullptr);
  size_t untouched = 0;
  while (untouched < sizeof(gStack) && gStack[untouched] == 0xA5) ++untouched;
  return sizeof(gStack) - untouched;
}

}  // namespace

int main() {
  const int rounds = bench::Quick() ? 20 : 2000;

  // Low tops on a 256 MB grid, so the grid search sees the same maps; up to 4 MTRRs each.
  const UINT64 lowTops[] = {256 * MB, 768 * MB, 1280 * MB, 2 * GB};
  std::vector<std::vector<uint32_t>> grids;
  std::vector<int> counts;
  for (UINT64 top : lowTops) {
    Problem p = QemuMap(top);
    counts.push_back(Solve(p));
    std::vector<uint32_t> units(16, mtrroracle::WB);
    for (UINT64 u = top / (256 * MB); u < 16; ++u) units[u] = mtrroracle::UC;
    grids.push_back(units);
  }
  volatile int sink = 0;
  double ours = bench::BestSeconds([&] {
    for (int r = 0; r < rounds; ++r)
      for (UINT64 top : lowTops) {
        Problem p = QemuMap(top);
        sink = sink + Solve(p);
      }
  });
  const int peerRounds = bench::Quick() ? 1 : 3;
  double peer = bench::BestSeconds(
      [&] {
        for (int r = 0; r < peerRounds; ++r)
          for (size_t i = 0; i < grids.size(); ++i) {
            std::optional<int> best = mtrroracle::BruteForceMinimum(grids[i], mtrroracle::WB, counts[i]);
            if (!best || *best != counts[i])
              std::printf("mtrr_apply: map %zu: ours %d, minimum differs\n", i, counts[i]);
            sink = sink + best.value_or(0);
          }
      },
      1);
  bench::Report("mtrr_apply", ours / (rounds * 4.0), peer / (peerRounds * 4.0));

  Problem worst = WorstCase();
  int used = Solve(worst);
  double worstTime = bench::BestSeconds([&] {
    for (int r = 0; r < rounds / 10 + 1; ++r) {
      Problem p = WorstCase();
      sink = sink + Solve(p);
    }
  });
  std::printf("mtrr_apply worst case: %u vertices, %d MTRRs, %.9fs a call, stack %zu bytes beyond an idle thread's\n",
              worst.Ctx.LargestBlock, used, worstTime / (rounds / 10 + 1), StackDepth(true) - StackDepth(false));
  return 0;
}
