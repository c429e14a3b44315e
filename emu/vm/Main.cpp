// vm: runs one image on the bench's emulated machine (see README.md).
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "emu/vm/State.h"
#include "emu/vm/Vm.h"

// Returns 2 for arguments that do not parse, 1 when the files, image or state cannot be set up,
// and otherwise the exit code of the run.
int main(int argc, char** argv) {
  emu::VmOptions options;
  std::string error;
  if (!emu::ParseVmArgs(argc, argv, &options, &error)) {
    fprintf(stderr, "vm: %s\n", error.c_str());
    return 2;
  }
  if (options.help) {
    fputs(emu::VmUsage().c_str(), stdout);
    return 0;
  }
  std::error_code ec;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  // Falls back to the name the program was started by when the link cannot be read.
  if (ec) self = argv[0];
  std::string image;
  std::string banner;
  // The steps run left to right and stop at the first failure, so the message printed is that
  // step's. The image is assigned midway, for RunVm below.
  if (!emu::CheckVmFiles(options, &error) || (image = emu::FindImage(options, self, &error)).empty() ||
      !emu::UseDefaultState(&options, self, &banner, &error)) {
    fprintf(stderr, "vm: %s\n", error.c_str());
    return 1;
  }
  emu::VmHost host;
  host.stdinIsTerminal = isatty(STDIN_FILENO) != 0;
  host.stdoutIsTerminal = isatty(STDOUT_FILENO) != 0;
  host.echo = true;
  if (!banner.empty()) fprintf(stderr, "%s\n", banner.c_str());
  emu::VmOutcome outcome = emu::RunVm(options, image, host);
  // The terminal face drew over the first line: say it again where it stays.
  if (!banner.empty() && host.stdoutIsTerminal && !options.keysGiven) fprintf(stderr, "%s\n", banner.c_str());
  if (!outcome.message.empty()) fprintf(stderr, "%s\n", outcome.message.c_str());
  return outcome.exitCode;
}
