// Puts volumes and disks on handles of the running machine, with the device paths a real
// machine would show (see README.md).
#include "emu/storage/Storage.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "emu/core/Machine.h"
#include "emu/storage/internal/Disk.h"
#include "emu/storage/internal/PartitionTable.h"
#include "emu/storage/internal/Volume.h"
#include "uefi/Protocol/DevicePathNodes.h"
#include "uefi/Protocol/SimpleFileSystem.h"

namespace emu {
namespace {

using storage::Disk;
using storage::Volume;

constexpr UINT8 kUsbController = 0x1d;  // Pci(0x1D,0x0): the USB controller volumes sit behind
constexpr UINT8 kSataController = 0x1f;  // Pci(0x1F,0x2): the AHCI controller disks sit behind
constexpr UINT8 kSataFunction = 0x2;
constexpr UINT64 kVolumeFirstBlock = 0x800;  // where the one partition of a stick starts

class PathBuilder {
 public:
  template <class Node>
  PathBuilder& Add(Node node, UINT8 type, UINT8 subType) {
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

PathBuilder PciPath(UINT8 device, UINT8 function) {
  PathBuilder b;
  b.Add(ACPI_HID_DEVICE_PATH{{}, EISA_PNP_ID(0x0a03), 0}, ACPI_DEVICE_PATH, ACPI_DP);
  b.Add(PCI_DEVICE_PATH{{}, function, device}, HARDWARE_DEVICE_PATH, HW_PCI_DP);
  return b;
}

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

struct VolumeEntry {
  EFI_HANDLE handle = nullptr;
  Volume* volume = nullptr;
  std::vector<UINT8> path;
};

struct DiskEntry {
  EFI_HANDLE handle = nullptr;
  Disk* disk = nullptr;
  std::vector<UINT8> path;
  bool systemPartition = false;
  std::vector<std::unique_ptr<DiskEntry>> partitions;
};

std::vector<std::unique_ptr<VolumeEntry>> gVolumes;
std::vector<std::unique_ptr<DiskEntry>> gDisks;

VolumeEntry* FindVolume(EFI_HANDLE h) {
  for (auto& v : gVolumes)
    if (v->handle == h) return v.get();
  return nullptr;
}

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
  bs->ReinstallProtocolInterface(e->handle, &EFI_BLOCK_IO_PROTOCOL_GUID, bio, bio);
  for (auto& p : e->partitions) Reinstall(p.get());
}

}  // namespace

EFI_HANDLE AddVolume(const std::string& hostDir, const VolumeOptions& options) {
  if (!Booted()) return nullptr;
  Volume* v = storage::CreateVolume(hostDir, options);
  if (!v) return nullptr;
  auto e = std::make_unique<VolumeEntry>();
  e->volume = v;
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
  EFI_STATUS st = BootServices()->InstallMultipleProtocolInterfaces(
      &e->handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, e->path.data(), &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
      storage::FileSystemOf(v), nullptr);
  if (EFI_ERROR(st)) {
    storage::DestroyVolume(v);
    return nullptr;
  }
  gVolumes.push_back(std::move(e));
  return gVolumes.back()->handle;
}

EFI_HANDLE AddDisk(const std::string& imageFile, bool readOnly) {
  DiskOptions o;
  o.readOnly = readOnly;
  return AddDisk(imageFile, o);
}

EFI_HANDLE AddDisk(const std::string& imageFile, const DiskOptions& options) {
  if (!Booted()) return nullptr;
  Disk* d = storage::CreateDisk(imageFile, options);
  if (!d) return nullptr;
  auto e = std::make_unique<DiskEntry>();
  e->disk = d;
  PathBuilder base = PciPath(kSataController, kSataFunction);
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

size_t ShutdownStorage() {
  BenchCalls bench;  // taking the devices away is the bench's business, even after ExitBootServices
  size_t leaked = 0;
  for (size_t i = 0; i < gVolumes.size(); ++i) {
    auto& v = gVolumes[i];
    if (Booted())
      BootServices()->UninstallMultipleProtocolInterfaces(v->handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, v->path.data(),
                                                          &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                          storage::FileSystemOf(v->volume), nullptr);
    size_t n = storage::DestroyVolume(v->volume);
    if (n) fprintf(stderr, "storage: volume %zu: %zu file handle(s) left open\n", i, n);
    leaked += n;
  }
  gVolumes.clear();
  for (auto& d : gDisks) {
    if (Booted()) {
      for (auto& p : d->partitions) UninstallDisk(p.get());
      UninstallDisk(d.get());
    }
    storage::DestroyDisk(d->disk);
  }
  gDisks.clear();
  return leaked;
}

size_t OpenFileHandles(EFI_HANDLE volume) {
  VolumeEntry* v = FindVolume(volume);
  return v ? storage::OpenHandleCount(v->volume) : 0;
}

void SetListingOrder(EFI_HANDLE volume, const char16_t* dir, ListingOrder order) {
  if (VolumeEntry* v = FindVolume(volume)) storage::SetOrder(v->volume, dir, order);
}

void InjectFileFault(EFI_HANDLE volume, FileOp op, EFI_STATUS status, uint64_t partialBytes) {
  if (VolumeEntry* v = FindVolume(volume)) storage::InjectFault(v->volume, op, status, partialBytes);
}

void ChangeMedia(EFI_HANDLE disk) {
  if (DiskEntry* d = FindDisk(disk)) {
    storage::ChangeMedium(d->disk);
    Reinstall(d);
  }
}

void SetMediaPresent(EFI_HANDLE disk, bool present) {
  if (DiskEntry* d = FindDisk(disk)) {
    storage::SetPresent(d->disk, present);
    Reinstall(d);
  }
}

}  // namespace emu
