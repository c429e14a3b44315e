// EFI_PEI_CPU_IO_PPI (PI volume 1): processor memory and port access, reached through the
// services table's CpuIo member.
#pragma once

#include "uefi/Pi/PeiServices.h"

// Gives processor access to memory and ports through a table of function pointers. Mem and Io each
// hold a Read and Write that move Count items of one Width between Address and Buffer, while the
// remaining members move a single value of a fixed size and carry it in the return value or the
// Data argument. The low two bits of a width value give the item size: EfiPeiCpuIoWidthFillUint32
// is 10, 10 & 3 is 2, so an item has 1 << 2 = 4 bytes.
enum EFI_PEI_CPU_IO_PPI_WIDTH : UINT32 {
  EfiPeiCpuIoWidthUint8,
  EfiPeiCpuIoWidthUint16,
  EfiPeiCpuIoWidthUint32,
  EfiPeiCpuIoWidthUint64,
  EfiPeiCpuIoWidthFifoUint8,
  EfiPeiCpuIoWidthFifoUint16,
  EfiPeiCpuIoWidthFifoUint32,
  EfiPeiCpuIoWidthFifoUint64,
  EfiPeiCpuIoWidthFillUint8,
  EfiPeiCpuIoWidthFillUint16,
  EfiPeiCpuIoWidthFillUint32,
  EfiPeiCpuIoWidthFillUint64,
  EfiPeiCpuIoWidthMaximum
};

struct EFI_PEI_CPU_IO_PPI;
using EFI_PEI_CPU_IO_PPI_IO_MEM = EFI_STATUS(EFIAPI*)(EFI_PEI_SERVICES_PP PeiServices, const EFI_PEI_CPU_IO_PPI* This,
                                                      EFI_PEI_CPU_IO_PPI_WIDTH Width, UINT64 Address, UINTN Count,
                                                      VOID* Buffer);
struct EFI_PEI_CPU_IO_PPI_ACCESS {
  EFI_PEI_CPU_IO_PPI_IO_MEM Read;
  EFI_PEI_CPU_IO_PPI_IO_MEM Write;
};

// A read returns the value itself and has no status, so a caller cannot learn of a failure through
// it; the Read members above do return one.
template <class T>
using EFI_PEI_CPU_IO_READ = T(EFIAPI*)(EFI_PEI_SERVICES_PP PeiServices, const EFI_PEI_CPU_IO_PPI* This, UINT64 Address);
template <class T>
using EFI_PEI_CPU_IO_WRITE = VOID(EFIAPI*)(EFI_PEI_SERVICES_PP PeiServices, const EFI_PEI_CPU_IO_PPI* This,
                                           UINT64 Address, T Data);

struct EFI_PEI_CPU_IO_PPI {
  EFI_PEI_CPU_IO_PPI_ACCESS Mem;
  EFI_PEI_CPU_IO_PPI_ACCESS Io;
  EFI_PEI_CPU_IO_READ<UINT8> IoRead8;
  EFI_PEI_CPU_IO_READ<UINT16> IoRead16;
  EFI_PEI_CPU_IO_READ<UINT32> IoRead32;
  EFI_PEI_CPU_IO_READ<UINT64> IoRead64;
  EFI_PEI_CPU_IO_WRITE<UINT8> IoWrite8;
  EFI_PEI_CPU_IO_WRITE<UINT16> IoWrite16;
  EFI_PEI_CPU_IO_WRITE<UINT32> IoWrite32;
  EFI_PEI_CPU_IO_WRITE<UINT64> IoWrite64;
  EFI_PEI_CPU_IO_READ<UINT8> MemRead8;
  EFI_PEI_CPU_IO_READ<UINT16> MemRead16;
  EFI_PEI_CPU_IO_READ<UINT32> MemRead32;
  EFI_PEI_CPU_IO_READ<UINT64> MemRead64;
  EFI_PEI_CPU_IO_WRITE<UINT8> MemWrite8;
  EFI_PEI_CPU_IO_WRITE<UINT16> MemWrite16;
  EFI_PEI_CPU_IO_WRITE<UINT32> MemWrite32;
  EFI_PEI_CPU_IO_WRITE<UINT64> MemWrite64;
};
// Four pointers in Mem and Io make 32 bytes, and the sixteen single-value members bring the total
// to 20 pointers. Swapping two members of equal size passes this check but breaks callers, which
// find each function by its offset.
static_assert(sizeof(EFI_PEI_CPU_IO_PPI) == 20 * 8 && offsetof(EFI_PEI_CPU_IO_PPI, IoRead8) == 32);

inline constexpr EFI_GUID EFI_PEI_CPU_IO_PPI_INSTALLED_GUID = {0xe6af1f7b, 0xfc3f, 0x46da, {0xa8, 0x28, 0xa3, 0xb4, 0x57, 0xa4, 0x42, 0x82}};
EFI_GUID_OF(EFI_PEI_CPU_IO_PPI, EFI_PEI_CPU_IO_PPI_INSTALLED_GUID);
