// The package-list walk of drvcfg's import, checked before anything is applied.
#include "shell/commands/driver1/HiiImport.h"

namespace {

// Checks a buffer of HII package lists in full before a visitor sees any of it. HiiImportWalk runs
// Walk over the same bytes without a visitor and then, if that passes and one was given, again
// with it, so damage near the end keeps even the first path from being visited. Walk steps by the
// stored lengths and relies on DevicePathWithin to confirm that a path ends inside its package.
constexpr UINT8 kEndPackage = 0xDF;
constexpr UINT8 kDevicePathPackage = 0x08;

// A 24-bit length, low byte first, read by bytes so that alignment does not matter: 04 01 00 gives
// 260.
UINT32 PackageLength(const UINT8* At) { return At[0] | (static_cast<UINT32>(At[1]) << 8) | (static_cast<UINT32>(At[2]) << 16); }

UINT32 ListLength(const UINT8* At) {
  const UINT8* l = At + sizeof(EFI_GUID);
  return l[0] | (static_cast<UINT32>(l[1]) << 8) | (static_cast<UINT32>(l[2]) << 16) | (static_cast<UINT32>(l[3]) << 24);
}

// One pass: Visit NULL checks only.
BOOLEAN Walk(const UINT8* Buffer, UINTN Size, HiiImportVisit Visit, VOID* Context) {
  UINTN at = 0;
  while (at < Size) {
    if (Size - at < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) return FALSE;
    UINT32 listLength = ListLength(Buffer + at);
    if (listLength < sizeof(EFI_HII_PACKAGE_LIST_HEADER) || listLength > Size - at) return FALSE;
    const UINT8* list = Buffer + at;
    UINTN p = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
    while (p < listLength) {
      if (listLength - p < sizeof(EFI_HII_PACKAGE_HEADER)) return FALSE;
      UINT32 length = PackageLength(list + p);
      UINT8 type = list[p + 3];
      // A package shorter than its own header would never move the walk on.
      if (length < sizeof(EFI_HII_PACKAGE_HEADER) || length > listLength - p) return FALSE;
      if (type == kDevicePathPackage) {
        const UINT8* path = list + p + sizeof(EFI_HII_PACKAGE_HEADER);
        if (!DevicePathWithin(path, length - sizeof(EFI_HII_PACKAGE_HEADER))) return FALSE;
        if (Visit != nullptr &&
            !Visit(Context, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(list),
                   reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path)))
          return TRUE;
      }
      p += length;
      // Bytes after the end package are passed over unchecked, since the next list is found by
      // listLength.
      if (type == kEndPackage) break;
    }
    at += listLength;
  }
  return TRUE;
}

}  // namespace

BOOLEAN DevicePathWithin(const UINT8* Path, UINTN Size) {
  UINTN at = 0;
  // Each length is held to the bytes left, so at cannot pass Size and the subtraction cannot wrap.
  while (Size - at >= 4) {
    UINTN length = Path[at + 2] | (static_cast<UINTN>(Path[at + 3]) << 8);
    if (length < 4 || length > Size - at) return FALSE;
    if (Path[at] == END_DEVICE_PATH_TYPE && Path[at + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return TRUE;
    at += length;
  }
  return FALSE;
}

EFI_STATUS HiiImportWalk(const UINT8* Buffer, UINTN Size, HiiImportVisit Visit, VOID* Context) {
  if (Buffer == nullptr && Size != 0) return EFI_VOLUME_CORRUPTED;
  if (!Walk(Buffer, Size, nullptr, nullptr)) return EFI_VOLUME_CORRUPTED;
  if (Visit != nullptr) Walk(Buffer, Size, Visit, Context);
  return EFI_SUCCESS;
}
