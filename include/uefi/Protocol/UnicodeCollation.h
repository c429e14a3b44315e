// EFI_UNICODE_COLLATION_PROTOCOL (UEFI specification, chapter 19). Version 1 names its
// languages in ISO 639-2 ("eng"), version 2 in RFC 4646 ("en"); the layout is the same.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID EFI_UNICODE_COLLATION_PROTOCOL_GUID = {0x1d85cd7f, 0xf43d, 0x11d2, {0x9a, 0x0c, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
inline constexpr EFI_GUID EFI_UNICODE_COLLATION2_PROTOCOL_GUID = {0xa4c751fc, 0x23ae, 0x4c3e, {0x92, 0xe9, 0x49, 0x64, 0xcf, 0x63, 0xf3, 0x49}};

struct EFI_UNICODE_COLLATION_PROTOCOL {
  INTN(EFIAPI* StriColl)(EFI_UNICODE_COLLATION_PROTOCOL* This, CHAR16* Str1, CHAR16* Str2);
  BOOLEAN(EFIAPI* MetaiMatch)(EFI_UNICODE_COLLATION_PROTOCOL* This, CHAR16* String, CHAR16* Pattern);
  VOID(EFIAPI* StrLwr)(EFI_UNICODE_COLLATION_PROTOCOL* This, CHAR16* Str);
  VOID(EFIAPI* StrUpr)(EFI_UNICODE_COLLATION_PROTOCOL* This, CHAR16* Str);
  VOID(EFIAPI* FatToStr)(EFI_UNICODE_COLLATION_PROTOCOL* This, UINTN FatSize, CHAR8* Fat, CHAR16* String);
  BOOLEAN(EFIAPI* StrToFat)(EFI_UNICODE_COLLATION_PROTOCOL* This, CHAR16* String, UINTN FatSize, CHAR8* Fat);
  CHAR8* SupportedLanguages;
};
using EFI_UNICODE_COLLATION2_PROTOCOL = EFI_UNICODE_COLLATION_PROTOCOL;
// One layout, two GUIDs: the typed helper names version 2, the current one.
EFI_GUID_OF(EFI_UNICODE_COLLATION_PROTOCOL, EFI_UNICODE_COLLATION2_PROTOCOL_GUID);
