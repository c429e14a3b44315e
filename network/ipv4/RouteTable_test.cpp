// Route lookups over a chain of tables, the cache and its purge, eviction, references.
#include "network/ipv4/RouteTable.h"

#include <gtest/gtest.h>

#include "support/net/Checksum.h"
#include "support/uefi/testing/BenchFixture.h"
#include "tools/testlib/Sample.h"

#include <random>
#include <vector>

namespace {

constexpr UINT32 Ip(UINT32 a, UINT32 b, UINT32 c, UINT32 d) { return a << 24 | b << 16 | c << 8 | d; }
constexpr UINT32 kA = Ip(10, 0, 0, 1), kB = Ip(10, 1, 0, 1), kC = Ip(192, 168, 0, 1);

class RouteTableTest : public uefitest::BenchTest {
 protected:
  void SetUp() override {
    BenchTest::SetUp();
    parent = Ipv4RouteTableCreate();
    child = Ipv4RouteTableCreate();
    ASSERT_TRUE(parent && child);
    child->Next = parent;
  }
  void TearDown() override {
    Ipv4RouteTableRelease(child);
    Ipv4RouteTableRelease(parent);
    BenchTest::TearDown();
  }
  // The next hop for Dst, or 0 without a route.
  UINT32 Hop(UINT32 dst, UINT32 src = 0) {
    Ipv4RouteCacheEntry* e = Ipv4ResolveRoute(child, dst, src);
    if (e == nullptr) return 0;
    UINT32 hop = e->NextHop;
    Ipv4RouteCacheRelease(e);
    return hop;
  }
  Ipv4RouteTable *parent = nullptr, *child = nullptr;
};

TEST_F(RouteTableTest, LongestPrefixWinsAcrossTheChain) {
  ASSERT_EQ(Ipv4RouteAdd(child, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), kA), EFI_SUCCESS);
  ASSERT_EQ(Ipv4RouteAdd(parent, Ip(10, 1, 0, 0), Ip(255, 255, 0, 0), kB), EFI_SUCCESS);
  ASSERT_EQ(Ipv4RouteAdd(child, Ip(192, 168, 7, 9), Ip(255, 255, 255, 0), 0), EFI_SUCCESS);  // stored unmasked
  const struct {
    UINT32 dst, hop;
  } cases[] = {
      {Ip(10, 1, 2, 3), kB},          // the parent's /16 beats the child's /8
      {Ip(10, 2, 0, 1), kA},          //
      {Ip(192, 168, 7, 44), Ip(192, 168, 7, 44)},  // direct: the destination itself
      {Ip(172, 16, 0, 1), 0},         // no route
  };
  for (const auto& c : cases) EXPECT_EQ(Hop(c.dst), c.hop) << std::hex << c.dst;
  ASSERT_EQ(Ipv4RouteAdd(parent, 0, 0, kC), EFI_SUCCESS);
  EXPECT_EQ(Hop(Ip(172, 16, 0, 1), 1), kC);  // the default route (a new source: not cached)
}

TEST_F(RouteTableTest, DuplicatesAndSameLengthOrder) {
  ASSERT_EQ(Ipv4RouteAdd(child, Ip(10, 1, 0, 0), Ip(255, 255, 0, 0), kA), EFI_SUCCESS);
  EXPECT_EQ(Ipv4RouteAdd(child, Ip(10, 1, 9, 9), Ip(255, 255, 0, 0), kA), EFI_ACCESS_DENIED);
  ASSERT_EQ(Ipv4RouteAdd(child, Ip(10, 1, 0, 0), Ip(255, 255, 0, 0), kB), EFI_SUCCESS);
  EXPECT_EQ(child->TotalNum, 2u);
  EXPECT_EQ(Hop(Ip(10, 1, 0, 5)), kB);  // the newer first
  EXPECT_EQ(Ipv4RouteDelete(child, Ip(10, 1, 0, 0), Ip(255, 255, 0, 0), Ip(1, 1, 1, 1)), EFI_NOT_FOUND);
  ASSERT_EQ(Ipv4RouteDelete(child, Ip(10, 1, 0, 0), Ip(255, 255, 0, 0), kB), EFI_SUCCESS);
  EXPECT_EQ(Hop(Ip(10, 1, 0, 5)), kA);  // the purge took the cached B with it
}

