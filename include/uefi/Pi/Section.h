// Section headers of firmware files, compression and GUID-defined encapsulations, and the
// dependency-expression opcodes (PI volume 3). Packed: the compression header is 9 bytes.
#pragma once

#include "uefi/Base.h"

using EFI_SECTION_TYPE = UINT8;

inline constexpr EFI_SECTION_TYPE EFI_SECTION_ALL = 0x00;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_COMPRESSION = 0x01;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_GUID_DEFINED = 0x02;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_DISPOSABLE = 0x03;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_PE32 = 0x10;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_PIC = 0x11;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_TE = 0x12;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_DXE_DEPEX = 0x13;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_VERSION = 0x14;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_USER_INTERFACE = 0x15;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_COMPATIBILITY16 = 0x16;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_FIRMWARE_VOLUME_IMAGE = 0x17;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_FREEFORM_SUBTYPE_GUID = 0x18;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_RAW = 0x19;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_PEI_DEPEX = 0x1B;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_MM_DEPEX = 0x1C;

// A 24-bit Size of all ones means the 32-bit ExtendedSize of the large form holds the size.
inline constexpr UINT32 EFI_SECTION_LARGE_SIZE = 0x00FFFFFF;

inline constexpr UINT8 EFI_NOT_COMPRESSED = 0x00;
inline constexpr UINT8 EFI_STANDARD_COMPRESSION = 0x01;

inline constexpr UINT16 EFI_GUIDED_SECTION_PROCESSING_REQUIRED = 0x01;
inline constexpr UINT16 EFI_GUIDED_SECTION_AUTH_STATUS_VALID = 0x02;

#pragma pack(push, 1)

struct EFI_COMMON_SECTION_HEADER {
  UINT8 Size[3];  // little-endian, header included
  EFI_SECTION_TYPE Type;
};
static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4);

struct EFI_COMMON_SECTION_HEADER2 {
  UINT8 Size[3];
  EFI_SECTION_TYPE Type;
  UINT32 ExtendedSize;
};
static_assert(sizeof(EFI_COMMON_SECTION_HEADER2) == 8);

struct EFI_COMPRESSION_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  UINT32 UncompressedLength;
  UINT8 CompressionType;
};
static_assert(sizeof(EFI_COMPRESSION_SECTION) == 9);

struct EFI_COMPRESSION_SECTION2 {
  EFI_COMMON_SECTION_HEADER2 CommonHeader;
  UINT32 UncompressedLength;
  UINT8 CompressionType;
};
static_assert(sizeof(EFI_COMPRESSION_SECTION2) == 13);

struct EFI_GUID_DEFINED_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  EFI_GUID SectionDefinitionGuid;
  UINT16 DataOffset;  // from the section start to the encapsulated data
  UINT16 Attributes;
};
static_assert(sizeof(EFI_GUID_DEFINED_SECTION) == 24);

struct EFI_GUID_DEFINED_SECTION2 {
  EFI_COMMON_SECTION_HEADER2 CommonHeader;
  EFI_GUID SectionDefinitionGuid;
  UINT16 DataOffset;
  UINT16 Attributes;
};
static_assert(sizeof(EFI_GUID_DEFINED_SECTION2) == 28);

// The CRC32 GUID-defined section: the CRC of the data that follows the header.
struct EFI_CRC32_GUIDED_SECTION_HEADER {
  EFI_GUID_DEFINED_SECTION GuidedSectionHeader;
  UINT32 Crc32;
};
static_assert(sizeof(EFI_CRC32_GUIDED_SECTION_HEADER) == 28);

struct EFI_CRC32_GUIDED_SECTION_HEADER2 {
  EFI_GUID_DEFINED_SECTION2 GuidedSectionHeader;
  UINT32 Crc32;
};
static_assert(sizeof(EFI_CRC32_GUIDED_SECTION_HEADER2) == 32);

struct EFI_VERSION_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  UINT16 BuildNumber;  // followed by a NUL-terminated CHAR16 version string
};
static_assert(sizeof(EFI_VERSION_SECTION) == 6);

struct EFI_FREEFORM_SUBTYPE_GUID_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  EFI_GUID SubTypeGuid;
};
static_assert(sizeof(EFI_FREEFORM_SUBTYPE_GUID_SECTION) == 20);

// The user-interface section is the common header and a NUL-terminated CHAR16 name; PE32,
// TE, PIC, depex, raw and volume-image sections are the common header and their bytes.

#pragma pack(pop)

inline constexpr EFI_GUID EFI_CRC32_GUIDED_SECTION_EXTRACTION_GUID = {
    0xfc1bcdb0, 0x7d31, 0x49aa, {0x93, 0x6a, 0xa4, 0x60, 0x0d, 0x9d, 0xd0, 0x83}};

// Dependency-expression opcodes. BEFORE, AFTER and PUSH are followed by a GUID.
inline constexpr UINT8 EFI_DEP_BEFORE = 0x00;
inline constexpr UINT8 EFI_DEP_AFTER = 0x01;
inline constexpr UINT8 EFI_DEP_PUSH = 0x02;
inline constexpr UINT8 EFI_DEP_AND = 0x03;
inline constexpr UINT8 EFI_DEP_OR = 0x04;
inline constexpr UINT8 EFI_DEP_NOT = 0x05;
inline constexpr UINT8 EFI_DEP_TRUE = 0x06;
inline constexpr UINT8 EFI_DEP_FALSE = 0x07;
inline constexpr UINT8 EFI_DEP_END = 0x08;
inline constexpr UINT8 EFI_DEP_SOR = 0x09;
