// DEFERRED_CALL_PROTOCOL: work that event notifications queue at a task priority and that
// the network drivers run later. Outside the standards; this system names its GUID.
#pragma once

#include "uefi/Base.h"

using DEFERRED_CALL_PROCEDURE = VOID(EFIAPI*)(VOID* Context);

struct DEFERRED_CALL_PROTOCOL {
  EFI_STATUS(EFIAPI* QueueCall)(EFI_TPL Tpl, DEFERRED_CALL_PROCEDURE Procedure, VOID* Context);
  EFI_STATUS(EFIAPI* DispatchCalls)();
};
static_assert(sizeof(DEFERRED_CALL_PROTOCOL) == 16);

inline constexpr EFI_GUID DEFERRED_CALL_PROTOCOL_GUID = {0x480f8ae9, 0x0c46, 0x4aa9, {0xbc, 0x89, 0xdb, 0x9f, 0xba, 0x61, 0x98, 0x06}};
EFI_GUID_OF(DEFERRED_CALL_PROTOCOL, DEFERRED_CALL_PROTOCOL_GUID);
