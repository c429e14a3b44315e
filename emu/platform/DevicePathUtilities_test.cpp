/*
 * Exercises the device path utilities through the function table that DevicePathUtilitiesProtocol
 * returns. Paths are built from text, or from raw hex bytes where the path must be malformed or
 * carry an unusual end node, and results are turned back into text for comparison, so a fault in
 * either text converter fails these tests too. Exact sizes are checked beside the text because the
 * text cannot show how long an end node is.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "emu/platform/Platform.h"
#include "emu/platform/internal/TestSupport.h"

namespace emu::platform {
namespace {

using Path = EFI_DEVICE_PATH_PROTOCOL;

class DevicePathUtilities : public ::testing::Test {
 protected:
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL* u = DevicePathUtilitiesProtocol();

  // The returned Owned holds the parsed path, so a temporary such as `P("...").get()` lasts until
  // the call it is passed to has returned.
  Owned<Path> P(const char* text) {
    return Owned<Path>(DevicePathFromTextProtocol()->ConvertTextToDevicePath(Widen(text).c_str()));
  }
  // Gives printable marks for a null path and a failed conversion, so a mismatch shows up as text.
  // The flags ask for full text with shortcuts allowed, which is why PciRoot comes back as PciRoot
  // and not as Acpi.
  static std::string T(const Path* p) {
    if (!p) return "<null>";
    Owned<CHAR16> t(DevicePathToTextProtocol()->ConvertDevicePathToText(p, FALSE, TRUE));
    return t ? Narrow(t.get()) : "<bad>";
  }
  static std::string T(const Owned<Path>& p) { return T(p.get()); }
};

TEST_F(DevicePathUtilities, SizeAndDuplicate) {
  EXPECT_EQ(u->GetDevicePathSize(nullptr), 0u);
  EXPECT_EQ(u->GetDevicePathSize(P("Pci(0x1,0x0)/Pci(0x2,0x0)").get()), 6u + 6u + 4u);
  // The comma becomes a 4-byte end-of-instance node, and the size runs past it to the final end
  // node: 6 + 4 + 6 + 4 = 20.
  EXPECT_EQ(u->GetDevicePathSize(P("Pci(0x1,0x0),Pci(0x2,0x0)").get()), 6u + 4u + 6u + 4u);
  EXPECT_EQ(u->DuplicateDevicePath(nullptr), nullptr);
  Owned<Path> dup(u->DuplicateDevicePath(P("PciRoot(0x0)/Pci(0x1,0x1)").get()));
  EXPECT_EQ(T(dup), "PciRoot(0x0)/Pci(0x1,0x1)");
}

// A node shorter than its header ends the walk as invalid; nothing loops or reads on.
TEST_F(DevicePathUtilities, MalformedPathsGiveNothing) {
  // The first node claims 0, 2 and 3 bytes in turn, all below the 4-byte header.
  for (const char* hex : {"0101 0000 7FFF 0400", "0101 0200 7FFF 0400", "0101 0300"}) {
    SCOPED_TRACE(hex);
    std::vector<uint8_t> bytes = HexBytes(hex);
    auto* bad = reinterpret_cast<Path*>(bytes.data());
    Owned<Path> good = P("Pci(0x1,0x0)");
    EXPECT_EQ(u->GetDevicePathSize(bad), 0u);
    EXPECT_EQ(u->DuplicateDevicePath(bad), nullptr);
    EXPECT_EQ(u->AppendDevicePath(bad, good.get()), nullptr);
    EXPECT_EQ(u->AppendDevicePath(good.get(), bad), nullptr);
    EXPECT_EQ(u->AppendDeviceNode(bad, good.get()), nullptr);
    EXPECT_EQ(u->AppendDevicePathInstance(good.get(), bad), nullptr);
    EXPECT_FALSE(u->IsDevicePathMultiInstance(bad));
    Path* cursor = bad;
    // Starts nonzero so that the check below proves the call resets it on failure.
    UINTN size = 99;
    EXPECT_EQ(u->GetNextDevicePathInstance(&cursor, &size), nullptr);
    EXPECT_EQ(size, 0u);
  }
}

// An end-of-instance node longer than its header: the next instance starts after all of it.
TEST_F(DevicePathUtilities, InstanceWalkStepsOverALongEndNode) {
  std::vector<uint8_t> bytes = HexBytes("0101 0600 0001 7F01 0800 AAAA AAAA 0101 0600 0002 7FFF 0400");
  auto* copy = static_cast<uint8_t*>(malloc(bytes.size()));  // exactly as long, for the sanitizer
  memcpy(copy, bytes.data(), bytes.size());
  Path* cursor = reinterpret_cast<Path*>(copy);
  UINTN size = 0;
  Owned<Path> first(u->GetNextDevicePathInstance(&cursor, &size));
  EXPECT_EQ(T(first), "Pci(0x1,0x0)");
  EXPECT_EQ(size, 10u);
  // The 6 bytes of Pci and the 8 the end node claims make 14. The reported size is 10 because the
  // copy is closed by a plain 4-byte end node.
  ASSERT_EQ(reinterpret_cast<uint8_t*>(cursor), copy + 14);
  Owned<Path> second(u->GetNextDevicePathInstance(&cursor, &size));
  EXPECT_EQ(T(second), "Pci(0x2,0x0)");
  EXPECT_EQ(cursor, nullptr);
  free(copy);
}

// A closing end node longer than its header: appends keep every node before it whole.
TEST_F(DevicePathUtilities, AppendsStepOverALongEndNode) {
  std::vector<uint8_t> bytes = HexBytes("0101 0600 0001 7FFF 0600 0000");
  auto* p = reinterpret_cast<Path*>(bytes.data());
  ASSERT_EQ(u->GetDevicePathSize(p), 12u);
  Owned<Path> node = P("Pci(0x2,0x0)");
  Owned<Path> twice(u->AppendDevicePath(p, p)), withNode(u->AppendDeviceNode(p, node.get())),
      instances(u->AppendDevicePathInstance(p, p));
  EXPECT_EQ(T(twice), "Pci(0x1,0x0)/Pci(0x1,0x0)");
  // The first operand gives up its 6-byte end node and the second keeps its own: 6 + 12 = 18.
  EXPECT_EQ(u->GetDevicePathSize(twice.get()), 6u + 12u);
  EXPECT_EQ(T(withNode), "Pci(0x1,0x0)/Pci(0x2,0x0)");
  EXPECT_EQ(T(instances), "Pci(0x1,0x0),Pci(0x1,0x0)");
}

TEST_F(DevicePathUtilities, AppendFollowsTheNullRules) {
  Owned<Path> a = P("PciRoot(0x0)/Pci(0x1,0x0)"), b = P("USB(0x1,0x0)"), end = P("");
  Owned<Path> node = P("Pci(0x3,0x0)");  // a path: its first node is used as a node
  // The appends run while this array is built; the loop below then takes ownership of each result.
  // Sizes add up from PciRoot 12, Pci 6, USB 6 and an end node 4, so the last row is 18 + 4 + 6 +
  // 4 = 32.
  const struct {
    Path* got;
    std::string expect;
    UINTN size;
  } cases[] = {
      {u->AppendDevicePath(nullptr, nullptr), "", 4},
      {u->AppendDevicePath(a.get(), nullptr), "PciRoot(0x0)/Pci(0x1,0x0)", 22},
      {u->AppendDevicePath(nullptr, b.get()), "USB(0x1,0x0)", 10},
      {u->AppendDevicePath(a.get(), b.get()), "PciRoot(0x0)/Pci(0x1,0x0)/USB(0x1,0x0)", 28},
      {u->AppendDevicePath(end.get(), end.get()), "", 4},
      {u->AppendDeviceNode(nullptr, nullptr), "", 4},
      {u->AppendDeviceNode(a.get(), nullptr), "PciRoot(0x0)/Pci(0x1,0x0)", 22},
      {u->AppendDeviceNode(nullptr, node.get()), "Pci(0x3,0x0)", 10},
      {u->AppendDeviceNode(a.get(), node.get()), "PciRoot(0x0)/Pci(0x1,0x0)/Pci(0x3,0x0)", 28},
      {u->AppendDevicePathInstance(nullptr, b.get()), "USB(0x1,0x0)", 10},
      {u->AppendDevicePathInstance(a.get(), b.get()), "PciRoot(0x0)/Pci(0x1,0x0),USB(0x1,0x0)", 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expect);
    Owned<Path> got(c.got);
    ASSERT_TRUE(got);
    EXPECT_EQ(T(got), c.expect);
    EXPECT_EQ(u->GetDevicePathSize(got.get()), c.size);
  }
  EXPECT_EQ(u->AppendDevicePathInstance(a.get(), nullptr), nullptr);
}

TEST_F(DevicePathUtilities, InstancesOneByOne) {
  Owned<Path> multi = P("Pci(0x1,0x0)/USB(0x1,0x0),Pci(0x2,0x0),Pci(0x3,0x0)");
  EXPECT_TRUE(u->IsDevicePathMultiInstance(multi.get()));
  EXPECT_FALSE(u->IsDevicePathMultiInstance(P("Pci(0x1,0x0)").get()));
  EXPECT_FALSE(u->IsDevicePathMultiInstance(nullptr));

  Path* cursor = multi.get();
  const struct {
    const char* text;
    UINTN size;
  } expect[] = {{"Pci(0x1,0x0)/USB(0x1,0x0)", 16}, {"Pci(0x2,0x0)", 10}, {"Pci(0x3,0x0)", 10}};
  for (const auto& e : expect) {
    SCOPED_TRACE(e.text);
    UINTN size = 0;
    Owned<Path> instance(u->GetNextDevicePathInstance(&cursor, &size));
    ASSERT_TRUE(instance);
    EXPECT_EQ(T(instance), e.text);
    EXPECT_EQ(size, e.size);
    // The copy is closed by an end-of-path node in place of the separator, so it counts as a
    // single instance.
    EXPECT_FALSE(u->IsDevicePathMultiInstance(instance.get()));
  }
  EXPECT_EQ(cursor, nullptr);
  UINTN size = 7;
  // A cursor that is already NULL and a NULL cursor address both give no instance.
  EXPECT_EQ(u->GetNextDevicePathInstance(&cursor, &size), nullptr);
  EXPECT_EQ(u->GetNextDevicePathInstance(nullptr, &size), nullptr);
  // The size is optional; the walk goes on without it.
  cursor = multi.get();
  Owned<Path> first(u->GetNextDevicePathInstance(&cursor, nullptr));
  ASSERT_TRUE(first);
  EXPECT_EQ(T(first), "Pci(0x1,0x0)/USB(0x1,0x0)");
  EXPECT_EQ(T(cursor), "Pci(0x2,0x0),Pci(0x3,0x0)");
}

TEST_F(DevicePathUtilities, CreateDeviceNode) {
  EXPECT_EQ(u->CreateDeviceNode(1, 1, 3), nullptr);
  Owned<Path> node(u->CreateDeviceNode(HARDWARE_DEVICE_PATH, HW_PCI_DP, 6));
  ASSERT_TRUE(node);
  const auto* b = reinterpret_cast<const uint8_t*>(node.get());
  // Type and subtype, then the length 6 with its low byte first, then zeroed data.
  EXPECT_EQ(std::vector<uint8_t>(b, b + 6), HexBytes("0101 0600 0000"));
}

}  // namespace
}  // namespace emu::platform
