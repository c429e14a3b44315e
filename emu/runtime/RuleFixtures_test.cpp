// Images that break a variable rule: the machine refuses the write and records the rule, and
// the runner fails naming it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "emu/vm/TestMachine.h"

namespace emu {
namespace {

namespace fs = std::filesystem;

// The runner's exit status and what it wrote on stderr.
int RunVm(const std::string& image, std::string* err) {
  const fs::path base = fs::temp_directory_path() / ("rule_fixture_" + std::to_string(getpid()));
  const fs::path errFile = base.string() + ".err";
  int rc = std::system((std::string(VM_EXECUTABLE) + " --state " + base.string() + " --image " + image + " 2>" +
                        errFile.string() + " >/dev/null")
                           .c_str());
  std::ifstream in(errFile);
  std::ostringstream text;
  text << in.rdbuf();
  *err = text.str();
  fs::remove(errFile);
  fs::remove_all(base);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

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
    ExpectRule(c.rule);
    VmOptions o;
    o.image = c.image;
    TestRun r = RunTestMachine(o, FW_IMAGE_DIR);
    EXPECT_EQ(r.status, c.status) << r.message;
    EXPECT_EQ(RulesBroken(), std::vector<std::string>{c.rule});
    EXPECT_EQ(SettleExpectedRules(), "");
    std::string err;
    EXPECT_EQ(RunVm(c.image, &err), kRuleBrokenExit) << err;
    EXPECT_NE(err.find(std::string("emu: rule broken: ") + c.rule + ": "), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace emu
