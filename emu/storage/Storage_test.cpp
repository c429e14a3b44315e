// Volumes and disks as images see them: handles found through boot services.
#include "emu/storage/Storage.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "emu/core/Machine.h"
#include "emu/storage/internal/PartitionTable.h"
#include "uefi/Gpt.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/DevicePathNodes.h"
#include "uefi/Protocol/SimpleFileSystem.h"
#include "uefi/Protocol/UsbIo.h"

namespace emu {
namespace {

namespace fs = std::filesystem;

// Looks up protocol T on a handle through boot services, as an image would. The null result serves
// two purposes here: a failed lookup to assert against, and the expected answer for handles that
// must not carry the protocol.
template <class T>
T* Get(EFI_HANDLE h) {
  void* p = nullptr;
  if (BootServices()->HandleProtocol(h, &ProtocolGuid<T>, &p) != EFI_SUCCESS) return nullptr;
  return static_cast<T*>(p);
}

// Copies a handle's whole device path, end node included, so paths can be compared by value. Each
// node stores its length little-endian in bytes 2 and 3 (0x2a, 0x00 is 42), and that length moves
// the walk on. The handle must carry a device path, since the walk stops only at an end-type node.
std::vector<UINT8> PathOf(EFI_HANDLE h) {
  auto* p = reinterpret_cast<UINT8*>(Get<EFI_DEVICE_PATH_PROTOCOL>(h));
  std::vector<UINT8> out;
  for (;;) {
    UINT16 len = UINT16(p[2] | p[3] << 8);
    out.insert(out.end(), p, p + len);
    if (p[0] == END_DEVICE_PATH_TYPE) return out;
    p += len;
  }
}

// The node of `type`/`subType` in the path, or nullptr.
const UINT8* NodeIn(const std::vector<UINT8>& path, UINT8 type, UINT8 subType) {
  // The bound keeps the four-byte node header inside the vector. The end node is exactly four
  // bytes, so it is still examined, and its length then ends the loop. The result points into
  // `path`, so callers keep the vector in a named variable for as long as they use the node.
  for (size_t i = 0; i + 4 <= path.size(); i += path[i + 2] | path[i + 3] << 8)
    if (path[i] == type && path[i + 1] == subType) return &path[i];
  return nullptr;
}

// Gives each test its own host directory and a freshly booted machine. Teardown order matters:
// storage goes before the machine, as ShutdownStorage requires, and the host files are removed
// last. Tests that have already called ShutdownStorage simply have it called again.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/emu-storage-m-XXXXXX";
    // mkdtemp fills in the X's in place, so the template must be a writable array and top_ can be
    // set only afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    Boot({});
  }
  void TearDown() override {
    ShutdownStorage();
    Shutdown();
    fs::remove_all(top_);
  }
  fs::path top_;
};

