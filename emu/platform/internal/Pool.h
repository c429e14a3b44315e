// Where the platform protocols get the memory they hand to their callers.
#pragma once

#include <cstddef>

#include "uefi/SystemTable.h"

namespace emu::platform {

// Memory from the machine's AllocatePool while a machine is up, from the host heap before, so
// the routines can be tested on their own. Callers free what they get with PoolFree (or, when
// a machine is up, with FreePool).
void* PoolAllocate(size_t size);
void PoolFree(void* buffer);

// From now on PoolAllocate/PoolFree use the boot services `services` returns, or the host heap
// while it returns nullptr (no machine up).
void UseMachinePool(EFI_BOOT_SERVICES* (*services)());

}  // namespace emu::platform
