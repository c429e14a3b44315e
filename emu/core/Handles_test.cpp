// The handle and protocol database: opens and their statuses, multiple installs, notification,
// device-path look-up and handle identity.
#include <set>

#include "emu/core/testing/MachineTest.h"

namespace emu::testing {
namespace {

using HandlesTest = MachineTest;

// The context must point to an int that outlives the event, since each notification adds one to it
// in place.
VOID EFIAPI Count(EFI_EVENT, VOID* context) { ++*static_cast<int*>(context); }

TEST_F(HandlesTest, OpenProtocolFollowsTheOpenRules) {
  const EFI_GUID p = TestGuid(10);
  int iface = 0;
  // Agent is an index into the agents array built in the loop. Slot 0 there is null, so 1 and 2
  // name real handles without an offset.
  struct Open {
    int agent;  // 1 or 2
    UINT32 attributes;
  };
  // The opens in before must succeed and set the scene; open is the one whose status is compared
  // with expected.
  struct Case {
    const char* name;
    std::vector<Open> before;
    Open open;
    EFI_STATUS expected;
  };
  constexpr UINT32 kByDriver = EFI_OPEN_PROTOCOL_BY_DRIVER, kExclusive = EFI_OPEN_PROTOCOL_EXCLUSIVE,
                   kGet = EFI_OPEN_PROTOCOL_GET_PROTOCOL;
  const Case cases[] = {
      {"first by-driver", {}, {1, kByDriver}, EFI_SUCCESS},
      {"same driver again", {{1, kByDriver}}, {1, kByDriver}, EFI_ALREADY_STARTED},
      {"another driver", {{1, kByDriver}}, {2, kByDriver}, EFI_ACCESS_DENIED},
      {"by-driver after exclusive", {{1, kExclusive}}, {2, kByDriver}, EFI_ACCESS_DENIED},
      {"exclusive twice", {{1, kExclusive}}, {2, kExclusive}, EFI_ACCESS_DENIED},
      {"same driver exclusive again", {{1, kByDriver | kExclusive}}, {1, kByDriver | kExclusive}, EFI_ALREADY_STARTED},
      // The holder has no driver binding, so nothing can make it let go.
      {"exclusive over a driver that cannot stop", {{1, kByDriver}}, {2, kExclusive}, EFI_ACCESS_DENIED},
      {"look-only opens do not block", {{1, kGet}}, {2, kByDriver}, EFI_SUCCESS},
  };
  // Each row gets a fresh handle and fresh agents, so opens left unclosed by one row cannot block
  // the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EFI_HANDLE h = NewHandle(p, &iface);
    EFI_HANDLE agents[] = {nullptr, NewHandle(TestGuid(11)), NewHandle(TestGuid(12))};
    void* out = nullptr;
    for (const Open& o : c.before) {
      // The handle serves as its own controller here, so rows differ just in agent and attributes.
      ASSERT_EQ(bs->OpenProtocol(h, &p, &out, agents[o.agent], h, o.attributes), EFI_SUCCESS);
    }
    // Cleared so that the pointer check below cannot pass on a value left by the opens in before.
    out = nullptr;
    EXPECT_EQ(bs->OpenProtocol(h, &p, &out, agents[c.open.agent], h, c.open.attributes), c.expected);
    // EFI_ALREADY_STARTED is an error status, yet the interface is still handed back. In "same
    // driver again" the second open by agent 1 fails and out must nevertheless be &iface.
    if (c.expected == EFI_SUCCESS || c.expected == EFI_ALREADY_STARTED) {
      EXPECT_EQ(out, &iface);
    }
  }
}

TEST_F(HandlesTest, OpenProtocolRefusesBadArguments) {
  const EFI_GUID p = TestGuid(10), missing = TestGuid(13);
  EFI_HANDLE h = NewHandle(p), agent = NewHandle(TestGuid(11));
  // Starts out non-null, so the null check after the refused opens shows that a refusal cleared
  // it.
  void* out = &out;
  // Zero names no open mode, so it is refused even though the remaining arguments are good.
  EXPECT_EQ(bs->OpenProtocol(h, &p, &out, agent, h, 0), EFI_INVALID_PARAMETER);
  // By-driver may be joined with exclusive, as the table in the test above does, but not with a
  // look-only mode.
  EXPECT_EQ(bs->OpenProtocol(h, &p, &out, agent, h, EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_INVALID_PARAMETER);
  // A by-driver open records who holds the protocol and for which controller, so neither the agent
  // nor the controller may be null.
  EXPECT_EQ(bs->OpenProtocol(h, &p, &out, nullptr, h, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->OpenProtocol(h, &p, &out, agent, nullptr, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_INVALID_PARAMETER);
  // A child controller must differ from the handle being opened; here both are h.
  EXPECT_EQ(bs->OpenProtocol(h, &p, &out, agent, h, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER), EFI_INVALID_PARAMETER);
  // The out pointer may be null in a pure test for presence, as in the last open of this group,
  // but not when the interface is asked for.
  EXPECT_EQ(bs->OpenProtocol(h, &p, nullptr, agent, h, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_INVALID_PARAMETER);
  // The handle is valid and just lacks the protocol, hence EFI_UNSUPPORTED and not
  // EFI_INVALID_PARAMETER.
  EXPECT_EQ(bs->OpenProtocol(h, &missing, &out, agent, h, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_UNSUPPORTED);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(bs->OpenProtocol(h, &p, nullptr, nullptr, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL), EFI_SUCCESS);

  // Opens are counted per (agent, controller, attributes), and CloseProtocol drops them.
  ASSERT_EQ(bs->OpenProtocol(h, &p, &out, agent, h, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
  ASSERT_EQ(bs->OpenProtocol(h, &p, &out, agent, h, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* info = nullptr;
  UINTN count = 0;
  ASSERT_EQ(bs->OpenProtocolInformation(h, &p, &info, &count), EFI_SUCCESS);
  // Two identical opens share one entry: the array has length 1 and its OpenCount is 2.
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(info[0].OpenCount, 2u);
  // The entry array comes from pool and belongs to the caller.
  bs->FreePool(info);
  // One close removes the whole entry, though it was opened twice, so the second close already
  // finds nothing.
  EXPECT_EQ(bs->CloseProtocol(h, &p, agent, h), EFI_SUCCESS);
  EXPECT_EQ(bs->CloseProtocol(h, &p, agent, h), EFI_NOT_FOUND);
  EXPECT_EQ(bs->CloseProtocol(h, &missing, agent, h), EFI_NOT_FOUND);
}

TEST_F(HandlesTest, InstallMultipleIsAllOrNothing) {
  const EFI_GUID a = TestGuid(20), b = TestGuid(21);
  int ia = 0, ib = 0;
  EFI_HANDLE h = nullptr;
  // The second pair repeats the first GUID: nothing may stay installed, not even the handle.
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&h, &a, &ia, &b, &ib, &a, &ia, nullptr), EFI_INVALID_PARAMETER);
  // The handle variable must still be null, because the next install passes it again and relies on
  // null to get a new handle.
  EXPECT_EQ(h, nullptr);
  void* out;
  EXPECT_EQ(bs->LocateProtocol(&a, nullptr, &out), EFI_NOT_FOUND);
  EXPECT_EQ(bs->LocateProtocol(&b, nullptr, &out), EFI_NOT_FOUND);

  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&h, &a, &ia, &b, &ib, nullptr), EFI_SUCCESS);
  ASSERT_NE(h, nullptr);
  // Uninstalling a pair that is not there puts back what was already taken off.
  int other = 0;
  // The interface pointer is part of a pair's identity. b is installed with &ib, so &other does
  // not match it, and by then a has already been removed and has to return.
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(h, &a, &ia, &b, &other, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->HandleProtocol(h, &a, &out), EFI_SUCCESS);
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(h, &a, &ia, &b, &ib, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bs->HandleProtocol(h, &a, &out), EFI_INVALID_PARAMETER);  // the handle went with its last protocol
}

TEST_F(HandlesTest, InstallMultipleRefusesASecondHandleForOneDevicePath) {
  auto path = PathBuilder().Pci(1, 0).Pci(2, 0).Build();
  // A copy has the same bytes at another address, so the refusal below must come from comparing
  // path contents, not pointers.
  auto same = path;
  EFI_HANDLE first = nullptr, second = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&first, &EFI_DEVICE_PATH_PROTOCOL_GUID, path.data(), nullptr),
            EFI_SUCCESS);
  const EFI_GUID other = TestGuid(22);
  // The null after &other is that protocol's interface; the list ends at a null in GUID position.
  // The harmless pair comes first so that the refusal of the second pair also has to leave it
  // uninstalled.
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&second, &other, nullptr, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                  same.data(), nullptr),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(second, nullptr);
  void* out;
  EXPECT_EQ(bs->LocateProtocol(&other, nullptr, &out), EFI_NOT_FOUND);
  // A longer path under the same device is a different device.
  auto child = PathBuilder().Pci(1, 0).Pci(2, 0).Pci(3, 0).Build();
  // second is still null after the refused call, so this makes a new handle.
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&second, &EFI_DEVICE_PATH_PROTOCOL_GUID, child.data(), nullptr),
            EFI_SUCCESS);
}

TEST_F(HandlesTest, RegisteredNotifySeesInstallsAndReinstallsOnce) {
  const EFI_GUID p = TestGuid(30);
  int signals = 0;
  EFI_EVENT e;
  // The count is read straight after each install, so the test relies on the callback having run
  // before the install returns.
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, &signals, &e), EFI_SUCCESS);
  void* reg = nullptr;
  ASSERT_EQ(bs->RegisterProtocolNotify(&p, e, &reg), EFI_SUCCESS);
  // The two values do not matter; their addresses tell the old interface from the new one.
  int v1 = 1, v2 = 2;
  EFI_HANDLE h = NewHandle(p, &v1);
  EXPECT_EQ(signals, 1);

  // Room for four, so a surplus handle would show up in the returned size.
  EFI_HANDLE found[4];
  UINTN size = sizeof(found);
  ASSERT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, reg, &size, found), EFI_SUCCESS);
  EXPECT_EQ(size, sizeof(EFI_HANDLE));
  EXPECT_EQ(found[0], h);
  // The call above shrank size to one handle, so the full capacity is set again.
  size = sizeof(found);
  // A registration reports a handle once per install. h was already handed out above, so nothing
  // is left until the reinstall queues it again.
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, reg, &size, found), EFI_NOT_FOUND);

  ASSERT_EQ(bs->ReinstallProtocolInterface(h, &p, &v1, &v2), EFI_SUCCESS);
  EXPECT_EQ(signals, 2);
  void* out = nullptr;
  // LocateProtocol with a registration takes from the same queue: the first call yields h with its
  // new interface, the second finds it empty.
  EXPECT_EQ(bs->LocateProtocol(&p, reg, &out), EFI_SUCCESS);
  EXPECT_EQ(out, &v2);
  EXPECT_EQ(bs->LocateProtocol(&p, reg, &out), EFI_NOT_FOUND);
  EXPECT_EQ(bs->ReinstallProtocolInterface(h, &p, &v1, &v2), EFI_NOT_FOUND);  // v1 is gone

  // Closing the event ends the registration.
  bs->CloseEvent(e);
  NewHandle(p, &v1);
  EXPECT_EQ(signals, 2);
}

