// MemDiskDriver started from a firmware volume on the bench: disks registered over memory and
// read and written as block devices, FAT images made disks, reserved disks published in the
// ACPI NFIT after ready-to-boot, and the driver's unload.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "emu/acpi/Acpi.h"
#include "emu/console/Console.h"
#include "emu/core/Machine.h"
#include "emu/fv/FirmwareVolume.h"
#include "emu/hii/Hii.h"
#include "emu/platform/Platform.h"
#include "tools/fv/FvBuilder.h"
#include "uefi/Protocol/AcpiTable.h"
#include "uefi/Protocol/BlockIo2.h"
#include "uefi/Protocol/DevicePathNodes.h"
#include "uefi/Protocol/FormBrowser2.h"
#include "uefi/Protocol/HiiConfigAccess.h"
#include "uefi/Protocol/HiiDatabase.h"
#include "uefi/Protocol/RamDisk.h"

namespace fs = std::filesystem;

namespace {

constexpr EFI_GUID kDriverFile = {0x28a03ff4, 0x12b3, 0x4305, {0xa4, 0x17, 0xbb, 0x1a, 0x4f, 0x94, 0x08, 0x1e}};
constexpr EFI_GUID kFormSet = {0x2a46715f, 0x3581, 0x4a55, {0x8e, 0x73, 0x2b, 0x76, 0x9a, 0xaa, 0x30, 0xc5}};
constexpr EFI_GUID kOtherType = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};

std::vector<uint8_t> ReadHostFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
void WriteHostFile(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}
bool Have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }
int Sh(const std::string& command) { return std::system(command.c_str()); }

std::vector<uint8_t> SsdtAml() { return ReadHostFile(RAMDISK_SSDT); }

// The driver's volume: its image, then in its own file a decoy raw section before the SSDT.
std::vector<uint8_t> DriverVolume(bool withSsdt) {
  fv::SectionSpec pe;
  pe.kind = fv::SectionKind::Pe32;
  pe.image.bytes = ReadHostFile(fs::path(FW_IMAGE_DIR) / "MemDiskDriver.so");
  fv::SectionSpec decoy;
  decoy.kind = fv::SectionKind::Raw;
  decoy.data.assign(64, 0);
  std::memcpy(decoy.data.data(), "SSDT", 4);
  std::memcpy(decoy.data.data() + 16, "OtherTbl", 8);
  fv::SectionSpec ssdt;
  ssdt.kind = fv::SectionKind::Raw;
  ssdt.data = SsdtAml();
  fv::FileSpec file;
  file.name = kDriverFile;
  file.type = EFI_FV_FILETYPE_DRIVER;
  file.sections = {pe, decoy};
  if (withSsdt) file.sections.push_back(ssdt);
  fv::VolumeSpec spec;
  spec.files = {file};
  std::vector<uint8_t> out;
  std::vector<fv::PlacedFile> placed;
  std::string error;
  EXPECT_TRUE(fv::BuildVolume(spec, &out, &placed, &error)) << error;
  return out;
}

EFI_DEVICE_PATH_PROTOCOL* NextNode(EFI_DEVICE_PATH_PROTOCOL* n) {
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<uint8_t*>(n) + (n->Length[0] | n->Length[1] << 8));
}

struct Nfit {
  uint32_t length = 0;
  struct Range {
    EFI_GUID type;
    uint64_t base, size;
  };
  std::vector<Range> ranges;
};

class MemDisk : public testing::Test {
 protected:
  void SetUp() override {
    emu::Boot(emu::MachineConfig{});
    emu::InstallPlatformProtocols();
    emu::InstallHiiServices();
    emu::InstallAcpiServices();
  }
  void TearDown() override {
    for (void* p : pool_) Bs()->FreePool(p);
    if (emu::ConsolesInstalled()) emu::RemoveConsoles();
    emu::RemoveAcpiServices();
    emu::Shutdown();
    emu::RemoveFirmwareVolumes();
  }
  EFI_BOOT_SERVICES* Bs() { return emu::BootServices(); }

  EFI_STATUS Start(bool withSsdt = true) {
    if (withSsdt && SsdtAml().empty()) ADD_FAILURE() << "no SSDT built (iasl missing? run tools/deps)";
    std::string error;
    volume_ = emu::InstallFirmwareVolume(DriverVolume(withSsdt), &error);
    EXPECT_NE(volume_, nullptr) << error;
    if (!emu::StartVolumeDrivers(volume_, &error)) {
      ADD_FAILURE() << error;
      return EFI_LOAD_ERROR;
    }
    EFI_STATUS s = Bs()->LocateProtocol(&EFI_RAM_DISK_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID**>(&rd_));
    if (s == EFI_SUCCESS) image_ = emu::ImageOfCode(reinterpret_cast<const void*>(rd_->Register));
    return s;
  }

  // Pool of the given type the test owns (freed at the end unless a disk of the form's owns it).
  uint8_t* Memory(size_t size, EFI_MEMORY_TYPE type = EfiBootServicesData) {
    VOID* p = nullptr;
    EXPECT_EQ(Bs()->AllocatePool(type, size, &p), EFI_SUCCESS);
    pool_.push_back(p);
    return static_cast<uint8_t*>(p);
  }

  EFI_DEVICE_PATH_PROTOCOL* Register(const void* base, uint64_t size, const EFI_GUID& type = EFI_VIRTUAL_DISK_GUID) {
    EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
    EXPECT_EQ(rd_->Register(reinterpret_cast<uint64_t>(base), size, &type, nullptr, &path), EFI_SUCCESS);
    return path;
  }

  template <class T>
  T* On(EFI_DEVICE_PATH_PROTOCOL* path) {
    EFI_DEVICE_PATH_PROTOCOL* rest = path;
    EFI_HANDLE h = nullptr;
    if (Bs()->LocateDevicePath(&ProtocolGuid<T>, &rest, &h) != EFI_SUCCESS) return nullptr;
    VOID* p = nullptr;
    Bs()->HandleProtocol(h, &ProtocolGuid<T>, &p);
    return static_cast<T*>(p);
  }

