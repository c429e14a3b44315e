// EFI_EXT_SCSI_PASS_THRU_PROTOCOL (UEFI specification, section 15.7).
#pragma once

#include "uefi/Base.h"
#include "uefi/Protocol/DevicePath.h"

// Carries raw SCSI commands to devices behind a host adapter. Callers walk the targets with
// GetNextTargetLun or GetNextTarget, fill a request packet and hand it to PassThru, then read the
// adapter status, target status and sense data back from the same packet. Mode tells beforehand
// what the adapter supports and how buffers must be aligned.
inline constexpr UINT32 EFI_EXT_SCSI_PASS_THRU_ATTRIBUTES_PHYSICAL = 0x0001;
inline constexpr UINT32 EFI_EXT_SCSI_PASS_THRU_ATTRIBUTES_LOGICAL = 0x0002;
inline constexpr UINT32 EFI_EXT_SCSI_PASS_THRU_ATTRIBUTES_NONBLOCKIO = 0x0004;
// Size of the array behind each Target pointer. Filling all 16 bytes with 0xFF starts an
// enumeration.
inline constexpr UINTN TARGET_MAX_BYTES = 0x10;

struct EFI_EXT_SCSI_PASS_THRU_MODE {
  UINT32 AdapterId;
  UINT32 Attributes;
  // 0 and 1 mean no alignment is needed; a larger value is a power of two that the buffer
  // addresses must be multiples of.
  UINT32 IoAlign;
};
static_assert(sizeof(EFI_EXT_SCSI_PASS_THRU_MODE) == 12);

struct EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET {
  UINT64 Timeout;  // 100 ns units; 0 waits for ever
  VOID* InDataBuffer;
  VOID* OutDataBuffer;
  VOID* SenseData;
  VOID* Cdb;
  // Both lengths are in/out: after the call they hold the bytes actually transferred.
  UINT32 InTransferLength;
  UINT32 OutTransferLength;
  UINT8 CdbLength;
  UINT8 DataDirection;  // 0 read, 1 write, 2 bidirectional
  UINT8 HostAdapterStatus;
  UINT8 TargetStatus;
  UINT8 SenseDataLength;
};
// The last field ends at 53, and 8-byte alignment rounds the size up to 56.
static_assert(sizeof(EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET) == 56);
static_assert(offsetof(EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET, InTransferLength) == 40);

struct EFI_EXT_SCSI_PASS_THRU_PROTOCOL {
  EFI_EXT_SCSI_PASS_THRU_MODE* Mode;
  // A NULL Event makes the call wait for completion. With an event, the packet and its buffers
  // must stay valid until it is signalled.
  EFI_STATUS(EFIAPI* PassThru)(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8* Target, UINT64 Lun,
                               EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* Packet, EFI_EVENT Event);
  EFI_STATUS(EFIAPI* GetNextTargetLun)(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8** Target, UINT64* Lun);
  EFI_STATUS(EFIAPI* BuildDevicePath)(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8* Target, UINT64 Lun,
                                      EFI_DEVICE_PATH_PROTOCOL** DevicePath);
  EFI_STATUS(EFIAPI* GetTargetLun)(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                   UINT8** Target, UINT64* Lun);
  EFI_STATUS(EFIAPI* ResetChannel)(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This);
  EFI_STATUS(EFIAPI* ResetTargetLun)(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8* Target, UINT64 Lun);
  EFI_STATUS(EFIAPI* GetNextTarget)(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8** Target);
};
static_assert(sizeof(EFI_EXT_SCSI_PASS_THRU_PROTOCOL) == 64);

inline constexpr EFI_GUID EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID = {0x143b7632, 0xb81b, 0x4cb7, {0xab, 0xd3, 0xb6, 0x25, 0xa5, 0xb9, 0xbf, 0xfe}};
EFI_GUID_OF(EFI_EXT_SCSI_PASS_THRU_PROTOCOL, EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID);
