/*
 * Gives each processor its own register page and serves it both as a memory-mapped page and as a
 * range of MSRs. Accesses arrive through hooks on the CPU model, and the calling thread's
 * processor number picks the page. A write to the ICR by either route ends in Send, which logs the
 * command and passes it to the handler. mutex_ guards the pages, logs and handler, and it is
 * released before Send because Send takes it again.
 */
#include "emu/cpu/LocalApicModel.h"

namespace emu {

namespace {
constexpr UINT32 kIcrLow = 0x300, kIcrHigh = 0x310, kPending = 1u << 12;
constexpr UINT32 kApicBaseMsr = 0x1B;
constexpr UINT64 kX2ApicEnabled = 1u << 10;
}  // namespace

LocalApicModel::LocalApicModel(CpuModel& Cpu, UINT64 Base) : cpu_(Cpu), base_(Base), pages_(Cpu.ProcessorCount()) {
  for (UINT32 k = 0; k < pages_.size(); ++k) {
    Page& p = pages_[k];
    // The xAPIC id sits in bits 24-31, so processor 2 reads 0x02000000; x2ApicId keeps the number
    // unshifted.
    p.regs[0x20 / 4] = k << 24;
    p.x2ApicId = k;
    p.regs[0x30 / 4] = 0x00050014;  // version
    p.regs[0xF0 / 4] = 0xFF;
    for (UINT32 lvt : {0x320u, 0x350u, 0x360u, 0x370u}) p.regs[lvt / 4] = 1u << 16;  // masked at reset
  }
  Cpu.AttachMmio(Base, 0x1000, {[this](UINT64 Offset, UINT32 Width) { return Read(Offset, Width); },
                                [this](UINT64 Offset, UINT32 Width, UINT64 Value) { Write(Offset, Width, Value); }});
  // Processors trading places take each other's local APIC (its id, LVTs, mode).
  Cpu.SetExchangeHook([this](UINT32 A, UINT32 B) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (A < pages_.size() && B < pages_.size()) std::swap(pages_[A], pages_[B]);
  });
  Cpu.AttachMsrRange(0x800, 0x8FF, {[this](UINT32 Index) { return MsrRead(Index); },
                                    [this](UINT32 Index, UINT64 Value) { MsrWrite(Index, Value); }});
}

LocalApicModel::~LocalApicModel() {
  // The hooks capture this, so they must come off before the members go; the CpuModel has to
  // outlive this object.
  cpu_.SetExchangeHook(nullptr);
  cpu_.DetachMmio(base_);
  cpu_.DetachMsrRange(0x800);
}

// Call with mutex_ held and keep the reference no longer than the lock, since an exchange swaps
// page contents. A thread whose processor number is out of range gets page 0.
LocalApicModel::Page& LocalApicModel::Mine() {
  const UINT32 k = CpuModel::ThreadProcessor();
  return pages_[k < pages_.size() ? k : 0];
}

UINT32 LocalApicModel::Register(UINT32 Offset, UINT32 Processor) const {
  std::lock_guard lock(mutex_);
  // Offset is in bytes and wraps within the page: 0x300 is element 192. An unknown Processor makes
  // at() throw.
  return pages_.at(Processor).regs[(Offset & 0xFFF) / 4];
}
void LocalApicModel::SetRegister(UINT32 Offset, UINT32 Value, UINT32 Processor) {
  std::lock_guard lock(mutex_);
  pages_.at(Processor).regs[(Offset & 0xFFF) / 4] = Value;
}
void LocalApicModel::SetApicId(UINT32 Processor, UINT32 Id) {
  std::lock_guard lock(mutex_);
  pages_.at(Processor).regs[0x20 / 4] = Id << 24;
  pages_.at(Processor).x2ApicId = Id;
}
bool LocalApicModel::ProcessorOf(UINT32 Id, UINT32& Processor) const {
  // Modes are collected before locking, so no call into the CPU model runs while mutex_ is held.
  std::vector<bool> x2(pages_.size());
  for (UINT32 k = 0; k < pages_.size(); ++k)
    cpu_.WithProcessor(k, [&] { x2[k] = (cpu_.Msr(kApicBaseMsr) & kX2ApicEnabled) != 0; });
  std::lock_guard lock(mutex_);
  for (UINT32 k = 0; k < pages_.size(); ++k) {
    // After SetApicId(1, 0x123) the shift leaves 0x23 in the xAPIC register, so processor 1
    // answers to 0x23 in xAPIC mode and to 0x123 in x2APIC mode. The lowest matching processor
    // wins.
    const UINT32 id = x2[k] ? pages_[k].x2ApicId : pages_[k].regs[0x20 / 4] >> 24;
    if (id == Id) {
      Processor = k;
      return true;
    }
  }
  return false;
}
void LocalApicModel::SetPendingReads(UINT32 Reads) {
  std::lock_guard lock(mutex_);
  pendingReads_ = Reads;
}
void LocalApicModel::OnIpi(std::function<void(const IpiRecord&)> Handler) {
  std::lock_guard lock(mutex_);
  onIpi_ = std::move(Handler);
}
std::vector<IpiRecord> LocalApicModel::Ipis() const {
  std::lock_guard lock(mutex_);
  return ipis_;
}
std::vector<std::string> LocalApicModel::Faults() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

