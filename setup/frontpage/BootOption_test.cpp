// Boot-path expansion and booting a load option on the bench: volumes with real PE images,
// partition and USB doubles, scripted load-file drivers and a RAM-disk service.
#include "setup/frontpage/BootOption.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emu/bootmgr/BootBench.h"
#include "emu/console/Console.h"
#include "emu/fv/FirmwareVolume.h"
#include "emu/hii/Hii.h"
#include "emu/netboot/NetworkBoot.h"
#include "emu/netboot/testing/HttpServer.h"
#include "emu/bootmgr/BootDevices.h"
#include "emu/core/Machine.h"
#include "emu/platform/Platform.h"
#include "emu/runtime/Runtime.h"
#include "emu/storage/Fat.h"
#include "emu/storage/Storage.h"
#include "setup/frontpage/BootDiscovery.h"
#include "setup/frontpage/BootPaths.h"
#include "setup/frontpage/LoadOptions.h"
#include "support/uefi/UefiLib.h"
#include "tools/fv/FvBuilder.h"
#include "tools/fv/ImageConvert.h"
#include "tools/pe/testing/FirmwareImages.h"
#include "tools/pe/testing/PeBuilder.h"
#include "uefi/Guid/HobList.h"
#include "uefi/Pi/Hob.h"
#include "uefi/Pi/PeiServices.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/DevicePathNodes.h"
#include "uefi/Protocol/LoadFile.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/LogoState.h"
#include "uefi/Protocol/RamDisk.h"
#include "uefi/Protocol/SimpleFileSystem.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// ---- Device paths ----

