// MemDiskDriver's records and the routines its parts share: disks registered over memory,
// their publication in the ACPI NFIT, and the configuration form's state.
#pragma once

#include "uefi/Protocol/BlockIo2.h"
#include "uefi/Protocol/DevicePathNodes.h"
#include "uefi/Protocol/HiiConfigAccess.h"
#include "uefi/Protocol/RamDisk.h"
#include "uefi/Protocol/SimpleFileSystem.h"
#include "uefi/SystemTable.h"

inline constexpr EFI_GUID MEM_DISK_DRIVER_FILE_GUID = {0x28a03ff4, 0x12b3, 0x4305, {0xa4, 0x17, 0xbb, 0x1a, 0x4f, 0x94, 0x08, 0x1e}};
inline constexpr EFI_GUID RAM_DISK_SETUP_FORMSET_GUID = {0x2a46715f, 0x3581, 0x4a55, {0x8e, 0x73, 0x2b, 0x76, 0x9a, 0xaa, 0x30, 0xc5}};

inline constexpr UINT32 kRamDiskBlockSize = 512;
// The highest end a disk may have: the last block must stay addressable.
inline constexpr UINT64 kRamDiskLimit = 0xFFFFFFFFFFFFFE00ULL;

struct RamDiskRecord {
  UINT32 Signature;  // "RDSK"
  EFI_HANDLE Handle;
  EFI_BLOCK_IO_PROTOCOL BlockIo;
  EFI_BLOCK_IO2_PROTOCOL BlockIo2;
  EFI_BLOCK_IO_MEDIA Media;
  EFI_DEVICE_PATH_PROTOCOL* DevicePath;
  UINT64 Base;
  UINT64 Size;
  EFI_GUID TypeGuid;
  UINT16 Instance;
  UINT32 CreatedByForm;  // 1: the form allocated the memory from pool, freed with the disk
  UINT8 PublishedInNfit;
  UINT16 QuestionId;
  UINT8 MarkedForRemoval;
  ListLink Link;
};
inline constexpr UINT32 kRamDiskSignature = 0x4B534452;  // "RDSK"

using RamDiskDevicePathNode = MEDIA_RAM_DISK_DEVICE_PATH;

struct RamDiskFormState {
  UINT32 Signature;  // "RCFG"
  UINT64 Size;
  UINT8 MemoryType;  // 0 boot-services data, 1 reserved
  EFI_HII_CONFIG_ACCESS_PROTOCOL ConfigAccess;
  EFI_HANDLE DriverHandle;
  EFI_HII_HANDLE HiiHandle;
  // The list's prompts, one per line ever shown: a rebuild writes over them, so the package
  // list does not grow with every rebuild.
  EFI_STRING_ID* ListStrings;
  UINTN ListStringCount;
};
inline constexpr UINT32 kRamDiskFormSignature = 0x47464352;  // "RCFG"

// Module state.
extern ListLink gRegisteredDiskList;
extern EFI_RAM_DISK_PROTOCOL gRamDiskProtocol;

// Register and Unregister of EFI_RAM_DISK_PROTOCOL.
EFI_STATUS EFIAPI RamDiskRegister(UINT64 RamDiskBase, UINT64 RamDiskSize, const EFI_GUID* RamDiskType,
                                  const EFI_DEVICE_PATH_PROTOCOL* ParentDevicePath,
                                  EFI_DEVICE_PATH_PROTOCOL** DevicePath);
EFI_STATUS EFIAPI RamDiskUnregister(const EFI_DEVICE_PATH_PROTOCOL* DevicePath);
// Takes a disk's protocols off its handle, unlinks it and frees what it owns (the memory only
// when the form allocated it).
EFI_STATUS RamDiskRemove(RamDiskRecord* Record);
RamDiskRecord* RamDiskFromLink(ListLink* Link);

// The NFIT.
VOID EFIAPI OnReadyToBootPublishNfit(EFI_EVENT Event, VOID* Context);
EFI_STATUS PublishDiskInNfit(RamDiskRecord* Record);
EFI_STATUS RemoveDiskFromNfit(RamDiskRecord* Record);
// True once ready-to-boot found both ACPI protocols: disks are published as they come.
BOOLEAN NfitPublishing();
VOID NfitReset();

// The form.
RamDiskFormState* RamDiskFormCreate(EFI_STATUS* Status);
VOID FreeRamDiskFormState(RamDiskFormState* State);
EFI_STATUS CreateRamDiskFromForm(UINT64 Size, EFI_FILE_PROTOCOL* File, UINT8 MemoryType);
VOID RebuildDiskListForm(RamDiskFormState* State);
