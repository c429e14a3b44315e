/*
 * Checks the device-path helpers against paths laid out byte by byte, so a wrong length, order or
 * end node shows at once. One fixture installs the platform's protocols before each test; a second
 * runs the same helpers without them, to show what still works then. A handle gets its path by
 * installing a test's own bytes, and a fake HII database leads from a package list to such a
 * handle. Results of the helpers that allocate are pool memory, which the tests release.
 */
#include "support/uefi/DevicePathHelpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "emu/platform/Platform.h"
#include "support/uefi/testing/BenchFixture.h"
#include "uefi/Protocol/HiiDatabase.h"

namespace {

using uefitest::BenchTest;

constexpr EFI_GUID kOtherGuid = {0x6b1e0f3a, 0x5555, 0x4666, {9, 9, 8, 8, 7, 7, 6, 6}};

// PciRoot(0x0)/Pci(0x1,0x2) as bytes.
const std::vector<UINT8> kPciPath = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0,
                                     0x01, 0x01, 0x06, 0x00, 0x02, 0x01, 0x7F, 0xFF, 0x04, 0x00};

std::vector<UINT8> FileNodeBytes(const std::u16string& name) {
  // The length covers the four header bytes, the characters and the terminating zero, two bytes
  // each, and is stored low byte first: "f" gives 4 + 2 * 2 = 8.
  UINTN length = 4 + (name.size() + 1) * 2;
  std::vector<UINT8> bytes = {0x04, 0x04, UINT8(length), UINT8(length >> 8)};
  for (char16_t c : name) {
    bytes.push_back(UINT8(c));
    bytes.push_back(UINT8(c >> 8));
  }
  bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

std::vector<UINT8> Bytes(const EFI_DEVICE_PATH_PROTOCOL* path, size_t size) {
  auto* p = reinterpret_cast<const UINT8*>(path);
  return std::vector<UINT8>(p, p + size);
}

class DevicePathHelpers : public BenchTest {
 protected:
  void SetUp() override {
    BenchTest::SetUp();
    emu::InstallPlatformProtocols();
  }
  // Takes a reference because the handle keeps a pointer into the vector, not a copy: the vector
  // must neither go away nor grow while the handle's path is read.
  EFI_HANDLE HandleWithPath(std::vector<UINT8>& bytes) {
    return Install(EFI_DEVICE_PATH_PROTOCOL_GUID, bytes.data());
  }
  std::u16string Text(const EFI_DEVICE_PATH_PROTOCOL* path) {
    CHAR16* text = DevicePathToTextString(path, FALSE, FALSE);
    std::u16string s = text != nullptr ? text : u"(none)";
    PoolFree(text);
    return s;
  }
};

TEST_F(DevicePathHelpers, FilePathOfNullHandleIsOneFileNodeAndTheEnd) {
  EFI_DEVICE_PATH_PROTOCOL* path = FilePathOfHandle(nullptr, u"BOOTX.EFI");  // nine characters
  ASSERT_NE(path, nullptr);
  std::vector<UINT8> expected = FileNodeBytes(u"BOOTX.EFI");
  // 4 header bytes + (9 characters + 1 zero) * 2 = 24; this tests the expectation itself before
  // the helper's result is measured by it.
  ASSERT_EQ(expected[2], 24);
  expected.insert(expected.end(), {0x7F, 0xFF, 0x04, 0x00});
  EXPECT_EQ(Bytes(path, expected.size()), expected);
  EXPECT_EQ(DevicePathSize(path), expected.size());
  PoolFree(path);
}

TEST_F(DevicePathHelpers, FilePathOfHandleStartsWithTheHandlesPath) {
  std::vector<UINT8> pci = kPciPath;
  EFI_HANDLE handle = HandleWithPath(pci);
  EXPECT_EQ(HandleDevicePath(handle), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(pci.data()));

  EFI_DEVICE_PATH_PROTOCOL* path = FilePathOfHandle(handle, u"\\EFI\\A.EFI");
  ASSERT_NE(path, nullptr);
  // The handle's end node has to go, or a walk would stop before the file node: 22 - 4 = 18 bytes,
  // then 4 + 11 * 2 = 26 for the node and 4 for the new end, 48 in all.
  std::vector<UINT8> expected(kPciPath.begin(), kPciPath.end() - 4);
  std::vector<UINT8> node = FileNodeBytes(u"\\EFI\\A.EFI");
  expected.insert(expected.end(), node.begin(), node.end());
  expected.insert(expected.end(), {0x7F, 0xFF, 0x04, 0x00});
  EXPECT_EQ(DevicePathSize(path), expected.size());
  EXPECT_EQ(Bytes(path, expected.size()), expected);
  PoolFree(path);

  emu::FailNthAllocation(1);
  EXPECT_EQ(FilePathOfHandle(handle, u"x"), nullptr);
  EXPECT_EQ(FilePathOfHandle(handle, nullptr), nullptr);
}

TEST_F(DevicePathHelpers, EndNodeOperations) {
  UINT8 bytes[4] = {1, 2, 3, 4};
  DevicePathEndSet(bytes);
  const UINT8 end[4] = {0x7F, 0xFF, 0x04, 0x00};
  EXPECT_EQ(std::memcmp(bytes, end, 4), 0);
  EXPECT_TRUE(DevicePathIsEnd(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(bytes)));
  // The type 7F alone is not enough: with subtype 01 another instance may follow, and a walk that
  // stopped here would miss it.
  bytes[1] = 0x01;  // end of an instance only
  EXPECT_FALSE(DevicePathIsEnd(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(bytes)));
  EXPECT_TRUE(DevicePathIsEnd(nullptr));
}

TEST_F(DevicePathHelpers, UtilityWrappers) {
  std::vector<UINT8> pci = kPciPath;
  auto* pciPath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(pci.data());
  EXPECT_EQ(DevicePathSize(pciPath), kPciPath.size());
  EXPECT_EQ(DevicePathSize(nullptr), 0u);

  EFI_DEVICE_PATH_PROTOCOL* copy = DevicePathDuplicate(pciPath);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(Bytes(copy, kPciPath.size()), kPciPath);

  std::vector<UINT8> node = FileNodeBytes(u"f");
  EFI_DEVICE_PATH_PROTOCOL* withNode =
      DevicePathAppendNode(copy, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(node.data()));
  ASSERT_NE(withNode, nullptr);
  // The node goes in before the end node, so the size grows by exactly the node: 22 + 8 = 30.
  EXPECT_EQ(DevicePathSize(withNode), kPciPath.size() + node.size());

  EFI_DEVICE_PATH_PROTOCOL* both = DevicePathAppend(copy, withNode);
  ASSERT_NE(both, nullptr);
  // Only the second path's end node is left: 22 - 4 + 30 = 48.
  EXPECT_EQ(DevicePathSize(both), kPciPath.size() - 4 + kPciPath.size() + node.size());

  // Two instances, walked back one by one.
  EFI_DEVICE_PATH_PROTOCOL* multi = DevicePathAppendInstance(copy, withNode);
  ASSERT_NE(multi, nullptr);
  // The cursor moves through multi itself, so multi must stay allocated until the walk is over,
  // and its start is kept apart for PoolFree.
  EFI_DEVICE_PATH_PROTOCOL* cursor = multi;
  UINTN size = 0;
  EFI_DEVICE_PATH_PROTOCOL* first = DevicePathNextInstance(&cursor, &size);
  ASSERT_NE(first, nullptr);
  // Each size counts an end node: 22 bytes here and 30 for the second, although inside multi the
  // first instance closes with an instance end only.
  EXPECT_EQ(size, kPciPath.size());
  EFI_DEVICE_PATH_PROTOCOL* second = DevicePathNextInstance(&cursor, &size);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(size, kPciPath.size() + node.size());
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(DevicePathNextInstance(&cursor, &size), nullptr);

  for (VOID* p : {(VOID*)copy, (VOID*)withNode, (VOID*)both, (VOID*)multi, (VOID*)first, (VOID*)second}) PoolFree(p);
}

// The comparison takes pointers to array elements, hence the addresses of the path variables; a
// NULL path is an element that holds NULL, not a NULL argument.
TEST_F(DevicePathHelpers, TextCompareOrdersNullFirstAndIgnoresCase) {
  EFI_DEVICE_PATH_PROTOCOL* upper = FilePathOfHandle(nullptr, u"\\BOOT.EFI");
  EFI_DEVICE_PATH_PROTOCOL* lower = FilePathOfHandle(nullptr, u"\\boot.efi");
  EFI_DEVICE_PATH_PROTOCOL* other = FilePathOfHandle(nullptr, u"\\zeta");
  EFI_DEVICE_PATH_PROTOCOL* none = nullptr;
  struct Case {
    EFI_DEVICE_PATH_PROTOCOL** a;
    EFI_DEVICE_PATH_PROTOCOL** b;
    int sign;
  } cases[] = {
      {&none, &none, 0}, {&none, &upper, -1}, {&upper, &none, 1},
      {&upper, &lower, 0}, {&lower, &other, -1}, {&other, &upper, 1},
  };
  for (const Case& c : cases) {
    INTN r = DevicePathTextCompare(c.a, c.b);
    // Reduces the result to -1, 0 or 1, since only its sign matters: 5 gives 1 - 0 = 1, and -3
    // gives 0 - 1 = -1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
  }
  PoolFree(upper);
  PoolFree(lower);
  PoolFree(other);
}

TEST_F(DevicePathHelpers, SortByTextConvertsEachPathAndKeepsNullsFirst) {
  std::vector<EFI_DEVICE_PATH_PROTOCOL*> paths = {FilePathOfHandle(nullptr, u"\\c"), nullptr,
                                                  FilePathOfHandle(nullptr, u"\\A"), FilePathOfHandle(nullptr, u"\\b")};
  DevicePathsSortByText(paths.data(), paths.size());
  EXPECT_EQ(paths[0], nullptr);
  EXPECT_EQ(Text(paths[1]), u"\\A");
  EXPECT_EQ(Text(paths[2]), u"\\b");
  EXPECT_EQ(Text(paths[3]), u"\\c");

  // Short of memory the paths are still sorted, converted pair by pair.
  std::swap(paths[1], paths[3]);
  // After the swap the order is NULL, \c, \b, \A, so a sort that gave up at the failed allocation
  // would be caught by the checks on places 1 and 3.
  emu::FailNthAllocation(1);
  DevicePathsSortByText(paths.data(), paths.size());
  EXPECT_EQ(Text(paths[1]), u"\\A");
  EXPECT_EQ(Text(paths[3]), u"\\c");
  for (auto* p : paths) PoolFree(p);
}

TEST_F(DevicePathHelpers, WideCompareNoCaseThroughCollation) {
  const CHAR16* a = u"Alpha";
  const CHAR16* b = u"aLPHA";
  const CHAR16* c = u"beta";
  const CHAR16* n = nullptr;
  EXPECT_EQ(WideCompareNoCase(&a, &b), 0);
  EXPECT_LT(WideCompareNoCase(&a, &c), 0);
  EXPECT_LT(WideCompareNoCase(&n, &a), 0);
  EXPECT_EQ(WideCompareNoCase(&n, &n), 0);
}

// An HII database that knows two package lists: one registered by a driver handle with a
// device path, one by a handle without.
struct FakeHiiDatabase {
  // Static because the callback is a plain function whose arguments carry neither handle; a test
  // sets both before it asks for a list.
  static inline EFI_HANDLE withPath = nullptr, withoutPath = nullptr;
  static EFI_STATUS EFIAPI GetPackageListHandle(const EFI_HII_DATABASE_PROTOCOL*, EFI_HII_HANDLE list,
                                                EFI_HANDLE* driver) {
    if (list == reinterpret_cast<EFI_HII_HANDLE>(1)) *driver = withPath;
    else if (list == reinterpret_cast<EFI_HII_HANDLE>(2)) *driver = withoutPath;
    else return EFI_NOT_FOUND;
    return EFI_SUCCESS;
  }
};

TEST_F(DevicePathHelpers, HandleDevicePathTextOfTheRegisteringDriver) {
  auto* list = reinterpret_cast<VOID*>(1);
  EXPECT_EQ(HandleDevicePathText(list), nullptr);  // no HII database yet

  std::vector<UINT8> pci = kPciPath;
  FakeHiiDatabase::withPath = HandleWithPath(pci);
  static UINT64 other = 0;
  // A real handle with some other protocol on it, so the package list is found and only the device
  // path is missing.
  FakeHiiDatabase::withoutPath = Install(kOtherGuid, &other);
  static EFI_HII_DATABASE_PROTOCOL database{};
  database.GetPackageListHandle = FakeHiiDatabase::GetPackageListHandle;
  Install(EFI_HII_DATABASE_PROTOCOL_GUID, &database);

  CHAR16* text = HandleDevicePathText(list);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(text), Text(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(pci.data())));
  PoolFree(text);
  // List 2 fails at the device path and list 3 already at the database, with EFI_NOT_FOUND; the
  // caller sees NULL either way.
  EXPECT_EQ(HandleDevicePathText(reinterpret_cast<VOID*>(2)), nullptr);
  EXPECT_EQ(HandleDevicePathText(reinterpret_cast<VOID*>(3)), nullptr);
  EXPECT_EQ(HandleDevicePathText(nullptr), nullptr);
}

