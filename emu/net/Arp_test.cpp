// The bench's ARP and RNG: resolution with retries and cancel, answers on the wire, child
// life cycle with a BY_DRIVER holder, and the random source.
#include "emu/net/Arp.h"

#include <gtest/gtest.h>

#include <cstring>

#include "emu/core/testing/MachineTest.h"
#include "emu/net/Rng.h"
#include "support/formats/Wire.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Protocol/Rng.h"

namespace emu::net {
namespace {

constexpr Mac kUs{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
constexpr Mac kPeer{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr uint8_t kOurIp[4] = {10, 77, 0, 2}, kPeerIp[4] = {10, 77, 0, 1}, kOtherIp[4] = {10, 77, 0, 9};

// Gives the bare 28-byte ARP message without its Ethernet header; callers that put it on the wire
// wrap it with EthernetFrame. The protocol type 0x0800 with 4-byte addresses means IPv4.
std::vector<uint8_t> ArpBytes(uint16_t op, const Mac& sm, const uint8_t* sip, const Mac& tm, const uint8_t* tip) {
  formats::ArpPacket p{};
  p.HardwareType.Set(1);
  p.ProtocolType.Set(0x0800);
  p.HardwareLength = 6;
  p.ProtocolLength = 4;
  p.Operation.Set(op);
  std::memcpy(p.SenderHardware, sm.data(), 6);
  std::memcpy(p.SenderProtocol, sip, 4);
  std::memcpy(p.TargetHardware, tm.data(), 6);
  std::memcpy(p.TargetProtocol, tip, 4);
  const auto* b = reinterpret_cast<const uint8_t*>(&p);
  return std::vector<uint8_t>(b, b + sizeof p);
}

// Stacks the managed network service and the ARP service on the handle of one NIC, whose far end
// is an in-memory wire the tests feed and drain. Tests reach ARP through its service binding
// protocol, as a driver would.
class ArpBench : public emu::testing::MachineTest {
 protected:
  // The order matters: the base class brings up the machine first, and both services are built on
  // the handle the NIC provides.
  void SetUp() override {
    MachineTest::SetUp();
    nic = std::make_unique<Nic>(NicConfig{}, &wire);
    mnp = std::make_unique<ManagedNetworkService>(nic->Handle(), nic->Snp());
    arp = std::make_unique<ArpService>(nic->Handle());
    VOID* p = nullptr;
    ASSERT_EQ(bs->HandleProtocol(nic->Handle(), &EFI_ARP_SERVICE_BINDING_PROTOCOL_GUID, &p), EFI_SUCCESS);
    binding = static_cast<EFI_SERVICE_BINDING_PROTOCOL*>(p);
  }
  // Takes the stack down from the top, while the machine and the NIC handle below are still there.
  void TearDown() override {
    arp.reset();
    mnp.reset();
    nic.reset();
    MachineTest::TearDown();
  }
  // With a null station the child stays unconfigured, for tests that pass their own configuration
  // or need none.
  EFI_ARP_PROTOCOL* NewChild(EFI_HANDLE* h, const uint8_t* station) {
    *h = nullptr;
    EXPECT_EQ(binding->CreateChild(binding, h), EFI_SUCCESS);
    VOID* p = nullptr;
    EXPECT_EQ(bs->HandleProtocol(*h, &EFI_ARP_PROTOCOL_GUID, &p), EFI_SUCCESS);
    auto* a = static_cast<EFI_ARP_PROTOCOL*>(p);
    if (station) {
      // The three trailing zeros are the entry timeout, retry count and retry timeout; zero leaves
      // each to the service's default.
      EFI_ARP_CONFIG_DATA c{0x0800, 4, const_cast<uint8_t*>(station), 0, 0, 0};
      EXPECT_EQ(a->Configure(a, &c), EFI_SUCCESS);
    }
    return a;
  }
  // A plain event without a notification function, whose state can only be polled.
  EFI_EVENT NewEvent() {
    EFI_EVENT e = nullptr;
    EXPECT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &e), EFI_SUCCESS);
    return e;
  }
  // CheckEvent clears the event it finds signalled, so a second call gives false until the event
  // is signalled again. The tests rely on this to reuse one event.
  bool Signalled(EFI_EVENT e) { return bs->CheckEvent(e) == EFI_SUCCESS; }
  // The ARP messages the NIC sent since the last call.
  std::vector<ArpMessage> Sent() {
    std::vector<ArpMessage> out;
    Frame f;
    // Draining the wire drops frames that are not ARP. Bytes 12 and 13 hold the EtherType, and the
    // message begins after the 14-byte Ethernet header.
    while (wire.TakeSent(&f)) {
      ArpMessage m;
      if (f.size() > 14 && f[12] == 0x08 && f[13] == 0x06 && ReadArpMessage(f.data() + 14, f.size() - 14, &m))
        out.push_back(m);
    }
    return out;
  }
  // Lets emulated time pass so that injected frames and timers are handled; the default is 20 ms.
  void Settle(uint64_t ns = 20000000) { AdvanceTime(ns); }

  MemoryWire wire;
  std::unique_ptr<Nic> nic;
  std::unique_ptr<ManagedNetworkService> mnp;
  std::unique_ptr<ArpService> arp;
  EFI_SERVICE_BINDING_PROTOCOL* binding = nullptr;
};

TEST(ArpReader, TakesOnlyEthernetIpv4RequestsAndReplies) {
  const uint8_t ip[4] = {1, 2, 3, 4};
  auto good = ArpBytes(1, kPeer, ip, Mac{}, ip);
  ArpMessage m;
  ASSERT_TRUE(ReadArpMessage(good.data(), good.size(), &m));
  EXPECT_EQ(m.senderIp, 0x01020304u);
  EXPECT_EQ(m.senderMac, kPeer);
  // Ethernet pads short payloads to 46 bytes, so bytes after the 28 of the message must be
  // accepted.
  auto padded = good;
  padded.resize(46);
  EXPECT_TRUE(ReadArpMessage(padded.data(), padded.size(), &m));
  EXPECT_FALSE(ReadArpMessage(good.data(), 27, &m));
  // Each entry spoils one byte of a good message: the hardware type, the protocol type (0x0800
  // becomes 0x8600), the two address lengths, then operations 3 and 0, just outside the valid 1
  // and 2.
  const struct {
    size_t at;
    uint8_t value;
  } spoilt[] = {{1, 6}, {2, 0x86}, {4, 8}, {5, 16}, {7, 3}, {7, 0}};
  for (const auto& s : spoilt) {
    auto bad = good;
    bad[s.at] = s.value;
    EXPECT_FALSE(ReadArpMessage(bad.data(), bad.size(), &m)) << s.at;
  }
}

TEST_F(ArpBench, RequestResolvesOnceAndCachesAndAnswersForItsStation) {
  EFI_HANDLE h;
  EFI_ARP_PROTOCOL* a = NewChild(&h, kOurIp);
  uint8_t mac[6] = {};
  EFI_EVENT e1 = NewEvent(), e2 = NewEvent();
  uint8_t mac2[6] = {};
  // A request without an event still starts the resolution; the two after it join the one already
  // pending.
  EXPECT_EQ(a->Request(a, const_cast<uint8_t*>(kPeerIp), nullptr, mac), EFI_NOT_READY);
  EXPECT_EQ(a->Request(a, const_cast<uint8_t*>(kPeerIp), e1, mac), EFI_NOT_READY);
  EXPECT_EQ(a->Request(a, const_cast<uint8_t*>(kPeerIp), e2, mac2), EFI_NOT_READY);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);  // one request for all three
  EXPECT_EQ(sent[0].operation, 1);
  EXPECT_EQ(sent[0].senderIp, 0x0A4D0002u);
  EXPECT_EQ(sent[0].targetIp, 0x0A4D0001u);
  EXPECT_EQ(sent[0].senderMac, kUs);

