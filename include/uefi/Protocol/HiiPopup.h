// EFI_HII_POPUP_PROTOCOL (UEFI 2.7 and later, section 33.3.10): a modal message box with buttons.
#pragma once

#include "uefi/Hii.h"

// Declares a protocol whose one call shows a message box and reports which button the user chose.
// The caller picks a style and a button set and names the text by HII handle and string ID, so the
// string must be in the HII database before CreatePopup is called.
inline constexpr EFI_GUID EFI_HII_POPUP_PROTOCOL_GUID = {0x4311edc0, 0x6054, 0x46d4, {0x9e, 0x40, 0x89, 0x3e, 0xa9, 0x52, 0xfc, 0xcc}};
inline constexpr UINT64 EFI_HII_POPUP_PROTOCOL_REVISION = 1;

typedef UINT32 EFI_HII_POPUP_STYLE;
inline constexpr EFI_HII_POPUP_STYLE EfiHiiPopupStyleInfo = 0;
inline constexpr EFI_HII_POPUP_STYLE EfiHiiPopupStyleWarning = 1;
inline constexpr EFI_HII_POPUP_STYLE EfiHiiPopupStyleError = 2;

typedef UINT32 EFI_HII_POPUP_TYPE;
inline constexpr EFI_HII_POPUP_TYPE EfiHiiPopupTypeOk = 0;
inline constexpr EFI_HII_POPUP_TYPE EfiHiiPopupTypeOkCancel = 1;
inline constexpr EFI_HII_POPUP_TYPE EfiHiiPopupTypeYesNo = 2;
inline constexpr EFI_HII_POPUP_TYPE EfiHiiPopupTypeYesNoCancel = 3;

// These values identify the button by meaning, not by position: a Yes/No box answers 2 or 3, and 0
// or 1 belong to Ok and Cancel.
typedef UINT32 EFI_HII_POPUP_SELECTION;
inline constexpr EFI_HII_POPUP_SELECTION EfiHiiPopupSelectionOk = 0;
inline constexpr EFI_HII_POPUP_SELECTION EfiHiiPopupSelectionCancel = 1;
inline constexpr EFI_HII_POPUP_SELECTION EfiHiiPopupSelectionYes = 2;
inline constexpr EFI_HII_POPUP_SELECTION EfiHiiPopupSelectionNo = 3;

struct EFI_HII_POPUP_PROTOCOL;
// PopupStyle and PopupType are both plain UINT32 aliases, so the compiler does not notice if the
// two are swapped.
typedef EFI_STATUS(EFIAPI* EFI_HII_CREATE_POPUP)(EFI_HII_POPUP_PROTOCOL* This, EFI_HII_POPUP_STYLE PopupStyle,
                                                 EFI_HII_POPUP_TYPE PopupType, EFI_HII_HANDLE HiiHandle,
                                                 EFI_STRING_ID Message, EFI_HII_POPUP_SELECTION* UserSelection);

struct EFI_HII_POPUP_PROTOCOL {
  UINT64 Revision;
  EFI_HII_CREATE_POPUP CreatePopup;
};
static_assert(sizeof(EFI_HII_POPUP_PROTOCOL) == 16);
