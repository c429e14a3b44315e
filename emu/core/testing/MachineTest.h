// A booted machine per test, and small builders the core's tests share.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "emu/core/Machine.h"
#include "uefi/Protocol/DevicePath.h"

namespace emu::testing {

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Boot(config_);
    bs = BootServices();
  }
  void TearDown() override { Shutdown(); }

  // A handle with one protocol of its own (a distinct dummy GUID per call).
  EFI_HANDLE NewHandle(const EFI_GUID& guid, void* iface = nullptr) {
    EFI_HANDLE h = nullptr;
    EXPECT_EQ(bs->InstallProtocolInterface(&h, &guid, EFI_NATIVE_INTERFACE, iface), EFI_SUCCESS);
    return h;
  }

  MachineConfig config_;
  EFI_BOOT_SERVICES* bs = nullptr;
};

// GUIDs for protocols that exist only in these tests.
inline EFI_GUID TestGuid(uint32_t n) { return EFI_GUID{0x7e570000u + n, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa}}; }

// Device paths built node by node; the end node is added by Path().
class PathBuilder {
 public:
  PathBuilder& Node(uint8_t type, uint8_t subType, std::vector<uint8_t> payload) {
    const size_t len = payload.size() + 4;
    bytes_.insert(bytes_.end(), {type, subType, uint8_t(len), uint8_t(len >> 8)});
    bytes_.insert(bytes_.end(), payload.begin(), payload.end());
    return *this;
  }
  PathBuilder& Pci(uint8_t device, uint8_t function) { return Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {function, device}); }
  PathBuilder& File(const std::u16string& name) {
    std::vector<uint8_t> p;
    for (char16_t c : name) p.insert(p.end(), {uint8_t(c), uint8_t(c >> 8)});
    p.insert(p.end(), {0, 0});
    return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, p);
  }
  PathBuilder& EndInstance() { return Node(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, {}); }
  std::vector<uint8_t> Build() const {
    std::vector<uint8_t> out = bytes_;
    out.insert(out.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
    return out;
  }

 private:
  std::vector<uint8_t> bytes_;
};

inline EFI_DEVICE_PATH_PROTOCOL* AsPath(std::vector<uint8_t>& bytes) {
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(bytes.data());
}

}  // namespace emu::testing
