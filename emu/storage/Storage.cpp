// Puts volumes and disks on handles of the running machine, with the device paths a real
// machine would show (see README.md).
#include "emu/storage/Storage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emu/core/Machine.h"
#include "emu/storage/internal/Disk.h"
#include "emu/storage/internal/PartitionTable.h"
#include "emu/storage/internal/Volume.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/DevicePathNodes.h"
#include "uefi/Protocol/SimpleFileSystem.h"
#include "uefi/Protocol/UsbIo.h"

namespace emu {
namespace {

using storage::Disk;
using storage::Volume;

constexpr UINT8 kUsbController = 0x1d;  // Pci(0x1D,0x0): the USB controller volumes sit behind
constexpr UINT8 kSataController = 0x1f;  // Pci(0x1F,0x2): the AHCI controller disks sit behind
constexpr UINT8 kSataFunction = 0x2;
constexpr UINT64 kVolumeFirstBlock = 0x800;  // where the one partition of a stick starts

// Collects device-path nodes as packed bytes without an end node. Done adds the end node to a
// copy, so a builder can be finished and still be extended; AddDisk does this to derive each
// partition's path from the path of its disk.
class PathBuilder {
 public:
  template <class Node>
  PathBuilder& Add(Node node, UINT8 type, UINT8 subType) {
    // The caller leaves the header blank. The length is taken from the node's type, so only
    // fixed-size nodes can be added this way.
    SetDevicePathNodeHeader(&node.Header, type, subType, sizeof node);
    auto* p = reinterpret_cast<const UINT8*>(&node);
    bytes_.insert(bytes_.end(), p, p + sizeof node);
    return *this;
  }
  PathBuilder& Append(const std::vector<UINT8>& withoutEnd) {
    bytes_.insert(bytes_.end(), withoutEnd.begin(), withoutEnd.end());
    return *this;
  }
  std::vector<UINT8> Nodes() const { return bytes_; }
  std::vector<UINT8> Done() const {
    auto out = bytes_;
    out.insert(out.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
    return out;
  }

 private:
  std::vector<UINT8> bytes_;
};

// The common front of the bench's device paths: the PCI root bridge (PNP0A03, UID 0) and one
// function on it. PciPath(0x1f, 2) reads as PciRoot(0x0)/Pci(0x1F,0x2). Note that the PCI node
// stores the function before the device.
PathBuilder PciPath(UINT8 device, UINT8 function) {
  PathBuilder b;
  b.Add(ACPI_HID_DEVICE_PATH{{}, EISA_PNP_ID(0x0a03), 0}, ACPI_DEVICE_PATH, ACPI_DP);
  b.Add(PCI_DEVICE_PATH{{}, function, device}, HARDWARE_DEVICE_PATH, HW_PCI_DP);
  return b;
}

// Copies the fields that identify a partition, so a loader can match the node against a disk. The
// header stays zero until PathBuilder::Add fills it in.
HARDDRIVE_DEVICE_PATH HardDriveNode(const storage::PartitionRecord& r) {
  HARDDRIVE_DEVICE_PATH hd{};
  hd.PartitionNumber = r.number;
  hd.PartitionStart = r.start;
  hd.PartitionSize = r.blocks;
  memcpy(hd.Signature, r.signature, sizeof hd.Signature);
  hd.MBRType = r.mbrType;
  hd.SignatureType = r.signatureType;
  return hd;
}

// The stick's USB interface: descriptors only. It moves no data (the volume is served above
// it), so every transfer and the port reset are refused.
struct UsbStick {
  // Must stay the first member: StickOf casts the protocol pointer straight to the UsbStick.
  EFI_USB_IO_PROTOCOL io{};
  EFI_USB_INTERFACE_DESCRIPTOR interface{};
  EFI_USB_DEVICE_DESCRIPTOR device{};
  EFI_HANDLE handle = nullptr;
  std::vector<UINT8> path;
  std::u16string strings[3];  // manufacturer, product, serial: string indexes 1 to 3
};

// Block I/O of a stick or its partition when the stick is modelled whole. The files are served
// by the volume above it, so there are no blocks to give: reads that pass the checks give
// EFI_DEVICE_ERROR, and the medium is write-protected.
struct StickBlocks {
  // Must stay the first member, because BlocksOf casts the protocol pointer to the whole struct.
  EFI_BLOCK_IO_PROTOCOL io{};
  EFI_BLOCK_IO_MEDIA media{};
};

StickBlocks* BlocksOf(EFI_BLOCK_IO_PROTOCOL* This) { return reinterpret_cast<StickBlocks*>(This); }

// The order of the checks decides which error a caller sees. A stale media id wins over everything
// but a null This, and a write is refused before its size or buffer is looked at. An empty read
// succeeds without a buffer.
EFI_STATUS StickTransfer(EFI_BLOCK_IO_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba, UINTN Size, const VOID* Buffer,
                         bool write) {
  if (!This) return EFI_INVALID_PARAMETER;
  const EFI_BLOCK_IO_MEDIA& m = BlocksOf(This)->media;
  if (MediaId != m.MediaId) return EFI_MEDIA_CHANGED;
  if (write) return EFI_WRITE_PROTECTED;
  if (Size == 0) return EFI_SUCCESS;
  if (Size % m.BlockSize) return EFI_BAD_BUFFER_SIZE;
  // LastBlock is inclusive: with LastBlock 9, a read of 2 blocks at 8 passes and ends in
  // EFI_DEVICE_ERROR, while 3 blocks exceed 9 - 8 + 1 and give EFI_INVALID_PARAMETER. Checking Lba
  // first keeps the subtraction from wrapping.
  if (!Buffer || Lba > m.LastBlock || Size / m.BlockSize > m.LastBlock - Lba + 1) return EFI_INVALID_PARAMETER;
  return EFI_DEVICE_ERROR;
}
EFI_STATUS EFIAPI StickReset(EFI_BLOCK_IO_PROTOCOL* This, BOOLEAN) {
  EnterService("BlockIo.Reset", TPL_CALLBACK);
  return This ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI StickRead(EFI_BLOCK_IO_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba, UINTN Size, VOID* Buffer) {
  EnterService("BlockIo.ReadBlocks", TPL_CALLBACK);
  return StickTransfer(This, MediaId, Lba, Size, Buffer, false);
}
EFI_STATUS EFIAPI StickWrite(EFI_BLOCK_IO_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba, UINTN Size, const VOID* Buffer) {
  EnterService("BlockIo.WriteBlocks", TPL_CALLBACK);
  return StickTransfer(This, MediaId, Lba, Size, Buffer, true);
}
EFI_STATUS EFIAPI StickFlush(EFI_BLOCK_IO_PROTOCOL* This) {
  EnterService("BlockIo.FlushBlocks", TPL_CALLBACK);
  return This ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

// Builds Block I/O for the whole stick or for its partition, which differ only in size and in the
// LogicalPartition flag. The partition driver makes no children on either: it leaves logical
// partitions alone, and its read of the whole stick's block 0 fails.
std::unique_ptr<StickBlocks> MakeStickBlocks(UINT64 lastBlock, bool partition) {
  auto b = std::make_unique<StickBlocks>();
  b->media.MediaId = 1;
  b->media.RemovableMedia = TRUE;
  b->media.MediaPresent = TRUE;
  b->media.LogicalPartition = partition;
  b->media.ReadOnly = TRUE;
  b->media.BlockSize = storage::kDiskBlockSize;
  b->media.IoAlign = 1;
  b->media.LastBlock = lastBlock;
  // The interface points at the media in the same heap object, so the object may change owner but
  // must not be copied or moved itself.
  b->io = {0x00010000, &b->media, StickReset, StickRead, StickWrite, StickFlush};
  return b;
}

UsbStick* StickOf(EFI_USB_IO_PROTOCOL* This) { return reinterpret_cast<UsbStick*>(This); }

// Arguments are checked before the refusal, so a caller with a null pointer gets
// EFI_INVALID_PARAMETER and a correct call gets EFI_UNSUPPORTED.
EFI_STATUS EFIAPI UsbControl(EFI_USB_IO_PROTOCOL* This, EFI_USB_DEVICE_REQUEST* Request, EFI_USB_DATA_DIRECTION,
                             UINT32, VOID*, UINTN, UINT32* Status) {
  if (!This || !Request || !Status) return EFI_INVALID_PARAMETER;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UsbBulk(EFI_USB_IO_PROTOCOL* This, UINT8, VOID* Data, UINTN* Length, UINTN, UINT32* Status) {
  if (!This || !Data || !Length || !Status) return EFI_INVALID_PARAMETER;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UsbAsyncInterrupt(EFI_USB_IO_PROTOCOL*, UINT8, BOOLEAN, UINTN, UINTN,
                                    EFI_ASYNC_USB_TRANSFER_CALLBACK, VOID*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UsbSyncInterrupt(EFI_USB_IO_PROTOCOL* This, UINT8, VOID* Data, UINTN* Length, UINTN,
                                   UINT32* Status) {
  if (!This || !Data || !Length || !Status) return EFI_INVALID_PARAMETER;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UsbIsochronous(EFI_USB_IO_PROTOCOL*, UINT8, VOID*, UINTN, UINT32*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UsbAsyncIsochronous(EFI_USB_IO_PROTOCOL*, UINT8, VOID*, UINTN, EFI_ASYNC_USB_TRANSFER_CALLBACK,
                                      VOID*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UsbDeviceDescriptor(EFI_USB_IO_PROTOCOL* This, EFI_USB_DEVICE_DESCRIPTOR* Descriptor) {
  if (!This || !Descriptor) return EFI_INVALID_PARAMETER;
  *Descriptor = StickOf(This)->device;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI UsbConfigDescriptor(EFI_USB_IO_PROTOCOL* This, EFI_USB_CONFIG_DESCRIPTOR* Descriptor) {
  if (!This || !Descriptor) return EFI_INVALID_PARAMETER;
  EFI_USB_CONFIG_DESCRIPTOR c{};
  c.Length = sizeof c;
  c.DescriptorType = 2;
  // The total counts the descriptors that follow this one as well: 9 + 9 + 2 * 7 = 32 bytes.
  c.TotalLength = UINT16(sizeof c + sizeof(EFI_USB_INTERFACE_DESCRIPTOR) + 2 * sizeof(EFI_USB_ENDPOINT_DESCRIPTOR));
  c.NumInterfaces = 1;
  c.ConfigurationValue = 1;
  // 0x80 means bus powered with no remote wakeup. MaxPower counts in units of 2 mA, so 50 stands
  // for 100 mA.
  c.Attributes = 0x80;
  c.MaxPower = 50;
  *Descriptor = c;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI UsbInterfaceDescriptor(EFI_USB_IO_PROTOCOL* This, EFI_USB_INTERFACE_DESCRIPTOR* Descriptor) {
  if (!This || !Descriptor) return EFI_INVALID_PARAMETER;
  *Descriptor = StickOf(This)->interface;
  return EFI_SUCCESS;
}
// Bulk in (0x81) and bulk out (0x02), as a bulk-only stick has.
EFI_STATUS EFIAPI UsbEndpointDescriptor(EFI_USB_IO_PROTOCOL* This, UINT8 Index, EFI_USB_ENDPOINT_DESCRIPTOR* Descriptor) {
  if (!This || !Descriptor || Index > 15) return EFI_INVALID_PARAMETER;
  // MakeStick sets two endpoints, so indexes 2 to 15 are well formed but not found, and anything
  // above 15 is a bad parameter.
  if (Index >= StickOf(This)->interface.NumEndpoints) return EFI_NOT_FOUND;
  EFI_USB_ENDPOINT_DESCRIPTOR e{};
  e.Length = sizeof e;
  e.DescriptorType = 5;
  e.EndpointAddress = Index == 0 ? 0x81 : 0x02;
  // Transfer type 2 is bulk, and 512 bytes is the bulk packet size of a high-speed device.
  e.Attributes = 2;
  e.MaxPacketSize = 512;
  *Descriptor = e;
  return EFI_SUCCESS;
}
// Only the strings the test gave, in the one language the stick lists; a copy in pool the
// caller frees, as the USB stack gives it.
EFI_STATUS EFIAPI UsbString(EFI_USB_IO_PROTOCOL* This, UINT16 LangId, UINT8 StringId, CHAR16** String) {
  EnterService("UsbIo.UsbGetStringDescriptor", TPL_NOTIFY);
  if (!This || !String) return EFI_INVALID_PARAMETER;
  UsbStick* u = StickOf(This);
  // A string the test left empty counts as missing, which agrees with MakeStick giving it index 0
  // in the device descriptor.
  if (LangId != 0x0409 || StringId < 1 || StringId > 3 || u->strings[StringId - 1].empty()) return EFI_NOT_FOUND;
  const std::u16string& text = u->strings[StringId - 1];
  VOID* copy = nullptr;
  // Counts the terminator, which c_str() supplies for the copy: "ABC" takes 4 units, or 8 bytes.
  const UINTN bytes = (text.size() + 1) * sizeof(CHAR16);
  if (BootServices()->AllocatePool(EfiBootServicesData, bytes, &copy) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  memcpy(copy, text.c_str(), bytes);
  *String = static_cast<CHAR16*>(copy);
  return EFI_SUCCESS;
}
// Hands out a pointer to a static table, so unlike the text from UsbString it must not be freed.
// The size is in bytes: 2 for the single language.
EFI_STATUS EFIAPI UsbLanguages(EFI_USB_IO_PROTOCOL* This, UINT16** Table, UINT16* Size) {
  if (!This || !Table || !Size) return EFI_INVALID_PARAMETER;
  static UINT16 kEnglish = 0x0409;
  *Table = &kEnglish;
  *Size = sizeof kEnglish;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI UsbReset(EFI_USB_IO_PROTOCOL* This) { return This ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER; }

// Builds the stick in memory only; InstallStick puts it on a handle. The caller picks the port,
// which has to match the one in the volume's path, or the volume would not appear below its stick.
std::unique_ptr<UsbStick> MakeStick(UINT8 port, const VolumeOptions& options) {
  const UINT8 subclass = options.usbSubclass;
  auto u = std::make_unique<UsbStick>();
  u->io = {UsbControl,          UsbBulk,          UsbAsyncInterrupt, UsbSyncInterrupt,    UsbIsochronous,
           UsbAsyncIsochronous, UsbDeviceDescriptor, UsbConfigDescriptor, UsbInterfaceDescriptor,
           UsbEndpointDescriptor, UsbString, UsbLanguages, UsbReset};
  // Alternate setting 0 of interface 0 with two endpoints: mass storage class 0x08, the subclass
  // from the options, and protocol 0x50, which is bulk-only transport.
  u->interface = {sizeof(EFI_USB_INTERFACE_DESCRIPTOR), 4, 0, 0, 2, 0x08, subclass, 0x50, 0};
  u->device = {sizeof(EFI_USB_DEVICE_DESCRIPTOR), 1, 0x0200, 0, 0, 0, 64, 0x1d6b, 0x0104, 0x0100, 0, 0, 0, 1};
  u->path = PciPath(kUsbController, 0).Add(USB_DEVICE_PATH{{}, port, 0}, MESSAGING_DEVICE_PATH, MSG_USB_DP).Done();
  u->strings[0] = options.usbManufacturer;
  u->strings[1] = options.usbProduct;
  u->strings[2] = options.usbSerial;
  // Index 0 tells the host there is no such string; the others match the order of the strings
  // array, shifted by one.
  u->device.StrManufacturer = u->strings[0].empty() ? 0 : 1;
  u->device.StrProduct = u->strings[1].empty() ? 0 : 2;
  u->device.StrSerialNumber = u->strings[2].empty() ? 0 : 3;
  return u;
}

// Everything installed for one volume. The firmware holds pointers into the path, the stick and
// the block structs, so an entry may be freed only after its protocols are uninstalled. The Volume
// itself is not owned here and needs its own DestroyVolume.
struct VolumeEntry {
  EFI_HANDLE handle = nullptr;
  Volume* volume = nullptr;
  std::vector<UINT8> path;
  std::unique_ptr<UsbStick> usb;
  // Modelled whole (the stick has strings): Block I/O of the stick and of the partition.
  std::unique_ptr<StickBlocks> stickBlocks, partitionBlocks;
};

// One string is enough. AddVolume then adds Block I/O to the stick and to its partition; without
// strings neither has it.
bool ModelledWhole(const VolumeOptions& o) {
  return !o.usbManufacturer.empty() || !o.usbProduct.empty() || !o.usbSerial.empty();
}

// The new handle is written back into the stick. The null stickBlocks pointer selects the shorter
// list, since a protocol cannot be left out of the middle of an argument list that ends at the
// first null.
EFI_STATUS InstallStick(VolumeEntry* e) {
  if (!e->stickBlocks)
    return BootServices()->InstallMultipleProtocolInterfaces(&e->usb->handle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                             e->usb->path.data(), &EFI_USB_IO_PROTOCOL_GUID,
                                                             &e->usb->io, nullptr);
  return BootServices()->InstallMultipleProtocolInterfaces(
      &e->usb->handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, e->usb->path.data(), &EFI_USB_IO_PROTOCOL_GUID, &e->usb->io,
      &EFI_BLOCK_IO_PROTOCOL_GUID, &e->stickBlocks->io, nullptr);
}

// Must name the same protocols with the same interface pointers as InstallStick: the firmware
// removes the whole list or nothing, so one mismatch would leave everything installed.
void UninstallStick(VolumeEntry* e) {
  if (!e->stickBlocks) {
    BootServices()->UninstallMultipleProtocolInterfaces(e->usb->handle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                        e->usb->path.data(), &EFI_USB_IO_PROTOCOL_GUID, &e->usb->io,
                                                        nullptr);
    return;
  }
  BootServices()->UninstallMultipleProtocolInterfaces(e->usb->handle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                      e->usb->path.data(), &EFI_USB_IO_PROTOCOL_GUID, &e->usb->io,
                                                      &EFI_BLOCK_IO_PROTOCOL_GUID, &e->stickBlocks->io, nullptr);
}

// The partition's handle, where the file system lives. Block I/O joins it in the same call, so
// anyone who sees the handle appear finds its protocols together.
EFI_STATUS InstallVolumeHandle(VolumeEntry* e) {
  if (!e->partitionBlocks)
    return BootServices()->InstallMultipleProtocolInterfaces(&e->handle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                             e->path.data(), &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                             storage::FileSystemOf(e->volume), nullptr);
  return BootServices()->InstallMultipleProtocolInterfaces(
      &e->handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, e->path.data(), &EFI_BLOCK_IO_PROTOCOL_GUID, &e->partitionBlocks->io,
      &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, storage::FileSystemOf(e->volume), nullptr);
}

// Mirrors InstallVolumeHandle; a protocol added to one has to be added to the other.
void UninstallVolumeHandle(VolumeEntry* e) {
  if (!e->partitionBlocks) {
    BootServices()->UninstallMultipleProtocolInterfaces(e->handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, e->path.data(),
                                                        &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                        storage::FileSystemOf(e->volume), nullptr);
    return;
  }
  BootServices()->UninstallMultipleProtocolInterfaces(
      e->handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, e->path.data(), &EFI_BLOCK_IO_PROTOCOL_GUID, &e->partitionBlocks->io,
      &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, storage::FileSystemOf(e->volume), nullptr);
}

// A whole disk or one of its partitions. Partitions nest one level deep, and their Disk objects
// belong to the parent's Disk, so only the top entry's disk is passed to DestroyDisk.
struct DiskEntry {
  EFI_HANDLE handle = nullptr;
  Disk* disk = nullptr;
  std::vector<UINT8> path;
  bool systemPartition = false;
  std::vector<std::unique_ptr<DiskEntry>> partitions;
};

// The size of each list picks the next USB or SATA port, so entries stay in the order they were
// added and are removed all together in ShutdownStorage.
std::vector<std::unique_ptr<VolumeEntry>> gVolumes;
std::vector<std::unique_ptr<DiskEntry>> gDisks;

VolumeEntry* FindVolume(EFI_HANDLE h) {
  for (auto& v : gVolumes)
    if (v->handle == h) return v.get();
  return nullptr;
}

// Looks at whole disks and at their partitions, so the functions below accept either kind of
// handle.
DiskEntry* FindDisk(EFI_HANDLE h) {
  for (auto& d : gDisks) {
    if (d->handle == h) return d.get();
    for (auto& p : d->partitions)
      if (p->handle == h) return p.get();
  }
  return nullptr;
}

EFI_STATUS InstallDisk(DiskEntry* e) {
  EFI_BOOT_SERVICES* bs = BootServices();
  // The argument list ends in two nulls: the first is the interface that goes with the marker
  // GUID, the second ends the list.
  if (e->systemPartition) {
    // The system-partition marker is a protocol with no interface.
    return bs->InstallMultipleProtocolInterfaces(&e->handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, e->path.data(),
                                                 &EFI_BLOCK_IO_PROTOCOL_GUID, storage::BlockIoOf(e->disk),
                                                 &EFI_DISK_IO_PROTOCOL_GUID, storage::DiskIoOf(e->disk),
                                                 &storage::EFI_PART_TYPE_EFI_SYSTEM_PART_GUID, nullptr, nullptr);
  }
  return bs->InstallMultipleProtocolInterfaces(&e->handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, e->path.data(),
                                               &EFI_BLOCK_IO_PROTOCOL_GUID, storage::BlockIoOf(e->disk),
                                               &EFI_DISK_IO_PROTOCOL_GUID, storage::DiskIoOf(e->disk), nullptr);
}

void UninstallDisk(DiskEntry* e) {
  // No handle means nothing was installed, so there is nothing to take away.
  if (!e->handle) return;
  EFI_BOOT_SERVICES* bs = BootServices();
  // Failure here means an image still holds the device; the machine goes away with it.
  if (e->systemPartition) {
    bs->UninstallMultipleProtocolInterfaces(e->handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, e->path.data(),
                                            &EFI_BLOCK_IO_PROTOCOL_GUID, storage::BlockIoOf(e->disk),
                                            &EFI_DISK_IO_PROTOCOL_GUID, storage::DiskIoOf(e->disk),
                                            &storage::EFI_PART_TYPE_EFI_SYSTEM_PART_GUID, nullptr, nullptr);
  } else {
    bs->UninstallMultipleProtocolInterfaces(e->handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, e->path.data(),
                                            &EFI_BLOCK_IO_PROTOCOL_GUID, storage::BlockIoOf(e->disk),
                                            &EFI_DISK_IO_PROTOCOL_GUID, storage::DiskIoOf(e->disk), nullptr);
  }
}

// Tells drivers above a disk that its medium changed, as a real block driver does.
void Reinstall(DiskEntry* e) {
  EFI_BOOT_SERVICES* bs = BootServices();
  auto* bio = storage::BlockIoOf(e->disk);
  // Old and new interface are the same pointer. The call is made for its side effect: the firmware
  // disconnects the drivers using the protocol and connects the handle again, so they look at the
  // medium afresh.
  bs->ReinstallProtocolInterface(e->handle, &EFI_BLOCK_IO_PROTOCOL_GUID, bio, bio);
  // Partitions follow their disk, so that file systems on them are told as well.
  for (auto& p : e->partitions) Reinstall(p.get());
}

}  // namespace

// Creates the volume and installs two handles, the stick and then the partition with the files.
// Gives null when no machine is booted, the volume cannot be created or an install fails, and each
// failure undoes what was done before it.
EFI_HANDLE AddVolume(const std::string& hostDir, const VolumeOptions& options) {
  if (!Booted()) return nullptr;
  Volume* v = storage::CreateVolume(hostDir, options);
  if (!v) return nullptr;
  auto e = std::make_unique<VolumeEntry>();
  e->volume = v;
  // Serves as the port number and as part of the disk signature, so that sticks differ in their
  // paths.
  UINT32 index = UINT32(gVolumes.size());
  // A USB stick per volume, one port each, holding one MBR partition.
  storage::PartitionRecord part;
  part.number = 1;
  part.start = kVolumeFirstBlock;
  part.blocks = options.capacity / storage::kDiskBlockSize;
  UINT32 signature = 0x564f4c00u + index;  // "\0LOV" + index, unique per stick
  memcpy(part.signature, &signature, sizeof signature);
  part.mbrType = MBR_TYPE_PCAT;
  part.signatureType = SIGNATURE_TYPE_MBR;
  e->path = PciPath(kUsbController, 0)
                .Add(USB_DEVICE_PATH{{}, UINT8(index), 0}, MESSAGING_DEVICE_PATH, MSG_USB_DP)
                .Add(HardDriveNode(part), MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)
                .Done();
  e->usb = MakeStick(UINT8(index), options);
  if (ModelledWhole(options)) {
    // LastBlock is the count less one, so at least one block is assumed to keep a capacity of 0
    // from wrapping. For 1000 blocks the partition ends at 999 and the stick at 2048 + 1000 - 1 =
    // 3047.
    e->stickBlocks = MakeStickBlocks(kVolumeFirstBlock + std::max<UINT64>(part.blocks, 1) - 1, false);
    e->partitionBlocks = MakeStickBlocks(std::max<UINT64>(part.blocks, 1) - 1, true);
  }
  if (EFI_ERROR(InstallStick(e.get()))) {
    storage::DestroyVolume(v);
    return nullptr;
  }
  if (EFI_ERROR(InstallVolumeHandle(e.get()))) {
    // The stick is already on a handle and points into the entry, which is freed on return, so it
    // has to be uninstalled first.
    UninstallStick(e.get());
    storage::DestroyVolume(v);
    return nullptr;
  }
  // Only the owning pointer moves; the entry stays at the address the firmware knows.
  gVolumes.push_back(std::move(e));
  return gVolumes.back()->handle;
}

// A shorthand that leaves every option but readOnly at its default.
EFI_HANDLE AddDisk(const std::string& imageFile, bool readOnly) {
  DiskOptions o;
  o.readOnly = readOnly;
  return AddDisk(imageFile, o);
}

// Installs the whole disk first and then reads its table through the new interfaces to add one
// handle per partition. A partition that cannot be made is left out and the disk is still
// returned; a failure of the disk itself gives null.
EFI_HANDLE AddDisk(const std::string& imageFile, const DiskOptions& options) {
  if (!Booted()) return nullptr;
  Disk* d = storage::CreateDisk(imageFile, options);
  if (!d) return nullptr;
  auto e = std::make_unique<DiskEntry>();
  e->disk = d;
  PathBuilder base = PciPath(kSataController, kSataFunction);
  // Each disk takes the next port. 0xffff in the multiplier field says the disk is attached
  // directly to the controller.
  base.Add(SATA_DEVICE_PATH{{}, UINT16(gDisks.size()), 0xffff, 0}, MESSAGING_DEVICE_PATH, MSG_SATA_DP);
  e->path = base.Done();
  if (EFI_ERROR(InstallDisk(e.get()))) {
    storage::DestroyDisk(d);
    return nullptr;
  }
  auto* bio = storage::BlockIoOf(d);
  auto* dio = storage::DiskIoOf(d);
  // Through Disk I/O, as a partition driver reads: the table's buffers need not meet IoAlign.
  auto read = [bio, dio](UINT64 lba, UINT64 count, void* buf) {
    // Disk I/O takes a byte offset and a byte count, so both block values are scaled.
    return dio->ReadDisk(dio, bio->Media->MediaId, lba * storage::kDiskBlockSize, count * storage::kDiskBlockSize,
                         buf) == EFI_SUCCESS;
  };
  // Partition children, as the partition driver would make them.
  for (auto& r : storage::ReadPartitionTable(read, storage::kDiskBlockSize, bio->Media->LastBlock)) {
    Disk* pd = storage::CreatePartition(d, r.start, r.blocks);
    if (!pd) continue;
    auto child = std::make_unique<DiskEntry>();
    child->disk = pd;
    child->systemPartition = r.systemPartition;
    // Works on a copy of base, so the node of one partition does not end up in the path of the
    // next.
    child->path = PathBuilder(base).Add(HardDriveNode(r), MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP).Done();
    if (EFI_ERROR(InstallDisk(child.get()))) {
      child->handle = nullptr;
      continue;  // the partition object goes with its disk
    }
    e->partitions.push_back(std::move(child));
  }
  gDisks.push_back(std::move(e));
  return gDisks.back()->handle;
}

// Removes the volumes and disks and returns how many file handles were left open, for a test to
// check. Devices are uninstalled only while a machine is booted, but the host-side objects are
// destroyed either way.
size_t ShutdownStorage() {
  BenchCalls bench;  // taking the devices away is the bench's business, even after ExitBootServices
  size_t leaked = 0;
  for (size_t i = 0; i < gVolumes.size(); ++i) {
    auto& v = gVolumes[i];
    if (Booted()) {
      // The reverse of AddVolume: the partition goes before the stick it sits on.
      UninstallVolumeHandle(v.get());
      UninstallStick(v.get());
    }
    // Comes after the uninstall, because the installed file-system interface belongs to the
    // volume.
    size_t n = storage::DestroyVolume(v->volume);
    if (n) fprintf(stderr, "storage: volume %zu: %zu file handle(s) left open\n", i, n);
    leaked += n;
  }
  gVolumes.clear();
  for (auto& d : gDisks) {
    if (Booted()) {
      // Children go before the disk, and DestroyDisk waits until both are off their handles
      // because it frees the partitions' objects too.
      for (auto& p : d->partitions) UninstallDisk(p.get());
      UninstallDisk(d.get());
    }
    storage::DestroyDisk(d->disk);
  }
  gDisks.clear();
  return leaked;
}

// An unknown handle gives 0, the same answer as a volume with no open files, so a test should be
// sure it passes a handle from AddVolume.
size_t OpenFileHandles(EFI_HANDLE volume) {
  VolumeEntry* v = FindVolume(volume);
  return v ? storage::OpenHandleCount(v->volume) : 0;
}

void SetListingOrder(EFI_HANDLE volume, const char16_t* dir, ListingOrder order) {
  if (VolumeEntry* v = FindVolume(volume)) storage::SetOrder(v->volume, dir, order);
}

uint64_t HostEntriesRead(EFI_HANDLE volume) {
  VolumeEntry* v = FindVolume(volume);
  return v ? storage::EntriesRead(v->volume) : 0;
}

// An unknown handle is ignored without a sign, so the fault would simply not happen.
void InjectFileFault(EFI_HANDLE volume, FileOp op, EFI_STATUS status, uint64_t partialBytes) {
  if (VolumeEntry* v = FindVolume(volume)) storage::InjectFault(v->volume, op, status, partialBytes);
}

void ChangeMedia(EFI_HANDLE disk) {
  if (DiskEntry* d = FindDisk(disk)) {
    // The medium changes before the reinstall, because drivers reconnect during that call and must
    // find the new state. Given a partition's handle, only that partition is reinstalled, not the
    // whole disk.
    storage::ChangeMedium(d->disk);
    Reinstall(d);
  }
}

void SetMediaPresent(EFI_HANDLE disk, bool present) {
  if (DiskEntry* d = FindDisk(disk)) {
    // The same order as in ChangeMedia: drivers that reconnect during Reinstall have to see the
    // new presence, whether the medium was put in or taken out.
    storage::SetPresent(d->disk, present);
    Reinstall(d);
  }
}

}  // namespace emu
