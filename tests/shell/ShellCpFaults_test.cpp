// cp under injected volume faults: a failed block copy leaves neither a partial file nor a
// damaged old destination.
#include "tests/shell/ShellCoreFixture.h"

namespace {

namespace fs = std::filesystem;

class ShellCpFaultTest : public shelltest::ShellCoreTest {
 protected:
  void Populate() override {
    Write("src.bin", std::string(5000, 's'));
    Write("old.bin", "keep me");
  }
};

TEST_F(ShellCpFaultTest, FailedWriteRemovesPartialCopyAndKeepsOldDestination) {
  struct Case {
    const CHAR16* line;
    const char* target;
    const char* before;  // "" when the target did not exist
  } cases[] = {
      {u"cp fs0:\\src.bin fs0:\\new.bin", "new.bin", ""},
      {u"cp -q fs0:\\src.bin fs0:\\old.bin", "old.bin", "keep me"},
  };
  for (const Case& c : cases) {
    emu::InjectFileFault(volume_, emu::FileOp::Write, EFI_DEVICE_ERROR, 100);
    EFI_STATUS reported = EFI_SUCCESS;
    DispatchCommandLine(c.line, &reported);
    EXPECT_NE(Screen().find("IO Error"), std::string::npos) << Screen();
    if (*c.before == 0)
      EXPECT_FALSE(fs::exists(root_ / c.target)) << "the partial copy was left";
    else
      EXPECT_EQ(Read(c.target), c.before);
    for (const auto& e : fs::directory_iterator(root_))
      EXPECT_EQ(e.path().filename().string().find('~'), std::string::npos) << e.path();
  }
}

// Copies a killed cp left beside the destination (".cp~", ".cp~1" ...) never block a later
// copy onto that name, and are not taken over: they may be anyone's files.
TEST_F(ShellCpFaultTest, LeftoverCopiesNeverBlockALaterCopy) {
  const char* leftovers[] = {"old.bin.cp~", "old.bin.cp~1", "old.bin.cp~2", "old.bin.cp~3",
                             "old.bin.cp~4", "old.bin.cp~5", "old.bin.cp~6"};
  for (const char* name : leftovers) Write(name, name);
  EFI_STATUS reported = EFI_SUCCESS;
  EXPECT_EQ(DispatchCommandLine(u"cp -q fs0:\\src.bin fs0:\\old.bin", &reported), EFI_SUCCESS);
  EXPECT_EQ(reported, EFI_SUCCESS) << Screen();
  EXPECT_EQ(Read("old.bin"), std::string(5000, 's'));
  for (const char* name : leftovers) EXPECT_EQ(Read(name), name);
  EXPECT_FALSE(fs::exists(root_ / "old.bin.cp~7"));
}

}  // namespace