  // The form's config access, on the handle of its vendor path.
  EFI_HII_CONFIG_ACCESS_PROTOCOL* Form() {
    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    EFI_HII_CONFIG_ACCESS_PROTOCOL* found = nullptr;
    Bs()->LocateHandleBuffer(ByProtocol, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, nullptr, &count, &handles);
    for (UINTN i = 0; i < count; ++i) {
      EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
      if (Bs()->HandleProtocol(handles[i], &EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<VOID**>(&path)) != EFI_SUCCESS)
        continue;
      if (path->Type == HARDWARE_DEVICE_PATH && std::memcmp(reinterpret_cast<uint8_t*>(path) + 4, &kFormSet, 16) == 0)
        Bs()->HandleProtocol(handles[i], &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, reinterpret_cast<VOID**>(&found));
    }
    Bs()->FreePool(handles);
    return found;
  }
  EFI_STATUS Callback(EFI_BROWSER_ACTION action, EFI_QUESTION_ID id, UINT64 value = 0,
                      EFI_BROWSER_ACTION_REQUEST* request = nullptr, UINT64* answer = nullptr) {
    EFI_HII_CONFIG_ACCESS_PROTOCOL* form = Form();
    EXPECT_NE(form, nullptr);
    EFI_IFR_TYPE_VALUE v{};
    v.u64 = value;
    EFI_BROWSER_ACTION_REQUEST r = EFI_BROWSER_ACTION_REQUEST_NONE;
    EFI_STATUS s = form->Callback(form, action, id, EFI_IFR_TYPE_NUM_SIZE_64, &v, &r);
    if (request != nullptr) *request = r;
    if (answer != nullptr) *answer = v.u64;
    return s;
  }
  // The disks, as Block I/O handles, in creation order.
  std::vector<EFI_BLOCK_IO_PROTOCOL*> Disks() {
    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    std::vector<EFI_BLOCK_IO_PROTOCOL*> out;
    if (Bs()->LocateHandleBuffer(ByProtocol, &EFI_BLOCK_IO_PROTOCOL_GUID, nullptr, &count, &handles) != EFI_SUCCESS)
      return out;
    for (UINTN i = 0; i < count; ++i) {
      VOID* p = nullptr;
      Bs()->HandleProtocol(handles[i], &EFI_BLOCK_IO_PROTOCOL_GUID, &p);
      out.push_back(static_cast<EFI_BLOCK_IO_PROTOCOL*>(p));
    }
    Bs()->FreePool(handles);
    return out;
  }
  // The bytes of every package list the HII database holds.
  size_t ExportedSize() {
    EFI_HII_DATABASE_PROTOCOL* db = nullptr;
    if (Bs()->LocateProtocol(&EFI_HII_DATABASE_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID**>(&db)) != EFI_SUCCESS)
      return 0;
    UINTN size = 0;
    db->ExportPackageLists(db, nullptr, &size, nullptr);
    return size;
  }
  bool OnScreen(const std::string& text) {
    const emu::Screen& screen = emu::ConsoleScreen();
    for (uint32_t r = 0; r < screen.Rows(); ++r)
      if (screen.RowText(r).find(text) != std::string::npos) return true;
    return false;
  }
  void Keys(const char* script) {
    emu::ConsoleOptions console;
    std::string error;
    ASSERT_TRUE(emu::ParseKeyScript(script, &console.keys, &error)) << error;
    ASSERT_EQ(emu::InstallConsoles(console), EFI_SUCCESS);
  }

  Nfit InstalledNfit() {
    Nfit n;
    auto tables = emu::AcpiTablesOf("NFIT");
    EXPECT_LE(tables.size(), 1u);
    if (tables.empty()) return n;
    const auto& t = tables[0];
    std::memcpy(&n.length, t.data() + 4, 4);
    EXPECT_EQ(n.length, t.size());
    uint8_t sum = 0;
    for (uint8_t b : t) sum = uint8_t(sum + b);
    EXPECT_EQ(sum, 0);
    for (size_t at = 40; at + 56 <= t.size(); at += 56) {
      uint16_t type, length;
      std::memcpy(&type, t.data() + at, 2);
      std::memcpy(&length, t.data() + at + 2, 2);
      EXPECT_EQ(type, 0);
      EXPECT_EQ(length, 56);
      Nfit::Range r;
      std::memcpy(&r.type, t.data() + at + 16, 16);
      std::memcpy(&r.base, t.data() + at + 32, 8);
      std::memcpy(&r.size, t.data() + at + 40, 8);
      n.ranges.push_back(r);
    }
    return n;
  }
  size_t SsdtCount() {
    size_t n = 0;
    for (const auto& t : emu::AcpiTablesOf("SSDT")) n += std::memcmp(t.data() + 16, "RamDisk ", 8) == 0;
    return n;
  }

  EFI_HANDLE volume_ = nullptr;
  EFI_HANDLE image_ = nullptr;
  EFI_RAM_DISK_PROTOCOL* rd_ = nullptr;
  std::vector<void*> pool_;
};

