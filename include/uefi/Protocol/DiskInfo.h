// EFI_DISK_INFO_PROTOCOL (PI specification, volume 5): what a disk's controller driver learnt of
// the disk (ATA IDENTIFY data, SCSI INQUIRY data), tagged with the kind of interface.
#pragma once

#include <cstddef>

#include "uefi/Base.h"

// Gives access to the identification data a controller driver holds for one disk. A caller reads
// Interface first, because its GUID decides which of the data calls apply and how their bytes are
// to be read. The data calls fill a caller's buffer, whose size parameter is in/out.
struct EFI_DISK_INFO_PROTOCOL {
  EFI_GUID Interface;
  EFI_STATUS(EFIAPI* Inquiry)(EFI_DISK_INFO_PROTOCOL* This, VOID* InquiryData, UINT32* InquiryDataSize);
  EFI_STATUS(EFIAPI* Identify)(EFI_DISK_INFO_PROTOCOL* This, VOID* IdentifyData, UINT32* IdentifyDataSize);
  EFI_STATUS(EFIAPI* SenseData)(EFI_DISK_INFO_PROTOCOL* This, VOID* SenseData, UINT32* SenseDataSize,
                                UINT8* SenseDataNumber);
  // Yields the disk's position on its controller, not data from the disk itself.
  EFI_STATUS(EFIAPI* WhichIde)(EFI_DISK_INFO_PROTOCOL* This, UINT32* IdeChannel, UINT32* IdeDevice);
};
static_assert(sizeof(EFI_DISK_INFO_PROTOCOL) == 48);
// The 16-byte GUID and the Inquiry pointer precede it: 16 + 8 = 24.
static_assert(offsetof(EFI_DISK_INFO_PROTOCOL, Identify) == 24);

inline constexpr EFI_GUID EFI_DISK_INFO_PROTOCOL_GUID = {0xd432a67f, 0x14dc, 0x484b, {0xb3, 0xbb, 0x3f, 0x02, 0x91, 0x84, 0x93, 0x27}};
EFI_GUID_OF(EFI_DISK_INFO_PROTOCOL, EFI_DISK_INFO_PROTOCOL_GUID);

// Interface kinds.
inline constexpr EFI_GUID EFI_DISK_INFO_IDE_INTERFACE_GUID = {0x5e948fe3, 0x26d3, 0x42b5, {0xaf, 0x17, 0x61, 0x02, 0x87, 0x18, 0x8d, 0xec}};
// Compare the protocol's Interface with these by value; they label the kind of disk and are not
// protocols to open.
inline constexpr EFI_GUID EFI_DISK_INFO_AHCI_INTERFACE_GUID = {0x9e498932, 0x4abc, 0x45af, {0xa3, 0x4d, 0x02, 0x47, 0x78, 0x7b, 0xe7, 0xc6}};
inline constexpr EFI_GUID EFI_DISK_INFO_SCSI_INTERFACE_GUID = {0x08f74baa, 0xea36, 0x41d9, {0x95, 0x21, 0x21, 0xa7, 0x0f, 0x87, 0x80, 0xbc}};
inline constexpr EFI_GUID EFI_DISK_INFO_SD_MMC_INTERFACE_GUID = {0x8deec992, 0xd39c, 0x4a5c, {0xab, 0x6b, 0x98, 0x6e, 0x14, 0x24, 0x2b, 0x9d}};
