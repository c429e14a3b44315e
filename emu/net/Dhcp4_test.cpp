// The bench's DHCP4 client on the in-memory wire: the exchange with an offer passed over by
// the callback, the lease in the mode data and through Parse, and the retries running out.
#include "emu/net/Dhcp4.h"

#include <gtest/gtest.h>

#include <cstring>

#include "emu/core/testing/MachineTest.h"
#include "support/formats/Wire.h"

namespace emu::net {
namespace {

// Drives the DHCP4 client from the server's side of an in-memory wire. The fixture creates one
// child and its protocol. A test starts the exchange, reads the client's messages back with
// TakeSent, and injects hand-built answers that must carry the xid it read, then advances emulated
// time so they are handled. The outcome is checked through the completion event and the mode data.
// The offer callback reports to the test through a global counter.
constexpr Mac kUs{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
constexpr Mac kServer{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

// What TakeSent read from one client message. A field whose option was absent stays zero, so a
// type of 0 means that the message had no option 53.
struct Sent {
  uint8_t type = 0;
  uint16_t flags = 0, dstPort = 0;
  uint32_t xid = 0, requested = 0, server = 0;
  std::vector<uint8_t> asked;  // option 55
};

// A DHCP message from the server at `server` to us (yiaddr `offered`) with extra options.
Frame Reply(uint32_t xid, uint8_t type, const uint8_t* offered, const uint8_t* server, std::vector<uint8_t> extra) {
  // The fixed BOOTP part is 236 bytes, with the op at 0, the xid at 4, yiaddr at 16 and the
  // client's MAC at 28. The options begin at 240, after the four cookie bytes.
  std::vector<uint8_t> m(236, 0);
  m[0] = 2;
  m[1] = 1;
  m[2] = 6;
  formats::PutBe32(&m[4], xid);
  std::memcpy(&m[16], offered, 4);
  std::memcpy(&m[28], kUs.data(), 6);
  m.insert(m.end(), {0x63, 0x82, 0x53, 0x63, 53, 1, type, 54, 4, server[0], server[1], server[2], server[3]});
  m.insert(m.end(), extra.begin(), extra.end());
  m.push_back(255);
  std::vector<uint8_t> p(28, 0);
  p[0] = 0x45;
  // The lengths follow from the finished message, so the end option must already be in place.
  // Without extra options m is 236 + 4 + 3 + 6 + 1 = 250 bytes, which gives a UDP length of 258
  // and an IP length of 278.
  formats::PutBe16(&p[2], uint16_t(28 + m.size()));
  p[8] = 64;
  p[9] = 17;
  std::memcpy(&p[12], server, 4);
  std::memset(&p[16], 0xFF, 4);
  formats::PutBe16(&p[20], 67);
  formats::PutBe16(&p[22], 68);
  formats::PutBe16(&p[24], uint16_t(8 + m.size()));
  p.insert(p.end(), m.begin(), m.end());
  return EthernetFrame(kBroadcast, kServer, 0x0800, p);
}

// Counts the offers the callback saw. It outlives a single test, so a test that reads it must
// reset it before Start.
int gOffers;
// Passes over offers without a root path (option 17), as a network-boot client would.
EFI_STATUS EFIAPI WantRootPath(EFI_DHCP4_PROTOCOL*, VOID*, EFI_DHCP4_STATE, EFI_DHCP4_EVENT event,
                               EFI_DHCP4_PACKET* packet, EFI_DHCP4_PACKET**) {
  // Success lets the exchange go on, so events other than a received offer pass without being
  // counted.
  if (event != Dhcp4RcvdOffer) return EFI_SUCCESS;
  ++gOffers;
  std::vector<DhcpOption> opts;
  // Length counts from the start of the DHCP header, so the 236 fixed bytes and the 4 cookie bytes
  // come off to leave the size of the option area.
  ReadDhcpOptions(packet->Dhcp4.Option, packet->Length - 240, &opts);
  for (const DhcpOption& o : opts)
    if (o.code == 17) return EFI_SUCCESS;
  return EFI_NOT_READY;
}

// A NIC on the wire, MNP on the NIC, DHCP4 on the same handle, and one unconfigured DHCP4 child
// ready for the test.
class Dhcp4Bench : public emu::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    nic = std::make_unique<Nic>(NicConfig{}, &wire);
    mnp = std::make_unique<ManagedNetworkService>(nic->Handle(), nic->Snp());
    dhcp = std::make_unique<Dhcp4Service>(nic->Handle());
    VOID* p = nullptr;
    ASSERT_EQ(bs->HandleProtocol(nic->Handle(), &EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID, &p), EFI_SUCCESS);
    auto* sb = static_cast<EFI_SERVICE_BINDING_PROTOCOL*>(p);
    ASSERT_EQ(sb->CreateChild(sb, &child), EFI_SUCCESS);
    ASSERT_EQ(bs->HandleProtocol(child, &EFI_DHCP4_PROTOCOL_GUID, &p), EFI_SUCCESS);
    d = static_cast<EFI_DHCP4_PROTOCOL*>(p);
  }
  void TearDown() override {
    // Reverse order of construction: the DHCP children use MNP children, and MNP uses the NIC. All
    // three must be gone before the base class takes the machine down.
    dhcp.reset();
    mnp.reset();
    nic.reset();
    MachineTest::TearDown();
  }
  // Empties the wire's queue of sent frames, so a second call returns just what was sent since the
  // first.
  std::vector<Sent> TakeSent() {
    std::vector<Sent> out;
    Frame f;
    while (wire.TakeSent(&f)) {
      // Skips frames that are not IPv4 or are too short for Ethernet (14), IP and UDP (28) and the
      // DHCP header with its cookie (240). The offsets below assume an IP header of 20 bytes
      // without options.
      if (f.size() < 14 + 28 + 240 || f[12] != 0x08 || f[13] != 0) continue;
      const uint8_t* m = f.data() + 14 + 28;
      Sent s;
      s.dstPort = formats::GetBe16(f.data() + 14 + 22);
      s.xid = formats::GetBe32(m + 4);
      s.flags = formats::GetBe16(m + 10);
      std::vector<DhcpOption> opts;
      EXPECT_TRUE(ReadDhcpOptions(m + 240, f.size() - 14 - 28 - 240, &opts));
      for (const DhcpOption& o : opts) {
        // An option's position is that of its code byte, so the value starts two bytes later,
        // after the length.
        const uint8_t* v = m + 240 + o.at + 2;
        if (o.code == 53) s.type = v[0];
        if (o.code == 50) s.requested = formats::GetBe32(v);
        if (o.code == 54) s.server = formats::GetBe32(v);
        if (o.code == 55) s.asked.assign(v, v + o.length);
      }
      out.push_back(s);
    }
    return out;
  }

  // Declared before the NIC, which keeps a pointer to it, so that the wire is destroyed after it.
  MemoryWire wire;
  std::unique_ptr<Nic> nic;
  std::unique_ptr<ManagedNetworkService> mnp;
  std::unique_ptr<Dhcp4Service> dhcp;
  EFI_HANDLE child = nullptr;
  EFI_DHCP4_PROTOCOL* d = nullptr;
};

TEST_F(Dhcp4Bench, AnOfferThePolicyPassesOverIsSkippedAndTheNextIsLeased) {
  uint8_t ask[] = {55, 3, 1, 3, 6};
  EFI_DHCP4_PACKET_OPTION* list[] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION*>(ask)};
  EFI_DHCP4_CONFIG_DATA c{};
  c.Dhcp4Callback = WantRootPath;
  c.OptionCount = 1;
  c.OptionList = list;
  // Start on an unconfigured child must fail at once, even without an event.
  EXPECT_EQ(d->Start(d, nullptr), EFI_NOT_STARTED);
  ASSERT_EQ(d->Configure(d, &c), EFI_SUCCESS);
  EFI_EVENT done = nullptr;
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &done), EFI_SUCCESS);
  gOffers = 0;
  ASSERT_EQ(d->Start(d, done), EFI_SUCCESS);
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, 1);
  EXPECT_EQ(sent[0].flags, 0x8000) << "the broadcast flag";
  EXPECT_EQ(sent[0].dstPort, 67);
  EXPECT_EQ(sent[0].asked, std::vector<uint8_t>({1, 3, 6}));
  const uint8_t a1[] = {10, 77, 0, 51}, s1[] = {10, 77, 0, 1}, a2[] = {10, 77, 0, 52}, s2[] = {10, 77, 0, 9};
  wire.Inject(Reply(sent[0].xid, 2, a1, s1, {}));
  wire.Inject(Reply(sent[0].xid, 2, a2, s2, {17, 3, 'r', 'o', 'o'}));
  emu::AdvanceTime(50000000);
  EXPECT_EQ(gOffers, 2);
  sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, 3);
  EXPECT_EQ(sent[0].requested, 0x0A4D0034u);
  EXPECT_EQ(sent[0].server, 0x0A4D0009u);
  // The REQUEST is out but not yet acknowledged, so the event must still be unsignalled.
  EXPECT_EQ(bs->CheckEvent(done), EFI_NOT_READY);
  wire.Inject(Reply(sent[0].xid, 5, a2, s2, {1, 4, 255, 255, 255, 0, 3, 4, 10, 77, 0, 1, 6, 4, 10, 77, 0, 53}));
  emu::AdvanceTime(50000000);
  EXPECT_EQ(bs->CheckEvent(done), EFI_SUCCESS);
  EFI_DHCP4_MODE_DATA mode{};
  ASSERT_EQ(d->GetModeData(d, &mode), EFI_SUCCESS);
  EXPECT_EQ(mode.State, Dhcp4Bound);
  EXPECT_EQ(std::memcmp(mode.ClientAddress.Addr, a2, 4), 0);
  EXPECT_EQ(mode.SubnetMask.Addr[2], 255);
  EXPECT_EQ(mode.RouterAddress.Addr[3], 1);
  ASSERT_NE(mode.ReplyPacket, nullptr);
  UINT32 count = 0;
  // The first Parse has no list and just reports the count, which sizes the vector for the second.
  // The end option is not counted.
  ASSERT_EQ(d->Parse(d, mode.ReplyPacket, &count, nullptr), EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(count, 5u);  // 53, 54, 1, 3, 6
  std::vector<EFI_DHCP4_PACKET_OPTION*> opts(count);
  ASSERT_EQ(d->Parse(d, mode.ReplyPacket, &count, opts.data()), EFI_SUCCESS);
  EXPECT_EQ(opts[4]->OpCode, 6);
  EXPECT_EQ(opts[4]->Data[3], 53);
  EXPECT_EQ(d->Stop(d), EFI_SUCCESS);
  EXPECT_EQ(d->Configure(d, nullptr), EFI_SUCCESS);
  bs->CloseEvent(done);
}

