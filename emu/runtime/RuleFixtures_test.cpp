// Images that break a variable rule: the machine refuses the write and records the rule.
#include <gtest/gtest.h>

#include "emu/vm/TestMachine.h"

namespace emu {
namespace {

TEST(VariableRuleFixtures, EachImageBreaksItsRule) {
  struct Case {
    const char* image;
    EFI_STATUS status;
    const char* rule;
  };
  const Case cases[] = {
      {"emu_rule_secureboot_write", EFI_WRITE_PROTECTED, "read-only variable"},
      {"emu_rule_volatile_bootorder", EFI_INVALID_PARAMETER, "variable attributes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    VmOptions o;
    o.image = c.image;
    TestRun r = RunTestMachine(o, FW_IMAGE_DIR);
    EXPECT_EQ(r.status, c.status) << r.message;
    EXPECT_EQ(RulesBroken(), std::vector<std::string>{c.rule});
  }
}

}  // namespace
}  // namespace emu