  wire.Inject(EthernetFrame(kUs, kPeer, 0x0806, ArpBytes(2, kPeer, kPeerIp, kUs, kOurIp)));
  Settle();
  EXPECT_TRUE(Signalled(e1));
  EXPECT_TRUE(Signalled(e2));
  EXPECT_EQ(std::memcmp(mac, kPeer.data(), 6), 0);
  EXPECT_EQ(std::memcmp(mac2, kPeer.data(), 6), 0);
  // Cleared so that the comparison below proves the cached answer was written and is not left over
  // from the first one.
  std::memset(mac, 0, 6);
  EXPECT_EQ(a->Request(a, const_cast<uint8_t*>(kPeerIp), e1, mac), EFI_SUCCESS);
  EXPECT_FALSE(Signalled(e1));  // answered from the cache: no event
  EXPECT_EQ(std::memcmp(mac, kPeer.data(), 6), 0);
  EXPECT_EQ(arp->PendingResolutions(), 0u);

  // Asked for our address: a reply to the asker; asked for another: silence.
  wire.Inject(EthernetFrame(kBroadcast, kPeer, 0x0806, ArpBytes(1, kPeer, kPeerIp, Mac{}, kOurIp)));
  wire.Inject(EthernetFrame(kBroadcast, kPeer, 0x0806, ArpBytes(1, kPeer, kPeerIp, Mac{}, kOtherIp)));
  Settle();
  sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].operation, 2);
  EXPECT_EQ(sent[0].targetMac, kPeer);
  EXPECT_EQ(sent[0].senderIp, 0x0A4D0002u);
  EXPECT_EQ(arp->Counters().repliesSent, 1u);
  bs->CloseEvent(e1);
  bs->CloseEvent(e2);
}

