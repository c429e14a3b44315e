/*
 * Feeds SevGuestDetect made-up CPUID and MSR answers and checks its result together with the
 * operations it performed. Each case spoils or varies one step of the detection, and the model is
 * reset between cases so the events belong to a single call.
 */
#include "support/cpu/testing/CpuTesting.h"

namespace {

using cputest::CpuTest;
using emu::CpuOp;

TEST_F(CpuTest, SevGuestDetectTruthTable) {
  struct Case {
    const char* name;
    SevSetup setup;
    BOOLEAN expected;
    bool readsMsr;  // the SEV MSR faults where SEV is not reported, so it is read only then
  } cases[] = {
      {"no hypervisor", {false, 0x80000021, true, 0x1}, FALSE, false},
      {"max extended leaf below 0x8000001F", {true, 0x8000001E, true, 0x1}, FALSE, false},
      {"no SEV bit", {true, 0x80000021, false, 0x1}, FALSE, false},
      {"status 00", {true, 0x8000001F, true, 0x0}, FALSE, true},
      {"status 01: SEV", {true, 0x8000001F, true, 0x1}, TRUE, true},
      {"status 11: SEV-ES", {true, 0x80000021, true, 0x3}, FALSE, true},
      {"status 10", {true, 0x80000021, true, 0x2}, FALSE, true},
      {"status 01 with SNP bit", {true, 0x80000021, true, 0x5}, TRUE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cpu().Reset();
    ApplySev(c.setup);
    EXPECT_EQ(SevGuestDetect(), c.expected);
    // The read is checked apart from the result, because the two can differ: status 00 must read
    // the MSR and still answer FALSE.
    EXPECT_EQ(!EventsOf({CpuOp::MsrRead}).empty(), c.readsMsr);
    // Nothing but reads.
    EXPECT_TRUE(EventsOf({CpuOp::MsrWrite, CpuOp::Out, CpuOp::OutString, CpuOp::Cr0Write}).empty());
  }
}

}  // namespace
