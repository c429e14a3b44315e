/*
 * Tests the HII services on a booted machine and the search for carried package lists on plain
 * file bytes. The fixture boots and then installs the services, after which one test runs a real
 * image and another calls the protocols directly. The search needs no machine: it is given the
 * same shared object, then a PE file built here around the list found in it, so both formats must
 * yield identical bytes.
 */
#include "emu/hii/Hii.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "emu/core/Machine.h"
#include "tools/pe/testing/PeBuilder.h"

namespace emu {
namespace {

const char kTestImage[] = FW_IMAGE_DIR "/emu_hii_testimage.so";

class HiiMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Boot(MachineConfig{});
    // Has to follow Boot, as it installs protocols through the machine's boot services.
    InstallHiiServices();
  }
  void TearDown() override { Shutdown(); }
};

TEST_F(HiiMachineTest, ImageRegistersItsOwnListAndReadsBothLanguages) {
  RunResult r = RunImage(kTestImage, u"");
  ASSERT_FALSE(r.poweredOff);
  EXPECT_EQ(r.status, EFI_SUCCESS);
  // The image hands its strings back as exit data, joined by bars, so one comparison covers all
  // three.
  EXPECT_EQ(r.exitData, u"Hello, world|Bonjour, le monde|English only");
}

TEST_F(HiiMachineTest, ProtocolsAreInstalledAndFontInfoIsMachinePool) {
  EFI_HII_DATABASE_PROTOCOL* db = nullptr;
  EFI_HII_STRING_PROTOCOL* strings = nullptr;
  // Looked up through boot services rather than the accessor, which shows that the protocol really
  // is installed; the comparison below ties the two together.
  ASSERT_EQ(BootServices()->LocateProtocol(&EFI_HII_DATABASE_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&db)),
            EFI_SUCCESS);
  ASSERT_EQ(BootServices()->LocateProtocol(&EFI_HII_STRING_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&strings)),
            EFI_SUCCESS);
  EXPECT_EQ(db, HiiDatabaseProtocol());
  // An empty list gains a string package through NewString with a font.
  std::vector<uint8_t> list(24);
  // The list header is a 16-byte GUID and a 32-bit length, here 24. At 20 follows the end package:
  // a 24-bit length of 4 with its type in byte 23. So 20 + 4 = 24 bytes in all.
  list[16] = 24;
  list[20] = 4;
  list[23] = EFI_HII_PACKAGE_END;
  EFI_HII_HANDLE h = nullptr;
  ASSERT_EQ(db->NewPackageList(db, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(list.data()), nullptr, &h),
            EFI_SUCCESS);
  // The structure has room for one CHAR16 of the name. "Mono" with its terminator needs five,
  // hence 8 more bytes.
  alignas(8) uint8_t fontBytes[sizeof(EFI_FONT_INFO) + 8] = {};
  auto* font = reinterpret_cast<EFI_FONT_INFO*>(fontBytes);
  font->FontSize = 16;
  std::memcpy(font->FontName, u"Mono", 10);
  EFI_STRING_ID id = 0;
  ASSERT_EQ(strings->NewString(strings, h, &id, "en-US", nullptr, u"Hi", font), EFI_SUCCESS);
  CHAR16 buf[8];
  UINTN size = sizeof buf;
  EFI_FONT_INFO* out = nullptr;
  // Taken right before GetString: the text goes into buf, so the font info should be the one new
  // allocation.
  size_t before = OutstandingAllocations(nullptr);
  ASSERT_EQ(strings->GetString(strings, "en-US", h, id, buf, &size, &out), EFI_SUCCESS);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::u16string(out->FontName), u"Mono");
  EXPECT_EQ(OutstandingAllocations(nullptr), before + 1);
  // Success here shows that the block came from the machine's pool and is the caller's to free.
  EXPECT_EQ(BootServices()->FreePool(out), EFI_SUCCESS);
}

// A file that cannot be opened gives an empty vector, which the caller has to check for.
std::vector<uint8_t> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(HiiCarriedListTest, FoundInSharedObjectAndPeResource) {
  std::vector<uint8_t> so = ReadFile(kTestImage);
  ASSERT_FALSE(so.empty());
  const uint8_t* list = nullptr;
  size_t n = 0;
  ASSERT_TRUE(FindCarriedPackageList(so.data(), so.size(), &list, &n));
  // Copied because list and n are reused for the PE search below.
  std::vector<uint8_t> expected(list, list + n);

  // The same list as the "HII" resource of a PE32+ file, laid out as the generator does.
  std::vector<uint8_t> rsrc(96);
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(rsrc.data() + at, &v, 4); };
  // Three directories of 24 bytes (16 header, 8 for one entry) sit at 0, 24 and 48, the data entry
  // at 72, the name at 88 and the list at 96. Byte 12 of a directory counts named entries, byte 14
  // those with an id.
  rsrc[12] = 1;                                                   // root: one named entry
  // The high bit marks the first word as the offset of a name and the second as that of a
  // subdirectory. Both offsets count from the start of the resource section.
  put32(16, 0x80000000 + 88), put32(20, 0x80000000 + 24);         // "HII" -> type directory
  rsrc[24 + 14] = 1, put32(40, 1), put32(44, 0x80000000 + 48);   // id 1 -> name directory
  rsrc[48 + 14] = 1, put32(64, 0), put32(68, 72);                 // neutral -> data entry
  put32(76, uint32_t(n));
  // A resource name is a 16-bit character count followed by UTF-16 text without a terminator.
  const uint8_t name[] = {3, 0, 'H', 0, 'I', 0, 'I', 0};
  std::memcpy(rsrc.data() + 88, name, sizeof name);
  rsrc.insert(rsrc.end(), expected.begin(), expected.end());
  pe::testing::PeBuilder b = pe::testing::MinimalImage();
  b.sections.push_back({".rsrc", pe::testing::kRData, rsrc, 0});
  pe::testing::Layout layout;
  std::vector<uint8_t> file = b.Build(&layout);
  size_t index = b.sections.size() - 1;
  uint32_t rva = layout.sectionRva[index];
  // Data directory 2 is the resource table: its RVA, then its size.
  pe::testing::Put32(file, layout.DirectoryOffset(2), rva);
  pe::testing::Put32(file, layout.DirectoryOffset(2) + 4, uint32_t(rsrc.size()));
  // Unlike the offsets inside the tree, the data entry holds an RVA, so it can only be filled in
  // once the layout has placed the section.
  pe::testing::Put32(file, layout.sectionRaw[index] + 72, rva + 96);
  ASSERT_TRUE(FindCarriedPackageList(file.data(), file.size(), &list, &n));
  EXPECT_EQ(std::vector<uint8_t>(list, list + n), expected);

  // A data entry pointing past the section finds nothing.
  pe::testing::Put32(file, layout.sectionRaw[index] + 76, 0x100000);
  EXPECT_FALSE(FindCarriedPackageList(file.data(), file.size(), &list, &n));
  // Nor does a truncated shared object.
  EXPECT_FALSE(FindCarriedPackageList(so.data(), 64, &list, &n));
}

}  // namespace
}  // namespace emu