// Without the platform's protocols everything answers NULL or 0, and comparisons fall back
// to an ordinal, ASCII case-folding comparison.
class DevicePathHelpersWithoutPlatform : public BenchTest {};

TEST_F(DevicePathHelpersWithoutPlatform, HelpersFailCleanly) {
  std::vector<UINT8> pci = kPciPath;
  auto* path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(pci.data());
  EXPECT_EQ(DevicePathToTextString(path, FALSE, FALSE), nullptr);
  EXPECT_EQ(DevicePathDuplicate(path), nullptr);
  EXPECT_EQ(DevicePathAppend(path, path), nullptr);
  EXPECT_EQ(DevicePathSize(path), 0u);

  // A NULL handle needs no utilities.
  EFI_DEVICE_PATH_PROTOCOL* file = FilePathOfHandle(nullptr, u"x");
  ASSERT_NE(file, nullptr);
  PoolFree(file);

  const CHAR16* a = u"readme.TXT";
  const CHAR16* b = u"README.txt";
  const CHAR16* c = u"README.txu";
  EXPECT_EQ(WideCompareNoCase(&a, &b), 0);
  EXPECT_LT(WideCompareNoCase(&a, &c), 0);
  // Neither element has a text without the to-text protocol, and two such paths compare as equal.
  EFI_DEVICE_PATH_PROTOCOL* p = path;
  EFI_DEVICE_PATH_PROTOCOL* q = path;
  EXPECT_EQ(DevicePathTextCompare(&p, &q), 0);
}

}  // namespace