TEST_F(ArpBench, AnUnansweredRequestIsRetriedThenFailsWithAZeroMac) {
  EFI_HANDLE h;
  EFI_ARP_PROTOCOL* a = NewChild(&h, nullptr);
  // The retry timeout counts in units of 100 ns, so 5000000 is 0.5 s.
  EFI_ARP_CONFIG_DATA c{0x0800, 4, const_cast<uint8_t*>(kOurIp), 0, 2, 5000000};  // 2 retries, 0.5 s apart
  ASSERT_EQ(a->Configure(a, &c), EFI_SUCCESS);
  // Filled with ones, so the zeros found at the end must have been written by the failure.
  uint8_t mac[6] = {1, 1, 1, 1, 1, 1};
  EFI_EVENT e = NewEvent();
  ASSERT_EQ(a->Request(a, const_cast<uint8_t*>(kPeerIp), e, mac), EFI_NOT_READY);
  // At 0.9 s the first request and the retry at 0.5 s have gone out. The second retry falls in the
  // next 2 s, as does the failure.
  Settle(900000000);
  EXPECT_FALSE(Signalled(e));
  EXPECT_EQ(Sent().size(), 2u);
  Settle(2000000000);
  EXPECT_TRUE(Signalled(e));
  EXPECT_EQ(Sent().size(), 1u);  // three in all
  const uint8_t zero[6] = {};
  EXPECT_EQ(std::memcmp(mac, zero, 6), 0);
  EXPECT_EQ(arp->PendingResolutions(), 0u);
  bs->CloseEvent(e);
}

