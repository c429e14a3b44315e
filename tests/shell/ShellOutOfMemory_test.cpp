// Failed allocations inside the shell core, each one in turn: a line that cannot be worked on
// is reported, never dropped in silence, and a start that loses a command to memory fails as
// a whole instead of running without it.
#include "tests/shell/ShellCoreFixture.h"

namespace {

class ShellOutOfMemoryTest : public shelltest::ShellCoreTest {
 protected:
  std::span<const CommandSet* const> Sets() override { return kAll; }
  static inline const CommandSet* const kAll[] = {&gLevel1CommandSet, &gLevel2CommandSet};
};

TEST_F(ShellOutOfMemoryTest, ExitLineIsRunOrReported) {
  int reported = 0;
  for (uint64_t n = 1; n <= 40; ++n) {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = emu::SystemTable()->ConOut;
    out->ClearScreen(out);
    emu::FailNthAllocation(n);
    EFI_STATUS reportedStatus = EFI_SUCCESS;
    EFI_STATUS s = DispatchCommandLine(u"exit 5", &reportedStatus);
    emu::FailNthAllocation(0);
    DeferredFreeDrain(&gShell->DeferredFreeList);
    if (gShell->Script.ExitRequested) {
      EXPECT_EQ(gShell->Script.ExitCode, 5u) << "allocation " << n;
      ClearExitRequest();
      continue;
    }
    ++reported;
    // The line's result, or the command's status when the command itself ran and failed.
    EXPECT_TRUE(EFI_ERROR(s) || EFI_ERROR(reportedStatus)) << "allocation " << n << "\n" << Screen();
    EXPECT_NE(Screen().find("Out of Resources"), std::string::npos) << "allocation " << n << "\n" << Screen();
  }
  EXPECT_GT(reported, 0);
}

TEST_F(ShellOutOfMemoryTest, StartThatLosesACommandFails) {
  ShellInstanceStop(EFI_SUCCESS);
  ASSERT_EQ(emu::OutstandingAllocations(nullptr), baseline_);
  int failed = 0;
  for (uint64_t n = 1; n <= 400; ++n) {
    emu::FailNthAllocation(n);
    EFI_STATUS s = ShellInstanceStart(image_, emu::SystemTable(), kAll, 2);
    emu::FailNthAllocation(0);
    if (s == EFI_SUCCESS) {
      for (const CHAR16* name : {u"for", u"endfor", u"exit", u"goto", u"if", u"endif", u"cp", u"rm", u"set"})
        EXPECT_TRUE(IsCommandKnown(name)) << shelltest::Narrow(name) << " lost at allocation " << n;
    } else {
      ++failed;
    }
    ShellInstanceStop(s);
    EXPECT_EQ(emu::OutstandingAllocations(nullptr), baseline_) << "allocation " << n;
  }
  EXPECT_GT(failed, 0);
  ASSERT_EQ(ShellInstanceStart(image_, emu::SystemTable(), kAll, 2), EFI_SUCCESS);
  shell_ = &gShell->Protocol;
}

}  // namespace
