// Registers the package list the loader put on this image's handle and reads its strings
// back, leaving them as exit data: "<en-US greeting>|<fr-FR greeting>|<fr-FR fallback>".
#include "HiiTestStrings.h"
#include "uefi/Protocol/HiiDatabase.h"
#include "uefi/Protocol/HiiPackageList.h"
#include "uefi/Protocol/HiiString.h"
#include "uefi/SystemTable.h"

namespace {

EFI_BOOT_SERVICES* gBS;

// Appends the string in one language to out at *used, with room for at most cap characters.
EFI_STATUS Append(EFI_HII_STRING_PROTOCOL* strings, EFI_HII_HANDLE h, const CHAR8* lang, EFI_STRING_ID id,
                  CHAR16* out, UINTN* used, UINTN cap) {
  UINTN size = 0;
  // A zero-size query makes GetString report the byte count it needs, terminator included. Success
  // here becomes EFI_PROTOCOL_ERROR, since even an empty string needs room for its terminator.
  EFI_STATUS s = strings->GetString(strings, lang, h, id, nullptr, &size, nullptr);
  if (s != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(s) ? s : EFI_PROTOCOL_ERROR;
  // size includes the terminator, so a five-character string takes 12 bytes and needs six free
  // slots. *used then grows by five and rests on the terminator, which the next write replaces.
  if (*used + size / sizeof(CHAR16) > cap) return EFI_BUFFER_TOO_SMALL;
  s = strings->GetString(strings, lang, h, id, out + *used, &size, nullptr);
  if (EFI_ERROR(s)) return s;
  *used += size / sizeof(CHAR16) - 1;
  return EFI_SUCCESS;
}

}  // namespace

EFI_IMAGE_ENTRY EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
  gBS = st->BootServices;
  EFI_HII_PACKAGE_LIST_PROTOCOL* list = nullptr;
  EFI_HII_DATABASE_PROTOCOL* db = nullptr;
  EFI_HII_STRING_PROTOCOL* strings = nullptr;
  EFI_STATUS s = gBS->HandleProtocol(image, &ProtocolGuid<EFI_HII_PACKAGE_LIST_PROTOCOL>, reinterpret_cast<VOID**>(&list));
  if (EFI_ERROR(s)) return s;
  if (!(list->PackageListGuid == HiiTestStrings_GUID)) return EFI_COMPROMISED_DATA;
  s = gBS->LocateProtocol(&ProtocolGuid<EFI_HII_DATABASE_PROTOCOL>, nullptr, reinterpret_cast<VOID**>(&db));
  if (EFI_ERROR(s)) return s;
  s = gBS->LocateProtocol(&ProtocolGuid<EFI_HII_STRING_PROTOCOL>, nullptr, reinterpret_cast<VOID**>(&strings));
  if (EFI_ERROR(s)) return s;
  EFI_HII_HANDLE h = nullptr;
  // Until this call succeeds there is no registration to undo, so errors return at once. Later
  // failures stay in s so that the list is still removed below.
  s = db->NewPackageList(db, list, image, &h);
  if (EFI_ERROR(s)) return s;

  // Append leaves used at 127 or less and a separator can raise it to 128, so the extra element in
  // the allocation keeps data[used] = 0 in bounds.
  constexpr UINTN kCap = 128;
  CHAR16* data = nullptr;
  s = gBS->AllocatePool(EfiBootServicesData, (kCap + 1) * sizeof(CHAR16), reinterpret_cast<VOID**>(&data));
  if (!EFI_ERROR(s)) {
    UINTN used = 0;
    s = Append(strings, h, "en-US", STR_GREETING, data, &used, kCap);
    if (!EFI_ERROR(s)) data[used++] = u'|';
    if (!EFI_ERROR(s)) s = Append(strings, h, "fr-FR", STR_GREETING, data, &used, kCap);
    if (!EFI_ERROR(s)) data[used++] = u'|';
    if (!EFI_ERROR(s)) s = Append(strings, h, "fr-FR", STR_EN_ONLY, data, &used, kCap);
    data[used] = 0;
    if (EFI_ERROR(s)) {
      gBS->FreePool(data);
      data = nullptr;
    }
  }
  // Runs whether or not the strings were read; a read error takes precedence over a removal error.
  EFI_STATUS removed = db->RemovePackageList(db, h);
  if (!EFI_ERROR(s) && EFI_ERROR(removed)) s = removed;
  if (EFI_ERROR(s)) return s;
  UINTN bytes = 0;
  while (data[bytes / sizeof(CHAR16)]) bytes += sizeof(CHAR16);
  // The size counts the terminator: five characters give bytes = 10 and an exit data size of 12.
  return gBS->Exit(image, EFI_SUCCESS, bytes + sizeof(CHAR16), data);
}