// The registers are 32 bits wide on 16-byte boundaries.
UINT64 LocalApicModel::Read(UINT64 Offset, UINT32 Width) {
  std::lock_guard lock(mutex_);
  if (Width != 4 || (Offset & 0xF) != 0) {
    faults_.push_back("read of width " + std::to_string(Width) + " at " + std::to_string(Offset));
    return ~UINT64(0);
  }
  Page& p = Mine();
  UINT32 v = p.regs[Offset / 4];
  if (Offset == kIcrLow) {
    // With pendingReads_ at 2, the two reads after a command show the bit set and the third shows
    // it clear.
    if (p.pendingLeft != 0) {
      --p.pendingLeft;
      v |= kPending;
    } else {
      v &= ~kPending;
    }
  }
  return v;
}

void LocalApicModel::Write(UINT64 Offset, UINT32 Width, UINT64 Value) {
  IpiRecord ipi{};
  {
    std::lock_guard lock(mutex_);
    if (Width != 4 || (Offset & 0xF) != 0) {
      faults_.push_back("write of width " + std::to_string(Width) + " at " + std::to_string(Offset));
      return;
    }
    Page& p = Mine();
    p.regs[Offset / 4] = UINT32(Value);
    // Other registers are only stored; a write of ICR high thus sets the destination for the next
    // write of ICR low.
    if (Offset != kIcrLow) return;
    // The fault is only logged: the new command still goes out and restarts the countdown.
    if (p.pendingLeft != 0) faults_.push_back("ICR written while a command is pending");
    p.pendingLeft = pendingReads_;
    ipi = {UINT32(Value) & ~kPending, p.regs[kIcrHigh / 4] >> 24, CpuModel::ThreadProcessor()};
  }
  Send(ipi);
}

UINT64 LocalApicModel::MsrRead(UINT32 Index) {
  std::lock_guard lock(mutex_);
  Page& p = Mine();
  if (Index == 0x802) return p.x2ApicId;
  if (Index == 0x830) return p.regs[kIcrLow / 4] | UINT64(p.regs[kIcrHigh / 4]) << 32;
  // MSR 0x800 + n mirrors page offset n * 16, which is element n * 4: 0x80F gives 60, the same
  // slot as offset 0xF0.
  return p.regs[(Index - 0x800) * 4];
}

void LocalApicModel::MsrWrite(UINT32 Index, UINT64 Value) {
  {
    std::lock_guard lock(mutex_);
    Page& p = Mine();
    if (Index == 0x802) {
      faults_.push_back("write of the read-only x2APIC id");
      return;
    }
    if (Index != 0x830) {
      p.regs[(Index - 0x800) * 4] = UINT32(Value);
      return;
    }
    p.regs[kIcrLow / 4] = UINT32(Value);
    p.regs[kIcrHigh / 4] = UINT32(Value >> 32);
  }
  Send({UINT32(Value), UINT32(Value >> 32), CpuModel::ThreadProcessor()});
}

void LocalApicModel::Send(IpiRecord Ipi) {
  std::function<void(const IpiRecord&)> handler;
  {
    std::lock_guard lock(mutex_);
    ipis_.push_back(Ipi);
    // The handler is copied and run unlocked, so it may call Ipis or replace itself through OnIpi.
    handler = onIpi_;
  }
  if (handler) handler(Ipi);
}

}  // namespace emu
