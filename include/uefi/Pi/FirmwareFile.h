// Firmware file headers of the FFS2/FFS3 file systems (PI volume 3), packed as in flash.
#pragma once

#include "uefi/Base.h"

using EFI_FV_FILETYPE = UINT8;
using EFI_FFS_FILE_ATTRIBUTES = UINT8;
using EFI_FFS_FILE_STATE = UINT8;

inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_ALL = 0x00;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_RAW = 0x01;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FREEFORM = 0x02;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_SECURITY_CORE = 0x03;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_PEI_CORE = 0x04;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_DXE_CORE = 0x05;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_PEIM = 0x06;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_DRIVER = 0x07;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER = 0x08;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_APPLICATION = 0x09;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_MM = 0x0A;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_COMBINED_MM_DXE = 0x0C;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_MM_CORE = 0x0D;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_MM_STANDALONE = 0x0E;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_MM_CORE_STANDALONE = 0x0F;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_OEM_MIN = 0xC0;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_OEM_MAX = 0xDF;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_DEBUG_MIN = 0xE0;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_DEBUG_MAX = 0xEF;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FFS_MIN = 0xF0;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FFS_MAX = 0xFF;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FFS_PAD = 0xF0;

inline constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_LARGE_FILE = 0x01;
inline constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_DATA_ALIGNMENT_2 = 0x02;
inline constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_FIXED = 0x04;
inline constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_DATA_ALIGNMENT = 0x38;  // bits 3-5
inline constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_CHECKSUM = 0x40;

// Data alignment selected by bits 3-5, without and with FFS_ATTRIB_DATA_ALIGNMENT_2.
inline constexpr UINT32 FFS_DATA_ALIGNMENT_TABLE[8] = {1, 16, 128, 512, 1024, 4096, 32768, 65536};
inline constexpr UINT32 FFS_DATA_ALIGNMENT_2_TABLE[8] = {
    0x20000, 0x40000, 0x80000, 0x100000, 0x200000, 0x400000, 0x800000, 0x1000000};

// State bits; under erase polarity 1 they are stored inverted.
inline constexpr EFI_FFS_FILE_STATE EFI_FILE_HEADER_CONSTRUCTION = 0x01;
inline constexpr EFI_FFS_FILE_STATE EFI_FILE_HEADER_VALID = 0x02;
inline constexpr EFI_FFS_FILE_STATE EFI_FILE_DATA_VALID = 0x04;
inline constexpr EFI_FFS_FILE_STATE EFI_FILE_MARKED_FOR_UPDATE = 0x08;
inline constexpr EFI_FFS_FILE_STATE EFI_FILE_DELETED = 0x10;
inline constexpr EFI_FFS_FILE_STATE EFI_FILE_HEADER_INVALID = 0x20;

// The file checksum of a file without FFS_ATTRIB_CHECKSUM.
inline constexpr UINT8 FFS_FIXED_CHECKSUM = 0xAA;

// Largest size the 24-bit Size field holds; bigger files need the FFS3 large header.
inline constexpr UINT32 FFS_MAX_SMALL_FILE_SIZE = 0x00FFFFFF;

#pragma pack(push, 1)

union EFI_FFS_INTEGRITY_CHECK {
  struct {
    UINT8 Header;  // makes the header sum to 0, State and File counted as 0
    UINT8 File;    // makes the data sum to 0, or FFS_FIXED_CHECKSUM
  } Checksum;
  UINT16 Checksum16;
};
static_assert(sizeof(EFI_FFS_INTEGRITY_CHECK) == 2);

struct EFI_FFS_FILE_HEADER {
  EFI_GUID Name;
  EFI_FFS_INTEGRITY_CHECK IntegrityCheck;
  EFI_FV_FILETYPE Type;
  EFI_FFS_FILE_ATTRIBUTES Attributes;
  UINT8 Size[3];  // little-endian, header included
  EFI_FFS_FILE_STATE State;
};
static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24);
static_assert(offsetof(EFI_FFS_FILE_HEADER, Type) == 18);
static_assert(offsetof(EFI_FFS_FILE_HEADER, State) == 23);

// FFS3 files of 16 MB and more: Size is 0, FFS_ATTRIB_LARGE_FILE is set.
struct EFI_FFS_FILE_HEADER2 {
  EFI_GUID Name;
  EFI_FFS_INTEGRITY_CHECK IntegrityCheck;
  EFI_FV_FILETYPE Type;
  EFI_FFS_FILE_ATTRIBUTES Attributes;
  UINT8 Size[3];
  EFI_FFS_FILE_STATE State;
  UINT64 ExtendedSize;
};
static_assert(sizeof(EFI_FFS_FILE_HEADER2) == 32);

#pragma pack(pop)

// Names with a fixed meaning in a volume.
inline constexpr EFI_GUID EFI_FFS_VOLUME_TOP_FILE_GUID = {
    0x1ba0062e, 0xc779, 0x4582, {0x85, 0x66, 0x33, 0x6a, 0xe8, 0xf7, 0x8f, 0x09}};
inline constexpr EFI_GUID EFI_PEI_APRIORI_FILE_NAME_GUID = {
    0x1b45cc0a, 0x156a, 0x428a, {0xaf, 0x62, 0x49, 0x86, 0x4d, 0xa0, 0xe6, 0xe6}};
