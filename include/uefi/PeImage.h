// The PE/COFF headers a UEFI image carries (Microsoft PE Format: the MS-DOS stub header, the
// COFF file header, the PE32 and PE32+ optional headers, section headers, base relocation
// blocks and debug directory entries). Readers go through support/formats/PeImage.h; these
// records name the offsets it reads.
#pragma once

#include "uefi/Pi/TeImage.h"

#pragma pack(push, 1)

// Only the signature and the offset of the PE header matter to a firmware loader.
struct IMAGE_DOS_HEADER {
  UINT16 e_magic;  // "MZ"
  UINT16 e_stub[29];
  UINT32 e_lfanew;  // file offset of "PE\0\0"
};
static_assert(sizeof(IMAGE_DOS_HEADER) == 64 && offsetof(IMAGE_DOS_HEADER, e_lfanew) == 0x3C);

// Follows the 4-byte "PE\0\0" signature.
struct IMAGE_FILE_HEADER {
  UINT16 Machine;
  UINT16 NumberOfSections;
  UINT32 TimeDateStamp;
  UINT32 PointerToSymbolTable;
  UINT32 NumberOfSymbols;
  UINT16 SizeOfOptionalHeader;
  UINT16 Characteristics;
};
static_assert(sizeof(IMAGE_FILE_HEADER) == 20 && offsetof(IMAGE_FILE_HEADER, SizeOfOptionalHeader) == 16);

struct IMAGE_OPTIONAL_HEADER32 {
  UINT16 Magic;  // 0x10B
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT32 BaseOfData;
  UINT32 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT32 SizeOfStackReserve;
  UINT32 SizeOfStackCommit;
  UINT32 SizeOfHeapReserve;
  UINT32 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  UINT32 NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[16];  // NumberOfRvaAndSizes of them are stored
};
static_assert(offsetof(IMAGE_OPTIONAL_HEADER32, AddressOfEntryPoint) == 16 &&
              offsetof(IMAGE_OPTIONAL_HEADER32, ImageBase) == 28 &&
              offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfImage) == 56 &&
              offsetof(IMAGE_OPTIONAL_HEADER32, Subsystem) == 68 &&
              offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory) == 96);

struct IMAGE_OPTIONAL_HEADER64 {
  UINT16 Magic;  // 0x20B
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT64 SizeOfStackReserve;
  UINT64 SizeOfStackCommit;
  UINT64 SizeOfHeapReserve;
  UINT64 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  UINT32 NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[16];
};
static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, ImageBase) == 24 &&
              offsetof(IMAGE_OPTIONAL_HEADER64, SizeOfImage) == 56 &&
              offsetof(IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes) == 108 &&
              offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory) == 112);
// The fields both optional headers keep at the same offsets.
static_assert(offsetof(IMAGE_OPTIONAL_HEADER32, SectionAlignment) ==
                  offsetof(IMAGE_OPTIONAL_HEADER64, SectionAlignment) &&
              offsetof(IMAGE_OPTIONAL_HEADER32, DllCharacteristics) ==
                  offsetof(IMAGE_OPTIONAL_HEADER64, DllCharacteristics));

struct IMAGE_SECTION_HEADER {
  UINT8 Name[8];
  UINT32 VirtualSize;
  UINT32 VirtualAddress;
  UINT32 SizeOfRawData;
  UINT32 PointerToRawData;
  UINT32 PointerToRelocations;
  UINT32 PointerToLinenumbers;
  UINT16 NumberOfRelocations;
  UINT16 NumberOfLinenumbers;
  UINT32 Characteristics;
};
static_assert(sizeof(IMAGE_SECTION_HEADER) == 40 && offsetof(IMAGE_SECTION_HEADER, Characteristics) == 36);

// A block of the base relocation directory: this header, then 16-bit entries (type in the top
// four bits, offset into the page below).
struct IMAGE_BASE_RELOCATION {
  UINT32 VirtualAddress;  // the page the entries patch
  UINT32 SizeOfBlock;     // header included
};
static_assert(sizeof(IMAGE_BASE_RELOCATION) == 8);

struct IMAGE_DEBUG_DIRECTORY {
  UINT32 Characteristics;
  UINT32 TimeDateStamp;
  UINT16 MajorVersion;
  UINT16 MinorVersion;
  UINT32 Type;
  UINT32 SizeOfData;
  UINT32 AddressOfRawData;
  UINT32 PointerToRawData;
};
static_assert(sizeof(IMAGE_DEBUG_DIRECTORY) == 28 && offsetof(IMAGE_DEBUG_DIRECTORY, Type) == 12);

// The resource directory: a tree of directory tables, each followed by its named entries, then
// its numbered ones. An entry's name or target with the top bit set is an offset (into the
// resource section) of a name string or of a lower table; a target without it, of a data entry.
struct IMAGE_RESOURCE_DIRECTORY {
  UINT32 Characteristics;
  UINT32 TimeDateStamp;
  UINT16 MajorVersion;
  UINT16 MinorVersion;
  UINT16 NumberOfNamedEntries;
  UINT16 NumberOfIdEntries;
};
static_assert(sizeof(IMAGE_RESOURCE_DIRECTORY) == 16);

struct IMAGE_RESOURCE_DIRECTORY_ENTRY {
  UINT32 Name;
  UINT32 OffsetToData;
};
static_assert(sizeof(IMAGE_RESOURCE_DIRECTORY_ENTRY) == 8);

struct IMAGE_RESOURCE_DATA_ENTRY {
  UINT32 OffsetToData;  // an RVA
  UINT32 Size;
  UINT32 CodePage;
  UINT32 Reserved;
};
static_assert(sizeof(IMAGE_RESOURCE_DATA_ENTRY) == 16);

#pragma pack(pop)
