// vm: runs one image on the bench's emulated machine (see README.md).
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "emu/vm/Vm.h"

int main(int argc, char** argv) {
  emu::VmOptions options;
  std::string error;
  if (!emu::ParseVmArgs(argc, argv, &options, &error)) {
    fprintf(stderr, "vm: %s\n%s", error.c_str(), emu::VmUsage());
    return 2;
  }
  if (options.help) {
    fputs(emu::VmUsage(), stdout);
    return 0;
  }
  std::error_code ec;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) self = argv[0];
  std::string image = emu::FindImage(options, self, &error);
  if (image.empty()) {
    fprintf(stderr, "vm: %s\n", error.c_str());
    return 1;
  }
  emu::VmHost host;
  host.stdinIsTerminal = isatty(STDIN_FILENO) != 0;
  host.stdoutIsTerminal = isatty(STDOUT_FILENO) != 0;
  host.echo = true;
  emu::VmOutcome outcome = emu::RunVm(options, image, host);
  if (!outcome.message.empty()) fprintf(stderr, "%s\n", outcome.message.c_str());
  return outcome.exitCode;
}
