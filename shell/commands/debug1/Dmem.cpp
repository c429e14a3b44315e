// dmem: a hex dump of memory, read directly or through the PCI root bridge (-mmio); at the
// system table a summary of the table's pointers.
#include "Debug1Strings.h"
#include "shell/commands/debug1/Debug1.h"
#include "support/cpu/CpuOps.h"
#include "support/uefi/ImageContext.h"
#include "support/uefi/Pool.h"
#include "uefi/Protocol/PciRootBridgeIo.h"

namespace {

constexpr OptionTableEntry kOptions[] = {{u"-mmio", OptionSwitch}, {nullptr, OptionSwitch}};

constexpr EFI_GUID kAcpi20 = {0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
constexpr EFI_GUID kAcpi10 = {0xeb9d2d30, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
constexpr EFI_GUID kSal = {0xeb9d2d32, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
constexpr EFI_GUID kSmbios = {0xeb9d2d31, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
constexpr EFI_GUID kSmbios3 = {0xf2fd1544, 0x9794, 0x4a2c, {0x99, 0x2e, 0xe5, 0xbb, 0xcf, 0x20, 0xe3, 0x94}};
constexpr EFI_GUID kMps = {0xeb9d2d2f, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

// An EFI_GUID is 16 bytes with no padding, so comparing the raw bytes is the same as comparing
// field by field.
BOOLEAN SameGuid(const EFI_GUID& A, const EFI_GUID& B) { return __builtin_memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

// One pass over the configuration table sorts the vendor pointers into five slots. A table that is
// absent keeps its 0 and is printed as 0; when two entries fall into the same slot, the later one
// in the table is shown. That also holds for kSmbios and kSmbios3, which share a slot.
VOID PrintTableSummary(EFI_SYSTEM_TABLE* St) {
  UINT64 sal = 0, acpi = 0, acpi20 = 0, mps = 0, smbios = 0;
  for (UINTN i = 0; i < St->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE& t = St->ConfigurationTable[i];
    const UINT64 p = reinterpret_cast<UINT64>(t.VendorTable);
    if (SameGuid(t.VendorGuid, kAcpi20)) acpi20 = p;
    else if (SameGuid(t.VendorGuid, kAcpi10)) acpi = p;
    else if (SameGuid(t.VendorGuid, kSal)) sal = p;
    else if (SameGuid(t.VendorGuid, kSmbios) || SameGuid(t.VendorGuid, kSmbios3)) smbios = p;
    else if (SameGuid(t.VendorGuid, kMps)) mps = p;
  }
  DEBUG1_PRINT(STR_DMEM_SYSTEM_TABLE, reinterpret_cast<UINT64>(St), St->Hdr.HeaderSize, St->Hdr.Revision,
               reinterpret_cast<UINT64>(St->ConIn), reinterpret_cast<UINT64>(St->ConOut),
               reinterpret_cast<UINT64>(St->StdErr), reinterpret_cast<UINT64>(St->RuntimeServices),
               reinterpret_cast<UINT64>(St->BootServices), sal, acpi, acpi20, mps, smbios);
}

// Reads through the root bridge instance that LocateProtocol returns. Nothing is dumped unless the
// whole range was read: the header row waits for the read to succeed, whereas DumpMemory prints
// its header first.
SHELL_STATUS DumpMmio(UINT64 Address, UINT64 Size) {
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* rb = nullptr;
  if (gImage.BootServices->LocateProtocol(&EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, nullptr,
                                          reinterpret_cast<VOID**>(&rb)) != EFI_SUCCESS ||
      rb == nullptr) {
    DEBUG1_PRINT(STR_GEN_PCIRBIO_NF, u"dmem");
    return SHELL_NOT_FOUND;
  }
  auto* buffer = static_cast<UINT8*>(PoolAllocateZeroed(Size));
  if (buffer == nullptr) return SHELL_OUT_OF_RESOURCES;
  SHELL_STATUS result = SHELL_SUCCESS;
  // The width is one byte, so the count handed to Read equals the number of bytes, and the buffer
  // of Size bytes is filled exactly.
  if (rb->Mem.Read(rb, EfiPciWidthUint8, Address, Size, buffer) != EFI_SUCCESS) {
    DEBUG1_PRINT(STR_GEN_PCIRBIO_ER, u"dmem");
    result = SHELL_NOT_FOUND;
  } else {
    DEBUG1_PRINT(STR_DMEM_MMIO_HEADER_ROW, Address, Size);
    PrintHexDump(2, Address, Size, buffer);
  }
  PoolFree(buffer);
  return result;
}

// A direct read goes through the processor seam into a copy, so the bench sees the range.
SHELL_STATUS DumpMemory(UINT64 Address, UINT64 Size) {
  DEBUG1_PRINT(STR_DMEM_HEADER_ROW, Address, Size);
  // A size of 0 still asks for one byte, so a null pointer here means that memory ran out and not
  // that the range was empty.
  auto* buffer = static_cast<UINT8*>(PoolAllocateZeroed(Size ? Size : 1));
  if (buffer == nullptr) return SHELL_OUT_OF_RESOURCES;
  CpuMemReadBlock(UINTN(Address), UINTN(Size), buffer);
  PrintHexDump(2, Address, Size, buffer);
  PoolFree(buffer);
  return SHELL_SUCCESS;
}

}  // namespace

// Parses the line, settles address and size, then hands over to one of the two dump functions.
// Each path after a successful parse has to free the package, and the argument texts point to
// values taken from it, so it is freed last.
SHELL_STATUS DmemCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ParameterPackage* package = nullptr;
  SHELL_STATUS result = SHELL_SUCCESS;
  if (!Debug1Parse(u"dmem", kOptions, FALSE, &package, &result)) return result;
  EFI_SYSTEM_TABLE* st = gImage.SystemTable;
  // The address is read at position 1 and the size at position 2, so position 0 is taken as well
  // and three is the full count.
  if (ParamPositionalCount(package) > 3) {
    DEBUG1_PRINT(STR_GEN_TOO_MANY, u"dmem");
    ParameterPackageFree(package);
    return SHELL_INVALID_PARAMETER;
  }
  // Without arguments the dump covers the first 512 bytes at the system table.
  UINT64 address = reinterpret_cast<UINT64>(st);
  UINT64 size = 512;
  const CHAR16* addressText = ParamPositionalValue(package, 1);
  if (addressText != nullptr) {
    // A bad value is only noted at first, so that one run reports both a bad address and a bad
    // size before it gives up.
    BOOLEAN bad = FALSE;
    if (!Debug1Hex(addressText, &address)) {
      DEBUG1_PRINT(STR_GEN_PARAM_INV, u"dmem", addressText);
      bad = TRUE;
    }
    const CHAR16* sizeText = ParamPositionalValue(package, 2);
    if (sizeText != nullptr && !Debug1Hex(sizeText, &size)) {
      DEBUG1_PRINT(STR_GEN_PARAM_INV, u"dmem", sizeText);
      bad = TRUE;
    }
    if (sizeText == nullptr) size = 512;
    if (bad) {
      ParameterPackageFree(package);
      return SHELL_INVALID_PARAMETER;
    }
  }
  if (ParamOptionPresent(package, u"-mmio")) {
    result = DumpMmio(address, size);
  } else {
    result = DumpMemory(address, size);
    // The test compares addresses, so typing the system table's address brings up the summary just
    // as the default does. The -mmio path never prints it.
    if (result == SHELL_SUCCESS && address == reinterpret_cast<UINT64>(st)) PrintTableSummary(st);
  }
  ParameterPackageFree(package);
  return result;
}
