// The application processors' spin lock.
#include "support/cpu/CpuLib.h"
#include "support/cpu/CpuOps.h"

BOOLEAN SpinLockTryTake(SPIN_LOCK* Lock) {
  UINT64 expected = SPIN_LOCK_RELEASED;
  // LOCK CMPXCHG; acquire keeps the critical section after the take.
  return __atomic_compare_exchange_n(const_cast<UINT64*>(Lock), &expected, SPIN_LOCK_ACQUIRED, false,
                                     __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)
             ? TRUE
             : FALSE;
}

SPIN_LOCK* SpinLockTake(SPIN_LOCK* Lock) {
  while (SpinLockTryTake(Lock) == FALSE) CpuPause();
  return Lock;
}
