// mm: one read or write, or an interactive walk, of memory, memory-mapped I/O, I/O ports or
// PCI (Express) configuration space, through the root bridge, CPU I/O 2 or the processor.
#include "Debug1Strings.h"
#include "shell/commands/debug1/Debug1.h"
#include "support/base/BaseLib.h"
#include "support/cpu/CpuOps.h"
#include "support/uefi/ImageContext.h"
#include "support/uefi/Pool.h"
#include "uefi/Protocol/CpuIo2.h"
#include "uefi/Protocol/PciRootBridgeIo.h"

namespace {

// Reads or writes one value at an address in a chosen space, or walks upward from there while the
// user types new values. MmRunCommand checks the arguments, has FindRootBridge pick a bridge and
// gathers the choices in an MmRun, which PrintValue and Interactive then use. The accesses
// themselves all go through MmAccess, which for memory-mapped I/O and ports tries the root bridge,
// then CPU I/O 2, then the processor.
enum MmAccessType : UINT32 { MmMemory, MmMmio, MmIo, MmPci, MmPcie };

constexpr OptionTableEntry kOptions[] = {
    {u"-mmio", OptionSwitch}, {u"-mem", OptionSwitch}, {u"-io", OptionSwitch}, {u"-pci", OptionSwitch},
    {u"-pcie", OptionSwitch}, {u"-n", OptionSwitch},   {u"-w", OptionWithValue}, {nullptr, OptionSwitch},
};
// Runs parallel to kSwitchTypes: the switch at one index selects the type at the same index there.
// The order differs from the enum's, so both arrays must change together.
constexpr const CHAR16* kTypeSwitches[] = {u"-mmio", u"-mem", u"-io", u"-pci", u"-pcie"};
constexpr MmAccessType kSwitchTypes[] = {MmMmio, MmMemory, MmIo, MmPci, MmPcie};
// Indexed by MmAccessType, so this one follows the enum and not kTypeSwitches.
constexpr EFI_STRING_ID kTypeLabels[] = {STR_MM_MEM, STR_MM_MMIO, STR_MM_IO, STR_MM_PCI, STR_MM_PCIE};

// The largest value that fits in Width bytes: 2 gives 0xFFFF. Width 8 is apart because shifting a
// 64-bit value by 64 is undefined.
UINT64 WidthMax(UINTN Width) { return Width == 8 ? ~UINT64(0) : (UINT64(1) << (8 * Width)) - 1; }
// The base-2 logarithm of the width, which is how both protocols number their plain access widths:
// 4 gives 2, the 32-bit code. Anything but 1, 2 or 4 counts as 8, so callers must have checked the
// width.
UINT32 WidthCode(UINTN Width) { return Width == 1 ? 0 : Width == 2 ? 1 : Width == 4 ? 2 : 3; }

struct PciFields {
  UINT64 Register, Function, Device, Bus, Segment;
};

// Splits the address as the user types it. For MmPci, 0x0001021F0304 is segment 1, bus 2, device
// 0x1F, function 3, register 4. For MmPcie the register takes 12 bits instead of 8, so the other
// fields sit 4 bits higher.
PciFields DecodePci(MmAccessType Type, UINT64 Address) {
  if (Type == MmPcie)
    return {Address & 0xFFF, (Address >> 12) & 0xFF, (Address >> 20) & 0xFF, (Address >> 28) & 0xFF,
            (Address >> 36) & 0xFFFF};
  return {Address & 0xFF, (Address >> 8) & 0xFF, (Address >> 16) & 0xFF, (Address >> 24) & 0xFF,
          (Address >> 32) & 0xFFFF};
}

// The root bridge form: bus, device, function, register, a register above 0xFF in bits 32 up.
UINT64 RootBridgePciAddress(MmAccessType Type, UINT64 Address) {
  // With MmPcie, 0x21F03104 is bus 2, device 0x1F, function 3, register 0x104, and becomes
  // 0x104021F0300. The segment is left out because FindRootBridge has already matched it to the
  // bridge.
  const PciFields f = DecodePci(Type, Address);
  UINT64 a = (f.Bus << 24) | (f.Device << 16) | (f.Function << 8);
  return f.Register > 0xFF ? a | (f.Register << 32) : a | f.Register;
}

// Moves Width bytes between Buffer and the address and reports no status. A PCI read without a
// bridge leaves Buffer as it was, so the readers pass a variable set to 0.
VOID MmAccess(MmAccessType Type, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* Rb, EFI_CPU_IO2_PROTOCOL* CpuIo, BOOLEAN Read,
              UINT64 Address, UINTN Width, VOID* Buffer) {
  const UINT32 code = WidthCode(Width);
  switch (Type) {
    case MmMemory:
      if (Read) {
        const UINT64 v = CpuMemRead(UINTN(Address), UINT32(Width));
        // On a little-endian processor the low Width bytes of v come first in memory, so this copy
        // takes just the bytes that were read.
        __builtin_memcpy(Buffer, &v, Width);
      } else {
        UINT64 v = 0;
        __builtin_memcpy(&v, Buffer, Width);
        CpuMemWrite(UINTN(Address), UINT32(Width), v);
      }
      return;
    case MmPci:
    case MmPcie: {
      if (Rb == nullptr) return;
      const UINT64 a = RootBridgePciAddress(Type, Address);
      auto w = static_cast<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH>(code);
      if (Read)
        Rb->Pci.Read(Rb, w, a, 1, Buffer);
      else
        Rb->Pci.Write(Rb, w, a, 1, Buffer);
      return;
    }
    case MmMmio: {
      if (Rb != nullptr) {
        auto w = static_cast<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH>(code);
        // Only success ends the attempt here; a failing bridge falls through to CPU I/O 2.
        if ((Read ? Rb->Mem.Read : Rb->Mem.Write)(Rb, w, Address, 1, Buffer) == EFI_SUCCESS) return;
      }
      if (CpuIo != nullptr) {
        auto w = static_cast<EFI_CPU_IO_PROTOCOL_WIDTH>(code);
        if ((Read ? CpuIo->Mem.Read : CpuIo->Mem.Write)(CpuIo, w, Address, 1, Buffer) == EFI_SUCCESS) return;
      }
      // The last resort is a plain processor access. The memory case uses neither protocol, hence
      // the two null pointers.
      MmAccess(MmMemory, nullptr, nullptr, Read, Address, Width, Buffer);
      return;
    }
    case MmIo: {
      if (Rb != nullptr) {
        auto w = static_cast<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH>(code);
        if ((Read ? Rb->Io.Read : Rb->Io.Write)(Rb, w, Address, 1, Buffer) == EFI_SUCCESS) return;
      }
      if (CpuIo != nullptr) {
        auto w = static_cast<EFI_CPU_IO_PROTOCOL_WIDTH>(code);
        if ((Read ? CpuIo->Io.Read : CpuIo->Io.Write)(CpuIo, w, Address, 1, Buffer) == EFI_SUCCESS) return;
      }
      // No 8-byte port instruction: such a read gives 0 and such a write does nothing.
      const UINT16 port = UINT16(Address);
      if (Width == 8) {
        if (Read) __builtin_memset(Buffer, 0, 8);
        return;
      }
      if (Read) {
        // 32 bits are enough for v, as width 8 has returned above.
        UINT32 v = Width == 1 ? CpuIn8(port) : Width == 2 ? CpuIn16(port) : CpuIn32(port);
        __builtin_memcpy(Buffer, &v, Width);
      } else {
        UINT32 v = 0;
        __builtin_memcpy(&v, Buffer, Width);
        if (Width == 1) CpuOut8(port, UINT8(v));
        else if (Width == 2) CpuOut16(port, UINT16(v));
        else CpuOut32(port, v);
      }
      return;
    }
  }
}

// The root bridge serving the address, in handle order; *Handles is FALSE when none exists.
EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* FindRootBridge(MmAccessType Type, UINT64 Address, BOOLEAN* Handles) {
  *Handles = FALSE;
  // Plain memory is accessed by the processor, so no bridge is looked up.
  if (Type == MmMemory) return nullptr;
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (bs->LocateHandleBuffer(ByProtocol, &EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, nullptr, &count, &handles) !=
      EFI_SUCCESS)
    return nullptr;
  *Handles = count != 0;
  const PciFields f = DecodePci(Type, Address);
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* found = nullptr;
  for (UINTN i = 0; i < count && found == nullptr; ++i) {
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* rb = nullptr;
    if (bs->HandleProtocol(handles[i], &EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, reinterpret_cast<VOID**>(&rb)) !=
            EFI_SUCCESS ||
        rb == nullptr)
      continue;
    const BOOLEAN config = Type == MmPci || Type == MmPcie;
    // For configuration space the segment must match first, since bus numbers repeat between
    // segments.
    if (config && rb->SegmentNumber != f.Segment) continue;
    VOID* resources = nullptr;
    // A bridge without descriptors is passed over. Ports and memory-mapped I/O can then still go
    // through CPU I/O 2 or the processor, while MmRunCommand refuses configuration space without a
    // bridge.
    if (rb->Configuration(rb, &resources) != EFI_SUCCESS || resources == nullptr) continue;
    const UINT8 wanted = config ? ACPI_ADDRESS_SPACE_TYPE_BUS
                         : Type == MmMmio ? ACPI_ADDRESS_SPACE_TYPE_MEM
                                          : ACPI_ADDRESS_SPACE_TYPE_IO;
    // Configuration space is matched by bus number, the other spaces by the address itself.
    const UINT64 value = config ? f.Bus : Address;
    // The list has no count; the end tag closes it, so Desc must be tested before the other fields
    // are read.
    for (auto* d = static_cast<const EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR*>(resources);
         d->Desc != ACPI_END_TAG_DESCRIPTOR; ++d) {
      // Both bounds are inclusive: a bus range of 0 to 0x3F serves bus 0x3F.
      if (d->ResType == wanted && value >= d->AddrRangeMin && value <= d->AddrRangeMax) {
        found = rb;
        break;
      }
    }
  }
  // LocateHandleBuffer allocated the array; the protocol pointer returned does not depend on it.
  PoolFree(handles);
  return found;
}

// The choices that hold for one run of the command. Rb and CpuIo may each be null, and MmAccess
// tests them before use.
struct MmRun {
  MmAccessType Type;
  UINTN Width;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* Rb;
  EFI_CPU_IO2_PROTOCOL* CpuIo;
};

VOID PrintValue(const MmRun& Run, UINT64 Address, UINT64 Value, BOOLEAN Labelled) {
  if (Labelled) {
    DEBUG1_PRINT(kTypeLabels[Run.Type]);
    DEBUG1_PRINT(STR_MM_ADDRESS, Address);
  }
  // Two characters per byte, so a 4-byte value is given a field of 8.
  DEBUG1_PRINT(STR_MM_BUF, UINTN(2 * Run.Width), Value & WidthMax(Run.Width));
}

// Each pass shows the value at Address and takes a line. A blank line moves on without writing, a
// number is written before moving on, and a lone q, Q or dot ends the walk.
VOID Interactive(const MmRun& Run, UINT64 Address) {
  for (BOOLEAN done = FALSE; !done;) {
    if (Run.Type == MmIo && Address + Run.Width > 0x10000) {
      DEBUG1_PRINT(STR_MM_ERROR, u"mm");
      return;
    }
    // An access narrower than 8 bytes fills only the low bytes, so the rest must start at 0.
    UINT64 value = 0;
    MmAccess(Run.Type, Run.Rb, Run.CpuIo, TRUE, Address, Run.Width, &value);
    PrintValue(Run, Address, value, TRUE);
    PrintFormatted(-1, -1, u" > ");
    CHAR16* typed = nullptr;
    // A console that ends or a break ends the walk, as "q" would.
    if (AskUser(AskFreeText, nullptr, reinterpret_cast<VOID**>(&typed)) != EFI_SUCCESS) {
      PoolFree(typed);
      PrintFormatted(-1, -1, u"\r\n");
      return;
    }
    const CHAR16* t = typed;
    while (t != nullptr && (*t == u' ' || *t == u'\t')) ++t;
    if (t != nullptr && *t != 0) {
      if ((t[0] == u'q' || t[0] == u'Q' || t[0] == u'.') && t[1] == 0) {
        done = TRUE;
      } else {
        UINT64 v = 0;
        // The number must fit the width: at width 1, 100 is hexadecimal 0x100 and is refused, not
        // cut to 0. The continue skips the step at the end of the loop, so the same address is
        // read and offered again.
        if (ParseNumberString(t, &v, TRUE, TRUE) != EFI_SUCCESS || v > WidthMax(Run.Width)) {
          PoolFree(typed);
          DEBUG1_PRINT(STR_MM_ERROR_FORMAT, u"mm");
          continue;
        }
        MmAccess(Run.Type, Run.Rb, Run.CpuIo, FALSE, Address, Run.Width, &v);
      }
    }
    PoolFree(typed);
    PrintFormatted(-1, -1, u"\r\n");
    Address += Run.Width;
  }
}

SHELL_STATUS MmRunCommand(ParameterPackage* Package) {
  const UINTN positionals = ParamPositionalCount(Package);
  // The command name is positional 0, so 2 means an address alone and 3 an address and a value.
  if (positionals < 2) {
    DEBUG1_PRINT(STR_GEN_TOO_FEW, u"mm");
    return SHELL_INVALID_PARAMETER;
  }
  if (positionals > 3) {
    DEBUG1_PRINT(STR_GEN_TOO_MANY, u"mm");
    return SHELL_INVALID_PARAMETER;
  }
  if (ParamOptionPresent(Package, u"-w") && ParamOptionValue(Package, u"-w") == nullptr) {
    DEBUG1_PRINT(STR_GEN_NO_VALUE, u"mm", u"-w");
    return SHELL_INVALID_PARAMETER;
  }
  // Without switches the command works on plain memory, one byte wide.
  MmRun run = {MmMemory, 1, nullptr, nullptr};
  BOOLEAN typed = FALSE;
  for (UINTN i = 0; i < sizeof(kTypeSwitches) / sizeof(kTypeSwitches[0]); ++i) {
    if (!ParamOptionPresent(Package, kTypeSwitches[i])) continue;
    // A second type switch is refused, since the later one would otherwise silently win.
    if (typed) {
      DEBUG1_PRINT(STR_GEN_TOO_MANY, u"mm");
      return SHELL_INVALID_PARAMETER;
    }
    run.Type = kSwitchTypes[i];
    typed = TRUE;
  }
  BOOLEAN script = gShellLib.Shell->BatchIsActive();
  // A running script turns the walk off just as -n does.
  const BOOLEAN interactive = !script && !ParamOptionPresent(Package, u"-n");
  if (const CHAR16* w = ParamOptionValue(Package, u"-w"); w != nullptr) {
    run.Width = TextToUintn(w);
    // WidthCode, WidthMax and the alignment test below rely on these four widths.
    if (run.Width != 1 && run.Width != 2 && run.Width != 4 && run.Width != 8) {
      DEBUG1_PRINT(STR_GEN_PARAM_INV_VAL, u"mm", w, u"-w");
      return SHELL_INVALID_PARAMETER;
    }
  }
  const CHAR16* addressText = ParamPositionalValue(Package, 1);
  UINT64 address = 0;
  if (ParseNumberString(addressText, &address, TRUE, FALSE) != EFI_SUCCESS) {
    DEBUG1_PRINT(STR_GEN_PARAM_INV, u"mm", addressText);
    return SHELL_INVALID_PARAMETER;
  }
  // Needs the final width, so it comes after -w is read: 0x1002 at width 4 leaves 2 and is
  // refused.
  if (address % run.Width != 0) {
    DEBUG1_PRINT(STR_MM_NOT_ALIGNED, u"mm", address);
    return SHELL_INVALID_PARAMETER;
  }
  // The whole access must fit the 64 KiB of ports: 4 bytes at 0xFFFC just fit, and 4 at 0x10000 do
  // not.
  if (run.Type == MmIo && address + run.Width > 0x10000) {
    DEBUG1_PRINT(STR_MM_IO_ADDRESS_RANGE, u"mm");
    return SHELL_INVALID_PARAMETER;
  }
  // The status is not needed: without the protocol CpuIo is null and MmAccess goes on to its next
  // means.
  gImage.BootServices->LocateProtocol(&EFI_CPU_IO2_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID**>(&run.CpuIo));
  BOOLEAN handles = FALSE;
  run.Rb = FindRootBridge(run.Type, address, &handles);
  // Configuration space has no fallback in MmAccess, so a bridge is required. The handles flag
  // tells a system with no root bridge from an address that none of them serves.
  if ((run.Type == MmPci || run.Type == MmPcie) && run.Rb == nullptr) {
    if (!handles) {
      DEBUG1_PRINT(STR_GEN_PCIRBIO_NF, u"mm");
      return SHELL_NOT_FOUND;
    }
    DEBUG1_PRINT(STR_MM_PCIE_ADDRESS_RANGE, u"mm", address);
    return SHELL_INVALID_PARAMETER;
  }
  // A value on the command line means one write and no walk, with or without -n.
  if (const CHAR16* valueText = ParamPositionalValue(Package, 2); valueText != nullptr) {
    UINT64 value = 0;
    if (ParseNumberString(valueText, &value, TRUE, FALSE) != EFI_SUCCESS || value > WidthMax(run.Width)) {
      DEBUG1_PRINT(STR_GEN_PARAM_INV, u"mm", valueText);
      return SHELL_INVALID_PARAMETER;
    }
    MmAccess(run.Type, run.Rb, run.CpuIo, FALSE, address, run.Width, &value);
    return SHELL_SUCCESS;
  }
  if (!interactive) {
    UINT64 value = 0;
    MmAccess(run.Type, run.Rb, run.CpuIo, TRUE, address, run.Width, &value);
    // A script gets the bare value, without type label and address.
    PrintValue(run, address, value, !script);
    PrintFormatted(-1, -1, u"\r\n");
    return SHELL_SUCCESS;
  }
  Interactive(run, address);
  return SHELL_SUCCESS;
}

}  // namespace

SHELL_STATUS MmCommand(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  ParameterPackage* package = nullptr;
  SHELL_STATUS result = SHELL_SUCCESS;
  if (!Debug1Parse(u"mm", kOptions, TRUE, &package, &result)) return result;
  // MmRunCommand returns from many checks; the single free after it covers them all.
  result = MmRunCommand(package);
  ParameterPackageFree(package);
  return result;
}
