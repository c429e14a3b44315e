// The runtime services as the machine's runtime device: installed before main into every
// process that links this library, so each Boot fills the runtime table from here.
#include "emu/runtime/Runtime.h"

namespace emu {
namespace {

void BootRuntime(EFI_RUNTIME_SERVICES* rt, const MachineConfig& config) {
  RuntimeConfig rc;
  rc.varsFile = config.varsFile;
  rc.storeLimit = config.variableStoreLimit;
  rc.maxVariableSize = config.variableMaxSize;
  InitRuntimeServices(rt, rc);
}

const RuntimeServicesDevice kDevice = {BootRuntime, RuntimeExitBootServices, ShutdownRuntimeServices,
                                       HighMonotonicCount};

struct Installer {
  Installer() { InstallRuntimeServicesDevice(&kDevice); }
} gInstaller;

}  // namespace
}  // namespace emu