TEST_F(StorageTest, VolumesOnHandles) {
  fs::create_directories(top_ / "v0");
  fs::create_directories(top_ / "v1");
  std::ofstream(top_ / "v1" / "hello.txt") << "hi";
  EFI_HANDLE v0 = AddVolume((top_ / "v0").string());
  EFI_HANDLE v1 = AddVolume((top_ / "v1").string(), {.label = u"DATA"});
  ASSERT_NE(v0, nullptr);
  ASSERT_NE(v1, nullptr);
  // A host directory that was never created yields a null handle.
  EXPECT_EQ(AddVolume((top_ / "none").string()), nullptr);

  // Distinct, stable paths: one USB port per volume, in order of addition.
  auto p0 = PathOf(v0), p1 = PathOf(v1);
  EXPECT_NE(p0, p1);
  auto* usb = reinterpret_cast<const USB_DEVICE_PATH*>(NodeIn(p1, MESSAGING_DEVICE_PATH, MSG_USB_DP));
  ASSERT_NE(usb, nullptr);
  // Ports count from zero in order of addition, so the second volume sits on port 1.
  EXPECT_EQ(usb->ParentPortNumber, 1);
  ASSERT_NE(NodeIn(p1, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP), nullptr);

  auto* sfs = Get<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(v1);
  ASSERT_NE(sfs, nullptr);
  EFI_FILE_PROTOCOL *root, *f;
  ASSERT_EQ(sfs->OpenVolume(sfs, &root), EFI_SUCCESS);
  // The host file is hello.txt, so opening it in capitals checks case-insensitive lookup.
  ASSERT_EQ(root->Open(root, &f, u"HELLO.TXT", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  // The root and the file make two; v0 was never opened, so it has none.
  EXPECT_EQ(OpenFileHandles(v1), 2u);
  EXPECT_EQ(OpenFileHandles(v0), 0u);
  f->Close(f);
  // The same file opened a moment ago, so the failure below can come only from the injected fault.
  // That failed open leaves no handle behind, which is why shutdown counts just the root.
  InjectFileFault(v1, FileOp::Open, EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(root->Open(root, &f, u"hello.txt", EFI_FILE_MODE_READ, 0), EFI_VOLUME_CORRUPTED);
  // The root is left open on purpose: shutdown reports it.
  EXPECT_EQ(ShutdownStorage(), 1u);
}

// A stick given strings answers them in its one language and carries Block I/O as a USB stack
// leaves a stick: the whole removable medium on the stick, a partition under the file system.
// A stick without strings keeps no block device, and shutdown takes every one away.
TEST_F(StorageTest, SticksWithStringsHaveBlockDevices) {
  fs::create_directories(top_ / "v0");
  fs::create_directories(top_ / "v1");
  EFI_HANDLE plain = AddVolume((top_ / "v0").string());
  EFI_HANDLE named = AddVolume((top_ / "v1").string(), {.usbProduct = u"Pocket", .usbSerial = u"S 1"});
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(named, nullptr);
  // Finds the stick above a volume: LocateDevicePath picks the closest handle along the path that
  // carries USB I/O. The call advances the pointer it is given, so it gets a local copy.
  auto stickOf = [](EFI_HANDLE volume) {
    auto* path = Get<EFI_DEVICE_PATH_PROTOCOL>(volume);
    EFI_HANDLE stick = nullptr;
    EXPECT_EQ(BootServices()->LocateDevicePath(&EFI_USB_IO_PROTOCOL_GUID, &path, &stick), EFI_SUCCESS);
    return stick;
  };
  EFI_HANDLE stick = stickOf(named);
  auto* usb = Get<EFI_USB_IO_PROTOCOL>(stick);
  ASSERT_NE(usb, nullptr);
  EFI_USB_DEVICE_DESCRIPTOR device{};
  ASSERT_EQ(usb->UsbGetDeviceDescriptor(usb, &device), EFI_SUCCESS);
  // Index 0 is how a USB descriptor says it has no such string.
  EXPECT_EQ(device.StrManufacturer, 0);
  struct Case {
    UINT16 lang;
    UINT8 id;
    EFI_STATUS status;
    std::u16string text;
  };
  // The failing rows cover a language the stick does not speak and two unused indexes. Index 1
  // finds nothing, so product and serial do not move down to fill the place of the absent
  // manufacturer.
  const Case cases[] = {{0x0409, device.StrProduct, EFI_SUCCESS, u"Pocket"},
                        {0x0409, device.StrSerialNumber, EFI_SUCCESS, u"S 1"},
                        {0x0407, device.StrProduct, EFI_NOT_FOUND, u""},
                        {0x0409, 1, EFI_NOT_FOUND, u""},
                        {0x0409, 4, EFI_NOT_FOUND, u""}};
  for (const Case& c : cases) {
    // Reset on every pass, so a row that yields no string is skipped rather than seeing the
    // previous row's freed pointer. A returned string is pool memory that the caller frees.
    CHAR16* text = nullptr;
    EXPECT_EQ(usb->UsbGetStringDescriptor(usb, c.lang, c.id, &text), c.status) << int(c.id);
    if (text == nullptr) continue;
    EXPECT_EQ(std::u16string(text), c.text);
    BootServices()->FreePool(text);
  }

  auto* whole = Get<EFI_BLOCK_IO_PROTOCOL>(stick);
  auto* partition = Get<EFI_BLOCK_IO_PROTOCOL>(named);
  ASSERT_NE(whole, nullptr);
  ASSERT_NE(partition, nullptr);
  EXPECT_TRUE(whole->Media->RemovableMedia);
  EXPECT_FALSE(whole->Media->LogicalPartition);
  EXPECT_TRUE(partition->Media->LogicalPartition);
  EXPECT_GT(whole->Media->LastBlock, partition->Media->LastBlock);
  UINT8 block[512];
  // A well-formed read reaches the medium and fails there, while one block past the end is refused
  // as a bad argument. The pair shows that the range is checked before the device error is given.
  EXPECT_EQ(whole->ReadBlocks(whole, whole->Media->MediaId, 0, sizeof block, block), EFI_DEVICE_ERROR);
  EXPECT_EQ(whole->ReadBlocks(whole, whole->Media->MediaId, whole->Media->LastBlock + 1, sizeof block, block),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Get<EFI_BLOCK_IO_PROTOCOL>(plain), nullptr);
  EXPECT_EQ(Get<EFI_BLOCK_IO_PROTOCOL>(stickOf(plain)), nullptr);

  EXPECT_EQ(ShutdownStorage(), 0u);
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  EXPECT_EQ(BootServices()->LocateHandleBuffer(ByProtocol, &EFI_BLOCK_IO_PROTOCOL_GUID, nullptr, &count, &handles),
            EFI_NOT_FOUND);
}

// The file protocol is a boot-time service: above its TPL ceiling, or once boot services are gone
// (through a pointer kept from before), a call breaks a rule.
TEST_F(StorageTest, FileCallsAboveTheCeilingOrAfterExitBootServicesBreakRules) {
  fs::create_directories(top_ / "v0");
  EFI_HANDLE v0 = AddVolume((top_ / "v0").string());
  auto* sfs = Get<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(v0);
  ASSERT_NE(sfs, nullptr);
  EFI_FILE_PROTOCOL* root = nullptr;
  ASSERT_EQ(sfs->OpenVolume(sfs, &root), EFI_SUCCESS);
  UINT64 at = 0;
  // TPL_NOTIFY lies above the level at which file calls are allowed. The level is restored before
  // the results are checked.
  const EFI_TPL old = BootServices()->RaiseTPL(TPL_NOTIFY);
  ExpectRule("TPL ceiling");
  root->GetPosition(root, &at);  // a directory has none (EFI_UNSUPPORTED): the entry is checked first
  BootServices()->RestoreTPL(old);
  EXPECT_EQ(RulesBroken(), std::vector<std::string>{"TPL ceiling"});

  std::vector<uint8_t> map(64 * 1024);
  UINTN size = map.size(), key = 0, descSize = 0;
  UINT32 version = 0;
  // Taken while boot services still exist. ExitBootServices accepts only the key of the current
  // memory map, so nothing that changes the map may come between the two calls.
  EFI_BOOT_SERVICES* bs = BootServices();
  ASSERT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), &key, &descSize, &version),
            EFI_SUCCESS);
  ASSERT_EQ(bs->ExitBootServices(nullptr, key), EFI_SUCCESS);
  ExpectRule("call after ExitBootServices");
  root->GetPosition(root, &at);
  EXPECT_EQ(RulesBroken().back(), "call after ExitBootServices");
  EXPECT_EQ(ShutdownStorage(), 1u);  // the root stays open; taking the volume away breaks nothing
  EXPECT_EQ(RulesBroken().size(), 2u);
}

