/*
 * Checks the spin lock three ways: the outcome of a single attempt, mutual exclusion among real
 * threads, and waiting while another thread holds the lock.
 */
#include <thread>

#include "support/cpu/testing/CpuTesting.h"

namespace {

using cputest::CpuTest;

TEST_F(CpuTest, SpinLockTryTakeOnlyTakesAReleasedLock) {
  struct Case {
    UINT64 before;
    BOOLEAN taken;
    UINT64 after;
  } cases[] = {{SPIN_LOCK_RELEASED, TRUE, SPIN_LOCK_ACQUIRED}, {SPIN_LOCK_ACQUIRED, FALSE, SPIN_LOCK_ACQUIRED}};
  for (const Case& c : cases) {
    SPIN_LOCK lock = c.before;
    EXPECT_EQ(SpinLockTryTake(&lock), c.taken);
    EXPECT_EQ(lock, c.after);
  }
}

TEST_F(CpuTest, SpinLockKeepsEveryIncrementOfFourThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  SPIN_LOCK lock = SPIN_LOCK_RELEASED;
  UINT64 counter = 0;  // plain on purpose: only the lock protects it
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(SpinLockTake(&lock), &lock);
        counter = counter + 1;
        SpinLockRelease(&lock);
      }
    });
  for (std::thread& t : threads) t.join();
  // 4 * 20000 = 80000; two threads inside the lock at once could overwrite each other's increment
  // and leave less.
  EXPECT_EQ(counter, UINT64(kThreads) * kRounds);
  EXPECT_EQ(lock, SPIN_LOCK_RELEASED);
}

TEST_F(CpuTest, SpinLockTakeWaitsWithPauseForTheHolder) {
  SPIN_LOCK lock = SPIN_LOCK_ACQUIRED;
  // The holder releases only after ten pauses are counted, so the take below must spin before it
  // can succeed.
  std::thread holder([&] {
    while (cpu().PauseCount() < 10) std::this_thread::yield();
    SpinLockRelease(&lock);
  });
  SpinLockTake(&lock);
  holder.join();
  // The holder has released and ended by now, so the acquired state can only come from the take
  // above.
  EXPECT_EQ(lock, SPIN_LOCK_ACQUIRED);
  EXPECT_GE(cpu().PauseCount(), 10u);
}

}  // namespace
