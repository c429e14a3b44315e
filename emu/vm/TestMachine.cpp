/*
 * Runs one image without a terminal and flattens the outcome for a test to inspect: FindImage
 * resolves the name, then RunVm boots, runs and tears down.
 */
#include "emu/vm/TestMachine.h"

namespace emu {

TestRun RunTestMachine(const VmOptions& given, const std::string& imageDir) {
  VmOptions options = given;
  options.imageDir = imageDir;
  if (!options.keysGiven) options.keysGiven = true;  // never the host's terminal
  TestRun out;
  std::string error;
  std::string path = FindImage(options, "", &error);
  // An image that cannot be found is reported as a status before any machine is booted.
  if (path.empty()) {
    out.status = EFI_NOT_FOUND;
    out.message = error;
    return out;
  }
  VmOutcome o = RunVm(options, path, VmHost{});
  out.status = o.run.status;
  out.poweredOff = o.run.poweredOff;
  out.powerOff = o.powerOff;
  out.exitCode = o.exitCode;
  out.message = o.message;
  out.screen = o.screen;
  out.screenText = o.screen.Text();
  out.log = o.log;
  out.rulesBroken = o.rulesBroken;
  out.allocations = o.allocations;
  out.failedAllocations = o.failedAllocations;
  return out;
}

}  // namespace emu
