// pci: every function behind every root bridge, or one function's configuration space as a
// dump, explained with -i.
#include "Debug1Strings.h"
#include "shell/commands/debug1/Pci.h"
#include "support/uefi/ImageContext.h"
#include "support/uefi/Pool.h"
#include "uefi/Protocol/PciRootBridgeIo.h"

namespace {

// Lists the PCI functions found behind the root bridges, or dumps one function's configuration
// space. PciRun checks the argument count, collects the bridge handles and hands them to
// ListFunctions or ShowFunction. Both learn a bridge's bus ranges from GetRootBridgeResources and
// form register addresses with CfgAddress. With -i, ShowFunction passes the bytes it has read to
// ExplainHeader and, where there is extended space, to the Express functions.
constexpr OptionTableEntry kOptions[] = {
    {u"-s", OptionWithValue}, {u"-i", OptionSwitch}, {u"-ec", OptionWithValue}, {nullptr, OptionSwitch}};

// The root bridge protocol's address form: bus 2, device 0x1F, function 3, register 4 gives
// 0x021F0304. Nothing is masked, so each part must be in range already. Registers above 0xFF do
// not fit here and go in bits 32 up, as ShowFunction does.
UINT64 CfgAddress(UINT64 Bus, UINT64 Device, UINT64 Function, UINT64 Register) {
  return (Bus << 24) | (Device << 16) | (Function << 8) | Register;
}

// EFI_UNSUPPORTED from Configuration: a bridge without descriptors.
EFI_STATUS GetRootBridgeResources(EFI_HANDLE Handle, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL** Rb,
                                  const EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR** Descriptors) {
  *Descriptors = nullptr;
  EFI_STATUS s =
      gImage.BootServices->HandleProtocol(Handle, &EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, reinterpret_cast<VOID**>(Rb));
  if (s != EFI_SUCCESS) return s;
  VOID* resources = nullptr;
  s = (*Rb)->Configuration(*Rb, &resources);
  // Success with null descriptors makes ListFunctions scan buses 0 to 0xFF and lets ShowFunction
  // take the bridge for whatever bus was asked in its segment.
  if (s == EFI_UNSUPPORTED) return EFI_SUCCESS;
  if (s == EFI_SUCCESS) *Descriptors = static_cast<const EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR*>(resources);
  return s;
}

SHELL_STATUS ListFunctions(EFI_HANDLE* Handles, UINTN Count) {
  BOOLEAN titled = FALSE;
  for (UINTN h = 0; h < Count; ++h) {
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* rb = nullptr;
    const EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR* d = nullptr;
    if (GetRootBridgeResources(Handles[h], &rb, &d) != EFI_SUCCESS) {
      DEBUG1_PRINT(STR_PCI_HANDLE_CFG_ERR, u"pci");
      return SHELL_NOT_FOUND;
    }
    // Bus ranges: each bus descriptor's, or every bus without descriptors.
    for (BOOLEAN once = TRUE; once || (d != nullptr && d->Desc != ACPI_END_TAG_DESCRIPTOR); once = FALSE) {
      // Without descriptors these defaults stand and the loop ends after one pass, since once is
      // then FALSE and d is null.
      UINT64 first = 0, last = 0xFF;
      if (d != nullptr) {
        // The first pass enters without a look at Desc, so a list that holds nothing but the end
        // tag is caught here.
        if (d->Desc == ACPI_END_TAG_DESCRIPTOR) break;
        // d moves on before the type test, so the continue below goes to the next descriptor and
        // not to the same one again.
        const EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR* here = d++;
        if (here->ResType != ACPI_ADDRESS_SPACE_TYPE_BUS) continue;
        first = here->AddrRangeMin;
        // CfgAddress has eight bits for the bus, so a larger upper bound is cut to 0xFF.
        last = here->AddrRangeMax > 0xFF ? 0xFF : here->AddrRangeMax;
      }
      for (UINT64 bus = first; bus <= last; ++bus) {
        for (UINT64 dev = 0; dev <= 0x1F; ++dev) {
          for (UINT64 fn = 0; fn <= 7; ++fn) {
            // Polled for each function because a full bridge takes up to 256 * 32 * 8 = 65536
            // probes.
            if (ExecutionBreakPending()) return SHELL_ABORTED;
            // An absent function reads as 0xFFFF. Starting from that value makes a read that fails
            // and stores nothing count as absent too.
            UINT16 vendor = 0xFFFF;
            rb->Pci.Read(rb, EfiPciWidthUint16, CfgAddress(bus, dev, fn, 0), 1, &vendor);
            if (vendor == 0xFFFF) {
              // A PCI device must implement function 0, so without it the other seven are not
              // probed. A gap at a later number skips just that number.
              if (fn == 0) break;
              continue;
            }
            UINT32 head[4] = {};
            // Four 32-bit reads bring in the first 16 bytes, which hold the IDs, the class code at
            // 9 to 11 and the header type at 14.
            rb->Pci.Read(rb, EfiPciWidthUint32, CfgAddress(bus, dev, fn, 0), 4, head);
            const auto* bytes = reinterpret_cast<const UINT8*>(head);
            // The title waits for the first function found, so an empty system prints none.
            if (!titled) {
              DEBUG1_PRINT(STR_PCI_LINE_TITLE);
              titled = TRUE;
            }
            DEBUG1_PRINT(STR_PCI_LINE_P1, rb->SegmentNumber, UINT32(bus), UINT32(dev), UINT32(fn));
            PciPrintClassName(bytes + 9, FALSE);
            // The vendor ID is the low half of the first word and the device ID the high half:
            // 0x56781234 is vendor 0x1234, device 0x5678.
            DEBUG1_PRINT(STR_PCI_LINE_P2, UINT32(head[0] & 0xFFFF), UINT32(head[0] >> 16), UINT32(bytes[9]));
            // Bit 7 of the header type marks a multi-function device. Without it functions 1 to 7
            // are skipped, as a single-function device may answer to those numbers as well.
            if (fn == 0 && (bytes[14] & 0x80) == 0) break;
          }
        }
      }
    }
  }
  return SHELL_SUCCESS;
}

// Reads the first 16 bytes of C, the part of the header that is common to all header types.
// Registers of two bytes are put together low byte first: 0x07 and 0x01 at offsets 4 and 5 give
// command 0x0107.
VOID ExplainHeader(const UINT8* C) {
  const UINT16 command = UINT16(C[4] | (C[5] << 8)), status = UINT16(C[6] | (C[7] << 8));
  PrintFormatted(-1, -1, u"\r\n");
  DEBUG1_PRINT(STR_PCI2_VENDOR, 0, UINT32(C[0] | (C[1] << 8)), 2, UINT32(C[2] | (C[3] << 8)));
  DEBUG1_PRINT(STR_PCI2_COMMAND, 4, UINT32(command));
  static constexpr EFI_STRING_ID kCommandBits[] = {
      STR_PCI2_SPACE_ACCESS_DENIED, STR_PCI2_MEMORY_SPACE,   STR_PCI2_BEHAVE_BUS_MASTER, STR_PCI2_MONITOR_SPECIAL_CYCLE,
      STR_PCI2_MEM_WRITE_INVALIDATE, STR_PCI2_PALETTE_SNOOPING, STR_PCI2_ASSERT_PERR,     STR_PCI2_DO_ADDR_STEPPING,
      STR_PCI2_SERR_DRIVER,          STR_PCI2_FAST_BACK_2};
  // The index in kCommandBits is the bit number, so the order of the array matters.
  for (UINT32 bit = 0; bit < 10; ++bit) DEBUG1_PRINT(kCommandBits[bit], UINT32((command >> bit) & 1));
  DEBUG1_PRINT(STR_PCI2_STATUS, 6, UINT32(status));
  DEBUG1_PRINT(STR_PCI2_NEW_CAPABILITIES, UINT32((status >> 4) & 1));
  DEBUG1_PRINT(STR_PCI2_66_CAPABLE, UINT32((status >> 5) & 1));
  DEBUG1_PRINT(STR_PCI2_FAST_BACK, UINT32((status >> 7) & 1));
  DEBUG1_PRINT(STR_PCI2_MASTER_DATA, UINT32((status >> 8) & 1));
  DEBUG1_PRINT(STR_PCI2_DEVSEL_TIMING);
  static constexpr EFI_STRING_ID kDevsel[] = {STR_PCI2_FAST, STR_PCI2_MEDIUM, STR_PCI2_SLOW, STR_PCI2_RESERVED_2};
  // The field has two bits, so the four entries cover each value: status 0x0290 gives 1, medium.
  DEBUG1_PRINT(kDevsel[(status >> 9) & 3]);
  DEBUG1_PRINT(STR_PCI2_SIGNALED_TARGET, UINT32((status >> 11) & 1));
  DEBUG1_PRINT(STR_PCI2_RECEIVED_TARGET, UINT32((status >> 12) & 1));
  DEBUG1_PRINT(STR_PCI2_RECEIVED_MASTER, UINT32((status >> 13) & 1));
  DEBUG1_PRINT(STR_PCI2_SIGNALED_ERROR, UINT32((status >> 14) & 1));
  DEBUG1_PRINT(STR_PCI2_DETECTED_ERROR, UINT32((status >> 15) & 1));
  PrintFormatted(-1, -1, u"\r\n");
  DEBUG1_PRINT(STR_PCI2_REVISION, 8, UINT32(C[8]));
  DEBUG1_PRINT(STR_PCI2_BIST, 0x0F);
  // Bit 7 says whether the self-test exists; only then do the low four bits carry a completion
  // code.
  if (C[0x0F] & 0x80)
    DEBUG1_PRINT(STR_PCI2_CAPABLE_RETURN, UINT32(C[0x0F] & 0x0F));
  else
    DEBUG1_PRINT(STR_PCI2_INCAPABLE);
  DEBUG1_PRINT(STR_PCI2_CACHE_LINE_SIZE, 0x0C, UINT32(C[0x0C]));
  DEBUG1_PRINT(STR_PCI2_LATENCY_TIMER, 0x0D, UINT32(C[0x0D]));
  DEBUG1_PRINT(STR_PCI2_HEADER_TYPE, 0x0E, UINT32(C[0x0E]));
  DEBUG1_PRINT((C[0x0E] & 0x80) ? EFI_STRING_ID(STR_PCI2_MULTI_FUNCTION) : EFI_STRING_ID(STR_PCI2_SINGLE_FUNCTION));
  static constexpr EFI_STRING_ID kKinds[] = {STR_PCI2_PCI_DEVICE, STR_PCI2_P2P_BRIDGE, STR_PCI2_CARDBUS_BRIDGE};
  // Drops the multi-function bit: 0x81 is layout 1, a PCI-to-PCI bridge.
  const UINT8 type = C[0x0E] & 0x7F;
  // Layouts from 3 up would index past kKinds, so they are named reserved.
  DEBUG1_PRINT(type < 3 ? kKinds[type] : EFI_STRING_ID(STR_PCI2_RESERVED));
  DEBUG1_PRINT(STR_PCI2_CLASS);
  PciPrintClassName(C + 9, TRUE);
  PrintFormatted(-1, -1, u"\r\n");
}

// A hexadecimal argument (stopping at a blank); FALSE (id 531 printed) when it does not convert.
BOOLEAN HexArgument(const CHAR16* Text, UINT64* Value) {
  if (ParseNumberString(Text, Value, TRUE, TRUE) == EFI_SUCCESS) return TRUE;
  DEBUG1_PRINT(STR_GEN_NOT_HEX, u"pci", Text);
  return FALSE;
}

SHELL_STATUS ShowFunction(ParameterPackage* Package, EFI_HANDLE* Handles, UINTN Count) {
  UINT64 segment = 0, bus = 0, dev = 0, fn = 0, ec = 0;
  // Ties an argument's text to its variable and largest value. An absent argument keeps 0, so "pci
  // 0 3" shows function 0 of device 3 in segment 0.
  struct Arg {
    const CHAR16* Text;
    UINT64* Value;
    UINT64 Max;
  } args[] = {{ParamOptionValue(Package, u"-s"), &segment, 0xFFFF},
              {ParamPositionalValue(Package, 1), &bus, 0xFF},
              {ParamPositionalValue(Package, 2), &dev, 0x1F},
              {ParamPositionalValue(Package, 3), &fn, 7},
              {ParamOptionValue(Package, u"-ec"), &ec, 0xFFFF}};
  for (const Arg& a : args) {
    if (a.Text == nullptr) continue;
    if (!HexArgument(a.Text, a.Value)) return SHELL_INVALID_PARAMETER;
    if (*a.Value > a.Max) {
      DEBUG1_PRINT(STR_GEN_PARAM_INV, u"pci", a.Text);
      return SHELL_INVALID_PARAMETER;
    }
  }
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* rb = nullptr;
  for (UINTN h = 0; h < Count && rb == nullptr; ++h) {
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* candidate = nullptr;
    const EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR* d = nullptr;
    if (GetRootBridgeResources(Handles[h], &candidate, &d) != EFI_SUCCESS) {
      DEBUG1_PRINT(STR_PCI_NO_FIND, u"pci", UINT32(segment), UINT32(bus));
      return SHELL_NOT_FOUND;
    }
    if (candidate->SegmentNumber != segment) continue;
    // Without descriptors the bridge is taken as serving all buses of its segment.
    if (d == nullptr) rb = candidate;
    // The end tag is tested before the range fields are read, and the search stops at the first
    // range that holds the bus.
    for (; d != nullptr && d->Desc != ACPI_END_TAG_DESCRIPTOR && rb == nullptr; ++d)
      if (d->ResType == ACPI_ADDRESS_SPACE_TYPE_BUS && bus >= d->AddrRangeMin && bus <= d->AddrRangeMax) rb = candidate;
  }
  if (rb == nullptr) {
    DEBUG1_PRINT(STR_PCI_NO_FIND, u"pci", UINT32(segment), UINT32(bus));
    return SHELL_NOT_FOUND;
  }
  UINT8 config[256] = {};
  if (rb->Pci.Read(rb, EfiPciWidthUint8, CfgAddress(bus, dev, fn, 0), 256, config) != EFI_SUCCESS) {
    DEBUG1_PRINT(STR_PCI_NO_CFG, u"pci");
    return SHELL_ACCESS_DENIED;
  }
  DEBUG1_PRINT(STR_PCI_INFO_HEADER, UINT32(segment), UINT32(bus), UINT32(dev), UINT32(fn), UINT32(segment),
               UINT32(bus), UINT32(dev), UINT32(fn));
  // The 0x40 header bytes are dumped apart from the 0xC0 after them; together they are the 256
  // bytes read.
  PrintHexDump(2, 0, 0x40, config);
  PrintFormatted(-1, -1, u"\r\n");
  PrintHexDump(2, 0x40, 0xC0, config + 0x40);
  // An offset into config, or 0 without the capability, in which case no extended space is read.
  const UINT8 express = PciFindExpressCapability(config);
  UINT8* extended = nullptr;
  if (express != 0) {
    // Registers 0x100 to 0xFFF, so byte 0 of this buffer is register 0x100. The read below puts
    // 0x100 in the upper half of the address and fetches 960 words of 32 bits.
    extended = static_cast<UINT8*>(PoolAllocateZeroed(0xF00));
    if (extended != nullptr &&
        rb->Pci.Read(rb, EfiPciWidthUint32, CfgAddress(bus, dev, fn, 0) | (UINT64(0x100) << 32), 0xF00 / 4,
                     extended) == EFI_SUCCESS) {
      // A pending break drops only the dump; the buffer is kept, so -i can still explain it.
      if (!ExecutionBreakPending()) {
        PrintFormatted(-1, -1, u"\r\n%HStart dumping PCIex extended configuration space (0x100 - 0xFFF).%N\r\n\r\n");
        PrintHexDump(2, 0x100, 0xF00, extended);
      }
    } else {
      PoolFree(extended);
      // Null now stands for no extended data: it keeps -i away from the buffer and the last
      // PoolFree from freeing it twice.
      extended = nullptr;
    }
  }
  if (ParamOptionPresent(Package, u"-i")) {
    ExplainHeader(config);
    if (extended != nullptr) {
      const PciConfigView view = {config, extended};
      PciExplainExpress(view, express);
      // The presence of -ec is passed beside its value because ec is 0 both when the option is
      // absent and when 0 was typed.
      PciExplainExtended(view, express, ParamOptionValue(Package, u"-ec") != nullptr, UINT16(ec));
    }
  }
  PoolFree(extended);
  return SHELL_SUCCESS;
}

SHELL_STATUS PciRun(ParameterPackage* Package) {
  const UINTN positionals = ParamPositionalCount(Package);
  // The command name counts as one, so 2 is a bus without a device. 3 is bus and device, 4 adds
  // the function.
  if (positionals == 2) {
    DEBUG1_PRINT(STR_GEN_TOO_FEW, u"pci");
    return SHELL_INVALID_PARAMETER;
  }
  if (positionals > 4) {
    DEBUG1_PRINT(STR_GEN_TOO_MANY, u"pci");
    return SHELL_INVALID_PARAMETER;
  }
  const CHAR16* const valued[] = {u"-ec", u"-s"};
  for (const CHAR16* option : valued) {
    if (ParamOptionPresent(Package, option) && ParamOptionValue(Package, option) == nullptr) {
      DEBUG1_PRINT(STR_GEN_NO_VALUE, u"pci", option);
      return SHELL_INVALID_PARAMETER;
    }
  }
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  // The first try has room for one handle. With more bridges LocateHandle fails as too small and
  // stores the needed bytes in size, which the second allocation uses.
  UINTN size = sizeof(EFI_HANDLE);
  auto* handles = static_cast<EFI_HANDLE*>(PoolAllocateZeroed(size));
  EFI_STATUS s = handles == nullptr ? EFI_OUT_OF_RESOURCES
                                    : bs->LocateHandle(ByProtocol, &EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, nullptr, &size,
                                                       handles);
  if (s == EFI_BUFFER_TOO_SMALL) {
    PoolFree(handles);
    handles = static_cast<EFI_HANDLE*>(PoolAllocateZeroed(size));
    s = handles == nullptr ? EFI_OUT_OF_RESOURCES
                           : bs->LocateHandle(ByProtocol, &EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, nullptr, &size, handles);
  }
  SHELL_STATUS result;
  // Lack of memory is told apart first, since the other failures are all reported as no root
  // bridge found.
  if (s == EFI_OUT_OF_RESOURCES) {
    DEBUG1_PRINT(STR_GEN_OUT_MEM, u"pci");
    result = SHELL_OUT_OF_RESOURCES;
  } else if (s != EFI_SUCCESS) {
    DEBUG1_PRINT(STR_GEN_PCIRBIO_NF, u"pci");
    result = SHELL_NOT_FOUND;
  } else {
    // LocateHandle leaves the bytes it filled in size: 24 bytes are 3 handles of 8.
    const UINTN count = size / sizeof(EFI_HANDLE);
    result = positionals <= 1 ? ListFunctions(handles, count) : ShowFunction(Package, handles, count);
  }
  PoolFree(handles);
  return result;
}

}  // namespace

SHELL_STATUS PciCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ParameterPackage* package = nullptr;
  SHELL_STATUS result = SHELL_SUCCESS;
  if (!Debug1Parse(u"pci", kOptions, FALSE, &package, &result)) return result;
  // PciRun leaves the package alone on each of its exits, so it is freed once, here.
  result = PciRun(package);
  ParameterPackageFree(package);
  return result;
}
