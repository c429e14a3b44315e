// Connecting consoles and devices over the bench's console drivers and dispatcher.
#include "setup/frontpage/Consoles.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "emu/bootmgr/BootBench.h"
#include "emu/bootmgr/ConsoleDrivers.h"
#include "emu/core/Machine.h"
#include "emu/platform/Platform.h"
#include "emu/runtime/Runtime.h"
#include "support/uefi/ImageContext.h"
#include "uefi/Protocol/SimpleTextOut.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Only the low length byte is filled, so a body may have at most 251 bytes. An 8-byte body gives
// length 12.
Bytes Node(uint8_t type, uint8_t subType, const Bytes& body) {
  Bytes n = {type, subType, static_cast<uint8_t>(body.size() + 4), 0};
  n.insert(n.end(), body.begin(), body.end());
  return n;
}
const Bytes kRoot = Node(2, 1, {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0});
// The function number comes before the device number in a PCI node; the function is always 0 here.
Bytes Pci(uint8_t device) { return Node(1, 1, {0, device}); }
const Bytes kEnd = {0x7F, 0xFF, 4, 0};
// Adds the end node itself, so callers pass only the real nodes: kRoot and one Pci node make 12 +
// 6 + 4 = 22 bytes.
Bytes Path(std::initializer_list<Bytes> nodes) {
  Bytes p;
  for (const Bytes& n : nodes) p.insert(p.end(), n.begin(), n.end());
  p.insert(p.end(), kEnd.begin(), kEnd.end());
  return p;
}
// Instances joined by end-of-instance nodes.
Bytes Multi(std::initializer_list<Bytes> instances) {
  Bytes all;
  for (const Bytes& i : instances) {
    // The last four bytes are the end node, so size - 3 is its subtype: index 19 in a 22-byte
    // path. The final instance keeps the subtype that ends the whole path.
    if (!all.empty()) all[all.size() - 3] = 0x01;  // the previous end becomes end-of-instance
    all.insert(all.end(), i.begin(), i.end());
  }
  return all;
}

// Non-volatile is 1, boot-service access 2 and runtime access 4.
constexpr UINT32 kNvBsRt = 7, kBsRt = 6;

// Starts a fresh machine for each test with a root bridge handle and two console controllers, one
// graphics and one serial. Their output children appear only after connecting, so a test can tell
// from emu::ConsoleChild whether the code reached a controller. Console variables start out unset,
// and each test writes the ones it needs.
class Consoles : public ::testing::Test {
 protected:
  void SetUp() override {
    emu::Boot(emu::MachineConfig{});
    UefiImageInit(nullptr, emu::SystemTable());
    emu::InstallPlatformProtocols();
    emu::InstallDxeServices();
    emu::InstallConsoleDrivers();
    // The root bridge every path starts at.
    ASSERT_EQ(emu::BootServices()->InstallProtocolInterface(&root_, &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                            rootPath_.data()),
              EFI_SUCCESS);
    graphics_ = emu::AddConsoleController(emu::ConsoleKind::Graphics, graphicsPath_);
    serial_ = emu::AddConsoleController(emu::ConsoleKind::Serial, serialPath_);
  }
  void TearDown() override { emu::Shutdown(); }

  static void Set(const std::u16string& name, UINT32 attributes, const Bytes& data) {
    ASSERT_EQ(emu::RuntimeServices()->SetVariable(name.c_str(), &EFI_GLOBAL_VARIABLE, attributes, data.size(), data.data()),
              EFI_SUCCESS);
  }
  // Any failure reads as absent, including a value larger than the 1024-byte buffer.
  static std::optional<Bytes> Get(const std::u16string& name) {
    UINT8 buffer[1024];
    UINTN size = sizeof(buffer);
    if (emu::RuntimeServices()->GetVariable(name.c_str(), &EFI_GLOBAL_VARIABLE, nullptr, &size, buffer) != EFI_SUCCESS)
      return std::nullopt;
    return Bytes(buffer, buffer + size);
  }
  // Tells a variable that was left alone from one rewritten with the same contents, which Get
  // cannot do. NULL means no write since the log was last cleared.
  static const emu::VariableWrite* LastWriteOf(const std::u16string& name) {
    const emu::VariableWrite* last = nullptr;
    for (const emu::VariableWrite& w : emu::VariableWrites())
      if (w.name == name) last = &w;
    return last;
  }

