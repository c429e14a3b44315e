// EFI_PCI_IO_PROTOCOL (UEFI, section 14.4).
#pragma once

#include "uefi/SystemTable.h"

// Describes the function table through which a driver reaches one PCI device. Mem and Io address a
// BAR index plus an offset, whereas Pci addresses configuration space by offset alone. For DMA, a
// buffer passes through Map, the device uses the returned DeviceAddress, and Unmap ends the
// transfer with the Mapping token. The offset assertions fix selected slots, so inserting or
// reordering members breaks the build rather than sending calls to the wrong function.
inline constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = {0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};

// Values run in three groups of four, so the low two bits give the element size: FifoUint32 is 6,
// 6 & 3 = 2, and 1 << 2 = 4 bytes. Fifo widths hold the device address still while the buffer
// advances; Fill widths do the reverse. Reordering breaks this arithmetic.
enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
  EfiPciIoWidthUint8,
  EfiPciIoWidthUint16,
  EfiPciIoWidthUint32,
  EfiPciIoWidthUint64,
  EfiPciIoWidthFifoUint8,
  EfiPciIoWidthFifoUint16,
  EfiPciIoWidthFifoUint32,
  EfiPciIoWidthFifoUint64,
  EfiPciIoWidthFillUint8,
  EfiPciIoWidthFillUint16,
  EfiPciIoWidthFillUint32,
  EfiPciIoWidthFillUint64,
  EfiPciIoWidthMaximum
};

// Directions are seen from the device: BusMasterRead means that the device reads system memory,
// and BusMasterWrite that it writes there.
enum EFI_PCI_IO_PROTOCOL_OPERATION : UINT32 {
  EfiPciIoOperationBusMasterRead,
  EfiPciIoOperationBusMasterWrite,
  EfiPciIoOperationBusMasterCommonBuffer,
  EfiPciIoOperationMaximum
};

// Get and Supported report through Result. Set replaces the current attributes, while Enable and
// Disable change just the bits passed in.
enum EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION : UINT32 {
  EfiPciIoAttributeOperationGet,
  EfiPciIoAttributeOperationSet,
  EfiPciIoAttributeOperationEnable,
  EfiPciIoAttributeOperationDisable,
  EfiPciIoAttributeOperationSupported,
  EfiPciIoAttributeOperationMaximum
};

// Configuration-space offsets the shell reads.
inline constexpr UINT32 PCI_VENDOR_ID_OFFSET = 0x00;
inline constexpr UINT32 PCI_DEVICE_ID_OFFSET = 0x02;
// Three single bytes at 0x09, 0x0A and 0x0B. Read them with Uint8 width and Count 3, as the offset
// is not aligned for a wider access.
inline constexpr UINT32 PCI_CLASSCODE_OFFSET = 0x09;  // programming interface, sub-class, base class

// Declared early because the function pointer types take This before the table is complete.
struct EFI_PCI_IO_PROTOCOL;

using EFI_PCI_IO_PROTOCOL_IO_MEM = EFI_STATUS(EFIAPI*)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT8 BarIndex, UINT64 Offset, UINTN Count, VOID* Buffer);
using EFI_PCI_IO_PROTOCOL_CONFIG = EFI_STATUS(EFIAPI*)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT32 Offset, UINTN Count, VOID* Buffer);

struct EFI_PCI_IO_PROTOCOL_ACCESS {
  EFI_PCI_IO_PROTOCOL_IO_MEM Read;
  EFI_PCI_IO_PROTOCOL_IO_MEM Write;
};

struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
};

struct EFI_PCI_IO_PROTOCOL {
  // Polls until (value read & Mask) == Value or Delay, in 100 ns units, runs out.
  EFI_STATUS(EFIAPI* PollMem)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                              UINT64 Offset, UINT64 Mask, UINT64 Value, UINT64 Delay, UINT64* Result);
  EFI_STATUS(EFIAPI* PollIo)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                             UINT64 Offset, UINT64 Mask, UINT64 Value, UINT64 Delay, UINT64* Result);
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  EFI_STATUS(EFIAPI* CopyMem)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 DestBarIndex,
                              UINT64 DestOffset, UINT8 SrcBarIndex, UINT64 SrcOffset, UINTN Count);
  // NumberOfBytes is read and written: the mapping may cover less than requested, so a caller must
  // use the returned count and map the rest separately.
  EFI_STATUS(EFIAPI* Map)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_OPERATION Operation, VOID* HostAddress,
                          UINTN* NumberOfBytes, EFI_PHYSICAL_ADDRESS* DeviceAddress, VOID** Mapping);
  EFI_STATUS(EFIAPI* Unmap)(EFI_PCI_IO_PROTOCOL* This, VOID* Mapping);
  EFI_STATUS(EFIAPI* AllocateBuffer)(EFI_PCI_IO_PROTOCOL* This, EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                     UINTN Pages, VOID** HostAddress, UINT64 Attributes);
  // Pages and HostAddress must be those of the matching AllocateBuffer call.
  EFI_STATUS(EFIAPI* FreeBuffer)(EFI_PCI_IO_PROTOCOL* This, UINTN Pages, VOID* HostAddress);
  EFI_STATUS(EFIAPI* Flush)(EFI_PCI_IO_PROTOCOL* This);
  EFI_STATUS(EFIAPI* GetLocation)(EFI_PCI_IO_PROTOCOL* This, UINTN* SegmentNumber, UINTN* BusNumber,
                                  UINTN* DeviceNumber, UINTN* FunctionNumber);
  EFI_STATUS(EFIAPI* Attributes)(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                 UINT64 Attributes, UINT64* Result);
  EFI_STATUS(EFIAPI* GetBarAttributes)(EFI_PCI_IO_PROTOCOL* This, UINT8 BarIndex, UINT64* Supports,
                                       VOID** Resources);
  EFI_STATUS(EFIAPI* SetBarAttributes)(EFI_PCI_IO_PROTOCOL* This, UINT64 Attributes, UINT8 BarIndex, UINT64* Offset,
                                       UINT64* Length);
  UINT64 RomSize;
  VOID* RomImage;
};
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 48);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 112);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 144);
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 160);
EFI_GUID_OF(EFI_PCI_IO_PROTOCOL, EFI_PCI_IO_PROTOCOL_GUID);
