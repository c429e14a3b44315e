/*
 * Takes memory from the machine's pool while the registered callback yields boot services,
 * otherwise from the host heap. Each call asks again, so a buffer must be freed under the same
 * source that supplied it.
 */
#include "emu/platform/internal/Pool.h"

#include <cstdlib>

namespace emu::platform {
namespace {
EFI_BOOT_SERVICES* (*gServices)() = nullptr;

EFI_BOOT_SERVICES* Machine() { return gServices ? gServices() : nullptr; }
}  // namespace

void UseMachinePool(EFI_BOOT_SERVICES* (*services)()) { gServices = services; }

void* PoolAllocate(size_t size) {
  if (EFI_BOOT_SERVICES* bs = Machine()) {
    void* buffer = nullptr;
    return EFI_ERROR(bs->AllocatePool(EfiBootServicesData, size, &buffer)) ? nullptr : buffer;
  }
  // malloc(0) may return null, which would look like a failed allocation.
  return std::malloc(size ? size : 1);
}

void PoolFree(void* buffer) {
  if (!buffer) return;
  if (EFI_BOOT_SERVICES* bs = Machine()) {
    bs->FreePool(buffer);  // nothing to do if the machine refuses
    return;
  }
  std::free(buffer);
}

}  // namespace emu::platform
