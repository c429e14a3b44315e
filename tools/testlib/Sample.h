// How much of a sweep or matrix a test runs. `tools/test` runs a bounded sample: fixed seeds,
// short loops, pairwise matrix lines. `tools/test --full` sets FW_TEST_FULL=1 and everything
// runs. ctest lists a test's cases when it is built, so a test keeps the same names in both
// modes and loops over what these helpers give it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace fwtest {

inline bool FullRun() {
  const char* v = std::getenv("FW_TEST_FULL");
  return v != nullptr && *v != 0 && std::strcmp(v, "0") != 0;
}

// `sample` in a bounded run, `full` in a full one.
template <class T>
T Scaled(T sample, T full) {
  return FullRun() ? full : sample;
}

// Fixed seeds: the first one is `first`, the others follow from it, so a failing seed can be
// run again by itself.
inline std::vector<uint32_t> Seeds(uint32_t first, size_t sample, size_t full) {
  std::vector<uint32_t> seeds;
  size_t n = FullRun() ? full : sample;
  for (size_t i = 0; i < n; ++i) seeds.push_back(first + uint32_t(i) * 0x9E3779B9u);
  return seeds;
}

// Every combination of a matrix with sizes[d] values in dimension d, in counting order.
inline std::vector<std::vector<size_t>> AllLines(const std::vector<size_t>& sizes) {
  std::vector<std::vector<size_t>> lines;
  for (size_t s : sizes)
    if (s == 0) return lines;
  std::vector<size_t> line(sizes.size(), 0);
  for (;;) {
    lines.push_back(line);
    size_t d = sizes.size();
    while (d > 0 && ++line[d - 1] == sizes[d - 1]) line[--d] = 0;
    if (d == 0) return lines;
  }
}

// Lines that hold every pair of values of any two dimensions at least once (greedy, the same
// lines on every run). With fewer than two dimensions: every line.
inline std::vector<std::vector<size_t>> PairwiseLines(const std::vector<size_t>& sizes) {
  const size_t dims = sizes.size();
  if (dims < 2) return AllLines(sizes);
  for (size_t s : sizes)
    if (s == 0) return {};
  // covered[i][j][a * sizes[j] + b]: dimension i at a together with dimension j at b, i < j.
  std::vector<std::vector<std::vector<bool>>> covered(dims, std::vector<std::vector<bool>>(dims));
  size_t left = 0;
  for (size_t i = 0; i < dims; ++i)
    for (size_t j = i + 1; j < dims; ++j) {
      covered[i][j].assign(sizes[i] * sizes[j], false);
      left += sizes[i] * sizes[j];
    }
  auto pairCovered = [&](size_t i, size_t a, size_t j, size_t b) {
    return i < j ? covered[i][j][a * sizes[j] + b] : covered[j][i][b * sizes[i] + a];
  };
  std::vector<std::vector<size_t>> lines;
  while (left > 0) {
    // Start from the first pair still missing, then give every other dimension the value that
    // adds most missing pairs with the dimensions already set.
    std::vector<size_t> line(dims, 0);
    std::vector<bool> set(dims, false);
    bool found = false;
    for (size_t i = 0; i < dims && !found; ++i)
      for (size_t j = i + 1; j < dims && !found; ++j)
        for (size_t p = 0; p < covered[i][j].size() && !found; ++p)
          if (!covered[i][j][p]) {
            line[i] = p / sizes[j], line[j] = p % sizes[j];
            set[i] = set[j] = true;
            found = true;
          }
    for (size_t k = 0; k < dims; ++k) {
      if (set[k]) continue;
      size_t best = 0, bestGain = 0;
      for (size_t v = 0; v < sizes[k]; ++v) {
        size_t gain = 0;
        for (size_t o = 0; o < dims; ++o)
          if (set[o] && !pairCovered(k, v, o, line[o])) ++gain;
        if (gain > bestGain) best = v, bestGain = gain;
      }
      line[k] = best;
      set[k] = true;
    }
    for (size_t i = 0; i < dims; ++i)
      for (size_t j = i + 1; j < dims; ++j) {
        std::vector<bool>::reference c = covered[i][j][line[i] * sizes[j] + line[j]];
        if (!c) c = true, --left;
      }
    lines.push_back(line);
  }
  return lines;
}

// The lines a matrix test runs: pairwise in a bounded run, all in a full one.
inline std::vector<std::vector<size_t>> MatrixLines(const std::vector<size_t>& sizes) {
  return FullRun() ? AllLines(sizes) : PairwiseLines(sizes);
}

}  // namespace fwtest
