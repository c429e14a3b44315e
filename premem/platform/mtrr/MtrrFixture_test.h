// A processor with MTRRs on the bench, and its MSRs as the oracle's image.
#pragma once

#include "premem/platform/mtrr/Mtrr.h"
#include "premem/platform/mtrr/testing/MtrrOracle.h"
#include "support/cpu/testing/CpuTesting.h"

namespace mtrrtest {

using namespace mtrroracle;

// Gives each test a modelled processor with a chosen variable MTRR count, address width and
// default type, then reads the result back from its MSRs. Machine comes first, because the other
// helpers use the count and width it stores. Tests compare Image with the map they expect and use
// MsrWrites to see what a call wrote.
class MtrrTest : public cputest::CpuTest {
 protected:
  // With Mtrrs false just the CPUID bit goes; the MSRs are still set up.
  void Machine(UINT32 Vcnt, UINT32 Width, UINT32 Default, bool Mtrrs = true) {
    cpu().Reset();
    cpu().SetCpuid(CPUID_VERSION_INFO, {0x000806F8, 0, 0, Mtrrs ? (1u << 12) : 0u});
    cpu().SetCpuid(CPUID_EXTENDED_FUNCTION, {0x80000008, 0, 0, 0});
    cpu().SetCpuid(0x80000008, {Width, 0, 0, 0});
    cpu().SetMsr(MSR_IA32_MTRRCAP, Vcnt | 0x100 | 0x400);
    cpu().SetMsr(MSR_IA32_MTRR_DEF_TYPE, 0xC00 | Default);
    for (const MtrrFixedRange& r : kMtrrFixedRanges) cpu().SetMsr(r.Msr, 0x0606060606060606ull);
    cpu().SetInterruptFlag(true);
    vcnt_ = Vcnt;
    width_ = Width;
    // Drops earlier events, so MsrWrites starts empty for the test.
    cpu().ClearEvents();
  }
  void SetVariable(UINT32 Slot, UINT64 Base, UINT64 Size, UINT32 Type) {
    UINT64 vbm = (1ull << width_) - 1;
    cpu().SetMsr(MSR_IA32_MTRR_PHYSBASE0 + 2 * Slot, Base | Type);
    // Size must be a power of two: 0x10000000 at width 36 gives mask 0xFF0000800, valid bit
    // included.
    cpu().SetMsr(MSR_IA32_MTRR_PHYSBASE0 + 2 * Slot + 1, ((~Size + 1) & vbm) | 0x800);
  }
  MsrImage Image() const {
    MsrImage m;
    m.Width = width_;
    m.DefType = cpu().Msr(MSR_IA32_MTRR_DEF_TYPE);
    for (UINT32 k = 0; k < 11; ++k) m.Fixed[k] = cpu().Msr(kMtrrFixedRanges[k].Msr);
    for (UINT32 n = 0; n < vcnt_; ++n)
      m.Variable.push_back(
          {cpu().Msr(MSR_IA32_MTRR_PHYSBASE0 + 2 * n), cpu().Msr(MSR_IA32_MTRR_PHYSBASE0 + 2 * n + 1)});
    return m;
  }
  int VariableInUse() const {
    int used = 0;
    for (UINT32 n = 0; n < vcnt_; ++n) used += (cpu().Msr(MSR_IA32_MTRR_PHYSBASE0 + 2 * n + 1) & 0x800) != 0;
    return used;
  }
  std::vector<emu::CpuEvent> MsrWrites() const { return EventsOf({emu::CpuOp::MsrWrite}); }
  UINT32 vcnt_ = 8;
  UINT32 width_ = 36;
};

}  // namespace mtrrtest