  Bytes graphicsPath_ = Path({kRoot, Pci(2)});
  Bytes serialPath_ = Path({kRoot, Pci(0x1F), Node(2, 1, {0xD0, 0x41, 0x01, 0x05, 0, 0, 0, 0})});
  // Built from graphicsPath_, so it must be declared after it; members are initialized in
  // declaration order. The same holds for terminal_ and serialPath_.
  Bytes gop_ = emu::ConsoleChildPath(emu::ConsoleKind::Graphics, graphicsPath_);
  Bytes terminal_ = emu::ConsoleChildPath(emu::ConsoleKind::Serial, serialPath_);
  // No handle exists for PCI device 9, so connecting stops at the root bridge. Its last node is a
  // plain USB node, neither class nor WWID, so the instance can be removed from a variable.
  Bytes absent_ = Path({kRoot, Pci(9), Node(3, 5, {1, 0})});
  // The handle database keeps a pointer to these bytes, so they live in the fixture and not in
  // SetUp.
  Bytes rootPath_ = Path({kRoot});
  EFI_HANDLE root_ = nullptr, graphics_ = nullptr, serial_ = nullptr;
};

// Covers both outcomes in one variable: ConIn names one console that exists and one that does not,
// and just the second may vanish. ConOut has nothing to remove and must not be written at all.
TEST_F(Consoles, ConnectedInstancesStayAndAbsentOnesGo) {
  Set(u"ConOut", kNvBsRt, Multi({gop_, terminal_}));
  Set(u"ConIn", kNvBsRt, Multi({terminal_, absent_}));
  Set(u"ConInDev", kBsRt, Multi({absent_, terminal_}));
  // Drops the writes made by Set above, so the log shows just those of the code under test.
  emu::ClearVariableWrites();
  ASSERT_EQ(BringUpConsoles(), EFI_SUCCESS);
  EXPECT_NE(emu::ConsoleChild(graphics_), nullptr);
  EXPECT_NE(emu::ConsoleChild(serial_), nullptr);
  EXPECT_EQ(Get(u"ConOut"), Multi({gop_, terminal_}));
  EXPECT_EQ(LastWriteOf(u"ConOut"), nullptr) << "nothing to remove, nothing written";
  EXPECT_EQ(Get(u"ConIn"), terminal_);
  ASSERT_NE(LastWriteOf(u"ConIn"), nullptr);
  EXPECT_EQ(LastWriteOf(u"ConIn")->attributes, kNvBsRt);
  // BringUpConsoles handles indexes 0 to 2, so ConInDev is connected directly. It must be written
  // back without the non-volatile bit.
  EXPECT_EQ(ConnectConsoleVariable(3), EFI_SUCCESS);
  EXPECT_EQ(Get(u"ConInDev"), terminal_);
  ASSERT_NE(LastWriteOf(u"ConInDev"), nullptr);
  EXPECT_EQ(LastWriteOf(u"ConInDev")->attributes, kBsRt);
  for (const emu::VariableWrite& w : emu::VariableWrites()) EXPECT_EQ(w.status, EFI_SUCCESS);
  // The system table names the consoles, text output in mode 0, with its CRC recomputed.
  EFI_SYSTEM_TABLE* st = emu::SystemTable();
  // Both outputs are connected, but the graphics one is listed first in ConOut and therefore wins.
  EXPECT_EQ(st->ConsoleOutHandle, emu::ConsoleChild(graphics_));
  EXPECT_EQ(st->ConsoleInHandle, emu::ConsoleChild(serial_));
  // ErrOut was not set, so UpdateConsoleHandle found no variable and left the field as it was.
  EXPECT_EQ(st->StandardErrorHandle, nullptr);
  ASSERT_NE(st->ConOut, nullptr);
  EXPECT_EQ(st->ConOut->Mode->Mode, 0);
  // Saved before the field is cleared, because the CRC has to be computed with a zero in its place
  // and then put back.
  EFI_TABLE_HEADER hdr = st->Hdr;
  UINT32 crc = hdr.CRC32;
  st->Hdr.CRC32 = 0;
  EXPECT_EQ(emu::Crc32(st, hdr.HeaderSize), crc);
  st->Hdr.CRC32 = crc;
  // An instance that is not connected is no console: only the absent one goes.
  Set(u"ErrOut", kNvBsRt, absent_);
  EXPECT_EQ(ConnectConsoleVariable(2), EFI_NOT_FOUND);
  // The only instance was removed, so the variable itself is deleted rather than stored empty.
  EXPECT_FALSE(Get(u"ErrOut").has_value());
}

