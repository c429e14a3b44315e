// A booted bench machine with this library initialised against it, and a check that every
// pool allocation made during the test was given back.
#pragma once

#include <gtest/gtest.h>

#include "emu/core/Machine.h"
#include "support/uefi/UefiLib.h"

namespace uefitest {

inline constexpr EFI_GUID kImageFileGuid = {0x5d0c8a1e, 0x41f2, 0x4b7a, {0x9e, 0x13, 0x27, 0x6b, 0x0a, 0x4c, 0x88, 0x31}};

class BenchTest : public testing::Test {
 protected:
  void SetUp() override {
    emu::Boot(emu::MachineConfig{});
    UefiImageInit(nullptr, emu::SystemTable(), &kImageFileGuid);
    baseline_ = emu::OutstandingAllocations(nullptr);
  }
  void TearDown() override {
    EXPECT_EQ(emu::OutstandingAllocations(nullptr), baseline_) << "pool leaked";
    emu::Shutdown();
  }

  EFI_BOOT_SERVICES* Bs() { return emu::BootServices(); }

  // Installs an interface on a new handle.
  EFI_HANDLE Install(const EFI_GUID& guid, VOID* interface) {
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(Bs()->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, interface), EFI_SUCCESS);
    return handle;
  }

 private:
  size_t baseline_ = 0;
};

}  // namespace uefitest
