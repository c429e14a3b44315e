/*
 * Checks the token map's walk, recycling and refill on the emulated pool, whose allocations can be
 * made to fail on demand. Keys are small integers cast to pointers, so the visitor can record the
 * order and decide by key whether to remove an item or stop.
 */
#include "support/net/TokenMap.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/uefi/testing/BenchFixture.h"

namespace {

struct Walk {
  std::vector<UINTN> seen;
  // 0 switches removal off, and the test for it also guards the modulo.
  UINTN removeEvery = 0;   // remove the current item when key % removeEvery == 0
  // Fill numbers its keys from 1, so 0 never matches them.
  UINTN failAt = 0;        // return an error at this key
};

EFI_STATUS EFIAPI Visit(TokenMap* map, TokenMapItem* item, VOID* context) {
  auto* walk = static_cast<Walk*>(context);
  UINTN key = UINTN(item->Key);
  walk->seen.push_back(key);
  if (walk->removeEvery != 0 && key % walk->removeEvery == 0) TokenMapRemoveItem(map, item);
  return key == walk->failAt ? EFI_ABORTED : EFI_WARN_STALE_DATA;  // warnings do not stop it
}

class TokenMapTest : public uefitest::BenchTest {
 protected:
  void SetUp() override {
    BenchTest::SetUp();
    TokenMapInit(&map);
  }
  void TearDown() override {
    // Runs before the base teardown, while the pool the items came from still exists.
    TokenMapClear(&map);
    EXPECT_EQ(map.Count, 0u);
    BenchTest::TearDown();
  }
  void Fill(UINTN n) {
    for (UINTN k = 1; k <= n; ++k) ASSERT_EQ(TokenMapAppend(&map, reinterpret_cast<VOID*>(k), nullptr), EFI_SUCCESS);
  }
  TokenMap map;
};

TEST_F(TokenMapTest, WalksInOrderWhileTheVisitorRemoves) {
  Fill(6);
  const struct {
    UINTN removeEvery, failAt;
    EFI_STATUS status;
    std::vector<UINTN> seen;
    UINT64 countAfter;
  } cases[] = {
      {1, 0, EFI_SUCCESS, {1, 2, 3, 4, 5, 6}, 0},  // every one removed, every one visited once
  };
  for (const auto& k : cases) {
    Walk walk{{}, k.removeEvery, k.failAt};
    EXPECT_EQ(TokenMapForEach(&map, Visit, &walk), k.status);
    EXPECT_EQ(walk.seen, k.seen);
    EXPECT_EQ(map.Count, k.countAfter);
  }
  // Recycled items serve the next appends.
  Fill(3);
  // Removes key 2 and stops at key 3. The error does not undo the removal, and the item that
  // caused it stays, so two of the three are left.
  Walk walk{{}, 2, 3};
  EXPECT_EQ(TokenMapForEach(&map, Visit, &walk), EFI_ABORTED);
  EXPECT_EQ(walk.seen, (std::vector<UINTN>{1, 2, 3}));
  EXPECT_EQ(map.Count, 2u);
  EXPECT_EQ(TokenMapFindKey(&map, reinterpret_cast<VOID*>(2)), nullptr);
  ASSERT_NE(TokenMapFindKey(&map, reinterpret_cast<VOID*>(3)), nullptr);

  TokenMap empty;
  TokenMapInit(&empty);
  Walk none;
  EXPECT_EQ(TokenMapForEach(&empty, Visit, &none), EFI_SUCCESS);
  EXPECT_TRUE(none.seen.empty());
}

TEST_F(TokenMapTest, RefillsUpToSixtyFourAndFailsOnlyWhenNoneCanBeHad) {
  emu::FailAllocationsOf(nullptr, true);
  EXPECT_EQ(TokenMapAppend(&map, nullptr, nullptr), EFI_OUT_OF_RESOURCES);
  emu::FailAllocationsOf(nullptr, false);

  emu::FailNthAllocation(2);  // the refill stops after one item
  EXPECT_EQ(TokenMapAppend(&map, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(ListIsEmpty(&map.Recycled));
  // The only item allocated so far is in use, so the first of these appends refills 64 and the
  // last takes the final spare, making 1 + 64 used.
  Fill(64);  // one refill of 64
  EXPECT_TRUE(ListIsEmpty(&map.Recycled));
  EXPECT_EQ(map.Count, 65u);
}

}  // namespace
