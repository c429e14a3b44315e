// EFI_HII_CONFIG_ACCESS_PROTOCOL (UEFI specification, section 35.5): installed by a driver on
// the handle of its package list's device path, so routing and the browser reach its stores.
#pragma once

#include "uefi/Hii.h"
#include "uefi/Protocol/FormBrowser2.h"

struct EFI_HII_CONFIG_ACCESS_PROTOCOL;

using EFI_BROWSER_ACTION = UINTN;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_CHANGING = 0;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_CHANGED = 1;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_RETRIEVE = 2;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_FORM_OPEN = 3;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_FORM_CLOSE = 4;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_SUBMITTED = 5;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_DEFAULT_STANDARD = 0x1000;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_DEFAULT_MANUFACTURING = 0x1001;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_DEFAULT_SAFE = 0x1002;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_DEFAULT_PLATFORM = 0x2000;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_DEFAULT_HARDWARE = 0x3000;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_DEFAULT_FIRMWARE = 0x4000;

struct EFI_HII_CONFIG_ACCESS_PROTOCOL {
  // Request: <ConfigRequest> or a header alone (all of the store); Results: new pool <ConfigAltResp>.
  // Progress points into the input at the first character not handled.
  EFI_STATUS(EFIAPI* ExtractConfig)(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, const CHAR16* Request,
                                    EFI_STRING* Progress, EFI_STRING* Results);
  EFI_STATUS(EFIAPI* RouteConfig)(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, const CHAR16* Configuration,
                                  EFI_STRING* Progress);
  EFI_STATUS(EFIAPI* Callback)(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, EFI_BROWSER_ACTION Action,
                               EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE* Value,
                               EFI_BROWSER_ACTION_REQUEST* ActionRequest);
};
static_assert(sizeof(EFI_HII_CONFIG_ACCESS_PROTOCOL) == 3 * 8);

inline constexpr EFI_GUID EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID = {0x330d4706, 0xf2a0, 0x4e4f, {0xa3, 0x69, 0xb6, 0x6f, 0xa8, 0xd5, 0x43, 0x85}};
EFI_GUID_OF(EFI_HII_CONFIG_ACCESS_PROTOCOL, EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID);
