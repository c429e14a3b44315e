/*
 * Drives the emulated TCP4 service through its UEFI protocol tables, with real loopback sockets as
 * the other end. The fixture boots a machine for each test and makes one child instance; its
 * teardown then checks that the number of children left matches the fixture's own count and that
 * no socket stays open. Asynchronous calls take a token: an accepted call queues it, Poll moves
 * the work along, and the token's event sets a bool the test waits on. A refused call shows in the
 * returned status instead.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "emu/core/Machine.h"
#include "emu/tcp/Tcp.h"
#include "emu/tcp/testing/LoopbackPeer.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/Tcp4.h"

namespace {

using emu::testing::LoopbackPeer;

// The context is the address of a bool given to CreateEvent, so that bool has to live for as long
// as the event can be signalled.
VOID EFIAPI SetFlag(EFI_EVENT, VOID* context) { *static_cast<bool*>(context) = true; }

class Tcp4Test : public testing::Test {
 protected:
  void SetUp() override {
    emu::Boot(emu::MachineConfig{});
    bs = emu::BootServices();
    service = emu::AddTcp4Service();
    ASSERT_NE(service, nullptr);
    ASSERT_EQ(bs->HandleProtocol(service, &ProtocolGuid<EFI_TCP4_SERVICE_BINDING_PROTOCOL>,
                                 reinterpret_cast<VOID**>(&binding)),
              EFI_SUCCESS);
    tcp = NewChild(&child);
  }
  void TearDown() override {
    // The flags are locals of the test body and are gone by now. Closing the events first keeps a
    // signal during the shutdown below from running SetFlag on a dead address.
    for (EFI_EVENT e : events) bs->CloseEvent(e);
    // The return value is compared with the children the test still owns, usually just the one
    // from SetUp. A test that gains or destroys a child by another way than NewChild has to adjust
    // the counter itself.
    EXPECT_EQ(emu::ShutdownTcp4(), children) << "children left";
    EXPECT_EQ(emu::OpenTcpSockets(), 0u);
    emu::Shutdown();
  }

  EFI_TCP4_PROTOCOL* NewChild(EFI_HANDLE* handle) {
    *handle = nullptr;
    // A null handle on entry asks CreateChild for a new handle. The checks here are EXPECT and not
    // ASSERT because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(binding->CreateChild(binding, handle), EFI_SUCCESS);
    ++children;
    EFI_TCP4_PROTOCOL* p = nullptr;
    EXPECT_EQ(bs->HandleProtocol(*handle, &ProtocolGuid<EFI_TCP4_PROTOCOL>, reinterpret_cast<VOID**>(&p)), EFI_SUCCESS);
    return p;
  }
  // A completion token whose event sets *flag.
  EFI_EVENT Event(bool* flag) {
    EFI_EVENT e = nullptr;
    EXPECT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, SetFlag, flag, &e), EFI_SUCCESS);
    // Kept so that TearDown can close it; tests do not close their own events.
    events.push_back(e);
    return e;
  }
  // An active open that leaves the station address, mask and port zero, with UseDefaultAddress
  // asking the service to choose the address and mask.
  static EFI_TCP4_CONFIG_DATA Active(EFI_IPv4_ADDRESS remote, UINT16 port) {
    EFI_TCP4_CONFIG_DATA c{};
    c.AccessPoint.UseDefaultAddress = TRUE;
    c.AccessPoint.RemoteAddress = remote;
    c.AccessPoint.RemotePort = port;
    c.AccessPoint.ActiveFlag = TRUE;
    return c;
  }
  // There is no time limit, so callers first ASSERT that the operation was accepted: a refused
  // token would leave the flag false for good. The flag changes inside Poll, through the token's
  // event.
  void PollUntil(EFI_TCP4_PROTOCOL* p, const bool& flag) {
    while (!flag) p->Poll(p);
  }

  EFI_BOOT_SERVICES* bs = nullptr;
  EFI_HANDLE service = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL* binding = nullptr;
  EFI_HANDLE child = nullptr;
  EFI_TCP4_PROTOCOL* tcp = nullptr;
  size_t children = 0;
  std::vector<EFI_EVENT> events;
};

TEST_F(Tcp4Test, StatusesFollowTheInstanceState) {
  // Shared by the events of this test. That works because the Connect further down is the one call
  // whose token is accepted.
  bool flag = false;
  EFI_TCP4_CONNECTION_TOKEN connect{{Event(&flag), EFI_SUCCESS}};
  UINT8 byte = 0;
  EFI_TCP4_RECEIVE_DATA rx{FALSE, 1, 1, {{1, &byte}}};
  EFI_TCP4_IO_TOKEN io{{Event(&flag), EFI_SUCCESS}, {&rx}};
  EFI_TCP4_CLOSE_TOKEN close{{Event(&flag), EFI_SUCCESS}, TRUE};

  // Not configured.
  EFI_TCP4_CONNECTION_STATE state = Tcp4StateListen;
  EFI_TCP4_CONFIG_DATA mode{};
  // The state starts as Listen so that finding Closed proves it was written, even though the call
  // reports EFI_NOT_STARTED for the missing configuration.
  EXPECT_EQ(tcp->GetModeData(tcp, &state, &mode, nullptr, nullptr, nullptr), EFI_NOT_STARTED);
  EXPECT_EQ(state, Tcp4StateClosed);
  EXPECT_EQ(tcp->Connect(tcp, &connect), EFI_NOT_STARTED);
  EXPECT_EQ(tcp->Receive(tcp, &io), EFI_NOT_STARTED);
  EXPECT_EQ(tcp->Close(tcp, &close), EFI_NOT_STARTED);
  EXPECT_EQ(tcp->Cancel(tcp, nullptr), EFI_NOT_STARTED);
  // Resetting an instance that was never configured succeeds, so callers may reset without asking
  // for the state first.
  EXPECT_EQ(tcp->Configure(tcp, nullptr), EFI_SUCCESS);

  // Configured, not connected.
  const emu::testing::RefusingLoopbackPort closed;
  EFI_TCP4_CONFIG_DATA config = Active({{127, 0, 0, 1}}, closed.Port());
  ASSERT_EQ(tcp->Configure(tcp, &config), EFI_SUCCESS);
  // A configured instance has to be reset with Configure(NULL) before it takes another
  // configuration, even an identical one.
  EXPECT_EQ(tcp->Configure(tcp, &config), EFI_ACCESS_DENIED);
  EXPECT_EQ(tcp->Receive(tcp, &io), EFI_ACCESS_DENIED);
  EFI_TCP4_TRANSMIT_DATA noFragments{FALSE, FALSE, 0, 0, {}};
  EFI_TCP4_IO_TOKEN empty{{Event(&flag), EFI_SUCCESS}, {}};
  // Packet is a union and its braces fill the first member, RxData, so the transmit pointer is
  // assigned separately.
  empty.Packet.TxData = &noFragments;
  EXPECT_EQ(tcp->Transmit(tcp, &empty), EFI_INVALID_PARAMETER);  // the bad token, before the state
  // The Receive with this token was refused, so it was never queued. Now that the instance is
  // configured the answer is EFI_NOT_FOUND, where it was EFI_NOT_STARTED before.
  EXPECT_EQ(tcp->Cancel(tcp, &io.CompletionToken), EFI_NOT_FOUND);
  ASSERT_EQ(tcp->GetModeData(tcp, &state, &mode, nullptr, nullptr, nullptr), EFI_SUCCESS);
  // Active() left both fields zero, so these values come from the service: a 127.x.x.x station
  // with a mask that starts with 255.
  EXPECT_EQ(mode.AccessPoint.StationAddress.Addr[0], 127);
  EXPECT_EQ(mode.AccessPoint.SubnetMask.Addr[0], 255);

  // A refused connection leaves the instance closed, ready for Configure(NULL).
  ASSERT_EQ(tcp->Connect(tcp, &connect), EFI_SUCCESS);
  EXPECT_EQ(tcp->Connect(tcp, &connect), EFI_ACCESS_DENIED);
  PollUntil(tcp, flag);
  EXPECT_EQ(connect.CompletionToken.Status, EFI_CONNECTION_REFUSED);
  EXPECT_EQ(tcp->Configure(tcp, nullptr), EFI_SUCCESS);
  // The same query returned EFI_NOT_STARTED at the top of the test because it asked for the
  // configuration too. Without that pointer, an unconfigured instance can still report its state.
  EXPECT_EQ(tcp->GetModeData(tcp, &state, nullptr, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(state, Tcp4StateClosed);
}

TEST_F(Tcp4Test, ConfigurationIsCheckedAndOnlyLoopbackIsReachable) {
  struct Case {
    const char* name;
    EFI_TCP4_CONFIG_DATA config;
    EFI_STATUS status;
  };
  EFI_TCP4_CONFIG_DATA ownStation = Active({{127, 0, 0, 1}}, 80);
  // With the default address off, the station address and mask are taken from the caller and
  // checked.
  ownStation.AccessPoint.UseDefaultAddress = FALSE;
  ownStation.AccessPoint.StationAddress = {{127, 0, 0, 2}};
  ownStation.AccessPoint.SubnetMask = {{255, 0, 0, 0}};
  // This copy and holeyMask each differ from the accepted ownStation in one field, so a refusal
  // can be pinned on that field.
  EFI_TCP4_CONFIG_DATA remoteStation = ownStation;
  remoteStation.AccessPoint.StationAddress = {{192, 168, 1, 2}};
  EFI_TCP4_CONFIG_DATA holeyMask = ownStation;
  holeyMask.AccessPoint.SubnetMask = {{255, 0, 255, 0}};
  // Well-formed addresses outside loopback give EFI_ACCESS_DENIED, while an active open without a
  // remote address or port, or with a broken mask, gives EFI_INVALID_PARAMETER.
  const Case cases[] = {
      {"loopback peer", Active({{127, 0, 0, 1}}, 80), EFI_SUCCESS},
      {"own loopback station", ownStation, EFI_SUCCESS},
      {"private network peer", Active({{10, 0, 0, 1}}, 80), EFI_ACCESS_DENIED},
      {"public peer", Active({{8, 8, 8, 8}}, 53), EFI_ACCESS_DENIED},
      {"station off loopback", remoteStation, EFI_ACCESS_DENIED},
      {"no remote port", Active({{127, 0, 0, 1}}, 0), EFI_INVALID_PARAMETER},
      {"no remote address", Active({{0, 0, 0, 0}}, 80), EFI_INVALID_PARAMETER},
      {"mask with a hole", holeyMask, EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EFI_TCP4_CONFIG_DATA config = c.config;
    EXPECT_EQ(tcp->Configure(tcp, &config), c.status);
    // Without this reset the second row would get EFI_ACCESS_DENIED, because the first row leaves
    // the instance configured.
    EXPECT_EQ(tcp->Configure(tcp, nullptr), EFI_SUCCESS);
  }
}

TEST_F(Tcp4Test, PassiveOpenAcceptsALoopbackClient) {
  // ActiveFlag stays FALSE, which makes this a passive open, and station port 0 leaves the choice
  // of port to the service. GetModeData then tells which port the client must use.
  EFI_TCP4_CONFIG_DATA config{};
  config.AccessPoint.UseDefaultAddress = TRUE;
  ASSERT_EQ(tcp->Configure(tcp, &config), EFI_SUCCESS);
  EFI_TCP4_CONFIG_DATA mode{};
  ASSERT_EQ(tcp->GetModeData(tcp, nullptr, &mode, nullptr, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_NE(mode.AccessPoint.StationPort, 0);

  bool accepted = false;
  EFI_TCP4_LISTEN_TOKEN listen{{Event(&accepted), EFI_SUCCESS}, nullptr};
  ASSERT_EQ(tcp->Accept(tcp, &listen), EFI_SUCCESS);
  std::atomic<bool> gotReply{false};
  // The client needs its own thread because its socket calls block while this thread has to keep
  // polling. The port is copied in; the reply flag is shared and therefore atomic.
  std::thread client([port = mode.AccessPoint.StationPort, &gotReply] {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
      LoopbackPeer::SendAll(fd, "ping", 4);
      gotReply = LoopbackPeer::ReadUpTo(fd, 4) == std::vector<uint8_t>{'p', 'o', 'n', 'g'};
    }
    close(fd);
  });
  PollUntil(tcp, accepted);
  ASSERT_EQ(listen.CompletionToken.Status, EFI_SUCCESS);
  // The service made this child for the accepted connection, so NewChild did not count it.
  ++children;
  EFI_TCP4_PROTOCOL* conn = nullptr;
  ASSERT_EQ(bs->HandleProtocol(listen.NewChildHandle, &ProtocolGuid<EFI_TCP4_PROTOCOL>, reinterpret_cast<VOID**>(&conn)),
            EFI_SUCCESS);
  EFI_TCP4_CONNECTION_STATE state = Tcp4StateClosed;
  ASSERT_EQ(conn->GetModeData(conn, &state, &mode, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(state, Tcp4StateEstablished);
  EXPECT_EQ(mode.AccessPoint.RemoteAddress.Addr[0], 127);

  UINT8 in[4] = {};
  bool received = false;
  EFI_TCP4_RECEIVE_DATA rx{FALSE, 4, 1, {{4, in}}};
  EFI_TCP4_IO_TOKEN rxToken{{Event(&received), EFI_SUCCESS}, {&rx}};
  size_t got = 0;
  // TCP keeps no message boundaries, so "ping" may come in pieces. If two bytes arrive first, got
  // becomes 2 and the next round asks for 2 bytes at in + 2. The flag is cleared before each
  // Receive, or PollUntil would return at once on the old value.
  while (got < 4) {
    received = false;
    rx.DataLength = 4 - UINT32(got);
    rx.FragmentTable[0] = {4 - UINT32(got), in + got};
    ASSERT_EQ(conn->Receive(conn, &rxToken), EFI_SUCCESS);
    PollUntil(conn, received);
    ASSERT_EQ(rxToken.CompletionToken.Status, EFI_SUCCESS);
    // DataLength is the room offered when the token is queued and the number of bytes received
    // once it completes.
    got += rx.DataLength;
  }
  EXPECT_EQ(std::string(reinterpret_cast<char*>(in), 4), "ping");

  char pong[] = "pong";
  bool sent = false;
  // The array also holds a terminating zero; the length of 4 keeps it off the wire.
  EFI_TCP4_TRANSMIT_DATA tx{TRUE, FALSE, 4, 1, {{4, pong}}};
  EFI_TCP4_IO_TOKEN txToken{{Event(&sent), EFI_SUCCESS}, {nullptr}};
  txToken.Packet.TxData = &tx;
  ASSERT_EQ(conn->Transmit(conn, &txToken), EFI_SUCCESS);
  PollUntil(conn, sent);
  EXPECT_EQ(txToken.CompletionToken.Status, EFI_SUCCESS);
  // After the join the reply flag is final and the client has closed its socket, which the
  // end-of-stream checks below depend on.
  client.join();
  EXPECT_TRUE(gotReply);

  // The peer has gone: a pending receive ends with FIN, later ones are refused at once.
  received = false;
  rx.DataLength = 4;
  rx.FragmentTable[0] = {4, in};
  ASSERT_EQ(conn->Receive(conn, &rxToken), EFI_SUCCESS);
  PollUntil(conn, received);
  EXPECT_EQ(rxToken.CompletionToken.Status, EFI_CONNECTION_FIN);
  EXPECT_EQ(conn->Receive(conn, &rxToken), EFI_CONNECTION_FIN);
  EXPECT_EQ(binding->DestroyChild(binding, listen.NewChildHandle), EFI_SUCCESS);
  --children;
}

TEST_F(Tcp4Test, CancelAndResetCompletePendingTokensWithAborted) {
  // Declared before the peer, whose script thread reads it until the peer's destructor has joined
  // that thread.
  std::atomic<bool> release{false};
  // The peer holds the connection open and sends nothing, so receives stay pending until they are
  // cancelled or reset.
  LoopbackPeer peer([&](int) {
    while (!release.load()) std::this_thread::yield();
  });
  EFI_TCP4_CONFIG_DATA config = Active({{127, 0, 0, 1}}, peer.Port());
  ASSERT_EQ(tcp->Configure(tcp, &config), EFI_SUCCESS);
  bool connected = false;
  EFI_TCP4_CONNECTION_TOKEN connect{{Event(&connected), EFI_SUCCESS}};
  ASSERT_EQ(tcp->Connect(tcp, &connect), EFI_SUCCESS);
  PollUntil(tcp, connected);
  ASSERT_EQ(connect.CompletionToken.Status, EFI_SUCCESS);

  UINT8 a[8], b[8];
  bool doneA = false, doneB = false;
  EFI_TCP4_RECEIVE_DATA rxA{FALSE, 8, 1, {{8, a}}}, rxB{FALSE, 8, 1, {{8, b}}};
  EFI_TCP4_IO_TOKEN tokenA{{Event(&doneA), EFI_SUCCESS}, {&rxA}}, tokenB{{Event(&doneB), EFI_SUCCESS}, {&rxB}};
  ASSERT_EQ(tcp->Receive(tcp, &tokenA), EFI_SUCCESS);
  EXPECT_EQ(tcp->Receive(tcp, &tokenA), EFI_ACCESS_DENIED);  // already queued
  ASSERT_EQ(tcp->Receive(tcp, &tokenB), EFI_SUCCESS);

  EXPECT_EQ(tcp->Cancel(tcp, &tokenA.CompletionToken), EFI_SUCCESS);
  // No Poll comes in between: Cancel itself completes the token and signals its event, and the
  // other queued receive is left alone.
  EXPECT_TRUE(doneA);
  EXPECT_EQ(tokenA.CompletionToken.Status, EFI_ABORTED);
  EXPECT_FALSE(doneB);
  // The reset aborts what is still queued, again without a Poll, and closes the instance's socket
  // at once. The count below leaves out the peer's sockets, which are still open.
  EXPECT_EQ(tcp->Configure(tcp, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(doneB);
  EXPECT_EQ(tokenB.CompletionToken.Status, EFI_ABORTED);
  EXPECT_EQ(emu::OpenTcpSockets(), 0u);
  // The peer's destructor waits for its script, which spins until this is set.
  release = true;
}

}  // namespace

namespace {

TEST_F(Tcp4Test, ChildrenOfANicCarryItsPathAndAnIpv4Node) {
  // A controller with a path of one vendor-free hardware node.
  const uint8_t nicPath[] = {0x01, 0x01, 6, 0, 0x00, 0x02, 0x7f, 0xff, 4, 0};
  EFI_HANDLE nic = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&nic, &ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>, EFI_NATIVE_INTERFACE,
                                         const_cast<uint8_t*>(nicPath)),
            EFI_SUCCESS);
  // The binding goes onto the given handle instead of a new one. Children made through it are
  // outside the fixture's count, so this test destroys its own.
  ASSERT_EQ(emu::AddTcp4Service(nic), nic);
  EFI_SERVICE_BINDING_PROTOCOL* sb = nullptr;
  ASSERT_EQ(bs->HandleProtocol(nic, &ProtocolGuid<EFI_TCP4_SERVICE_BINDING_PROTOCOL>, reinterpret_cast<VOID**>(&sb)),
            EFI_SUCCESS);
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(sb->CreateChild(sb, &h), EFI_SUCCESS);
  EFI_TCP4_PROTOCOL* p = nullptr;
  ASSERT_EQ(bs->HandleProtocol(h, &ProtocolGuid<EFI_TCP4_PROTOCOL>, reinterpret_cast<VOID**>(&p)), EFI_SUCCESS);
  // Looks the path up afresh and copies it, so that snapshots from before and after a change can
  // be compared. The 37 bytes are the NIC's 6-byte node, the 27-byte IPv4 node and the 4-byte end.
  auto path = [&] {
    VOID* dp = nullptr;
    EXPECT_EQ(bs->HandleProtocol(h, &ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>, &dp), EFI_SUCCESS);
    const auto* b = static_cast<const uint8_t*>(dp);
    return std::vector<uint8_t>(b, b + 6 + 27 + 4);
  };
  std::vector<uint8_t> fresh = path();
  EXPECT_EQ(std::vector<uint8_t>(fresh.begin(), fresh.begin() + 6), std::vector<uint8_t>(nicPath, nicPath + 6));
  EXPECT_EQ(fresh[6], 0x03);
  EXPECT_EQ(fresh[7], 0x0c);
  EXPECT_EQ(fresh[8], 27);
  EXPECT_EQ(std::vector<uint8_t>(fresh.end() - 4, fresh.end()), (std::vector<uint8_t>{0x7f, 0xff, 4, 0}));

  EFI_TCP4_CONFIG_DATA c = Active({{127, 0, 0, 9}}, 3260);
  ASSERT_EQ(p->Configure(p, &c), EFI_SUCCESS);
  EFI_IPv4_ADDRESS any{}, gw{{127, 0, 0, 254}}, net{{127, 0, 0, 0}}, mask{{255, 255, 255, 0}};
  // FALSE adds a route and TRUE deletes one. A zero network and mask mean the default route, the
  // kind accepted here: adding it twice is denied, and a route to a single network is unsupported.
  EXPECT_EQ(p->Routes(p, FALSE, &any, &any, &gw), EFI_SUCCESS);
  EXPECT_EQ(p->Routes(p, FALSE, &any, &any, &gw), EFI_ACCESS_DENIED);
  EXPECT_EQ(p->Routes(p, FALSE, &net, &mask, &gw), EFI_UNSUPPORTED);
  std::vector<uint8_t> configured = path();
  // Local 127.0.0.1 (the default), remote 127.0.0.9 port 3260, gateway 127.0.0.254.
  EXPECT_EQ(std::vector<uint8_t>(configured.begin() + 10, configured.begin() + 18),
            (std::vector<uint8_t>{127, 0, 0, 1, 127, 0, 0, 9}));
  // The IPv4 node starts at offset 6 and its addresses at 10, after a 4-byte header. The remote
  // port is little-endian at 20: 0xBC | 0x0C << 8 is 3260.
  EXPECT_EQ(configured[20] | configured[21] << 8, 3260);
  EXPECT_EQ(std::vector<uint8_t>(configured.begin() + 25, configured.begin() + 29), (std::vector<uint8_t>{127, 0, 0, 254}));
  EXPECT_EQ(p->Routes(p, TRUE, &any, &any, &gw), EFI_SUCCESS);
  EXPECT_EQ(p->Routes(p, TRUE, &any, &any, &gw), EFI_NOT_FOUND);
  ASSERT_EQ(p->Configure(p, nullptr), EFI_SUCCESS);
  EXPECT_EQ(p->Routes(p, FALSE, &any, &any, &gw), EFI_NOT_STARTED);
  // The reset also clears addresses, port and gateway from the path, back to what a new child
  // shows.
  EXPECT_EQ(path(), fresh);
  EXPECT_EQ(sb->DestroyChild(sb, h), EFI_SUCCESS);
  VOID* gone = nullptr;
  EXPECT_NE(bs->HandleProtocol(h, &ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>, &gone), EFI_SUCCESS);
}

TEST_F(Tcp4Test, ANamespaceThatCannotBeEnteredInstallsNoService) {
  // Static because the handles below stay installed after the test body and keep pointing at these
  // bytes.
  static const uint8_t end[] = {0x7f, 0xff, 4, 0};
  for (const char* ns : {"", "../proc", "fw-no-such-namespace"}) {
    EFI_HANDLE nic = nullptr;
    ASSERT_EQ(bs->InstallProtocolInterface(&nic, &ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL>, EFI_NATIVE_INTERFACE,
                                           const_cast<uint8_t*>(end)),
              EFI_SUCCESS);
    EXPECT_EQ(emu::AddTcp4Service(nic, ns), nullptr) << "'" << ns << "'";
    VOID* sb = nullptr;
    // A failed call must also leave nothing on the handle. Each name gets a new handle, so one
    // round cannot affect the next.
    EXPECT_NE(bs->HandleProtocol(nic, &ProtocolGuid<EFI_TCP4_SERVICE_BINDING_PROTOCOL>, &sb), EFI_SUCCESS) << ns;
  }
}

}  // namespace
