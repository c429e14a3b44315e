// loadpcirom on option ROM files built in the test around a driver image of the project.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "emu/io/Decompress.h"
#include "emu/pci/Pci.h"
#include "tests/shell/debug1/Debug1Fixture.h"
#include "tests/shell/debug1/RomDriver.h"
#include "tools/fv/UefiCompress.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/PciIo.h"

namespace debug1test {
namespace {

// One option ROM image to build. The tests fill it by position, so {driver, 0, true} means those
// bytes, stored uncompressed, last in the ROM. Reordering the fields would silently change every
// ROM built below.
struct RomImage {
  std::vector<uint8_t> efi;  // empty: a legacy image of one block
  // Only a label written to the header. Image does not compress anything, so 1 must come with
  // bytes that fv::Compress has already produced.
  uint16_t compression = 0;
  bool last = false;
  // Zeroes the length in the PCI data structure only; the block count in the header at offset 2
  // stays right.
  bool zeroLength = false;
};

// One image: the EFI header at 0 (image at 0x40), the PCI data structure at 0x1C.
std::vector<uint8_t> Image(const RomImage& r) {
  const size_t body = 0x40 + r.efi.size();
  // Rounds up to whole 512-byte blocks. A 1000-byte driver gives a body of 1064 and (1064 + 511) /
  // 512 = 3 blocks, so 1536 bytes with zero padding at the end.
  const size_t blocks = r.efi.empty() ? 1 : (body + 511) / 512;
  std::vector<uint8_t> b(blocks * 512, 0);
  // Writes the low byte first, as PCI ROM fields are laid out: 0xAA55 becomes 55 AA in the file.
  auto put16 = [&](size_t at, uint16_t v) { b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8); };
  put16(0, 0xAA55);
  put16(2, uint16_t(blocks));
  // A legacy image leaves these fields zero. For an EFI image they are the signature, whose upper
  // half stays zero, subsystem 11 (boot-service driver), the x64 machine type, the compression
  // type and the offset of the driver.
  if (!r.efi.empty()) {
    put16(4, 0x0EF1);
    put16(8, 11);
    put16(0x0A, 0x8664);
    put16(0x0C, r.compression);
    put16(0x16, 0x40);
    std::copy(r.efi.begin(), r.efi.end(), b.begin() + 0x40);
  }
  // Points to the PCI data structure. Its 0x18 bytes end at 0x34, below the driver at 0x40, so the
  // two do not overlap.
  put16(0x18, 0x1C);
  std::memcpy(&b[0x1C], "PCIR", 4);
  put16(0x1C + 0x10, r.zeroLength ? 0 : uint16_t(blocks));
  // The code type tells the images apart: 3 is EFI, 0 is legacy x86 code.
  b[0x1C + 0x14] = r.efi.empty() ? 0 : 3;
  // Bit 7 of the indicator marks the last image; without it a reader goes on to the next image, as
  // far as the length says.
  b[0x1C + 0x15] = r.last ? 0x80 : 0;
  return b;
}

class Debug1RomTest : public Debug1Test {
 protected:
  // Writes the ROM files that the first two tests name. gone.rom is deliberately not among them,
  // as it stands for a file that cannot be opened.
  void Populate() override {
    std::ifstream in(std::string(FW_IMAGE_DIR) + "/shell_probe_driver.so", std::ios::binary);
    driver_.assign(std::istreambuf_iterator<char>(in), {});
    // An empty driver would make Image build legacy images instead, and the tests would then fail
    // for a misleading reason.
    ASSERT_FALSE(driver_.empty());
    // The legacy image takes index 0 and is not marked last, so the driver behind it is index 1.
    Save("stored.rom", {Image({}), Image({driver_, 0, true})});
    Save("packed.rom", {Image({fv::Compress(driver_.data(), driver_.size()), 1, true})});
    std::vector<uint8_t> bad = Image({driver_, 0, true});
    // Breaks the 55 AA signature at the start of the image; everything else stays valid.
    bad[0] = 0;
    Save("nosig.rom", {bad});
    bad = Image({driver_, 0, true});
    // Turns the signature PCIR into XCIR while the header in front of it stays intact.
    bad[0x1C] = 'X';
    Save("nopcir.rom", {bad});
    Save("zero.rom", {Image({driver_, 0, false, true})});
  }
  // The instance's handle is an image's, so it can be the parent of what it loads.
  void SetUp() override {
    Debug1Test::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the code below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    // Needed by the packed ROMs, whose drivers must be expanded before they can be loaded.
    emu::InstallDecompress();
    // FilePath stays null from the member's initialiser, which is why LoadedPaths passes over this
    // entry.
    loaded_.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    loaded_.SystemTable = emu::SystemTable();
    ASSERT_EQ(emu::BootServices()->InstallProtocolInterface(&image_, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                            EFI_NATIVE_INTERFACE, &loaded_),
              EFI_SUCCESS);
  }
  void TearDown() override {
    // The handle holds a pointer to loaded_, a member of this fixture, so the interface has to go
    // before the fixture is destroyed.
    emu::BootServices()->UninstallProtocolInterface(image_, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_);
    emu::RemoveDecompress();
    Debug1Test::TearDown();
  }
  EFI_LOADED_IMAGE_PROTOCOL loaded_{};
  // Joins the images without gaps. An image's position in the list is the number shown in brackets
  // in its path, as in stored.rom[1].
  void Save(const std::string& name, const std::vector<std::vector<uint8_t>>& images) {
    std::string bytes;
    for (const auto& i : images) bytes.append(i.begin(), i.end());
    Write(name, bytes);
  }
  // The file-path texts of the images loaded so far.
  std::vector<std::string> LoadedPaths() {
    std::vector<std::string> out;
    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    if (emu::BootServices()->LocateHandleBuffer(ByProtocol, &EFI_LOADED_IMAGE_PROTOCOL_GUID, nullptr, &count,
                                                &handles) != EFI_SUCCESS)
      return out;
    for (UINTN i = 0; i < count; ++i) {
      EFI_LOADED_IMAGE_PROTOCOL* li = nullptr;
      emu::BootServices()->HandleProtocol(handles[i], &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<VOID**>(&li));
      // Looks at the first device path node only: type in byte 0, subtype in byte 1, length in
      // bytes 2 and 3, then the UTF-16 text from byte 4.
      const auto* node = reinterpret_cast<const UINT8*>(li->FilePath);
      if (node == nullptr || node[0] != MEDIA_DEVICE_PATH || node[1] != MEDIA_FILEPATH_DP) continue;
      out.push_back(shelltest::Narrow(reinterpret_cast<const CHAR16*>(node + 4)));
    }
    // LocateHandleBuffer allocates the array from pool and leaves it to the caller to free.
    emu::BootServices()->FreePool(handles);
    return out;
  }
  std::vector<uint8_t> driver_;
};

// One ROM is loaded with -nc and the other without, so both the plain load and the load followed
// by a connect are covered.
TEST_F(Debug1RomTest, LoadsTheEfiImagesNamedByFileAndIndex) {
  Ran stored = Run(u"loadpcirom -nc stored.rom");
  EXPECT_EQ(stored.status, SHELL_SUCCESS);
  EXPECT_TRUE(Has(stored.output, "Image 'stored.rom' load result: Success")) << stored.output;
  Ran packed = Run(u"loadpcirom packed.rom");
  EXPECT_TRUE(Has(packed.output, "Image 'packed.rom' load result: Success")) << packed.output;
  const std::vector<std::string> paths = LoadedPaths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "stored.rom[1]"), 1) << "the legacy image 0 is skipped";
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "packed.rom[0]"), 1);
}

