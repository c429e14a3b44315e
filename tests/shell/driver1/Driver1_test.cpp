// The driver-model commands on an instance started inside the test, over handles the test
// makes itself: the cases that need a handle database no real driver would build.
#include <cinttypes>
#include <cstdio>
#include <regex>
#include <vector>

#include "emu/pci/PciIoDouble.h"
#include "shell/commands/driver1/Driver1.h"
#include "tests/shell/ShellCoreFixture.h"
#include "uefi/Protocol/DevicePathNodes.h"
#include "uefi/Protocol/PciIo.h"
#include "uefi/Protocol/PciRootBridgeIo.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Protocol/SimpleTextOut.h"

namespace {

constexpr EFI_GUID kNodeGuid = {0x2d9c41a0, 0x77b3, 0x4c1e, {0x8f, 0x20, 0x61, 0x0a, 0x3b, 0x5e, 0x90, 0x11}};

#pragma pack(push, 1)
struct NodePath {
  VENDOR_DEVICE_PATH Vendor;
  CONTROLLER_DEVICE_PATH Index;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)

struct Ran {
  UINT64 status;
  std::string output;
};

class Driver1Test : public shelltest::ShellCoreTest {
 protected:
  std::span<const CommandSet* const> Sets() override { return kDriver1Sets; }

  Ran Run(const std::u16string& line) {
    size_t before = emu::ConsoleLog().size();
    EFI_STATUS reported = EFI_SUCCESS;
    DispatchCommandLine(line.c_str(), &reported);
    DeferredFreeDrain(&gShell->DeferredFreeList);
    emu::FlushConsoleLog();
    std::string log = emu::ConsoleLog();
    return {reported & ~EFI_ERROR_BIT, log.substr(before < log.size() ? before : log.size())};
  }

