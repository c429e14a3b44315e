// The bench's VM chipset on the CPU model's ports: the CMOS (0x70 index, 0x71 data), PCI
// configuration through 0xCF8/0xCFC-0xCFF over emu/pci's configuration-space model, port 0x92,
// and the ACPI power-management block, decoded at its base once the south bridge enables it.
// Two host bridges: 0x1237 (i440FX, PIIX4 PM at 0:1.3) and 0x29C0 (Q35, ICH9 LPC at 0:31.0);
// any other id has no south bridge. One chipset at a time.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "emu/cpu/CpuModel.h"

namespace emu {

enum class HostBridgeKind { I440fx, Q35, Other };

struct ConfigWriteRecord {
  UINT8 Bus, Device, Function;
  UINT16 Register;
  UINT32 Width;
  UINT32 Value;
  bool operator==(const ConfigWriteRecord&) const = default;
};

class VmChipset {
 public:
  static constexpr UINT16 kOtherDeviceId = 0x1234;

  explicit VmChipset(HostBridgeKind Kind);
  ~VmChipset();
  VmChipset(const VmChipset&) = delete;
  VmChipset& operator=(const VmChipset&) = delete;

  HostBridgeKind Kind() const { return kind_; }
  std::array<UINT8, 128>& Cmos() { return cmos_; }
  // The memory sizes in CMOS as QEMU writes them: bytes between 16 MB and LowTop, in 64 KB
  // units (0x34/0x35, capped at 0xFFFF), and bytes above 4 GB (0x5B-0x5D).
  void SetMemory(UINT64 LowTop, UINT64 HighSize);

  // The south bridge as an earlier boot left it: PM base programmed and the block enabled.
  void EnablePmAsBefore();
  // The PM block's base while it is decoded, else 0.
  UINT16 PmBase() const { return pmBase_; }

  const std::vector<ConfigWriteRecord>& ConfigWrites() const { return configWrites_; }
  const std::vector<std::pair<UINT8, UINT8>>& CmosWrites() const { return cmosWrites_; }
  const std::vector<UINT8>& Port92Writes() const { return port92Writes_; }
  UINT8 Port92() const { return port92_; }
  // Configuration data accesses made with interrupts enabled or without the enable bit at
  // 0xCF8, and other misuse. Tests expect none.
  const std::vector<std::string>& Faults() const { return faults_; }
  void ClearRecord();

 private:
  UINT32 ConfigRead(UINT16 Port, UINT32 Width);
  void ConfigWrite(UINT16 Port, UINT32 Width, UINT32 Value);
  void UpdatePm();
  void CheckInterrupts(const char* What);

  HostBridgeKind kind_;
  std::array<UINT8, 128> cmos_{};
  UINT8 cmosIndex_ = 0;
  UINT32 cf8_ = 0;
  UINT8 port92_ = 0;
  UINT16 pmBase_ = 0;
  UINT32 pmTimer_ = 0;
  std::vector<ConfigWriteRecord> configWrites_;
  std::vector<std::pair<UINT8, UINT8>> cmosWrites_;
  std::vector<UINT8> port92Writes_;
  std::vector<std::string> faults_;
};

}  // namespace emu