// Each variable is missing, so all three connects fail and no field changes. The CRC must then
// stay untouched too.
TEST_F(Consoles, NoConsoleVariablesIsADeviceErrorThatChangesNothing) {
  EFI_SYSTEM_TABLE* st = emu::SystemTable();
  EFI_SYSTEM_TABLE before = *st;
  EXPECT_EQ(BringUpConsoles(), EFI_DEVICE_ERROR);
  EXPECT_EQ(st->ConOut, before.ConOut);
  EXPECT_EQ(st->ConIn, before.ConIn);
  EXPECT_EQ(st->Hdr.CRC32, before.Hdr.CRC32);
}

TEST_F(Consoles, QueuedDriversAreDispatchedOnlyAtApplicationLevel) {
  Bytes latePath = Path({kRoot, Pci(5)});
  EFI_HANDLE late = nullptr;
  // Nothing exists at this path until the dispatcher runs the queued function, which makes late a
  // witness of whether it ran.
  emu::QueueDispatch([&] { late = emu::AddConsoleController(emu::ConsoleKind::Graphics, latePath); });
  Bytes lateOutput = emu::ConsoleChildPath(emu::ConsoleKind::Graphics, latePath);
  // From a notification level the dispatcher is not run.
  EFI_TPL old = emu::BootServices()->RaiseTPL(TPL_CALLBACK);
  // The first round connects the root bridge, and the second finds the same handle again. At
  // TPL_CALLBACK that ends the search without a dispatch.
  EXPECT_EQ(ConnectDevicePath(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(lateOutput.data()), nullptr), EFI_NOT_FOUND);
  emu::BootServices()->RestoreTPL(old);
  EXPECT_TRUE(emu::DispatchCalls().empty());
  EXPECT_EQ(late, nullptr);
  Set(u"ConOut", kNvBsRt, lateOutput);
  // At application level the same dead end runs the dispatcher, the controller appears, and the
  // next round finds it.
  ConnectEverything();
  ASSERT_NE(late, nullptr);
  EXPECT_NE(emu::ConsoleChild(late), nullptr);
  // This controller is not named in ConOut, so only the pass over all handles can have connected
  // it.
  EXPECT_NE(emu::ConsoleChild(graphics_), nullptr) << "every handle is connected";
  // Passes run until the dispatcher finds nothing.
  ASSERT_FALSE(emu::DispatchCalls().empty());
  for (EFI_TPL tpl : emu::DispatchCalls()) EXPECT_EQ(tpl, TPL_APPLICATION);
  // The controller arrived while its instance was still being connected, so the instance never
  // failed and was not removed.
  EXPECT_EQ(Get(u"ConOut"), lateOutput);
  EXPECT_EQ(emu::SystemTable()->ConsoleOutHandle, emu::ConsoleChild(late));
}

// The shorter path's nodes are a prefix of the longer one's, 22 bytes against 30 with end nodes. A
// comparison by prefix would wrongly drop both.
TEST_F(Consoles, RemovingAnInstanceNeedsAnEqualOne) {
  Bytes longer = Path({kRoot, Pci(2), Node(2, 3, {0, 1, 1, 0x80})});
  Bytes shorter = Path({kRoot, Pci(2)});
  Bytes both = Multi({longer, shorter});
  EFI_DEVICE_PATH_PROTOCOL* kept = DevicePathRemoveInstance(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(both.data()),
                                                            reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(shorter.data()));
  ASSERT_NE(kept, nullptr);
  // Comparing all 30 bytes also checks the end node: inside the joined value it ended one
  // instance, and in the result it must end the whole path.
  EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(kept), reinterpret_cast<uint8_t*>(kept) + longer.size()), longer);
  emu::BootServices()->FreePool(kept);
}

}  // namespace