Bytes Node(uint8_t type, uint8_t subType, const Bytes& body) {
  // Builds one node: the type, the subtype, a 16-bit little-endian length that counts the four
  // header bytes, then the body. Pci's two-byte body, for example, gives the length bytes 6, 0.
  Bytes n = {type, subType, static_cast<uint8_t>(body.size() + 4), static_cast<uint8_t>((body.size() + 4) >> 8)};
  n.insert(n.end(), body.begin(), body.end());
  return n;
}
// Gives the low bytes of v, least significant first, as device paths and HOBs store numbers:
// Le(2048, 4) is 00 08 00 00. At most eight bytes can be taken, since the shift must stay below 64
// bits.
Bytes Le(uint64_t v, size_t size) {
  Bytes b;
  for (size_t i = 0; i < size; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
// The end node of a whole path. It is four bytes long, which is why helpers and tests cut end() -
// 4 to append further nodes to a finished path.
const Bytes kEnd = {0x7F, 0xFF, 4, 0};
// The ACPI node the made-up device paths start from; the file-name test at the end expects its
// text to be PciRoot(0x0).
const Bytes kRoot = Node(2, 1, Cat({Le(0x0A0341D0, 4), Le(0, 4)}));
// The body of a PCI node is the function, then the device, so this is function 0 of the given
// device.
Bytes Pci(uint8_t device) { return Node(1, 1, {0, device}); }
// The port, then 0xFFFF for a disk attached without a port multiplier, then logical unit 0.
Bytes Sata(uint16_t port) { return Node(3, 18, Cat({Le(port, 2), Le(0xFFFF, 2), Le(0, 2)})); }
Bytes Usb(uint8_t port) { return Node(3, 5, {port, 0}); }
// The address field is 32 bytes wide whatever the hardware: six address bytes, 26 bytes of
// padding, then the interface type, 1 for Ethernet.
Bytes Mac() { return Node(3, 11, Cat({Bytes{0x52, 0x54, 0, 0x12, 0x34, 0x56}, Bytes(26, 0), Bytes{1}})); }
// A node without URI text. Alone in a path it is the short form that the network tests expand to
// the load-file devices present.
Bytes Uri() { return Node(3, 24, {}); }
// A GPT partition node: number, first block 2048, 4096 blocks, a 16-byte signature, then partition
// format 2 and signature type 2. Partitions in the tests differ in the first byte of the
// signature. The length counts the header, so a smaller one makes a truncated node.
Bytes Hd(uint32_t number, uint8_t signatureByte, size_t length = 42) {
  Bytes body = Cat({Le(number, 4), Le(2048, 8), Le(4096, 8)});
  Bytes signature(16, 0);
  signature[0] = signatureByte;
  body = Cat({body, signature, Bytes{2, 2}});
  // The fields take 4 + 8 + 8 + 16 + 2 = 38 bytes, which with the header is the default 42. A
  // length of 30 leaves 26 body bytes and cuts the signature after its sixth byte.
  body.resize(length - 4);
  return Node(4, 1, body);
}
Bytes File(const std::u16string& name) {
  Bytes body;
  for (char16_t c : name) {
    body.push_back(static_cast<uint8_t>(c));
    body.push_back(static_cast<uint8_t>(c >> 8));
  }
  // The name ends in a 16-bit NUL that belongs to the node, so File(u"x") is eight bytes long:
  // header, one character, terminator.
  body.insert(body.end(), {0, 0});
  return Node(4, 4, body);
}
Bytes Path(std::initializer_list<Bytes> nodes) { return Cat({Cat(nodes), kEnd}); }
// Joins whole paths into one multi-instance path, the layout of the partition cache variable.
// Every input must end in a single four-byte end node.
Bytes Instances(const std::vector<Bytes>& paths) {
  Bytes all;
  for (size_t i = 0; i < paths.size(); ++i) {
    all.insert(all.end(), paths[i].begin(), paths[i].end() - 4);
    // Subtype 0x01 ends one instance and says another follows; 0xFF ends the whole path. Two paths
    // thus get 0x01 after the first and 0xFF after the second.
    Bytes end = {0x7F, static_cast<uint8_t>(i + 1 < paths.size() ? 0x01 : 0xFF), 4, 0};
    all.insert(all.end(), end.begin(), end.end());
  }
  return all;
}
// A borrowed view of the bytes. A temporary vector lives until the end of the full expression, so
// Dp(Path(...)) can be passed straight into a call, but its pointer must not be kept in a
// variable.
const auto* Dp(const Bytes& b) { return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(b.data()); }
// Takes over a pool path: copies it for comparison and frees it, so that results can be checked in
// one line without upsetting the leak check in TearDown. NULL, meaning no candidate, becomes an
// empty vector.
Bytes Owned(EFI_DEVICE_PATH_PROTOCOL* p) {
  if (p == nullptr) return {};
  auto* b = reinterpret_cast<const uint8_t*>(p);
  Bytes out(b, b + DevicePathSize(p));
  PoolFree(p);
  return out;
}
// Copies the path without freeing it, because it is the interface installed on the handle. The
// handle must carry a device path.
Bytes PathOf(EFI_HANDLE h) {
  EFI_DEVICE_PATH_PROTOCOL* p = HandleDevicePath(h);
  auto* b = reinterpret_cast<const uint8_t*>(p);
  return Bytes(b, b + DevicePathSize(p));
}
// The candidate expected for a device that is named without a file: the device's path with the
// default boot file as its last node.
Bytes WithDefaultFile(const Bytes& device) {
  return Cat({Bytes(device.begin(), device.end() - 4), File(DefaultBootFileName), kEnd});
}

// ---- Images ----

Bytes Application() { return pe::testing::MinimalImage().Build(); }
// Varies the two header fields that the boot check tells images apart by; the rest stays the
// minimal image.
Bytes ImageWith(uint16_t machine, uint16_t subsystem) {
  pe::testing::PeBuilder b = pe::testing::MinimalImage();
  b.machine = machine;
  b.subsystem = subsystem;
  return b.Build();
}
// What the minimal image returns when it runs. A boot that ends with this status proves that the
// image was really started, which a plain success would not.
constexpr EFI_STATUS kImageStatus = static_cast<EFI_STATUS>(pe::testing::kMinimalValue);

// Declared early because the download tests need it; the definition stands with the start-up spies
// further down.
Bytes ApplicationReturning(EFI_STATUS status);

// ---- A RAM-disk service: children with Block I/O over memory and the RAM-disk node ----

struct RamDisk {
  // NULL until Register installs the first protocols, which makes the boot services create a new
  // handle.
  EFI_HANDLE handle = nullptr;
  // The installed device-path interface points into this vector, so it must not change while the
  // disk is registered.
  Bytes path;
  EFI_BLOCK_IO_MEDIA media{};
  // Its address identifies the disk: DiskRead gets this pointer back as This and searches for it.
  EFI_BLOCK_IO_PROTOCOL blockIo{};
  // Address of the memory behind the disk. The memory belongs to whoever registered it and has to
  // outlive the registration.
  uint64_t base = 0;
  // Borrowed from a volume, and kept so that Unregister can name the same interface when
  // uninstalling it.
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* fileSystem = nullptr;
};
// Held through pointers because the installed interfaces point into the records: growing the
// vector moves the pointers and leaves the records where they are.
std::vector<std::unique_ptr<RamDisk>> gRamDisks;
// The path of each disk taken away through Unregister, so that tests can count the releases made
// by the code under test.
std::vector<Bytes> gUnregistered;
// What the next disk's file system is (it serves a volume's), none when NULL.
EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* gRamDiskFileSystem = nullptr;

// Reads from the memory of the disk whose blockIo is This; an interface that belongs to no
// registered disk gets EFI_INVALID_PARAMETER.
EFI_STATUS EFIAPI DiskRead(EFI_BLOCK_IO_PROTOCOL* This, UINT32, EFI_LBA lba, UINTN size, VOID* buffer) {
  for (auto& d : gRamDisks)
    if (&d->blockIo == This) {
      // Blocks are 512 bytes, as the media record says, so block 2 is read from base + 1024.
      std::memcpy(buffer, reinterpret_cast<const void*>(d->base + lba * 512), size);
      return EFI_SUCCESS;
    }
  return EFI_INVALID_PARAMETER;
}

// Makes a disk over memory the caller keeps: a new handle gets the parent's path extended by a
// RAM-disk node, Block I/O, and a file system if one is set. The caller's disk type is ignored.
EFI_STATUS EFIAPI Register(UINT64 base, UINT64 size, const EFI_GUID*, const EFI_DEVICE_PATH_PROTOCOL* parent,
                           EFI_DEVICE_PATH_PROTOCOL** out) {
  auto d = std::make_unique<RamDisk>();
  d->base = base;
  Bytes parentPath(reinterpret_cast<const uint8_t*>(parent), reinterpret_cast<const uint8_t*>(parent) + DevicePathSize(parent));
  // The node holds the first and the last address, the last one inclusive: 0x2000 bytes at 0x1000
  // end at 0x2FFF. Then come 16 filler bytes where the type GUID goes and instance number 0.
  Bytes node = Cat({Le(base, 8), Le(base + size - 1, 8), Bytes(16, 0xAB), Le(0, 2)});
  d->path = Cat({Bytes(parentPath.begin(), parentPath.end() - 4), Node(4, 9, node), kEnd});
  d->media = {};
  d->media.MediaId = 1;
  d->media.MediaPresent = TRUE;
  d->media.BlockSize = 512;
  // The number of the last block, not the count: 64 KiB is 128 blocks, so the last is 127.
  d->media.LastBlock = size / 512 - 1;
  d->blockIo.Revision = 0x00010000;
  d->blockIo.Media = &d->media;
  d->blockIo.ReadBlocks = DiskRead;
  EFI_BOOT_SERVICES* bs = emu::BootServices();
  // Creates the handle with both protocols. The interfaces lie in the heap record, whose address
  // does not change when the unique_ptr is moved into gRamDisks below.
  bs->InstallMultipleProtocolInterfaces(&d->handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, d->path.data(),
                                        &EFI_BLOCK_IO_PROTOCOL_GUID, &d->blockIo, nullptr);
  // Copied into the record, because the global may name another volume's file system by the time
  // this disk is unregistered.
  d->fileSystem = gRamDiskFileSystem;
  if (d->fileSystem != nullptr)
    bs->InstallProtocolInterface(&d->handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                 d->fileSystem);
  // Success comes without a path here. NetLoadFile, which asks for one, does not look at it.
  if (out != nullptr) *out = nullptr;
  // After the move d is empty, so everything that needs the record comes before this line.
  gRamDisks.push_back(std::move(d));
  return EFI_SUCCESS;
}

// Removes the disk whose whole path, end node included, equals the given bytes. A path that still
// has a file node behind the RAM-disk node is therefore not found.
EFI_STATUS EFIAPI Unregister(const EFI_DEVICE_PATH_PROTOCOL* path) {
  // Copied first because the argument may be the record's own path, as in the last line of
  // FailedDownloadsLeaveNothingBehind, and the record is destroyed below.
  Bytes p(reinterpret_cast<const uint8_t*>(path), reinterpret_cast<const uint8_t*>(path) + DevicePathSize(path));
  for (auto it = gRamDisks.begin(); it != gRamDisks.end(); ++it) {
    if ((*it)->path != p) continue;
    EFI_BOOT_SERVICES* bs = emu::BootServices();
    if ((*it)->fileSystem != nullptr)
      bs->UninstallProtocolInterface((*it)->handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, (*it)->fileSystem);
    // Takes the last protocols off the handle, which ends the handle too. The record has to live
    // until then, so it is erased afterwards.
    bs->UninstallMultipleProtocolInterfaces((*it)->handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, (*it)->path.data(),
                                            &EFI_BLOCK_IO_PROTOCOL_GUID, &(*it)->blockIo, nullptr);
    gUnregistered.push_back(p);
    gRamDisks.erase(it);
    // Returns at once, since the erase has invalidated the iterator.
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}
// The interface SetUp publishes as the machine's RAM-disk protocol, through which the code under
// test unregisters downloaded disks.
EFI_RAM_DISK_PROTOCOL gRamDiskService = {Register, Unregister};
// What the network-boot double registers its disks with: this service, or the RAM-disk driver's.
decltype(&Register) gRegister = Register;

// ---- A scripted network-boot driver ----

enum class Serves { Executable, DiskImage, DiskImageNoDisk, DiskImageElsewhere };

// One load-file device and what it serves. NetLoadFile casts This to the record, so loadFile must
// remain the first member.
struct NetBoot {
  EFI_LOAD_FILE_PROTOCOL loadFile;  // first: This finds the record
  // Decides the status of a size query and what the driver does with the buffer once it is filled.
  Serves serves;
  Bytes file;
  // The device's own path; the disks it registers are named beneath it.
  Bytes path;
  EFI_HANDLE handle = nullptr;
  // Counts completed transfers, not size queries, so a test can tell whether one candidate was
  // fetched twice.
  int downloads = 0;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* diskFileSystem = nullptr;  // of the disk it registers
};
std::vector<std::unique_ptr<NetBoot>> gNetBoots;

// Works in two steps like a real load-file driver: a call without a buffer, or with too small a
// one, learns the size and the kind of file; a call with enough room gets the bytes. For a disk
// image the driver then registers a RAM disk over the caller's buffer.
EFI_STATUS EFIAPI NetLoadFile(EFI_LOAD_FILE_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN, UINTN* size,
                              VOID* buffer) {
  auto* n = reinterpret_cast<NetBoot*>(This);
  // The status of the size query tells the kind: EFI_BUFFER_TOO_SMALL promises an executable,
  // EFI_WARN_FILE_SYSTEM a disk image that is to be used as a RAM disk.
  EFI_STATUS more = n->serves == Serves::Executable ? EFI_BUFFER_TOO_SMALL : EFI_WARN_FILE_SYSTEM;
  if (buffer == nullptr || *size < n->file.size()) {
    *size = n->file.size();
    // Leaves before the copy and the counter, so asking for the size any number of times keeps
    // downloads at 0.
    return more;
  }
  std::memcpy(buffer, n->file.data(), n->file.size());
  *size = n->file.size();
  ++n->downloads;
  // Set before the disk is registered, because Register takes the file system for the new disk
  // from this global.
  gRamDiskFileSystem = n->diskFileSystem;
  // The disk lies over the caller's buffer, so the caller must not free those pages before the
  // disk is unregistered. DiskImageNoDisk passes both conditions by and returns success with no
  // disk at all.
  if (n->serves == Serves::DiskImage) {
    EFI_DEVICE_PATH_PROTOCOL* made = nullptr;  // the disk's own path, not ours to free
    gRegister(reinterpret_cast<UINT64>(buffer), n->file.size(), &EFI_VIRTUAL_DISK_GUID, Dp(n->path), &made);
  }
  // Calls the double's Register directly and puts the disk over memory of its own, so a search for
  // a disk over the downloaded pages finds nothing.
  if (n->serves == Serves::DiskImageElsewhere) {
    // Static because the disk outlives this call.
    static uint8_t other[4096];
    Register(reinterpret_cast<UINT64>(other), sizeof(other), &EFI_VIRTUAL_DISK_GUID, Dp(n->path), nullptr);
  }
  return EFI_SUCCESS;
}

// Adds a load-file device on a new handle. The pci number keeps the paths of several devices
// apart. The returned pointer stays good until TearDown clears gNetBoots.
NetBoot* AddNetBoot(Serves serves, Bytes file, uint8_t pci) {
  auto n = std::make_unique<NetBoot>();
  n->loadFile.LoadFile = NetLoadFile;
  n->serves = serves;
  n->file = std::move(file);
  n->path = Path({kRoot, Pci(pci), Mac(), Uri()});
  emu::BootServices()->InstallMultipleProtocolInterfaces(&n->handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, n->path.data(),
                                                         &EFI_LOAD_FILE_PROTOCOL_GUID, &n->loadFile, nullptr);
  gNetBoots.push_back(std::move(n));
  return gNetBoots.back().get();
}

// Borrows the volume's interface. Tests lend it to RAM disks, whose raw bytes then need not hold a
// real file system.
EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* FileSystemOf(EFI_HANDLE volume) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* fs = nullptr;
  emu::BootServices()->HandleProtocol(volume, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, reinterpret_cast<VOID**>(&fs));
  return fs;
}

// ---- The fixture ----

class BootOption : public ::testing::Test {
 protected:
  void SetUp() override {
    emu::Boot(emu::MachineConfig{});
    // Gives the support library the system table of the machine just booted, before anything here
    // calls into the library.
    UefiImageInit(emu::BenchImageHandle(), emu::SystemTable());
    emu::InstallPlatformProtocols();
    // Records the status codes that Codes() reads back.
    emu::InstallStatusCodeRecorder();
    EFI_HANDLE h = nullptr;
    emu::BootServices()->InstallProtocolInterface(&h, &EFI_RAM_DISK_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                  &gRamDiskService);
    // The process number and the test name keep runs in parallel out of each other's directories.
    dir_ = fs::temp_directory_path() / ("bootopt-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // Taken last, so that what the set-up itself allocates does not count as a leak of the test.
    baseline_ = emu::OutstandingAllocations(nullptr);
  }
  void TearDown() override {
    // Both checks need the running machine and come before the shutdown. A test therefore has to
    // release its downloads and free its results in its own body.
    EXPECT_EQ(DownloadedRamDiskCount(), 0u);
    EXPECT_EQ(emu::OutstandingAllocations(nullptr), baseline_) << "leaked";
    emu::ShutdownStorage();
    emu::Shutdown();
    // Cleared after the shutdown, because until then the machine's handles point into these
    // records.
    gRamDisks.clear();
    gUnregistered.clear();
    gNetBoots.clear();
    gRamDiskFileSystem = nullptr;
    fs::remove_all(dir_);
  }

  // A volume whose default file holds Image.
  EFI_HANDLE Volume(const std::string& name, const Bytes& image) {
    // Each name gets a directory of its own, so one test can have several volumes with different
    // default files.
    fs::path root = dir_ / name;
    fs::create_directories(root / "EFI" / "BOOT");
    std::ofstream(root / "EFI" / "BOOT" / "BOOTX64.EFI", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    return emu::AddVolume(root.string());
  }

  // The variable's bytes, or nothing if it cannot be read; a value above 8192 bytes would also
  // count as missing.
  static std::optional<Bytes> Var(const std::u16string& name, const EFI_GUID& guid = EFI_GLOBAL_VARIABLE) {
    UINT8 buffer[8192];
    UINTN size = sizeof(buffer);
    if (emu::RuntimeServices()->GetVariable(name.c_str(), &guid, nullptr, &size, buffer) != EFI_SUCCESS)
      return std::nullopt;
    return Bytes(buffer, buffer + size);
  }
  // Plants a cache value, well formed or not, as if an earlier boot had written it.
  static void SetHddp(const Bytes& value) {
    emu::RuntimeServices()->SetVariable(PartitionPathCacheName, &PARTITION_PATH_CACHE_GUID,
                                        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, value.size(),
                                        const_cast<uint8_t*>(value.data()));
  }
  // Splits the cache into its instances and gives each the end node of a whole path, so that they
  // compare equal to the paths of the device doubles.
  static std::vector<Bytes> HddpInstances() {
    std::vector<Bytes> out;
    std::optional<Bytes> v = Var(PartitionPathCacheName, PARTITION_PATH_CACHE_GUID);
    if (!v) return out;
    Bytes current;
    for (size_t at = 0; at + 4 <= v->size();) {
      size_t len = (*v)[at + 2] | ((*v)[at + 3] << 8);
      // Both kinds of end node close the current instance; the subtype does not matter here.
      if ((*v)[at] == 0x7F) {
        out.push_back(Cat({current, kEnd}));
        current.clear();
      } else {
        current.insert(current.end(), v->begin() + at, v->begin() + at + len);
      }
      at += len;
    }
    return out;
  }

  // A record booted; its status, exit data freed.
  static EFI_STATUS Boot(const Bytes& path, const Bytes& optional = {}, UINTN number = LoadOptionNumberUnassigned) {
    LoadOptionRecord r = {};
    EXPECT_EQ(LoadOptionInit(&r, number, LoadOptionTypeBoot, LOAD_OPTION_ACTIVE, u"Test", Dp(path),
                             optional.empty() ? nullptr : optional.data(), static_cast<UINT32>(optional.size())),
              EFI_SUCCESS);
    BootLoadOption(&r);
    // The number in the record must come back as it was, even where the option was stored under a
    // free number for the boot.
    EXPECT_EQ(r.OptionNumber, number);
    EFI_STATUS status = r.Status;
    // Exit data is a pool buffer handed to the caller, and LoadOptionFree is not relied on for it.
    if (r.ExitData != nullptr) emu::BootServices()->FreePool(r.ExitData);
    LoadOptionFree(&r);
    return status;
  }

  // The values of the codes reported since SetUp, in order. They add up over several boots in one
  // test, which is why tests look at the last one or at an index.
  static std::vector<uint32_t> Codes() {
    std::vector<uint32_t> v;
    for (const emu::StatusCodeReport& r : emu::StatusCodeReports()) v.push_back(r.value);
    return v;
  }

  fs::path dir_;
  // Outstanding allocations at the end of SetUp, compared again in TearDown.
  size_t baseline_ = 0;
};

// ---- Booting ----

TEST_F(BootOption, FullPathBootsStoresTheOptionUnorderedAndCleansUp) {
  EFI_HANDLE volume = Volume("a", Application());
  Bytes path = WithDefaultFile(PathOf(volume));
  EXPECT_EQ(Boot(path, {1, 2, 3}), kImageStatus);
  // Stored under the lowest free number, not put in the order; BootCurrent gone after return.
  LoadOptionRecord stored = {};
  ASSERT_EQ(ReadLoadOption(u"Boot0000", &EFI_GLOBAL_VARIABLE, &stored), EFI_SUCCESS);
  // Equal sizes show that the full path was stored, with its file node.
  EXPECT_EQ(DevicePathSize(stored.FilePath), path.size());
  LoadOptionFree(&stored);
  EXPECT_FALSE(Var(u"BootOrder"));
  EXPECT_FALSE(Var(u"BootCurrent"));
  EXPECT_EQ(emu::VariableWriteCount(u"BootCurrent"), 2u);  // written, then deleted
  std::vector<uint32_t> codes = Codes();
  // The order matters: ready-to-boot is signalled before the image is loaded, and loading is
  // reported before starting.
  std::vector<uint32_t> expected = {ReadyToBootSignalledCode, BootLoadImageCode, BootStartImageCode};
  EXPECT_EQ(codes, expected);

  // The same record under number 0 finds Boot0000: no option is written.
  uint64_t writes = emu::VariableWriteCount(u"Boot0000");
  EXPECT_EQ(Boot(path, {1, 2, 3}, 0), kImageStatus);
  EXPECT_EQ(emu::VariableWriteCount(u"Boot0000"), writes);
  // Nor is a second copy stored under the next free number.
  EXPECT_FALSE(Var(u"Boot0001"));
}

TEST_F(BootOption, RefusedFilesAreSkippedAndBootCurrentStays) {
  Bytes app = Application();
  // One byte less than a 64-byte DOS header, yet with the right first two letters, so the size has
  // to be checked before the header fields are read.
  Bytes tiny(63, 0);
  tiny[0] = 'M';
  tiny[1] = 'Z';
  // Each image fails for a single reason: the subsystem, the machine or the length. The 200-byte
  // one has a whole DOS header, so the check must hold later offsets against the size as well.
  struct Case {
    const char* what;
    Bytes image;
  } cases[] = {
      {"boot-service driver", ImageWith(0x8664, 11)},
      {"runtime driver", ImageWith(0x8664, 12)},
      {"32-bit x86 application", ImageWith(0x14C, 10)},
      {"63 bytes", tiny},
      {"truncated application", Bytes(app.begin(), app.begin() + 200)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(IsBootableImage(c.image.data(), c.image.size()));
  }
  // EFI byte code is the second machine type accepted, besides x64.
  Bytes ebc = ImageWith(0x0EBC, 10);
  EXPECT_TRUE(IsBootableImage(app.data(), app.size()));
  EXPECT_TRUE(IsBootableImage(ebc.data(), ebc.size()));

  // A file-path short form: the first volume's file is a driver, the second's boots.
  Volume("driver", ImageWith(0x8664, 11));
  // Both default files are refused, so the candidates run out and the boot ends with
  // EFI_NOT_FOUND.
  Volume("ia32", ImageWith(0x14C, 10));
  EXPECT_EQ(Boot(Path({File(DefaultBootFileName)})), EFI_NOT_FOUND);
  // No image was started, so nothing deletes BootCurrent: it still holds option 0 as a two-byte
  // value.
  EXPECT_EQ(Var(u"BootCurrent"), Le(0, 2));
  EXPECT_EQ(Codes().back(), BootNoImageCode);
  // With a third volume the same short form passes over the two refused files and starts this one,
  // after which BootCurrent is deleted.
  Volume("good", Application());
  EXPECT_EQ(Boot(Path({File(DefaultBootFileName)})), kImageStatus);
  EXPECT_FALSE(Var(u"BootCurrent"));
}

TEST_F(BootOption, LegacyPathIsUnsupportedAndBadRecordsRefused) {
  // A BIOS boot specification node: device type 1, no flags, an empty description. It gets a
  // status of its own, EFI_UNSUPPORTED, and not the EFI_NOT_FOUND of an option without candidates.
  EXPECT_EQ(Boot(Path({Node(5, 1, Cat({Le(1, 2), Le(0, 2), Bytes{0}}))})), EFI_UNSUPPORTED);
  // BootCurrent is set by then, so the refusal comes after the option was stored.
  EXPECT_EQ(Var(u"BootCurrent"), Le(0, 2));
  LoadOptionRecord r = {};
  r.OptionType = LoadOptionTypeDriver;
  Bytes path = Path({kRoot});
  // The path is borrowed from the vector, so this record must not go through LoadOptionFree.
  r.FilePath = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(Dp(path));
  BootLoadOption(&r);
  EXPECT_EQ(r.Status, EFI_INVALID_PARAMETER);
  // There is no record to hold a status, so the call just has to return.
  BootLoadOption(nullptr);
}

// An image policy that turns down every image, whatever its name and bytes.
EFI_STATUS RefuseUnsigned(const char*, const void*, size_t) { return EFI_SECURITY_VIOLATION; }

// After EFI_SECURITY_VIOLATION, LoadImage leaves the image loaded and its handle valid, unlike
// after other errors. The boot code has to unload it, or the handle would stay behind.
TEST_F(BootOption, RefusedLoadUnloadsTheImageLeftBehind) {
  EFI_HANDLE volume = Volume("a", Application());
  emu::SetImagePolicy(RefuseUnsigned);
  // Counts the loaded images, and frees the handle buffer so that the count itself does not show
  // up as a leak.
  auto loadedImages = [] {
    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    if (emu::BootServices()->LocateHandleBuffer(ByProtocol, &EFI_LOADED_IMAGE_PROTOCOL_GUID, nullptr, &count,
                                                &handles) == EFI_SUCCESS)
      emu::BootServices()->FreePool(handles);
    return count;
  };
  UINTN before = loadedImages();
  // The load error ends up in the record, so the caller can tell a refused image from a missing
  // one.
  EXPECT_EQ(Boot(WithDefaultFile(PathOf(volume))), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(loadedImages(), before);
  EXPECT_EQ(Codes().back(), BootNoImageCode);
  // The policy is set in the bench and TearDown does not reset it, so the test takes it back
  // itself.
  emu::SetImagePolicy(nullptr);
}

// ---- Partitions and the "HDDP" cache ----

emu::DeviceDouble Partition(uint16_t port, uint32_t number, uint8_t signature) {
  emu::DeviceDouble d;
  // The test partitions all have number 1 on different ports, so the signature byte is what tells
  // them apart.
  d.path = Path({kRoot, Pci(0x1F), Sata(port), Hd(number, signature)});
  d.blockIo = true;
  d.fileSystem = true;
  return d;
}

TEST_F(BootOption, HardDriveShortFormUsesAndKeepsThePartitionCache) {
  emu::DeviceDouble a = Partition(0, 1, 0xA1), b = Partition(1, 1, 0xB2);
  emu::AddDeviceDouble(a);
  emu::AddDeviceDouble(b);
  Bytes shortA = Path({Hd(1, 0xA1)});
  // The wanted partition is the second instance on purpose: a hit there has to reorder the cache.
  SetHddp(Instances({b.path, a.path}));
  uint64_t writes = emu::VariableWriteCount(PartitionPathCacheName);

  // Through the second instance: it moves to the front.
  EXPECT_EQ(Owned(ExpandShortFormPath(Dp(shortA), nullptr)), WithDefaultFile(a.path));
  EXPECT_EQ(HddpInstances(), (std::vector<Bytes>{a.path, b.path}));
  // One write is enough to move the instance to the front.
  EXPECT_EQ(emu::VariableWriteCount(PartitionPathCacheName), writes + 1);
  // Through the first: nothing is written; one candidate only.
  EXPECT_EQ(Owned(ExpandShortFormPath(Dp(shortA), nullptr)), WithDefaultFile(a.path));
  // A hit on the first instance leaves the order as it is, which spares the non-volatile store a
  // write at each boot.
  EXPECT_EQ(emu::VariableWriteCount(PartitionPathCacheName), writes + 1);
  Bytes full = WithDefaultFile(a.path);
  // With the one candidate passed as the previous one, the search is at its end and gives NULL.
  EXPECT_EQ(ExpandShortFormPath(Dp(shortA), Dp(full)), nullptr);

  // A node too short to hold its fields matches nothing.
  EXPECT_EQ(ExpandShortFormPath(Dp(Path({Hd(1, 0xA1, 30)})), nullptr), nullptr);
  // The same holds when the short node is in the device's full path and the short form is sound.
  EXPECT_FALSE(MatchHardDriveNode(Dp(Path({kRoot, Hd(1, 0xA1, 30)})), Dp(shortA)));
}

TEST_F(BootOption, MalformedCacheIsDeletedAndPartitionsSearchedAfresh) {
  emu::DeviceDouble a = Partition(0, 1, 0xA1);
  emu::AddDeviceDouble(a);
  Bytes badEnd = Instances({a.path});
  // The last four bytes are 7F FF 04 00, so the byte two from the end is the low half of the
  // length.
  badEnd[badEnd.size() - 2] = 5;  // an end node that claims five bytes
  struct Case {
    const char* what;
    // Three bytes cannot hold a node header. The last case has a node that claims two bytes in
    // all, less than its own header, so a walk by lengths would land inside it.
    Bytes value;
  } cases[] = {{"three bytes", {1, 2, 3}}, {"end node not four bytes", badEnd},
               {"node shorter than its header", Cat({Bytes{1, 1, 2, 0}, kEnd})}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(PartitionPathCacheValid(c.value.data(), c.value.size()));
    SetHddp(c.value);
    // Despite the unusable cache the partition is found, by searching the devices present.
    EXPECT_EQ(Owned(ExpandShortFormPath(Dp(Path({Hd(1, 0xA1)})), nullptr)), WithDefaultFile(a.path));
    // The new cache holds the partition just found and nothing of the bad value.
    EXPECT_EQ(HddpInstances(), std::vector<Bytes>{a.path});
  }
  // A size of 0 is invalid too, even though the bytes behind the pointer begin like a path.
  EXPECT_TRUE(PartitionPathCacheValid(badEnd.data(), 0) == FALSE);
}

TEST_F(BootOption, CacheHoldsTwelveMostRecentPartitions) {
  std::vector<Bytes> paths;
  // Thirteen partitions, one more than the cache holds, each with its own port and a signature
  // byte from 0x10 to 0x1C.
  for (uint8_t i = 0; i < 13; ++i) {
    emu::DeviceDouble d = Partition(i, 1, static_cast<uint8_t>(0x10 + i));
    emu::AddDeviceDouble(d);
    paths.push_back(d.path);
    // No instance matches yet, so each expansion searches the devices and puts its partition in
    // front.
    EXPECT_EQ(Owned(ExpandShortFormPath(Dp(Path({Hd(1, static_cast<uint8_t>(0x10 + i))})), nullptr)),
              WithDefaultFile(d.path));
  }
  // Newest first: paths[12] down to paths[1]. paths[0], the oldest, has dropped out.
  std::vector<Bytes> expected(paths.rbegin(), paths.rbegin() + 12);
  EXPECT_EQ(HddpInstances(), expected);

  // Only an equal instance is replaced: a longer path that begins with the new one stays.
  Bytes longer = Cat({Bytes(paths[0].begin(), paths[0].end() - 4), File(u"x"), kEnd});
  Bytes cache = Instances({longer, paths[1]});
  // A pool copy, because the update may put another buffer in its place; Owned then frees
  // whichever one c points to.
  auto* c = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(PoolDuplicate(cache.size(), cache.data()));
  UpdatePartitionPathCache(&c, Dp(paths[0]));
  // The new path goes first and both old instances keep their order behind it. Comparing just the
  // common prefix would have dropped the longer one.
  EXPECT_EQ(Owned(c), Instances({paths[0], longer, paths[1]}));
}

// ---- File-path and USB short forms ----

TEST_F(BootOption, FilePathShortFormTriesRemovableThenFixedThenOthers) {
  emu::DeviceDouble none, fixed, removable;
  // A file system with no Block I/O beneath it, such as a network share would be; it belongs to
  // the group tried last.
  none.path = Path({kRoot, Pci(2)});
  none.fileSystem = true;
  fixed = none;
  fixed.path = Path({kRoot, Pci(3)});
  fixed.blockIo = true;
  // Copied from fixed, so it has Block I/O too and differs in its path and the removable flag.
  removable = fixed;
  removable.path = Path({kRoot, Pci(4)});
  removable.removable = true;
  // Added in the reverse of the expected order, so the result cannot simply be the order of the
  // handles.
  emu::AddDeviceDouble(none);
  emu::AddDeviceDouble(fixed);
  emu::AddDeviceDouble(removable);
  Bytes shortForm = Path({File(u"\\a.efi")});
  std::vector<Bytes> seen;
  Bytes previous;
  // One round more than there are devices, so a fourth candidate would show up in seen.
  for (int i = 0; i < 4; ++i) {
    // The previous candidate is the iterator's position: the caller passes it back to get the next
    // one, and NULL to begin.
    Bytes next = Owned(ExpandShortFormPath(Dp(shortForm), previous.empty() ? nullptr : Dp(previous)));
    if (next.empty()) break;
    seen.push_back(next);
    previous = next;
  }
  auto with = [&](const Bytes& device) { return Cat({Bytes(device.begin(), device.end() - 4), File(u"\\a.efi"), kEnd}); };
  EXPECT_EQ(seen, (std::vector<Bytes>{with(removable.path), with(fixed.path), with(none.path)}));
}

TEST_F(BootOption, UsbClassAndWwidShortFormsFindTheirDevice) {
  emu::DeviceDouble stick;
  stick.path = Path({kRoot, Pci(0x1D), Usb(1)});
  stick.usb = true;
  stick.fileSystem = true;
  stick.serial = u"AB1234";
  emu::AddDeviceDouble(stick);
  // Vendor, product, class, subclass and protocol. All bits set in a field means any value, so
  // usbClass(0xFFFF, 8) asks for any mass-storage device.
  auto usbClass = [](uint16_t vendor, uint8_t cls) {
    return Path({Node(3, 15, Cat({Le(vendor, 2), Le(0xFFFF, 2), Bytes{cls, 0xFF, 0xFF}}))});
  };
  // Interface 0, vendor, product, then the serial number as UTF-16. The text normally ends where
  // the node ends; nul adds the terminator that some paths carry, which must not be compared as a
  // character.
  auto wwid = [](uint16_t vendor, const std::u16string& serial, bool nul) {
    Bytes body = Cat({Le(0, 2), Le(vendor, 2), Le(0x5678, 2)});
    for (char16_t ch : serial) body = Cat({body, Le(ch, 2)});
    if (nul) body = Cat({body, Le(0, 2)});
    return Path({Node(3, 16, body)});
  };
  Bytes found = WithDefaultFile(stick.path);
  // The serial in a WWID node is matched against the end of the device's: for AB1234, 1234 fits
  // and AB12 does not.
  struct Case {
    const char* what;
    Bytes shortForm;
    bool matches;
  } cases[] = {
      {"any vendor, mass storage from the interface", usbClass(0xFFFF, 8), true},
      {"the device's vendor", usbClass(0x1234, 0xFF), true},
      {"another vendor", usbClass(0x4321, 8), false},
      {"another class", usbClass(0xFFFF, 3), false},
      {"serial ends in 1234", wwid(0x1234, u"1234", false), true},
      {"serial with a trailing NUL", wwid(0x1234, u"1234", true), true},
      {"serial not at the end", wwid(0x1234, u"AB12", false), false},
      {"another vendor's serial", wwid(0x4321, u"1234", false), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Where nothing matches, the expansion gives NULL, which Owned turns into an empty vector.
    EXPECT_EQ(Owned(ExpandShortFormPath(Dp(c.shortForm), nullptr)), c.matches ? found : Bytes{});
  }
  // Class and WWID nodes too short for their fields are no short forms.
  EXPECT_EQ(ExpandShortFormPath(Dp(Path({Node(3, 15, Bytes{0xFF, 0xFF})})), nullptr), nullptr);
  // The four bytes are 00 00 34 12: interface 0 and the right vendor 0x1234, but no product, so
  // the node is too short even though what it holds would match.
  EXPECT_EQ(ExpandShortFormPath(Dp(Path({Node(3, 16, Le(0x12340000, 4))})), nullptr), nullptr);
}

// ---- Network boots and downloaded RAM disks ----

TEST_F(BootOption, UriBootsAnExecutableOrTheDefaultFileOfADownloadedDisk) {
  // An executable: the candidate is the driver's own path, read through it.
  NetBoot* exe = AddNetBoot(Serves::Executable, Application(), 3);
  // No file node is appended: the device itself delivers the executable.
  EXPECT_EQ(Owned(ExpandShortFormPath(Dp(Path({Uri()})), nullptr)), exe->path);
  EXPECT_EQ(Boot(exe->path), kImageStatus);
  // Taken away so that the next boot by URI sees the two disk images and not this executable.
  emu::BootServices()->UninstallMultipleProtocolInterfaces(exe->handle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                           exe->path.data(), &EFI_LOAD_FILE_PROTOCOL_GUID,
                                                           &exe->loadFile, nullptr);

  // A disk image: the RAM disk over the caller's pages offers the default file; after the
  // image returns the disk is unregistered and the pages freed.
  // The first disk offers a driver, the second an application: each downloads once.
  NetBoot* drivers = AddNetBoot(Serves::DiskImage, Bytes(64 * 1024, 0xE5), 4);
  drivers->diskFileSystem = FileSystemOf(Volume("drivers", ImageWith(0x8664, 11)));
  NetBoot* disk = AddNetBoot(Serves::DiskImage, Bytes(64 * 1024, 0xE5), 5);
  disk->diskFileSystem = FileSystemOf(Volume("disk", Application()));
  EXPECT_EQ(Boot(Path({Uri()})), kImageStatus);
  // Looking for the default file, checking it and loading it all use the one download.
  EXPECT_EQ(drivers->downloads, 1);
  EXPECT_EQ(disk->downloads, 1);
  // The skipped disk is released as well as the one that booted.
  EXPECT_EQ(gUnregistered.size(), 2u);
  EXPECT_TRUE(gRamDisks.empty());

  // The iterator's first candidate holds its download until the caller releases it.
  Bytes first = Owned(ExpandShortFormPath(Dp(Path({Uri()})), nullptr));
  ASSERT_FALSE(first.empty());
  // Outside a boot nobody releases the download for the caller. Left like this, the test would
  // fail in TearDown.
  EXPECT_EQ(DownloadedRamDiskCount(), 1u);
  // The candidate ends in a file node. RamDiskPathOf cuts it off, which leaves the path under
  // which the disk was registered.
  ReleaseDownloadedRamDisk(Dp(Owned(RamDiskPathOf(Dp(first)))));
}

TEST_F(BootOption, FailedDownloadsLeaveNothingBehind) {
  struct Case {
    const char* what;
    Serves serves;
    // How many disks the code has to unregister: one where it finds a disk over its own pages,
    // none where there is no such disk.
    size_t unregistered;
  } cases[] = {
      {"no file system on the disk", Serves::DiskImage, 1},
      {"no RAM disk registered", Serves::DiskImageNoDisk, 0},
      {"a RAM disk over other memory", Serves::DiskImageElsewhere, 0},
  };
  uint8_t pci = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gUnregistered.clear();
    NetBoot* n = AddNetBoot(c.serves, Bytes(8192, 0), pci++);
    // The driver reports success in each case, yet without a usable disk over the pages there is
    // no candidate.
    EXPECT_EQ(ExpandLoadFilePath(n->handle, Dp(n->path)), nullptr);
    EXPECT_EQ(n->downloads, 1);
    EXPECT_EQ(gUnregistered.size(), c.unregistered);
    // The pages are given back as well; the allocation check in TearDown would catch them.
    EXPECT_EQ(DownloadedRamDiskCount(), 0u);
    emu::BootServices()->UninstallMultipleProtocolInterfaces(n->handle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                             n->path.data(), &EFI_LOAD_FILE_PROTOCOL_GUID,
                                                             &n->loadFile, nullptr);
  }
  // The disk a lying driver put over other memory is its own; the test takes it away.
  while (!gRamDisks.empty()) Unregister(Dp(gRamDisks.back()->path));
}

TEST_F(BootOption, CraftedRamDiskPathFreesNothing) {
  NetBoot* n = AddNetBoot(Serves::Executable, Application(), 3);
  EFI_PHYSICAL_ADDRESS pages = 0;
  // Two pages are 8192 bytes, so the node below ends at pages + 8191.
  ASSERT_EQ(emu::BootServices()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &pages), EFI_SUCCESS);
  // A Boot#### path naming memory this boot never downloaded into.
  Bytes node = Cat({Le(pages, 8), Le(pages + 8191, 8), Bytes(16, 0), Le(0, 2)});
  // Has the same form as a genuine download, with a RAM-disk node beneath a load-file device, so
  // the form of the path alone must not decide what is freed.
  Bytes crafted = Cat({Bytes(n->path.begin(), n->path.end() - 4), Node(4, 9, node), kEnd});
  Bytes cut = Owned(RamDiskPathOf(Dp(Cat({Bytes(crafted.begin(), crafted.end() - 4), File(u"\\x"), kEnd}))));
  // The cut ends right behind the RAM-disk node: the file node goes and the device in front stays.
  EXPECT_EQ(cut, crafted);
  ReleaseDownloadedRamDisk(Dp(crafted));
  EXPECT_TRUE(gUnregistered.empty());
  EXPECT_EQ(emu::BootServices()->FreePages(pages, 2), EFI_SUCCESS);  // still ours to free
  // A RAM-disk node too short for its addresses is not one.
  Bytes shortNode = Cat({Bytes(n->path.begin(), n->path.end() - 4), Node(4, 9, Bytes(10, 0)), kEnd});
  // Ten bytes hold the first address but not all of the second.
  EXPECT_EQ(RamDiskPathOf(Dp(shortNode)), nullptr);
}

// Downloads over the bench's network boot from a real HTTP server, into the system's RAM-disk
// driver: the machine with the partition and FAT drivers and the RAM-disk driver started.
void BootForDownloads() {
  emu::Boot(emu::MachineConfig{});
  UefiImageInit(emu::BenchImageHandle(), emu::SystemTable());
  emu::InstallPlatformProtocols();
  emu::InstallHiiServices();
  emu::InstallFatDriver();
  emu::InstallPartitionDriver();
  EFI_HANDLE driver = nullptr;
  // The real RAM-disk driver takes the place of the double. This helper returns void because an
  // ASSERT leaves its function with a plain return.
  ASSERT_EQ(emu::LoadImageFromHostFile(FW_IMAGE_DIR "/MemDiskDriver.so", emu::BenchImageHandle(), &driver), EFI_SUCCESS);
  ASSERT_EQ(emu::BootServices()->StartImage(driver, nullptr, nullptr), EFI_SUCCESS);
}
// Ends what BootForDownloads began: no TCP4 child is left behind by a download.
void ShutdownAfterDownloads() {
  // Each loader test boots a machine of its own, so the network devices go before the storage and
  // the machine they run on.
  EXPECT_EQ(emu::RemoveNetworkBoots(), 0u);
  emu::ShutdownStorage();
  emu::Shutdown();
}
// The pci number sets the device apart from other network boots. NULL means that the URI was
// refused.
EFI_HANDLE NetworkBootOf(const std::string& uri, uint8_t pci = 3) {
  emu::NetworkBootConfig config;
  config.uri = uri;
  config.pciDevice = pci;
  return emu::AddNetworkBoot(config);
}
// Counts RAM disks and their partitions alike. These machines have no other block device, so 0
// means that every downloaded disk is gone.
size_t BlockDevices() {
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (emu::BootServices()->LocateHandleBuffer(ByProtocol, &EFI_BLOCK_IO_PROTOCOL_GUID, nullptr, &count, &handles) ==
      EFI_SUCCESS)
    emu::BootServices()->FreePool(handles);
  return count;
}
void WriteHost(const fs::path& file, const Bytes& bytes) {
  // The stream is a temporary and closes at the end of the statement, so the file is complete
  // before the server is asked for it.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// A downloaded disk that offers no default file is unregistered there and its pages freed.
TEST(DownloadsOnMemDisk, DiskWithoutDefaultFileIsUnregisteredAndFreed) {
  fs::path dir = fs::temp_directory_path() / ("bootblank-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Zeros hold neither a partition table nor a FAT file system, so the drivers offer no file on
  // this disk.
  WriteHost(dir / "blank.img", Bytes(64 * 1024, 0));
  emu::testing::HttpServer server(dir.string());
  ASSERT_NE(server.Port(), 0) << "python3 -m http.server did not start";
  BootForDownloads();
  // Taken after the drivers have started, so their own allocations are not counted.
  size_t baseline = emu::OutstandingAllocations(nullptr);
  EFI_HANDLE n = NetworkBootOf(server.Url("blank.img"));
  ASSERT_NE(n, nullptr);
  // The download and the registration succeed. NULL comes from the missing default file, and by
  // then the disk has to be gone again.
  EXPECT_EQ(ExpandLoadFilePath(n, Dp(PathOf(n))), nullptr);
  EXPECT_EQ(server.Downloads("blank.img"), 1);
  EXPECT_EQ(BlockDevices(), 0u);
  EXPECT_EQ(DownloadedRamDiskCount(), 0u);
  EXPECT_EQ(emu::OutstandingAllocations(nullptr), baseline);
  // A boot by URI finds nothing either, and leaves nothing.
  Bytes uri = Path({Uri()});
  LoadOptionRecord r = {};
  LoadOptionInit(&r, LoadOptionNumberUnassigned, LoadOptionTypeBoot, LOAD_OPTION_ACTIVE, u"Net", Dp(uri), nullptr, 0);
  BootLoadOption(&r);
  EXPECT_EQ(r.Status, EFI_NOT_FOUND);
  LoadOptionFree(&r);
  // The first download was released and not kept, so the boot fetches the image once more.
  EXPECT_EQ(server.Downloads("blank.img"), 2);
  EXPECT_EQ(BlockDevices(), 0u);
  EXPECT_EQ(DownloadedRamDiskCount(), 0u);
  ShutdownAfterDownloads();
  fs::remove_all(dir);
}

// A disk image with a FAT file system made by the host's tools: \EFI\BOOT\BOOTX64.EFI and a
// long-named copy beside it. Empty when the tools are missing.
// With gpt, the disk has a GUID partition table (made by sfdisk) whose one EFI system partition,
// 1 MiB in, holds the file system.
Bytes FatImage(const fs::path& dir, int fatBits, int kib, const Bytes& loader, bool gpt = false,
               const std::string& partitionGuid = {}) {
  fs::create_directories(dir);
  // The name follows from the FAT size and the partition table; callers that open the image again
  // rebuild it, as in fat16.img. Two images of the same kind need different directories.
  fs::path image = dir / ("fat" + std::to_string(fatBits) + (gpt ? "-gpt" : "") + ".img"), file = dir / "loader.efi";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(loader.data()),
                                               static_cast<std::streamsize>(loader.size()));
  // mkfs.fat -C creates the file itself and fails if there is one already.
  fs::remove(image);
  std::string img = "'" + image.string() + "'";
  // mtools takes a byte offset behind @@; in a partitioned image the file system starts 1 MiB in.
  std::string i = " -i " + img + (gpt ? "@@1M " : " ");
  // FAT32 needs at least 65525 clusters. With one sector per cluster, 34816 KiB is 69632 sectors,
  // which still leaves enough after the two tables.
  std::string format = "mkfs.fat -C -F " + std::to_string(fatBits) + (fatBits == 32 ? " -s 1 " : " ") + img + " " +
                       std::to_string(kib);
  // The file is 2048 KiB larger than the file system: 1 MiB in front for the table and alignment,
  // 1 MiB behind for the backup table. In 512-byte sectors the partition starts at 2048 and is kib
  // * 2 long, so 16384 KiB gives 32768.
  if (gpt)
    format = "truncate -s " + std::to_string(kib + 2048) + "K " + img +
             " && printf 'label: gpt\\nstart=2048, size=" + std::to_string(kib * 2) +
             ", type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B" +
             (partitionGuid.empty() ? "" : ", uuid=" + partitionGuid) + "\\n' | sfdisk -q " + img + " && mkfs.fat -F " +
             std::to_string(fatBits) + " --offset 2048 " + img + " " + std::to_string(kib);
  // Each step runs only if the one before it worked, so a single exit status covers them all.
  std::string script = format + " >/dev/null 2>&1 && mmd" + i + "::/EFI ::/EFI/BOOT && mcopy" + i + "'" + file.string() +
                       "' ::/EFI/BOOT/BOOTX64.EFI && mcopy" + i + "'" + file.string() +
                       "' '::/EFI/BOOT/The loader under a long name.efi'";
  // The formatting tools often lie in sbin directories that a user's PATH lacks. Any failure gives
  // an empty image, on which the callers skip their test.
  if (std::system(("PATH=$PATH:/usr/sbin:/sbin; " + script + " 2>/dev/null").c_str()) != 0) return {};
  std::ifstream in(image, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A downloaded FAT12, FAT16 or FAT32 image (bare, or in a GPT partition) becomes a RAM disk of the
// system's driver; the bench's partition and FAT drivers offer its default file, which boots;
// afterwards the disk is gone and its pages free.
TEST(DownloadsOnMemDisk, FatImagesBootByUri) {
  fs::path dir = fs::temp_directory_path() / ("bootfat-" + std::to_string(::getpid()));
  // The sizes suit the FAT width: a floppy's 1440 KiB for FAT12, 16 MiB for FAT16, 34 MiB for
  // FAT32.
  struct Case {
    int bits, kib;
    bool gpt;
  } cases[] = {{12, 1440, false}, {16, 16384, false}, {32, 34816, false}, {16, 16384, true}};
  // Separate from the working directory, so just the finished images are served.
  fs::path served = dir / "served";
  fs::create_directories(served);
  emu::testing::HttpServer server(served.string());
  ASSERT_NE(server.Port(), 0) << "python3 -m http.server did not start";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + (c.gpt ? " in a GPT partition" : ""));
    Bytes image = FatImage(dir, c.bits, c.kib, Application(), c.gpt);
    if (image.empty()) GTEST_SKIP() << "mkfs.fat or mtools missing: run tools/deps";
    const std::string name = "fat" + std::to_string(c.bits) + (c.gpt ? "-gpt" : "") + ".img";
    WriteHost(served / name, image);
    // A new machine for each image, so the network devices and option variables of one case do not
    // reach the next.
    BootForDownloads();
    ASSERT_NE(NetworkBootOf(server.Url(name)), nullptr);
    Bytes uri = Path({Uri()});
    LoadOptionRecord r = {};
    LoadOptionInit(&r, LoadOptionNumberUnassigned, LoadOptionTypeBoot, LOAD_OPTION_ACTIVE, u"Net", Dp(uri), nullptr, 0);
    BootLoadOption(&r);
    EXPECT_EQ(r.Status, kImageStatus);
    LoadOptionFree(&r);
    // One download serves both the search for the default file and the boot.
    EXPECT_EQ(server.Downloads(name), 1);
    EXPECT_EQ(DownloadedRamDiskCount(), 0u);
    // An open file would still use the RAM disk whose pages have been freed.
    EXPECT_EQ(emu::FatOpenFiles(), 0u);
    EXPECT_EQ(BlockDevices(), 0u);
    ShutdownAfterDownloads();
  }
  fs::remove_all(dir);
}

// Each candidate of one boot attempt downloads once: an executable read through the load-file
// device, a disk whose default file is a driver (skipped, released), a disk that boots; a URI
// the server lacks and one that is not served over http are no candidates at all.
TEST(DownloadsOnMemDisk, EachCandidateDownloadsOnce) {
  fs::path dir = fs::temp_directory_path() / ("bootnet-" + std::to_string(::getpid()));
  fs::path served = dir / "served";
  fs::create_directories(served);
  // Built in different directories, since both images are called fat16.img.
  Bytes drivers = FatImage(dir / "d", 16, 16384, ImageWith(0x8664, 11));
  // Returns another status than app.efi does, so the result shows which image ran.
  Bytes disk = FatImage(dir / "a", 16, 16384, ApplicationReturning(EFI_NOT_READY));
  if (drivers.empty() || disk.empty()) GTEST_SKIP() << "mkfs.fat or mtools missing: run tools/deps";
  WriteHost(served / "drivers.img", drivers);
  WriteHost(served / "disk.img", disk);
  WriteHost(served / "app.efi", Application());
  emu::testing::HttpServer server(served.string());
  ASSERT_NE(server.Port(), 0) << "python3 -m http.server did not start";
  // Both are refused for the URI alone: no machine has been booted yet.
  EXPECT_EQ(NetworkBootOf("https://127.0.0.1/app.efi"), nullptr);
  EXPECT_EQ(NetworkBootOf("http://192.0.2.1/app.efi"), nullptr);  // only loopback is reachable

  BootForDownloads();
  EFI_HANDLE exe = NetworkBootOf(server.Url("app.efi"), 3);
  ASSERT_NE(exe, nullptr);
  // An executable is recognised by the size query, so the device's path is returned without a
  // download.
  EXPECT_EQ(Owned(ExpandLoadFilePath(exe, nullptr)), PathOf(exe));
  UINTN count = 0;
  Bytes uri = Path({Uri()});
  // The list and each path in it are pool memory of the caller and are freed one by one.
  EFI_DEVICE_PATH_PROTOCOL** list = ExpandShortFormPathList(Dp(uri), &count);
  ASSERT_EQ(count, 1u);
  PoolFree(list[0]);
  PoolFree(list);
  EXPECT_EQ(server.Downloads("app.efi"), 0);  // a size query is a HEAD request
  // At least one size query for each of the two expansions above.
  EXPECT_GE(server.Requests("HEAD", "app.efi"), 2);
  LoadOptionRecord r = {};
  LoadOptionInit(&r, LoadOptionNumberUnassigned, LoadOptionTypeBoot, LOAD_OPTION_ACTIVE, u"Net", Dp(PathOf(exe)), nullptr, 0);
  BootLoadOption(&r);
  EXPECT_EQ(r.Status, kImageStatus);
  LoadOptionFree(&r);
  EXPECT_EQ(server.Downloads("app.efi"), 1);

  // A second machine, so that app.efi is no longer among the candidates.
  ShutdownAfterDownloads();
  BootForDownloads();
  // The device is created even though the server lacks the file; its size query fails later, so it
  // is passed over without a download.
  ASSERT_NE(NetworkBootOf(server.Url("missing.img"), 3), nullptr);
  ASSERT_NE(NetworkBootOf(server.Url("drivers.img"), 4), nullptr);
  ASSERT_NE(NetworkBootOf(server.Url("disk.img"), 5), nullptr);
  r = {};
  LoadOptionInit(&r, LoadOptionNumberUnassigned, LoadOptionTypeBoot, LOAD_OPTION_ACTIVE, u"Net", Dp(uri), nullptr, 0);
  BootLoadOption(&r);
  // The status of the image on disk.img: the driver on the disk before it was skipped and did not
  // end the attempt.
  EXPECT_EQ(r.Status, EFI_NOT_READY);
  LoadOptionFree(&r);
  EXPECT_EQ(server.Downloads("missing.img"), 0);
  EXPECT_EQ(server.Downloads("drivers.img"), 1);
  EXPECT_EQ(server.Downloads("disk.img"), 1);
  EXPECT_EQ(DownloadedRamDiskCount(), 0u);
  EXPECT_EQ(BlockDevices(), 0u);
  EXPECT_EQ(emu::FatOpenFiles(), 0u);
  ShutdownAfterDownloads();
  fs::remove_all(dir);
}

// An HD short form through real partitions: GPT images made by sfdisk, each a RAM disk of the
// system's driver, get their partition children from the bench's partition driver. The short
// form is found through the "HDDP" cache's second instance, which then moves first.
TEST(DownloadsOnMemDisk, HardDriveShortFormFindsARealGptPartition) {
  fs::path dir = fs::temp_directory_path() / ("bootgpt-" + std::to_string(::getpid()));
  // Each GUID goes to sfdisk as the partition's own and, through shortForm, into the path that has
  // to find it.
  const std::string guids[] = {"6E1F3A52-0D4B-4C77-9A58-1B2C3D4E5F60", "0B9C8D7E-6F5A-4B3C-8D2E-1F0A9B8C7D6E"};
  std::vector<Bytes> images;
  for (int i = 0; i < 2; ++i) {
    // Different return statuses show from which disk an image was started.
    images.push_back(FatImage(dir / std::to_string(i), 16, 16384, ApplicationReturning(i == 0 ? EFI_NOT_READY : EFI_ABORTED), true, guids[i]));
    if (images.back().empty()) GTEST_SKIP() << "sfdisk, mkfs.fat or mtools missing: run tools/deps";
  }
  BootForDownloads();
  auto* ramDisk = ProtocolFind<EFI_RAM_DISK_PROTOCOL>();
  ASSERT_NE(ramDisk, nullptr);
  std::vector<EFI_PHYSICAL_ADDRESS> pages(2);
  std::vector<Bytes> disks;
  for (size_t i = 0; i < 2; ++i) {
    // The image is 16384 + 2048 KiB, which is 4608 whole pages, so no part page is lost in the
    // division.
    const UINTN count = images[i].size() / 4096;
    ASSERT_EQ(emu::BootServices()->AllocatePages(AllocateAnyPages, EfiBootServicesData, count, &pages[i]), EFI_SUCCESS);
    std::memcpy(reinterpret_cast<void*>(pages[i]), images[i].data(), images[i].size());
    EFI_DEVICE_PATH_PROTOCOL* made = nullptr;
    // Without a parent the disk's path begins with its RAM-disk node. The test copies the path
    // returned and leaves the original with the driver.
    ASSERT_EQ(ramDisk->Register(pages[i], images[i].size(), &EFI_VIRTUAL_DISK_GUID, nullptr, &made), EFI_SUCCESS);
    disks.push_back(Bytes(reinterpret_cast<const uint8_t*>(made), reinterpret_cast<const uint8_t*>(made) + DevicePathSize(made)));
  }
  // The short form of a GPT partition: number 1, 1 MiB in, the partition's own GUID.
  auto shortForm = [](const std::string& text) {
    // Reads pairs of hex digits from position at. The first three fields of a GUID lie
    // little-endian in memory, so their bytes are turned round: 6E1F3A52 becomes 52 3A 1F 6E.
    auto hex = [&](size_t at, size_t bytes, bool reversed) {
      Bytes b;
      for (size_t i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(std::stoul(text.substr(at + 2 * i, 2), nullptr, 16)));
      if (reversed) std::reverse(b.begin(), b.end());
      return b;
    };
    // The positions 0, 9, 14, 19 and 24 step over the dashes of the text form. The last two fields
    // keep the order in which they are written.
    Bytes guid = Cat({hex(0, 4, true), hex(9, 2, true), hex(14, 2, true), hex(19, 2, false), hex(24, 6, false)});
    // Has to agree with the partition FatImage asks sfdisk for: number 1, first block 2048 and
    // 32768 blocks.
    return Node(4, 1, Cat({Le(1, 4), Le(2048, 8), Le(16384 * 2, 8), guid, Bytes{2, 2}}));
  };
  // The path the partition driver is expected to give the child: the disk's path followed by the
  // same node as in the short form.
  auto partitionOf = [&](size_t i) { return Cat({Bytes(disks[i].begin(), disks[i].end() - 4), shortForm(guids[i]), kEnd}); };
  auto hddp = [] {
    UINT8 buffer[4096];
    UINTN size = sizeof(buffer);
    if (emu::RuntimeServices()->GetVariable(PartitionPathCacheName, &PARTITION_PATH_CACHE_GUID, nullptr, &size, buffer) !=
        EFI_SUCCESS)
      return Bytes{};
    return Bytes(buffer, buffer + size);
  };
  // Partition 0 comes second, so the first case has to find it behind the other.
  Bytes cache = Instances({partitionOf(1), partitionOf(0)});
  emu::RuntimeServices()->SetVariable(PartitionPathCacheName, &PARTITION_PATH_CACHE_GUID,
                                      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, cache.size(), cache.data());
  // The first case moves partition 0 to the front, which leaves partition 1 second for the next
  // case: both are found through the second instance.
  struct Case {
    size_t disk;
    EFI_STATUS status;
  } cases[] = {{0, EFI_NOT_READY}, {1, EFI_ABORTED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(guids[c.disk]);
    Bytes path = Path({shortForm(guids[c.disk])});
    EXPECT_EQ(Owned(ExpandShortFormPath(Dp(path), nullptr)), WithDefaultFile(partitionOf(c.disk)));
    LoadOptionRecord r = {};
    LoadOptionInit(&r, LoadOptionNumberUnassigned, LoadOptionTypeBoot, LOAD_OPTION_ACTIVE, u"Gpt", Dp(path), nullptr, 0);
    BootLoadOption(&r);
    EXPECT_EQ(r.Status, c.status);
    LoadOptionFree(&r);
    // The partition just booted is first and the other one behind it; neither was dropped or
    // doubled.
    EXPECT_EQ(hddp(), Instances({partitionOf(c.disk), partitionOf(1 - c.disk)}));
  }
  EXPECT_EQ(emu::FatOpenFiles(), 0u);
  // The disk goes before its pages, because it reads from them as long as it is registered.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(ramDisk->Unregister(Dp(disks[i])), EFI_SUCCESS);
    EXPECT_EQ(emu::BootServices()->FreePages(pages[i], images[i].size() / 4096), EFI_SUCCESS);
  }
  ShutdownAfterDownloads();
  fs::remove_all(dir);
}

// A FAT disk on a port: the file-path short form finds the long-named file, which boots; the
// volume refuses writes.
TEST_F(BootOption, FatDiskServesLongNamesReadOnly) {
  Bytes image = FatImage(dir_, 16, 16384, Application());
  if (image.empty()) GTEST_SKIP() << "mkfs.fat or mtools missing: run tools/deps";
  emu::InstallFatDriver();
  ASSERT_NE(emu::AddDisk((dir_ / "fat16.img").string(), true), nullptr);
  // The file was stored as "The loader under a long name.efi", so this also shows that names match
  // whatever their case.
  EXPECT_EQ(Boot(Path({File(u"\\efi\\boot\\THE LOADER UNDER A LONG NAME.EFI")})), kImageStatus);
  EXPECT_EQ(emu::FatOpenFiles(), 0u);
  Bytes any = Path({File(u"\\EFI\\BOOT\\BOOTX64.EFI")});
  Bytes found = Owned(ExpandShortFormPath(Dp(any), nullptr));
  ASSERT_FALSE(found.empty());
  const EFI_DEVICE_PATH_PROTOCOL* remaining = Dp(found);
  EFI_HANDLE volume = nullptr;
  // LocateDevicePath moves this pointer to the part of the path behind the volume; the bytes in
  // found are not changed, so the cast is harmless.
  auto* cursor = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(remaining);
  ASSERT_EQ(emu::BootServices()->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &cursor, &volume), EFI_SUCCESS);
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* fsp = FileSystemOf(volume);
  EFI_FILE_PROTOCOL* root = nullptr;
  ASSERT_EQ(fsp->OpenVolume(fsp, &root), EFI_SUCCESS);
  EFI_FILE_PROTOCOL* file = nullptr;
  // Creating a file must fail as write-protected and not as missing, which the next call checks
  // for a file that is really absent.
  EXPECT_EQ(root->Open(root, &file, u"\\EFI\\BOOT\\new.efi", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0),
            EFI_WRITE_PROTECTED);
  EXPECT_EQ(root->Open(root, &file, u"\\EFI\\BOOT\\missing.efi", EFI_FILE_MODE_READ, 0), EFI_NOT_FOUND);
  // The volume's root counts as an open file too, so it has to be closed before the last check.
  root->Close(root);
  EXPECT_EQ(emu::FatOpenFiles(), 0u);
}

// ---- Memory types ----

struct MemoryTypeCase {
  const char* what;
  // Taken from the hand-off HOB. It decides whether counts may shrink and whether they are updated
  // at all.
  EFI_BOOT_MODE mode;
  // cur is the use during this boot, from the configuration table; prev is the count that this
  // boot started with, from the HOB.
  uint32_t cur, prev;
  std::optional<uint32_t> next;  // nothing: no variable written
};

// The expected figures: a count that is replaced becomes the use plus a quarter, so 100 pages give
// 125, with four as the least. A use above the old count replaces it, as with 100 against 90. An
// old count more than half above the use, 160 against 100, is cut only when booting with default
// settings.
TEST_F(BootOption, MemoryTypeInformationFollowsUse) {
  MemoryTypeCase cases[] = {
      {"grew far: kept", BOOT_WITH_FULL_CONFIGURATION, 100, 160, 160},
      {"grew far, default settings: shrinks", BOOT_WITH_DEFAULT_SETTINGS, 100, 160, 125},
      {"within half: kept", BOOT_WITH_FULL_CONFIGURATION, 100, 150, 150},
      {"short: grows by a quarter", BOOT_WITH_FULL_CONFIGURATION, 100, 90, 125},
      {"tiny: at least four", BOOT_WITH_FULL_CONFIGURATION, 2, 0, 4},
      {"recovery: untouched", BOOT_IN_RECOVERY_MODE, 100, 90, std::nullopt},
  };
  for (const MemoryTypeCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A size of 0 deletes the variable, so what one case wrote cannot pass for the result of the
    // next.
    emu::RuntimeServices()->SetVariable(MemoryTypeInformationName, &MEMORY_TYPE_PAGES_GUID, 0, 0, nullptr);
    // The HOB list: the hand-off HOB, the saved counts (no terminator: the HOB's size bounds the
    // walk), the end.
    Bytes hobs(sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0);
    EFI_HOB_HANDOFF_INFO_TABLE phit = {};
    phit.Header = {EFI_HOB_TYPE_HANDOFF, sizeof(phit), 0};
    phit.BootMode = c.mode;
    std::memcpy(hobs.data(), &phit, sizeof(phit));
    // The HOB's length is 40: an 8-byte header, the 16-byte GUID and two entries of 8 bytes.
    Bytes guidHob = Cat({Le(EFI_HOB_TYPE_GUID_EXTENSION, 2), Le(24 + 16, 2), Le(0, 4)});
    // Makes room for the GUID, which the next line copies in behind the header.
    guidHob.resize(8 + 16);
    std::memcpy(guidHob.data() + 8, &MEMORY_TYPE_PAGES_GUID, 16);
    // A type the table lacks is left as it is.
    Bytes absent = Cat({Le(EfiRuntimeServicesData, 4), Le(7, 4)});
    // Behind the two entries follows the end HOB, eight bytes long, directly at the place where a
    // terminator would be. Reading past the HOB's length would take it for an entry.
    guidHob = Cat({guidHob, Le(EfiBootServicesData, 4), Le(c.prev, 4), absent, Le(0xFFFF, 2), Le(8, 2), Le(0, 4)});
    hobs = Cat({hobs, guidHob});
    // The table has no terminator either: sixteen entries bound it.
    std::vector<MemoryTypePageCount> table(16, MemoryTypePageCount{EfiReservedMemoryType, 1});
    table[3] = {EfiBootServicesData, c.cur};
    emu::BootServices()->InstallConfigurationTable(&EFI_HOB_LIST_GUID, hobs.data());
    emu::BootServices()->InstallConfigurationTable(&MEMORY_TYPE_PAGES_GUID, table.data());
    UefiImageInit(emu::BenchImageHandle(), emu::SystemTable());  // forgets the HOB list seen before
    UpdateMemoryTypeInformation();
    std::optional<Bytes> written = Var(MemoryTypeInformationName, MEMORY_TYPE_PAGES_GUID);
    if (c.next) {
      // The variable has the HOB's entries in the HOB's order, with the one count changed, and
      // just as many of them: no terminator is added.
      EXPECT_EQ(written, Cat({Le(EfiBootServicesData, 4), Le(*c.next, 4), absent}));
    } else {
      EXPECT_FALSE(written);
    }
    // Both tables lie in vectors that end with this round of the loop, so they are taken out of
    // the system table first.
    emu::BootServices()->InstallConfigurationTable(&EFI_HOB_LIST_GUID, nullptr);
    emu::BootServices()->InstallConfigurationTable(&MEMORY_TYPE_PAGES_GUID, nullptr);
  }
}

// ---- File names ----

TEST_F(BootOption, FileNameIsTheTextAfterTheLastBackslash) {
  // Without a file node the path's text has no backslash, and the whole text is the name.
  struct Case {
    Bytes path;
    std::u16string name;
  } cases[] = {
      {Path({kRoot, File(u"\\EFI\\BOOT\\BOOTX64.EFI")}), u"BOOTX64.EFI"},
      {Path({kRoot}), u"PciRoot(0x0)"},
  };
  for (const Case& c : cases) {
    CHAR16* name = FileNameOfDevicePath(Dp(c.path));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::u16string(name), c.name);
    PoolFree(name);
  }
}

// ---- Firmware-volume files ----

TEST_F(BootOption, FirmwareVolumeFilesBootAndTheFrontPageItselfSkipsReadyToBoot) {
  Bytes app = Application();
  fv::PreparedImage prepared;
  std::string error;
  ASSERT_TRUE(fv::PrepareImage(app.data(), app.size(), false, false, &prepared, &error)) << error;
  const EFI_GUID other = {0x5a1e0b7e, 0x1d2c, 0x4b8a, {0x9e, 0x31, 0x40, 0x6c, 0x21, 0x7d, 0x0f, 0x55}};
  fv::VolumeSpec spec;
  // Two files with the same image under different names, so what differs between the boots below
  // can only come from the file's name.
  for (const EFI_GUID& name : {FRONT_MENU_FILE_GUID, other}) {
    fv::FileSpec file;
    file.name = name;
    file.type = 0x09;  // application
    fv::SectionSpec pe;
    pe.kind = fv::SectionKind::Pe32;
    pe.image = prepared;
    file.sections.push_back(pe);
    spec.files.push_back(file);
  }
  Bytes volume;
  ASSERT_TRUE(fv::BuildVolume(spec, &volume, nullptr, &error)) << error;
  EFI_HANDLE fvHandle = emu::InstallFirmwareVolume(volume, &error);
  ASSERT_NE(fvHandle, nullptr) << error;
  // A firmware file is named by a GUID, which is the whole 16-byte body of its node.
  auto fileNode = [](const EFI_GUID& g) {
    const auto* b = reinterpret_cast<const uint8_t*>(&g);
    return Node(4, 6, Bytes(b, b + 16));
  };
  Bytes volumePath = PathOf(fvHandle);
  Bytes head(volumePath.begin(), volumePath.end() - 4);
  Bytes own = Cat({head, fileNode(FRONT_MENU_FILE_GUID), kEnd});
  Bytes another = Cat({head, fileNode(other), kEnd});

  EXPECT_TRUE(IsOwnFirmwareFile(Dp(own)));
  EXPECT_EQ(Boot(own), kImageStatus);
  // Booting the front page's own file is not an attempt to boot a system, so ready-to-boot is not
  // signalled.
  std::vector<uint32_t> withoutReadyToBoot = {BootLoadImageCode, BootStartImageCode};
  EXPECT_EQ(Codes(), withoutReadyToBoot);
  EXPECT_EQ(Boot(another), kImageStatus);
  // The codes add up: the first boot left two, so index 2 is the first code of the second boot.
  EXPECT_EQ(Codes().at(2), ReadyToBootSignalledCode);

  // A memory-mapped volume's file is found again on a volume that is present.
  Bytes mapped = Path({Node(1, 3, Cat({Le(EfiMemoryMappedIO, 4), Le(0xFF000000, 8), Le(0xFFFFFFFF, 8)})),
                       fileNode(other)});
  // The address range in the path belongs to no volume here; the file is found by its name on the
  // volume that is installed.
  EXPECT_EQ(Owned(ExpandShortFormPath(Dp(mapped), nullptr)), another);
  EXPECT_EQ(Boot(mapped), kImageStatus);
  // A file node too short to hold its name names nothing.
  Bytes cut = Path({Node(1, 3, Cat({Le(EfiMemoryMappedIO, 4), Le(0xFF000000, 8), Le(0xFFFFFFFF, 8)})),
                    Node(4, 6, Bytes(8, 0))});
  // Eight bytes are half a GUID.
  EXPECT_EQ(ExpandShortFormPath(Dp(cut), nullptr), nullptr);
  // Removed here because TearDown does not do it and compares the allocations.
  emu::RemoveFirmwareVolumes();
}

// ---- What the started image sees ----

struct StartSeen {
  Bytes loadOptions;
  bool parentNull = false;
  // Tells an image that was started without load options from one that was not started at all.
  bool seen = false;
};
// Global, because the status-code protocol gives its callback no context to write to.
StartSeen gStartSeen;
// One entry for each call: image, x, y, width, height.
std::vector<std::vector<uintptr_t>> gLogoCalls;

// Status codes spied on: just before StartImage the newest image is the one to start.
std::vector<uint32_t> gSpyCodes;
uint64_t gAdvanceAtStart = 0;  // virtual time that passes while the image would run, in ns
// Keeps each code and, at the one reported just before StartImage, looks at the loaded image as
// the image would see itself.
EFI_STATUS EFIAPI SpyReport(EFI_STATUS_CODE_TYPE, EFI_STATUS_CODE_VALUE value, UINT32, const EFI_GUID*,
                            const EFI_STATUS_CODE_DATA*) {
  gSpyCodes.push_back(value);
  if (value != BootStartImageCode) return EFI_SUCCESS;
  // The image itself returns at once. Time is moved here instead, with the watchdog already set,
  // so it passes as if the image were running.
  if (gAdvanceAtStart != 0) emu::AdvanceTime(gAdvanceAtStart);
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (emu::BootServices()->LocateHandleBuffer(ByProtocol, &EFI_LOADED_IMAGE_PROTOCOL_GUID, nullptr, &count,
                                              &handles) != EFI_SUCCESS)
    return EFI_SUCCESS;
  EFI_LOADED_IMAGE_PROTOCOL* li = nullptr;
  // The image to start was loaded last, so its handle is taken from the end of the list.
  emu::BootServices()->HandleProtocol(handles[count - 1], &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID**>(&li));
  emu::BootServices()->FreePool(handles);
  auto* b = static_cast<const uint8_t*>(li->LoadOptions);
  // Copied, because the image and its options are gone when the test compares them.
  gStartSeen.loadOptions = li->LoadOptionsSize != 0 ? Bytes(b, b + li->LoadOptionsSize) : Bytes{};
  // A boot option's image is expected to have no parent, so it does not look like a child of the
  // setup application.
  gStartSeen.parentNull = li->ParentHandle == nullptr;
  gStartSeen.seen = true;
  return EFI_SUCCESS;
}
EFI_STATUS_CODE_PROTOCOL gSpy = {SpyReport};

EFI_STATUS EFIAPI RecordLogo(LOGO_STATE_PROTOCOL*, VOID* image, UINTN x, UINTN y, UINTN w, UINTN h) {
  gLogoCalls.push_back({reinterpret_cast<uintptr_t>(image), x, y, w, h});
  return EFI_SUCCESS;
}
LOGO_STATE_PROTOCOL gLogo = {RecordLogo};

// The minimal image with another status to return.
Bytes ApplicationReturning(EFI_STATUS status) {
  Bytes image = Application();
  // Finds the eight bytes of the returned value in the image and overwrites them with as many, so
  // no offset or size in the headers changes.
  Bytes value = Le(pe::testing::kMinimalValue, 8);
  auto at = std::search(image.begin(), image.end(), value.begin(), value.end());
  EXPECT_NE(at, image.end());
  Bytes replacement = Le(status, 8);
  std::copy(replacement.begin(), replacement.end(), at);
  return image;
}

// Does without the fixture, because the spy has to be the status-code protocol here and the
// fixture installs a recorder.
TEST(BootStart, ImageGetsTheOptionalDataUnlessDiscoveredAndTheLogoIsCleared) {
  emu::Boot(emu::MachineConfig{});
  UefiImageInit(emu::BenchImageHandle(), emu::SystemTable());
  emu::InstallPlatformProtocols();
  EFI_HANDLE h = nullptr;
  emu::BootServices()->InstallMultipleProtocolInterfaces(&h, &EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, &gSpy,
                                                         &LOGO_STATE_PROTOCOL_GUID, &gLogo, nullptr);
  fs::path root = fs::temp_directory_path() / ("bootstart-" + std::to_string(::getpid()));
  fs::create_directories(root / "EFI" / "BOOT");
  // Returns an error, so that each case also reports the failed start.
  Bytes failing = ApplicationReturning(EFI_NOT_READY);
  std::ofstream(root / "EFI" / "BOOT" / "BOOTX64.EFI", std::ios::binary)
      .write(reinterpret_cast<const char*>(failing.data()), static_cast<std::streamsize>(failing.size()));
  Bytes path = WithDefaultFile(PathOf(emu::AddVolume(root.string())));
  const auto* guid = reinterpret_cast<const uint8_t*>(&DISCOVERED_OPTION_GUID);
  // Optional data that is exactly the 16-byte discovery GUID marks an option the firmware made
  // itself and is kept from the image. One byte more and it is the user's data, passed on whole.
  struct Case {
    const char* what;
    Bytes optional;
    Bytes seen;
  } cases[] = {
      {"the user's data", {9, 8, 7}, {9, 8, 7}},
      {"no data", {}, {}},
      {"a discovered option", Bytes(guid, guid + 16), {}},
      {"the GUID and more", Cat({Bytes(guid, guid + 16), Bytes{1}}), Cat({Bytes(guid, guid + 16), Bytes{1}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gStartSeen = {};
    gLogoCalls.clear();
    gSpyCodes.clear();
    LoadOptionRecord r = {};
    LoadOptionInit(&r, LoadOptionNumberUnassigned, LoadOptionTypeBoot, LOAD_OPTION_ACTIVE, u"Start", Dp(path),
                   c.optional.empty() ? nullptr : c.optional.data(), static_cast<UINT32>(c.optional.size()));
    BootLoadOption(&r);
    EXPECT_EQ(r.Status, EFI_NOT_READY);
    LoadOptionFree(&r);
    EXPECT_TRUE(gStartSeen.seen);
    EXPECT_EQ(gStartSeen.loadOptions, c.seen);
    EXPECT_TRUE(gStartSeen.parentNull);
    // Exactly one call, with no image and an empty rectangle, which clears the logo.
    EXPECT_EQ(gLogoCalls, (std::vector<std::vector<uintptr_t>>{{0, 0, 0, 0, 0}}));
    ASSERT_FALSE(gSpyCodes.empty());
    EXPECT_EQ(gSpyCodes.back(), BootStartFailedCode);
  }

  // The image runs under a 300-second watchdog, which is off once it has returned.
  auto boot = [&] {
    LoadOptionRecord r = {};
    LoadOptionInit(&r, LoadOptionNumberUnassigned, LoadOptionTypeBoot, LOAD_OPTION_ACTIVE, u"Start", Dp(path),
                   nullptr, 0);
    BootLoadOption(&r);
    LoadOptionFree(&r);
  };
  // One second short of BootWatchdogSeconds: the image returns and the machine stays on.
  gAdvanceAtStart = 299ull * 1000000000;
  EXPECT_FALSE(emu::CatchPowerOff(boot));
  // Far more than 300 seconds pass after the return without a power-off, so the watchdog was
  // turned off and not merely left running.
  EXPECT_FALSE(emu::CatchPowerOff([] { emu::AdvanceTime(400ull * 1000000000); }));
  // One second over the limit while the image runs: now the machine is switched off.
  gAdvanceAtStart = 301ull * 1000000000;
  EXPECT_TRUE(emu::CatchPowerOff(boot));
  EXPECT_EQ(emu::LastPowerOff().why, "watchdog timer expired");
  // Set back because the spy is global and would move the time in later boots too.
  gAdvanceAtStart = 0;
  emu::ShutdownStorage();
  emu::Shutdown();
  fs::remove_all(root);
}

// ---- Debian's boot loaders ----

namespace loaders {

// One boot loader and what is expected of it. The image check applies to all of them; the other
// two fields matter for those that are started.
struct Loader {
  const char* file;
  bool accepted;
  const char* firstScreen;  // a line it prints first; nullptr: not started here
  const char* leaves;       // a rule it breaks on the bench, or nullptr
};
// The entry for 32-bit x86 shows the refusal with a real file; the others are x64 images.
const Loader kLoaders[] = {
    {"/usr/lib/systemd/boot/efi/systemd-bootx64.efi", true, "No loader found.", nullptr},
    // Started, it faults at once: probing for ISA cards it writes to I/O port 0x110 with a raw
    // port instruction, which a host process cannot execute and no service stands in for.
    {"/usr/lib/ipxe/ipxe.efi", true, nullptr, nullptr},
    // Started, it gets the highest conventional range the map shows below 4 GiB, asked for by
    // address, then faults before its first line: timing the TSC against the PIT it reads I/O
    // port 0x61 with a raw port instruction, which a host process cannot execute.
    {"/usr/lib/grub/x86_64-efi/monolithic/grubx64.efi", true, nullptr, nullptr},
    // With no second stage beside it, it says so and returns (when it does so within the limit)
    // with its own pool still held.
    {"/usr/lib/shim/shimx64.efi", true, "Failed to open \\EFI\\BOOT\\grubx64.efi", "leak at exit"},
    {"/usr/lib/grub/i386-efi/monolithic/grubia32.efi", false, nullptr, nullptr},
};

// A file that cannot be opened gives an empty vector, which the callers take as missing.
Bytes ReadHost(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The limit a loader runs under: the machine is switched off.
VOID EFIAPI TimeIsUp(EFI_EVENT, VOID*) {
  // The power-off ends a loader that waits for input and would not return; CatchPowerOff in the
  // test below takes it up.
  emu::PowerOffRecord r;
  r.happened = true;
  r.why = "time limit";
  emu::PowerOff(r);
}

}  // namespace loaders

// ---- The firmware build's images ----

// The PE32+ images of the firmware build boot from a volume's default file: Demo.efi returns
// the status its load options ask for, and the record keeps it; the Shell runs a command given
// in its load options and returns. Host images are ELF objects: the check refuses them.
TEST(FirmwareBuildImages, DemoAndShellBoot) {
  fs::path demo, shell;
  for (const fs::path& p : fwtest::FirmwareImages(FW_SOURCE_DIR)) {
    if (p.filename() == "Demo.efi") demo = p;
    if (p.filename() == "Shell.efi") shell = p;
  }
  // Comes before the check for the firmware build, so this refusal is tested even where that build
  // is missing.
  Bytes host = loaders::ReadHost(FW_IMAGE_DIR "/MemDiskDriver.so");
  ASSERT_FALSE(host.empty());
  EXPECT_FALSE(IsBootableImage(host.data(), host.size()));
  if (demo.empty() || shell.empty()) GTEST_SKIP() << "no firmware build: build the firmware preset";
  // Load options are a UTF-16 string whose NUL counts in the size: "exit 6" becomes 14 bytes.
  auto utf16 = [](const std::u16string& text) {
    Bytes b;
    for (char16_t ch : text) b = Cat({b, Le(ch, 2)});
    return Cat({b, Le(0, 2)});
  };
  struct Case {
    fs::path image;
    std::u16string options;
    EFI_STATUS status;
    const char* shows;
  } cases[] = {
      {demo, u"exit 6", EFI_NOT_READY, "Load options: \"exit 6\""},
      {demo, u"", EFI_SUCCESS, "Hello from the demonstration image."},
      {shell, u"Shell.efi -nostartup -exit echo booted-by-option", EFI_SUCCESS, "booted-by-option"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image.string());
    emu::Boot(emu::MachineConfig{});
    UefiImageInit(emu::BenchImageHandle(), emu::SystemTable());
    emu::InstallPlatformProtocols();
    emu::InstallHiiServices();
    emu::InstallConsoles(emu::ConsoleOptions{});
    fs::path root = fs::temp_directory_path() / ("fwimage-" + std::to_string(::getpid()));
    // The cases share one directory name, so what the last one left is cleared first.
    fs::remove_all(root);
    fs::create_directories(root / "EFI" / "BOOT");
    fs::copy_file(c.image, root / "EFI" / "BOOT" / "BOOTX64.EFI");
    Bytes image = fwtest::ReadFile(c.image);
    EXPECT_TRUE(IsBootableImage(image.data(), image.size()));
    Bytes path = WithDefaultFile(PathOf(emu::AddVolume(root.string())));
    // Without options the record gets no optional data at all, not an empty string of one NUL.
    Bytes optional = c.options.empty() ? Bytes{} : utf16(c.options);
    LoadOptionRecord r = {};
    LoadOptionInit(&r, LoadOptionNumberUnassigned, LoadOptionTypeBoot, LOAD_OPTION_ACTIVE, u"Image", Dp(path),
                   optional.empty() ? nullptr : optional.data(), static_cast<UINT32>(optional.size()));
    BootLoadOption(&r);
    EXPECT_EQ(r.Status, c.status);
    if (r.ExitData != nullptr) emu::BootServices()->FreePool(r.ExitData);
    LoadOptionFree(&r);
    // Flushed so that the image's last lines are in the log before it is searched.
    emu::FlushConsoleLog();
    std::string log = emu::ConsoleLog();
    EXPECT_NE(log.find(c.shows), std::string::npos) << log;
    emu::RemoveConsoles();
    emu::ShutdownStorage();
    emu::Shutdown();
    fs::remove_all(root);
  }
}

// Each loader Debian ships for this machine passes the image check and, started from a volume's
// default file in real time under a three-second limit, shows its first screen; the 32-bit one is
// refused.
TEST(DebianLoaders, AcceptedOnesStartAndShowTheirFirstScreen) {
  for (const loaders::Loader& l : loaders::kLoaders) {
    SCOPED_TRACE(l.file);
    Bytes image = loaders::ReadHost(l.file);
    // Skipping ends the whole test, so the loaders after a missing one are not tried in that run.
    if (image.empty()) GTEST_SKIP() << l.file << " missing: run tools/deps";
    EXPECT_EQ(IsBootableImage(image.data(), image.size()), l.accepted ? TRUE : FALSE);
    // The image check above applies to these as well; they are just not started.
    if (l.firstScreen == nullptr) continue;
    emu::MachineConfig real;
    // Real time, because a loader that polls or waits would not let virtual time reach the limit
    // by itself.
    real.time = emu::TimeMode::Real;
    emu::Boot(real);
    UefiImageInit(emu::BenchImageHandle(), emu::SystemTable());
    emu::InstallPlatformProtocols();
    emu::ConsoleOptions console;
    console.virtualTime = false;
    emu::InstallConsoles(console);
    EFI_EVENT limit = nullptr;
    emu::BootServices()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, loaders::TimeIsUp, nullptr, &limit);
    // Timer periods are in units of 100 ns, so 10000000 make a second and the limit is three.
    emu::BootServices()->SetTimer(limit, TimerRelative, 3 * 10000000ull);
    // Announced before the start, since the loader breaks the rule while it runs.
    if (l.leaves != nullptr) emu::ExpectRule(l.leaves);
    fs::path root = fs::temp_directory_path() / ("loader-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "EFI" / "BOOT");
    std::ofstream(root / "EFI" / "BOOT" / "BOOTX64.EFI", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    EFI_HANDLE volume = emu::AddVolume(root.string());
    Bytes path = WithDefaultFile(PathOf(volume));
    // Whether the loader returned or ran into the limit makes no difference here, so the result is
    // ignored; the console log decides.
    emu::CatchPowerOff([&] {
      LoadOptionRecord r = {};
      LoadOptionInit(&r, LoadOptionNumberUnassigned, LoadOptionTypeBoot, LOAD_OPTION_ACTIVE, u"Loader", Dp(path),
                     nullptr, 0);
      BootLoadOption(&r);
    });
    // Whether the loader got to return within the limit is the host's timing: the rule it
    // breaks on return is allowed, not required.
    if (l.leaves != nullptr) emu::SettleExpectedRules();
    emu::FlushConsoleLog();
    std::string log = emu::ConsoleLog();
    EXPECT_NE(log.find(l.firstScreen), std::string::npos) << log;
    emu::RemoveConsoles();
    emu::ShutdownStorage();
    emu::Shutdown();
    fs::remove_all(root);
  }
}

}  // namespace
