// EFI_COMPONENT_NAME_PROTOCOL and EFI_COMPONENT_NAME2_PROTOCOL (UEFI specification,
// section 11.5). The two differ only in the language codes: ISO 639-2 and RFC 4646.
#pragma once

#include "uefi/Base.h"

// Lets a driver supply readable names for itself and for the controllers it manages. A caller
// picks a code from SupportedLanguages and passes it to either name function. The two structs
// share one layout but stay distinct types, so each can be tied to its own GUID.
struct EFI_COMPONENT_NAME_PROTOCOL {
  EFI_STATUS(EFIAPI* GetDriverName)(EFI_COMPONENT_NAME_PROTOCOL* This, const CHAR8* Language, CHAR16** DriverName);
  EFI_STATUS(EFIAPI* GetControllerName)(EFI_COMPONENT_NAME_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                        EFI_HANDLE ChildHandle, const CHAR8* Language, CHAR16** ControllerName);
  // Three-letter codes run together with no separator, as in "engfra".
  const CHAR8* SupportedLanguages;
};
static_assert(sizeof(EFI_COMPONENT_NAME_PROTOCOL) == 24);

struct EFI_COMPONENT_NAME2_PROTOCOL {
  EFI_STATUS(EFIAPI* GetDriverName)(EFI_COMPONENT_NAME2_PROTOCOL* This, const CHAR8* Language, CHAR16** DriverName);
  // A null ChildHandle asks for the name of the controller itself. The returned string belongs to
  // the driver and must not be freed.
  EFI_STATUS(EFIAPI* GetControllerName)(EFI_COMPONENT_NAME2_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                        EFI_HANDLE ChildHandle, const CHAR8* Language, CHAR16** ControllerName);
  // Codes here vary in length and are separated by semicolons, as in "en;fr".
  const CHAR8* SupportedLanguages;
};
static_assert(sizeof(EFI_COMPONENT_NAME2_PROTOCOL) == 24);

inline constexpr EFI_GUID EFI_COMPONENT_NAME_PROTOCOL_GUID = {0x107a772c, 0xd5e1, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
inline constexpr EFI_GUID EFI_COMPONENT_NAME2_PROTOCOL_GUID = {0x6a7a5cff, 0xe8d9, 0x4f70, {0xba, 0xda, 0x75, 0xab, 0x30, 0x25, 0xce, 0x14}};
EFI_GUID_OF(EFI_COMPONENT_NAME_PROTOCOL, EFI_COMPONENT_NAME_PROTOCOL_GUID);
EFI_GUID_OF(EFI_COMPONENT_NAME2_PROTOCOL, EFI_COMPONENT_NAME2_PROTOCOL_GUID);
