// EFI_HII_STRING_PROTOCOL (UEFI specification, section 34.3). Languages are ASCII RFC 4646
// tags; sizes are in bytes, terminators included.
#pragma once

#include "uefi/Hii.h"

// Lets callers add, read and replace strings in a package list already registered with the HII
// database, and ask which languages that list holds. A string is addressed by the list's handle,
// its string ID and a language tag. NewString creates the ID that GetString and SetString then
// use.
struct EFI_HII_STRING_PROTOCOL {
  EFI_STATUS(EFIAPI* NewString)(const EFI_HII_STRING_PROTOCOL* This, EFI_HII_HANDLE PackageList,
                                EFI_STRING_ID* StringId, const CHAR8* Language, const CHAR16* LanguageName,
                                const CHAR16* String, const EFI_FONT_INFO* StringFontInfo);
  // StringSize is the buffer's size on input and the size needed or used on output, so "OK" takes
  // 6 bytes. StringFontInfo, when requested, comes back in a buffer the caller must free.
  EFI_STATUS(EFIAPI* GetString)(const EFI_HII_STRING_PROTOCOL* This, const CHAR8* Language,
                                EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId, EFI_STRING String,
                                UINTN* StringSize, EFI_FONT_INFO** StringFontInfo);
  EFI_STATUS(EFIAPI* SetString)(const EFI_HII_STRING_PROTOCOL* This, EFI_HII_HANDLE PackageList,
                                EFI_STRING_ID StringId, const CHAR8* Language, const CHAR16* String,
                                const EFI_FONT_INFO* StringFontInfo);
  // Tags are joined by semicolons: "en-US;fr-FR" needs 12 bytes with its terminator.
  EFI_STATUS(EFIAPI* GetLanguages)(const EFI_HII_STRING_PROTOCOL* This, EFI_HII_HANDLE PackageList,
                                   CHAR8* Languages, UINTN* LanguagesSize);
  EFI_STATUS(EFIAPI* GetSecondaryLanguages)(const EFI_HII_STRING_PROTOCOL* This, EFI_HII_HANDLE PackageList,
                                            const CHAR8* PrimaryLanguage, CHAR8* SecondaryLanguages,
                                            UINTN* SecondaryLanguagesSize);
};
static_assert(sizeof(EFI_HII_STRING_PROTOCOL) == 5 * 8);

inline constexpr EFI_GUID EFI_HII_STRING_PROTOCOL_GUID = {0x0fd96974, 0x23aa, 0x4cdc, {0xb9, 0xcb, 0x98, 0xd1, 0x77, 0x50, 0x32, 0x2a}};
EFI_GUID_OF(EFI_HII_STRING_PROTOCOL, EFI_HII_STRING_PROTOCOL_GUID);
