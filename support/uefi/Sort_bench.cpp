// The in-place sort against std::sort on the same integers, for random, sorted, reversed,
// organ-pipe (rising then falling) and all-equal inputs; a full run fails a shape more than 3x
// std::sort's time. Our side calls its comparison through a pointer, std::sort inlines it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/uefi/Sort.h"
#include "support/uefi/ImageContext.h"
#include "tools/benchlib/Bench.h"

namespace {

INTN CompareInt(const VOID* a, const VOID* b) {
  int32_t x = *static_cast<const int32_t*>(a), y = *static_cast<const int32_t*>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

std::vector<int32_t> Input(const char* shape, size_t n) {
  std::vector<int32_t> v(n);
  std::mt19937 rng(1);
  for (size_t i = 0; i < n; ++i) v[i] = int32_t(rng());
  std::string s = shape;
  if (s == "sorted") std::sort(v.begin(), v.end());
  if (s == "reversed") std::sort(v.begin(), v.end(), [](int32_t a, int32_t b) { return a > b; });
  if (s == "equal") std::fill(v.begin(), v.end(), 5);
  if (s == "organ-pipe") {
    std::sort(v.begin(), v.end());
    std::reverse(v.begin() + n / 2, v.end());
  }
  return v;
}

// Path-like texts such as a file listing sorts, compared without regard to ASCII case.
std::vector<std::u16string> Texts(size_t n) {
  std::vector<std::u16string> texts(n);
  std::mt19937 rng(2);
  for (auto& t : texts) {
    t = u"\\EFI\\";
    for (int i = 0, len = 4 + int(rng() % 12); i < len; ++i) {
      char16_t c = char16_t(u'a' + rng() % 26);
      t.push_back(rng() % 2 ? c : char16_t(c - u'a' + u'A'));
    }
  }
  return texts;
}

int OrdinalNoCase(const CHAR16* a, const CHAR16* b) {
  auto fold = [](CHAR16 c) { return c >= u'a' && c <= u'z' ? CHAR16(c - 32) : c; };
  for (;; ++a, ++b) {
    CHAR16 x = fold(*a), y = fold(*b);
    if (x != y || x == 0) return int(x) - int(y);
  }
}

void BenchTexts(size_t n) {
  // No machine here: the comparison takes its ordinal case-folding path.
  UefiImageInit(nullptr, nullptr);
  const std::vector<std::u16string> texts = Texts(n);
  std::vector<const CHAR16*> input(n);
  for (size_t i = 0; i < n; ++i) input[i] = texts[i].c_str();
  std::vector<const CHAR16*> work;
  const CHAR16* swap = nullptr;
  double ours = bench::BestSeconds([&] {
    work = input;
    QuickSortWithBuffer(work.data(), work.size(), sizeof(work[0]), WideCompareNoCase, &swap);
  });
  double peer = bench::BestSeconds([&] {
    work = input;
    std::sort(work.begin(), work.end(), [](const CHAR16* a, const CHAR16* b) { return OrdinalNoCase(a, b) < 0; });
  });
  bench::Report("sort-texts", ours, peer);
}

}  // namespace

int main() {
  const size_t n = bench::Quick() ? 100000 : 1000000;
  int failures = 0;
  for (const char* shape : {"random", "sorted", "reversed", "organ-pipe", "equal"}) {
    const std::vector<int32_t> input = Input(shape, n);
    std::vector<int32_t> work;
    int32_t swap = 0;
    double ours = bench::BestSeconds([&] {
      work = input;
      QuickSortWithBuffer(work.data(), work.size(), sizeof(int32_t), CompareInt, &swap);
    });
    if (!std::is_sorted(work.begin(), work.end())) {
      std::printf("sort-%s: result not sorted\n", shape);
      ++failures;
    }
    double peer = bench::BestSeconds([&] {
      work = input;
      std::sort(work.begin(), work.end());
    });
    std::string name = std::string("sort-") + shape;
    bench::Report(name.c_str(), ours, peer);
    if (!bench::Quick() && ours > 3 * peer) {
      std::printf("sort-%s: %.6fs is more than 3x std::sort's %.6fs\n", shape, ours, peer);
      ++failures;
    }
  }
  BenchTexts(n / 10);
  return failures == 0 ? 0 : 1;
}
