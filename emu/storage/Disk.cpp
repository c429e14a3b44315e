// Block devices over image files. A disk and its partitions share one medium, so a media
// change or removal is seen through every Block I/O instance of it at once.
#include "emu/storage/internal/Disk.h"
#include "emu/core/Machine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace emu::storage {
namespace {

// State of one image file, shared by the whole disk and its partitions; the last Disk to go closes
// the descriptor. The pointers in views do not own, so a Disk must leave that list before it is
// deleted.
struct Medium {
  int fd = -1;
  UINT64 blocks = 0;
  UINT32 mediaId = 1;
  bool present = true;
  bool readOnly = false;
  std::vector<Disk*> views;
  ~Medium() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

class Disk {
 public:
  // proto must stay the first member: FromBlock casts the protocol pointer a caller passes back to
  // this object to reach self. DiskObject keeps the same rule for FromDisk.
  struct BlockObject {
    EFI_BLOCK_IO_PROTOCOL proto;
    Disk* self;
  };
  struct DiskObject {
    EFI_DISK_IO_PROTOCOL proto;
    Disk* self;
  };
  BlockObject block{};
  DiskObject disk{};
  EFI_BLOCK_IO_MEDIA media{};
  std::shared_ptr<Medium> medium;
  UINT64 first = 0;  // first block of this view on the medium
  std::vector<Disk*> children;
  Disk* parent = nullptr;

  UINT64 Bytes() const { return (media.LastBlock + 1) * kDiskBlockSize; }

  // Common checks of both protocols, in the order the standard lists them.
  EFI_STATUS CheckMedium(UINT32 mediaId, bool write) const {
    // Absence is tested before the id, so a caller with an outdated id still learns that there is
    // no medium.
    if (!medium->present) return EFI_NO_MEDIA;
    if (mediaId != medium->mediaId) return EFI_MEDIA_CHANGED;
    if (write && medium->readOnly) return EFI_WRITE_PROTECTED;
    return EFI_SUCCESS;
  }

