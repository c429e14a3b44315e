// For end-to-end tests: boots the standard device set from runner options, runs an image
// headless and gives back its status, the final screen (grid and text) and the log.
#pragma once

#include <string>

#include "emu/vm/Vm.h"

namespace emu {

struct TestRun {
  EFI_STATUS status = EFI_SUCCESS;
  bool poweredOff = false;
  PowerOffRecord powerOff;
  int exitCode = 1;
  std::string message;
  Screen screen;
  std::string screenText;
  std::string log;
  std::vector<BrokenRule> rulesBroken;  // the test fails on these unless it expects them (ExpectRule)
  uint64_t allocations = 0, failedAllocations = 0;  // as in VmOutcome
};

// options.image is a deliverable's name (found in imageDir, e.g. FW_IMAGE_DIR) or a path.
TestRun RunTestMachine(const VmOptions& options, const std::string& imageDir);

}  // namespace emu
