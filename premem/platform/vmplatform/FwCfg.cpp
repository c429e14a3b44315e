/*
 * Selects fw_cfg items and copies them out by DMA or through the data port, a choice FwCfgProbe
 * makes and keeps in gFwCfgState. An item is read as a stream: FwCfgSelectItem starts it and each
 * later read continues where the last one ended, so no other selection may come between the reads
 * of one sequence. The lookups walk the file directory this way, and the flag decoders then select
 * and read the file whose selector they got.
 */
#include "premem/platform/vmplatform/FwCfg.h"

#include "support/base/Memory.h"
#include "support/base/String.h"
#include "support/cpu/CpuLib.h"
#include "support/cpu/CpuOps.h"

FwCfgState gFwCfgState;

namespace {

UINT32 Be32(UINT32 Value) { return __builtin_bswap32(Value); }
UINT16 Be16(UINT16 Value) { return __builtin_bswap16(Value); }

// The device reads the record and writes Control behind the compiler's back.
inline VOID MemoryBarrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// The request record lives on this stack frame, so the function must not return before the device
// has finished with it.
VOID DmaRead(UINT32 Size, VOID* Buffer) {
  volatile FwCfgDmaAccess access;
  UINT64 address = reinterpret_cast<UINTN>(Buffer);
  access.Control = Be32(FW_CFG_DMA_READ);
  access.Length = Be32(Size);
  // Swapping each half and exchanging the halves stores the address big-endian: 0x12345678 becomes
  // 0x7856341200000000, which lies in memory as 00 00 00 00 12 34 56 78.
  access.Address = UINT64(Be32(UINT32(address))) << 32 | Be32(UINT32(address >> 32));

  UINT64 record = reinterpret_cast<UINTN>(&access);
  MemoryBarrier();
  // The high half goes first because the write to the low port starts the transfer; the record
  // must be complete by then.
  CpuOut32(FW_CFG_PORT_DMA_HIGH, Be32(UINT32(record >> 32)));
  CpuOut32(FW_CFG_PORT_DMA_LOW, Be32(UINT32(record)));
  MemoryBarrier();

  UINT32 control;
  for (;;) {
    // Control still holds FW_CFG_DMA_READ while the transfer runs; the device ends it by storing 0
    // or setting the error bit.
    control = Be32(access.Control);
    if (control == 0 || (control & FW_CFG_DMA_ERROR) != 0) break;
    CpuPause();
  }
  MemoryBarrier();
  // Whatever the device left is unusable; zeros read as "absent" to every caller.
  if ((control & FW_CFG_DMA_ERROR) != 0) MemZero(Buffer, Size);
}

}  // namespace

VOID FwCfgSelectItem(UINT16 Selector) { CpuOut16(FW_CFG_PORT_SELECTOR, Selector); }

VOID FwCfgDmaTransfer(UINT64 Size, VOID* Buffer) {
  if (gFwCfgState.FwCfgDmaUsable == FALSE || Size > 0xFFFFFFFFu) {
    PortFifoAccess(FW_CFG_PORT_DATA, UINTN(Size), Buffer);
    return;
  }
  if (Size == 0) return;
  DmaRead(UINT32(Size), Buffer);
}

VOID ReadFwCfgItem(UINT64 Size, VOID* Buffer) {
  if (gFwCfgState.FwCfgPresent == FALSE) {
    MemZero(Buffer, UINTN(Size));
    return;
  }
  FwCfgDmaTransfer(Size, Buffer);
}

UINT32 ReadFwCfgUint32() {
  UINT8 bytes[4];
  ReadFwCfgItem(sizeof(bytes), bytes);
  return UINT32(bytes[0]) | UINT32(bytes[1]) << 8 | UINT32(bytes[2]) << 16 | UINT32(bytes[3]) << 24;
}

VOID FwCfgProbe() {
  // Presence is assumed first, since ReadFwCfgItem would otherwise return zeros without asking the
  // device.
  gFwCfgState.FwCfgPresent = TRUE;
  gFwCfgState.FwCfgDmaUsable = FALSE;
  FwCfgSelectItem(FW_CFG_SIGNATURE);
  UINT32 signature = ReadFwCfgUint32();
  FwCfgSelectItem(FW_CFG_ID);
  UINT32 features = ReadFwCfgUint32();
  if (signature != FW_CFG_SIGNATURE_QEMU || features == 0) {
    gFwCfgState.FwCfgPresent = FALSE;
    return;
  }
  // Under SEV, guest memory is encrypted by default, so the device could not make sense of a
  // request record placed there.
  if ((features & FW_CFG_ID_DMA) != 0 && SevActive() == FALSE) gFwCfgState.FwCfgDmaUsable = TRUE;
}

