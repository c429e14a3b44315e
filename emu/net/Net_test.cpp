/*
 * Drives a simulated network card through its EFI protocol tables and checks the result at both
 * ends: the statuses and buffers the caller gets back, and the frames on an in-memory wire. The
 * first fixture builds the card on a booted machine; the second stacks the managed network service
 * on it and creates children through the service binding. Frames injected into the wire wait there
 * until a call polls the card, so a test may inject first and set filters afterwards. The last
 * test uses a real TAP device instead and is skipped when none can be opened.
 */
#include "emu/net/Net.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include "emu/core/testing/MachineTest.h"
#include "support/formats/Wire.h"

namespace emu::net {
namespace {

constexpr Mac kUs{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
constexpr Mac kPeer{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr Mac kGroup{0x01, 0x00, 0x5E, 0x00, 0x00, 0x09};

class NetBench : public emu::testing::MachineTest {
 protected:
  // The base fixture goes first because the Nic constructor creates an event and installs
  // protocols through the boot services.
  void SetUp() override {
    MachineTest::SetUp();
    nic = std::make_unique<Nic>(NicConfig{}, &wire);
    snp = nic->Snp();
  }
  // The card goes before the machine, while there are still boot services to uninstall its
  // protocols and close its event.
  void TearDown() override {
    nic.reset();
    MachineTest::TearDown();
  }
  // Brings the card from Stopped to Initialized. Initialize leaves the receive filters at zero, so
  // a test that wants frames must still call ReceiveFilters. A failed ASSERT here leaves this
  // helper only, not the test that called it.
  void Up() {
    ASSERT_EQ(snp->Start(snp), EFI_SUCCESS);
    ASSERT_EQ(snp->Initialize(snp, 0, 0), EFI_SUCCESS);
  }
  // Declared before nic so that it is destroyed after it: the card keeps a plain pointer to the
  // wire.
  MemoryWire wire;
  std::unique_ptr<Nic> nic;
  EFI_SIMPLE_NETWORK_PROTOCOL* snp = nullptr;
};

TEST_F(NetBench, SimpleNetworkStateMachine) {
  enum Op { Start, Stop, Init, Shutdown, Status };
  auto run = [&](Op op) {
    switch (op) {
      case Start: return snp->Start(snp);
      case Stop: return snp->Stop(snp);
      case Init: return snp->Initialize(snp, 0, 0);
      case Shutdown: return snp->Shutdown(snp);
      case Status: return snp->GetStatus(snp, nullptr, nullptr);
    }
    return EFI_UNSUPPORTED;
  };
  // The rows are one sequence, not separate cases: each starts in the state the row before it
  // left. The state column is the one expected after the call, so a refused call must repeat the
  // previous state. Inserting or moving a row changes what the later rows mean.
  const struct {
    Op op;
    EFI_STATUS status;
    UINT32 state;
  } steps[] = {
      {Status, EFI_NOT_STARTED, EfiSimpleNetworkStopped},   {Init, EFI_NOT_STARTED, EfiSimpleNetworkStopped},
      {Stop, EFI_NOT_STARTED, EfiSimpleNetworkStopped},     {Start, EFI_SUCCESS, EfiSimpleNetworkStarted},
      {Start, EFI_ALREADY_STARTED, EfiSimpleNetworkStarted}, {Status, EFI_DEVICE_ERROR, EfiSimpleNetworkStarted},
      {Shutdown, EFI_DEVICE_ERROR, EfiSimpleNetworkStarted}, {Init, EFI_SUCCESS, EfiSimpleNetworkInitialized},
      {Stop, EFI_DEVICE_ERROR, EfiSimpleNetworkInitialized}, {Status, EFI_SUCCESS, EfiSimpleNetworkInitialized},
      {Shutdown, EFI_SUCCESS, EfiSimpleNetworkStarted},      {Stop, EFI_SUCCESS, EfiSimpleNetworkStopped},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(run(s.op), s.status) << int(s.op);
    EXPECT_EQ(snp->Mode->State, s.state) << int(s.op);
  }
}

TEST_F(NetBench, TransmitFillsTheHeaderAndGetStatusRecyclesTheBuffer) {
  Up();
  // The 14 zero bytes are room for the header, which Transmit writes in place, and the payload is
  // the last 4, making 18 bytes.
  uint8_t frame[14 + 4] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'p', 'i', 'n', 'g'};
  EFI_MAC_ADDRESS to{};
  std::memcpy(to.Addr, kPeer.data(), 6);
  UINT16 type = 0x88B5;
  // A header size of 14 asks the card to build the header, so a missing protocol is refused. In
  // the next call 10 bytes cannot hold a 14-byte header. Both fail before a buffer is queued,
  // which is why the recycling checks below see the good call alone.
  EXPECT_EQ(snp->Transmit(snp, 14, sizeof(frame), frame, nullptr, &to, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(snp->Transmit(snp, 14, 10, frame, nullptr, &to, &type), EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(snp->Transmit(snp, 14, sizeof(frame), frame, nullptr, &to, &type), EFI_SUCCESS);
  Frame sent;
  ASSERT_TRUE(wire.TakeSent(&sent));
  EXPECT_EQ(sent.size(), 60u);  // padded
  // The comparison stops at 18 because the other 42 bytes of the 60 are padding that the expected
  // frame lacks.
  EXPECT_EQ(Frame(sent.begin(), sent.begin() + 18), EthernetFrame(kPeer, kUs, 0x88B5, {'p', 'i', 'n', 'g'}));
  UINT32 irq = 0;
  VOID* done = nullptr;
  ASSERT_EQ(snp->GetStatus(snp, &irq, &done), EFI_SUCCESS);
  // The caller gets its own pointer back, not a copy, and the next call reports null because each
  // buffer is handed out once.
  EXPECT_EQ(done, frame);
  EXPECT_EQ(irq, EFI_SIMPLE_NETWORK_TRANSMIT_INTERRUPT);
  ASSERT_EQ(snp->GetStatus(snp, nullptr, &done), EFI_SUCCESS);
  EXPECT_EQ(done, nullptr);

  // Reading the interrupts clears them, and they stay apart from the recycled buffers.
  ASSERT_EQ(snp->Transmit(snp, 14, sizeof(frame), frame, nullptr, &to, &type), EFI_SUCCESS);
  // The frame is injected while the filters are still zero. It is not lost, since neither Transmit
  // nor ReceiveFilters polls the wire; the GetStatus below does, and by then unicast is on.
  wire.Inject(EthernetFrame(kUs, kPeer, 0x0800, {1}));
  snp->ReceiveFilters(snp, EFI_SIMPLE_NETWORK_RECEIVE_UNICAST, 0, TRUE, 0, nullptr);
  ASSERT_EQ(snp->GetStatus(snp, &irq, nullptr), EFI_SUCCESS);
  EXPECT_EQ(irq, EFI_SIMPLE_NETWORK_TRANSMIT_INTERRUPT | EFI_SIMPLE_NETWORK_RECEIVE_INTERRUPT);
  ASSERT_EQ(snp->GetStatus(snp, &irq, &done), EFI_SUCCESS);
  EXPECT_EQ(irq, 0u);
  EXPECT_EQ(done, frame);  // still there after the interrupt was cleared
  wire.Inject(EthernetFrame(kUs, kPeer, 0x0800, {2}));
  ASSERT_EQ(snp->GetStatus(snp, &irq, nullptr), EFI_SUCCESS);
  // The first frame was never received and is still queued, so this bit comes from the second
  // arrival and not from the queue being non-empty.
  EXPECT_EQ(irq, EFI_SIMPLE_NETWORK_RECEIVE_INTERRUPT);  // a new arrival raises it again

  // A NULL table asks for the size.
  UINTN statsSize = 0;
  EXPECT_EQ(snp->Statistics(snp, FALSE, &statsSize, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(statsSize, sizeof(EFI_NETWORK_STATISTICS));
  // A size that is too small makes no difference while the table is null: it is still a size query
  // and the full size comes back.
  statsSize = 8;
  EXPECT_EQ(snp->Statistics(snp, FALSE, &statsSize, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(statsSize, sizeof(EFI_NETWORK_STATISTICS));
  EFI_NETWORK_STATISTICS stats{};
  ASSERT_EQ(snp->Statistics(snp, FALSE, &statsSize, &stats), EFI_SUCCESS);
  // Two transmits succeeded; the refused ones returned before the counters.
  EXPECT_EQ(stats.TxTotalFrames, 2u);

  EFI_IP_ADDRESS ip{};
  // The mapping keeps the low 7 bits of the second byte, so 0x80 becomes 0 and the result equals
  // kGroup. The later address starts with 10, which is no multicast address.
  ip.v4 = {{224, 0x80, 0, 9}};
  EFI_MAC_ADDRESS mac{};
  ASSERT_EQ(snp->MCastIpToMac(snp, FALSE, &ip, &mac), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(mac.Addr, kGroup.data(), 6), 0);
  ip.v4 = {{10, 0, 0, 1}};
  EXPECT_EQ(snp->MCastIpToMac(snp, FALSE, &ip, &mac), EFI_INVALID_PARAMETER);
}

TEST_F(NetBench, ReceiveFiltersDecideWhatArrives) {
  Up();
  EFI_MAC_ADDRESS group{};
  std::memcpy(group.Addr, kGroup.data(), 6);
  const Mac other{0x02, 0, 0, 0, 0, 0x77};
  const struct {
    UINT32 filters;
    Mac dst;
    bool arrives;
  } cases[] = {
      {EFI_SIMPLE_NETWORK_RECEIVE_UNICAST, kUs, true},
      {EFI_SIMPLE_NETWORK_RECEIVE_UNICAST, other, false},
      {EFI_SIMPLE_NETWORK_RECEIVE_UNICAST, kBroadcast, false},
      {EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST, kBroadcast, true},
      {EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST, kGroup, true},
      {EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST, {0x01, 0, 0x5E, 0, 0, 1}, false},
      {EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST, {0x01, 0, 0x5E, 0, 0, 1}, true},
      {EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS, other, true},
  };
  for (const auto& k : cases) {
    // Disabling the rest of the mask leaves exactly the row's filter on, whatever the row before
    // had set. Only the plain multicast row passes an address list, of one entry; the others reset
    // the list, so no row inherits it.
    ASSERT_EQ(snp->ReceiveFilters(snp, k.filters, snp->Mode->ReceiveFilterMask & ~k.filters,
                                  k.filters == EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST ? FALSE : TRUE,
                                  k.filters == EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST ? 1 : 0, &group),
              EFI_SUCCESS);
    wire.Inject(EthernetFrame(k.dst, kPeer, 0x0800, {1, 2, 3}));
    uint8_t buffer[64];
    UINTN size = sizeof(buffer), header = 0;
    EFI_MAC_ADDRESS src{};
    UINT16 type = 0;
    // Receive polls the wire itself. A frame the filter refuses is dropped there and an accepted
    // one is taken out, so nothing carries over to the next row.
    EFI_STATUS s = snp->Receive(snp, &header, &size, buffer, &src, nullptr, &type);
    EXPECT_EQ(s, k.arrives ? EFI_SUCCESS : EFI_NOT_READY) << k.filters;
    if (k.arrives) {
      // 14 header bytes plus 3 of payload: an injected frame is not padded, unlike a transmitted
      // one.
      EXPECT_EQ(size, 17u);
      EXPECT_EQ(header, 14u);
      EXPECT_EQ(type, 0x0800);
      EXPECT_EQ(src.Addr[5], 1);
    }
  }
  wire.Inject(EthernetFrame(kBroadcast, kPeer, 0x0800, std::vector<uint8_t>(100)));
  // Nothing is disabled here, so the promiscuous filter of the last row stays on beside broadcast.
  snp->ReceiveFilters(snp, EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST, 0, TRUE, 0, nullptr);
  uint8_t small[16];
  UINTN size = sizeof(small);
  EXPECT_EQ(snp->Receive(snp, nullptr, &size, small, nullptr, nullptr, nullptr), EFI_BUFFER_TOO_SMALL);
  // The size reported is the whole frame, 14 + 100.
  EXPECT_EQ(size, 114u);  // kept for a larger buffer
  // 0x80 lies outside the card's filter mask.
  EXPECT_EQ(snp->ReceiveFilters(snp, 0x80, 0, TRUE, 0, nullptr), EFI_INVALID_PARAMETER);
}

// ---- Managed network ----

class ManagedNetworkBench : public NetBench {
 protected:
  void SetUp() override {
    NetBench::SetUp();
    // The service installs its binding on the card's own handle, which is where the lookup below
    // finds it.
    service = std::make_unique<ManagedNetworkService>(nic->Handle(), snp);
    VOID* sb = nullptr;
    ASSERT_EQ(bs->HandleProtocol(nic->Handle(), &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, &sb), EFI_SUCCESS);
    binding = static_cast<EFI_SERVICE_BINDING_PROTOCOL*>(sb);
  }
  // The service was given the card's protocol pointer, so it has to go before the card does.
  void TearDown() override {
    service.reset();
    NetBench::TearDown();
  }
  // A null handle asks CreateChild for a new one. The protocol is then looked up on that handle,
  // which the caller keeps for DestroyChild.
  EFI_MANAGED_NETWORK_PROTOCOL* NewChild(EFI_HANDLE* handle) {
    *handle = nullptr;
    EXPECT_EQ(binding->CreateChild(binding, handle), EFI_SUCCESS);
    VOID* p = nullptr;
    EXPECT_EQ(bs->HandleProtocol(*handle, &EFI_MANAGED_NETWORK_PROTOCOL_GUID, &p), EFI_SUCCESS);
    return static_cast<EFI_MANAGED_NETWORK_PROTOCOL*>(p);
  }
  // A child configured for unicast receive.
  EFI_MANAGED_NETWORK_PROTOCOL* NewUnicastChild(EFI_HANDLE* handle) {
    EFI_MANAGED_NETWORK_PROTOCOL* m = NewChild(handle);
    EFI_MANAGED_NETWORK_CONFIG_DATA config{};
    config.EnableUnicastReceive = TRUE;
    EXPECT_EQ(m->Configure(m, &config), EFI_SUCCESS);
    return m;
  }
  // A signal event must have a notify function, so it gets an empty one; the tests read the
  // token's status instead of waiting. The caller closes the event.
  EFI_EVENT NewEvent() {
    EFI_EVENT e = nullptr;
    EXPECT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, VOID*) EFIAPI {}, nullptr, &e), EFI_SUCCESS);
    return e;
  }
  std::unique_ptr<ManagedNetworkService> service;
  EFI_SERVICE_BINDING_PROTOCOL* binding = nullptr;
};

TEST_F(ManagedNetworkBench, ChildrenFilterByTypeAndCastAndRecycleTheirFrames) {
  EFI_HANDLE ha, hb;
  EFI_MANAGED_NETWORK_PROTOCOL* a = NewChild(&ha);
  EFI_MANAGED_NETWORK_PROTOCOL* b = NewChild(&hb);
  EFI_SIMPLE_NETWORK_MODE mode{};
  // An unconfigured child reports that it is not started but still fills in the card's mode.
  EXPECT_EQ(a->GetModeData(a, nullptr, &mode), EFI_NOT_STARTED);
  EXPECT_EQ(mode.HwAddressSize, 6u);
  // The status starts as not ready so that a later change shows that the token was completed.
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN ta{NewEvent(), EFI_NOT_READY, {}}, tb{NewEvent(), EFI_NOT_READY, {}};
  EXPECT_EQ(a->Receive(a, &ta), EFI_NOT_STARTED);

  EFI_MANAGED_NETWORK_CONFIG_DATA arpOnly{};
  arpOnly.ProtocolTypeFilter = 0x0806;
  arpOnly.EnableBroadcastReceive = TRUE;
  EFI_MANAGED_NETWORK_CONFIG_DATA groups{};
  groups.EnableUnicastReceive = TRUE;
  groups.EnableMulticastReceive = TRUE;
  ASSERT_EQ(a->Configure(a, &arpOnly), EFI_SUCCESS);
  ASSERT_EQ(b->Configure(b, &groups), EFI_SUCCESS);
  // Nobody called Start or Initialize in this test: configuring the children brought the card up.
  EXPECT_EQ(snp->Mode->State, EfiSimpleNetworkInitialized);
  EFI_MAC_ADDRESS group{};
  std::memcpy(group.Addr, kGroup.data(), 6);
  EXPECT_EQ(a->Groups(a, TRUE, &group), EFI_INVALID_PARAMETER);  // not a multicast child
  ASSERT_EQ(b->Groups(b, TRUE, &group), EFI_SUCCESS);
  EXPECT_EQ(b->Groups(b, TRUE, &group), EFI_ALREADY_STARTED);
  EXPECT_EQ(snp->Mode->MCastFilterCount, 1u);

  ASSERT_EQ(a->Receive(a, &ta), EFI_SUCCESS);
  // A token that is still posted cannot be posted again.
  EXPECT_EQ(a->Receive(a, &ta), EFI_ACCESS_DENIED);
  ASSERT_EQ(b->Receive(b, &tb), EFI_SUCCESS);
  wire.Inject(EthernetFrame(kBroadcast, kPeer, 0x0800, {9}));  // nobody's
  wire.Inject(EthernetFrame(kGroup, kPeer, 0x0800, {7}));      // b's
  wire.Inject(EthernetFrame(kBroadcast, kPeer, 0x0806, {6}));  // a's
  // One poll, made on a, completes b's token as well, since both children share the card. The
  // order of injection does not matter to who gets what.
  EXPECT_EQ(a->Poll(a), EFI_SUCCESS);
  ASSERT_EQ(ta.Status, EFI_SUCCESS);
  ASSERT_EQ(tb.Status, EFI_SUCCESS);
  EXPECT_EQ(ta.Packet.RxData->ProtocolType, 0x0806);
  EXPECT_TRUE(ta.Packet.RxData->BroadcastFlag);
  EXPECT_EQ(static_cast<uint8_t*>(tb.Packet.RxData->PacketData)[0], 7);
  EXPECT_TRUE(tb.Packet.RxData->MulticastFlag);
  // The length counts payload only; the 14-byte header is left out.
  EXPECT_EQ(tb.Packet.RxData->DataLength, 1u);
  // Signalling the recycle event gives the frame back. The counter reaches 2, not 3, because the
  // frame nobody matched was never handed out.
  bs->SignalEvent(ta.Packet.RxData->RecycleEvent);
  bs->SignalEvent(tb.Packet.RxData->RecycleEvent);
  EXPECT_EQ(service->Counters().framesRecycled, 2u);

  // A posted token is cancelled by Cancel, by Configure(NULL) and by DestroyChild alike.
  ASSERT_EQ(a->Receive(a, &ta), EFI_SUCCESS);
  EXPECT_EQ(a->Cancel(a, &ta), EFI_SUCCESS);
  EXPECT_EQ(ta.Status, EFI_ABORTED);
  EXPECT_EQ(a->Cancel(a, &ta), EFI_NOT_FOUND);
  ASSERT_EQ(b->Receive(b, &tb), EFI_SUCCESS);
  ASSERT_EQ(binding->DestroyChild(binding, hb), EFI_SUCCESS);
  EXPECT_EQ(tb.Status, EFI_ABORTED);
  // Destroying b also takes its group out of the card's filter list, and its pending token is
  // aborted rather than left waiting.
  EXPECT_EQ(snp->Mode->MCastFilterCount, 0u);
  ASSERT_EQ(binding->DestroyChild(binding, ha), EFI_SUCCESS);
  EXPECT_EQ(binding->DestroyChild(binding, ha), EFI_UNSUPPORTED);
  bs->CloseEvent(ta.Event);
  bs->CloseEvent(tb.Event);
}

TEST_F(ManagedNetworkBench, AChildADriverHoldsOpenIsNotDestroyed) {
  EFI_HANDLE h;
  EFI_MANAGED_NETWORK_PROTOCOL* m = NewUnicastChild(&h);
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN t{NewEvent(), EFI_NOT_READY, {}};
  ASSERT_EQ(m->Receive(m, &t), EFI_SUCCESS);
  static const EFI_GUID kAgent = {0x5a1c0e2d, 0x7b33, 0x4f0e, {0x9a, 0x61, 0x2c, 0x4d, 0x08, 0x17, 0xe3, 0x55}};
  static int agentTag;
  // Opening by driver needs an agent handle, so a dummy protocol is installed to get one.
  EFI_HANDLE agent = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&agent, &kAgent, EFI_NATIVE_INTERFACE, &agentTag), EFI_SUCCESS);
  VOID* held = nullptr;
  ASSERT_EQ(bs->OpenProtocol(h, &EFI_MANAGED_NETWORK_PROTOCOL_GUID, &held, agent, h, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);

  // The refusal must come before any teardown: the checks below find the child counted, its token
  // posted and its configuration intact.
  EXPECT_EQ(binding->DestroyChild(binding, h), EFI_ACCESS_DENIED);
  EXPECT_EQ(service->LiveChildren(), 1u);
  EXPECT_EQ(t.Status, EFI_NOT_READY);  // its token is still posted
  EXPECT_EQ(m->GetModeData(m, nullptr, nullptr), EFI_SUCCESS);

  // The same agent and controller as in the open, or the child would stay held.
  ASSERT_EQ(bs->CloseProtocol(h, &EFI_MANAGED_NETWORK_PROTOCOL_GUID, agent, h), EFI_SUCCESS);
  ASSERT_EQ(binding->DestroyChild(binding, h), EFI_SUCCESS);
  EXPECT_EQ(t.Status, EFI_ABORTED);
  EXPECT_EQ(service->LiveChildren(), 0u);
  bs->UninstallProtocolInterface(agent, &kAgent, &agentTag);
  bs->CloseEvent(t.Event);
}

TEST_F(ManagedNetworkBench, TransmitChecksItsDataAndBuildsTheHeader) {
  EFI_HANDLE h;
  EFI_MANAGED_NETWORK_PROTOCOL* m = NewUnicastChild(&h);
  uint8_t one[3] = {1, 2, 3}, two[2] = {4, 5};
  EFI_MAC_ADDRESS to{};
  std::memcpy(to.Addr, kPeer.data(), 6);
  // The transmit data ends in a table of one fragment; the second entry follows it directly in
  // memory and is reached through the fragment count of 2.
  struct {
    EFI_MANAGED_NETWORK_TRANSMIT_DATA data;
    EFI_MANAGED_NETWORK_FRAGMENT_DATA more;
  } tx{{&to, nullptr, 0x0800, 5, 0, 2, {{3, one}}}, {2, two}};
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN token{NewEvent(), EFI_NOT_READY, {}};
  token.Packet.TxData = &tx.data;
  const struct {
    const char* what;
    UINT32 dataLength;
    EFI_MAC_ADDRESS* to;
    UINT16 headerLength;
    EFI_STATUS status;
  } cases[] = {
      {"lengths disagree", 6, &to, 0, EFI_INVALID_PARAMETER},
      {"no destination", 5, nullptr, 0, EFI_INVALID_PARAMETER},
      {"odd header length", 3, &to, 2, EFI_INVALID_PARAMETER},
      {"good", 5, &to, 0, EFI_SUCCESS},
  };
  // The rows reuse one token and one descriptor, with the good row last, so the status read
  // afterwards is that row's.
  for (const auto& k : cases) {
    tx.data.DataLength = k.dataLength;
    tx.data.DestinationAddress = k.to;
    tx.data.HeaderLength = k.headerLength;
    EXPECT_EQ(m->Transmit(m, &token), k.status) << k.what;
  }
  EXPECT_EQ(token.Status, EFI_SUCCESS);
  Frame sent;
  ASSERT_TRUE(wire.TakeSent(&sent));
  // 14 + 5 bytes, with both fragments joined in order. The source was null, so the card's own
  // address is filled in.
  EXPECT_EQ(Frame(sent.begin(), sent.begin() + 19), EthernetFrame(kPeer, kUs, 0x0800, {1, 2, 3, 4, 5}));
  // A second frame would mean that one of the refused rows had been sent.
  EXPECT_FALSE(wire.TakeSent(&sent));
  bs->CloseEvent(token.Event);
}

TEST(TapWire, TheKernelAnswersArp) {
  std::string why;
  std::unique_ptr<TapWire> tap = TapWire::Open(&why);
  if (!tap) GTEST_SKIP() << "no TAP device: " << why;
  std::vector<uint8_t> arp = {0, 1, 8, 0, 6, 4, 0, 1};
  arp.insert(arp.end(), kUs.begin(), kUs.end());
  // Sender address, an empty target hardware address, then the target asked about: 8 + 6 + 14 = 28
  // bytes of ARP.
  arp.insert(arp.end(), {10, 77, 0, 2, 0, 0, 0, 0, 0, 0, 10, 77, 0, 1});
  tap->Send(EthernetFrame(kBroadcast, kUs, 0x0806, arp));
  Frame reply;
  bool got = false;
  // Waits up to about a second, 200 turns of 5 ms, and passes over other frames the kernel may
  // send on the interface.
  for (int i = 0; i < 200 && !got; ++i) {
    // 42 is the 14-byte header plus 28 bytes of ARP. The two pointers below are read only when got
    // holds, so a short or empty reply is not looked into.
    got = tap->Poll(&reply) && reply.size() >= 42;
    formats::ByteView frame(reply.data(), reply.size());
    auto* eth = formats::WireAt<formats::EthernetHeader>(frame, 0);
    auto* answer = formats::WireAt<formats::ArpPacket>(frame, sizeof(formats::EthernetHeader));
    got = got && eth->Type() == formats::kEtherTypeArp && answer->Operation.Get() == formats::kArpReply;
    if (!got) usleep(5000);
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(Frame(reply.begin(), reply.begin() + 6), Frame(kUs.begin(), kUs.end()));
}

}  // namespace
}  // namespace emu::net
