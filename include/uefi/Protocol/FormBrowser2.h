// EFI_FORM_BROWSER2_PROTOCOL (UEFI specification, section 35.6).
#pragma once

#include "uefi/Hii.h"

struct EFI_FORM_BROWSER2_PROTOCOL;

// The region of the screen the browser may use; zero everywhere means the whole screen.
struct EFI_SCREEN_DESCRIPTOR {
  UINTN LeftColumn;
  UINTN RightColumn;
  UINTN TopRow;
  UINTN BottomRow;
};
static_assert(sizeof(EFI_SCREEN_DESCRIPTOR) == 32);

// What the browser is asked to do once a callback returns (also SendForm's result).
using EFI_BROWSER_ACTION_REQUEST = UINTN;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_NONE = 0;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_RESET = 1;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_SUBMIT = 2;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_EXIT = 3;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT = 4;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT = 5;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_FORM_APPLY = 6;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD = 7;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_RECONNECT = 8;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_QUESTION_APPLY = 9;

struct EFI_FORM_BROWSER2_PROTOCOL {
  EFI_STATUS(EFIAPI* SendForm)(const EFI_FORM_BROWSER2_PROTOCOL* This, EFI_HII_HANDLE* Handle,
                               UINTN HandleCount, EFI_GUID* FormSetGuid, EFI_FORM_ID FormId,
                               const EFI_SCREEN_DESCRIPTOR* ScreenDimensions,
                               EFI_BROWSER_ACTION_REQUEST* ActionRequest);
  // RetrieveData TRUE: copy the browser's uncommitted <ConfigResp> body of the store into
  // ResultsData (size in bytes, in/out). FALSE: take ResultsData as the store's new body.
  // A NULL VariableGuid and VariableName address the current form set's default store.
  EFI_STATUS(EFIAPI* BrowserCallback)(const EFI_FORM_BROWSER2_PROTOCOL* This, UINTN* ResultsDataSize,
                                      EFI_STRING ResultsData, BOOLEAN RetrieveData,
                                      const EFI_GUID* VariableGuid, const CHAR16* VariableName);
};
static_assert(sizeof(EFI_FORM_BROWSER2_PROTOCOL) == 2 * 8);

inline constexpr EFI_GUID EFI_FORM_BROWSER2_PROTOCOL_GUID = {0xb9d4c360, 0xbcfb, 0x4f9b, {0x92, 0x98, 0x53, 0xc1, 0x36, 0x98, 0x22, 0x58}};
EFI_GUID_OF(EFI_FORM_BROWSER2_PROTOCOL, EFI_FORM_BROWSER2_PROTOCOL_GUID);