// A damaged ROM still ends in SHELL_SUCCESS and is reported in the text alone; an error status
// comes only from a missing argument or a file that cannot be opened.
TEST_F(Debug1RomTest, MalformedRomsEndTheWalk) {
  struct Case {
    const char16_t* line;
    UINT64 status;
    const char* shows;
  } cases[] = {
      {u"loadpcirom -nc nosig.rom", SHELL_SUCCESS, "loadpcirom: File 'nosig.rom' Image 0 is corrupt."},
      {u"loadpcirom -nc nopcir.rom", SHELL_SUCCESS, "Image 'nopcir.rom' load result: Not Found"},
      // A length of 0 would load the same image for ever.
      {u"loadpcirom -nc zero.rom", SHELL_SUCCESS, "Image 'zero.rom' load result: Not Found"},
      {u"loadpcirom", SHELL_INVALID_PARAMETER, "loadpcirom: Too few arguments."},
      {u"loadpcirom -nc gone.rom", SHELL_ACCESS_DENIED, "loadpcirom: Cannot open file - 'gone.rom'"},
  };
  for (const Case& c : cases) {
    Ran r = Run(c.line);
    EXPECT_EQ(r.status, c.status) << shelltest::Narrow(reinterpret_cast<const CHAR16*>(c.line));
    EXPECT_TRUE(Has(r.output, c.shows)) << shelltest::Narrow(reinterpret_cast<const CHAR16*>(c.line)) << "\n"
                                        << r.output;
  }
  const std::vector<std::string> paths = LoadedPaths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "zero.rom[0]"), 0);
}

