/*
 * A double of a virtual machine's chipset answers port I/O for CMOS, port 0x92 and PCI
 * configuration space, and places the south bridge's power-management ports where its registers
 * say. The constructor registers the PCI functions and attaches port handlers that capture the
 * object, so it must stay in place until the destructor detaches them. Configuration accesses are
 * checked, accepted writes are recorded, and UpdatePm then moves the power-management block.
 * Misuse goes into faults_ and does not stop the run.
 */
#include "emu/chipset/Chipset.h"

#include <cassert>
#include <cstdio>

#include "emu/pci/Pci.h"

namespace emu {

namespace {

VmChipset* gChipset = nullptr;

struct SouthBridge {
  UINT8 Device, Function;
  UINT16 DeviceId;
  UINT32 BaseMask;  // the base register's bits that name the block
  UINT8 EnableRegister, EnableBit;
  UINT16 BiosPmBase;  // what firmware is expected to program
};
// BaseMask strips the flag bits below the block's alignment: here a register value of 0xB001 &
// 0xFFC0 gives 0xB000.
constexpr SouthBridge kPiix4Pm = {1, 3, 0x7113, 0xFFC0, 0x80, 0x01, 0xB000};
constexpr SouthBridge kIch9Lpc = {31, 0, 0x2918, 0xFF80, 0x44, 0x80, 0x600};

const SouthBridge* SouthOf(HostBridgeKind Kind) {
  return Kind == HostBridgeKind::I440fx ? &kPiix4Pm : Kind == HostBridgeKind::Q35 ? &kIch9Lpc : nullptr;
}

PciFunction Function(UINT8 Device, UINT8 Fn, UINT16 DeviceId, UINT8 Class, UINT8 Subclass, size_t Size) {
  PciFunction f;
  f.device = Device;
  f.function = Fn;
  f.config.assign(Size, 0);
  f.config[0] = 0x86;
  f.config[1] = 0x80;
  f.config[2] = UINT8(DeviceId);
  f.config[3] = UINT8(DeviceId >> 8);
  f.config[0x0A] = Subclass;
  f.config[0x0B] = Class;
  return f;
}

// Width 4 is handled apart because shifting a 32-bit value by 32 is undefined; width 2 gives
// 0xFFFF.
UINT32 Ones(UINT32 Width) { return Width == 4 ? 0xFFFFFFFFu : (1u << (8 * Width)) - 1; }

}  // namespace

VmChipset::VmChipset(HostBridgeKind Kind) : kind_(Kind) {
  assert(gChipset == nullptr && "one chipset at a time");
  gChipset = this;
  ClearPciFunctions();
  const UINT16 hostId = Kind == HostBridgeKind::I440fx ? 0x1237 : Kind == HostBridgeKind::Q35 ? 0x29C0 : kOtherDeviceId;
  AddPciFunction(Function(0, 0, hostId, 0x06, 0x00, Kind == HostBridgeKind::Q35 ? 4096 : 256));
  if (const SouthBridge* s = SouthOf(Kind)) {
    PciFunction f = Function(s->Device, s->Function, s->DeviceId, 0x06, Kind == HostBridgeKind::Q35 ? 0x01 : 0x80, 256);
    if (Kind == HostBridgeKind::I440fx) f.config[0x40] = 0x01;  // PMBA: I/O space indicator reads 1
    AddPciFunction(f);
  }
  CpuModel& cpu = CpuModel::Current();
  cpu.AttachPort(0x70, {[](UINT16, UINT32) { return 0xFFu; },
                        [this](UINT16, UINT32 Width, UINT32 Value) {
                          if (Width != 1) faults_.push_back("CMOS index written with width " + std::to_string(Width));
                          // Bit 7 of the index port is the NMI mask and not part of the address,
                          // so 0xB4 selects byte 0x34.
                          cmosIndex_ = UINT8(Value & 0x7F);
                        }});
  cpu.AttachPort(0x71, {[this](UINT16, UINT32) -> UINT32 { return cmos_[cmosIndex_]; },
                        [this](UINT16, UINT32, UINT32 Value) {
                          cmos_[cmosIndex_] = UINT8(Value);
                          cmosWrites_.push_back({cmosIndex_, UINT8(Value)});
                        }});
  cpu.AttachPort(0x92, {[this](UINT16, UINT32) -> UINT32 { return port92_; },
                        [this](UINT16, UINT32, UINT32 Value) {
                          port92_ = UINT8(Value);
                          port92Writes_.push_back(UINT8(Value));
                        }});
  for (UINT16 port = 0xCF8; port <= 0xCFF; ++port)
    cpu.AttachPort(port, {[this](UINT16 Port, UINT32 Width) { return ConfigRead(Port, Width); },
                          [this](UINT16 Port, UINT32 Width, UINT32 Value) { ConfigWrite(Port, Width, Value); }});
}

VmChipset::~VmChipset() {
  CpuModel& cpu = CpuModel::Current();
  for (UINT16 port : {0x70, 0x71, 0x92}) cpu.DetachPort(port);
  for (UINT16 port = 0xCF8; port <= 0xCFF; ++port) cpu.DetachPort(port);
  if (pmBase_ != 0) {
    cpu.DetachPort(pmBase_ + 4);
    cpu.DetachPort(pmBase_ + 8);
  }
  ClearPciFunctions();
  gChipset = nullptr;
}

// Sizes are stored in 64 KiB units, the low one counted from 16 MiB and capped at 0xFFFF. A LowTop
// of 2 GiB gives 0x7F00, so 0x34 holds 0x00 and 0x35 holds 0x7F; a HighSize of 1 GiB gives 0x4000
// across 0x5B to 0x5D. The bytes are set directly and so do not appear in cmosWrites_.
void VmChipset::SetMemory(UINT64 LowTop, UINT64 HighSize) {
  UINT64 low = LowTop > 0x1000000 ? (LowTop - 0x1000000) >> 16 : 0;
  if (low > 0xFFFF) low = 0xFFFF;
  cmos_[0x34] = UINT8(low);
  cmos_[0x35] = UINT8(low >> 8);
  const UINT64 high = HighSize >> 16;
  cmos_[0x5B] = UINT8(high);
  cmos_[0x5C] = UINT8(high >> 8);
  cmos_[0x5D] = UINT8(high >> 16);
}

// Goes straight to PciConfigWrite, past ConfigWrite, so nothing is recorded or checked and
// UpdatePm has to be called explicitly. On the I440fx a base register of 0x00000001 becomes
// 0xB001.
void VmChipset::EnablePmAsBefore() {
  const SouthBridge* s = SouthOf(kind_);
  if (s == nullptr) return;
  const UINT32 base = PciConfigRead(0, 0, s->Device, s->Function, 0x40, 4);
  PciConfigWrite(0, 0, s->Device, s->Function, 0x40, 4, (base & ~s->BaseMask) | s->BiosPmBase);
  PciConfigWrite(0, 0, s->Device, s->Function, s->EnableRegister, 1,
                 PciConfigRead(0, 0, s->Device, s->Function, s->EnableRegister, 1) | s->EnableBit);
  UpdatePm();
}

// Empties the logs only; CMOS contents, the latched address and the power-management base stay.
void VmChipset::ClearRecord() {
  configWrites_.clear();
  cmosWrites_.clear();
  port92Writes_.clear();
  faults_.clear();
}

// An interrupt between the address write and the data access could change 0xCF8, hence the check.
// It just notes the fault; the access still goes ahead.
void VmChipset::CheckInterrupts(const char* What) {
  if (CpuModel::Current().InterruptFlag()) faults_.push_back(std::string(What) + " with interrupts enabled");
}

UINT32 VmChipset::ConfigRead(UINT16 Port, UINT32 Width) {
  if (Port == 0xCF8) {
    if (Width != 4) faults_.push_back("0xCF8 read with width " + std::to_string(Width));
    return Width == 4 ? cf8_ : Ones(Width);
  }
  if (Port < 0xCFC) return Ones(Width);
  CheckInterrupts("configuration read");
  const UINT32 offset = Port - 0xCFC;
  // Bit 31 of the address enables the access, and the data must not run past the four bytes at
  // 0xCFC. With 0x80000B40 latched, a 2-byte read at 0xCFE is device 1, function 3, register 0x42.
  if ((cf8_ & 0x80000000u) == 0 || offset + Width > 4) {
    faults_.push_back("configuration read without an address at 0xCF8");
    return Ones(Width);
  }
  return PciConfigRead(0, UINT8(cf8_ >> 16), (cf8_ >> 11) & 0x1F, (cf8_ >> 8) & 7, (cf8_ & 0xFC) + offset, Width);
}

void VmChipset::ConfigWrite(UINT16 Port, UINT32 Width, UINT32 Value) {
  if (Port == 0xCF8) {
    if (Width != 4) faults_.push_back("0xCF8 written with width " + std::to_string(Width));
    else cf8_ = Value;
    return;
  }
  if (Port < 0xCFC) return;
  CheckInterrupts("configuration write");
  const UINT32 offset = Port - 0xCFC;
  if ((cf8_ & 0x80000000u) == 0 || offset + Width > 4) {
    faults_.push_back("configuration write without an address at 0xCF8");
    return;
  }
  const UINT8 bus = UINT8(cf8_ >> 16), device = (cf8_ >> 11) & 0x1F, function = (cf8_ >> 8) & 7;
  const UINT16 reg = UINT16((cf8_ & 0xFC) + offset);
  configWrites_.push_back({bus, device, function, reg, Width, Value});
  PciConfigWrite(0, bus, device, function, reg, Width, Value);
  // A write covering byte 0x40 may carry a 0 in the I/O space bit, so the bit is set again: a
  // 4-byte write at 0x40 qualifies, one at 0x44 does not.
  if (kind_ == HostBridgeKind::I440fx && bus == 0 && device == 1 && function == 3 && reg <= 0x40 && reg + Width > 0x40)
    PciConfigWrite(0, 0, 1, 3, 0x40, 1, PciConfigRead(0, 0, 1, 3, 0x40, 1) | 1);
  UpdatePm();
}

// The block follows the base register and the enable bit, as the south bridge decodes it.
void VmChipset::UpdatePm() {
  const SouthBridge* s = SouthOf(kind_);
  UINT16 base = 0;
  if (s != nullptr && (PciConfigRead(0, 0, s->Device, s->Function, s->EnableRegister, 1) & s->EnableBit) != 0)
    base = UINT16(PciConfigRead(0, 0, s->Device, s->Function, 0x40, 4) & s->BaseMask);
  // An unchanged base leaves the attached handlers alone. Otherwise the old ports are released
  // before new ones are attached, and base 0, from a disabled or unprogrammed block, attaches
  // none.
  if (base == pmBase_) return;
  CpuModel& cpu = CpuModel::Current();
  if (pmBase_ != 0) {
    cpu.DetachPort(pmBase_ + 4);
    cpu.DetachPort(pmBase_ + 8);
  }
  pmBase_ = base;
  if (base == 0) return;
  // Offset 4 reads 0 and ignores writes. The timer at offset 8 wraps at 24 bits: 0xFFFFFF is
  // followed by 0x164.
  cpu.AttachPort(base + 4, {[](UINT16, UINT32) -> UINT32 { return 0; }, [](UINT16, UINT32, UINT32) {}});
  // The 24-bit timer moves on with every read.
  cpu.AttachPort(base + 8, {[this](UINT16, UINT32) -> UINT32 { return pmTimer_ = (pmTimer_ + 357) & 0xFFFFFF; },
                            [](UINT16, UINT32, UINT32) {}});
}

}  // namespace emu
