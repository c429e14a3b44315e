// EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL (UEFI, section 14.2) and the ACPI address-space
// descriptors its Configuration member returns.
#pragma once

#include "uefi/SystemTable.h"

// Describes access to a PCI root bridge, the level above individual devices, together with the
// resource records it reports. Unlike a per-device interface, the access functions take a full
// address instead of a BAR index. DMA goes through Map and Unmap, and attributes are queried
// before they are set. Configuration yields a byte stream of packed address-space descriptors,
// which a reader walks until the end tag.
inline constexpr EFI_GUID EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID = {0x2f707ebb, 0x4a1a, 0x11d4, {0x9a, 0x38, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

// Count is in elements of this width, not bytes: Count 3 with Uint32 moves 12 bytes. Here too the
// low two bits of the value are the log2 of the element size.
enum EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH : UINT32 {
  EfiPciWidthUint8,
  EfiPciWidthUint16,
  EfiPciWidthUint32,
  EfiPciWidthUint64,
  EfiPciWidthFifoUint8,
  EfiPciWidthFifoUint16,
  EfiPciWidthFifoUint32,
  EfiPciWidthFifoUint64,
  EfiPciWidthFillUint8,
  EfiPciWidthFillUint16,
  EfiPciWidthFillUint32,
  EfiPciWidthFillUint64,
  EfiPciWidthMaximum
};

// The 64-bit forms sit three above their plain counterparts (Write is 1, Write64 is 4) and are for
// devices able to address memory above 4 GB.
enum EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_OPERATION : UINT32 {
  EfiPciOperationBusMasterRead,
  EfiPciOperationBusMasterWrite,
  EfiPciOperationBusMasterCommonBuffer,
  EfiPciOperationBusMasterRead64,
  EfiPciOperationBusMasterWrite64,
  EfiPciOperationBusMasterCommonBuffer64,
  EfiPciOperationMaximum
};

struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL;

using EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM = EFI_STATUS(EFIAPI*)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This,
                                                                   EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                                                                   UINT64 Address, UINTN Count, VOID* Buffer);

struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS {
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM Read;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_IO_MEM Write;
};

struct EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL {
  EFI_HANDLE ParentHandle;
  EFI_STATUS(EFIAPI* PollMem)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                              UINT64 Address, UINT64 Mask, UINT64 Value, UINT64 Delay, UINT64* Result);
  EFI_STATUS(EFIAPI* PollIo)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                             UINT64 Address, UINT64 Mask, UINT64 Value, UINT64 Delay, UINT64* Result);
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Io;
  // Shares the Mem and Io signature, so Address must encode the target: register in bits 0-7,
  // function from bit 8, device from 16, bus from 24. Bus 0, device 0x1F, function 3, register
  // 0x10 gives 0x001F0310. Registers beyond 0xFF go in the upper 32 bits.
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_ACCESS Pci;
  EFI_STATUS(EFIAPI* CopyMem)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                              UINT64 DestAddress, UINT64 SrcAddress, UINTN Count);
  EFI_STATUS(EFIAPI* Map)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_OPERATION Operation,
                          VOID* HostAddress, UINTN* NumberOfBytes, EFI_PHYSICAL_ADDRESS* DeviceAddress,
                          VOID** Mapping);
  // Needed after a device has written to memory: until the mapping is released, the data may still
  // sit in a bounce buffer.
  EFI_STATUS(EFIAPI* Unmap)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, VOID* Mapping);
  EFI_STATUS(EFIAPI* AllocateBuffer)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, EFI_ALLOCATE_TYPE Type,
                                     EFI_MEMORY_TYPE MemoryType, UINTN Pages, VOID** HostAddress, UINT64 Attributes);
  EFI_STATUS(EFIAPI* FreeBuffer)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, UINTN Pages, VOID* HostAddress);
  EFI_STATUS(EFIAPI* Flush)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This);
  // Supports shows which bits SetAttributes can accept; Attributes shows those now in force.
  EFI_STATUS(EFIAPI* GetAttributes)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, UINT64* Supports, UINT64* Attributes);
  EFI_STATUS(EFIAPI* SetAttributes)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, UINT64 Attributes, UINT64* ResourceBase,
                                    UINT64* ResourceLength);
  // Resources: read-only ACPI descriptors owned by the root bridge, ended by an end tag.
  EFI_STATUS(EFIAPI* Configuration)(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* This, VOID** Resources);
  UINT32 SegmentNumber;
};
static_assert(offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, Mem) == 24);
static_assert(offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, GetAttributes) == 120);
static_assert(offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, Configuration) == 136);
static_assert(offsetof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, SegmentNumber) == 144);
// SegmentNumber ends at 148, and 8-byte alignment rounds the structure up to 152.
static_assert(sizeof(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL) == 152);
EFI_GUID_OF(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID);

// Attributes (GetAttributes, SetAttributes).
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_ISA_MOTHERBOARD_IO = 0x0001;
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_ISA_IO = 0x0002;
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_VGA_PALETTE_IO = 0x0004;
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_VGA_MEMORY = 0x0008;
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_VGA_IO = 0x0010;
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_IDE_PRIMARY_IO = 0x0020;
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_IDE_SECONDARY_IO = 0x0040;
// This flag, MEMORY_CACHED and MEMORY_DISABLE act on a memory range, so SetAttributes needs
// ResourceBase and ResourceLength with them.
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_MEMORY_WRITE_COMBINE = 0x0080;
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_MEMORY_CACHED = 0x0800;
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_MEMORY_DISABLE = 0x1000;
inline constexpr UINT64 EFI_PCI_ATTRIBUTE_DUAL_ADDRESS_CYCLE = 0x8000;

// ACPI QWORD address-space descriptor (ACPI large resource item 0x8A) and the end tag.
inline constexpr UINT8 ACPI_ADDRESS_SPACE_DESCRIPTOR = 0x8A;
// Bit 7 is clear, marking a small item whose low three bits hold its length: 0x79 & 7 = 1, the
// checksum byte.
inline constexpr UINT8 ACPI_END_TAG_DESCRIPTOR = 0x79;
inline constexpr UINT8 ACPI_ADDRESS_SPACE_TYPE_MEM = 0;
inline constexpr UINT8 ACPI_ADDRESS_SPACE_TYPE_IO = 1;
inline constexpr UINT8 ACPI_ADDRESS_SPACE_TYPE_BUS = 2;

// Packing is required, since natural alignment would move Len to 2 and AddrSpaceGranularity to 8,
// and the fields would no longer match the stream.
struct __attribute__((packed)) EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR {
  UINT8 Desc;    // 0x8A
  UINT16 Len;    // bytes after this field: 0x2B
  UINT8 ResType;
  UINT8 GenFlag;
  UINT8 SpecificFlag;
  UINT64 AddrSpaceGranularity;
  UINT64 AddrRangeMin;
  UINT64 AddrRangeMax;
  UINT64 AddrTranslationOffset;
  UINT64 AddrLen;
};
static_assert(offsetof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR, AddrSpaceGranularity) == 6);
// The step to the next descriptor is the 3 bytes of Desc and Len plus Len itself: 3 + 0x2B = 46.
static_assert(sizeof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR) == 46);

struct __attribute__((packed)) EFI_ACPI_END_TAG_DESCRIPTOR {
  UINT8 Desc;  // 0x79
  // Zero means that no checksum is supplied, and the data is then accepted.
  UINT8 Checksum;
};
static_assert(sizeof(EFI_ACPI_END_TAG_DESCRIPTOR) == 2);