TEST_F(MemDisk, RegisterSizesTheMediaAndNamesTheDisk) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  uint8_t* mem = Memory(4096);
  struct Case {
    uint64_t base, size;
    const EFI_GUID* type;
    bool pathOut;
    EFI_STATUS status;
    EFI_LBA lastBlock;
  } cases[] = {
      {0xFFFFFFFFFFFFF000ull, 0xE00, &EFI_VIRTUAL_DISK_GUID, true, EFI_SUCCESS, 6},
      {reinterpret_cast<uint64_t>(mem), 1, &EFI_VIRTUAL_DISK_GUID, true, EFI_SUCCESS, 0},
      {reinterpret_cast<uint64_t>(mem) + 1024, 512, &EFI_VIRTUAL_DISK_GUID, true, EFI_SUCCESS, 0},
      {reinterpret_cast<uint64_t>(mem) + 2048, 513, &EFI_VIRTUAL_DISK_GUID, true, EFI_SUCCESS, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.base << " " << c.size);
    EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
    EXPECT_EQ(rd_->Register(c.base, c.size, c.type, nullptr, c.pathOut ? &path : nullptr), c.status);
    if (c.status != EFI_SUCCESS) continue;
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->Type, MEDIA_DEVICE_PATH);
    EXPECT_EQ(path->SubType, MEDIA_RAM_DISK_DP);
    MEDIA_RAM_DISK_DEVICE_PATH node;
    std::memcpy(&node, path, sizeof node);
    EXPECT_EQ(node.StartingAddr[0] | uint64_t(node.StartingAddr[1]) << 32, c.base);
    EXPECT_EQ(node.EndingAddr[0] | uint64_t(node.EndingAddr[1]) << 32, c.base + c.size - 1);
    EXPECT_EQ(NextNode(path)->Type, END_DEVICE_PATH_TYPE);
    auto* bio = On<EFI_BLOCK_IO_PROTOCOL>(path);
    ASSERT_NE(bio, nullptr);
    EXPECT_EQ(bio->Media->LastBlock, c.lastBlock);
    EXPECT_EQ(bio->Media->BlockSize, 512u);
    EXPECT_TRUE(bio->Media->MediaPresent);
    EXPECT_FALSE(bio->Media->ReadOnly);
    EXPECT_EQ(On<EFI_BLOCK_IO2_PROTOCOL>(path)->Media, bio->Media);
  }
  // The same range, type and parent again: refused, and no path handed out.
  EFI_DEVICE_PATH_PROTOCOL* again = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(1);
  EXPECT_EQ(rd_->Register(reinterpret_cast<uint64_t>(mem), 1, &EFI_VIRTUAL_DISK_GUID, nullptr, &again),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(again, nullptr);
  // Under a parent the path is the parent's with the node appended; a second parent is another disk.
  EFI_DEVICE_PATH_PROTOCOL* parent = nullptr;
  Bs()->HandleProtocol(volume_, &EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<VOID**>(&parent));
  ASSERT_NE(parent, nullptr);
  EFI_DEVICE_PATH_PROTOCOL* child = nullptr;
  ASSERT_EQ(rd_->Register(reinterpret_cast<uint64_t>(mem), 1, &EFI_VIRTUAL_DISK_GUID, parent, &child), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(child, parent, 4), 0);
}

TEST_F(MemDisk, TransfersAreCheckedInOrderAndBoundedByTheRegisteredSize) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  uint8_t* mem = Memory(2048);
  for (int i = 0; i < 2048; ++i) mem[i] = uint8_t(i * 7);
  auto* bio = On<EFI_BLOCK_IO_PROTOCOL>(Register(mem, 2048));
  ASSERT_NE(bio, nullptr);
  std::vector<uint8_t> buf(4096);
  struct Case {
    const char* what;
    uint32_t media;
    EFI_LBA lba;
    UINTN size;
    bool nullBuffer;
    EFI_STATUS status;
  } cases[] = {
      {"null buffer", 0, 0, 512, true, EFI_INVALID_PARAMETER},
      {"null buffer of 0 bytes", 0, 0, 0, true, EFI_INVALID_PARAMETER},
      {"0 bytes", 7, 99, 0, false, EFI_SUCCESS},
      {"other media", 1, 0, 512, false, EFI_MEDIA_CHANGED},
      {"1000 bytes", 0, 0, 1000, false, EFI_BAD_BUFFER_SIZE},
      {"1024 at the last block", 0, 3, 1024, false, EFI_INVALID_PARAMETER},
      {"past the last block", 0, 4, 512, false, EFI_INVALID_PARAMETER},
      {"a huge span", 0, 1, ~UINTN{0} & ~UINTN{511}, false, EFI_INVALID_PARAMETER},
      {"the whole disk", 0, 0, 2048, false, EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(bio->ReadBlocks(bio, c.media, c.lba, c.size, c.nullBuffer ? nullptr : buf.data()), c.status);
    EXPECT_EQ(bio->WriteBlocks(bio, c.media, c.lba, c.size, c.nullBuffer ? nullptr : buf.data()), c.status);
  }
  std::fill(buf.begin(), buf.end(), 0x5A);
  ASSERT_EQ(bio->WriteBlocks(bio, 0, 1, 1024, buf.data()), EFI_SUCCESS);
  EXPECT_EQ(mem[511], uint8_t(511 * 7));
  EXPECT_EQ(mem[512], 0x5A);
  EXPECT_EQ(mem[1535], 0x5A);
  EXPECT_EQ(mem[1536], uint8_t(1536 * 7));

  // A 513-byte disk in a 513-byte buffer: its second block is one byte of memory, the rest
  // zeros on reading and dropped on writing (ASan checks that nothing past it is touched).
  uint8_t* odd = Memory(513);
  std::memset(odd, 0x11, 513);
  auto* small = On<EFI_BLOCK_IO_PROTOCOL>(Register(odd, 513));
  ASSERT_NE(small, nullptr);
  std::fill(buf.begin(), buf.end(), 0xEE);
  ASSERT_EQ(small->ReadBlocks(small, 0, 0, 1024, buf.data()), EFI_SUCCESS);
  EXPECT_EQ(buf[512], 0x11);
  EXPECT_EQ(std::count(buf.begin() + 513, buf.begin() + 1024, 0), 511);
  std::fill(buf.begin(), buf.end(), 0x22);
  ASSERT_EQ(small->WriteBlocks(small, 0, 1, 512, buf.data()), EFI_SUCCESS);
  EXPECT_EQ(odd[512], 0x22);
  EXPECT_TRUE(emu::RulesBroken().empty());
}