// Debian's iPXE ROM for QEMU's e1000: a legacy image, then the EFI driver. The driver's bytes
// reach LoadImage once, under the ROM's name and index, and pefile agrees on what they are.
TEST_F(Debug1RomTest, LoadsTheEfiDriverOfARealRom) {
  std::ifstream in("/usr/lib/ipxe/qemu/efi-e1000.rom", std::ios::binary);
  if (!in) GTEST_SKIP() << "no ipxe-qemu";
  Write("efi-e1000.rom", std::string(std::istreambuf_iterator<char>(in), {}));
  // The lambda below captures nothing, so the record it fills needs static storage.
  static std::vector<std::pair<std::string, std::string>> seen;
  // The static outlives the test, and a repeated run in the same process would otherwise start
  // with old entries.
  seen.clear();
  emu::SetImagePolicy([](const char* name, const void* data, size_t size) -> EFI_STATUS {
    seen.emplace_back(name, std::string(static_cast<const char*>(data), size));
    return EFI_SUCCESS;
  });
  Ran r = Run(u"loadpcirom -nc efi-e1000.rom");
  // Removed before the first assertion that can leave the test, so the policy never stays behind
  // for later tests.
  emu::SetImagePolicy(nullptr);
  EXPECT_TRUE(Has(r.output, "Image 'efi-e1000.rom' load result: Success")) << r.output;
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "efi-e1000.rom[1]");
  const std::vector<std::string> paths = LoadedPaths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "efi-e1000.rom[1]"), 1);

  const std::string file = root_.string() + "/loaded.efi";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // Python opens it.
  std::ofstream(file, std::ios::binary) << seen[0].second;
  const std::string cmd = "/usr/bin/python3 -c 'import pefile,sys; p=pefile.PE(sys.argv[1]); "
                          "print(hex(p.FILE_HEADER.Machine), p.OPTIONAL_HEADER.Subsystem)' '" +
                          file + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256] = {};
  const bool got = std::fgets(line, sizeof line, p) != nullptr;
  const int rc = pclose(p);
  if (rc != 0 && std::string(line).find("No module named") != std::string::npos) GTEST_SKIP() << "no pefile";
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(line), "0x8664 11\n") << "an x64 boot-service driver";
}

