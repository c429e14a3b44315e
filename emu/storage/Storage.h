// The bench's volumes and disks: a host directory served as a file system, an image file
// served as a block device. Each gets a device handle with a realistic device path
// (see emu/storage/README.md for the paths and the rules a volume keeps).
#pragma once

#include <cstdint>
#include <string>

#include "uefi/Base.h"

namespace emu {

// Order in which a directory lists its entries ("." and ".." always come first).
enum class ListingOrder {
  ByName,          // case-insensitive name order (the default: stable across hosts)
  ByNameReversed,  // the reverse of ByName
  Host,            // whatever order the host directory returns
};

struct VolumeOptions {
  bool readOnly = false;
  std::u16string label = u"VOLUME";  // empty: a volume without a label
  uint64_t capacity = 64ull << 20;   // bytes; writes past it give EFI_VOLUME_FULL
  ListingOrder order = ListingOrder::ByName;
  // The host's change notices keep the volume's name indexes current; without them (or when
  // the host gives none) each directory's times tell when it changed behind the volume.
  bool hostNotices = true;
  // The stick's mass-storage interface subclass, served through EFI_USB_IO_PROTOCOL on its USB
  // node: 6 SCSI (a disk), 2 MMC-5 (a CD-ROM drive), 4 UFI or 5 SFF-8070i (a floppy drive).
  uint8_t usbSubclass = 6;
  // String descriptors the stick answers in language 0x0409 (an empty one has no index). With
  // any of them the stick is modelled as a USB stack and partition driver leave one: Block I/O
  // of the whole removable medium beside the stick's USB I/O, and Block I/O of a partition
  // beside the volume's file system (README.md).
  std::u16string usbManufacturer, usbProduct, usbSerial;
};

struct DiskOptions {
  bool readOnly = false;
  bool removable = false;
  uint32_t ioAlign = 4;  // buffer alignment Block I/O insists on
};

// Call after Boot. Volumes and disks are numbered in the order they are added. nullptr when the
// host directory or image cannot be opened (or the image is not a whole number of blocks).
EFI_HANDLE AddVolume(const std::string& hostDir, const VolumeOptions& options = {});
EFI_HANDLE AddDisk(const std::string& imageFile, bool readOnly = false);
EFI_HANDLE AddDisk(const std::string& imageFile, const DiskOptions& options);

// Call before the machine shuts down: closes what images left open, forgets every volume and
// disk and returns the number of file handles that were still open (each one also reported on
// stderr).
size_t ShutdownStorage();

// ---- Test hooks; `volume` and `disk` are the handles returned above ----

// File handles open on the volume (the root handles from OpenVolume included).
size_t OpenFileHandles(EFI_HANDLE volume);
// Host directory entries the volume has read so far (listings, name indexes, the used-space
// count): the work a command does on the volume, counted so tests can check how it grows.
uint64_t HostEntriesRead(EFI_HANDLE volume);

// Listing order of one directory ("\\dir\\sub", case-insensitive; "" or "\\" is the root), or
// of every directory without its own order when dir is nullptr.
void SetListingOrder(EFI_HANDLE volume, const char16_t* dir, ListingOrder order);

// Faults the volume injects. Each plan applies to the next call of its kind, once.
enum class FileOp { Open, Read, Write, Delete, Flush, SetInfo };
// Open/Read/Flush/SetInfo fail with `status`; Delete closes the handle and gives
// EFI_WARN_DELETE_FAILURE without deleting; Write stores only the first `partialBytes` bytes,
// reports them in BufferSize and returns `status`.
void InjectFileFault(EFI_HANDLE volume, FileOp op, EFI_STATUS status, uint64_t partialBytes = 0);

// Media events on a disk: a new medium (MediaId moves on, so callers holding the old id get
// EFI_MEDIA_CHANGED), or the medium taken out / put back.
void ChangeMedia(EFI_HANDLE disk);
void SetMediaPresent(EFI_HANDLE disk, bool present);

}  // namespace emu