TEST_F(MemDisk, BlockIo2CompletesTokensAtOnce) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  uint8_t* mem = Memory(1024);
  auto* bio2 = On<EFI_BLOCK_IO2_PROTOCOL>(Register(mem, 1024));
  ASSERT_NE(bio2, nullptr);
  std::vector<uint8_t> buf(512, 3);
  EFI_EVENT event = nullptr;
  ASSERT_EQ(Bs()->CreateEvent(0, TPL_APPLICATION, nullptr, nullptr, &event), EFI_SUCCESS);
  EFI_BLOCK_IO2_TOKEN token{event, EFI_NOT_READY};
  ASSERT_EQ(bio2->WriteBlocksEx(bio2, 0, 1, &token, 512, buf.data()), EFI_SUCCESS);
  EXPECT_EQ(token.TransactionStatus, EFI_SUCCESS);
  EXPECT_EQ(Bs()->CheckEvent(event), EFI_SUCCESS);
  EXPECT_EQ(mem[512], 3);
  // An error leaves the token alone.
  token.TransactionStatus = EFI_NOT_READY;
  EXPECT_EQ(bio2->ReadBlocksEx(bio2, 0, 2, &token, 512, buf.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(token.TransactionStatus, EFI_NOT_READY);
  EXPECT_EQ(Bs()->CheckEvent(event), EFI_NOT_READY);
  // No event: completed, nothing signalled; no token at all is fine too.
  EFI_BLOCK_IO2_TOKEN quiet{nullptr, EFI_NOT_READY};
  EXPECT_EQ(bio2->ReadBlocksEx(bio2, 0, 1, &quiet, 512, buf.data()), EFI_SUCCESS);
  EXPECT_EQ(quiet.TransactionStatus, EFI_NOT_READY);
  EXPECT_EQ(bio2->FlushBlocksEx(bio2, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bio2->FlushBlocksEx(bio2, &token), EFI_SUCCESS);
  EXPECT_EQ(Bs()->CheckEvent(event), EFI_SUCCESS);
  Bs()->CloseEvent(event);
}

// Register's and Unregister's bad input, each refused with its status and nothing made or
// taken away (the disk registered first is still there at the end).
TEST_F(MemDisk, RegisterAndUnregisterRefuseBadInput) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  uint8_t* mem = Memory(1024);
  const uint64_t base = reinterpret_cast<uint64_t>(mem);
  EFI_DEVICE_PATH_PROTOCOL* path = Register(mem, 1024);
  ASSERT_NE(path, nullptr);
  const std::vector<uint8_t> disk(reinterpret_cast<uint8_t*>(path), reinterpret_cast<uint8_t*>(path) + 38 + 4);
  // The disk's path changed by `edit`, with `prefix` nodes before it.
  auto unregister = [&](std::vector<uint8_t> prefix, void (*edit)(MEDIA_RAM_DISK_DEVICE_PATH*)) {
    std::vector<uint8_t> copy = disk;
    if (edit != nullptr) edit(reinterpret_cast<MEDIA_RAM_DISK_DEVICE_PATH*>(copy.data()));
    prefix.insert(prefix.end(), copy.begin(), copy.end());
    return rd_->Unregister(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(prefix.data()));
  };
  auto registering = [&](uint64_t at, uint64_t size, const EFI_GUID* type, bool pathOut) {
    EFI_DEVICE_PATH_PROTOCOL* out = nullptr;
    const EFI_STATUS s = rd_->Register(at, size, type, nullptr, pathOut ? &out : nullptr);
    EXPECT_EQ(out, nullptr);
    return s;
  };
  struct Case {
    const char* what;
    std::function<EFI_STATUS()> call;
    EFI_STATUS status;
  } cases[] = {
      {"Register: size 0", [&] { return registering(base + 4096, 0, &EFI_VIRTUAL_DISK_GUID, true); }, EFI_INVALID_PARAMETER},
      {"Register: no type", [&] { return registering(base, 512, nullptr, true); }, EFI_INVALID_PARAMETER},
      {"Register: no path out", [&] { return registering(base, 512, &EFI_VIRTUAL_DISK_GUID, false); }, EFI_INVALID_PARAMETER},
      {"Register: one byte past the bound",
       [&] { return registering(0xFFFFFFFFFFFFF000ull, 0xE01, &EFI_VIRTUAL_DISK_GUID, true); }, EFI_INVALID_PARAMETER},
      {"Register: up to 2^64",
       [&] { return registering(0xFFFFFFFFFFFFF000ull, 0x1000, &EFI_VIRTUAL_DISK_GUID, true); }, EFI_INVALID_PARAMETER},
      {"Register: wraps past 2^64",
       [&] { return registering(0xFFFFFFFFFFFFFFFFull, 2, &EFI_VIRTUAL_DISK_GUID, true); }, EFI_INVALID_PARAMETER},
      {"Unregister: no path", [&] { return rd_->Unregister(nullptr); }, EFI_INVALID_PARAMETER},
      {"Unregister: an end node first",
       [&] { return unregister({END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4, 0}, nullptr); }, EFI_UNSUPPORTED},
      {"Unregister: another type",
       [&] { return unregister({}, [](MEDIA_RAM_DISK_DEVICE_PATH* n) { n->TypeGuid = kOtherType; }); }, EFI_NOT_FOUND},
      {"Unregister: another end",
       [&] { return unregister({}, [](MEDIA_RAM_DISK_DEVICE_PATH* n) { n->EndingAddr[0] -= 1; }); }, EFI_NOT_FOUND},
      {"Unregister: another start",
       [&] { return unregister({}, [](MEDIA_RAM_DISK_DEVICE_PATH* n) { n->StartingAddr[0] += 512; }); }, EFI_NOT_FOUND},
      {"Unregister: no RAM-disk node",
       [&] { return rd_->Unregister(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<uint8_t*>(disk.data()) + 38)); },
       EFI_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.status);
    EXPECT_EQ(Disks().size(), 1u);
  }
  EXPECT_NE(On<EFI_BLOCK_IO_PROTOCOL>(path), nullptr);
}

