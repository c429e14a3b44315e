#include "emu/cpu/ApThreads.h"

#include <chrono>

namespace emu {

ApThreads::ApThreads(CpuModel& Cpu, LocalApicModel& Apic, StartupEntry Entry)
    : cpu_(Cpu), apic_(Apic), entry_(std::move(Entry)) {
  const UINT32 count = Cpu.ProcessorCount();
  for (UINT32 k = 0; k < count; ++k) aps_.push_back(std::make_unique<Ap>());
  apic_.OnIpi([this](const IpiRecord& Ipi) { Deliver(Ipi); });
  cpu_.SetIdleHook([this](bool Halt) { Idle(Halt); });
  for (UINT32 k = 1; k < count; ++k) aps_[k]->thread = std::thread([this, k] { Run(k); });
}

ApThreads::~ApThreads() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  for (auto& ap : aps_)
    if (ap->thread.joinable()) ap->thread.join();
  cpu_.SetIdleHook(nullptr);
  apic_.OnIpi(nullptr);
}

void ApThreads::SetBist(UINT32 Processor, UINT32 Bist) {
  std::lock_guard lock(mutex_);
  aps_.at(Processor)->bist = Bist;
}
void ApThreads::SetDeaf(UINT32 Processor, bool Deaf) {
  std::lock_guard lock(mutex_);
  aps_.at(Processor)->deaf = Deaf;
}
UINT32 ApThreads::Inits(UINT32 Processor) const {
  std::lock_guard lock(mutex_);
  return aps_.at(Processor)->inits;
}
UINT32 ApThreads::Startups(UINT32 Processor) const {
  std::lock_guard lock(mutex_);
  return aps_.at(Processor)->startups;
}
UINT32 ApThreads::Smis(UINT32 Processor) const {
  std::lock_guard lock(mutex_);
  return aps_.at(Processor)->smis;
}

bool ApThreads::WaitIdle() {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(10), [this] {
    for (size_t k = 1; k < aps_.size(); ++k)
      if (aps_[k]->state == State::Running || aps_[k]->sipiPending) return false;
    return true;
  });
}

// Shorthand (ICR bits 18-19): 0 the destination, 1 self, 2 all, 3 all but self. Delivery mode
// (bits 8-10): 2 SMI, 5 INIT, 6 start-up.
void ApThreads::Deliver(const IpiRecord& Ipi) {
  const UINT32 shorthand = (Ipi.Command >> 18) & 3, mode = (Ipi.Command >> 8) & 7;
  std::vector<UINT32> targets;
  if (shorthand == 0) {
    UINT32 k = 0;
    if (apic_.ProcessorOf(Ipi.Destination, k)) targets.push_back(k);
  } else {
    for (UINT32 k = 0; k < aps_.size(); ++k) {
      if (shorthand == 1 && k != Ipi.Source) continue;
      if (shorthand == 3 && k == Ipi.Source) continue;
      targets.push_back(k);
    }
  }
  std::vector<UINT32> started;
  {
    std::lock_guard lock(mutex_);
    for (UINT32 k : targets) {
      Ap& ap = *aps_[k];
      if (k == 0) continue;  // the BSP's own INIT or SIPI is not modelled
      if (mode == 2) {
        ++ap.smis;
      } else if (mode == 5) {
        ++ap.inits;
        ap.initPending = ap.state != State::WaitForSipi;
        ap.sipiPending = false;
        ap.state = State::WaitForSipi;
      } else if (mode == 6 && ap.state == State::WaitForSipi && !ap.sipiPending && !ap.deaf) {
        ap.sipiPending = true;
        ap.arrived = false;
        ap.vector = Ipi.Command & 0xFF;
        started.push_back(k);
      }
    }
  }
  changed_.notify_all();
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(5), [&] {
    for (UINT32 k : started) {
      const Ap& ap = *aps_[k];
      if (ap.sipiPending || (ap.state == State::Running && !ap.arrived)) return false;
    }
    return true;
  });
}

void ApThreads::Arrived() {
  const UINT32 k = CpuModel::ThreadProcessor();
  {
    std::lock_guard lock(mutex_);
    if (k < aps_.size()) aps_[k]->arrived = true;
  }
  changed_.notify_all();
}

// On an AP's thread: an INIT waiting for it ends what it runs; a halt sleeps until INIT.
void ApThreads::Idle(bool Halt) {
  const UINT32 k = CpuModel::ThreadProcessor();
  if (k == 0 || k >= aps_.size()) return;
  Ap& ap = *aps_[k];
  std::unique_lock lock(mutex_);
  // An INIT already on its way leaves the processor waiting for SIPI, never halted: a SIPI
  // sent before the thread is back at its top is still taken.
  if (Halt && !ap.initPending) {
    ap.state = State::Halted;
    changed_.notify_all();
    changed_.wait(lock, [&] { return ap.initPending || stop_; });
  }
  if (ap.initPending || stop_) {
    ap.initPending = false;
    ap.state = State::WaitForSipi;
    lock.unlock();
    siglongjmp(ap.top, 1);
  }
}

void ApThreads::Run(UINT32 Processor) {
  CpuModel::BindThread(Processor);
  Ap& ap = *aps_[Processor];
  sigsetjmp(ap.top, 0);
  for (;;) {
    UINT32 vector = 0, bist = 0;
    {
      std::unique_lock lock(mutex_);
      if (ap.state == State::Running) ap.state = State::Halted;  // the entry returned or INIT came
      changed_.notify_all();
      changed_.wait(lock, [&] { return ap.sipiPending || stop_; });
      if (stop_) return;
      ap.sipiPending = false;
      ap.state = State::Running;
      ++ap.startups;
      vector = ap.vector;
      bist = ap.bist;
    }
    entry_(Processor, vector, bist);
    cpu_.Hlt();  // a returning entry halts; only INIT wakes it
  }
}

}  // namespace emu
