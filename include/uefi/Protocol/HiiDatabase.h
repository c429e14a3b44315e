// EFI_HII_DATABASE_PROTOCOL (UEFI specification, section 34.8).
#pragma once

#include "uefi/Hii.h"

// Defines the function table through which drivers hand HII package lists to the firmware's
// database and later change, list, export or drop them. NewPackageList yields the EFI_HII_HANDLE
// that RemovePackageList, UpdatePackageList and GetPackageListHandle then take, so registration
// comes first. Callers can also subscribe to package changes through RegisterPackageNotify, and
// keyboard layouts are looked up by GUID in the same database.
struct EFI_HII_DATABASE_PROTOCOL;

using EFI_HII_DATABASE_NOTIFY_TYPE = UINTN;
// The four notification values are distinct single bits, so a callback can tell the kinds of
// change apart by its NotifyType argument.
inline constexpr EFI_HII_DATABASE_NOTIFY_TYPE EFI_HII_DATABASE_NOTIFY_NEW_PACK = 0x00000001;
inline constexpr EFI_HII_DATABASE_NOTIFY_TYPE EFI_HII_DATABASE_NOTIFY_REMOVE_PACK = 0x00000002;
inline constexpr EFI_HII_DATABASE_NOTIFY_TYPE EFI_HII_DATABASE_NOTIFY_EXPORT_PACK = 0x00000004;
inline constexpr EFI_HII_DATABASE_NOTIFY_TYPE EFI_HII_DATABASE_NOTIFY_ADD_PACK = 0x00000008;

using EFI_HII_DATABASE_NOTIFY = EFI_STATUS(EFIAPI*)(UINT8 PackageType, const EFI_GUID* PackageGuid,
                                                    const EFI_HII_PACKAGE_HEADER* Package, EFI_HII_HANDLE Handle,
                                                    EFI_HII_DATABASE_NOTIFY_TYPE NotifyType);

struct EFI_HII_DATABASE_PROTOCOL {
  EFI_STATUS(EFIAPI* NewPackageList)(const EFI_HII_DATABASE_PROTOCOL* This,
                                     const EFI_HII_PACKAGE_LIST_HEADER* PackageList, EFI_HANDLE DriverHandle,
                                     EFI_HII_HANDLE* Handle);
  EFI_STATUS(EFIAPI* RemovePackageList)(const EFI_HII_DATABASE_PROTOCOL* This, EFI_HII_HANDLE Handle);
  EFI_STATUS(EFIAPI* UpdatePackageList)(const EFI_HII_DATABASE_PROTOCOL* This, EFI_HII_HANDLE Handle,
                                        const EFI_HII_PACKAGE_LIST_HEADER* PackageList);
  // HandleBufferLength counts bytes, not handles, and is both input and output: with room for 4
  // handles pass 32. If the buffer is too small, the call fails and stores the size needed, so
  // callers usually call twice.
  EFI_STATUS(EFIAPI* ListPackageLists)(const EFI_HII_DATABASE_PROTOCOL* This, UINT8 PackageType,
                                       const EFI_GUID* PackageGuid, UINTN* HandleBufferLength,
                                       EFI_HII_HANDLE* Handle);
  // A null Handle asks for all package lists at once. BufferSize follows the same in-and-out byte
  // convention as ListPackageLists.
  EFI_STATUS(EFIAPI* ExportPackageLists)(const EFI_HII_DATABASE_PROTOCOL* This, EFI_HII_HANDLE Handle,
                                         UINTN* BufferSize, EFI_HII_PACKAGE_LIST_HEADER* Buffer);
  // Keep the returned NotifyHandle, because UnregisterPackageNotify needs it to end the
  // subscription.
  EFI_STATUS(EFIAPI* RegisterPackageNotify)(const EFI_HII_DATABASE_PROTOCOL* This, UINT8 PackageType,
                                            const EFI_GUID* PackageGuid, EFI_HII_DATABASE_NOTIFY PackageNotifyFn,
                                            EFI_HII_DATABASE_NOTIFY_TYPE NotifyType, EFI_HANDLE* NotifyHandle);
  EFI_STATUS(EFIAPI* UnregisterPackageNotify)(const EFI_HII_DATABASE_PROTOCOL* This, EFI_HANDLE NotificationHandle);
  // The length here is a UINT16 byte count, unlike the UINTN lengths above, so a UINTN variable
  // must not be passed by cast.
  EFI_STATUS(EFIAPI* FindKeyboardLayouts)(const EFI_HII_DATABASE_PROTOCOL* This, UINT16* KeyGuidBufferLength,
                                          EFI_GUID* KeyGuidBuffer);
  EFI_STATUS(EFIAPI* GetKeyboardLayout)(const EFI_HII_DATABASE_PROTOCOL* This, const EFI_GUID* KeyGuid,
                                        UINT16* KeyboardLayoutLength, EFI_HII_KEYBOARD_LAYOUT* KeyboardLayout);
  EFI_STATUS(EFIAPI* SetKeyboardLayout)(const EFI_HII_DATABASE_PROTOCOL* This, const EFI_GUID* KeyGuid);
  // Despite its name, this takes a package list handle and returns the driver handle given to
  // NewPackageList.
  EFI_STATUS(EFIAPI* GetPackageListHandle)(const EFI_HII_DATABASE_PROTOCOL* This, EFI_HII_HANDLE PackageListHandle,
                                           EFI_HANDLE* DriverHandle);
};
static_assert(sizeof(EFI_HII_DATABASE_PROTOCOL) == 11 * 8);

inline constexpr EFI_GUID EFI_HII_DATABASE_PROTOCOL_GUID = {0xef9fc172, 0xa1b2, 0x4693, {0xb3, 0x27, 0x6d, 0x32, 0xfc, 0x41, 0x60, 0x42}};
EFI_GUID_OF(EFI_HII_DATABASE_PROTOCOL, EFI_HII_DATABASE_PROTOCOL_GUID);