TEST_F(MemDisk, UnregisterMatchesStartEndAndType) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  uint8_t* mem = Memory(1024);
  EFI_DEVICE_PATH_PROTOCOL* path = Register(mem, 1024);
  ASSERT_NE(path, nullptr);
  const size_t size = 38 + 4;
  std::vector<uint8_t> copy(reinterpret_cast<uint8_t*>(path), reinterpret_cast<uint8_t*>(path) + size);
  auto* node = reinterpret_cast<MEDIA_RAM_DISK_DEVICE_PATH*>(copy.data());

  node->Instance = 5;  // not compared
  // Behind another node (a parent's) the RAM-disk node is still found.
  std::vector<uint8_t> behind = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 20, 0};
  behind.resize(20);
  behind.insert(behind.end(), copy.begin(), copy.end());
  EXPECT_EQ(rd_->Unregister(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(behind.data())), EFI_SUCCESS);
  EXPECT_EQ(On<EFI_BLOCK_IO_PROTOCOL>(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(copy.data())), nullptr);
  EXPECT_EQ(rd_->Unregister(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(copy.data())), EFI_NOT_FOUND);
  // Memory another driver registered stays that driver's.
  mem[1023] = 9;
  EXPECT_EQ(mem[1023], 9);
}

// mkfs.fat and mtools judge: the image read through Block I/O is what mtype reads from the
// file, and blocks written through Block I/O make the disk equal the copy mcopy changed.
TEST_F(MemDisk, FatImageReadAndWrittenThroughBlockIo) {
  if (!Have("mkfs.fat") || !Have("mcopy") || !Have("fsck.fat")) GTEST_SKIP() << "dosfstools/mtools missing (tools/deps)";
  ASSERT_EQ(Start(), EFI_SUCCESS);
  const fs::path dir = fs::temp_directory_path() / ("ramdisk-fat-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string img = (dir / "a.img").string(), changed = (dir / "b.img").string();
  std::string hello(3000, 'h');
  for (size_t i = 0; i < hello.size(); ++i) hello[i] = char('a' + i % 26);
  WriteHostFile(dir / "hello.txt", std::vector<uint8_t>(hello.begin(), hello.end()));
  WriteHostFile(dir / "new.txt", {'n', 'e', 'w', '\n'});
  ASSERT_EQ(Sh("mkfs.fat -C " + img + " 1024 >/dev/null && mcopy -i " + img + " " + (dir / "hello.txt").string() +
               " ::HELLO.TXT"), 0);
  const std::vector<uint8_t> image = ReadHostFile(img);
  uint8_t* mem = Memory(image.size());
  std::memcpy(mem, image.data(), image.size());
  auto* bio = On<EFI_BLOCK_IO_PROTOCOL>(Register(mem, image.size()));
  ASSERT_NE(bio, nullptr);

  // Every block read back, then handed to mtools as a file of its own.
  std::vector<uint8_t> read(image.size());
  ASSERT_EQ(bio->ReadBlocks(bio, 0, 0, read.size(), read.data()), EFI_SUCCESS);
  EXPECT_EQ(read[510], 0x55);
  EXPECT_EQ(read[511], 0xAA);
  WriteHostFile(dir / "read.img", read);
  ASSERT_EQ(Sh("mtype -i " + (dir / "read.img").string() + " ::HELLO.TXT > " + (dir / "typed.txt").string()), 0);
  const auto typed = ReadHostFile(dir / "typed.txt");
  EXPECT_EQ(std::string(typed.begin(), typed.end()), hello);

  // mcopy adds a file to a copy; the blocks it changed go through WriteBlocks.
  ASSERT_EQ(Sh("cp " + img + " " + changed + " && mcopy -i " + changed + " " + (dir / "new.txt").string() +
               " ::NEW.TXT"), 0);
  const std::vector<uint8_t> target = ReadHostFile(changed);
  ASSERT_EQ(target.size(), image.size());
  size_t written = 0;
  for (size_t lba = 0; lba < image.size() / 512; ++lba) {
    if (std::memcmp(image.data() + lba * 512, target.data() + lba * 512, 512) == 0) continue;
    ASSERT_EQ(bio->WriteBlocks(bio, 0, lba, 512, target.data() + lba * 512), EFI_SUCCESS);
    ++written;
  }
  EXPECT_GT(written, 0u);
  EXPECT_EQ(std::memcmp(mem, target.data(), target.size()), 0);
  WriteHostFile(dir / "disk.img", std::vector<uint8_t>(mem, mem + image.size()));
  EXPECT_EQ(Sh("fsck.fat -n " + (dir / "disk.img").string() + " >/dev/null"), 0);
  EXPECT_EQ(Sh("mdir -i " + (dir / "disk.img").string() + " :: | grep -q NEW"), 0);
  fs::remove_all(dir);
}

TEST_F(MemDisk, ReservedDisksArePublishedInTheNfitAfterReadyToBoot) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  uint8_t* a = Memory(8192, EfiReservedMemoryType);
  uint8_t* b = Memory(4096, EfiReservedMemoryType);
  EFI_DEVICE_PATH_PROTOCOL* pa = Register(a, 8192);
  EFI_DEVICE_PATH_PROTOCOL* pb = Register(b, 4096);
  uint8_t* plain = Memory(4096);
  EFI_DEVICE_PATH_PROTOCOL* pplain = Register(plain, 4096);
  EXPECT_TRUE(emu::AcpiTables().empty());  // nothing before ready-to-boot

  emu::SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  Nfit n = InstalledNfit();
  EXPECT_EQ(n.length, 152u);
  ASSERT_EQ(n.ranges.size(), 2u);
  EXPECT_EQ(n.ranges[0].base, reinterpret_cast<uint64_t>(a));
  EXPECT_EQ(n.ranges[0].size, 8192u);
  EXPECT_EQ(n.ranges[1].base, reinterpret_cast<uint64_t>(b));
  EXPECT_EQ(std::memcmp(&n.ranges[1].type, &EFI_VIRTUAL_DISK_GUID, 16), 0);
  EXPECT_EQ(SsdtCount(), 1u);
  const auto nfit = emu::AcpiTablesOf("NFIT")[0];
  EXPECT_EQ(std::memcmp(nfit.data() + 10, "ZANTO NOLT    ", 14), 0);

  if (Have("iasl")) {
    const fs::path dir = fs::temp_directory_path() / ("ramdisk-acpi-" + std::to_string(getpid()));
    std::string error;
    ASSERT_TRUE(emu::DumpAcpiTables(dir.string(), &error)) << error;
    ASSERT_EQ(Sh("cd " + dir.string() + " && iasl -d nfit.dat ssdt.dat >/dev/null 2>&1"), 0);
    const auto dsl = ReadHostFile(dir / "nfit.dsl");
    const std::string text(dsl.begin(), dsl.end());
    EXPECT_NE(text.find("Table Length : 00000098"), std::string::npos) << text;
    EXPECT_NE(text.find("77AB535A-45FC-624B-5560-F7B281D1F96E"), std::string::npos) << text;
    const auto ssdt = ReadHostFile(dir / "ssdt.dsl");
    EXPECT_NE(std::string(ssdt.begin(), ssdt.end()).find("ACPI0012"), std::string::npos);
    fs::remove_all(dir);
  }

  // The boot-services disk never is; a disk registered now is published at once.
  EXPECT_EQ(rd_->Unregister(pplain), EFI_SUCCESS);
  ASSERT_EQ(rd_->Unregister(pa), EFI_SUCCESS);
  n = InstalledNfit();
  EXPECT_EQ(n.length, 96u);
  ASSERT_EQ(n.ranges.size(), 1u);
  EXPECT_EQ(n.ranges[0].base, reinterpret_cast<uint64_t>(b));
  EXPECT_EQ(SsdtCount(), 1u);
  ASSERT_EQ(rd_->Unregister(pb), EFI_SUCCESS);
  EXPECT_TRUE(emu::AcpiTables().empty());

  uint8_t* c = Memory(512, EfiReservedMemoryType);
  Register(c, 512);
  EXPECT_EQ(InstalledNfit().ranges.size(), 1u);
  EXPECT_EQ(SsdtCount(), 1u);
}

