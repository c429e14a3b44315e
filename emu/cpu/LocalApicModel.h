// The bench's local APICs, one per processor of the CPU model: the xAPIC page at the APIC base
// on the MMIO seam and the x2APIC registers as MSRs 0x800-0x8FF, each processor reaching its
// own. A write of the ICR (ICR low in xAPIC mode, MSR 0x830 in x2APIC mode) sends an IPI: it is
// recorded with its sender and destination, and in xAPIC mode the delivery-status bit stays set
// for a few reads of ICR low, as it does while the bus delivers. A command written while one is
// still pending, or a register accessed at another width or alignment, is a fault.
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
  UINT32 Destination;  // xAPIC: ICR high bits 24-31; x2APIC: the ICR's high 32 bits
  UINT32 Source = 0;   // the sending processor
  bool operator==(const IpiRecord&) const = default;
};

class LocalApicModel {
 public:
  // Attaches the page at Base and the x2APIC MSRs for every processor Cpu has now. Processor k
  // gets APIC id k until SetApicId.
  LocalApicModel(CpuModel& Cpu, UINT64 Base);
  ~LocalApicModel();
  LocalApicModel(const LocalApicModel&) = delete;
  LocalApicModel& operator=(const LocalApicModel&) = delete;

  // Processor Processor's register (its x2APIC id for offset 0x20 in x2APIC mode).
  UINT32 Register(UINT32 Offset, UINT32 Processor = 0) const;
  void SetRegister(UINT32 Offset, UINT32 Value, UINT32 Processor = 0);
  // The id in the xAPIC register (bits 24-31) and the x2APIC one (all 32 bits).
  void SetApicId(UINT32 Processor, UINT32 Id);
  // The processor whose local APIC answers to Id in the current mode of that processor.
  bool ProcessorOf(UINT32 Id, UINT32& Processor) const;
  UINT32 ProcessorCountSeen() const { return UINT32(pages_.size()); }
  // Reads of ICR low that still show delivery pending after each command.
  void SetPendingReads(UINT32 Reads);
  // Runs after an IPI is recorded, on the sender's thread, outside the model's lock.
  void OnIpi(std::function<void(const IpiRecord&)> Handler);

  std::vector<IpiRecord> Ipis() const;
  std::vector<std::string> Faults() const;

 private:
  struct Page {
    std::array<UINT32, 1024> regs{};
    UINT32 x2ApicId = 0;
    UINT32 pendingLeft = 0;
  };
  UINT64 Read(UINT64 Offset, UINT32 Width);
  void Write(UINT64 Offset, UINT32 Width, UINT64 Value);
  UINT64 MsrRead(UINT32 Index);
  void MsrWrite(UINT32 Index, UINT64 Value);
  void Send(IpiRecord Ipi);
  Page& Mine();

  CpuModel& cpu_;
  UINT64 base_;
  mutable std::mutex mutex_;
  std::vector<Page> pages_;
  UINT32 pendingReads_ = 2;
  std::function<void(const IpiRecord&)> onIpi_;
  std::vector<IpiRecord> ipis_;
  std::vector<std::string> faults_;
};

}  // namespace emu
