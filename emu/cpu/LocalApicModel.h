// The bench's local APIC page (xAPIC mode): a register file at the APIC base on the CPU
// model's MMIO seam. A write of the ICR's low word sends an IPI: it is recorded with the
// destination in ICR high, and the delivery-status bit stays set for a few reads of ICR low,
// as it does while the bus delivers. A command written while one is still pending is a fault.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "emu/cpu/CpuModel.h"

namespace emu {

struct IpiRecord {
  UINT32 Command;
  UINT32 Destination;  // ICR high bits 24-31
  bool operator==(const IpiRecord&) const = default;
};

class LocalApicModel {
 public:
  // Attaches the page at Base of Cpu.
  LocalApicModel(CpuModel& Cpu, UINT64 Base);

  UINT32 Register(UINT32 Offset) const;
  void SetRegister(UINT32 Offset, UINT32 Value);
  // Reads of ICR low that still show delivery pending after each command.
  void SetPendingReads(UINT32 Reads);
  // Runs after an IPI is recorded (outside the model's lock).
  void OnIpi(std::function<void(const IpiRecord&)> Handler);

  std::vector<IpiRecord> Ipis() const;
  std::vector<std::string> Faults() const;

 private:
  UINT64 Read(UINT64 Offset, UINT32 Width);
  void Write(UINT64 Offset, UINT32 Width, UINT64 Value);

  mutable std::mutex mutex_;
  std::array<UINT32, 1024> page_{};
  UINT32 pendingReads_ = 2;
  UINT32 pendingLeft_ = 0;
  std::function<void(const IpiRecord&)> onIpi_;
  std::vector<IpiRecord> ipis_;
  std::vector<std::string> faults_;
};

}  // namespace emu
