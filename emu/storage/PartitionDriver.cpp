// The bench's partition driver: GPT and MBR partitions of Block I/O devices that appear while
// the machine runs (RAM disks, downloads) become children with their own hard-drive node.
#include <cstring>
#include <memory>
#include <vector>

#include "emu/core/Machine.h"
#include "emu/storage/Fat.h"
#include "emu/storage/internal/PartitionTable.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/DevicePathNodes.h"
#include "uefi/Protocol/DriverBinding.h"

namespace emu {
namespace {

using storage::PartitionRecord;
using storage::ReadPartitionTable;

// One partition's handle and what is installed on it. The firmware keeps raw pointers to blockIo
// and path, and blockIo points at media, so a Child lives on the heap, stays put while gChildren
// grows, and must not have its path resized once installed.
struct Child {
  EFI_BLOCK_IO_PROTOCOL blockIo;  // first: This finds the child
  EFI_BLOCK_IO_MEDIA media{};
  EFI_BLOCK_IO_PROTOCOL* parent = nullptr;
  EFI_HANDLE controller = nullptr;
  EFI_HANDLE handle = nullptr;
  UINT64 start = 0;
  std::vector<uint8_t> path;
};

EFI_DRIVER_BINDING_PROTOCOL gBinding;
std::vector<std::unique_ptr<Child>> gChildren;

// Matches by address instead of casting, so a pointer that belongs to no current child gives null
// and the services answer EFI_INVALID_PARAMETER.
Child* ChildOf(EFI_BLOCK_IO_PROTOCOL* p) {
  for (auto& c : gChildren)
    if (&c->blockIo == p) return c.get();
  return nullptr;
}

EFI_STATUS EFIAPI Reset(EFI_BLOCK_IO_PROTOCOL* This, BOOLEAN) {
  EnterService("BlockIo.Reset", TPL_CALLBACK);
  return ChildOf(This) != nullptr ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

// The range check of the partition, then the parent's own checks.
EFI_STATUS Range(Child* c, UINT32 mediaId, EFI_LBA lba, UINTN size, UINT64* parentLba) {
  if (mediaId != c->media.MediaId) return EFI_MEDIA_CHANGED;
  // BlockSize is not zero here: TableOf gives no partitions for a device with block size 0, so no
  // child is made with one.
  if (size % c->media.BlockSize != 0) return EFI_BAD_BUFFER_SIZE;
  UINT64 blocks = size / c->media.BlockSize;
  // LastBlock is inclusive. With LastBlock 99, a transfer at lba 98 may cover 100 - 98 = 2 blocks
  // and a third is refused. Testing lba first keeps the subtraction from wrapping.
  if (lba > c->media.LastBlock || blocks > c->media.LastBlock + 1 - lba) return EFI_INVALID_PARAMETER;
  *parentLba = c->start + lba;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Read(EFI_BLOCK_IO_PROTOCOL* This, UINT32 mediaId, EFI_LBA lba, UINTN size, VOID* buffer) {
  EnterService("BlockIo.ReadBlocks", TPL_CALLBACK);
  Child* c = ChildOf(This);
  if (c == nullptr) return EFI_INVALID_PARAMETER;
  UINT64 at = 0;
  EFI_STATUS s = Range(c, mediaId, lba, size, &at);
  if (s != EFI_SUCCESS) return s;
  // The parent counts blocks from the start of the device: a child that starts at 2048 sends its
  // block 5 on as 2053.
  return c->parent->ReadBlocks(c->parent, c->parent->Media->MediaId, at, size, buffer);
}

EFI_STATUS EFIAPI Write(EFI_BLOCK_IO_PROTOCOL* This, UINT32 mediaId, EFI_LBA lba, UINTN size, const VOID* buffer) {
  EnterService("BlockIo.WriteBlocks", TPL_CALLBACK);
  Child* c = ChildOf(This);
  if (c == nullptr) return EFI_INVALID_PARAMETER;
  UINT64 at = 0;
  EFI_STATUS s = Range(c, mediaId, lba, size, &at);
  if (s != EFI_SUCCESS) return s;
  return c->parent->WriteBlocks(c->parent, c->parent->Media->MediaId, at, size, buffer);
}

EFI_STATUS EFIAPI Flush(EFI_BLOCK_IO_PROTOCOL* This) {
  EnterService("BlockIo.FlushBlocks", TPL_CALLBACK);
  Child* c = ChildOf(This);
  return c != nullptr ? c->parent->FlushBlocks(c->parent) : EFI_INVALID_PARAMETER;
}

// An empty result means "nothing to bind to". The LogicalPartition test keeps the driver off the
// children it makes itself, since Start sets that flag on them.
std::vector<PartitionRecord> TableOf(EFI_BLOCK_IO_PROTOCOL* b) {
  if (b->Media == nullptr || !b->Media->MediaPresent || b->Media->LogicalPartition || b->Media->BlockSize == 0)
    return {};
  auto read = [b](UINT64 lba, UINT64 count, void* buffer) {
    return b->ReadBlocks(b, b->Media->MediaId, lba, count * b->Media->BlockSize, buffer) == EFI_SUCCESS;
  };
  return ReadPartitionTable(read, b->Media->BlockSize, b->Media->LastBlock);
}

// Answers by reading the table for real. The BY_DRIVER open fails when a driver already holds the
// device, and that status goes back unchanged; the close afterwards leaves the device free for
// Start to open in the same way.
EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL*) {
  EFI_BOOT_SERVICES* bs = BootServices();
  VOID* path = nullptr;
  if (bs->OpenProtocol(c, &EFI_DEVICE_PATH_PROTOCOL_GUID, &path, This->DriverBindingHandle, c,
                       EFI_OPEN_PROTOCOL_GET_PROTOCOL) != EFI_SUCCESS)
    return EFI_UNSUPPORTED;
  VOID* iface = nullptr;
  EFI_STATUS s = bs->OpenProtocol(c, &EFI_BLOCK_IO_PROTOCOL_GUID, &iface, This->DriverBindingHandle, c,
                                  EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (s != EFI_SUCCESS) return s;
  bool partitioned = !TableOf(static_cast<EFI_BLOCK_IO_PROTOCOL*>(iface)).empty();
  bs->CloseProtocol(c, &EFI_BLOCK_IO_PROTOCOL_GUID, This->DriverBindingHandle, c);
  return partitioned ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

// On success the BY_DRIVER open of the parent is kept, because the children read through it; Stop
// closes it when called with no children.
EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL*) {
  EFI_BOOT_SERVICES* bs = BootServices();
  VOID* pathIface = nullptr;
  if (bs->OpenProtocol(c, &EFI_DEVICE_PATH_PROTOCOL_GUID, &pathIface, This->DriverBindingHandle, c,
                       EFI_OPEN_PROTOCOL_GET_PROTOCOL) != EFI_SUCCESS)
    return EFI_UNSUPPORTED;
  VOID* iface = nullptr;
  EFI_STATUS s = bs->OpenProtocol(c, &EFI_BLOCK_IO_PROTOCOL_GUID, &iface, This->DriverBindingHandle, c,
                                  EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (s != EFI_SUCCESS) return s;
  auto* parent = static_cast<EFI_BLOCK_IO_PROTOCOL*>(iface);
  std::vector<PartitionRecord> table = TableOf(parent);
  const auto* parentPath = static_cast<const uint8_t*>(pathIface);
  // Adds up the nodes before the end node, so that the hard-drive node can take the end node's
  // place. A 12-byte ACPI, a 6-byte PCI and a 10-byte SATA node give 28.
  size_t parentSize = 0;
  for (const auto* n = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(pathIface); n->Type != END_DEVICE_PATH_TYPE;
       n = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const uint8_t*>(n) +
                                                            DevicePathNodeLength(n)))
    parentSize += DevicePathNodeLength(n);
  for (const PartitionRecord& r : table) {
    auto child = std::make_unique<Child>();
    child->parent = parent;
    child->controller = c;
    child->start = r.start;
    child->media = *parent->Media;
    child->media.LogicalPartition = TRUE;
    // The table reader gives no empty partition, so this cannot wrap.
    child->media.LastBlock = r.blocks - 1;
    child->blockIo = {EFI_BLOCK_IO_PROTOCOL_REVISION, &child->media, Reset, Read, Write, Flush};
    HARDDRIVE_DEVICE_PATH hd = {};
    hd.Header = {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, {sizeof(hd), 0}};
    hd.PartitionNumber = r.number;
    hd.PartitionStart = r.start;
    hd.PartitionSize = r.blocks;
    std::memcpy(hd.Signature, r.signature, sizeof(hd.Signature));
    hd.MBRType = r.mbrType;
    hd.SignatureType = r.signatureType;
    child->path.assign(parentPath, parentPath + parentSize);
    const auto* hdBytes = reinterpret_cast<const uint8_t*>(&hd);
    child->path.insert(child->path.end(), hdBytes, hdBytes + sizeof(hd));
    // The end node: type 0x7F, subtype 0xFF, then the length 4 with its low byte first.
    child->path.insert(child->path.end(), {0x7F, 0xFF, 4, 0});
    // The null handle asks the firmware for a new one. If the install fails, this child is freed
    // and the remaining partitions still get their turn.
    if (bs->InstallMultipleProtocolInterfaces(&child->handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, child->path.data(),
                                              &EFI_BLOCK_IO_PROTOCOL_GUID, &child->blockIo, nullptr) != EFI_SUCCESS)
      continue;
    // Records the child as a user of the parent's Block I/O, which is how DisconnectController
    // finds the children to hand to Stop.
    bs->OpenProtocol(c, &EFI_BLOCK_IO_PROTOCOL_GUID, &iface, This->DriverBindingHandle, child->handle,
                     EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    gChildren.push_back(std::move(child));
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE c, UINTN count, EFI_HANDLE* children) {
  EFI_BOOT_SERVICES* bs = BootServices();
  // The call with no children comes last and gives up the open that Start kept.
  if (count == 0) return bs->CloseProtocol(c, &EFI_BLOCK_IO_PROTOCOL_GUID, This->DriverBindingHandle, c);
  EFI_STATUS result = EFI_SUCCESS;
  for (UINTN i = 0; i < count; ++i) {
    for (auto it = gChildren.begin(); it != gChildren.end(); ++it) {
      if ((*it)->handle != children[i]) continue;
      // The child's open on the parent goes first. If the uninstall then fails, the open is put
      // back so that the child stays tied to its parent, and the loop carries on with the other
      // handles.
      bs->CloseProtocol(c, &EFI_BLOCK_IO_PROTOCOL_GUID, This->DriverBindingHandle, (*it)->handle);
      if (bs->UninstallMultipleProtocolInterfaces((*it)->handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, (*it)->path.data(),
                                                  &EFI_BLOCK_IO_PROTOCOL_GUID, &(*it)->blockIo,
                                                  nullptr) != EFI_SUCCESS) {
        VOID* iface = nullptr;
        bs->OpenProtocol(c, &EFI_BLOCK_IO_PROTOCOL_GUID, &iface, This->DriverBindingHandle, (*it)->handle,
                         EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
        result = EFI_DEVICE_ERROR;
        break;
      }
      // Frees the path and the interface, so it must follow the uninstall. The erase invalidates
      // the iterator, hence the break.
      gChildren.erase(it);
      break;
    }
  }
  return result;
}

}  // namespace

void InstallPartitionDriver() {
  BenchCalls bench;
  gChildren.clear();
  gBinding = {Supported, Start, Stop, 0x10, nullptr, nullptr};
  EFI_HANDLE h = nullptr;
  BootServices()->InstallProtocolInterface(&h, &EFI_DRIVER_BINDING_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &gBinding);
  // The handle is known only after the install; with no loaded image behind the driver, it serves
  // as the image handle too.
  gBinding.ImageHandle = gBinding.DriverBindingHandle = h;
}

}  // namespace emu
