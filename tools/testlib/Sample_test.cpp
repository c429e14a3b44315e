/*
 * Tests how matrix lines and seeds are chosen for bounded and full runs. Pairwise lines are
 * checked against an independent brute-force search for every pair, plus a limit on their number.
 * The last test changes FW_TEST_FULL for the whole process, so it has to put the old state back
 * before it ends.
 */
#include "tools/testlib/Sample.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// Every pair of values of any two dimensions appears on some line.
bool CoversEveryPair(const std::vector<size_t>& sizes, const std::vector<std::vector<size_t>>& lines) {
  for (size_t i = 0; i < sizes.size(); ++i)
    for (size_t j = i + 1; j < sizes.size(); ++j)
      for (size_t a = 0; a < sizes[i]; ++a)
        for (size_t b = 0; b < sizes[j]; ++b) {
          bool seen = false;
          for (const auto& l : lines) seen |= l[i] == a && l[j] == b;
          if (!seen) return false;
        }
  return true;
}

TEST(Sample, PairwiseLinesCoverEveryPairWithFewLines) {
  struct Case {
    std::vector<size_t> sizes;
    size_t atMost;  // lines
  };
  // No limit can be below the product of the two largest sizes, as a line holds one pair of those
  // dimensions: {2, 5, 3} needs at least 15, and 18 leaves the greedy choice some slack.
  const Case cases[] = {
      {{2, 2}, 4}, {{2, 2, 2}, 6}, {{3, 3, 3, 3}, 12}, {{2, 5, 3}, 18}, {{4, 2, 2, 2, 2, 2}, 12}, {{1, 3, 1}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.sizes));
    auto lines = fwtest::PairwiseLines(c.sizes);
    EXPECT_TRUE(CoversEveryPair(c.sizes, lines));
    EXPECT_LE(lines.size(), c.atMost);
    EXPECT_EQ(lines, fwtest::PairwiseLines(c.sizes));  // the same lines every run
    for (const auto& l : lines) {
      ASSERT_EQ(l.size(), c.sizes.size());
      for (size_t d = 0; d < l.size(); ++d) EXPECT_LT(l[d], c.sizes[d]);
    }
  }
  EXPECT_EQ(fwtest::PairwiseLines({3}).size(), 3u);
  // With no dimensions there is still one combination, the empty line.
  EXPECT_EQ(fwtest::PairwiseLines({}).size(), 1u);
  EXPECT_TRUE(fwtest::PairwiseLines({2, 0, 2}).empty());
}

TEST(Sample, AllLinesCountEveryCombinationOnce) {
  auto lines = fwtest::AllLines({2, 3, 2});
  EXPECT_EQ(lines.size(), 12u);
  // The set drops duplicates, so 12 here as well means that no line repeats.
  EXPECT_EQ(std::set<std::vector<size_t>>(lines.begin(), lines.end()).size(), 12u);
  EXPECT_EQ(lines.front(), (std::vector<size_t>{0, 0, 0}));
  EXPECT_EQ(lines.back(), (std::vector<size_t>{1, 2, 1}));
}

TEST(Sample, TheFullRunIsChosenByTheEnvironment) {
  const char* was = std::getenv("FW_TEST_FULL");
  // Copied before setenv, which may invalidate the string that was points to; afterwards was is
  // only compared with null.
  std::string kept = was ? was : "";
  setenv("FW_TEST_FULL", "0", 1);
  EXPECT_FALSE(fwtest::FullRun());
  EXPECT_EQ(fwtest::Scaled(3, 30), 3);
  EXPECT_EQ(fwtest::Seeds(7, 2, 5), (std::vector<uint32_t>{7, 7 + 0x9E3779B9u}));
  EXPECT_EQ(fwtest::MatrixLines({2, 2, 2}), fwtest::PairwiseLines({2, 2, 2}));
  setenv("FW_TEST_FULL", "1", 1);
  EXPECT_TRUE(fwtest::FullRun());
  EXPECT_EQ(fwtest::Scaled(3, 30), 30);
  EXPECT_EQ(fwtest::Seeds(7, 2, 5).size(), 5u);
  EXPECT_EQ(fwtest::MatrixLines({2, 2, 2}).size(), 8u);
  // A null was means the variable did not exist, which is restored by unsetting it rather than by
  // storing an empty value.
  if (was)
    setenv("FW_TEST_FULL", kept.c_str(), 1);
  else
    unsetenv("FW_TEST_FULL");
}

}  // namespace
