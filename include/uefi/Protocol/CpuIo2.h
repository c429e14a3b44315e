// EFI_CPU_IO2_PROTOCOL (PI, volume 5): the processor's memory and I/O spaces.
#pragma once

#include "uefi/SystemTable.h"

// Gives access to memory and I/O space through two read/write pairs that share one function type.
inline constexpr EFI_GUID EFI_CPU_IO2_PROTOCOL_GUID = {0xad61f191, 0xae5f, 0x4c0e, {0xb9, 0xfa, 0xe8, 0x69, 0xd2, 0x88, 0xc6, 0x4f}};

// The order matters: each group of four runs through 1, 2, 4 and 8 bytes, so the size is 1 <<
// (Width & 3). EfiCpuIoWidthFifoUint32 is 6, and 6 & 3 = 2 gives 4 bytes. Fifo widths keep the
// address fixed, while Fill widths repeat one buffer element.
enum EFI_CPU_IO_PROTOCOL_WIDTH : UINT32 {
  EfiCpuIoWidthUint8,
  EfiCpuIoWidthUint16,
  EfiCpuIoWidthUint32,
  EfiCpuIoWidthUint64,
  EfiCpuIoWidthFifoUint8,
  EfiCpuIoWidthFifoUint16,
  EfiCpuIoWidthFifoUint32,
  EfiCpuIoWidthFifoUint64,
  EfiCpuIoWidthFillUint8,
  EfiCpuIoWidthFillUint16,
  EfiCpuIoWidthFillUint32,
  EfiCpuIoWidthFillUint64,
  EfiCpuIoWidthMaximum
};

// Declared early because the function type below takes a pointer to it.
struct EFI_CPU_IO2_PROTOCOL;

using EFI_CPU_IO_PROTOCOL_IO_MEM = EFI_STATUS(EFIAPI*)(EFI_CPU_IO2_PROTOCOL* This, EFI_CPU_IO_PROTOCOL_WIDTH Width,
                                                       UINT64 Address, UINTN Count, VOID* Buffer);

struct EFI_CPU_IO_PROTOCOL_ACCESS {
  EFI_CPU_IO_PROTOCOL_IO_MEM Read;
  EFI_CPU_IO_PROTOCOL_IO_MEM Write;
};

struct EFI_CPU_IO2_PROTOCOL {
  EFI_CPU_IO_PROTOCOL_ACCESS Mem;
  EFI_CPU_IO_PROTOCOL_ACCESS Io;
};
static_assert(offsetof(EFI_CPU_IO2_PROTOCOL, Io) == 16);
static_assert(sizeof(EFI_CPU_IO2_PROTOCOL) == 32);
EFI_GUID_OF(EFI_CPU_IO2_PROTOCOL, EFI_CPU_IO2_PROTOCOL_GUID);
