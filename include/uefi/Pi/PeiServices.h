// The pre-memory (PEI) foundation as PI volume 1 defines it: the services table every module
// receives, the PPI and notification descriptors, boot modes, and the firmware-volume and
// file handles and records the file services use.
#pragma once

#include "uefi/Base.h"
#include "uefi/SystemTable.h"
#include "uefi/Pi/PiStatus.h"
#include "uefi/Protocol/StatusCode.h"

// Boot modes (PI volume 1, "Boot Paths").
using EFI_BOOT_MODE = UINT32;
// These are distinct values, not flags to combine: 0x11 is S3 resume, not S2 resume plus minimal
// configuration. Compare them for equality.
inline constexpr EFI_BOOT_MODE BOOT_WITH_FULL_CONFIGURATION = 0x00;
inline constexpr EFI_BOOT_MODE BOOT_WITH_MINIMAL_CONFIGURATION = 0x01;
inline constexpr EFI_BOOT_MODE BOOT_ASSUMING_NO_CONFIGURATION_CHANGES = 0x02;
inline constexpr EFI_BOOT_MODE BOOT_WITH_FULL_CONFIGURATION_PLUS_DIAGNOSTICS = 0x03;
inline constexpr EFI_BOOT_MODE BOOT_WITH_DEFAULT_SETTINGS = 0x04;
inline constexpr EFI_BOOT_MODE BOOT_ON_S4_RESUME = 0x05;
inline constexpr EFI_BOOT_MODE BOOT_ON_S5_RESUME = 0x06;
inline constexpr EFI_BOOT_MODE BOOT_WITH_MFG_MODE_SETTINGS = 0x07;
inline constexpr EFI_BOOT_MODE BOOT_ON_S2_RESUME = 0x10;
inline constexpr EFI_BOOT_MODE BOOT_ON_S3_RESUME = 0x11;
inline constexpr EFI_BOOT_MODE BOOT_ON_FLASH_UPDATE = 0x12;
inline constexpr EFI_BOOT_MODE BOOT_IN_RECOVERY_MODE = 0x20;

// Firmware volumes and the files in them are known by opaque handles.
using EFI_PEI_FV_HANDLE = VOID*;
using EFI_PEI_FILE_HANDLE = VOID*;

using EFI_FV_FILETYPE = UINT8;
using EFI_FV_FILE_ATTRIBUTES = UINT32;
using EFI_SECTION_TYPE = UINT8;
using EFI_FVB_ATTRIBUTES_2 = UINT32;

// Not packed, unlike the flash records: three bytes of padding follow FileType, and four more
// after BufferSize round the size up to 40.
struct EFI_FV_FILE_INFO {
  EFI_GUID FileName;
  EFI_FV_FILETYPE FileType;
  EFI_FV_FILE_ATTRIBUTES FileAttributes;
  VOID* Buffer;
  UINT32 BufferSize;
};
static_assert(sizeof(EFI_FV_FILE_INFO) == 40 && offsetof(EFI_FV_FILE_INFO, FileAttributes) == 20 &&
              offsetof(EFI_FV_FILE_INFO, Buffer) == 24);

struct EFI_FV_FILE_INFO2 {
  EFI_GUID FileName;
  EFI_FV_FILETYPE FileType;
  EFI_FV_FILE_ATTRIBUTES FileAttributes;
  VOID* Buffer;
  UINT32 BufferSize;
  // Takes the place of the first record's tail padding. Both records are therefore 40 bytes, and
  // size cannot tell which one a caller passed; the service called decides.
  UINT32 AuthenticationStatus;
};
static_assert(sizeof(EFI_FV_FILE_INFO2) == 40 && offsetof(EFI_FV_FILE_INFO2, AuthenticationStatus) == 36);

// The fields before FvStart add up to 36 bytes, and padding brings the pointer to offset 40.
// Copying this as a packed record would shift the last two members.
struct EFI_FV_INFO {
  EFI_FVB_ATTRIBUTES_2 FvAttributes;
  EFI_GUID FvFormat;
  EFI_GUID FvName;
  VOID* FvStart;
  UINT64 FvSize;
};
static_assert(sizeof(EFI_FV_INFO) == 56 && offsetof(EFI_FV_INFO, FvStart) == 40);

// Declared early because the notify callback and the EFI_PEI_SERVICES_PP alias name the table
// before its members can be listed.
struct EFI_PEI_SERVICES;

// PPI descriptors. A list is an array whose last entry carries the terminate flag.
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_PIC = 0x00000001;
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_PPI = 0x00000010;
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK = 0x00000020;
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH = 0x00000040;
// Mask of both notify kinds, 0x20 | 0x40. A nonzero AND with Flags marks a notify descriptor of
// either kind.
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES = 0x00000060;
// Set on the last real entry, not on an empty one after it, so a walk handles the entry first and
// tests this bit afterwards. A list of one PPI has Flags 0x80000010.
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST = 0x80000000;

