// Pool memory: boot-services data from AllocatePool. Every buffer a helper of this library
// returns belongs to the caller, who frees it with PoolFree.
#pragma once

#include "uefi/Base.h"

// NULL on failure; the contents are undefined.
VOID* PoolAllocate(UINTN Size);
VOID* PoolAllocateBootData(UINTN Size);
VOID* PoolAllocateZeroed(UINTN Size);
// A new buffer holding Size bytes of Source; NULL on failure or for a NULL source.
VOID* PoolDuplicate(UINTN Size, const VOID* Source);
// A new zeroed buffer of NewSize holding the first min(OldSize, NewSize) bytes of OldBuffer
// (which may be NULL); the old buffer is freed. On failure NULL, and the old buffer is kept.
VOID* PoolResize(UINTN OldSize, UINTN NewSize, VOID* OldBuffer);
// NULL does nothing.
VOID PoolFree(VOID* Buffer);
