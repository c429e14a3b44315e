// Benchmark reporting: every benchmark times our code and its peer in the same run and prints
// one line, "bench NAME: ours=... peer=... ratio=..." (ratio = ours / peer, lower is better).
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace bench {

// BENCH_QUICK=1 (set by CI) asks for a short run: CI checks that benchmarks run, not figures.
inline bool Quick() { return std::getenv("BENCH_QUICK") != nullptr; }

// Best of several runs, in seconds.
template <class F>
double BestSeconds(F&& run, int repeats = 3) {
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    auto start = std::chrono::steady_clock::now();
    run();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (took.count() < best) best = took.count();
  }
  return best;
}

inline void Report(const char* name, double ours, double peer) {
  std::printf("bench %s: ours=%.9fs peer=%.9fs ratio=%.3f\n", name, ours, peer, peer > 0 ? ours / peer : 0.0);
  std::fflush(stdout);
}

}  // namespace bench
