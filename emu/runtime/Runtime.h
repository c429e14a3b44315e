// The bench's runtime services: variables (volatile and non-volatile, the latter kept in a
// file between runs), the real-time clock and ResetSystem.
#pragma once

#include <cstdint>
#include <string>

#include "uefi/SystemTable.h"

namespace emu {

struct RuntimeConfig {
  std::string varsFile;              // empty: non-volatile variables live in memory only
  uint64_t storeLimit = 64 * 1024;   // bytes per store (NV and volatile each)
};

// Fills every slot of rt (the caller sets the header and its CRC) and loads the NV store.
void InitRuntimeServices(EFI_RUNTIME_SERVICES* rt, const RuntimeConfig& config);
// Writes the NV store back and forgets every variable.
void ShutdownRuntimeServices();

// Test hooks.
void RefuseVariableWrites(const std::u16string& name, bool refuse);  // SetVariable gives EFI_WRITE_PROTECTED
void SetWallClock(const EFI_TIME& now);                            // what GetTime reads from now on

}  // namespace emu