// A ROM carrying the project's own PCI driver, stored and compressed: loaded, started, and bound
// by the connect that follows to the function whose IDs it serves, and only to that one.
TEST_F(Debug1RomTest, TheDriverInARomBindsToItsFunction) {
  std::ifstream in(std::string(FW_IMAGE_DIR) + "/shell_rom_driver.so", std::ios::binary);
  const std::vector<uint8_t> driver{std::istreambuf_iterator<char>(in), {}};
  ASSERT_FALSE(driver.empty());
  Save("nic-stored.rom", {Image({driver, 0, true})});
  Save("nic-packed.rom", {Image({fv::Compress(driver.data(), driver.size()), 1, true})});
  for (const char* rom : {"nic-stored.rom", "nic-packed.rom"}) {
    SCOPED_TRACE(rom);
    // Builds a 256-byte configuration space with the ID in its first four bytes, vendor in the low
    // half and device in the high half. Everything else reads as zero.
    auto config = [](uint32_t id) {
      std::vector<uint8_t> c(256, 0);
      std::memcpy(c.data(), &id, 4);
      return c;
    };
    emu::AddPciFunction(emu::PciFunction{0, 0, 3, 0, config(kRomDriverPciId)});
    // A second function with a foreign ID, there to show up a driver that binds to whatever it is
    // offered.
    emu::AddPciFunction(emu::PciFunction{0, 0, 4, 0, config(0x10001AF4)});
    emu::InstallPciRootBridge(emu::RootBridgeOptions{});
    ASSERT_EQ(emu::InstallPciIoChildren(), 2u);

    // Run without -nc, because the connect after the load is what binds the driver.
    Ran r = Run(Wide(std::string("loadpcirom ") + rom));
    EXPECT_TRUE(Has(r.output, std::string("Image '") + rom + "' load result: Success")) << r.output;
    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    ASSERT_EQ(emu::BootServices()->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &count, &handles),
              EFI_SUCCESS);
    std::vector<UINT32> marked;
    for (UINTN i = 0; i < count; ++i) {
      EFI_PCI_IO_PROTOCOL* pciIo = nullptr;
      emu::BootServices()->HandleProtocol(handles[i], &EFI_PCI_IO_PROTOCOL_GUID, reinterpret_cast<VOID**>(&pciIo));
      UINT32 id = 0;
      pciIo->Pci.Read(pciIo, EfiPciIoWidthUint32, 0, 1, &id);
      VOID* mark = nullptr;
      // A handle without the mark was not taken by the driver and is skipped; its ID never reaches
      // the list.
      if (emu::BootServices()->HandleProtocol(handles[i], const_cast<EFI_GUID*>(&kRomDriverMarkGuid), &mark) !=
          EFI_SUCCESS)
        continue;
      marked.push_back(id);
      EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* info = nullptr;
      UINTN opens = 0;
      ASSERT_EQ(emu::BootServices()->OpenProtocolInformation(handles[i], &EFI_PCI_IO_PROTOCOL_GUID, &info, &opens),
                EFI_SUCCESS);
      // The mark alone does not prove a proper binding, so at least one open of PCI I/O must also
      // carry the BY_DRIVER attribute.
      bool byDriver = false;
      for (UINTN k = 0; k < opens; ++k) byDriver |= (info[k].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
      emu::BootServices()->FreePool(info);
      EXPECT_TRUE(byDriver) << "the driver holds the function's PCI I/O";
    }
    emu::BootServices()->FreePool(handles);
    // Comparing the whole list fails for no mark, for a mark on the other function and for more
    // than one mark.
    EXPECT_EQ(marked, std::vector<UINT32>{kRomDriverPciId});
    // Undone in the reverse order of the setup, so the second ROM starts with a new set of
    // functions and again finds exactly two children.
    emu::RemovePciIoChildren();
    emu::RemovePciRootBridges();
    emu::ClearPciFunctions();
  }
}

}  // namespace
}  // namespace debug1test
