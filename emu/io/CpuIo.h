// EFI_CPU_IO2_PROTOCOL of the bench over the CPU model: memory through the model's checked
// loads and stores, I/O through its port devices.
#pragma once

#include "uefi/Protocol/CpuIo2.h"

namespace emu {

// Installs the protocol on a handle of its own (once per boot); returns the handle.
EFI_HANDLE InstallCpuIo2();
void RemoveCpuIo2();
// From now the next `count` calls of the protocol (any member) return `status` untouched.
void FailCpuIo2(EFI_STATUS status, unsigned count = ~0u);

}  // namespace emu
