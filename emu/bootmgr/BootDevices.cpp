#include "emu/bootmgr/BootDevices.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "emu/core/Machine.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/DiskInfo.h"
#include "uefi/Protocol/LoadFile.h"
#include "uefi/Protocol/NvmExpressPassThru.h"
#include "uefi/Protocol/SimpleFileSystem.h"
#include "uefi/Protocol/UsbIo.h"

namespace emu {
namespace {

// The protocol structures are members, so the address a caller passes as This identifies the
// double. Only those the spec asks for are filled in and installed.
struct Double {
  DeviceDouble spec;
  EFI_HANDLE handle = nullptr;
  EFI_BLOCK_IO_MEDIA media = {};
  EFI_BLOCK_IO_PROTOCOL blockIo = {};
  EFI_DISK_INFO_PROTOCOL diskInfo = {};
  EFI_USB_IO_PROTOCOL usb = {};
  EFI_LOAD_FILE_PROTOCOL loadFile = {};
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL fileSystem = {};
};

// Holds the mode that passThru points at, so the two live equally long.
struct Nvme {
  NvmeDouble spec;
  std::vector<uint8_t> path;
  EFI_NVM_EXPRESS_PASS_THRU_MODE mode = {};
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL passThru = {};
};

// Held by pointer because firmware handles keep the addresses of the members; growing the vector
// moves the pointers, not the objects.
std::vector<std::unique_ptr<Double>> gDoubles;
std::vector<std::unique_ptr<Nvme>> gNvme;
std::vector<NvmeCommandRecord> gNvmeCommands;

// Finds the double whose given member sits at iface; the member pointer says which protocol to
// compare. Null means the interface belongs to no registered double, which callers answer with
// EFI_INVALID_PARAMETER.
template <class Member>
Double* Owner(const void* iface, Member Double::*member) {
  for (auto& d : gDoubles)
    if (&(d.get()->*member) == iface) return d.get();
  return nullptr;
}

// Reads fail even though the media is reported present: these disks have a shape but no contents.
EFI_STATUS EFIAPI NoBlocks(EFI_BLOCK_IO_PROTOCOL*, UINT32, EFI_LBA, UINTN, VOID*) { return EFI_DEVICE_ERROR; }
EFI_STATUS EFIAPI NoWrite(EFI_BLOCK_IO_PROTOCOL*, UINT32, EFI_LBA, UINTN, const VOID*) { return EFI_WRITE_PROTECTED; }
EFI_STATUS EFIAPI NoReset(EFI_BLOCK_IO_PROTOCOL*, BOOLEAN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI NoFlush(EFI_BLOCK_IO_PROTOCOL*) { return EFI_SUCCESS; }

// Copies data out by the usual size protocol, with size as capacity on the way in and length on
// the way out. For 96 bytes of data and a size of 36 it sets size to 96, returns
// EFI_BUFFER_TOO_SMALL and leaves the buffer alone. A null buffer is accepted with size 0 to ask
// for the length, and never reaches the copy. Empty data means the device has none to give.
EFI_STATUS Give(const std::vector<uint8_t>& data, VOID* out, UINT32* size) {
  if (size == nullptr || (out == nullptr && *size != 0)) return EFI_INVALID_PARAMETER;
  if (data.empty()) return EFI_NOT_FOUND;
  if (*size < data.size()) {
    *size = static_cast<UINT32>(data.size());
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(out, data.data(), data.size());
  *size = static_cast<UINT32>(data.size());
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Inquiry(EFI_DISK_INFO_PROTOCOL* This, VOID* data, UINT32* size) {
  EnterService("DiskInfo.Inquiry", TPL_CALLBACK);
  Double* d = Owner(This, &Double::diskInfo);
  return d ? Give(d->spec.inquiry, data, size) : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI Identify(EFI_DISK_INFO_PROTOCOL* This, VOID* data, UINT32* size) {
  EnterService("DiskInfo.Identify", TPL_CALLBACK);
  Double* d = Owner(This, &Double::diskInfo);
  return d ? Give(d->spec.identify, data, size) : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI SenseData(EFI_DISK_INFO_PROTOCOL*, VOID*, UINT32*, UINT8*) { return EFI_NOT_FOUND; }
EFI_STATUS EFIAPI WhichIde(EFI_DISK_INFO_PROTOCOL*, UINT32*, UINT32*) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI DeviceDescriptor(EFI_USB_IO_PROTOCOL* This, EFI_USB_DEVICE_DESCRIPTOR* out) {
  EnterService("UsbIo.UsbGetDeviceDescriptor", TPL_NOTIFY);
  Double* d = Owner(This, &Double::usb);
  if (d == nullptr || out == nullptr) return EFI_INVALID_PARAMETER;
  EFI_USB_DEVICE_DESCRIPTOR desc = {};
  desc.Length = sizeof(desc);
  // 1 is the USB type code of a device descriptor.
  desc.DescriptorType = 1;
  // Binary-coded decimal for USB 2.00.
  desc.BcdUSB = 0x0200;
  desc.MaxPacketSize0 = 64;
  desc.IdVendor = 0x1234;
  desc.IdProduct = 0x5678;
  // These indexes are the ids StringDescriptor answers to; 0 tells the caller there is no such
  // string.
  desc.StrManufacturer = d->spec.manufacturer.empty() ? 0 : 1;
  desc.StrProduct = d->spec.product.empty() ? 0 : 2;
  desc.StrSerialNumber = d->spec.serial.empty() ? 0 : 3;
  desc.NumConfigurations = 1;
  *out = desc;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InterfaceDescriptor(EFI_USB_IO_PROTOCOL* This, EFI_USB_INTERFACE_DESCRIPTOR* out) {
  EnterService("UsbIo.UsbGetInterfaceDescriptor", TPL_NOTIFY);
  Double* d = Owner(This, &Double::usb);
  if (d == nullptr || out == nullptr) return EFI_INVALID_PARAMETER;
  EFI_USB_INTERFACE_DESCRIPTOR desc = {};
  desc.Length = sizeof(desc);
  // 4 is the USB type code of an interface descriptor.
  desc.DescriptorType = 4;
  desc.InterfaceNumber = d->spec.usbInterfaceNumber;
  desc.NumEndpoints = 2;
  desc.InterfaceClass = d->spec.usbClass;
  desc.InterfaceSubClass = d->spec.usbSubClass;
  desc.InterfaceProtocol = d->spec.usbProtocol;
  *out = desc;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI StringDescriptor(EFI_USB_IO_PROTOCOL* This, UINT16 lang, UINT8 id, CHAR16** out) {
  EnterService("UsbIo.UsbGetStringDescriptor", TPL_NOTIFY);
  Double* d = Owner(This, &Double::usb);
  if (d == nullptr || out == nullptr) return EFI_INVALID_PARAMETER;
  // Comes before the lookup, so the device descriptor still names strings that then cannot be
  // read.
  if (d->spec.usbStringsFail) return EFI_DEVICE_ERROR;
  const std::u16string* s = id == 1 ? &d->spec.manufacturer : id == 2 ? &d->spec.product : id == 3 ? &d->spec.serial : nullptr;
  // Only US English is served, the one language Languages lists.
  if (lang != 0x0409 || s == nullptr || s->empty()) return EFI_NOT_FOUND;
  VOID* buffer = nullptr;
  // Counts the terminator: a two-letter string takes 6 bytes.
  size_t bytes = (s->size() + 1) * sizeof(CHAR16);
  // Pool memory, because the caller of this protocol frees the string with FreePool.
  if (BootServices()->AllocatePool(EfiBootServicesData, bytes, &buffer) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  std::memcpy(buffer, s->c_str(), bytes);
  *out = static_cast<CHAR16*>(buffer);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Languages(EFI_USB_IO_PROTOCOL*, UINT16** table, UINT16* size) {
  // Static because the caller receives the address itself and reads it after the return; the size
  // reported is in bytes, so 2 for one language.
  static UINT16 english[] = {0x0409};
  if (table == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  *table = english;
  *size = sizeof(english);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NothingToLoad(EFI_LOAD_FILE_PROTOCOL*, EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN, UINTN* size, VOID*) {
  EnterService("LoadFile.LoadFile", TPL_CALLBACK);
  return size == nullptr ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI NoVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*, EFI_FILE_PROTOCOL** root) {
  EnterService("SimpleFileSystem.OpenVolume", TPL_CALLBACK);
  return root == nullptr ? EFI_INVALID_PARAMETER : EFI_NO_MEDIA;
}

// Fills a fixed field with no terminator: a 3-letter serial in 20 bytes is followed by 17 spaces,
// and longer text is cut.
void Blank(uint8_t* at, const std::string& text, size_t size) {
  std::memset(at, ' ', size);
  std::memcpy(at, text.data(), std::min(text.size(), size));
}

// Answers a single admin command, Identify Controller, and turns down others with EFI_UNSUPPORTED.
EFI_STATUS EFIAPI PassThru(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* This, UINT32 nsid,
                           EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET* packet, EFI_EVENT) {
  EnterService("NvmExpressPassThru.PassThru", TPL_CALLBACK);
  Nvme* n = nullptr;
  for (auto& c : gNvme)
    if (&c->passThru == This) n = c.get();
  if (n == nullptr || packet == nullptr || packet->NvmeCmd == nullptr || packet->NvmeCompletion == nullptr)
    return EFI_INVALID_PARAMETER;
  const EFI_NVM_EXPRESS_COMMAND& cmd = *packet->NvmeCmd;
  // Recorded ahead of the support checks, so refused commands show up too; packets missing a
  // command or completion do not.
  gNvmeCommands.push_back({static_cast<uint8_t>(cmd.Cdw0 & 0xFF), cmd.Cdw10, cmd.Flags, packet->TransferLength,
                           packet->CommandTimeout});
  if (packet->QueueType != NVME_ADMIN_QUEUE || nsid != 0) return EFI_UNSUPPORTED;
  // The low byte of Cdw0 is the opcode, 0x06 for Identify, and Cdw10 set to 1 selects the
  // controller. Cdw10 counts only if the flag marks it as valid.
  if ((cmd.Cdw0 & 0xFF) != 0x06 || !(cmd.Flags & CDW10_VALID) || cmd.Cdw10 != 1) return EFI_UNSUPPORTED;
  // Identify data is 4096 bytes long, and all of them are written below.
  if (packet->TransferBuffer == nullptr || packet->TransferLength < 4096) return EFI_BAD_BUFFER_SIZE;
  auto* data = static_cast<uint8_t*>(packet->TransferBuffer);
  std::memset(data, 0, 4096);
  // The serial number takes bytes 4 to 23 and the model bytes 24 to 63; the rest stays 0.
  Blank(data + 4, n->spec.serial, 20);
  Blank(data + 24, n->spec.model, 40);
  *packet->NvmeCompletion = {};
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI NoNamespace(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL*, UINT32*) { return EFI_NOT_FOUND; }
EFI_STATUS EFIAPI NoPath(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL*, UINT32, EFI_DEVICE_PATH_PROTOCOL**) { return EFI_NOT_FOUND; }
EFI_STATUS EFIAPI NoGet(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL*, EFI_DEVICE_PATH_PROTOCOL*, UINT32*) { return EFI_NOT_FOUND; }

}  // namespace

// Builds the double on the heap, then installs its protocols one by one on the same handle.
// Returns that handle, which RemoveDeviceDouble takes.
EFI_HANDLE AddDeviceDouble(const DeviceDouble& spec) {
  BenchCalls bench;
  auto d = std::make_unique<Double>();
  d->spec = spec;
  EFI_HANDLE h = nullptr;
  EFI_BOOT_SERVICES* bs = BootServices();
  // Points into the double's own copy of the spec, since the firmware keeps the address and the
  // caller's spec may be gone later. The null handle makes this call create one, and the later
  // calls add to it.
  bs->InstallProtocolInterface(&h, &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, d->spec.path.data());
  if (spec.blockIo) {
    d->media.MediaId = 1;
    d->media.RemovableMedia = spec.removable;
    d->media.MediaPresent = TRUE;
    d->media.LogicalPartition = spec.logicalPartition;
    d->media.ReadOnly = TRUE;
    d->media.BlockSize = 512;
    // The last block number, not a count: 2048 blocks of 512 bytes make 1 MiB.
    d->media.LastBlock = 2047;
    d->blockIo = {0x00010000, &d->media, NoReset, NoBlocks, NoWrite, NoFlush};
    bs->InstallProtocolInterface(&h, &EFI_BLOCK_IO_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &d->blockIo);
  }
  if (spec.diskInfo) {
    d->diskInfo = {spec.diskInterface, Inquiry, Identify, SenseData, WhichIde};
    bs->InstallProtocolInterface(&h, &EFI_DISK_INFO_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &d->diskInfo);
  }
  if (spec.usb) {
    // Only the descriptor members: these doubles carry no transfers.
    d->usb.UsbGetDeviceDescriptor = DeviceDescriptor;
    d->usb.UsbGetInterfaceDescriptor = InterfaceDescriptor;
    d->usb.UsbGetStringDescriptor = StringDescriptor;
    d->usb.UsbGetSupportedLanguages = Languages;
    bs->InstallProtocolInterface(&h, &EFI_USB_IO_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &d->usb);
  }
  if (spec.loadFile) {
    d->loadFile = {NothingToLoad};
    bs->InstallProtocolInterface(&h, &EFI_LOAD_FILE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &d->loadFile);
  }
  if (spec.fileSystem) {
    d->fileSystem = {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, NoVolume};
    bs->InstallProtocolInterface(&h, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &d->fileSystem);
  }
  d->handle = h;
  // Owner can find the double from here on; moving the pointer leaves the installed addresses as
  // they were.
  gDoubles.push_back(std::move(d));
  return h;
}

// Takes a double away again; a handle that matches none changes nothing.
void RemoveDeviceDouble(EFI_HANDLE handle) {
  BenchCalls bench;
  for (auto it = gDoubles.begin(); it != gDoubles.end(); ++it) {
    Double* d = it->get();
    if (d->handle != handle) continue;
    EFI_BOOT_SERVICES* bs = BootServices();
    // The stored spec says what was installed, and each interface pointer has to be the one given
    // at installation.
    if (d->spec.blockIo) bs->UninstallProtocolInterface(handle, &EFI_BLOCK_IO_PROTOCOL_GUID, &d->blockIo);
    if (d->spec.diskInfo) bs->UninstallProtocolInterface(handle, &EFI_DISK_INFO_PROTOCOL_GUID, &d->diskInfo);
    if (d->spec.usb) bs->UninstallProtocolInterface(handle, &EFI_USB_IO_PROTOCOL_GUID, &d->usb);
    if (d->spec.loadFile) bs->UninstallProtocolInterface(handle, &EFI_LOAD_FILE_PROTOCOL_GUID, &d->loadFile);
    if (d->spec.fileSystem)
      bs->UninstallProtocolInterface(handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &d->fileSystem);
    // The device path goes last, the reverse of how it was added.
    bs->UninstallProtocolInterface(handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, d->spec.path.data());
    // Frees the double only after its interfaces are uninstalled, as they live inside it.
    gDoubles.erase(it);
    return;
  }
}

// Puts a controller on a new handle with its path and pass-through protocol; the namespace
// functions answer EFI_NOT_FOUND, so it looks empty.
EFI_HANDLE AddNvmeController(const NvmeDouble& spec) {
  BenchCalls bench;
  auto n = std::make_unique<Nvme>();
  n->spec = spec;
  n->mode = {0x3, 0, 0x10400};
  n->passThru = {&n->mode, PassThru, NoNamespace, NoPath, NoGet};
  EFI_HANDLE h = nullptr;
  // Both pointers lead into the heap object, which gNvme keeps alive after the move below.
  BootServices()->InstallMultipleProtocolInterfaces(&h, &EFI_DEVICE_PATH_PROTOCOL_GUID, n->spec.path.data(),
                                                    &EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID, &n->passThru, nullptr);
  gNvme.push_back(std::move(n));
  return h;
}

const std::vector<NvmeCommandRecord>& NvmeCommands() { return gNvmeCommands; }

}  // namespace emu
