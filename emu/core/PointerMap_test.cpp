// The pool's block table against a standard map over a random mix of inserts and erases,
// dense enough that runs wrap the table's end and deletions shift entries back.
#include "emu/core/internal/PointerMap.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

#include "tools/testlib/Sample.h"

namespace emu::core {
namespace {
// One fixed seed in a bounded run, more and longer walks in a full one.
TEST(PointerMap, AgreesWithAStandardMap) {
  const int steps = fwtest::Scaled(200000, 1000000);
  for (uint32_t seed : fwtest::Seeds(7, 1, 8)) {
    SCOPED_TRACE(seed);
    PointerMap<int> map;
    std::unordered_map<void*, int> model;
    std::mt19937_64 random(seed);
    // Keys from a small range of 16-byte steps, like heap blocks, so probes collide often.
    auto key = [&] { return reinterpret_cast<void*>(0x10000 + (random() % 600) * 16); };
    for (int step = 0; step < steps; ++step) {
      void* k = key();
      bool present = model.count(k) != 0;
      if (!present) {
        map.Insert(k, step);
        model[k] = step;
      } else if (random() % 3 != 0) {
        int removed = -1;
        ASSERT_TRUE(map.Erase(k, &removed));
        ASSERT_EQ(removed, model[k]);
        model.erase(k);
      }
      ASSERT_FALSE(map.Erase(reinterpret_cast<void*>(0x8)));
      if (step % 997 == 0) {
        ASSERT_EQ(map.Size(), model.size());
        for (int probe = 0; probe < 600; ++probe) {
          void* p = reinterpret_cast<void*>(0x10000 + probe * 16);
          int* found = map.Find(p);
          auto it = model.find(p);
          ASSERT_EQ(found != nullptr, it != model.end());
          if (found) {
            ASSERT_EQ(*found, it->second);
          }
        }
        size_t seen = 0;
        map.ForEach([&](void* p, const int& v) {
          ++seen;
          ASSERT_EQ(model.at(p), v);
        });
        ASSERT_EQ(seen, model.size());
      }
    }
    map.Clear();
    EXPECT_EQ(map.Size(), 0u);
    EXPECT_EQ(map.Find(reinterpret_cast<void*>(0x10000)), nullptr);
  }
}

}  // namespace
}  // namespace emu::core
