/*
 * Runs QuickSortWithBuffer over generated key patterns and checks the order, the number of
 * comparisons and the handling of unusable arguments. Keys makes a pattern, SortAndCheck sorts it
 * as one of three element types against std::sort, and ComparesFor returns just the count. Both
 * measure through gCompares, which CompareKeys raises, so it has to be zeroed right before the
 * sort being measured.
 */
#include "support/uefi/Sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Global because SortCompare has no context argument through which a comparison could reach a
// counter.
uint64_t gCompares = 0;

template <class T>
INTN CompareKeys(const VOID* a, const VOID* b) {
  ++gCompares;
  auto x = static_cast<const T*>(a)->key, y = static_cast<const T*>(b)->key;
  // Compared rather than subtracted: a 64-bit unsigned difference may not fit INTN, so 2^63 minus
  // 0 would come out negative.
  return x < y ? -1 : (x > y ? 1 : 0);
}

struct Byte {
  uint8_t key;
};
struct Word {
  uint64_t key;
};
struct Wide {
  uint64_t key;
  uint64_t payload[2];  // travels with its key
};
// SortAndCheck recognises Wide by its size alone, so no other element type here may take 24 bytes.
static_assert(sizeof(Byte) == 1 && sizeof(Word) == 8 && sizeof(Wide) == 24);

enum class Shape { Random, Sorted, Reversed, AllEqual, FewDistinct, OrganPipe };

std::vector<uint64_t> Keys(Shape shape, size_t n) {
  std::vector<uint64_t> keys(n);
  // The fixed seed gives each element type the same keys for a given shape and n.
  std::mt19937_64 rng(42);
  for (size_t i = 0; i < n; ++i) {
    switch (shape) {
      case Shape::Random: keys[i] = rng(); break;
      case Shape::Sorted: keys[i] = i; break;
      case Shape::Reversed: keys[i] = n - i; break;
      case Shape::AllEqual: keys[i] = 7; break;
      case Shape::FewDistinct: keys[i] = rng() % 3; break;
      // For n = 6 this gives 0, 1, 2, 3, 2, 1.
      case Shape::OrganPipe: keys[i] = i < n / 2 ? i : n - i; break;
    }
  }
  return keys;
}

template <class T>
void SortAndCheck(Shape shape, size_t n) {
  std::vector<uint64_t> keys = Keys(shape, n);
  std::vector<T> items(n);
  for (size_t i = 0; i < n; ++i) {
    // Byte keeps just the low 8 bits, so Sorted with n = 5000 becomes a sawtooth that restarts
    // after 255.
    items[i].key = decltype(T::key)(keys[i]);
    if constexpr (sizeof(T) == sizeof(Wide)) {
      items[i].payload[0] = items[i].payload[1] = items[i].key * 3 + 1;
    }
  }
  std::vector<T> expected = items;
  std::sort(expected.begin(), expected.end(), [](const T& a, const T& b) { return a.key < b.key; });

  T swap{};
  gCompares = 0;
  QuickSortWithBuffer(items.data(), n, sizeof(T), CompareKeys<T>, &swap);
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(items[i].key, expected[i].key) << "at " << i;
    if constexpr (sizeof(T) == sizeof(Wide)) {
      // The payload was derived from the key, so a mismatch in these last 8 bytes means the
      // element was not moved whole.
      ASSERT_EQ(items[i].payload[1], items[i].key * 3 + 1);
    }
  }
  // O(n log n) comparisons whatever the shape.
  double bound = 4.0 * double(n) * (std::log2(double(n) + 1) + 1);
  // For n = 200000 the bound is about 14.9 million, against some 20 billion for comparing every
  // pair.
  EXPECT_LE(double(gCompares), bound) << "shape " << int(shape) << " n " << n;
}