// Without the SSDT in the driver's file no NFIT is made; the disk is a disk all the same.
TEST_F(MemDisk, NoSsdtNoNfit) {
  ASSERT_EQ(Start(false), EFI_SUCCESS);
  uint8_t* a = Memory(4096, EfiReservedMemoryType);
  EXPECT_NE(Register(a, 4096), nullptr);
  emu::SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  EXPECT_TRUE(emu::AcpiTables().empty());
}

TEST_F(MemDisk, RefusedSsdtNoNfit) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  emu::SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  uint8_t* a = Memory(4096, EfiReservedMemoryType);
  emu::FailNthAcpiInstall(1);
  EXPECT_NE(Register(a, 4096), nullptr);
  EXPECT_TRUE(emu::AcpiTables().empty());
}

// A refused install of the grown table puts the old one back: disks published earlier stay.
TEST_F(MemDisk, FailedNfitInstallKeepsEarlierDisks) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  emu::SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  uint8_t* a = Memory(4096, EfiReservedMemoryType);
  uint8_t* b = Memory(4096, EfiReservedMemoryType);
  uint8_t* c = Memory(4096, EfiReservedMemoryType);
  Register(a, 4096);
  Register(b, 4096);
  ASSERT_EQ(InstalledNfit().ranges.size(), 2u);
  emu::FailNthAcpiInstall(1);
  EXPECT_NE(Register(c, 4096), nullptr);  // the disk is made all the same
  Nfit n = InstalledNfit();
  ASSERT_EQ(n.ranges.size(), 2u);
  EXPECT_EQ(n.ranges[0].base, reinterpret_cast<uint64_t>(a));
  EXPECT_EQ(n.ranges[1].base, reinterpret_cast<uint64_t>(b));
  // And the shrunk one likewise.
  EFI_DEVICE_PATH_PROTOCOL* pd = nullptr;
  uint8_t* d = Memory(4096, EfiReservedMemoryType);
  ASSERT_EQ(rd_->Register(reinterpret_cast<uint64_t>(d), 4096, &EFI_VIRTUAL_DISK_GUID, nullptr, &pd), EFI_SUCCESS);
  ASSERT_EQ(InstalledNfit().ranges.size(), 3u);
  emu::FailNthAcpiInstall(1);
  EXPECT_NE(rd_->Unregister(pd), EFI_SUCCESS);
  EXPECT_EQ(InstalledNfit().ranges.size(), 3u);
  EXPECT_NE(On<EFI_BLOCK_IO_PROTOCOL>(pd), nullptr);  // still a disk, still described
}

