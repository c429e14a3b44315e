// Stored load options: whole records are read back exactly, broken ones are refused.
#include "support/uefi/LoadOption.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emu/core/Machine.h"
#include "support/uefi/ImageContext.h"
#include "support/uefi/Pool.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The low byte goes first, so 0x0102 is stored as 2, 1.
void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

// Attributes, list length, description, list, optional data: as a foreign writer might lay it out.
Bytes Record(uint16_t listLength, const std::u16string& desc, bool terminate, const Bytes& list, const Bytes& opt = {}) {
  // Attributes are fixed at 1, and listLength is written as given instead of being taken from the
  // list, so a case can claim a length that its bytes do not match.
  Bytes b = {1, 0, 0, 0};
  Put16(b, listLength);
  for (char16_t c : desc) Put16(b, c);
  if (terminate) Put16(b, 0);
  b.insert(b.end(), list.begin(), list.end());
  b.insert(b.end(), opt.begin(), opt.end());
  return b;
}

// The third and fourth bytes hold the node's length, low byte first: 8 covers the whole array.
// With the 4-byte end node, Path() comes to 12 bytes, the list length that the intact records pass
// to Record.
const Bytes kFileNode = {4, 4, 8, 0, 'a', 0, 0, 0};
const Bytes kEnd = {0x7F, 0xFF, 4, 0};
Bytes Path() {
  Bytes p = kFileNode;
  p.insert(p.end(), kEnd.begin(), kEnd.end());
  return p;
}

TEST(LoadOption, ParsesWholeRecordAndItsOptionalData) {
  Bytes r = Record(12, u"Disk", true, Path(), {9, 8, 7});
  LoadOptionView v = {};
  ASSERT_TRUE(LoadOptionParse(r.data(), r.size(), &v));
  EXPECT_EQ(v.Attributes, 1u);
  EXPECT_EQ(std::u16string(v.Description), u"Disk");
  // Four characters and the terminator take 10 bytes, so the list starts at 4 + 2 + 10 = 16, and
  // its 12 bytes bring the fixed part to 28. The three optional bytes are not counted in it.
  EXPECT_EQ(v.DescriptionSize, 10u);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(v.FilePathList), r.data() + 16);
  ASSERT_EQ(v.OptionalDataSize, 3u);
  EXPECT_EQ(v.OptionalData[0], 9);
  EXPECT_EQ(v.FixedSize, 28u);
  // No path list at all is a record too; nothing follows it then.
  Bytes empty = Record(0, u"", true, {});
  // v still holds the pointers of the first record, so the null checks also show that a successful
  // parse overwrites them.
  ASSERT_TRUE(LoadOptionParse(empty.data(), empty.size(), &v));
  EXPECT_EQ(v.FilePathList, nullptr);
  EXPECT_EQ(v.OptionalData, nullptr);
}

TEST(LoadOption, RefusesBrokenRecords) {
  Bytes zeroNode = {4, 4, 0, 0, 0x7F, 0xFF, 4, 0};
  Bytes shortNode = {4, 4, 2, 0, 0x7F, 0xFF, 4, 0};
  Bytes pastList = {4, 4, 40, 0, 'a', 0, 0, 0, 0x7F, 0xFF, 4, 0};
  Bytes noEnd = kFileNode;
  // In the last case the two bytes after the end node fall inside the claimed 14, so the list fits
  // the record and has to be refused for its own layout.
  struct Case {
    const char* what;
    Bytes record;
  } cases[] = {
      {"header only", {1, 0, 0, 0, 0, 0}},
      {"description not terminated", Record(0, u"Disk", false, {})},
      {"odd byte where the terminator should be", Bytes{1, 0, 0, 0, 0, 0, 'D', 0, 0}},
      {"path list past the end", Record(40, u"D", true, Path())},
      {"zero-length node", Record(8, u"D", true, zeroNode)},
      {"node shorter than its header", Record(8, u"D", true, shortNode)},
      {"node past the list", Record(12, u"D", true, pastList)},
      {"list without an end node", Record(8, u"D", true, noEnd)},
      {"list cut inside a node header", Record(14, u"D", true, Path(), {1, 2})},
  };
  for (const Case& c : cases) {
    LoadOptionView v = {};
    EXPECT_FALSE(LoadOptionParse(c.record.data(), c.record.size(), &v)) << c.what;
  }
}

TEST(LoadOption, BuildsWhatItParses) {
  emu::Boot(emu::MachineConfig{});
  UefiImageInit(nullptr, emu::SystemTable());
  Bytes path = Path();
  const uint8_t opt[] = {0xAA, 0xBB};
  UINTN size = 0;
  VOID* record = LoadOptionBuild(1, u"Mine", path.data(), path.size(), opt, sizeof(opt), &size);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(record), static_cast<uint8_t*>(record) + size),
            Record(12, u"Mine", true, path, {0xAA, 0xBB}));
  PoolFree(record);
  // A path list longer than its 16-bit length field can say is not written at all.
  EXPECT_EQ(LoadOptionBuild(1, u"", path.data(), 0x10000, nullptr, 0, &size), nullptr);
  emu::Shutdown();
}

TEST(LoadOption, OptionNames) {
  struct Case {
    const char16_t* name;
    bool valid;
  } cases[] = {{u"Boot0001", true},   {u"Driver00AF", true}, {u"SysPrep1234", true}, {u"PlatformRecovery0000", true},
               {u"Boot00af", false},  {u"Boot001", false},   {u"Boot00010", false},  {u"Key0001", false},
               {u"boot0001", false}};
  // The label copies eight units of each name; the shortest names have seven characters and reach
  // eight with their terminator.
  for (const Case& c : cases) EXPECT_EQ(LoadOptionNameValid(c.name) != FALSE, c.valid) << std::string(c.name, c.name + 8);
  // The four digits are read as hexadecimal, and a character after them makes the result -1.
  EXPECT_EQ(OptionNumberOfName(u"Key00FF", u"Key"), 0xFF);
  EXPECT_EQ(OptionNumberOfName(u"Key00FF1", u"Key"), -1);
}

}  // namespace