EFI_STATUS LookupFwCfgFile(const CHAR8* Name, UINT16* Selector, UINT64* Size) {
  if (gFwCfgState.FwCfgPresent == FALSE) return EFI_UNSUPPORTED;
  FwCfgSelectItem(FW_CFG_FILE_DIR);
  UINT32 count = 0;
  FwCfgDmaTransfer(sizeof(count), &count);
  // A failed DMA transfer leaves 0 here, so the loop is skipped and the result is EFI_NOT_FOUND.
  count = Be32(count);
  for (UINT32 i = 0; i < count; ++i) {
    FwCfgFileEntry entry;
    FwCfgDmaTransfer(sizeof(entry), &entry);  // one transfer per entry
    // The device's name need not end in a NUL: compare within its 56 bytes.
    CHAR8 name[sizeof(entry.Name) + 1];
    MemCopy(name, entry.Name, sizeof(entry.Name));
    name[sizeof(entry.Name)] = '\0';
    if (AsciiCompare(Name, name) == 0) {
      *Selector = Be16(entry.Select);
      *Size = Be32(entry.Size);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS LookupFwCfgFiles(UINTN Count, const CHAR8* const* Names, FwCfgFileLocation* Locations) {
  // Cleared before the presence check, so no caller sees stale locations. EFI_SUCCESS only says
  // the directory was walked; each Found tells whether that name turned up.
  for (UINTN n = 0; n < Count; ++n) Locations[n] = {};
  if (gFwCfgState.FwCfgPresent == FALSE) return EFI_UNSUPPORTED;
  FwCfgSelectItem(FW_CFG_FILE_DIR);
  UINT32 count = 0;
  FwCfgDmaTransfer(sizeof(count), &count);
  count = Be32(count);
  for (UINT32 i = 0; i < count; ++i) {
    FwCfgFileEntry entry;
    FwCfgDmaTransfer(sizeof(entry), &entry);
    CHAR8 name[sizeof(entry.Name) + 1];
    MemCopy(name, entry.Name, sizeof(entry.Name));
    name[sizeof(entry.Name)] = '\0';
    for (UINTN n = 0; n < Count; ++n)
      if (Locations[n].Found == FALSE && AsciiCompare(Names[n], name) == 0)
        Locations[n] = {TRUE, Be16(entry.Select), Be32(entry.Size)};
  }
  return EFI_SUCCESS;
}

EFI_STATUS DecodeFwCfgFlag(const CHAR8* Name, BOOLEAN* Value) {
  UINT16 selector = 0;
  UINT64 size = 0;
  EFI_STATUS status = LookupFwCfgFile(Name, &selector, &size);
  if (EFI_ERROR(status)) return status;
  return DecodeFwCfgFlagAt(selector, size, Value);
}

EFI_STATUS DecodeFwCfgFlagAt(UINT16 selector, UINT64 size, BOOLEAN* Value) {
  // Checked before the read, which would otherwise run past the three bytes of text. A size of 0
  // passes here but matches no shape below.
  if (size > 3) return EFI_BAD_BUFFER_SIZE;
  UINT8 text[3] = {};
  FwCfgSelectItem(selector);
  ReadFwCfgItem(size, text);
  bool shape = size == 1 || (size == 2 && text[1] == '\n') || (size == 3 && text[1] == '\r' && text[2] == '\n');
  if (!shape) return EFI_PROTOCOL_ERROR;
  switch (text[0]) {
    case '0':
    case 'n':
    case 'N':
      *Value = FALSE;
      return EFI_SUCCESS;
    case '1':
    case 'y':
    case 'Y':
      *Value = TRUE;
      return EFI_SUCCESS;
  }
  return EFI_PROTOCOL_ERROR;
}

BOOLEAN SevActive() {
  if (gFwCfgState.SevActiveKnown != FALSE) return gFwCfgState.SevActiveValue;
  BOOLEAN active = FALSE;
  UINT32 maxExtended = 0;
  CpuidRead(CPUID_EXTENDED_FUNCTION, &maxExtended, nullptr, nullptr, nullptr);
  if (maxExtended >= CPUID_MEMORY_ENCRYPTION_INFO) {
    UINT32 eax = 0;
    CpuidRead(CPUID_MEMORY_ENCRYPTION_INFO, &eax, nullptr, nullptr, nullptr);
    // The MSR is read only once CPUID has reported SEV, because reading an MSR the processor lacks
    // raises a fault.
    if ((eax & (1u << 1)) != 0 && (CpuMsrRead(MSR_SEV_STATUS) & 1) != 0) active = TRUE;
  }
  gFwCfgState.SevActiveValue = active;
  gFwCfgState.SevActiveKnown = TRUE;
  return active;
}
