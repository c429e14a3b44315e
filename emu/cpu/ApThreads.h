// The bench's application processors: processor k (1 to Count - 1) of the CPU model is a host
// thread bound to it. INIT reaches a processor wherever it halts or pauses: the thread drops
// what it ran and waits for a start-up IPI. SIPI (vector v) on a waiting processor runs the
// entry the test gives, with EAX's BIST value, as the processor's 16-bit code at v * 4096
// would run; an entry that returns leaves the processor halted. SMI is recorded only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <csetjmp>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "emu/cpu/CpuModel.h"
#include "emu/cpu/LocalApicModel.h"

namespace emu {

class ApThreads {
 public:
  using StartupEntry = std::function<void(UINT32 Processor, UINT32 Vector, UINT32 Bist)>;
  // Starts a thread for every processor but 0 of Cpu; routes the IPIs Apic records.
  ApThreads(CpuModel& Cpu, LocalApicModel& Apic, StartupEntry Entry);
  ~ApThreads();
  ApThreads(const ApThreads&) = delete;
  ApThreads& operator=(const ApThreads&) = delete;

  void SetBist(UINT32 Processor, UINT32 Bist);
  // A processor that ignores start-up IPIs (it never arrives).
  void SetDeaf(UINT32 Processor, bool Deaf);
  UINT32 Inits(UINT32 Processor) const;
  UINT32 Startups(UINT32 Processor) const;  // entries run
  UINT32 Smis(UINT32 Processor) const;
  // Waits (up to a few seconds) until no processor runs its entry; false on time-out.
  bool WaitIdle();
  // Called by the entry on its AP's thread once it has counted itself in: a start-up IPI
  // returns to its sender only when every processor it started got this far (or halted), as
  // real processors do within the 200 us the sender waits.
  void Arrived();

 private:
  enum class State { WaitForSipi, Running, Halted };
  struct Ap {
    State state = State::WaitForSipi;
    bool initPending = false;
    bool sipiPending = false;
    UINT32 vector = 0;
    UINT32 bist = 0;
    bool deaf = false;
    bool arrived = false;
    UINT32 inits = 0, startups = 0, smis = 0;
    sigjmp_buf top;
    std::thread thread;
  };
  void Run(UINT32 Processor);
  void Deliver(const IpiRecord& Ipi);
  void Idle(bool Halt);

  CpuModel& cpu_;
  LocalApicModel& apic_;
  StartupEntry entry_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Ap>> aps_;
  bool stop_ = false;
};

}  // namespace emu