TEST(QuickSortWithBuffer, SortsEveryShapeAndElementSize) {
  for (Shape shape : {Shape::Random, Shape::Sorted, Shape::Reversed, Shape::AllEqual, Shape::FewDistinct,
                      Shape::OrganPipe}) {
    for (size_t n : {2u, 3u, 17u, 100u, 5000u}) {
      SCOPED_TRACE(testing::Message() << "shape " << int(shape) << " n " << n);
      SortAndCheck<Byte>(shape, n);
      SortAndCheck<Word>(shape, n);
      SortAndCheck<Wide>(shape, n);
    }
  }
}

TEST(QuickSortWithBuffer, LargeSortedAndEqualInputsNeitherRecurseDeeplyNorGoQuadratic) {
  // The naive last-element pivot recurses once per element here and overflows the stack.
  for (Shape shape : {Shape::Sorted, Shape::AllEqual, Shape::Reversed}) SortAndCheck<Word>(shape, 200000);
}

uint64_t ComparesFor(Shape shape, size_t n) {
  std::vector<uint64_t> keys = Keys(shape, n);
  uint64_t swap = 0;
  gCompares = 0;
  QuickSortWithBuffer(keys.data(), n, sizeof(uint64_t), CompareKeys<Word>, &swap);
  // EXPECT, since gtest's fatal ASSERT does not compile in a function that returns a value.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  return gCompares;
}

TEST(QuickSortWithBuffer, PatternedInputsTakeAboutTheComparisonsOfRandomOnes) {
  // Reversed input once ran into the heapsort fallback and took more than twice the comparisons.
  const size_t n = 100000;
  const uint64_t random = ComparesFor(Shape::Random, n);
  for (Shape shape : {Shape::Sorted, Shape::Reversed, Shape::OrganPipe, Shape::AllEqual, Shape::FewDistinct}) {
    EXPECT_LE(ComparesFor(shape, n), random * 3 / 2) << "shape " << int(shape);
  }
}

INTN CoinFlip(const VOID*, const VOID*) {
  static uint32_t state = 1;
  state = state * 1103515245u + 12345u;
  // The low bits of such a generator repeat quickly, so the higher ones are used; the answer is
  // -1, 0 or 1 whatever the elements.
  return INTN((state >> 16) % 3) - 1;
}

TEST(QuickSortWithBuffer, InconsistentComparisonKeepsEveryElement) {
  // Scans stay inside the array whatever the comparison answers.
  std::vector<uint64_t> items(5000);
  for (size_t i = 0; i < items.size(); ++i) items[i] = i;
  uint64_t swap = 0;
  QuickSortWithBuffer(items.data(), items.size(), sizeof(uint64_t), CoinFlip, &swap);
  // Sorting again with a consistent comparison must give 0 to 4999 once each; a lost or doubled
  // element breaks that sequence.
  std::sort(items.begin(), items.end());
  for (size_t i = 0; i < items.size(); ++i) ASSERT_EQ(items[i], i);
}

TEST(QuickSortWithBuffer, DegenerateArgumentsChangeNothing) {
  uint64_t items[3] = {3, 1, 2};
  uint64_t swap = 0;
  struct Case {
    VOID* array;
    UINTN count;
    UINTN size;
    SortCompare compare;
    VOID* swap;
  } cases[] = {
      {items, 0, 8, CompareKeys<Word>, &swap},       {items, 1, 8, CompareKeys<Word>, &swap},
      {items, 3, 0, CompareKeys<Word>, &swap},       {nullptr, 3, 8, CompareKeys<Word>, &swap},
      {items, 3, 8, nullptr, &swap},                 {items, 3, 8, CompareKeys<Word>, nullptr},
  };
  for (const Case& c : cases) {
    QuickSortWithBuffer(c.array, c.count, c.size, c.compare, c.swap);
    EXPECT_EQ(items[0], 3u);
    EXPECT_EQ(items[1], 1u);
    EXPECT_EQ(items[2], 2u);
  }
}

}  // namespace