TEST_F(ArpBench, CancelSignalsTheWaitersAndConfigureNullResets) {
  EFI_HANDLE h;
  EFI_ARP_PROTOCOL* a = NewChild(&h, kOurIp);
  uint8_t mac[6] = {};
  EFI_EVENT e = NewEvent();
  // An address without its event does not name a request, which is a bad argument; a full pair
  // that matches nothing pending is merely not found.
  EXPECT_EQ(a->Cancel(a, const_cast<uint8_t*>(kPeerIp), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(a->Cancel(a, const_cast<uint8_t*>(kPeerIp), e), EFI_NOT_FOUND);
  ASSERT_EQ(a->Request(a, const_cast<uint8_t*>(kPeerIp), e, mac), EFI_NOT_READY);
  EXPECT_EQ(a->Cancel(a, const_cast<uint8_t*>(kPeerIp), e), EFI_SUCCESS);
  EXPECT_TRUE(Signalled(e));
  EXPECT_EQ(arp->PendingResolutions(), 0u);

  const uint8_t other[4] = {10, 77, 0, 3};
  EFI_ARP_CONFIG_DATA moved{0x0800, 4, const_cast<uint8_t*>(other), 0, 0, 0};
  // A configured child keeps its station address until it is reset.
  EXPECT_EQ(a->Configure(a, &moved), EFI_ACCESS_DENIED);
  // This station differs from the configured one too, yet the zero address length is what gets
  // reported.
  EFI_ARP_CONFIG_DATA empty{0x0800, 0, const_cast<uint8_t*>(other), 0, 0, 0};
  EXPECT_EQ(a->Configure(a, &empty), EFI_INVALID_PARAMETER);
  ASSERT_EQ(a->Request(a, const_cast<uint8_t*>(kPeerIp), e, mac), EFI_NOT_READY);
  // The reset ends the pending request and signals its event, just as Cancel did.
  EXPECT_EQ(a->Configure(a, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Signalled(e));
  EXPECT_EQ(a->Request(a, const_cast<uint8_t*>(kPeerIp), e, mac), EFI_NOT_STARTED);
  EXPECT_EQ(a->Configure(a, &moved), EFI_SUCCESS);  // a reset child takes a new address
  bs->CloseEvent(e);
}

// A driver holding an ARP child BY_DRIVER, as an upper protocol driver does.
struct Holder {
  // Stop casts This back to the Holder, which holds only while the protocol is the first member.
  EFI_DRIVER_BINDING_PROTOCOL binding;  // first
  EFI_HANDLE child = nullptr;
  int stops = 0;
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*) {
    return EFI_UNSUPPORTED;
  }
  // Closes with the same agent and controller handles the test opened with; any other pair would
  // leave the BY_DRIVER open in place and block the removal of the child.
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE c, UINTN, EFI_HANDLE*) {
    auto* h = reinterpret_cast<Holder*>(This);
    ++h->stops;
    return BootServices()->CloseProtocol(c, &EFI_ARP_PROTOCOL_GUID, This->DriverBindingHandle, c);
  }
};

TEST_F(ArpBench, DestroyChildStopsItsHolderAndFreesItsManagedNetworkChild) {
  EFI_HANDLE h;
  NewChild(&h, kOurIp);
  EXPECT_EQ(mnp->LiveChildren(), 1u);
  // The two handles stay null until the install below creates the agent handle.
  Holder holder{{Holder::Supported, Holder::Start, Holder::Stop, 0x10, nullptr, nullptr}};
  EFI_HANDLE agent = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&agent, &EFI_DRIVER_BINDING_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &holder.binding),
            EFI_SUCCESS);
  // Stop reads DriverBindingHandle to close the protocol, so it must be set before the child is
  // destroyed.
  holder.binding.ImageHandle = holder.binding.DriverBindingHandle = agent;
  VOID* p = nullptr;
  ASSERT_EQ(bs->OpenProtocol(h, &EFI_ARP_PROTOCOL_GUID, &p, agent, h, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);
  EXPECT_EQ(binding->DestroyChild(binding, h), EFI_SUCCESS);
  EXPECT_EQ(holder.stops, 1);
  EXPECT_EQ(arp->LiveChildren(), 0u);
  EXPECT_EQ(mnp->LiveChildren(), 0u);
  // The handle no longer carries the ARP protocol, so a second destroy is refused.
  EXPECT_EQ(binding->DestroyChild(binding, h), EFI_UNSUPPORTED);
  // The holder lives on this stack frame, so its protocol must leave the database before the test
  // returns.
  bs->UninstallProtocolInterface(agent, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &holder.binding);
}

TEST_F(ArpBench, RngGivesSeededSequencesAndChecksItsArguments) {
  // Each draw builds its own service, so equal seeds must give equal bytes from the start of the
  // sequence.
  auto draw = [&](uint64_t seed) {
    RngService rng(seed);
    EFI_RNG_PROTOCOL* r = nullptr;
    EXPECT_EQ(bs->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID**>(&r)), EFI_SUCCESS);
    std::vector<uint8_t> v(13);
    EXPECT_EQ(r->GetRNG(r, nullptr, v.size(), v.data()), EFI_SUCCESS);
    EFI_GUID raw = EFI_RNG_ALGORITHM_RAW, other = emu::testing::TestGuid(1);
    // Overwrites bytes 9 to 12, so the returned 13 bytes cover two successive draws: nine from the
    // first and four from the second.
    EXPECT_EQ(r->GetRNG(r, &raw, 4, v.data() + 9), EFI_SUCCESS);
    EXPECT_EQ(r->GetRNG(r, &other, 4, v.data()), EFI_UNSUPPORTED);
    EXPECT_EQ(r->GetRNG(r, nullptr, 0, v.data()), EFI_INVALID_PARAMETER);
    UINTN size = 0;
    // A zero size asks for the space needed, here one GUID for the single algorithm on offer.
    EXPECT_EQ(r->GetInfo(r, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, sizeof(EFI_GUID));
    EFI_GUID got{};
    EXPECT_EQ(r->GetInfo(r, &size, &got), EFI_SUCCESS);
    EXPECT_EQ(std::memcmp(&got, &raw, sizeof got), 0);
    return v;
  };
  EXPECT_EQ(draw(7), draw(7));
  EXPECT_NE(draw(7), draw(8));
  EXPECT_NE(draw(0), draw(0));  // the host's source
}

}  // namespace
}  // namespace emu::net
