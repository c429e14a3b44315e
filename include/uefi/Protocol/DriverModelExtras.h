// Driver configuration (1 and 2) and driver diagnostics (1 and 2), UEFI specification
// section 11. The two versions of each differ only in the language codes: ISO 639-2 for
// version 1, RFC 4646 for version 2.
#pragma once

#include "uefi/Base.h"

using EFI_DRIVER_CONFIGURATION_ACTION_REQUIRED = UINT32;
// Tells the caller what must follow a change of options before it takes effect; the driver only
// reports the action and leaves it to the caller.
inline constexpr EFI_DRIVER_CONFIGURATION_ACTION_REQUIRED EfiDriverConfigurationActionNone = 0;
inline constexpr EFI_DRIVER_CONFIGURATION_ACTION_REQUIRED EfiDriverConfigurationActionStopController = 1;
inline constexpr EFI_DRIVER_CONFIGURATION_ACTION_REQUIRED EfiDriverConfigurationActionRestartController = 2;
inline constexpr EFI_DRIVER_CONFIGURATION_ACTION_REQUIRED EfiDriverConfigurationActionRestartPlatform = 3;

// No member depends on Version, so both instantiations have the same layout. The parameter exists
// to make them distinct types: with two aliases of one struct, EFI_GUID_OF would have to tie two
// GUIDs to the same type.
template <int Version>
struct EFI_DRIVER_CONFIGURATION_PROTOCOL_T {
  // Language selects the language of the driver's dialogue and must be one that SupportedLanguages
  // offers. A NULL ChildHandle addresses the controller itself.
  EFI_STATUS(EFIAPI* SetOptions)(EFI_DRIVER_CONFIGURATION_PROTOCOL_T* This, EFI_HANDLE ControllerHandle,
                                 EFI_HANDLE ChildHandle, const CHAR8* Language,
                                 EFI_DRIVER_CONFIGURATION_ACTION_REQUIRED* ActionRequired);
  EFI_STATUS(EFIAPI* OptionsValid)(EFI_DRIVER_CONFIGURATION_PROTOCOL_T* This, EFI_HANDLE ControllerHandle,
                                   EFI_HANDLE ChildHandle);
  // DefaultType picks which set of defaults to apply. As with SetOptions, read ActionRequired
  // afterwards, since the new settings may need a restart.
  EFI_STATUS(EFIAPI* ForceDefaults)(EFI_DRIVER_CONFIGURATION_PROTOCOL_T* This, EFI_HANDLE ControllerHandle,
                                    EFI_HANDLE ChildHandle, UINT32 DefaultType,
                                    EFI_DRIVER_CONFIGURATION_ACTION_REQUIRED* ActionRequired);
  // Version 1 runs its three-letter codes together, as in "engfra", while version 2 separates them
  // with semicolons, as in "en;fr". A parser therefore has to know which version it holds.
  const CHAR8* SupportedLanguages;
};
using EFI_DRIVER_CONFIGURATION_PROTOCOL = EFI_DRIVER_CONFIGURATION_PROTOCOL_T<1>;
using EFI_DRIVER_CONFIGURATION2_PROTOCOL = EFI_DRIVER_CONFIGURATION_PROTOCOL_T<2>;
// Three function pointers and one string pointer, 4 * 8 bytes; checking version 1 covers version 2
// as well.
static_assert(sizeof(EFI_DRIVER_CONFIGURATION_PROTOCOL) == 32);

using EFI_DRIVER_DIAGNOSTIC_TYPE = UINT32;
inline constexpr EFI_DRIVER_DIAGNOSTIC_TYPE EfiDriverDiagnosticTypeStandard = 0;
inline constexpr EFI_DRIVER_DIAGNOSTIC_TYPE EfiDriverDiagnosticTypeExtended = 1;
inline constexpr EFI_DRIVER_DIAGNOSTIC_TYPE EfiDriverDiagnosticTypeManufacturing = 2;

// Uses Version in the same way as the configuration template, purely to keep the two types and
// their GUIDs apart.
template <int Version>
struct EFI_DRIVER_DIAGNOSTICS_PROTOCOL_T {
  // The driver allocates *Buffer and the caller frees it. BufferSize is in bytes, not CHAR16
  // characters, so 40 means at most 20 characters.
  EFI_STATUS(EFIAPI* RunDiagnostics)(EFI_DRIVER_DIAGNOSTICS_PROTOCOL_T* This, EFI_HANDLE ControllerHandle,
                                     EFI_HANDLE ChildHandle, EFI_DRIVER_DIAGNOSTIC_TYPE DiagnosticType,
                                     const CHAR8* Language, EFI_GUID** ErrorType, UINTN* BufferSize,
                                     CHAR16** Buffer);
  const CHAR8* SupportedLanguages;
};
using EFI_DRIVER_DIAGNOSTICS_PROTOCOL = EFI_DRIVER_DIAGNOSTICS_PROTOCOL_T<1>;
using EFI_DRIVER_DIAGNOSTICS2_PROTOCOL = EFI_DRIVER_DIAGNOSTICS_PROTOCOL_T<2>;
static_assert(sizeof(EFI_DRIVER_DIAGNOSTICS_PROTOCOL) == 16);

inline constexpr EFI_GUID EFI_DRIVER_CONFIGURATION_PROTOCOL_GUID = {0x107a772b, 0xd5e1, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
inline constexpr EFI_GUID EFI_DRIVER_CONFIGURATION2_PROTOCOL_GUID = {0xbfd7dc1d, 0x24f1, 0x40d9, {0x82, 0xe7, 0x2e, 0x09, 0xbb, 0x6b, 0x4e, 0xbe}};
inline constexpr EFI_GUID EFI_DRIVER_DIAGNOSTICS_PROTOCOL_GUID = {0x0784924f, 0xe296, 0x11d4, {0x9a, 0x49, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
inline constexpr EFI_GUID EFI_DRIVER_DIAGNOSTICS2_PROTOCOL_GUID = {0x4d330321, 0x025f, 0x4aac, {0x90, 0xd8, 0x5e, 0xd9, 0x00, 0x17, 0x3b, 0x63}};
// Each alias is bound to its own GUID, so opening a protocol by type also selects the language
// code format.
EFI_GUID_OF(EFI_DRIVER_CONFIGURATION_PROTOCOL, EFI_DRIVER_CONFIGURATION_PROTOCOL_GUID);
EFI_GUID_OF(EFI_DRIVER_CONFIGURATION2_PROTOCOL, EFI_DRIVER_CONFIGURATION2_PROTOCOL_GUID);
EFI_GUID_OF(EFI_DRIVER_DIAGNOSTICS_PROTOCOL, EFI_DRIVER_DIAGNOSTICS_PROTOCOL_GUID);
EFI_GUID_OF(EFI_DRIVER_DIAGNOSTICS2_PROTOCOL, EFI_DRIVER_DIAGNOSTICS2_PROTOCOL_GUID);
