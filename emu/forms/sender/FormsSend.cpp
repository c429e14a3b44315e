// A bench application that shows one form set: its load options name the form set's GUID
// ("D481CC48-C550-4B68-8E30-CE1CE46AB4AD"), or, started from the Shell, its first argument
// (the Shell's load options begin with the program's name); every package list with forms is
// offered to SendForm, which finds the set among them.
#include "uefi/Protocol/FormBrowser2.h"
#include "uefi/Protocol/HiiDatabase.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/ShellParameters.h"
#include "uefi/SystemTable.h"

namespace {

// The value 0 to 15 of one hex digit, or -1 for another character; ParseGuid tests the sign before
// it joins two digits into a byte.
int Hex(CHAR16 c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// 8-4-4-4-12 hex digits; false for anything else.
bool ParseGuid(const CHAR16* t, UINTN chars, EFI_GUID* g) {
  while (chars && *t == u' ') ++t, --chars;
  // 36 is 32 digits and 4 dashes, counted after the leading spaces. Text beyond the 36th character
  // is not looked at, so a NUL counted at the end of the load options does no harm.
  if (chars < 36) return false;
  UINT8 b[16];
  UINTN n = 0;
  for (UINTN i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != u'-') return false;
      continue;
    }
    // The groups have even lengths, so a pair never straddles a dash and t[i + 1] stays within the
    // 36 characters. The extra ++i below steps past the second digit.
    const int hi = Hex(t[i]), lo = Hex(t[i + 1]);
    if (hi < 0 || lo < 0) return false;
    b[n++] = UINT8(hi << 4 | lo);
    ++i;
  }
  // The text has each number's high digits first: D481CC48 gives b[0] = 0xD4 and Data1 =
  // 0xD481CC48. Data4 is a byte array and keeps the order of the text.
  g->Data1 = UINT32(b[0]) << 24 | UINT32(b[1]) << 16 | UINT32(b[2]) << 8 | b[3];
  g->Data2 = UINT16(b[4] << 8 | b[5]);
  g->Data3 = UINT16(b[6] << 8 | b[7]);
  for (int i = 0; i < 8; ++i) g->Data4[i] = b[8 + i];
  return true;
}

}  // namespace

EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
  EFI_BOOT_SERVICES* bs = st->BootServices;
  EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
  EFI_STATUS s = bs->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID**>(&loaded));
  if (EFI_ERROR(s)) return s;
  EFI_GUID guid{};
  EFI_SHELL_PARAMETERS_PROTOCOL* shell = nullptr;
  if (bs->HandleProtocol(image, &EFI_SHELL_PARAMETERS_PROTOCOL_GUID, reinterpret_cast<VOID**>(&shell)) == EFI_SUCCESS) {
    // Argc counts the program's name, so 2 means exactly one argument.
    if (shell->Argc != 2) return EFI_INVALID_PARAMETER;
    UINTN chars = 0;
    while (shell->Argv[1][chars]) ++chars;
    if (!ParseGuid(shell->Argv[1], chars, &guid)) return EFI_INVALID_PARAMETER;
  } else if (!loaded->LoadOptions ||
             !ParseGuid(static_cast<const CHAR16*>(loaded->LoadOptions), loaded->LoadOptionsSize / sizeof(CHAR16), &guid)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_HII_DATABASE_PROTOCOL* db = nullptr;
  EFI_FORM_BROWSER2_PROTOCOL* browser = nullptr;
  s = bs->LocateProtocol(&EFI_HII_DATABASE_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID**>(&db));
  if (!EFI_ERROR(s)) s = bs->LocateProtocol(&EFI_FORM_BROWSER2_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID**>(&browser));
  if (EFI_ERROR(s)) return s;
  UINTN size = 0;
  // Sizing call: without a buffer, EFI_BUFFER_TOO_SMALL is the answer that sets size; anything
  // else is taken as no forms to show.
  if (db->ListPackageLists(db, EFI_HII_PACKAGE_FORMS, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
    return EFI_NOT_FOUND;
  EFI_HII_HANDLE* handles = nullptr;
  s = bs->AllocatePool(EfiBootServicesData, size, reinterpret_cast<VOID**>(&handles));
  if (EFI_ERROR(s)) return s;
  s = db->ListPackageLists(db, EFI_HII_PACKAGE_FORMS, nullptr, &size, handles);
  if (!EFI_ERROR(s)) {
    EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
    // size is in bytes, so the division gives the number of handles.
    s = browser->SendForm(browser, handles, size / sizeof(EFI_HII_HANDLE), &guid, 0, nullptr, &request);
  }
  bs->FreePool(handles);
  return s;
}
