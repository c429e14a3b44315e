// A bench application that shows one pop-up through EFI_HII_POPUP_PROTOCOL. Its load options
// are "STYLE TYPE MESSAGE": style and type as numbers (a type ending in '!' passes no selection
// pointer), then the message, where the two characters \n break a line. The message goes into a
// string package of its own; the selection (or the status) is printed after the pop-up.
#include "uefi/Hii.h"
#include "uefi/Protocol/HiiDatabase.h"
#include "uefi/Protocol/HiiPopup.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/SimpleTextOut.h"
#include "uefi/SystemTable.h"

namespace {

constexpr EFI_GUID kListGuid = {0x51c0e7a2, 0x4d3f, 0x4b68, {0x9c, 0x21, 0x0e, 0x7a, 0x93, 0x5b, 0x46, 0xd8}};

// Reads a decimal number at *t; false without a digit.
bool Number(const CHAR16*& t, const CHAR16* end, UINT32* v) {
  while (t < end && *t == u' ') ++t;
  if (t == end || *t < u'0' || *t > u'9') return false;
  UINT32 n = 0;
  while (t < end && *t >= u'0' && *t <= u'9' && n < 100000) n = n * 10 + UINT32(*t++ - u'0');
  *v = n;
  return true;
}

void Print(EFI_SYSTEM_TABLE* st, const char* label, UINT64 value) {
  CHAR16 line[64];
  UINTN n = 0;
  for (const char* c = label; *c && n < 40; ++c) line[n++] = CHAR16(*c);
  CHAR16 digits[24];
  UINTN d = 0;
  do digits[d++] = CHAR16(u'0' + value % 10), value /= 10;
  while (value && d < 24);
  while (d) line[n++] = digits[--d];
  line[n++] = u'\r';
  line[n++] = u'\n';
  line[n] = 0;
  st->ConOut->OutputString(st->ConOut, line);
}

}  // namespace

EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
  EFI_BOOT_SERVICES* bs = st->BootServices;
  EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
  EFI_STATUS s = bs->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID**>(&loaded));
  if (EFI_ERROR(s) || !loaded->LoadOptions) return EFI_INVALID_PARAMETER;
  const CHAR16* t = static_cast<const CHAR16*>(loaded->LoadOptions);
  const CHAR16* end = t + loaded->LoadOptionsSize / sizeof(CHAR16);
  while (end > t && end[-1] == 0) --end;
  UINT32 style = 0, type = 0;
  if (!Number(t, end, &style) || !Number(t, end, &type)) return EFI_INVALID_PARAMETER;
  const bool noSelection = t < end && *t == u'!';
  if (noSelection) ++t;
  if (t < end && *t == u' ') ++t;
  EFI_HII_DATABASE_PROTOCOL* db = nullptr;
  EFI_HII_POPUP_PROTOCOL* popup = nullptr;
  s = bs->LocateProtocol(&EFI_HII_DATABASE_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID**>(&db));
  if (!EFI_ERROR(s)) s = bs->LocateProtocol(&EFI_HII_POPUP_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID**>(&popup));
  if (EFI_ERROR(s)) return s;

  // The package list: one string package (en-US) holding string 1, the message.
  const UINTN chars = UINTN(end - t);
  const UINTN header = EFI_HII_STRING_PACKAGE_FIXED_SIZE + 6;  // "en-US" and its NUL
  const UINTN package = header + 1 + (chars + 1) * sizeof(CHAR16) + 1;
  const UINTN total = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + package + 4;
  UINT8* list = nullptr;
  s = bs->AllocatePool(EfiBootServicesData, total, reinterpret_cast<VOID**>(&list));
  if (EFI_ERROR(s)) return s;
  for (UINTN i = 0; i < total; ++i) list[i] = 0;
  auto* lh = reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(list);
  lh->PackageListGuid = kListGuid;
  lh->PackageLength = UINT32(total);
  UINT8* p = list + sizeof *lh;
  auto* sh = reinterpret_cast<EFI_HII_STRING_PACKAGE_HDR*>(p);
  sh->Header.Length = UINT32(package);
  sh->Header.Type = EFI_HII_PACKAGE_STRINGS;
  sh->HdrSize = UINT32(header);
  sh->StringInfoOffset = UINT32(header);
  sh->LanguageName = 1;
  const char lang[] = "en-US";
  for (UINTN i = 0; i < sizeof lang; ++i) p[EFI_HII_STRING_PACKAGE_FIXED_SIZE + i] = UINT8(lang[i]);
  UINT8* b = p + header;
  *b++ = EFI_HII_SIBT_STRING_UCS2;
  UINTN n = 0;
  for (const CHAR16* c = t; c < end; ++c) {
    CHAR16 ch = *c;
    if (ch == u'\\' && c + 1 < end && c[1] == u'n') ch = u'\n', ++c;
    b[2 * n] = UINT8(ch), b[2 * n + 1] = UINT8(ch >> 8);
    ++n;
  }
  b += 2 * (n + 1);  // the terminator is already zero
  *b = EFI_HII_SIBT_END;
  UINT8* endPackage = p + package;
  endPackage[0] = 4, endPackage[3] = EFI_HII_PACKAGE_END;
  EFI_HII_HANDLE hii = nullptr;
  s = db->NewPackageList(db, lh, image, &hii);
  bs->FreePool(list);
  if (EFI_ERROR(s)) return s;
  EFI_HII_POPUP_SELECTION selection = 99;
  s = popup->CreatePopup(popup, style, type, hii, n ? 1 : 0, noSelection ? nullptr : &selection);
  if (EFI_ERROR(s)) Print(st, "Status: ", s & ~(UINT64(1) << 63));
  else if (noSelection) st->ConOut->OutputString(st->ConOut, u"Shown\r\n");
  else Print(st, "Selection: ", selection);
  db->RemovePackageList(db, hii);
  return EFI_SUCCESS;
}
