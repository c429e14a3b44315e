// VARIABLE_WRITE_LOCK_PROTOCOL: served by the platform's variable driver; after LockVariable
// the named variable refuses writes.
#pragma once

#include "uefi/Base.h"

struct VARIABLE_WRITE_LOCK_PROTOCOL {
  EFI_STATUS(EFIAPI* LockVariable)(const VARIABLE_WRITE_LOCK_PROTOCOL* This, const CHAR16* VariableName,
                                   const EFI_GUID* VendorGuid);
};

inline constexpr EFI_GUID VARIABLE_WRITE_LOCK_PROTOCOL_GUID = {0xcd3d0a05, 0x9e24, 0x437c, {0xa8, 0x91, 0x1e, 0xe0, 0x53, 0xdb, 0x76, 0x38}};
EFI_GUID_OF(VARIABLE_WRITE_LOCK_PROTOCOL, VARIABLE_WRITE_LOCK_PROTOCOL_GUID);