TEST_F(RouteTableTest, TheCacheKeepsItsAnswerUntilItsRouteGoes) {
  ASSERT_EQ(Ipv4RouteAdd(child, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), kA), EFI_SUCCESS);
  EXPECT_EQ(Hop(Ip(10, 1, 2, 3)), kA);
  ASSERT_EQ(Ipv4RouteAdd(child, Ip(10, 1, 0, 0), Ip(255, 255, 0, 0), kB), EFI_SUCCESS);
  EXPECT_EQ(Hop(Ip(10, 1, 2, 3)), kA);  // stale, as cached
  // A holder keeps a purged entry alive (the sanitizer checks the read).
  Ipv4RouteCacheEntry* held = Ipv4RouteCacheFind(child, Ip(10, 1, 2, 3), 0);
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(Ipv4RouteDelete(child, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), kA), EFI_SUCCESS);
  EXPECT_EQ(held->NextHop, kA);
  Ipv4RouteCacheRelease(held);
  EXPECT_EQ(Ipv4RouteCacheFind(child, Ip(10, 1, 2, 3), 0), nullptr);
  EXPECT_EQ(Hop(Ip(10, 1, 2, 3)), kB);
}

TEST_F(RouteTableTest, ABucketKeepsSixtyThreeEntries) {
  ASSERT_EQ(Ipv4RouteAdd(child, 0, 0, kA), EFI_SUCCESS);
  // Dst XOR Src = 0 for all: one bucket.
  for (UINT32 i = 1; i <= 64; ++i) EXPECT_EQ(Hop(i, i), kA);
  UINT32 listed = 0;
  for (ListLink* l = child->Cache[0].ForwardLink; l != &child->Cache[0]; l = l->ForwardLink) ++listed;
  EXPECT_EQ(listed, kIpv4RouteCacheBucketLimit);
  Ipv4RouteCacheEntry* oldest = Ipv4RouteCacheFind(child, 1, 1);
  EXPECT_EQ(oldest, nullptr);
  Ipv4RouteCacheEntry* second = Ipv4RouteCacheFind(child, 2, 2);
  ASSERT_NE(second, nullptr);
  Ipv4RouteCacheRelease(second);
}

// Random adds and deletes over a chain, against a plain scan of the same routes in the same
// order (newest first in each length): the index and the flat search must answer as the lists
// would.
TEST_F(RouteTableTest, TheIndexAnswersAsTheListsDo) {
  struct Route {
    UINT32 dest, mask, gateway;
    bool child;
  };
  for (uint32_t seed : fwtest::Seeds(7, 3, 30)) {
    std::mt19937 rng(seed);
    std::vector<Route> routes;  // newest last
    auto reference = [&](UINT32 dst) -> UINT32 {
      for (int len = 32; len >= 0; --len)
        for (bool inChild : {true, false})
          for (auto it = routes.rbegin(); it != routes.rend(); ++it)
            if (it->child == inChild && Ipv4PrefixLength(it->mask) == UINT32(len) && ((it->dest ^ dst) & it->mask) == 0)
              return it->gateway ? it->gateway : dst;
      return 0;
    };
    for (int step = 0; step < 900; ++step) {
      const UINT32 len = rng() % 33, mask = len ? UINT32(0xFFFFFFFFull << (32 - len)) : 0;
      const UINT32 dest = (rng() & 0x0F0F0F0F) | 0x0A000000, gateway = rng() % 3 ? Ip(10, 77, 0, 1 + rng() % 3) : 0;
      const bool inChild = rng() & 1;
      Ipv4RouteTable* t = inChild ? child : parent;
      // Growing, then shrinking: small tables are searched flat, large ones by the index, and
      // each table passes the limit both ways.
      const bool remove = step < 450 ? rng() % 4 == 0 : rng() % 4 != 0;
      if (remove && !routes.empty()) {
        const Route r = routes[rng() % routes.size()];
        ASSERT_EQ(Ipv4RouteDelete(r.child ? this->child : parent, r.dest, r.mask, r.gateway), EFI_SUCCESS);
        for (auto it = routes.rbegin(); it != routes.rend(); ++it)
          if (it->child == r.child && it->mask == r.mask && ((it->dest ^ r.dest) & r.mask) == 0 && it->gateway == r.gateway) {
            routes.erase(std::next(it).base());
            break;
          }
      } else if (Ipv4RouteAdd(t, dest, mask, gateway) == EFI_SUCCESS) {
        routes.push_back({dest, mask, gateway, inChild});
      }
      const UINT32 dst = (rng() & 0x0F0F0F0F) | 0x0A000000;
      // A fresh source each time: the cache must not answer.
      Ipv4RouteCacheEntry* e = Ipv4ResolveRoute(this->child, dst, UINT32(step) << 8 | 1);
      const UINT32 got = e ? e->NextHop : 0;
      if (e) Ipv4RouteCacheRelease(e);
      ASSERT_EQ(got, reference(dst)) << seed << " step " << step;
    }
    while (!routes.empty()) {
      const Route r = routes.back();
      routes.pop_back();
      Ipv4RouteDelete(r.child ? this->child : parent, r.dest, r.mask, r.gateway);
    }
  }
}

}  // namespace