TEST_F(HandlesTest, LocateDevicePathTakesTheLongestMatch) {
  const EFI_GUID p = TestGuid(40);
  auto root = PathBuilder().Pci(1, 0).Build();
  auto bridge = PathBuilder().Pci(1, 0).Pci(2, 0).Build();
  auto other = PathBuilder().Pci(3, 0).Build();
  // This path is deeper than the bridge but its handle gets no p, so the search has to pass over
  // it.
  auto noProtocol = PathBuilder().Pci(1, 0).Pci(2, 0).Pci(4, 0).Build();
  EFI_HANDLE hRoot = nullptr, hBridge = nullptr, hOther = nullptr, hNone = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&hRoot, &EFI_DEVICE_PATH_PROTOCOL_GUID, root.data(), &p, nullptr,
                                                  nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&hBridge, &EFI_DEVICE_PATH_PROTOCOL_GUID, bridge.data(), &p,
                                                  nullptr, nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&hOther, &EFI_DEVICE_PATH_PROTOCOL_GUID, other.data(), &p, nullptr,
                                                  nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&hNone, &EFI_DEVICE_PATH_PROTOCOL_GUID, noProtocol.data(), nullptr),
            EFI_SUCCESS);

  struct Case {
    const char* name;
    std::vector<uint8_t> search;
    EFI_HANDLE expected;
    // A PCI node is 6 bytes: a 4-byte header, function and device. One matched node leaves the
    // path pointer at 6, two at 12.
    size_t remainingOffset;  // bytes into the search path
  };
  // In the partial row Pci(2,1) differs from the bridge's Pci(2,0), so only the root's 6 bytes
  // count. In the instance row the match ends at the instance end, so the handle at Pci(3,0) is
  // not considered. The exact row leaves the pointer on the end node at 12.
  const Case cases[] = {
      {"deepest handle", PathBuilder().Pci(1, 0).Pci(2, 0).File(u"a").Build(), hBridge, 12},
      {"exact", PathBuilder().Pci(1, 0).Pci(2, 0).Build(), hBridge, 12},
      {"partial node is no match", PathBuilder().Pci(1, 0).Pci(2, 1).Build(), hRoot, 6},
      {"longer path without the protocol", PathBuilder().Pci(1, 0).Pci(2, 0).Pci(4, 0).Build(), hBridge, 12},
      {"first instance only", PathBuilder().Pci(1, 0).EndInstance().Pci(3, 0).Build(), hRoot, 6},
      {"no match", PathBuilder().Pci(5, 0).Build(), nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call moves dp forward within this buffer, so the offset below is measured from the start
    // of this same copy.
    auto search = c.search;
    EFI_DEVICE_PATH_PROTOCOL* dp = AsPath(search);
    EFI_HANDLE device = nullptr;
    const EFI_STATUS s = bs->LocateDevicePath(&p, &dp, &device);
    // A null expected handle marks a row that must fail; its offset is not looked at.
    if (!c.expected) {
      EXPECT_EQ(s, EFI_NOT_FOUND);
      continue;
    }
    ASSERT_EQ(s, EFI_SUCCESS);
    EXPECT_EQ(device, c.expected);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(dp) - search.data(), ptrdiff_t(c.remainingOffset));
  }
  // The pointer to the path is valid but the path itself is null, which is a bad argument and not
  // a failed search.
  EFI_DEVICE_PATH_PROTOCOL* none = nullptr;
  EFI_HANDLE device;
  EXPECT_EQ(bs->LocateDevicePath(&p, &none, &device), EFI_INVALID_PARAMETER);
}

