// Test helpers over the bench's CPU model.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "emu/cpu/CpuModel.h"
#include "support/cpu/CpuLib.h"

namespace cputest {

class CpuTest : public ::testing::Test {
 protected:
  void SetUp() override { cpu().Reset(); }
  static emu::CpuModel& cpu() { return emu::CpuModel::Current(); }

  // The recorded operations of the given kinds, in order.
  static std::vector<emu::CpuEvent> EventsOf(std::initializer_list<emu::CpuOp> ops) {
    std::vector<emu::CpuEvent> out;
    for (const emu::CpuEvent& e : cpu().Events())
      if (std::find(ops.begin(), ops.end(), e.Op) != ops.end()) out.push_back(e);
    return out;
  }

  // CPUID and MSR answers for one SEV configuration.
  struct SevSetup {
    bool Hypervisor;
    UINT32 MaxExtendedLeaf;
    bool SevBit;
    UINT64 SevStatus;
  };
  static void ApplySev(const SevSetup& s) {
    cpu().SetCpuid(CPUID_VERSION_INFO, {0x000806F8, 0, s.Hypervisor ? 0x80000000u : 0u, 0});
    cpu().SetCpuid(CPUID_EXTENDED_FUNCTION, {s.MaxExtendedLeaf, 0, 0, 0});
    cpu().SetCpuid(CPUID_MEMORY_ENCRYPTION_INFO, {s.SevBit ? 0x0000000Bu : 0x00000001u, 0, 0, 0});
    cpu().SetMsr(MSR_SEV_STATUS, s.SevStatus);
  }
  static constexpr SevSetup kSevGuest = {true, 0x80000021, true, 0x1};
  static constexpr SevSetup kPlainGuest = {true, 0x80000021, false, 0x0};
};

}  // namespace cputest