TEST_F(StorageTest, DiskWithPartitions) {
  // An MBR disk with one FAT partition and one EFI system partition.
  std::vector<UINT8> img(4096 * 512, 0);
  // Image layout in 512-byte blocks: the MBR in block 0, partition 1 in 2048 to 3071, partition 2
  // in 3072 to 4095, ending exactly at the last of the 4096 blocks.
  MASTER_BOOT_RECORD mbr{};
  UINT32 sig = 0x12345678;
  memcpy(mbr.UniqueMbrSignature, &sig, 4);
  // The MBR stores these numbers as byte arrays, hence the copies.
  auto slot = [&](int i, UINT8 type, UINT32 start, UINT32 size) {
    mbr.Partition[i].OSIndicator = type;
    memcpy(mbr.Partition[i].StartingLBA, &start, 4);
    memcpy(mbr.Partition[i].SizeInLBA, &size, 4);
  };
  slot(0, 0x0c, 2048, 1024);
  slot(1, EFI_PARTITION, 3072, 1024);
  mbr.Signature = MBR_SIGNATURE;
  memcpy(img.data(), &mbr, sizeof mbr);
  // Marks the first byte of the second partition. Reading it back later as block 0 of that
  // partition proves the start offset is added.
  img[3072 * 512] = 0xe5;
  fs::path image = top_ / "disk.img";
  std::ofstream(image, std::ios::binary).write(reinterpret_cast<char*>(img.data()), std::streamsize(img.size()));
  // Eight zero blocks taken from after the MBR, so this disk has no partition table.
  std::ofstream(top_ / "plain.img", std::ios::binary).write(reinterpret_cast<char*>(img.data() + 512), 512 * 8);

  EFI_HANDLE disk = AddDisk(image.string());
  EFI_HANDLE plain = AddDisk((top_ / "plain.img").string(), true);
  ASSERT_NE(disk, nullptr);
  ASSERT_NE(plain, nullptr);
  auto plainPath = PathOf(plain);
  auto* sata = reinterpret_cast<const SATA_DEVICE_PATH*>(NodeIn(plainPath, MESSAGING_DEVICE_PATH, MSG_SATA_DP));
  ASSERT_NE(sata, nullptr);
  EXPECT_EQ(sata->HBAPortNumber, 1);
  // 0xffff means the disk is attached directly, with no port multiplier.
  EXPECT_EQ(sata->PortMultiplierPortNumber, 0xffff);
  EXPECT_TRUE(Get<EFI_BLOCK_IO_PROTOCOL>(plain)->Media->ReadOnly);

  // Collects the partition handles of all disks, telling them from whole disks by
  // LogicalPartition. A failed lookup gives an empty list. Only the handle array is freed; the
  // handles stay valid.
  auto partitions = [] {
    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    std::vector<EFI_HANDLE> parts;
    if (BootServices()->LocateHandleBuffer(ByProtocol, &EFI_BLOCK_IO_PROTOCOL_GUID, nullptr, &count, &handles))
      return parts;
    for (UINTN i = 0; i < count; ++i)
      if (Get<EFI_BLOCK_IO_PROTOCOL>(handles[i])->Media->LogicalPartition) parts.push_back(handles[i]);
    BootServices()->FreePool(handles);
    return parts;
  };
  auto parts = partitions();
  ASSERT_EQ(parts.size(), 2u);

  auto diskPath = PathOf(disk);
  for (EFI_HANDLE p : parts) {
    auto path = PathOf(p);
    // The partition's path is the disk's with a hard-drive node before the end.
    ASSERT_EQ(path.size(), diskPath.size() + sizeof(HARDDRIVE_DEVICE_PATH));
    // The last four bytes of the disk's path are its end node, which the partition's path replaces
    // with the hard-drive node.
    EXPECT_EQ(memcmp(path.data(), diskPath.data(), diskPath.size() - 4), 0);
    HARDDRIVE_DEVICE_PATH hd;
    memcpy(&hd, NodeIn(path, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP), sizeof hd);
    EXPECT_EQ(hd.MBRType, MBR_TYPE_PCAT);
    EXPECT_EQ(hd.SignatureType, SIGNATURE_TYPE_MBR);
    EXPECT_EQ(memcmp(hd.Signature, &sig, 4), 0);
    EXPECT_EQ(hd.PartitionSize, 1024u);
    void* marker = nullptr;
    // The system partition is recognised by a GUID installed on its handle. Partition numbers
    // start at 1, so slot 1 of the table is partition 2.
    bool esp = BootServices()->HandleProtocol(p, &storage::EFI_PART_TYPE_EFI_SYSTEM_PART_GUID, &marker) == EFI_SUCCESS;
    EXPECT_EQ(esp, hd.PartitionNumber == 2);
    EXPECT_EQ(hd.PartitionStart, hd.PartitionNumber == 1 ? 2048u : 3072u);
    if (esp) {
      auto* b = Get<EFI_BLOCK_IO_PROTOCOL>(p);
      alignas(8) UINT8 block[512];
      ASSERT_EQ(b->ReadBlocks(b, b->Media->MediaId, 0, 512, block), EFI_SUCCESS);
      EXPECT_EQ(block[0], 0xe5);
    }
  }

  auto* b = Get<EFI_BLOCK_IO_PROTOCOL>(disk);
  // Saved before the change, so the read below presents an outdated id.
  UINT32 id = b->Media->MediaId;
  ChangeMedia(disk);
  alignas(8) UINT8 block[512];
  EXPECT_EQ(b->ReadBlocks(b, id, 0, 512, block), EFI_MEDIA_CHANGED);
  SetMediaPresent(disk, false);
  // Uses the current id, so the missing medium is reported rather than a media change.
  EXPECT_EQ(b->ReadBlocks(b, b->Media->MediaId, 0, 512, block), EFI_NO_MEDIA);

  // Strict buffer alignment on the disk does not hide its partitions.
  ASSERT_NE(AddDisk(image.string(), {.ioAlign = 1u << 16}), nullptr);
  // The same image on a second disk adds its own two partitions to the first disk's two, which
  // still count although that disk's medium is out.
  EXPECT_EQ(partitions().size(), 4u);
}

}  // namespace
}  // namespace emu
