/*
 * Wraps the boot services' pool calls for the rest of the library, with PoolAllocate as the one
 * path to AllocatePool. Until UefiImageInit has supplied boot services, allocations return null
 * and PoolFree does nothing.
 */
#include "support/uefi/Pool.h"

#include "support/base/Memory.h"
#include "support/uefi/ImageContext.h"

VOID* PoolAllocate(UINTN Size) {
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  if (bs == nullptr) return nullptr;
  VOID* buffer = nullptr;
  if (EFI_ERROR(bs->AllocatePool(EfiBootServicesData, Size, &buffer))) return nullptr;
  return buffer;
}

VOID* PoolAllocateBootData(UINTN Size) { return PoolAllocate(Size); }

VOID* PoolAllocateZeroed(UINTN Size) {
  VOID* buffer = PoolAllocate(Size);
  if (buffer != nullptr) MemZero(buffer, Size);
  return buffer;
}

VOID* PoolDuplicate(UINTN Size, const VOID* Source) {
  if (Source == nullptr && Size != 0) return nullptr;
  VOID* buffer = PoolAllocate(Size);
  if (buffer != nullptr) MemCopy(buffer, Source, Size);
  return buffer;
}

VOID* PoolResize(UINTN OldSize, UINTN NewSize, VOID* OldBuffer) {
  // Allocating before freeing is what lets the caller keep the old buffer on failure. Zeroing
  // covers the tail when growing: from 4 to 10 bytes, 4 are copied and 6 stay zero.
  VOID* buffer = PoolAllocateZeroed(NewSize);
  if (buffer == nullptr) return nullptr;
  if (OldBuffer != nullptr) {
    MemCopy(buffer, OldBuffer, OldSize < NewSize ? OldSize : NewSize);
    PoolFree(OldBuffer);
  }
  return buffer;
}

VOID PoolFree(VOID* Buffer) {
  if (Buffer == nullptr || gImage.BootServices == nullptr) return;
  // FreePool can only refuse a pointer it never handed out; there is nothing to do about that.
  (void)gImage.BootServices->FreePool(Buffer);
}
