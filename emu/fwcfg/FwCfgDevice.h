// The bench's fw_cfg device, QEMU's x86 layout: 0x510 selects an item (16-bit write, rewinds
// its read position), 0x511 reads it a byte at a time (strings too), and 0x514/0x518 take the
// byte-swapped halves of a DMA record's address; the 0x518 write runs the transfer. Items 0, 1,
// 5 and the file directory 0x19 are built from the device's settings; files get selectors from
// 0x20 in the order they were added. Host build: a DMA address is a pointer of this process.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "emu/cpu/CpuModel.h"

namespace emu {

class FwCfgDevice {
 public:
  static constexpr UINT16 kSelectorPort = 0x510;
  static constexpr UINT16 kDataPort = 0x511;
  static constexpr UINT16 kDmaHighPort = 0x514;
  static constexpr UINT16 kDmaLowPort = 0x518;
  static constexpr UINT16 kSignature = 0x0000;
  static constexpr UINT16 kId = 0x0001;
  static constexpr UINT16 kCpuCount = 0x0005;
  static constexpr UINT16 kFileDir = 0x0019;
  static constexpr UINT16 kFirstFile = 0x0020;
  static constexpr UINT32 kDmaError = 0x01;
  static constexpr UINT32 kDmaRead = 0x02;

  // Attaches to the current CPU model's four ports; detaches on destruction.
  FwCfgDevice();
  ~FwCfgDevice();
  FwCfgDevice(const FwCfgDevice&) = delete;
  FwCfgDevice& operator=(const FwCfgDevice&) = delete;

  // A file of exact bytes; its selector is returned.
  UINT16 AddFile(const std::string& Name, std::vector<UINT8> Bytes);
  // An item's bytes as given, in place of what the device would build (a raw directory, a
  // signature, feature bits).
  void SetItem(UINT16 Selector, std::vector<UINT8> Bytes);
  void SetCpuCount(UINT16 Count) { cpuCount_ = Count; }

  // Switches. Absent: the ports are not decoded (all ones, writes dropped). No DMA: feature
  // bit 1 clear and the DMA ports not decoded. DMA error: every transfer ends with the error bit.
  void SetAbsent(bool Value);
  void SetDmaEnabled(bool Value);
  void SetDmaError(bool Value) { dmaError_ = Value; }

  // The bytes an item reads as (built items included).
  std::vector<UINT8> Item(UINT16 Selector) const;

  // Ports accessed (reads and writes), DMA transfers run, and every misuse of the device
  // (wrong width, a record whose control word the device does not take). Tests expect none.
  const std::set<UINT16>& PortsTouched() const { return touched_; }
  UINT64 DmaTransfers() const { return dmaTransfers_; }
  const std::vector<std::string>& Faults() const { return faults_; }
  void ClearRecord();

 private:
  void Attach();
  void Detach();
  UINT32 Read(UINT16 Port, UINT32 Width);
  void Write(UINT16 Port, UINT32 Width, UINT32 Value);
  void RunDma(UINT64 RecordAddress);
  void Fault(std::string Text) { faults_.push_back(std::move(Text)); }

  struct File {
    std::string Name;
    UINT16 Selector;
    std::vector<UINT8> Bytes;
  };
  std::vector<File> files_;
  std::map<UINT16, std::vector<UINT8>> items_;
  UINT16 cpuCount_ = 1;
  bool absent_ = false;
  bool dma_ = true;
  bool dmaError_ = false;
  UINT16 selected_ = 0;
  UINT64 offset_ = 0;
  UINT32 dmaHigh_ = 0;
  std::set<UINT16> touched_;
  UINT64 dmaTransfers_ = 0;
  std::vector<std::string> faults_;
};

}  // namespace emu
