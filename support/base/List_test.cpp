/*
 * Checks ListUnlink and ListSwap against small lists built in a fixture. The fixture links up to
 * five items in id order, a test relinks them, and Order() reads the result back as ids. Because
 * Order() walks both directions, a routine that mended the forward links but not the back links
 * would be caught as well.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "support/base/List.h"

namespace {

struct Item {
  int Id;
  ListLink Link;
};

// A head with items 0..n-1; Order() walks it both ways and checks the two agree.
struct Fixture {
  ListLink Head;
  Item Items[5];
  // n must not exceed 5, the size of Items; entries from n on stay uninitialised and unlinked.
  explicit Fixture(int n) {
    ListInitHead(&Head);
    for (int i = 0; i < n; ++i) {
      Items[i].Id = i;
      ListInsertTail(&Head, &Items[i].Link);
    }
  }
  std::vector<int> Order() {
    std::vector<int> forward, backward;
    for (ListLink* l = Head.ForwardLink; l != &Head; l = ListNodeNext(l))
      forward.push_back(ListRecord<Item>(l, offsetof(Item, Link))->Id);
    for (ListLink* l = Head.BackLink; l != &Head; l = ListNodePrevious(l))
      backward.insert(backward.begin(), ListRecord<Item>(l, offsetof(Item, Link))->Id);
    EXPECT_EQ(forward, backward);
    return forward;
  }
};

TEST(ListUnlink, RelinksNeighboursAndReturnsFollower) {
  Fixture f(3);
  EXPECT_EQ(ListUnlink(&f.Items[1].Link), &f.Items[2].Link);
  EXPECT_EQ(f.Order(), (std::vector<int>{0, 2}));
  // Item 2 is now last, so what follows it is the head itself.
  EXPECT_EQ(ListUnlink(&f.Items[2].Link), &f.Head);
  EXPECT_EQ(ListUnlink(&f.Items[0].Link), &f.Head);
  EXPECT_TRUE(ListIsEmpty(&f.Head));
}

TEST(ListSwap, EveryRelativePlacement) {
  struct Case {
    int Count, A, B;
    std::vector<int> Expected;
  } cases[] = {
      {5, 1, 2, {0, 2, 1, 3, 4}},  // adjacent, first before second
      {5, 2, 1, {0, 2, 1, 3, 4}},  // adjacent, second before first
      {5, 0, 4, {4, 1, 2, 3, 0}},  // first and last
      {5, 4, 0, {4, 1, 2, 3, 0}},
      {5, 1, 3, {0, 3, 2, 1, 4}},  // apart
      {5, 3, 1, {0, 3, 2, 1, 4}},
      {5, 2, 2, {0, 1, 2, 3, 4}},  // itself
      {2, 0, 1, {1, 0}},
      {2, 1, 0, {1, 0}},
  };
  for (const Case& c : cases) {
    // A swap alters the list, so each case starts from a fresh one.
    Fixture f(c.Count);
    EXPECT_EQ(ListSwap(&f.Items[c.A].Link, &f.Items[c.B].Link), &f.Items[c.B].Link);
    EXPECT_EQ(f.Order(), c.Expected) << "swap " << c.A << " " << c.B;
  }
}

}  // namespace
