// The bench's PCI bus driver: a PCI I/O child for every function behind the root bridges.
#include <cstring>
#include <memory>
#include <vector>

#include "emu/core/Machine.h"
#include "emu/pci/Pci.h"
#include "uefi/Protocol/DevicePathNodes.h"
#include "uefi/Protocol/PciIo.h"

namespace emu {
namespace {

// Packed like RootBridgePath, so that each node follows directly on the one before.
struct __attribute__((packed)) ChildPath {
  ACPI_HID_DEVICE_PATH acpi;
  PCI_DEVICE_PATH pci;
  EFI_DEVICE_PATH_PROTOCOL end;
};

// Owns what the installed interfaces point to, including the ROM bytes behind RomImage, so it has
// to stay in place until they are uninstalled.
struct Child {
  EFI_PCI_IO_PROTOCOL protocol;  // first: the protocol pointer is the record's
  uint16_t segment;
  uint8_t bus, device, function;
  std::vector<uint8_t> rom;
  ChildPath path;
  EFI_HANDLE handle = nullptr;
};

std::vector<std::unique_ptr<Child>> gChildren;

Child* Of(EFI_PCI_IO_PROTOCOL* This) { return reinterpret_cast<Child*>(This); }

template <typename... A>
EFI_STATUS EFIAPI Unsupported(A...) {
  return EFI_UNSUPPORTED;
}

// Calls the configuration model directly instead of going through the root bridge, so
// FailPciRootBridge has no effect here.
EFI_STATUS ConfigAccess(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                        VOID* Buffer, bool write) {
  EnterService(write ? "PciIo.Pci.Write" : "PciIo.Pci.Read", TPL_NOTIFY);
  // The limit rules out 64-bit, Fifo and Fill widths, so address and buffer advance together
  // below.
  if (This == nullptr || Buffer == nullptr || Width > EfiPciIoWidthUint32) return EFI_INVALID_PARAMETER;
  const uint32_t size = 1u << Width;
  const Child* c = Of(This);
  // The limit is 4096 bytes even for a function with 256: reading such a function at 0x100
  // succeeds and gives all ones.
  if (Offset % size != 0 || uint64_t(Offset) + uint64_t(Count) * size > 0x1000) return EFI_UNSUPPORTED;
  auto* b = static_cast<uint8_t*>(Buffer);
  for (UINTN i = 0; i < Count; ++i) {
    const uint32_t at = Offset + uint32_t(i * size);
    if (write) {
      uint32_t v = 0;
      std::memcpy(&v, b + i * size, size);
      PciConfigWrite(c->segment, c->bus, c->device, c->function, at, size, v);
    } else {
      const uint32_t v = PciConfigRead(c->segment, c->bus, c->device, c->function, at, size);
      std::memcpy(b + i * size, &v, size);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConfigRead(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                             VOID* Buffer) {
  return ConfigAccess(This, Width, Offset, Count, Buffer, false);
}
EFI_STATUS EFIAPI ConfigWrite(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                              VOID* Buffer) {
  return ConfigAccess(This, Width, Offset, Count, Buffer, true);
}

EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL* This, UINTN* Segment, UINTN* Bus, UINTN* Device, UINTN* Function) {
  EnterService("PciIo.GetLocation", TPL_NOTIFY);
  if (This == nullptr || Segment == nullptr || Bus == nullptr || Device == nullptr || Function == nullptr)
    return EFI_INVALID_PARAMETER;
  const Child* c = Of(This);
  *Segment = c->segment, *Bus = c->bus, *Device = c->device, *Function = c->function;
  return EFI_SUCCESS;
}

// No attributes to offer: Get and Supported give 0, asking for none succeeds.
EFI_STATUS EFIAPI Attributes(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                             UINT64 Attributes, UINT64* Result) {
  EnterService("PciIo.Attributes", TPL_NOTIFY);
  if (This == nullptr || Operation >= EfiPciIoAttributeOperationMaximum) return EFI_INVALID_PARAMETER;
  // Only these two operations need Result; the others ignore it and depend on the requested bits
  // alone.
  if (Operation == EfiPciIoAttributeOperationGet || Operation == EfiPciIoAttributeOperationSupported) {
    if (Result == nullptr) return EFI_INVALID_PARAMETER;
    *Result = 0;
    return EFI_SUCCESS;
  }
  return Attributes == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

}  // namespace

// Takes a snapshot of the functions present now: one added later gets no child until this runs
// again. Configuration data is not copied, so later changes to it show through the children.
size_t InstallPciIoChildren() {
  BenchCalls bench;
  EFI_BOOT_SERVICES* bs = BootServices();
  UINTN count = 0;
  EFI_HANDLE* bridges = nullptr;
  if (bs->LocateHandleBuffer(ByProtocol, &EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, nullptr, &count, &bridges) !=
      EFI_SUCCESS)
    return 0;
  size_t made = 0;
  for (UINTN i = 0; i < count; ++i) {
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* rb = nullptr;
    EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
    if (bs->HandleProtocol(bridges[i], &EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, reinterpret_cast<VOID**>(&rb)) !=
            EFI_SUCCESS ||
        bs->HandleProtocol(bridges[i], &EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<VOID**>(&path)) != EFI_SUCCESS)
      continue;
    // The counter is wider than a byte because a uint8_t never exceeds 0xFF and the loop would not
    // end. Buses outside the bridge's range are passed over, since its Read refuses them.
    for (unsigned bus = 0; bus <= 0xFF; ++bus)
      for (uint8_t dev = 0; dev <= 0x1F; ++dev)
        for (uint8_t fn = 0; fn <= 7; ++fn) {
          UINT16 vendor = 0xFFFF;
          const UINT64 address = (UINT64(bus) << 24) | (UINT64(dev) << 16) | (UINT64(fn) << 8);
          // This read goes through the bridge, so an injected failure makes a function look
          // absent.
          if (rb->Pci.Read(rb, EfiPciWidthUint16, address, 1, &vendor) != EFI_SUCCESS || vendor == 0xFFFF) {
            // Without function 0 the whole device is skipped; a gap among the higher functions
            // skips just that number.
            if (fn == 0) break;
            continue;
          }
          auto c = std::make_unique<Child>();
          c->protocol = EFI_PCI_IO_PROTOCOL{};
          c->protocol.PollMem = Unsupported;
          c->protocol.PollIo = Unsupported;
          c->protocol.Mem = {Unsupported, Unsupported};
          c->protocol.Io = {Unsupported, Unsupported};
          c->protocol.Pci = {ConfigRead, ConfigWrite};
          c->protocol.CopyMem = Unsupported;
          c->protocol.Map = Unsupported;
          c->protocol.Unmap = Unsupported;
          c->protocol.AllocateBuffer = Unsupported;
          c->protocol.FreeBuffer = Unsupported;
          c->protocol.Flush = Unsupported;
          c->protocol.GetLocation = GetLocation;
          c->protocol.Attributes = Attributes;
          c->protocol.GetBarAttributes = Unsupported;
          c->protocol.SetBarAttributes = Unsupported;
          c->segment = uint16_t(rb->SegmentNumber), c->bus = uint8_t(bus), c->device = dev, c->function = fn;
          // Copies a single node, so the bridge's path must begin with an ACPI node of this size,
          // as InstallPciRootBridge builds it. The child then doesn't depend on the bridge's own
          // path memory.
          std::memcpy(&c->path.acpi, path, sizeof(c->path.acpi));
          // The node's function field comes before its device field.
          c->path.pci = {{HARDWARE_DEVICE_PATH, HW_PCI_DP, {sizeof(PCI_DEVICE_PATH), 0}}, fn, dev};
          c->path.end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
          c->rom = PciFunctionRom(c->segment, c->bus, dev, fn);
          c->protocol.RomSize = c->rom.size();
          // Taken after rom has its final contents. Moving the unique_ptr later leaves the Child,
          // and so this address, unchanged.
          c->protocol.RomImage = c->rom.empty() ? nullptr : c->rom.data();
          EFI_HANDLE h = nullptr;
          // If this fails, c is still the sole owner and the record is freed at the end of the
          // iteration.
          if (bs->InstallMultipleProtocolInterfaces(&h, &EFI_PCI_IO_PROTOCOL_GUID, &c->protocol,
                                                    &EFI_DEVICE_PATH_PROTOCOL_GUID, &c->path, nullptr) != EFI_SUCCESS)
            continue;
          c->handle = h;
          gChildren.push_back(std::move(c));
          ++made;
          // Bit 7 of the header type marks a multi-function device: 0x00 stops after function 0,
          // while 0x80 goes on to probe functions 1 to 7.
          if (fn == 0 && (PciConfigRead(uint16_t(rb->SegmentNumber), uint8_t(bus), dev, 0, 0x0E, 1) & 0x80) == 0) break;
        }
  }
  // LocateHandleBuffer allocated the array, and the caller has to free it.
  bs->FreePool(bridges);
  return made;
}

// Uninstalls before freeing, as the interfaces point into the records. A child holds no pointer to
// its bridge, so the bridges may already be gone.
void RemovePciIoChildren() {
  BenchCalls bench;
  for (auto& c : gChildren)
    if (Booted())
      BootServices()->UninstallMultipleProtocolInterfaces(c->handle, &EFI_PCI_IO_PROTOCOL_GUID, &c->protocol,
                                                          &EFI_DEVICE_PATH_PROTOCOL_GUID, &c->path, nullptr);
  gChildren.clear();
}

}  // namespace emu
