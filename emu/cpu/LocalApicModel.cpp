#include "emu/cpu/LocalApicModel.h"

namespace emu {

namespace {
constexpr UINT32 kIcrLow = 0x300, kIcrHigh = 0x310, kPending = 1u << 12;
}

LocalApicModel::LocalApicModel(CpuModel& Cpu, UINT64 Base) {
  page_[0x30 / 4] = 0x00050014;  // version
  page_[0xF0 / 4] = 0xFF;
  for (UINT32 lvt : {0x320u, 0x350u, 0x360u, 0x370u}) page_[lvt / 4] = 1u << 16;  // masked at reset
  Cpu.AttachMmio(Base, 0x1000, {[this](UINT64 Offset, UINT32 Width) { return Read(Offset, Width); },
                                [this](UINT64 Offset, UINT32 Width, UINT64 Value) { Write(Offset, Width, Value); }});
}

UINT32 LocalApicModel::Register(UINT32 Offset) const {
  std::lock_guard lock(mutex_);
  return page_[(Offset & 0xFFF) / 4];
}
void LocalApicModel::SetRegister(UINT32 Offset, UINT32 Value) {
  std::lock_guard lock(mutex_);
  page_[(Offset & 0xFFF) / 4] = Value;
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

// The registers are 32 bits wide on 16-byte boundaries; any other access is a fault.
UINT64 LocalApicModel::Read(UINT64 Offset, UINT32 Width) {
  std::lock_guard lock(mutex_);
  if (Width != 4 || (Offset & 0xF) != 0) {
    faults_.push_back("read of width " + std::to_string(Width) + " at " + std::to_string(Offset));
    return ~UINT64(0);
  }
  UINT32 v = page_[Offset / 4];
  if (Offset == kIcrLow) {
    if (pendingLeft_ != 0) {
      --pendingLeft_;
      v |= kPending;
    } else {
      v &= ~kPending;
    }
  }
  return v;
}

void LocalApicModel::Write(UINT64 Offset, UINT32 Width, UINT64 Value) {
  std::function<void(const IpiRecord&)> handler;
  IpiRecord ipi{};
  {
    std::lock_guard lock(mutex_);
    if (Width != 4 || (Offset & 0xF) != 0) {
      faults_.push_back("write of width " + std::to_string(Width) + " at " + std::to_string(Offset));
      return;
    }
    page_[Offset / 4] = UINT32(Value);
    if (Offset != kIcrLow) return;
    if (pendingLeft_ != 0) faults_.push_back("ICR written while a command is pending");
    pendingLeft_ = pendingReads_;
    ipi = {UINT32(Value) & ~kPending, page_[kIcrHigh / 4] >> 24};
    ipis_.push_back(ipi);
    handler = onIpi_;
  }
  if (handler) handler(ipi);
}

}  // namespace emu