// The device path index follows each path through reinstall and uninstall; two handles with one
// path give the oldest; bytes changed behind the database's back never match by their old value.
TEST_F(HandlesTest, LocateDevicePathFollowsReinstallUninstallAndChangedBytes) {
  const EFI_GUID p = TestGuid(41);
  auto a = PathBuilder().Pci(1, 0).Pci(2, 0).Build();
  // A separate buffer, so that changing its bytes at the end touches second's path and not
  // first's.
  auto aAgain = a;
  auto b = PathBuilder().Pci(1, 0).Pci(3, 0).Build();
  EFI_HANDLE first = nullptr, second = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&first, &EFI_DEVICE_PATH_PROTOCOL_GUID, a.data(), &p, nullptr,
                                                  nullptr),
            EFI_SUCCESS);
  // One at a time, a second handle for the same path is not refused.
  ASSERT_EQ(bs->InstallProtocolInterface(&second, &p, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallProtocolInterface(&second, &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, aAgain.data()),
            EFI_SUCCESS);
  // Takes the path by value because the search needs a mutable buffer. Any failure comes back as
  // null.
  auto locate = [&](std::vector<uint8_t> path) -> EFI_HANDLE {
    EFI_DEVICE_PATH_PROTOCOL* dp = AsPath(path);
    EFI_HANDLE device = nullptr;
    return bs->LocateDevicePath(&p, &dp, &device) == EFI_SUCCESS ? device : nullptr;
  };
  // Both search paths end in a node that no handle has, so they can match just by prefix.
  const auto underA = PathBuilder().Pci(1, 0).Pci(2, 0).Pci(7, 0).Build();
  const auto underB = PathBuilder().Pci(1, 0).Pci(3, 0).Pci(7, 0).Build();
  EXPECT_EQ(locate(underA), first);
  // first moves from a to b. A search under a then falls to second, which had been hidden behind
  // the older handle.
  ASSERT_EQ(bs->ReinstallProtocolInterface(first, &EFI_DEVICE_PATH_PROTOCOL_GUID, a.data(), b.data()), EFI_SUCCESS);
  EXPECT_EQ(locate(underA), second);
  EXPECT_EQ(locate(underB), first);
  // first keeps p and so stays a valid handle, but without a path it can no longer be found by
  // one.
  ASSERT_EQ(bs->UninstallProtocolInterface(first, &EFI_DEVICE_PATH_PROTOCOL_GUID, b.data()), EFI_SUCCESS);
  EXPECT_EQ(locate(underB), nullptr);
  // Byte 4 is the function field, right after the first node's 4-byte header. The path buffer must
  // outlive its installation, as the database looks at these bytes again when searching.
  aAgain[4] = 5;  // second's path now reads Pci(1,5)/Pci(2,0): changed in place, not reinstalled
  EXPECT_EQ(locate(underA), nullptr);
}

