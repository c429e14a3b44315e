// The HII database and string services behind the protocol entry points, with the standard's
// statuses. The machine is reached only through Platform, so tests can run it alone.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "emu/hii/internal/PackageList.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/HiiDatabase.h"
#include "uefi/Protocol/HiiString.h"

namespace emu::hii {

struct Platform {
  // The device path installed on a driver handle, or null.
  const EFI_DEVICE_PATH_PROTOCOL* (*devicePath)(EFI_HANDLE handle) = nullptr;
  // Pool memory that the caller of a protocol function frees with FreePool; null on failure.
  void* (*allocatePool)(size_t size) = nullptr;
};

class Database {
 public:
  explicit Database(const Platform& platform) : platform_(platform) {}
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // EFI_HII_DATABASE_PROTOCOL.
  EFI_STATUS NewPackageList(const EFI_HII_PACKAGE_LIST_HEADER* list, EFI_HANDLE driver, EFI_HII_HANDLE* handle);
  EFI_STATUS RemovePackageList(EFI_HII_HANDLE handle);
  EFI_STATUS UpdatePackageList(EFI_HII_HANDLE handle, const EFI_HII_PACKAGE_LIST_HEADER* list);
  EFI_STATUS ListPackageLists(UINT8 type, const EFI_GUID* guid, UINTN* bufferLength, EFI_HII_HANDLE* buffer);
  EFI_STATUS ExportPackageLists(EFI_HII_HANDLE handle, UINTN* bufferSize, EFI_HII_PACKAGE_LIST_HEADER* buffer);
  EFI_STATUS RegisterPackageNotify(UINT8 type, const EFI_GUID* guid, EFI_HII_DATABASE_NOTIFY fn,
                                   EFI_HII_DATABASE_NOTIFY_TYPE notifyType, EFI_HANDLE* notifyHandle);
  EFI_STATUS UnregisterPackageNotify(EFI_HANDLE notifyHandle);
  EFI_STATUS FindKeyboardLayouts(UINT16* bufferLength, EFI_GUID* buffer);
  EFI_STATUS GetKeyboardLayout(const EFI_GUID* guid, UINT16* length, EFI_HII_KEYBOARD_LAYOUT* layout);
  EFI_STATUS SetKeyboardLayout(const EFI_GUID* guid);
  EFI_STATUS GetPackageListHandle(EFI_HII_HANDLE handle, EFI_HANDLE* driver);

  // EFI_HII_STRING_PROTOCOL.
  EFI_STATUS NewString(EFI_HII_HANDLE handle, EFI_STRING_ID* id, const CHAR8* language, const CHAR16* languageName,
                       const CHAR16* text, const EFI_FONT_INFO* font);
  EFI_STATUS GetString(const CHAR8* language, EFI_HII_HANDLE handle, EFI_STRING_ID id, CHAR16* text,
                       UINTN* size, EFI_FONT_INFO** font);
  EFI_STATUS SetString(EFI_HII_HANDLE handle, EFI_STRING_ID id, const CHAR8* language, const CHAR16* text,
                       const EFI_FONT_INFO* font);
  EFI_STATUS GetLanguages(EFI_HII_HANDLE handle, CHAR8* languages, UINTN* size);
  EFI_STATUS GetSecondaryLanguages(EFI_HII_HANDLE handle, const CHAR8* primary, CHAR8* languages, UINTN* size);

 private:
  struct List {
    EFI_GUID guid{};
    EFI_HANDLE driver = nullptr;
    std::vector<Package> packages;
  };
  struct Notify {
    UINT8 type;
    EFI_GUID guid;
    EFI_HII_DATABASE_NOTIFY fn;
    EFI_HII_DATABASE_NOTIFY_TYPE notifyType;
  };

  List* Find(EFI_HII_HANDLE handle) const;
  bool ListBytes(const List& list, std::vector<uint8_t>* out) const;
  // Calls every notification registered for this package and event.
  void Fire(const Package& package, EFI_HII_HANDLE handle, EFI_HII_DATABASE_NOTIFY_TYPE event);
  StringPackage* StringsFor(List& list, const char* language);

  Platform platform_;
  std::vector<std::unique_ptr<List>> lists_;
  std::vector<std::unique_ptr<Notify>> notifies_;
  std::vector<uint8_t> currentLayout_;
};

}  // namespace emu::hii
