// A minimal PCI function for tests; see PciIoDouble.h.
#include "emu/pci/PciIoDouble.h"

#include <cstring>
#include <memory>
#include <vector>

#include "emu/core/Machine.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/DevicePathNodes.h"
#include "uefi/Protocol/PciIo.h"

namespace emu {
namespace {

#pragma pack(push, 1)
// Packed to one byte because device path nodes follow each other without padding. A reader steps
// from node to node by their Length fields, so gaps between the members would break the walk.
struct FunctionPath {
  ACPI_HID_DEVICE_PATH Root;
  PCI_DEVICE_PATH Pci;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)

struct Function {
  EFI_PCI_IO_PROTOCOL io{};  // first: the protocol pointer is the record's
  uint8_t config[256]{};
  FunctionPath path{};
  EFI_HANDLE handle = nullptr;
  uint8_t device = 0, function = 0;
};

// Owns the records. The boot services hold raw pointers to io and path inside them, so each record
// has its own heap block and stays in place when the vector grows.
std::vector<std::unique_ptr<Function>> gFunctions;

// Valid just for pointers to the io member of a Function record. io must stay the first member, or
// the cast lands on the wrong address.
Function* Of(EFI_PCI_IO_PROTOCOL* This) { return reinterpret_cast<Function*>(This); }

// Gives the size of one element in bytes. The FIFO and fill widths fall to 0, which the callers
// refuse as an invalid parameter.
UINTN WidthBytes(EFI_PCI_IO_PROTOCOL_WIDTH Width) {
  switch (Width) {
    case EfiPciIoWidthUint8: return 1;
    case EfiPciIoWidthUint16: return 2;
    case EfiPciIoWidthUint32: return 4;
    case EfiPciIoWidthUint64: return 8;
    default: return 0;
  }
}

EFI_STATUS EFIAPI ConfigRead(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                             VOID* Buffer) {
  EnterService("PciIo.Pci.Read", TPL_NOTIFY);
  UINTN unit = WidthBytes(Width);
  if (This == nullptr || Buffer == nullptr || unit == 0 || Offset % unit != 0) return EFI_INVALID_PARAMETER;
  // Dividing first keeps Count * unit from overflowing, and the product is then at most 256, so
  // the subtraction cannot wrap. With 4-byte units at offset 0xFC, Count 1 passes (256 - 4 = 0xFC)
  // and Count 2 is refused.
  if (Count > sizeof(Function::config) / unit || Offset > sizeof(Function::config) - Count * unit) return EFI_UNSUPPORTED;
  std::memcpy(Buffer, Of(This)->config + Offset, Count * unit);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConfigWrite(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                              VOID* Buffer) {
  EnterService("PciIo.Pci.Write", TPL_NOTIFY);
  UINTN unit = WidthBytes(Width);
  if (This == nullptr || Buffer == nullptr || unit == 0 || Offset % unit != 0) return EFI_INVALID_PARAMETER;
  if (Count > sizeof(Function::config) / unit || Offset > sizeof(Function::config) - Count * unit) return EFI_UNSUPPORTED;
  // The identity and class registers are read-only.
  if (Offset < 0x0C) return EFI_SUCCESS;
  // From 0x0C up the space is plain storage without read-only bits, so a later read returns what
  // was written here.
  std::memcpy(Of(This)->config + Offset, Buffer, Count * unit);
  return EFI_SUCCESS;
}

// The parameter named Function hides the struct of that name in this body. Of() still works
// because its return type was fixed outside.
EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL* This, UINTN* Segment, UINTN* Bus, UINTN* Device, UINTN* Function) {
  EnterService("PciIo.GetLocation", TPL_NOTIFY);
  if (This == nullptr || Segment == nullptr || Bus == nullptr || Device == nullptr || Function == nullptr)
    return EFI_INVALID_PARAMETER;
  *Segment = 0;
  *Bus = 0;
  *Device = Of(This)->device;
  *Function = Of(This)->function;
  return EFI_SUCCESS;
}

// One body serves the unsupported members. The pack holds the parameter types after This and must
// match the member's signature, or the assignment in AddPciIoDouble does not compile.
template <class... A>
EFI_STATUS EFIAPI Unsupported(EFI_PCI_IO_PROTOCOL*, A...) {
  EnterService("PciIo", TPL_NOTIFY);
  return EFI_UNSUPPORTED;
}

}  // namespace

EFI_HANDLE AddPciIoDouble(const PciFunctionSpec& spec) {
  // Value initialization leaves protocol fields not set below, such as RomSize and RomImage, at
  // zero.
  auto f = std::make_unique<Function>();
  EFI_PCI_IO_PROTOCOL& io = f->io;
  io.PollMem = Unsupported<EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT64, UINT64, UINT64, UINT64*>;
  io.PollIo = Unsupported<EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT64, UINT64, UINT64, UINT64*>;
  io.Mem = {Unsupported<EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID*>,
            Unsupported<EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID*>};
  io.Io = io.Mem;
  io.Pci = {ConfigRead, ConfigWrite};
  io.CopyMem = Unsupported<EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT8, UINT64, UINTN>;
  io.Map = Unsupported<EFI_PCI_IO_PROTOCOL_OPERATION, VOID*, UINTN*, EFI_PHYSICAL_ADDRESS*, VOID**>;
  io.Unmap = Unsupported<VOID*>;
  io.AllocateBuffer = Unsupported<EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, VOID**, UINT64>;
  io.FreeBuffer = Unsupported<UINTN, VOID*>;
  io.Flush = Unsupported<>;
  io.GetLocation = GetLocation;
  io.Attributes = Unsupported<EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION, UINT64, UINT64*>;
  io.GetBarAttributes = Unsupported<UINT8, UINT64*, VOID**>;
  io.SetBarAttributes = Unsupported<UINT64, UINT8, UINT64*, UINT64*>;
  f->device = spec.device;
  f->function = spec.function;
  std::memcpy(f->config + 0, &spec.vendorId, 2);
  std::memcpy(f->config + 2, &spec.deviceId, 2);
  // The class code sits in three bytes, lowest first. The default spec gives 0x30, 0x03, 0x0C at
  // 0x09 to 0x0B, so a 32-bit read at 8 returns 0x0C033000.
  f->config[0x09] = spec.interface;
  f->config[0x0A] = spec.subClass;
  f->config[0x0B] = spec.baseClass;
  // The node length is stored as low byte, then high byte. These nodes are far below 256 bytes, so
  // the high byte is 0.
  f->path.Root = {{ACPI_DEVICE_PATH, 0x01, {sizeof(ACPI_HID_DEVICE_PATH), 0}}, PNP_EISA_ID_CONST | (0x0A03u << 16), 0};
  f->path.Pci = {{HARDWARE_DEVICE_PATH, HW_PCI_DP, {sizeof(PCI_DEVICE_PATH), 0}}, spec.function, spec.device};
  f->path.End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  // handle is null on entry, so the call creates a new handle and stores it in the record. The
  // last null ends the argument list.
  if (BootServices()->InstallMultipleProtocolInterfaces(&f->handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &f->path,
                                                        &EFI_PCI_IO_PROTOCOL_GUID, &f->io, nullptr) != EFI_SUCCESS)
    return nullptr;
  gFunctions.push_back(std::move(f));
  // f is empty after the move, so the handle has to be read through the vector.
  return gFunctions.back()->handle;
}

// Frees the records without uninstalling their protocols. Interface pointers obtained from those
// handles dangle afterwards.
void RemovePciIoDoubles() { gFunctions.clear(); }

}  // namespace emu