// Another image's NFIT is read only within its lengths.
TEST_F(MemDisk, ForeignNfitIsReadWithinItsLengths) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EFI_ACPI_TABLE_PROTOCOL* acpi = nullptr;
  ASSERT_EQ(Bs()->LocateProtocol(&EFI_ACPI_TABLE_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID**>(&acpi)), EFI_SUCCESS);
  auto install = [&](std::vector<uint8_t> t) {
    const uint32_t length = uint32_t(t.size());
    std::memcpy(t.data(), "NFIT", 4);
    std::memcpy(t.data() + 4, &length, 4);
    uint8_t sum = 0;
    for (uint8_t x : t) sum = uint8_t(sum + x);
    t[9] = uint8_t(0x100 - sum);
    UINTN key = 0;
    EXPECT_EQ(acpi->InstallAcpiTable(acpi, t.data(), t.size(), &key), EFI_SUCCESS);
    return key;
  };
  emu::SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  // Shorter than its header: left alone, the disk is still made.
  UINTN key = install(std::vector<uint8_t>(36));
  uint8_t* a = Memory(4096, EfiReservedMemoryType);
  EFI_DEVICE_PATH_PROTOCOL* pa = Register(a, 4096);
  EXPECT_NE(pa, nullptr);
  EXPECT_EQ(emu::AcpiTablesOf("NFIT")[0].size(), 36u);
  EXPECT_EQ(rd_->Unregister(pa), EFI_SUCCESS);
  acpi->UninstallAcpiTable(acpi, key);
  // A structure of length 0 (a walk by its length would never end): grown past, never walked into.
  std::vector<uint8_t> zero(44);
  install(zero);
  EFI_DEVICE_PATH_PROTOCOL* pb = Register(a, 4096);
  EXPECT_EQ(emu::AcpiTablesOf("NFIT")[0].size(), 100u);
  EXPECT_EQ(rd_->Unregister(pb), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(emu::AcpiTablesOf("NFIT")[0].size(), 100u);
}

TEST_F(MemDisk, ADiskAcrossTwoDescriptorsIsNotPublished) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  emu::SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  // Two reserved runs of pages with a boot-services run between: a range over all three has
  // no one reserved descriptor covering it.
  EFI_PHYSICAL_ADDRESS at = 0;
  ASSERT_EQ(Bs()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 3, &at), EFI_SUCCESS);
  ASSERT_EQ(Bs()->FreePages(at, 3), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS first = at, middle = at + 4096, last = at + 8192;
  ASSERT_EQ(Bs()->AllocatePages(AllocateAddress, EfiReservedMemoryType, 1, &first), EFI_SUCCESS);
  ASSERT_EQ(Bs()->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &middle), EFI_SUCCESS);
  ASSERT_EQ(Bs()->AllocatePages(AllocateAddress, EfiReservedMemoryType, 1, &last), EFI_SUCCESS);
  EFI_DEVICE_PATH_PROTOCOL* path = Register(reinterpret_cast<void*>(first + 2048), 4096);
  EXPECT_NE(path, nullptr);
  EXPECT_TRUE(emu::AcpiTablesOf("NFIT").empty());
  Register(reinterpret_cast<void*>(last), 4096);
  EXPECT_EQ(InstalledNfit().ranges.size(), 1u);
  EXPECT_EQ(rd_->Unregister(path), EFI_SUCCESS);
  Bs()->FreePages(first, 1);
  Bs()->FreePages(middle, 1);
}

TEST_F(MemDisk, UnloadTakesPublishedDisksOutOfTheNfit) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ASSERT_NE(image_, nullptr);
  uint8_t* a = Memory(4096, EfiReservedMemoryType);
  Register(a, 4096);
  emu::SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  ASSERT_EQ(InstalledNfit().ranges.size(), 1u);
  ASSERT_EQ(Bs()->UnloadImage(image_), EFI_SUCCESS);
  EXPECT_TRUE(emu::AcpiTables().empty());
  VOID* p = nullptr;
  EXPECT_EQ(Bs()->LocateProtocol(&EFI_RAM_DISK_PROTOCOL_GUID, nullptr, &p), EFI_NOT_FOUND);
  EXPECT_EQ(Bs()->LocateProtocol(&EFI_BLOCK_IO_PROTOCOL_GUID, nullptr, &p), EFI_NOT_FOUND);
}

TEST_F(MemDisk, ASecondCopyLeavesNothingInstalled) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  UINTN before = 0;
  EFI_HANDLE* handles = nullptr;
  Bs()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &before, &handles);
  Bs()->FreePool(handles);
  EFI_HANDLE second = nullptr;
  ASSERT_EQ(emu::LoadImageFromHostFile(FW_IMAGE_DIR "/MemDiskDriver.so", emu::BenchImageHandle(), &second), EFI_SUCCESS);
  EXPECT_EQ(Bs()->StartImage(second, nullptr, nullptr), EFI_ALREADY_STARTED);
  UINTN after = 0;
  Bs()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &after, &handles);
  Bs()->FreePool(handles);
  EXPECT_EQ(after, before);
  EXPECT_EQ(emu::OutstandingAllocations(second), 0u);
}

