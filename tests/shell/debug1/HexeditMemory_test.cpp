// hexedit -m on a running shell instance: bench memory of known bytes below 4 GiB, edited
// through CPU I/O 2 and read back with dmem.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "emu/console/Input.h"
#include "emu/storage/Storage.h"
#include "tests/shell/debug1/Debug1Fixture.h"
#include "uefi/Protocol/SimpleTextIn.h"

namespace debug1test {
namespace {

class HexeditMemoryTest : public Debug1Test {
 protected:
  void SetUp() override {
    Debug1Test::SetUp();
    if (HasFatalFailure()) return;
    at_ = 0xFFFFFFFF;
    ASSERT_EQ(emu::BootServices()->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &at_), EFI_SUCCESS);
    allocated_ = true;
    ASSERT_LE(at_ + EFI_PAGE_SIZE, 0x100000000ull);
    for (int i = 0; i < 64; ++i) Bytes()[i] = UINT8(0x10 + i);
  }
  void TearDown() override {
    if (allocated_) emu::BootServices()->FreePages(at_, 1);
    Debug1Test::TearDown();
  }
  UINT8* Bytes() { return reinterpret_cast<UINT8*>(at_); }

  // Keys typed while the command runs: characters, or {F<n>} as scan codes.
  static void Type(const std::vector<std::pair<UINT16, CHAR16>>& keys) {
    for (auto [scan, c] : keys) {
      EFI_KEY_DATA key = {};
      key.Key.ScanCode = scan;
      key.Key.UnicodeChar = c;
      emu::ConsoleKeyboard().Push(key);
    }
  }
  static std::pair<UINT16, CHAR16> C(CHAR16 c) { return {SCAN_NULL, c}; }
  static std::pair<UINT16, CHAR16> F(UINT16 n) { return {UINT16(SCAN_F1 + n - 1), 0}; }
  static constexpr CHAR16 kCtrlS = 0x13, kCtrlQ = 0x11;

  EFI_PHYSICAL_ADDRESS at_ = 0;
  bool allocated_ = false;
};

TEST_F(HexeditMemoryTest, EditedBytesAreWrittenBackAfterTheQuestion) {
  Type({C(u'4'), C(u'1'), C(kCtrlS), C(u'y'), C(kCtrlQ)});
  Ran r = Run(Wide("hexedit -m 0x" + Hex(at_) + " 0x14"));
  EXPECT_EQ(r.status, SHELL_SUCCESS) << r.output;
  EXPECT_EQ(Bytes()[0], 0x41);
  EXPECT_EQ(Bytes()[1], 0x11);
  Ran d = Run(Wide("dmem 0x" + Hex(at_) + " 4"));
  EXPECT_TRUE(Has(d.output, "41 11 12 13")) << d.output;
  // N to the question writes nothing.
  Type({C(u'7'), C(u'7'), C(kCtrlS), C(u'n'), C(kCtrlQ), C(u'n')});
  Run(Wide("hexedit -m 0x" + Hex(at_) + " 0x14"));
  EXPECT_EQ(Bytes()[0], 0x41);
}

// A range that grew writes its first bytes up to the range's size, part of the last line
// included: no zeros over bytes that are there, nothing past the range.
TEST_F(HexeditMemoryTest, AGrownRangeWritesItsFirstBytes) {
  // Cut the first byte and paste it twice: 21 bytes for a range of 20.
  Type({F(4), F(5), F(6), F(7), F(7), C(kCtrlS), C(u'y'), C(kCtrlQ), C(u'n')});
  Run(Wide("hexedit -m 0x" + Hex(at_) + " 0x14"));
  std::vector<UINT8> expected = {0x10, 0x10};
  for (int i = 1; i <= 18; ++i) expected.push_back(UINT8(0x10 + i));
  EXPECT_EQ(std::vector<UINT8>(Bytes(), Bytes() + 20), expected);
  EXPECT_EQ(Bytes()[20], 0x24);  // past the range: untouched
  // A shorter range is padded with zeros at its end.
  Type({C(0x08), {SCAN_DELETE, 0}, C(kCtrlS), C(u'y'), C(kCtrlQ)});
  Run(Wide("hexedit -m 0x" + Hex(at_ + 0x20) + " 4"));
  EXPECT_EQ(Bytes()[0x20], 0x31);
  EXPECT_EQ(Bytes()[0x21], 0x32);
  EXPECT_EQ(Bytes()[0x22], 0x33);
  EXPECT_EQ(Bytes()[0x23], 0x00);
}

TEST_F(HexeditMemoryTest, UnmappedRangeIsRefused) {
  Ran r = Run(u"hexedit -m 0x10 0x10");
  EXPECT_EQ(r.status, SHELL_UNSUPPORTED);
  EXPECT_TRUE(Has(r.output, "Memory Specified Not Accessible")) << r.output;
}

// A disk whose read fails ends the run with that failure's own message, after the screen is
// cleared, and SHELL_UNSUPPORTED.
TEST_F(HexeditMemoryTest, FailingDiskReadIsTold) {
  std::string image = std::filesystem::temp_directory_path() / ("hexedit-disk-" + std::to_string(getpid()) + ".img");
  std::ofstream(image, std::ios::binary) << std::string(4096, '\x11');
  EFI_HANDLE disk = emu::AddDisk(image);
  ASSERT_NE(disk, nullptr);
  Run(u"map -r");
  emu::SetMediaPresent(disk, false);
  Ran r = Run(u"hexedit -d blk0 0 1");
  EXPECT_EQ(r.status, SHELL_UNSUPPORTED);
  EXPECT_TRUE(Has(r.output, "Read Disk Failed")) << r.output;
  EXPECT_FALSE(Has(r.output, "Memory allocation")) << r.output;
  std::filesystem::remove(image);
}

}  // namespace
}  // namespace debug1test
