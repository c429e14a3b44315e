// LOGO_STATE_PROTOCOL: served by the platform's boot-logo driver. SetLogo tells it which image
// the screen shows at which place; a null image and zero box mean no logo is shown any more.
#pragma once

#include "uefi/Base.h"

struct LOGO_STATE_PROTOCOL {
  EFI_STATUS(EFIAPI* SetLogo)(LOGO_STATE_PROTOCOL* This, VOID* Image, UINTN X, UINTN Y, UINTN Width, UINTN Height);
};
static_assert(sizeof(LOGO_STATE_PROTOCOL) == 8);

inline constexpr EFI_GUID LOGO_STATE_PROTOCOL_GUID = {0xc2c29e49, 0x3172, 0x4883, {0x9c, 0x7a, 0x73, 0xe4, 0x1e, 0x8e, 0xaa, 0xee}};
EFI_GUID_OF(LOGO_STATE_PROTOCOL, LOGO_STATE_PROTOCOL_GUID);
