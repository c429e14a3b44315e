// EFI_PEI_PCI_CFG2_PPI (PI volume 1): PCI configuration access, reached through the services
// table's PciCfg member.
#pragma once

#include "uefi/Pi/PeiServices.h"

// Gives PCI configuration access through a table serving one segment. Read and Write move one item
// of the chosen Width between the register at Address and Buffer, and Modify changes selected bits
// in place.
enum EFI_PEI_PCI_CFG_PPI_WIDTH : UINT32 {
  EfiPeiPciCfgWidthUint8,
  EfiPeiPciCfgWidthUint16,
  EfiPeiPciCfgWidthUint32,
  EfiPeiPciCfgWidthUint64,
  EfiPeiPciCfgWidthMaximum
};

struct EFI_PEI_PCI_CFG2_PPI;
using EFI_PEI_PCI_CFG2_PPI_IO = EFI_STATUS(EFIAPI*)(EFI_PEI_SERVICES_PP PeiServices, const EFI_PEI_PCI_CFG2_PPI* This,
                                                    EFI_PEI_PCI_CFG_PPI_WIDTH Width, UINT64 Address, VOID* Buffer);
using EFI_PEI_PCI_CFG2_PPI_RW = EFI_STATUS(EFIAPI*)(EFI_PEI_SERVICES_PP PeiServices, const EFI_PEI_PCI_CFG2_PPI* This,
                                                    EFI_PEI_PCI_CFG_PPI_WIDTH Width, UINT64 Address, VOID* SetBits,
                                                    VOID* ClearBits);

struct EFI_PEI_PCI_CFG2_PPI {
  EFI_PEI_PCI_CFG2_PPI_IO Read;
  EFI_PEI_PCI_CFG2_PPI_IO Write;
  // SetBits and ClearBits point to masks as wide as Width. With a register of 0x0F, a set mask of
  // 0x10 and a clear mask of 0x01, the result is 0x1E.
  EFI_PEI_PCI_CFG2_PPI_RW Modify;
  UINT16 Segment;
};
// Three pointers put Segment at 24, and its 2 bytes are padded to 32.
static_assert(sizeof(EFI_PEI_PCI_CFG2_PPI) == 32 && offsetof(EFI_PEI_PCI_CFG2_PPI, Segment) == 24);

inline constexpr EFI_GUID EFI_PEI_PCI_CFG2_PPI_GUID = {0x057a449a, 0x1fdc, 0x4c06, {0xbf, 0xc9, 0xf5, 0x3f, 0x6a, 0x99, 0xbb, 0x92}};
EFI_GUID_OF(EFI_PEI_PCI_CFG2_PPI, EFI_PEI_PCI_CFG2_PPI_GUID);
