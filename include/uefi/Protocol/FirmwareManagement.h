// EFI_FIRMWARE_MANAGEMENT_PROTOCOL (UEFI specification, section 23.1). Descriptor versions 1
// to 3 share the leading fields; version 1 ends after Compatibilities (88 bytes), version 2
// after LowestSupportedImageVersion (96), version 3 after HardwareInstance (112).
#pragma once

#include "uefi/Base.h"

// Lists the updatable firmware images of a device. GetImageInfo fills a buffer with descriptors
// and reports their version, count and size, which the caller needs to walk them. These attribute
// bits apply to two fields: a bit in AttributesSetting has meaning only if it is also set in
// AttributesSupported.
inline constexpr UINT64 IMAGE_ATTRIBUTE_IMAGE_UPDATABLE = 0x01;
inline constexpr UINT64 IMAGE_ATTRIBUTE_RESET_REQUIRED = 0x02;
inline constexpr UINT64 IMAGE_ATTRIBUTE_AUTHENTICATION_REQUIRED = 0x04;
inline constexpr UINT64 IMAGE_ATTRIBUTE_IN_USE = 0x08;
inline constexpr UINT64 IMAGE_ATTRIBUTE_UEFI_IMAGE = 0x10;

struct EFI_FIRMWARE_IMAGE_DESCRIPTOR {
  UINT8 ImageIndex;
  EFI_GUID ImageTypeId;
  UINT64 ImageId;
  CHAR16* ImageIdName;
  UINT32 Version;
  CHAR16* VersionName;
  UINTN Size;
  UINT64 AttributesSupported;
  UINT64 AttributesSetting;
  UINT64 Compatibilities;
  UINT32 LowestSupportedImageVersion;  // version 2 on
  // Lies at 92, within the tail padding of a version 2 descriptor, so the 96-byte size does not
  // rule it out. Check DescriptorVersion before reading it.
  UINT32 LastAttemptVersion;           // version 3 on
  UINT32 LastAttemptStatus;
  UINT64 HardwareInstance;
};
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, LowestSupportedImageVersion) == 88);
static_assert(sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR) == 112);

struct EFI_FIRMWARE_MANAGEMENT_PROTOCOL {
  // Call once with a size of 0 to learn the size, then again with a buffer. Step through the
  // result by DescriptorSize, not sizeof: version 1 entries lie 88 bytes apart, not 112.
  EFI_STATUS(EFIAPI* GetImageInfo)(EFI_FIRMWARE_MANAGEMENT_PROTOCOL* This, UINTN* ImageInfoSize,
                                   EFI_FIRMWARE_IMAGE_DESCRIPTOR* ImageInfo, UINT32* DescriptorVersion,
                                   UINT8* DescriptorCount, UINTN* DescriptorSize, UINT32* PackageVersion,
                                   CHAR16** PackageVersionName);
  VOID* GetImage;  // the update members are not called by this system
  VOID* SetImage;
  VOID* CheckImage;
  VOID* GetPackageInfo;
  VOID* SetPackageInfo;
};

inline constexpr EFI_GUID EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID = {0x86c77a67, 0x0b97, 0x4633, {0xa1, 0x87, 0x49, 0x10, 0x4d, 0x06, 0x85, 0xc7}};
EFI_GUID_OF(EFI_FIRMWARE_MANAGEMENT_PROTOCOL, EFI_FIRMWARE_MANAGEMENT_PROTOCOL_GUID);