TEST_F(MemDisk, FormAnswersItsQuestionsAndMakesAndRemovesDisks) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EFI_HII_CONFIG_ACCESS_PROTOCOL* form = Form();
  ASSERT_NE(form, nullptr);
  EFI_STRING progress = nullptr, results = nullptr;
  const CHAR16* request = u"GUID=00&NAME=00";
  EXPECT_EQ(form->ExtractConfig(form, request, &progress, &results), EFI_NOT_FOUND);
  EXPECT_EQ(progress, request);
  EXPECT_EQ(form->ExtractConfig(form, request, nullptr, &results), EFI_INVALID_PARAMETER);
  EXPECT_EQ(form->RouteConfig(form, request, &progress), EFI_NOT_FOUND);
  EXPECT_EQ(form->RouteConfig(form, nullptr, &progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(form->Callback(form, EFI_BROWSER_ACTION_CHANGED, 0x2001, 0, nullptr, nullptr), EFI_INVALID_PARAMETER);

  // The browser's Retrieve puts size and memory type back to their defaults.
  UINT64 answer = 0;
  EXPECT_EQ(Callback(EFI_BROWSER_ACTION_CHANGED, 0x2001, 0x8000), EFI_SUCCESS);
  EXPECT_EQ(Callback(EFI_BROWSER_ACTION_CHANGED, 0x2004, 1), EFI_SUCCESS);
  EXPECT_EQ(Callback(EFI_BROWSER_ACTION_RETRIEVE, 0x2001, 0, nullptr, &answer), EFI_SUCCESS);
  EXPECT_EQ(answer, 0x1000u);
  EXPECT_EQ(Callback(EFI_BROWSER_ACTION_RETRIEVE, 0x2004, 7, nullptr, &answer), EFI_SUCCESS);
  EXPECT_EQ(answer & 0xFF, 0u);
  EXPECT_EQ(Callback(EFI_BROWSER_ACTION_RETRIEVE, 0x2002), EFI_UNSUPPORTED);
  EXPECT_EQ(Callback(EFI_BROWSER_ACTION_FORM_CLOSE, 0x1001), EFI_UNSUPPORTED);

  // Create & Exit with the defaults: a 4096-byte disk of boot-services data.
  EFI_BROWSER_ACTION_REQUEST action = 0;
  ASSERT_EQ(Callback(EFI_BROWSER_ACTION_CHANGED, 0x2002, 0, &action), EFI_SUCCESS);
  EXPECT_EQ(action, EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT);
  ASSERT_EQ(Disks().size(), 1u);
  EXPECT_EQ(Disks()[0]->Media->LastBlock, 7u);
  Callback(EFI_BROWSER_ACTION_CHANGED, 0x2001, 1024);
  Callback(EFI_BROWSER_ACTION_CHANGED, 0x2002);
  Callback(EFI_BROWSER_ACTION_CHANGED, 0x2001, 1536);
  Callback(EFI_BROWSER_ACTION_CHANGED, 0x2002);
  ASSERT_EQ(Disks().size(), 3u);
  EXPECT_EQ(Callback(EFI_BROWSER_ACTION_CHANGED, 0x2003, 0, &action), EFI_SUCCESS);
  EXPECT_EQ(action, EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT);

  // Rebuilds write over the list's strings instead of adding new ones each time.
  EXPECT_EQ(Callback(EFI_BROWSER_ACTION_FORM_OPEN, 0x1001), EFI_SUCCESS);
  const size_t exported = ExportedSize();
  for (int i = 0; i < 5; ++i) Callback(EFI_BROWSER_ACTION_FORM_OPEN, 0x1001);
  EXPECT_EQ(ExportedSize(), exported);
  EXPECT_NE(exported, 0u);

  // Marks on the first and the last; the middle one stays, listed first again.
  Callback(EFI_BROWSER_ACTION_CHANGED, 0x1100, 1);
  Callback(EFI_BROWSER_ACTION_CHANGED, 0x1101, 1);
  Callback(EFI_BROWSER_ACTION_CHANGED, 0x1101, 0);
  Callback(EFI_BROWSER_ACTION_CHANGED, 0x1102, 1);
  ASSERT_EQ(Callback(EFI_BROWSER_ACTION_CHANGED, 0x1002, 0, &action), EFI_SUCCESS);
  EXPECT_EQ(action, EFI_BROWSER_ACTION_REQUEST_FORM_APPLY);
  ASSERT_EQ(Disks().size(), 1u);
  EXPECT_EQ(Disks()[0]->Media->LastBlock, 1u);  // the 1024-byte disk
  // A rebuild clears marks: a mark given before it is forgotten.
  Callback(EFI_BROWSER_ACTION_CHANGED, 0x1100, 1);
  Callback(EFI_BROWSER_ACTION_FORM_OPEN, 0x1001);
  Callback(EFI_BROWSER_ACTION_CHANGED, 0x1002);
  EXPECT_EQ(Disks().size(), 1u);
  Callback(EFI_BROWSER_ACTION_CHANGED, 0x1100, 1);
  Callback(EFI_BROWSER_ACTION_CHANGED, 0x1002);
  EXPECT_TRUE(Disks().empty());

  // In reserved memory after ready-to-boot: in the NFIT at once.
  emu::SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
  Callback(EFI_BROWSER_ACTION_RETRIEVE, 0x2001);
  Callback(EFI_BROWSER_ACTION_CHANGED, 0x2004, 1);
  Callback(EFI_BROWSER_ACTION_CHANGED, 0x2002);
  Nfit n = InstalledNfit();
  ASSERT_EQ(n.ranges.size(), 1u);
  EXPECT_EQ(n.ranges[0].size, 0x1000u);
  Callback(EFI_BROWSER_ACTION_CHANGED, 0x2004, 0);
  Callback(EFI_BROWSER_ACTION_CHANGED, 0x2002);
  EXPECT_EQ(InstalledNfit().ranges.size(), 1u);
  EXPECT_EQ(Disks().size(), 2u);
}

// Every failed creation shows its pop-up until Enter and leaves no memory behind.
TEST_F(MemDisk, FailedCreationsShowAPopUpAndFreeTheirMemory) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  Keys("x{esc}\n\n");
  const size_t before = emu::OutstandingAllocations(image_);
  Callback(EFI_BROWSER_ACTION_CHANGED, 0x2001, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(Callback(EFI_BROWSER_ACTION_CHANGED, 0x2002), EFI_SUCCESS);
  EXPECT_TRUE(Disks().empty());
  EXPECT_TRUE(OnScreen("Not enough memory to create the RAM disk!"));
  EXPECT_TRUE(OnScreen("Press ENTER to continue ..."));
  // The disk's record cannot be had: the buffer made for it goes back.
  Callback(EFI_BROWSER_ACTION_CHANGED, 0x2001, 0x1000);
  emu::FailNthAllocation(3);  // after the test's own handle lookup and the disk's buffer
  EXPECT_EQ(Callback(EFI_BROWSER_ACTION_CHANGED, 0x2002), EFI_SUCCESS);
  emu::FailNthAllocation(0);
  EXPECT_TRUE(Disks().empty());
  EXPECT_TRUE(OnScreen("Fail to register the newly created RAM disk!"));
  EXPECT_EQ(emu::OutstandingAllocations(image_), before);
}

}  // namespace