// Has the same 24-byte shape as the notify descriptor, with a pointer in the third slot of each.
// Flags tells whether that slot is interface data or a function to call.
struct EFI_PEI_PPI_DESCRIPTOR {
  UINTN Flags;
  EFI_GUID* Guid;
  VOID* Ppi;
};
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 24);

// The callback type takes a pointer to this struct and the struct holds a callback, so one of the
// two must be declared ahead.
struct EFI_PEI_NOTIFY_DESCRIPTOR;
using EFI_PEIM_NOTIFY_ENTRY_POINT = EFI_STATUS(EFIAPI*)(EFI_PEI_SERVICES** PeiServices,
                                                       EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor, VOID* Ppi);
struct EFI_PEI_NOTIFY_DESCRIPTOR {
  UINTN Flags;
  EFI_GUID* Guid;
  // Receives the descriptor it was registered with and the interface that triggered it, so one
  // function can serve several descriptors and tell them apart by Guid.
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};
static_assert(sizeof(EFI_PEI_NOTIFY_DESCRIPTOR) == 24);

// The entry point of a pre-memory module.
using EFI_PEIM_ENTRY_POINT2 = EFI_STATUS(EFIAPI*)(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES** PeiServices);

using EFI_PEI_SERVICES_PP = const EFI_PEI_SERVICES**;

// Read as a little-endian integer, so the lowest byte, 0x50, is the 'P' that comes first in
// memory.
inline constexpr UINT64 PEI_SERVICES_SIGNATURE = 0x5652455320494550ULL;  // "PEI SERV"
inline constexpr UINT32 PEI_SPECIFICATION_MAJOR_REVISION = 1;
inline constexpr UINT32 PEI_SPECIFICATION_MINOR_REVISION = 70;
// The shift binds tighter than the OR, giving 0x00010046: major 1 in the upper half, minor 70 in
// the lower.
inline constexpr UINT32 PEI_SERVICES_REVISION = PEI_SPECIFICATION_MAJOR_REVISION << 16 | PEI_SPECIFICATION_MINOR_REVISION;

// Every member in PI order; the I/O members point to PPIs this system does not define.
struct EFI_PEI_SERVICES {
  // Takes 24 bytes, and each later member is one 8-byte pointer, so slot n lies at 24 + 8 * n.
  // Modules call by offset, so inserting, removing or reordering a member breaks binaries built
  // against this layout.
  EFI_TABLE_HEADER Hdr;

  EFI_STATUS(EFIAPI* InstallPpi)(EFI_PEI_SERVICES_PP PeiServices, const EFI_PEI_PPI_DESCRIPTOR* PpiList);
  EFI_STATUS(EFIAPI* ReInstallPpi)(EFI_PEI_SERVICES_PP PeiServices, const EFI_PEI_PPI_DESCRIPTOR* OldPpi,
                                   const EFI_PEI_PPI_DESCRIPTOR* NewPpi);
  // Instance counts from 0 among interfaces with the same GUID; raising it until the call fails
  // visits them all.
  EFI_STATUS(EFIAPI* LocatePpi)(EFI_PEI_SERVICES_PP PeiServices, const EFI_GUID* Guid, UINTN Instance,
                                EFI_PEI_PPI_DESCRIPTOR** PpiDescriptor, VOID** Ppi);
  EFI_STATUS(EFIAPI* NotifyPpi)(EFI_PEI_SERVICES_PP PeiServices, const EFI_PEI_NOTIFY_DESCRIPTOR* NotifyList);

  EFI_STATUS(EFIAPI* GetBootMode)(EFI_PEI_SERVICES_PP PeiServices, EFI_BOOT_MODE* BootMode);
  EFI_STATUS(EFIAPI* SetBootMode)(EFI_PEI_SERVICES_PP PeiServices, EFI_BOOT_MODE BootMode);

  EFI_STATUS(EFIAPI* GetHobList)(EFI_PEI_SERVICES_PP PeiServices, VOID** HobList);
  // Length is 16 bits and includes the HOB's own header, so larger data has to live elsewhere and
  // be pointed to.
  EFI_STATUS(EFIAPI* CreateHob)(EFI_PEI_SERVICES_PP PeiServices, UINT16 Type, UINT16 Length, VOID** Hob);

  EFI_STATUS(EFIAPI* FfsFindNextVolume)(EFI_PEI_SERVICES_PP PeiServices, UINTN Instance, EFI_PEI_FV_HANDLE* VolumeHandle);
  // FileHandle is both input and output: a null handle starts at the first file, and passing back
  // the returned one continues after it. Resetting it inside a loop would find the same file
  // again.
  EFI_STATUS(EFIAPI* FfsFindNextFile)(EFI_PEI_SERVICES_PP PeiServices, EFI_FV_FILETYPE SearchType,
                                      const EFI_PEI_FV_HANDLE FvHandle, EFI_PEI_FILE_HANDLE* FileHandle);
  // Has no instance argument and finds the first section of the type; FindSectionData3 reaches
  // later ones.
  EFI_STATUS(EFIAPI* FfsFindSectionData)(EFI_PEI_SERVICES_PP PeiServices, EFI_SECTION_TYPE SectionType,
                                         EFI_PEI_FILE_HANDLE FileHandle, VOID** SectionData);

