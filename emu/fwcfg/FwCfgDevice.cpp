/*
 * Answers the port accesses that CpuModel passes to the handlers registered by Attach. A selector
 * write sets selected_ and zeroes offset_; byte reads and DMA reads then both take their data from
 * Item and advance the same offset_, so the two can be mixed within one item. Item builds its
 * bytes anew on each request, so a changed setting or added file shows in the next read. Misuse is
 * recorded as a fault and the run goes on.
 */
#include "emu/fwcfg/FwCfgDevice.h"

#include <cstring>

namespace emu {

namespace {

// Most significant byte first: 5 in 4 bytes becomes 00 00 00 05. Bits of Value above the requested
// bytes are dropped.
void PutBe(std::vector<UINT8>& Out, UINT64 Value, int Bytes) {
  for (int i = Bytes - 1; i >= 0; --i) Out.push_back(UINT8(Value >> (8 * i)));
}
void PutLe(std::vector<UINT8>& Out, UINT64 Value, int Bytes) {
  for (int i = 0; i < Bytes; ++i) Out.push_back(UINT8(Value >> (8 * i)));
}
// The casts come before the shifts because a UINT8 promotes to signed int, where a top byte of
// 0x80 or more would not fit after shifting by 24.
UINT32 LoadBe32(const UINT8* P) { return UINT32(P[0]) << 24 | UINT32(P[1]) << 16 | UINT32(P[2]) << 8 | P[3]; }
void StoreBe32(UINT8* P, UINT32 V) {
  P[0] = UINT8(V >> 24);
  P[1] = UINT8(V >> 16);
  P[2] = UINT8(V >> 8);
  P[3] = UINT8(V);
}

}  // namespace

FwCfgDevice::FwCfgDevice() { Attach(); }
FwCfgDevice::~FwCfgDevice() { Detach(); }

void FwCfgDevice::Attach() {
  CpuModel& cpu = CpuModel::Current();
  for (UINT16 port : {kSelectorPort, kDataPort, kDmaHighPort, kDmaLowPort}) {
    if ((port == kDmaHighPort || port == kDmaLowPort) && !dma_) continue;
    // The handlers capture this, so the device must keep its address and detach before it dies;
    // the deleted copy operations and the destructor see to that.
    cpu.AttachPort(port, {[this](UINT16 p, UINT32 w) { return Read(p, w); },
                          [this](UINT16 p, UINT32 w, UINT32 v) { Write(p, w, v); }});
  }
}
void FwCfgDevice::Detach() {
  CpuModel& cpu = CpuModel::Current();
  // Detaches all four ports whatever dma_ says, because SetDmaEnabled changes dma_ first and the
  // DMA ports may still be attached from the old setting.
  for (UINT16 port : {kSelectorPort, kDataPort, kDmaHighPort, kDmaLowPort}) cpu.DetachPort(port);
}

void FwCfgDevice::SetAbsent(bool Value) {
  absent_ = Value;
  Detach();
  if (!absent_) Attach();
}
void FwCfgDevice::SetDmaEnabled(bool Value) {
  dma_ = Value;
  Detach();
  // While absent, only the flag changes; it takes effect when SetAbsent(false) attaches again.
  if (!absent_) Attach();
}

UINT16 FwCfgDevice::AddFile(const std::string& Name, std::vector<UINT8> Bytes) {
  // Selectors follow the number of files: the first gets 0x20, the second 0x21. Nothing here
  // removes a file, so a selector stays valid.
  UINT16 selector = UINT16(kFirstFile + files_.size());
  files_.push_back({Name, selector, std::move(Bytes)});
  return selector;
}
void FwCfgDevice::SetItem(UINT16 Selector, std::vector<UINT8> Bytes) { items_[Selector] = std::move(Bytes); }

// Clears only what was observed. The selected item, its read position and the switches stay as
// they are.
void FwCfgDevice::ClearRecord() {
  touched_.clear();
  dmaTransfers_ = 0;
  faults_.clear();
}

std::vector<UINT8> FwCfgDevice::Item(UINT16 Selector) const {
  // Bytes given through SetItem win over built items and files alike, even when they are empty.
  if (auto it = items_.find(Selector); it != items_.end()) return it->second;
  std::vector<UINT8> out;
  switch (Selector) {
    case kSignature:
      return {'Q', 'E', 'M', 'U'};
    case kId:
      PutLe(out, dma_ ? 3 : 1, 4);  // bit 0 traditional interface, bit 1 DMA
      return out;
    case kCpuCount:
      PutLe(out, cpuCount_, 2);
      return out;
    case kFileDir:
      PutBe(out, files_.size(), 4);
      // Each directory entry takes 64 bytes: size 4, selector 2, reserved 2, name 56. One file
      // thus makes an item of 4 + 64 = 68 bytes.
      for (const File& f : files_) {
        PutBe(out, f.Bytes.size(), 4);
        PutBe(out, f.Selector, 2);
        PutBe(out, 0, 2);
        char name[56] = {};
        // Copying at most 55 characters leaves the last zero in place, so a longer name is cut but
        // still terminated.
        std::strncpy(name, f.Name.c_str(), sizeof(name) - 1);
        out.insert(out.end(), name, name + sizeof(name));
      }
      return out;
  }
  for (const File& f : files_)
    if (f.Selector == Selector) return f.Bytes;
  return out;  // an unknown item reads as zeros
}

UINT32 FwCfgDevice::Read(UINT16 Port, UINT32 Width) {
  touched_.insert(Port);
  if (Port != kDataPort || Width != 1) {
    Fault("read of port 0x" + std::to_string(Port) + " width " + std::to_string(Width));
    return 0;
  }
  std::vector<UINT8> item = Item(selected_);
  // Reading past the end gives zeros and still advances the position.
  UINT8 v = offset_ < item.size() ? item[offset_] : 0;
  ++offset_;
  return v;
}

void FwCfgDevice::Write(UINT16 Port, UINT32 Width, UINT32 Value) {
  touched_.insert(Port);
  switch (Port) {
    case kSelectorPort:
      // A break leads to the fault at the bottom, while an accepted write returns. The data port
      // has no case, so any write to it is a fault.
      if (Width != 2) break;
      selected_ = UINT16(Value);
      offset_ = 0;
      return;
    case kDmaHighPort:
      if (Width != 4) break;
      dmaHigh_ = __builtin_bswap32(Value);
      return;
    case kDmaLowPort:
      if (Width != 4) break;
      // The low half starts the transfer, so the high half must be written first. It is cleared
      // afterwards, so a later low write alone uses a high half of 0.
      RunDma(UINT64(dmaHigh_) << 32 | __builtin_bswap32(Value));
      dmaHigh_ = 0;
      return;
  }
  Fault("write of port " + std::to_string(Port) + " width " + std::to_string(Width));
}

// The record: Control, Length (big-endian u32 each), Address (big-endian u64).
void FwCfgDevice::RunDma(UINT64 RecordAddress) {
  ++dmaTransfers_;
  auto* record = reinterpret_cast<UINT8*>(RecordAddress);
  if (record == nullptr) {
    Fault("DMA record at address 0");
    return;
  }
  UINT32 control = LoadBe32(record);
  UINT32 length = LoadBe32(record + 4);
  UINT64 address = UINT64(LoadBe32(record + 8)) << 32 | LoadBe32(record + 12);
  // The whole word is compared, so the read bit combined with any other bit is refused too.
  if (control != kDmaRead) {
    Fault("DMA control " + std::to_string(control) + " (only a plain read is expected)");
    StoreBe32(record, kDmaError);
    return;
  }
  // A switched-on error is not the caller's misuse, so it records no fault. A zero-length read may
  // have address 0, since no byte is written.
  if (dmaError_ || (length != 0 && address == 0)) {
    if (!dmaError_) Fault("DMA read into address 0");
    StoreBe32(record, kDmaError);
    return;
  }
  std::vector<UINT8> item = Item(selected_);
  auto* out = reinterpret_cast<UINT8*>(address);
  for (UINT32 i = 0; i < length; ++i, ++offset_) out[i] = offset_ < item.size() ? item[offset_] : 0;
  // A control word of zero tells the caller that the transfer finished without error.
  StoreBe32(record, 0);
}

}  // namespace emu
