// The main of every unit and end-to-end test: GoogleTest, plus a check after each test that the
// machines it ran broke no UEFI or PI rule the test did not expect (emu::ExpectRule).
#include <gtest/gtest.h>

#include <string>

namespace emu {
// Weak: a test without the machine links without it.
std::string SettleExpectedRules() __attribute__((weak));
}  // namespace emu

namespace {

class RuleListener : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    if (emu::SettleExpectedRules) emu::SettleExpectedRules();
  }
  // Runs before the result printer's, so the failure belongs to this test.
  void OnTestEnd(const ::testing::TestInfo&) override {
    if (!emu::SettleExpectedRules) return;
    const std::string problems = emu::SettleExpectedRules();
    if (!problems.empty()) ADD_FAILURE() << problems;
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new RuleListener);
  return RUN_ALL_TESTS();
}