TEST_F(Dhcp4Bench, WithoutAnAnswerTheTriesRunOutAndTheEventTellsSo) {
  // One timeout in seconds for each DISCOVER try, so two tries need two entries. The time advanced
  // below outlasts both.
  UINT32 timeouts[] = {1, 1};
  EFI_DHCP4_CONFIG_DATA c{};
  c.DiscoverTryCount = 2;
  c.DiscoverTimeout = timeouts;
  ASSERT_EQ(d->Configure(d, &c), EFI_SUCCESS);
  EFI_EVENT done = nullptr;
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &done), EFI_SUCCESS);
  ASSERT_EQ(d->Start(d, done), EFI_SUCCESS);
  emu::AdvanceTime(2500000000ull);
  EXPECT_EQ(TakeSent().size(), 2u);
  // The event is signalled on failure too, so success has to be read from the mode data.
  EXPECT_EQ(bs->CheckEvent(done), EFI_SUCCESS);
  EFI_DHCP4_MODE_DATA mode{};
  ASSERT_EQ(d->GetModeData(d, &mode), EFI_SUCCESS);
  EXPECT_NE(mode.State, Dhcp4Bound);
  EXPECT_EQ(mode.ReplyPacket, nullptr);
  bs->CloseEvent(done);
}

}  // namespace
}  // namespace emu::net