// Handles stay valid across the record chunks; a pointer into a record, or to anything else, is
// no handle; a protocol added to an older handle keeps the handles in creation order.
TEST_F(HandlesTest, HandleIdentityAndOrderAcrossManyHandles) {
  const EFI_GUID p = TestGuid(55), late = TestGuid(56);
  std::vector<EFI_HANDLE> handles;
  for (int i = 0; i < 700; ++i) handles.push_back(NewHandle(p));
  void* out;
  for (EFI_HANDLE h : handles) ASSERT_EQ(bs->HandleProtocol(h, &p, &out), EFI_SUCCESS);
  int local = 0;
  // Three kinds of wrong pointer: 8 bytes into a live record, a stack variable, and the boot
  // services table.
  for (void* bad : {static_cast<void*>(static_cast<uint8_t*>(handles[300]) + 8), static_cast<void*>(&local),
                    static_cast<void*>(bs)})
    EXPECT_EQ(bs->HandleProtocol(bad, &p, &out), EFI_INVALID_PARAMETER);
  // Added in the order 650, 3, 400, so the expected list 3, 400, 650 can come from creation order
  // but not from install order.
  for (size_t i : {size_t(650), size_t(3), size_t(400)})
    ASSERT_EQ(bs->InstallProtocolInterface(&handles[i], &late, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  UINTN n = 0;
  EFI_HANDLE* found = nullptr;
  ASSERT_EQ(bs->LocateHandleBuffer(ByProtocol, &late, nullptr, &n, &found), EFI_SUCCESS);
  EXPECT_EQ(std::vector<EFI_HANDLE>(found, found + n),
            (std::vector<EFI_HANDLE>{handles[3], handles[400], handles[650]}));
  // Freed before the next look-up overwrites found with a new buffer.
  bs->FreePool(found);
  ASSERT_EQ(bs->UninstallProtocolInterface(handles[400], &late, nullptr), EFI_SUCCESS);
  ASSERT_EQ(bs->LocateHandleBuffer(ByProtocol, &late, nullptr, &n, &found), EFI_SUCCESS);
  EXPECT_EQ(std::vector<EFI_HANDLE>(found, found + n), (std::vector<EFI_HANDLE>{handles[3], handles[650]}));
  bs->FreePool(found);
}

// Handle records sit in chunks. In every chunk, asked in any order, each handle is found and no
// other address is taken: not one inside a record, past a chunk's last record in use, or before
// its first.
TEST_F(HandlesTest, HandleProtocolTellsHandlesInEveryChunk) {
  const EFI_GUID p = TestGuid(57);
  // The distance is signed, as a later chunk may lie at a lower address.
  const auto gap = [](EFI_HANDLE a, EFI_HANDLE b) { return static_cast<uint8_t*>(b) - static_cast<uint8_t*>(a); };
  const auto at = [](EFI_HANDLE h, ptrdiff_t bytes) { return static_cast<void*>(static_cast<uint8_t*>(h) + bytes); };
  std::vector<EFI_HANDLE> handles;
  for (int i = 0; i < 4; ++i) handles.push_back(NewHandle(p));
  // Records of one chunk are a stride apart; at most one of these gaps crosses a chunk.
  const ptrdiff_t stride = gap(handles[0], handles[1]) == gap(handles[1], handles[2]) ? gap(handles[0], handles[1])
                                                                                      : gap(handles[2], handles[3]);
  ASSERT_GT(stride, 0);
  // Handles of the process's earlier tests fill chunks too: make handles until two more chunks
  // are started, noting the first handle of each.
  std::vector<size_t> firsts;
  // One of the first four handles may already start a chunk, so their gaps are checked before more
  // handles are made.
  for (size_t i = 1; i < handles.size(); ++i)
    if (gap(handles[i - 1], handles[i]) != stride) firsts.push_back(i);
  // The cap of 1048576 handles turns an endless search for a chunk boundary into a failure of the
  // check below.
  while (firsts.size() < 2 && handles.size() < (size_t(1) << 20)) {
    handles.push_back(NewHandle(p));
    if (gap(handles[handles.size() - 2], handles.back()) != stride) firsts.push_back(handles.size() - 1);
  }
  ASSERT_GE(firsts.size(), 2u);
  // The loop stops at the handle that starts the second chunk, so last equals firsts[1] and that
  // chunk holds a single record.
  const size_t last = handles.size() - 1;
  void* out;
  // The order jumps between chunks and takes in both sides of each boundary: firsts[0] - 1 and
  // firsts[1] - 1 are the final records of their chunks.
  for (size_t i : {last, size_t(0), firsts[0], last, firsts[1] - 1, size_t(1), firsts[0] - 1})
    ASSERT_EQ(bs->HandleProtocol(handles[i], &p, &out), EFI_SUCCESS) << i;
  for (size_t i : {size_t(0), firsts[0], firsts[1] - 1, last}) {
    SCOPED_TRACE(i);
    for (ptrdiff_t off : {ptrdiff_t(1), ptrdiff_t(4), ptrdiff_t(8), stride / 2, stride - 1}) {
      // A good look-up in the same chunk goes before each bad one, so a search that begins at the
      // chunk found last is tested too.
      ASSERT_EQ(bs->HandleProtocol(handles[i], &p, &out), EFI_SUCCESS);
      EXPECT_EQ(bs->HandleProtocol(at(handles[i], off), &p, &out), EFI_INVALID_PARAMETER) << off;
    }
  }
  for (size_t i : firsts) {
    ASSERT_EQ(bs->HandleProtocol(handles[i], &p, &out), EFI_SUCCESS);
    // This address is aligned like a record but lies before the chunk. The previous handle cannot
    // be there, because a gap other than one stride is what put i in firsts.
    EXPECT_EQ(bs->HandleProtocol(at(handles[i], -stride), &p, &out), EFI_INVALID_PARAMETER);
  }
  // The record after the newest handle (the first of its chunk) is no handle until it is made.
  void* next = at(handles[last], stride);
  EXPECT_EQ(bs->HandleProtocol(next, &p, &out), EFI_INVALID_PARAMETER);
  EFI_HANDLE made = NewHandle(p);
  // The newest chunk has one record in use, so the next handle must land one stride on. This
  // proves that the address refused above was a real future record.
  ASSERT_EQ(made, next);
  EXPECT_EQ(bs->HandleProtocol(made, &p, &out), EFI_SUCCESS);
  EXPECT_EQ(bs->HandleProtocol(handles[0], &p, &out), EFI_SUCCESS);
}

TEST_F(HandlesTest, HandlesAreNeverReused) {
  const EFI_GUID p = TestGuid(50);
  std::set<EFI_HANDLE> seen;
  for (int i = 0; i < 200; ++i) {
    EFI_HANDLE h = NewHandle(p);
    // The set keeps old addresses after their handles are gone, so a reused address makes the
    // insert fail.
    EXPECT_TRUE(seen.insert(h).second);
    // p is the handle's sole protocol, so removing it ends the handle as well.
    ASSERT_EQ(bs->UninstallProtocolInterface(h, &p, nullptr), EFI_SUCCESS);
    void* out;
    EXPECT_EQ(bs->HandleProtocol(h, &p, &out), EFI_INVALID_PARAMETER);
  }
}

TEST_F(HandlesTest, LocateHandleListsInOrderAndReportsTheSizeNeeded) {
  const EFI_GUID p = TestGuid(60);
  // b lacks p and is created between a and c, so the listing has to skip it.
  EFI_HANDLE a = NewHandle(p), b = NewHandle(TestGuid(61)), c = nullptr;
  c = NewHandle(TestGuid(62));
  ASSERT_EQ(bs->InstallProtocolInterface(&c, &p, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  (void)b;
  // Size 0 with no buffer asks for the space needed. Two handles match, so size becomes 16 bytes
  // where pointers take 8, and the next call uses that value as it stands.
  UINTN size = 0;
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &p, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EFI_HANDLE found[2];
  ASSERT_EQ(bs->LocateHandle(ByProtocol, &p, nullptr, &size, found), EFI_SUCCESS);
  EXPECT_EQ(found[0], a);
  EXPECT_EQ(found[1], c);
  SetHandleOrderReversed(true);
  ASSERT_EQ(bs->LocateHandle(ByProtocol, &p, nullptr, &size, found), EFI_SUCCESS);
  EXPECT_EQ(found[0], c);
  // Put back so the calls that follow see creation order again.
  SetHandleOrderReversed(false);

  UINTN n = 0;
  EFI_HANDLE* all = nullptr;
  ASSERT_EQ(bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &n, &all), EFI_SUCCESS);
  // Three are a, b and c. Handles from earlier tests must not be listed, or this exact count would
  // fail.
  EXPECT_EQ(n, 4u);  // and the bench's own image
  bs->FreePool(all);
  const EFI_GUID missing = TestGuid(63);
  EXPECT_EQ(bs->LocateHandleBuffer(ByProtocol, &missing, nullptr, &n, &all), EFI_NOT_FOUND);
  EXPECT_EQ(bs->LocateHandleBuffer(ByProtocol, nullptr, nullptr, &n, &all), EFI_INVALID_PARAMETER);
  // The address of n is no registration key and has to be refused as such.
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, &n, &size, found), EFI_INVALID_PARAMETER);

  EFI_GUID** guids = nullptr;
  UINTN count = 0;
  ASSERT_EQ(bs->ProtocolsPerHandle(c, &guids, &count), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  // Protocols are listed in install order: c was created with TestGuid(62) and got p second, at
  // index 1.
  EXPECT_EQ(*guids[1], p);
  bs->FreePool(guids);
}

}  // namespace
}  // namespace emu::testing
