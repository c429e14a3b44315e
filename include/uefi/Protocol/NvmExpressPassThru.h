// EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL (UEFI specification, "NVM Express Pass Through
// Protocol"): raw NVMe commands to a controller's namespaces.
#pragma once

#include <cstddef>

#include "uefi/Protocol/DevicePath.h"

// Defines the memory layout for sending raw commands to an NVMe controller. A caller fills a
// command, points a packet at it, at a completion record and at data buffers, then passes the
// packet to PassThru with a namespace id. The command's result comes back through the completion
// record. GetNextNamespace supplies ids, while BuildDevicePath and GetNamespace convert between an
// id and a device path node. The size and offset assertions hold the structures to the 64-bit
// firmware ABI.
struct EFI_NVM_EXPRESS_PASS_THRU_MODE {
  UINT32 Attributes;
  UINT32 IoAlign;
  UINT32 NvmeVersion;
};

// Bits for Flags in the command: a dword counts only if its bit is set. A command using Cdw10 and
// Cdw11 sets 0x04 | 0x08 = 0x0C.
inline constexpr UINT32 CDW2_VALID = 0x01;
inline constexpr UINT32 CDW3_VALID = 0x02;
inline constexpr UINT32 CDW10_VALID = 0x04;
inline constexpr UINT32 CDW11_VALID = 0x08;
inline constexpr UINT32 CDW12_VALID = 0x10;
inline constexpr UINT32 CDW13_VALID = 0x20;
inline constexpr UINT32 CDW14_VALID = 0x40;
inline constexpr UINT32 CDW15_VALID = 0x80;

struct EFI_NVM_EXPRESS_COMMAND {
  UINT32 Cdw0;  // opcode in bits 0-7, fused operation in bits 8-9
  UINT32 Flags;
  UINT32 Nsid;
  UINT32 Cdw2;
  UINT32 Cdw3;
  UINT32 Cdw10;
  UINT32 Cdw11;
  UINT32 Cdw12;
  UINT32 Cdw13;
  UINT32 Cdw14;
  UINT32 Cdw15;
};
static_assert(sizeof(EFI_NVM_EXPRESS_COMMAND) == 44);

struct EFI_NVM_EXPRESS_COMPLETION {
  UINT32 DW0;
  UINT32 DW1;
  UINT32 DW2;
  UINT32 DW3;
};

inline constexpr UINT8 NVME_ADMIN_QUEUE = 0x00;
inline constexpr UINT8 NVME_IO_QUEUE = 0x01;

struct EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET {
  UINT64 CommandTimeout;  // 100 ns units
  VOID* TransferBuffer;
  UINT32 TransferLength;
  VOID* MetadataBuffer;
  UINT32 MetadataLength;
  UINT8 QueueType;
  EFI_NVM_EXPRESS_COMMAND* NvmeCmd;
  EFI_NVM_EXPRESS_COMPLETION* NvmeCompletion;
};
static_assert(sizeof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET) == 56);
// Pins the byte right after MetadataLength (32 + 4 = 36); three padding bytes then align NvmeCmd
// at 40.
static_assert(offsetof(EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET, QueueType) == 36);

struct EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL {
  EFI_NVM_EXPRESS_PASS_THRU_MODE* Mode;
  // With a non-null Event the call may return before the command ends, so the packet and its
  // buffers must outlive the request.
  EFI_STATUS(EFIAPI* PassThru)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, UINT32 NamespaceId,
                               EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET* Packet, EFI_EVENT Event);
  EFI_STATUS(EFIAPI* GetNextNamespace)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, UINT32* NamespaceId);
  EFI_STATUS(EFIAPI* BuildDevicePath)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, UINT32 NamespaceId,
                                      EFI_DEVICE_PATH_PROTOCOL** DevicePath);
  EFI_STATUS(EFIAPI* GetNamespace)(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                   UINT32* NamespaceId);
};
static_assert(sizeof(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL) == 40);

inline constexpr EFI_GUID EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID = {0x52c78312, 0x8edc, 0x4233, {0x98, 0xf2, 0x1a, 0x1a, 0xa5, 0xe3, 0x88, 0xa5}};
EFI_GUID_OF(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID);