  // A handle with a device path of its own (vendor node, then Ctrl(Index)) and the node GUID.
  EFI_HANDLE Node(UINT32 Index) {
    NodePath& p = paths_[Index];
    p = {{{HARDWARE_DEVICE_PATH, 4, {20, 0}}, kNodeGuid}, {{HARDWARE_DEVICE_PATH, 5, {8, 0}}, Index},
         {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
    EFI_HANDLE h = nullptr;
    EXPECT_EQ(gImage.BootServices->InstallMultipleProtocolInterfaces(&h, &EFI_DEVICE_PATH_PROTOCOL_GUID, &p, &kNodeGuid,
                                                                      &marker_, nullptr),
              EFI_SUCCESS);
    return h;
  }
  EFI_HANDLE Driver() {
    EFI_HANDLE h = nullptr;
    binding_ = {nullptr, nullptr, nullptr, 1, image_, nullptr};
    EXPECT_EQ(gImage.BootServices->InstallProtocolInterface(&h, &EFI_DRIVER_BINDING_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                             &binding_),
              EFI_SUCCESS);
    binding_.DriverBindingHandle = h;
    return h;
  }
  // Driver manages Controller and made Child of it.
  void Manage(EFI_HANDLE DriverHandle, EFI_HANDLE Controller, EFI_HANDLE Child) {
    VOID* i = nullptr;
    ASSERT_EQ(gImage.BootServices->OpenProtocol(Controller, &kNodeGuid, &i, DriverHandle, Controller,
                                                EFI_OPEN_PROTOCOL_BY_DRIVER),
              EFI_SUCCESS);
    ASSERT_EQ(gImage.BootServices->OpenProtocol(Controller, &kNodeGuid, &i, DriverHandle, Child,
                                                EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
              EFI_SUCCESS);
  }
  static std::string Hex(UINT64 n) {
    char b[32];
    std::snprintf(b, sizeof(b), "%02" PRIX64, n);
    return b;
  }

  static inline const CommandSet* const kDriver1Sets[] = {&gLevel2CommandSet, &gDriver1CommandSet};
  NodePath paths_[16];
  EFI_DRIVER_BINDING_PROTOCOL binding_;
};

// A child that names its own parent as its child makes a loop; devtree shows each handle once
// on the way down and ends.
TEST_F(Driver1Test, DevtreeEndsOnAChildThatNamesItsParent) {
  EFI_HANDLE a = Node(0), b = Node(1), d = Driver();
  Manage(d, a, b);
  Manage(d, b, a);
  Ran r = Run(u"devtree " + std::u16string(u"") + [&] {
    std::string h = Hex(HandleToNumber(a));
    return std::u16string(h.begin(), h.end());
  }());
  EXPECT_EQ(r.status, SHELL_SUCCESS) << r.output;
  EXPECT_NE(r.output.find(" Ctrl[" + Hex(HandleToNumber(a)) + "] VenHw"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("   Ctrl[" + Hex(HandleToNumber(b)) + "] VenHw"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("     Ctrl["), std::string::npos) << r.output;
}

// Roots are taken from every handle: a handle number left free by a vanished handle does not
// hide the roots numbered after it.
TEST_F(Driver1Test, DevtreeListsRootsAfterAVanishedHandle) {
  EFI_HANDLE first = Node(0), gone = Node(1), last = Node(2);
  Run(u"dh");  // numbers every handle
  UINT64 lastNumber = HandleToNumber(last);
  ASSERT_GT(lastNumber, HandleToNumber(gone));
  ASSERT_EQ(gImage.BootServices->UninstallMultipleProtocolInterfaces(gone, &EFI_DEVICE_PATH_PROTOCOL_GUID, &paths_[1],
                                                                     &kNodeGuid, &marker_, nullptr),
            EFI_SUCCESS);
  Ran r = Run(u"devtree -d");
  EXPECT_NE(r.output.find(" Ctrl[" + Hex(HandleToNumber(first)) + "] VenHw"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(" Ctrl[" + Hex(lastNumber) + "] VenHw"), std::string::npos) << r.output;
}

// Interfaces and handles of a 64-bit machine print with every digit.
TEST_F(Driver1Test, DhVerbosePrintsWholeAddresses) {
  EFI_HANDLE a = Node(3);
  std::string number = Hex(HandleToNumber(a));
  Ran r = Run(u"dh -v " + std::u16string(number.begin(), number.end()));
  char address[32];
  std::snprintf(address, sizeof(address), "%" PRIX64, static_cast<UINT64>(reinterpret_cast<uintptr_t>(&marker_)));
  ASSERT_GT(reinterpret_cast<uintptr_t>(&marker_), 0xFFFFFFFFull) << "the check needs an address above 4 GiB";
  EXPECT_NE(r.output.find(std::string("(") + address + ")"), std::string::npos) << r.output;
  std::snprintf(address, sizeof(address), "%" PRIX64 "\n", static_cast<UINT64>(reinterpret_cast<uintptr_t>(a)));
  EXPECT_NE(r.output.find(std::string(": ") + address), std::string::npos) << r.output;
}

// dh -d and devices ask the machine for work in proportion to the handles: one relation index
// per command answers every question, so doubling the database at most about doubles the
// service calls, and a per-handle scan of all handles (quadratic) fails here without timing.
TEST_F(Driver1Test, DhAndDevicesWorkGrowsLinearlyWithTheHandles) {
  EFI_HANDLE d = Driver();
  std::vector<NodePath> paths(2 * 200);
  size_t made = 0;
  auto grow = [&](size_t controllers) {
    for (; made < controllers; ++made) {
      EFI_HANDLE pair[2] = {};
      for (int k = 0; k < 2; ++k) {
        UINT32 index = UINT32(100 + 2 * made + k);
        paths[2 * made + k] = {{{HARDWARE_DEVICE_PATH, 4, {20, 0}}, kNodeGuid}, {{HARDWARE_DEVICE_PATH, 5, {8, 0}}, index},
                               {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
        ASSERT_EQ(gImage.BootServices->InstallMultipleProtocolInterfaces(&pair[k], &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                                          &paths[2 * made + k], &kNodeGuid, &marker_,
                                                                          nullptr),
                  EFI_SUCCESS);
      }
      Manage(d, pair[0], pair[1]);
    }
  };
  const char16_t* commands[] = {u"dh -d", u"devices"};
  const char* names[] = {"dh -d", "devices"};
  std::vector<uint64_t> calls[2];
  for (size_t controllers : {100, 200}) {
    grow(controllers);
    for (int c = 0; c < 2; ++c) {
      uint64_t before = emu::ServiceCalls();
      Ran r = Run(commands[c]);
      EXPECT_EQ(r.status, SHELL_SUCCESS) << r.output;
      calls[c].push_back(emu::ServiceCalls() - before);
    }
  }
  for (int c = 0; c < 2; ++c)
    EXPECT_LE(double(calls[c][1]), 2.5 * double(calls[c][0]))
        << names[c] << ": " << calls[c][0] << " then " << calls[c][1];
}

// devices counts each driver, parent and child of a handle once however many opens name it,
// leaves out children made by agents that are no drivers of it, and counts a crowded handle's
// relations as RelationsAt lists them. Its index, without agents' groups, still lists each
// driver's (or agent's) controllers as one with them does.
TEST_F(Driver1Test, RelationCountsAreTheListsSizes) {
  static constexpr EFI_GUID kExtra = {0x6a0f3c52, 0x1e87, 0x4d29, {0xa4, 0x5b, 0x0c, 0x93, 0x7e, 0x21, 0xd6, 0x48}};
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  EFI_HANDLE a = Node(0), b = Node(1), c = Node(2), agent = Node(3), stray = Node(4), d = Driver(), e = Driver();
  ASSERT_EQ(bs->InstallProtocolInterface(&a, &kExtra, EFI_NATIVE_INTERFACE, &marker_), EFI_SUCCESS);
  VOID* i = nullptr;
  struct {
    EFI_HANDLE On;
    const EFI_GUID* Guid;
    EFI_HANDLE Agent, Child;
    UINT32 Attributes;
  } opens[] = {
      {a, &kNodeGuid, d, a, EFI_OPEN_PROTOCOL_BY_DRIVER},
      {a, &EFI_DEVICE_PATH_PROTOCOL_GUID, d, a, EFI_OPEN_PROTOCOL_BY_DRIVER},  // d again
      {a, &kExtra, e, a, EFI_OPEN_PROTOCOL_BY_DRIVER},
      {a, &kNodeGuid, d, b, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER},
      {a, &EFI_DEVICE_PATH_PROTOCOL_GUID, d, b, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER},  // b again
      {a, &kExtra, e, c, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER},
      {a, &kNodeGuid, agent, stray, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER},  // no driver's
      {b, &kNodeGuid, d, b, EFI_OPEN_PROTOCOL_BY_DRIVER},
      {b, &kNodeGuid, d, a, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER},
      {b, &EFI_DEVICE_PATH_PROTOCOL_GUID, d, a, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER},  // b parent of a again
  };
  for (const auto& o : opens)
    ASSERT_EQ(bs->OpenProtocol(o.On, o.Guid, &i, o.Agent, o.Child, o.Attributes), EFI_SUCCESS);
  // c is crowded: more opens than are told apart one by one.
  ASSERT_EQ(bs->OpenProtocol(c, &kNodeGuid, &i, e, c, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);
  std::vector<EFI_HANDLE> made(20);
  for (EFI_HANDLE& child : made) {
    ASSERT_EQ(bs->InstallProtocolInterface(&child, &kExtra, EFI_NATIVE_INTERFACE, &marker_), EFI_SUCCESS);
    ASSERT_EQ(bs->OpenProtocol(c, &kNodeGuid, &i, e, child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER), EFI_SUCCESS);
    ASSERT_EQ(bs->OpenProtocol(c, &EFI_DEVICE_PATH_PROTOCOL_GUID, &i, e, child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
              EFI_SUCCESS);
  }
  RelationIndex index;
  ASSERT_EQ(RelationIndexBuild(&index, FALSE), EFI_SUCCESS);
  for (UINTN slot = 0; slot <= index.HandleCount; ++slot) {
    EFI_HANDLE h = slot < index.HandleCount ? index.Handles[slot] : nullptr;
    HandleList drivers, parents, children;
    ASSERT_EQ(RelationsAt(&index, slot, h, &drivers, &parents, &children), EFI_SUCCESS);
    UINT32 traits = 0;
    for (UINTN k = 0; k < drivers.Count; ++k) traits |= RelationTraitsAt(&index, drivers.Slots[k]);
    RelationCounts n;
    ASSERT_EQ(RelationCountsAt(&index, slot, h, &n), EFI_SUCCESS);
    EXPECT_EQ(n.Drivers, drivers.Count) << slot;
    EXPECT_EQ(n.Parents, parents.Count) << slot;
    EXPECT_EQ(n.Children, children.Count) << slot;
    EXPECT_EQ(n.DriverTraits, traits) << slot;
    if (h == a) {
      EXPECT_EQ(n.Drivers, 2u);
      EXPECT_EQ(n.Parents, 1u);
      EXPECT_EQ(n.Children, 2u);
    } else if (h == c) {
      EXPECT_EQ(n.Children, made.size());
      EXPECT_EQ(n.Parents, 1u);
    }
    HandleListFree(&drivers);
    HandleListFree(&parents);
    HandleListFree(&children);
  }
  RelationIndex grouped;
  ASSERT_EQ(RelationIndexBuild(&grouped), EFI_SUCCESS);
  ASSERT_EQ(grouped.HandleCount, index.HandleCount);
  for (EFI_HANDLE driver : {d, e, agent, a}) {
    HandleList walked, listed;
    ASSERT_EQ(RelationControllersOf(&index, driver, &walked), EFI_SUCCESS);
    ASSERT_EQ(RelationControllersOf(&grouped, driver, &listed), EFI_SUCCESS);
    EXPECT_EQ(std::vector<EFI_HANDLE>(walked.Items, walked.Items + walked.Count),
              std::vector<EFI_HANDLE>(listed.Items, listed.Items + listed.Count));
    EXPECT_EQ(walked.Count, driver == d ? 2u : (driver == e ? 2u : (driver == agent ? 1u : 0u)));
    HandleListFree(&walked);
    HandleListFree(&listed);
  }
  RelationIndexFree(&grouped);
  RelationIndexFree(&index);
}

// An index that runs out of room on any allocation while it reads (its tables, its growing
// lists of opens and protocols, the services' own lists) gives every block back and says so;
// given room again, it reads the whole database.
TEST_F(Driver1Test, RelationIndexOutOfRoomLeavesNothing) {
  static constexpr EFI_GUID kExtra = {0x1c5e9a70, 0x3b2d, 0x4e18, {0x96, 0x0a, 0x7d, 0x41, 0xe2, 0x3f, 0x58, 0xc4}};
  static constexpr EFI_GUID kThird = {0x8f24b6d1, 0x0a93, 0x47ce, {0xb2, 0x6e, 0x19, 0x5d, 0x80, 0xa7, 0x3c, 0xe5}};
  EFI_BOOT_SERVICES* bs = gImage.BootServices;
  EFI_HANDLE bus = Node(0), d = Driver();
  VOID* i = nullptr;
  ASSERT_EQ(bs->OpenProtocol(bus, &kNodeGuid, &i, d, bus, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);
  // More opens and protocols than an index makes room for at first.
  std::vector<EFI_HANDLE> children(150);
  for (EFI_HANDLE& child : children) {
    ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&child, &kExtra, &marker_, &kThird, &marker_, &kNodeGuid, &marker_,
                                                    nullptr),
              EFI_SUCCESS);
    ASSERT_EQ(bs->OpenProtocol(bus, &kNodeGuid, &i, d, child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER), EFI_SUCCESS);
    ASSERT_EQ(bs->OpenProtocol(bus, &EFI_DEVICE_PATH_PROTOCOL_GUID, &i, d, child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
              EFI_SUCCESS);
  }
  RelationIndex index;
  uint64_t before = emu::CountAllocations().attempts;
  ASSERT_EQ(RelationIndexBuild(&index), EFI_SUCCESS);
  uint64_t made = emu::CountAllocations().attempts - before;
  const UINTN opens = index.OpenCount, guids = index.GuidCount;
  RelationIndexFree(&index);
  size_t outstanding = emu::OutstandingAllocations(nullptr);
  size_t failures = 0;
  for (uint64_t nth = 1; nth <= made; ++nth) {
    emu::FailNthAllocation(nth);
    EFI_STATUS s = RelationIndexBuild(&index);
    emu::FailNthAllocation(0);
    EXPECT_TRUE(s == EFI_SUCCESS || s == EFI_OUT_OF_RESOURCES) << nth;
    failures += s != EFI_SUCCESS;
    RelationIndexFree(&index);
    EXPECT_EQ(emu::OutstandingAllocations(nullptr), outstanding) << nth;
  }
  EXPECT_GE(failures, 4u);  // the handles, the tables, and both lists at first and as they grow
  ASSERT_EQ(RelationIndexBuild(&index), EFI_SUCCESS);
  EXPECT_EQ(index.OpenCount, opens);
  EXPECT_EQ(index.GuidCount, guids);
  RelationIndexFree(&index);
}

// Every line dh -d and devices give for a bus with two children and a device with one, all
// named by their paths (a long one shortened in the protocol dump), and the opens naming them
// leave through HandleProtocol (openinfo's count on a child's path).
TEST_F(Driver1Test, DhAndDevicesListHandlesNamedByTheirPaths) {
  EFI_HANDLE bus = Node(0), first = Node(1), second = Node(2), device = Node(3), child = Node(4);
  EFI_HANDLE d = Driver();
  Manage(d, bus, first);
  VOID* i = nullptr;
  ASSERT_EQ(gImage.BootServices->OpenProtocol(bus, &kNodeGuid, &i, d, second, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
            EFI_SUCCESS);
  Manage(d, device, child);
  std::string number[] = {Hex(HandleToNumber(bus)), Hex(HandleToNumber(first)), Hex(HandleToNumber(second)),
                          Hex(HandleToNumber(device)), Hex(HandleToNumber(child)), Hex(HandleToNumber(d))};
  auto expand = [&](std::string text) {
    for (size_t at; (at = text.find('{')) != std::string::npos;) text.replace(at, 3, number[text[at + 1] - '0']);
    return text;
  };
  const std::string path = "VenHw(2D9C41A0-77B3-4C1E-8F20-610A3B5E9011)/Ctrl(0x";
  std::string dh = Run(u"dh -d").output;
  std::string devices = Run(u"devices").output;
  std::string expected;
  const char* kinds[] = {"ROOT", "DEVICE", "DEVICE", "ROOT", "DEVICE"};
  for (int h = 0; h < 5; ++h) {
    std::string own = path + std::to_string(h) + ")";
    expected += expand("{" + std::to_string(h) + "}: DevicePath(.." + own.substr(own.size() - 28) +
                       ") 2D9C41A0-77B3-4C1E-8F20-610A3B5E9011 \n");
    expected += "   Controller Name    : " + own + "\n   Device Path        : " + own +
                "\n   Controller Type    : " + kinds[h] + "\n   Configuration      : NO\n   Diagnostics        : NO\n";
    bool root = h == 0 || h == 3;
    expected += expand(root ? "   Managed by         : \n     Drv[{5}]          : <Unknown>\n"
                            : "   Managed by         : <None>\n");
    expected += expand(root ? "   Parent Controllers : <None>\n"
                            : "   Parent Controllers : \n     Parent[{" + std::to_string(h == 4 ? 3 : 0) + "}]       : " +
                                  path + (h == 4 ? "3" : "0") + ")\n");
    if (h == 0)
      expected += expand("   Child Controllers  : \n     Child[{1}]        : " + path + "1)\n     Child[{2}]        : " +
                         path + "2)\n");
    else if (h == 3)
      expected += expand("   Child Controllers  : \n     Child[{4}]        : " + path + "4)\n");
    else
      expected += "   Child Controllers  : <None>\n";
  }
  expected += expand("{5}: DriverBinding \n   Driver Name [{5}]   : <Unknown>\n   Driver Image Name  : <Unknown>\n"
                     "   Driver Version     : 00000001\n   Driver Type        : Bus\n   Configuration      : NO\n"
                     "   Diagnostics        : NO\n   Managing           : \n     Ctrl[{0}]         : " +
                     path + "0)\n       Child[{1}]      : " + path + "1)\n       Child[{2}]      : " + path +
                     "2)\n     Ctrl[{3}]         : " + path + "3)\n       Child[{4}]      : " + path + "4)\n");
  ASSERT_GE(dh.size(), expected.size()) << dh;
  EXPECT_EQ(dh.substr(dh.find(expand("{0}: DevicePath"))), expected);
  std::string listed;
  const char* lines[] = {"R - -  0  1   2", "D - -  1  0   0", "D - -  1  0   0", "R - -  0  1   1", "D - -  1  0   0"};
  for (int h = 0; h < 5; ++h) {
    std::string n = number[h];
    listed += std::string(4 - n.size(), ' ') + n + " " + lines[h] + " " + path + std::to_string(h) + ")\n";
  }
  EXPECT_NE(devices.find(listed), std::string::npos) << devices;
  // Each listing asked the child's path once for its name, and dh -d once more for its own line.
  std::string open = Run(u"openinfo " + std::u16string(number[1].begin(), number[1].end())).output;
  EXPECT_NE(open.find("Cnt(03) HandProt"), std::string::npos) << open;
}

// dh -d makes a line's protocol text once for a run of handles with the same protocols and
// no dump; handles with the same protocols and a dump of their own each show theirs.
TEST_F(Driver1Test, HandlesWithTheSameProtocolsShowTheirOwnDumps) {
  EFI_HANDLE a = Node(5), b = Node(6), plain[2] = {};
  for (EFI_HANDLE& h : plain)
    ASSERT_EQ(gImage.BootServices->InstallProtocolInterface(&h, &kNodeGuid, EFI_NATIVE_INTERFACE, &marker_),
              EFI_SUCCESS);
  EFI_HANDLE c = Node(7);
  std::string dh = Run(u"dh -d").output;
  auto line = [&](EFI_HANDLE h) {
    size_t at = dh.find("\n" + Hex(HandleToNumber(h)) + ": ");
    return at == std::string::npos ? std::string() : dh.substr(at + 1, dh.find('\n', at + 1) - at - 1);
  };
  const std::pair<EFI_HANDLE, UINT32> dumped[] = {{a, 5}, {b, 6}, {c, 7}};
  for (auto [h, n] : dumped)
    EXPECT_NE(line(h).find("/Ctrl(0x" + std::to_string(n) + ")) 2D9C41A0-"), std::string::npos) << line(h);
  for (EFI_HANDLE h : plain)
    EXPECT_EQ(line(h), Hex(HandleToNumber(h)) + ": 2D9C41A0-77B3-4C1E-8F20-610A3B5E9011 ") << dh;
}

// Related handles with the same protocols, named by paths short and long in turn, each show
// their own path in their line, shortened only when it is long.
TEST_F(Driver1Test, SameProtocolsShowTheirOwnPathsShortOrLong) {
#pragma pack(push, 1)
  struct ShortPath {
    CONTROLLER_DEVICE_PATH Index;
    EFI_DEVICE_PATH_PROTOCOL End;
  };
#pragma pack(pop)
  static ShortPath shorts[2] = {{{{HARDWARE_DEVICE_PATH, 5, {8, 0}}, 0x51}, {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}},
                                {{{HARDWARE_DEVICE_PATH, 5, {8, 0}}, 0x52}, {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}}};
  EFI_HANDLE d = Driver();
  EFI_HANDLE handles[4] = {};
  for (int k = 0; k < 4; ++k) {
    if (k % 2 == 0) {
      handles[k] = Node(UINT32(8 + k / 2));
      continue;
    }
    ASSERT_EQ(gImage.BootServices->InstallMultipleProtocolInterfaces(&handles[k], &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                                      &shorts[k / 2], &kNodeGuid, &marker_, nullptr),
              EFI_SUCCESS);
  }
  VOID* i = nullptr;
  for (EFI_HANDLE h : handles)
    ASSERT_EQ(gImage.BootServices->OpenProtocol(h, &kNodeGuid, &i, d, h, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);
  std::string dh = Run(u"dh -d").output;
  const std::string tail = " 2D9C41A0-77B3-4C1E-8F20-610A3B5E9011 \n";
  const std::string lines[4] = {"DevicePath(..8F20-610A3B5E9011)/Ctrl(0x8))", "DevicePath(Ctrl(0x51))",
                                "DevicePath(..8F20-610A3B5E9011)/Ctrl(0x9))", "DevicePath(Ctrl(0x52))"};
  for (int k = 0; k < 4; ++k)
    EXPECT_NE(dh.find("\n" + Hex(HandleToNumber(handles[k])) + ": " + lines[k] + tail), std::string::npos)
        << k << "\n" << dh;
}

// A bus whose children were opened last to first lists them in the database's order, each
// once, however many there are.
TEST_F(Driver1Test, ChildrenOpenedInAnyOrderListInTheDatabasesOrder) {
  EFI_HANDLE bus = Node(0), children[10];
  for (UINT32 k = 0; k < 10; ++k) children[k] = Node(1 + k);
  EFI_HANDLE d = Driver();
  Manage(d, bus, children[9]);
  VOID* i = nullptr;
  for (int k = 8; k >= 0; --k)
    ASSERT_EQ(gImage.BootServices->OpenProtocol(bus, &kNodeGuid, &i, d, children[k], EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
              EFI_SUCCESS);
  std::string number = Hex(HandleToNumber(bus));
  std::string dh = Run(u"dh -d " + std::u16string(number.begin(), number.end())).output;
  std::string made;
  for (EFI_HANDLE c : children) {
    std::string n = Hex(HandleToNumber(c));
    made += "     Child[" + n + "]" + std::string(10 - n.size(), ' ') + ": VenHw(";
    EXPECT_EQ(dh.find("Child[" + n + "]"), dh.rfind("Child[" + n + "]")) << dh;
  }
  std::string listed;
  for (size_t at = dh.find("     Child["); at != std::string::npos; at = dh.find("     Child[", at + 1))
    listed += dh.substr(at, dh.find("VenHw(", at) + 6 - at);
  EXPECT_EQ(listed, made) << dh;
  std::string devices = Run(u"devices").output;
  EXPECT_NE(devices.find(std::string(4 - number.size(), ' ') + number + " R - -  0  1  10 VenHw("), std::string::npos)
      << devices;
}

// More protocols and more opens than a database of this size mostly has: a handle with two
// hundred protocols and a bus with two hundred children are listed whole.
TEST_F(Driver1Test, CrowdedHandlesAreListedWhole) {
  constexpr UINT32 kMany = 200;
  std::vector<EFI_GUID> guids(kMany, kNodeGuid);
  EFI_HANDLE crowded = nullptr;
  for (UINT32 k = 0; k < kMany; ++k) {
    guids[k].Data1 = 0x7e000000 + k;
    ASSERT_EQ(gImage.BootServices->InstallProtocolInterface(&crowded, &guids[k], EFI_NATIVE_INTERFACE, &marker_),
              EFI_SUCCESS);
  }
  EFI_HANDLE bus = Node(0), d = Driver();
  std::vector<EFI_HANDLE> children(kMany);
  VOID* i = nullptr;
  for (UINT32 k = 0; k < kMany; ++k) {
    ASSERT_EQ(gImage.BootServices->InstallProtocolInterface(&children[k], &kNodeGuid, EFI_NATIVE_INTERFACE, &marker_),
              EFI_SUCCESS);
    if (k == 0)
      Manage(d, bus, children[0]);
    else
      ASSERT_EQ(gImage.BootServices->OpenProtocol(bus, &kNodeGuid, &i, d, children[k],
                                                  EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
                EFI_SUCCESS);
  }
  std::string dh = Run(u"dh -d").output;
  std::string line = dh.substr(dh.find(Hex(HandleToNumber(crowded)) + ": "));
  line = line.substr(0, line.find('\n'));
  for (UINT32 k = 0; k < kMany; ++k) {
    char text[64];
    std::snprintf(text, sizeof(text), " %08X-77B3-4C1E-8F20-610A3B5E9011 ", 0x7e000000 + k);
    EXPECT_NE(line.find(text), std::string::npos) << text << " missing from " << line;
  }
  std::string part = dh.substr(dh.find(Hex(HandleToNumber(bus)) + ": DevicePath"));
  for (UINT32 k = 0; k < kMany; ++k)
    EXPECT_NE(part.find("Child[" + Hex(HandleToNumber(children[k])) + "]"), std::string::npos) << part;
  std::string devices = Run(u"devices").output;
  std::string number = Hex(HandleToNumber(bus));
  EXPECT_NE(devices.find(std::string(4 - number.size(), ' ') + number + " R - -  0  1 200 VenHw("), std::string::npos)
      << devices;
}

// A break (Ctrl-C) ends a listing within a few handles, and the command reports it.
TEST_F(Driver1Test, BreakEndsAListingWithinAFewHandles) {
  EFI_HANDLE d = Driver(), nodes[8];
  for (UINT32 i = 0; i < 8; ++i) nodes[i] = Node(i);
  for (UINT32 i = 0; i < 8; i += 2) Manage(d, nodes[i], nodes[i + 1]);
  const struct {
    const char16_t* line;
    const char* item;  // a listed handle's line
  } cases[] = {{u"dh", "^[0-9A-F]+: "}, {u"dh -d", "^[0-9A-F]+: "}, {u"devices", "^ *[0-9A-F]+ [RBD] "}};
  for (const auto& c : cases) {
    const std::regex item(c.item);
    auto items = [&](const std::string& out) {
      size_t n = 0;
      for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        if (std::regex_search(out.substr(at, end - at), item)) ++n;
        at = end + 1;
      }
      return n;
    };
    Ran all = Run(c.line);
    ASSERT_EQ(all.status, SHELL_SUCCESS) << all.output;
    EXPECT_GE(items(all.output), 8u) << all.output;
    gImage.BootServices->SignalEvent(gShell->Protocol.ExecutionBreak);
    Ran broken = Run(c.line);
    EXPECT_EQ(broken.status, SHELL_ABORTED) << broken.output;
    EXPECT_GE(items(broken.output), 1u) << broken.output;
    EXPECT_LE(items(broken.output), 4u) << broken.output;
  }
}

// The controller's name may use shortcut forms, its "Device Path" line may not: a path with a
// node that has a shortcut form shows the general form there, and a path without one shows the
// same text in both lines.
TEST_F(Driver1Test, DhDeviceModelPathIsWithoutShortcuts) {
#pragma pack(push, 1)
  struct AcpiPath {
    ACPI_HID_DEVICE_PATH Acpi;
    CONTROLLER_DEVICE_PATH Index;
    EFI_DEVICE_PATH_PROTOCOL End;
  };
  struct TerminalPath {
    VENDOR_DEVICE_PATH Hw;
    VENDOR_DEVICE_PATH Terminal;
    EFI_DEVICE_PATH_PROTOCOL End;
  };
#pragma pack(pop)
  static AcpiPath acpi = {{{ACPI_DEVICE_PATH, ACPI_DP, {12, 0}}, EISA_PNP_ID(0x0A03), 0},
                          {{HARDWARE_DEVICE_PATH, 5, {8, 0}}, 7},
                          {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
  static TerminalPath terminal = {{{HARDWARE_DEVICE_PATH, 4, {20, 0}}, kNodeGuid},
                                  {{MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, {20, 0}}, EFI_PC_ANSI_GUID},
                                  {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
  const struct {
    const void* path;  // NULL: a plain Node's path
    const char* name;
    const char* line;
  } cases[] = {
      {&acpi, "PciRoot(0x0)/Ctrl(0x7)", "Acpi(PNP0A03,0x0)/Ctrl(0x7)"},
      {&terminal, "/VenPcAnsi()", "/VenMsg(E0C14753-F9BE-11D2-9A0C-0090273FC14D)"},
      {nullptr, "/Ctrl(0x6)", "/Ctrl(0x6)"},
  };
  EFI_HANDLE controllers[3], children[3];
  for (UINT32 i = 0; i < 3; ++i) {
    controllers[i] = Node(2 + 2 * i);
    children[i] = Node(3 + 2 * i);
    if (cases[i].path != nullptr) {
      ASSERT_EQ(gImage.BootServices->ReinstallProtocolInterface(controllers[i], &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                                &paths_[2 + 2 * i], const_cast<void*>(cases[i].path)),
                EFI_SUCCESS);
    }
  }
  EFI_HANDLE d = Driver();
  for (UINT32 i = 0; i < 3; ++i) {
    const auto& c = cases[i];
    Manage(d, controllers[i], children[i]);
    std::string number = Hex(HandleToNumber(controllers[i]));
    Ran r = Run(u"dh -d " + std::u16string(number.begin(), number.end()));
    EXPECT_EQ(r.status, SHELL_SUCCESS) << r.output;
    std::smatch name, line;
    ASSERT_TRUE(std::regex_search(r.output, name, std::regex("Controller Name    : ([^\r\n]*)"))) << r.output;
    ASSERT_TRUE(std::regex_search(r.output, line, std::regex("Device Path        : ([^\r\n]*)"))) << r.output;
    EXPECT_NE(name[1].str().find(c.name), std::string::npos) << r.output;
    EXPECT_NE(line[1].str().find(c.line), std::string::npos) << r.output;
  }
}

// A console variable whose path has no end node within its size names nothing: the walk does
// not read past the variable.
TEST_F(Driver1Test, ConsoleVariableWithoutAnEndNodeIsNotFound) {
  struct {
    VENDOR_DEVICE_PATH Vendor;
  } bad = {{{HARDWARE_DEVICE_PATH, 4, {20, 0}}, kNodeGuid}};
  UINT32 attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  ASSERT_EQ(gImage.RuntimeServices->SetVariable(const_cast<CHAR16*>(u"ConOut"), &EFI_GLOBAL_VARIABLE, attributes,
                                                sizeof(bad), &bad),
            EFI_SUCCESS);
  EXPECT_EQ(ConnectConsoleVariable(u"ConOut"), EFI_NOT_FOUND);
  // Missing and malformed variables alike: connect -c tries all six and fails.
  EXPECT_EQ(Run(u"connect -c").status, SHELL_DEVICE_ERROR);
}

// A USB console path is connected through the USB host controllers (class 0C/03), with the
// path as what remains to connect; a function of another class is not offered it.
struct UsbProbe {
  int starts = 0;
  EFI_HANDLE started = nullptr;
  UINT8 firstType = 0, firstSubType = 0;
};
UsbProbe gUsbProbe;

EFI_STATUS EFIAPI UsbSupported(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL* Remaining) {
  VOID* io = nullptr;
  if (gImage.BootServices->HandleProtocol(Controller, &EFI_PCI_IO_PROTOCOL_GUID, &io) != EFI_SUCCESS) return EFI_UNSUPPORTED;
  return Remaining != nullptr && Remaining->Type == MESSAGING_DEVICE_PATH && Remaining->SubType == MSG_USB_CLASS_DP
             ? EFI_SUCCESS
             : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UsbStart(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL* Remaining) {
  ++gUsbProbe.starts;
  gUsbProbe.started = Controller;
  gUsbProbe.firstType = Remaining->Type;
  gUsbProbe.firstSubType = Remaining->SubType;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI UsbStop(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE, UINTN, EFI_HANDLE*) { return EFI_SUCCESS; }

TEST_F(Driver1Test, UsbConsolePathConnectsThroughTheUsbHostController) {
  gUsbProbe = {};
  // The walk connects the root bridges first; one stands in here (nothing binds to it).
  EFI_HANDLE bridge = nullptr;
  ASSERT_EQ(gImage.BootServices->InstallProtocolInterface(&bridge, &EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID,
                                                           EFI_NATIVE_INTERFACE, &marker_),
            EFI_SUCCESS);
  EFI_HANDLE usb = emu::AddPciIoDouble({});
  emu::PciFunctionSpec storage;
  storage.device = 0x1F;
  storage.baseClass = 0x01;
  storage.subClass = 0x06;
  ASSERT_NE(emu::AddPciIoDouble(storage), nullptr);
  static EFI_DRIVER_BINDING_PROTOCOL usbDriver = {UsbSupported, UsbStart, UsbStop, 1, nullptr, nullptr};
  usbDriver.ImageHandle = image_;
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(gImage.BootServices->InstallProtocolInterface(&h, &EFI_DRIVER_BINDING_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                           &usbDriver),
            EFI_SUCCESS);
  usbDriver.DriverBindingHandle = h;
  // UsbClass(0xFFFF,0xFFFF,0x03,0x01,0x01): any keyboard.
  const UINT8 path[] = {MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, 11, 0, 0xFF, 0xFF, 0xFF, 0xFF, 3, 1, 1,
                        END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  UINT32 attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  ASSERT_EQ(gImage.RuntimeServices->SetVariable(const_cast<CHAR16*>(u"ConIn"), &EFI_GLOBAL_VARIABLE, attributes,
                                                sizeof(path), const_cast<UINT8*>(path)),
            EFI_SUCCESS);
  EXPECT_EQ(ConnectConsoleVariable(u"ConIn"), EFI_SUCCESS);
  EXPECT_EQ(gUsbProbe.starts, 1);
  EXPECT_EQ(gUsbProbe.started, usb);
  EXPECT_EQ(gUsbProbe.firstType, MESSAGING_DEVICE_PATH);
  EXPECT_EQ(gUsbProbe.firstSubType, MSG_USB_CLASS_DP);
  EXPECT_EQ(gImage.BootServices->UninstallProtocolInterface(h, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &usbDriver),
            EFI_SUCCESS);
  emu::RemovePciIoDoubles();
}

// connect -c tries all six variables: with the first one gone it fails, and a later one has
// still brought the console back.
TEST_F(Driver1Test, ConnectConsolesTriesAllSix) {
  EFI_RUNTIME_SERVICES* rt = gImage.RuntimeServices;
  UINTN size = 0;
  ASSERT_EQ(rt->GetVariable(const_cast<CHAR16*>(u"ConOutDev"), &EFI_GLOBAL_VARIABLE, nullptr, &size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  std::vector<UINT8> path(size);
  ASSERT_EQ(rt->GetVariable(const_cast<CHAR16*>(u"ConOutDev"), &EFI_GLOBAL_VARIABLE, nullptr, &size, path.data()),
            EFI_SUCCESS);
  auto* remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data());
  EFI_HANDLE console = nullptr;
  ASSERT_EQ(gImage.BootServices->LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &remaining, &console), EFI_SUCCESS);
  ASSERT_EQ(rt->SetVariable(const_cast<CHAR16*>(u"ConInDev"), &EFI_GLOBAL_VARIABLE, 0, 0, nullptr), EFI_SUCCESS);
  ASSERT_EQ(gImage.BootServices->DisconnectController(console, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_FALSE(HandleHasProtocol(console, &EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID));
  EXPECT_EQ(Run(u"connect -c").status, SHELL_DEVICE_ERROR);
  EXPECT_TRUE(HandleHasProtocol(console, &EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID));
}

// The bench's console splitters and PCI I/O double are services like any other: above their TPL
// ceiling a call breaks a rule, also a splitter's while its console is disconnected (and does nothing).
TEST_F(Driver1Test, ConsoleSplittersAndPciIoCheckTheirTplCeiling) {
  UINTN size = 0;
  EFI_RUNTIME_SERVICES* rt = gImage.RuntimeServices;
  ASSERT_EQ(rt->GetVariable(const_cast<CHAR16*>(u"ConOutDev"), &EFI_GLOBAL_VARIABLE, nullptr, &size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  std::vector<UINT8> path(size);
  ASSERT_EQ(rt->GetVariable(const_cast<CHAR16*>(u"ConOutDev"), &EFI_GLOBAL_VARIABLE, nullptr, &size, path.data()),
            EFI_SUCCESS);
  auto* remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data());
  EFI_HANDLE console = nullptr;
  ASSERT_EQ(gImage.BootServices->LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &remaining, &console), EFI_SUCCESS);
  ASSERT_EQ(gImage.BootServices->DisconnectController(console, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_FALSE(HandleHasProtocol(console, &EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID));
  EFI_PCI_IO_PROTOCOL* io = nullptr;
  ASSERT_EQ(gImage.BootServices->HandleProtocol(emu::AddPciIoDouble({}), &EFI_PCI_IO_PROTOCOL_GUID,
                                                reinterpret_cast<VOID**>(&io)),
            EFI_SUCCESS);
  UINT32 id = 0;
  size_t before = emu::BrokenRuleRecords().size();
  emu::ExpectRule("TPL ceiling");
  EFI_TPL old = gImage.BootServices->RaiseTPL(TPL_HIGH_LEVEL);
  gImage.SystemTable->ConOut->OutputString(gImage.SystemTable->ConOut, const_cast<CHAR16*>(u"x"));
  EFI_INPUT_KEY key;
  gImage.SystemTable->ConIn->ReadKeyStroke(gImage.SystemTable->ConIn, &key);
  io->Pci.Read(io, EfiPciIoWidthUint32, 0, 1, &id);
  io->Flush(io);
  gImage.BootServices->RestoreTPL(old);
  std::string details;
  for (size_t i = before; i < emu::BrokenRuleRecords().size(); ++i)
    details += emu::BrokenRuleRecords()[i].details + "\n";
  for (const char* service : {"SimpleTextOut.OutputString called", "SimpleTextIn.ReadKeyStroke called",
                              "PciIo.Pci.Read called", "PciIo called"})
    EXPECT_NE(details.find(service), std::string::npos) << service << " in:\n" << details;
  EXPECT_EQ(gImage.BootServices->ConnectController(console, nullptr, nullptr, TRUE), EFI_SUCCESS);
  emu::RemovePciIoDoubles();
}

TEST_F(Driver1Test, ArgumentChecks) {
  struct Case {
    const char16_t* line;
    UINT64 status;
    const char* text;
  } cases[] = {
      {u"connect -c 1", SHELL_INVALID_PARAMETER, "connect: Too many arguments"},
      {u"connect -r 1 2", SHELL_INVALID_PARAMETER, "connect: Too many arguments"},
      {u"connect -r -c", SHELL_INVALID_PARAMETER, "connect: Too many arguments"},
      {u"connect 1 2 3", SHELL_INVALID_PARAMETER, "connect: Too many arguments"},
      {u"connect zz", SHELL_INVALID_PARAMETER, "connect: Handle - 'zz' not found"},
      {u"connect -q", SHELL_INVALID_PARAMETER, "connect: Unknown flag - '-q'"},
      {u"disconnect", SHELL_INVALID_PARAMETER, "disconnect: Too few arguments"},
      {u"disconnect -nc", SHELL_INVALID_PARAMETER, "disconnect: Too few arguments"},
      {u"disconnect 1 2 3 4", SHELL_INVALID_PARAMETER, "disconnect: Too many arguments"},
      {u"disconnect -r 1", SHELL_INVALID_PARAMETER, "disconnect: Too many arguments"},
      {u"reconnect", SHELL_INVALID_PARAMETER, "disconnect: Too few arguments"},
      {u"unload", SHELL_INVALID_PARAMETER, "unload: Too few arguments"},
      {u"unload 1 2", SHELL_INVALID_PARAMETER, "unload: Too many arguments"},
      {u"unload FFFF", SHELL_INVALID_PARAMETER, "unload: Handle - 'FFFF' not found"},
      {u"devices 1", SHELL_INVALID_PARAMETER, "devices: Too many arguments"},
      {u"drivers -l", SHELL_INVALID_PARAMETER, "drivers: Missing argument for flag - '-l'"},
      {u"devtree 1 2", SHELL_INVALID_PARAMETER, "devtree: Too many arguments"},
      {u"devtree FFFF", SHELL_INVALID_PARAMETER, "devtree: Handle - 'FFFF' not found"},
      {u"openinfo", SHELL_INVALID_PARAMETER, "openinfo: Too few arguments"},
      {u"openinfo 1 2", SHELL_INVALID_PARAMETER, "openinfo: Too many arguments"},
      {u"dh 1 2", SHELL_INVALID_PARAMETER, "dh: Too many arguments"},
      {u"dh 1 -p LoadedImage", SHELL_INVALID_PARAMETER, "dh: Too many arguments"},
      {u"dh -p", SHELL_INVALID_PARAMETER, "dh: Missing argument for flag - '-p'"},
      {u"dh -p NoSuchProtocol", SHELL_NOT_FOUND, "Protocol Name 'NoSuchProtocol' could not be identified."},
      {u"dh decode -p 12345678", SHELL_SUCCESS, "Protocol Name '12345678' could not be identified."},
      {u"dh decode -p 12345678-1234-1234-1234-123456789abc", SHELL_SUCCESS,
       "Protocol GUID '12345678-1234-1234-1234-123456789ABC' could not be identified."},
  };
  for (const Case& c : cases) {
    Ran r = Run(c.line);
    EXPECT_EQ(r.status, c.status) << shelltest::Narrow(c.line) << "\n" << r.output;
    EXPECT_NE(r.output.find(c.text), std::string::npos) << shelltest::Narrow(c.line) << "\n" << r.output;
  }
}

}  // namespace