  EFI_STATUS(EFIAPI* InstallPeiMemory)(EFI_PEI_SERVICES_PP PeiServices, EFI_PHYSICAL_ADDRESS MemoryBegin,
                                       UINT64 MemoryLength);
  EFI_STATUS(EFIAPI* AllocatePages)(EFI_PEI_SERVICES_PP PeiServices, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                    EFI_PHYSICAL_ADDRESS* Memory);
  // The table has no matching call to free pool; FreePages below is for page allocations.
  EFI_STATUS(EFIAPI* AllocatePool)(EFI_PEI_SERVICES_PP PeiServices, UINTN Size, VOID** Buffer);
  VOID(EFIAPI* CopyMem)(VOID* Destination, VOID* Source, UINTN Length);
  // Size comes before Value, the reverse of the C library's memset. Swapped arguments still
  // compile, as both are integers.
  VOID(EFIAPI* SetMem)(VOID* Buffer, UINTN Size, UINT8 Value);

  EFI_STATUS(EFIAPI* ReportStatusCode)(EFI_PEI_SERVICES_PP PeiServices, EFI_STATUS_CODE_TYPE Type,
                                       EFI_STATUS_CODE_VALUE Value, UINT32 Instance, const EFI_GUID* CallerId,
                                       const EFI_STATUS_CODE_DATA* Data);
  EFI_STATUS(EFIAPI* ResetSystem)(EFI_PEI_SERVICES_PP PeiServices);

  // Kept as untyped pointers to hold slots 18 and 19; dropping them would move every service
  // below.
  VOID* CpuIo;   // EFI_PEI_CPU_IO_PPI*
  VOID* PciCfg;  // EFI_PEI_PCI_CFG2_PPI*

  EFI_STATUS(EFIAPI* FfsFindFileByName)(const EFI_GUID* FileName, EFI_PEI_FV_HANDLE VolumeHandle,
                                        EFI_PEI_FILE_HANDLE* FileHandle);
  EFI_STATUS(EFIAPI* FfsGetFileInfo)(EFI_PEI_FILE_HANDLE FileHandle, EFI_FV_FILE_INFO* FileInfo);
  EFI_STATUS(EFIAPI* FfsGetVolumeInfo)(EFI_PEI_FV_HANDLE VolumeHandle, EFI_FV_INFO* VolumeInfo);
  // Asks for the module to be run again from permanent memory, so its entry point must cope with
  // being entered twice.
  EFI_STATUS(EFIAPI* RegisterForShadow)(EFI_PEI_FILE_HANDLE FileHandle);
  EFI_STATUS(EFIAPI* FindSectionData3)(EFI_PEI_SERVICES_PP PeiServices, EFI_SECTION_TYPE SectionType,
                                       UINTN SectionInstance, EFI_PEI_FILE_HANDLE FileHandle, VOID** SectionData,
                                       UINT32* AuthenticationStatus);
  EFI_STATUS(EFIAPI* FfsGetFileInfo2)(EFI_PEI_FILE_HANDLE FileHandle, EFI_FV_FILE_INFO2* FileInfo);
  // Returns no status and takes the kind of reset and optional data, unlike ResetSystem above. It
  // is a separate slot, so callers of the older one keep working.
  VOID(EFIAPI* ResetSystem2)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID* ResetData);
  EFI_STATUS(EFIAPI* FreePages)(EFI_PEI_SERVICES_PP PeiServices, EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
};
// These checks sample slots across the table, so a member added or lost in the middle fails the
// build near where it happened. Two swapped neighbours that are not sampled would still pass.
static_assert(offsetof(EFI_PEI_SERVICES, InstallPpi) == 24);
static_assert(offsetof(EFI_PEI_SERVICES, GetHobList) == 24 + 6 * 8);
static_assert(offsetof(EFI_PEI_SERVICES, AllocatePages) == 24 + 12 * 8);
static_assert(offsetof(EFI_PEI_SERVICES, ReportStatusCode) == 24 + 16 * 8);
static_assert(offsetof(EFI_PEI_SERVICES, CpuIo) == 24 + 18 * 8);
static_assert(offsetof(EFI_PEI_SERVICES, FfsGetFileInfo) == 24 + 21 * 8);
static_assert(offsetof(EFI_PEI_SERVICES, FreePages) == 24 + 27 * 8);
static_assert(sizeof(EFI_PEI_SERVICES) == 24 + 28 * 8);
