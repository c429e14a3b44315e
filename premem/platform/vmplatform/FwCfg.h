// The VM platform module's access to QEMU's firmware configuration device: the probe, item
// reads by DMA or by port, the file directory and two typed readers; and the SEV test that
// decides whether DMA may be used. Boot processor only, one sequence at a time.
#pragma once

#include "uefi/Base.h"

// Module globals, zero at load: before the probe (or after a failed one) every read yields
// zeros and every lookup EFI_UNSUPPORTED.
struct FwCfgState {
  BOOLEAN FwCfgPresent;
  BOOLEAN FwCfgDmaUsable;
  BOOLEAN SevActiveKnown;
  BOOLEAN SevActiveValue;
};
extern FwCfgState gFwCfgState;

inline constexpr UINT16 FW_CFG_PORT_SELECTOR = 0x510;
inline constexpr UINT16 FW_CFG_PORT_DATA = 0x511;
inline constexpr UINT16 FW_CFG_PORT_DMA_HIGH = 0x514;
inline constexpr UINT16 FW_CFG_PORT_DMA_LOW = 0x518;

inline constexpr UINT16 FW_CFG_SIGNATURE = 0x0000;
inline constexpr UINT16 FW_CFG_ID = 0x0001;
inline constexpr UINT16 FW_CFG_NB_CPUS = 0x0005;
inline constexpr UINT16 FW_CFG_FILE_DIR = 0x0019;

inline constexpr UINT32 FW_CFG_SIGNATURE_QEMU = 0x554D4551;  // "QEMU"
inline constexpr UINT32 FW_CFG_ID_DMA = 0x2;

// One directory entry, fields big-endian.
struct FwCfgFileEntry {
  UINT32 Size;
  UINT16 Select;
  UINT16 Reserved;
  CHAR8 Name[56];
};
static_assert(sizeof(FwCfgFileEntry) == 64);
static_assert(offsetof(FwCfgFileEntry, Select) == 4 && offsetof(FwCfgFileEntry, Name) == 8);

// The DMA request record, all fields big-endian.
struct FwCfgDmaAccess {
  UINT32 Control;
  UINT32 Length;
  UINT64 Address;
};
static_assert(sizeof(FwCfgDmaAccess) == 16);
static_assert(offsetof(FwCfgDmaAccess, Length) == 4 && offsetof(FwCfgDmaAccess, Address) == 8);

inline constexpr UINT32 FW_CFG_DMA_ERROR = 0x01;
inline constexpr UINT32 FW_CFG_DMA_READ = 0x02;

// Runs once, first in the module's entry; the two probe reads go by port.
VOID FwCfgProbe();
VOID FwCfgSelectItem(UINT16 Selector);
// The next Size bytes of the selected item; zeros when the device is absent.
VOID ReadFwCfgItem(UINT64 Size, VOID* Buffer);
// By DMA when usable and Size fits its 32-bit length, else by port. A DMA transfer that ends
// with the error bit leaves zeros, which every caller takes as "absent".
VOID FwCfgDmaTransfer(UINT64 Size, VOID* Buffer);
UINT32 ReadFwCfgUint32();
// Exact, case-sensitive; the directory is the selected item afterwards.
EFI_STATUS LookupFwCfgFile(const CHAR8* Name, UINT16* Selector, UINT64* Size);
// Where one file is: Found, and then its selector and size.
struct FwCfgFileLocation {
  BOOLEAN Found;
  UINT16 Selector;
  UINT64 Size;
};
// Several names in one pass over the directory, each as LookupFwCfgFile finds it (the first
// entry of that name); EFI_UNSUPPORTED, nothing found, without the device.
EFI_STATUS LookupFwCfgFiles(UINTN Count, const CHAR8* const* Names, FwCfgFileLocation* Locations);
// A 1-3 byte text file holding a boolean: "0"/"n"/"N" or "1"/"y"/"Y", alone or followed by LF
// or CR LF. Value is written only on success.
EFI_STATUS DecodeFwCfgFlag(const CHAR8* Name, BOOLEAN* Value);
// The same for a file already found.
EFI_STATUS DecodeFwCfgFlagAt(UINT16 Selector, UINT64 Size, BOOLEAN* Value);

// AMD memory encryption reported and enabled in the SEV status MSR; cached after the first call.
BOOLEAN SevActive();