  // Offset counts from the start of this view, and the caller has checked the range. In a
  // partition with first = 100 and 512-byte blocks, offset 1024 becomes byte 52224, which is block
  // 102. The loop is needed because pread and pwrite may move fewer bytes than asked.
  EFI_STATUS Transfer(UINT64 offset, UINTN size, void* buffer, bool write) const {
    UINT64 at = first * kDiskBlockSize + offset;
    for (UINTN done = 0; done < size;) {
      auto* p = static_cast<UINT8*>(buffer) + done;
      ssize_t n = write ? pwrite(medium->fd, p, size - done, off_t(at + done)) : pread(medium->fd, p, size - done, off_t(at + done));
      if (n < 0 && errno == EINTR) continue;
      // Zero bytes from pread means the end of the file; without this exit the loop would never
      // finish.
      if (n <= 0) return EFI_DEVICE_ERROR;
      done += UINTN(n);
    }
    return EFI_SUCCESS;
  }
};

namespace {

// Callers read the id and presence through the protocol's Media pointer, while CheckMedium
// compares with the Medium itself. Every change to the Medium must therefore be followed by this
// copy, or callers would keep passing an id that is refused.
void Sync(Medium* m) {
  for (Disk* d : m->views) {
    d->media.MediaId = m->mediaId;
    d->media.MediaPresent = m->present;
  }
}

Disk* FromBlock(EFI_BLOCK_IO_PROTOCOL* This) { return This ? reinterpret_cast<Disk::BlockObject*>(This)->self : nullptr; }
Disk* FromDisk(EFI_DISK_IO_PROTOCOL* This) { return This ? reinterpret_cast<Disk::DiskObject*>(This)->self : nullptr; }

EFI_STATUS Blocks(Disk* d, UINT32 mediaId, EFI_LBA lba, UINTN size, const void* buffer, bool write) {
  if (!d) return EFI_INVALID_PARAMETER;
  EFI_STATUS st = d->CheckMedium(mediaId, write);
  // The medium's state comes before the size, so even a request for zero bytes fails when no
  // medium is present.
  if (EFI_ERROR(st)) return st;
  if (size == 0) return EFI_SUCCESS;
  if (size % kDiskBlockSize) return EFI_BAD_BUFFER_SIZE;
  if (!buffer) return EFI_INVALID_PARAMETER;
  UINT64 count = size / kDiskBlockSize;
  // Comparing with the blocks that are left avoids the overflow of lba + count. With LastBlock
  // 2047, lba 2047 leaves one block, so a count of 2 is refused.
  if (lba > d->media.LastBlock || count > d->media.LastBlock - lba + 1) return EFI_INVALID_PARAMETER;
  if (d->media.IoAlign > 1 && reinterpret_cast<uintptr_t>(buffer) % d->media.IoAlign) return EFI_INVALID_PARAMETER;
  return d->Transfer(lba * kDiskBlockSize, size, const_cast<void*>(buffer), write);
}

EFI_STATUS EFIAPI Reset(EFI_BLOCK_IO_PROTOCOL* This, BOOLEAN) {
  EnterService("BlockIo.Reset", TPL_CALLBACK);
  return FromBlock(This) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI ReadBlocks(EFI_BLOCK_IO_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, VOID* Buffer) {
  EnterService("BlockIo.ReadBlocks", TPL_CALLBACK);
  return Blocks(FromBlock(This), MediaId, Lba, BufferSize, Buffer, false);
}

EFI_STATUS EFIAPI WriteBlocks(EFI_BLOCK_IO_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                              const VOID* Buffer) {
  EnterService("BlockIo.WriteBlocks", TPL_CALLBACK);
  return Blocks(FromBlock(This), MediaId, Lba, BufferSize, Buffer, true);
}

EFI_STATUS EFIAPI FlushBlocks(EFI_BLOCK_IO_PROTOCOL* This) {
  EnterService("BlockIo.FlushBlocks", TPL_CALLBACK);
  Disk* d = FromBlock(This);
  if (!d) return EFI_INVALID_PARAMETER;
  if (!d->medium->present) return EFI_NO_MEDIA;
  // Nothing can have been written through a read-only medium, so there is nothing to flush.
  if (d->medium->readOnly) return EFI_SUCCESS;
  return fsync(d->medium->fd) == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS Bytes(Disk* d, UINT32 mediaId, UINT64 offset, UINTN size, const void* buffer, bool write) {
  if (!d) return EFI_INVALID_PARAMETER;
  EFI_STATUS st = d->CheckMedium(mediaId, write);
  if (EFI_ERROR(st)) return st;
  if (size == 0) return EFI_SUCCESS;
  // An offset equal to Bytes() passes the second test but leaves zero bytes, so the third refuses
  // it.
  if (!buffer || offset > d->Bytes() || size > d->Bytes() - offset) return EFI_INVALID_PARAMETER;
  return d->Transfer(offset, size, const_cast<void*>(buffer), write);
}

EFI_STATUS EFIAPI ReadDisk(EFI_DISK_IO_PROTOCOL* This, UINT32 MediaId, UINT64 Offset, UINTN BufferSize, VOID* Buffer) {
  EnterService("DiskIo.ReadDisk", TPL_CALLBACK);
  return Bytes(FromDisk(This), MediaId, Offset, BufferSize, Buffer, false);
}

EFI_STATUS EFIAPI WriteDisk(EFI_DISK_IO_PROTOCOL* This, UINT32 MediaId, UINT64 Offset, UINTN BufferSize,
                            const VOID* Buffer) {
  EnterService("DiskIo.WriteDisk", TPL_CALLBACK);
  return Bytes(FromDisk(This), MediaId, Offset, BufferSize, Buffer, true);
}

// Blocks must not be zero, since LastBlock would wrap; both callers check that first. The protocol
// tables point into the new object, so it must stay at its address until DestroyDisk.
Disk* NewView(std::shared_ptr<Medium> m, UINT64 first, UINT64 blocks, UINT32 ioAlign, bool removable, bool logical) {
  auto* d = new Disk;
  d->block.self = d;
  d->block.proto = {EFI_BLOCK_IO_PROTOCOL_REVISION3, &d->media, Reset, ReadBlocks, WriteBlocks, FlushBlocks};
  d->disk.self = d;
  d->disk.proto = {EFI_DISK_IO_PROTOCOL_REVISION, ReadDisk, WriteDisk};
  d->media.RemovableMedia = removable;
  d->media.LogicalPartition = logical;
  d->media.ReadOnly = m->readOnly;
  d->media.WriteCaching = FALSE;
  d->media.BlockSize = kDiskBlockSize;
  d->media.IoAlign = ioAlign;
  d->media.LastBlock = blocks - 1;
  d->media.LowestAlignedLba = 0;
  // The standard has partitions report zero here: the geometry belongs to the whole disk.
  d->media.LogicalBlocksPerPhysicalBlock = logical ? 0 : 1;
  d->media.OptimalTransferLengthGranularity = 0;
  d->first = first;
  d->medium = std::move(m);
  d->medium->views.push_back(d);
  // Gives the new view the current id and presence, which may already have changed when a
  // partition is added late.
  Sync(d->medium.get());
  return d;
}

}  // namespace

Disk* CreateDisk(const std::string& imageFile, const DiskOptions& options) {
  int fd = open(imageFile.c_str(), (options.readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto m = std::make_shared<Medium>();
  // From here the Medium owns the descriptor, so the early returns below close it.
  m->fd = fd;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 || st.st_size % kDiskBlockSize) return nullptr;
  m->blocks = UINT64(st.st_size) / kDiskBlockSize;
  m->readOnly = options.readOnly;
  // IoAlign must be 0 or a power of two.
  UINT32 align = options.ioAlign;
  // 4 & 3 is 0 and passes, 6 & 5 is 4 and fails; zero passes as well.
  if (align & (align - 1)) return nullptr;
  // Read before the call, because std::move(m) may empty m before the other arguments are
  // evaluated.
  UINT64 blocks = m->blocks;
  return NewView(std::move(m), 0, blocks, align, options.removable, false);
}

// Start is relative to the parent, so a partition inside a partition adds both offsets.
Disk* CreatePartition(Disk* parent, UINT64 start, UINT64 blocks) {
  if (blocks == 0 || start > parent->media.LastBlock || blocks > parent->media.LastBlock - start + 1) return nullptr;
  Disk* d = NewView(parent->medium, parent->first + start, blocks, parent->media.IoAlign, parent->media.RemovableMedia, true);
  d->parent = parent;
  parent->children.push_back(d);
  return d;
}

// Each recursive call takes the child out of d->children, which is what ends the loop.
void DestroyDisk(Disk* d) {
  while (!d->children.empty()) DestroyDisk(d->children.back());
  if (d->parent) {
    auto& c = d->parent->children;
    c.erase(std::remove(c.begin(), c.end(), d), c.end());
  }
  auto& v = d->medium->views;
  // Sync walks this list, so the view has to be gone from it before the delete.
  v.erase(std::remove(v.begin(), v.end(), d), v.end());
  delete d;
}

EFI_BLOCK_IO_PROTOCOL* BlockIoOf(Disk* d) { return &d->block.proto; }
EFI_DISK_IO_PROTOCOL* DiskIoOf(Disk* d) { return &d->disk.proto; }

// The image stays the same; only the id moves on, so requests with the old id get
// EFI_MEDIA_CHANGED.
void ChangeMedium(Disk* d) {
  ++d->medium->mediaId;
  Sync(d->medium.get());
}

void SetPresent(Disk* d, bool present) {
  Medium* m = d->medium.get();
  if (present && !m->present) ++m->mediaId;  // what goes back in is a new medium
  m->present = present;
  Sync(m);
}

}  // namespace emu::storage
