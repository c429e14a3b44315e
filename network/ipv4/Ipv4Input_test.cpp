// The stack's input on the in-memory wire, with frames made by scapy: the checks and drops,
// casts against the children's flags, reassembly and its hostile shapes, ICMP (echo, errors,
// redirects), IGMP, the timer in virtual time, and the IPsec hook through a stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "emu/core/testing/MachineTest.h"
#include "emu/net/Arp.h"
#include "emu/net/IpSec.h"
#include "emu/net/Net.h"
#include "emu/net/Rng.h"
#include "emu/net/Scapy.h"
#include "network/ipv4/Ipv4Internal.h"
#include "support/formats/Wire.h"
#include "support/net/Checksum.h"
#include "uefi/Protocol/Ip4.h"

namespace {

using namespace emu::net;

constexpr Mac kUs{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
constexpr Mac kPeer{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr uint8_t kOurIp[4] = {10, 77, 0, 2}, kPeerIp[4] = {10, 77, 0, 1};

// One completed receive, copied out so that it outlives the recycled buffers. The status is kept
// because an ICMP error arrives as a datagram with an error status.
struct Got {
  EFI_STATUS status;
  std::vector<uint8_t> data, header;
};

struct Sent {
  std::vector<uint8_t> header, payload;  // header with options, network order
  // Covers the header only; a test that cares about the payload's ICMP or IGMP sum checks it
  // itself.
  bool checksumOk;
  uint8_t Protocol() const { return header[9]; }
  // Bytes 16 to 19 are the destination, high byte first: 10, 77, 0, 1 gives 0x0A4D0001.
  uint32_t Dst() const { return uint32_t(header[16]) << 24 | header[17] << 16 | header[18] << 8 | header[19]; }
};

// The base configuration for the children. Value initialisation leaves the accept flags and both
// timeouts at zero, so a test switches on just what it is about.
EFI_IP4_CONFIG_DATA Udp() {
  EFI_IP4_CONFIG_DATA c{};
  c.DefaultProtocol = 17;
  std::memcpy(c.StationAddress.Addr, kOurIp, 4);
  c.SubnetMask = EFI_IPv4_ADDRESS{{255, 255, 255, 0}};
  c.TimeToLive = 64;
  return c;
}

// Runs the built driver over an emulated NIC. A test makes children with Child, puts frames on the
// wire with Inject, reads what the children got with Drain and what the stack sent with SentIpv4.
// Time moves only when Settle is called, apart from the work the calls do at once.
class Ipv4InputTest : public emu::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    nic = std::make_unique<Nic>(NicConfig{}, &wire);
    mnp = std::make_unique<ManagedNetworkService>(nic->Handle(), nic->Snp());
    arp = std::make_unique<ArpService>(nic->Handle());
    dpc = std::make_unique<DeferredCallService>();
    // Strict mode counts list work done at too high a level; TearDown reads the count.
    dpc->SetStrict(true);
    rng = std::make_unique<RngService>(5);
    // The image handle is kept for unloading, and for asking how much pool the driver still holds.
    ASSERT_EQ(emu::LoadImageFromHostFile(FW_IMAGE_DIR "/Ipv4Stack.so", emu::BenchImageHandle(), &image), EFI_SUCCESS);
    ASSERT_EQ(bs->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
    // The MNP and ARP services above must already sit on the NIC when the driver is connected, and
    // the service binding can be looked up only after this.
    ASSERT_EQ(bs->ConnectController(nic->Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
    VOID* p = nullptr;
    ASSERT_EQ(bs->HandleProtocol(nic->Handle(), &EFI_IP4_SERVICE_BINDING_PROTOCOL_GUID, &p), EFI_SUCCESS);
    sb = static_cast<EFI_SERVICE_BINDING_PROTOCOL*>(p);
  }
  void TearDown() override {
    // Children go first, while the driver that made them is loaded and sb is valid. The image is
    // unloaded before the services it uses, and the deferred call service outlives the NIC and its
    // services.
    for (EFI_HANDLE h : children) sb->DestroyChild(sb, h);
    EXPECT_EQ(dpc->StrictViolations(), 0u) << "list work ran at TPL_NOTIFY";
    if (image) bs->UnloadImage(image);
    ipsec.reset();
    arp.reset();
    mnp.reset();
    nic.reset();
    dpc.reset();
    rng.reset();
    MachineTest::TearDown();
  }
  // Creates and configures a child in one step. The handle is remembered, so a test need not
  // destroy its children; TearDown does.
  EFI_IP4_PROTOCOL* Child(EFI_IP4_CONFIG_DATA c = Udp()) {
    EFI_HANDLE h = nullptr;
    EXPECT_EQ(sb->CreateChild(sb, &h), EFI_SUCCESS);
    children.push_back(h);
    VOID* p = nullptr;
    EXPECT_EQ(bs->HandleProtocol(h, &EFI_IP4_PROTOCOL_GUID, &p), EFI_SUCCESS);
    auto* ip = static_cast<EFI_IP4_PROTOCOL*>(p);
    EXPECT_EQ(ip->Configure(ip, &c), EFI_SUCCESS);
    return ip;
  }
  // The driver's private context, found from the public service binding. Tests read reassembly
  // totals, group records and timers in it that no protocol call reports.
  Ipv4ServiceContext* Service() { return ServiceFromBinding(sb); }
  EFI_EVENT NewEvent() {
    EFI_EVENT e = nullptr;
    EXPECT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &e), EFI_SUCCESS);
    return e;
  }
  // Virtual nanoseconds. The default of 30 ms lets queued work run and is short beside the stack's
  // one-second tick.
  void Settle(uint64_t ns = 30000000) { emu::AdvanceTime(ns); }
  // A few frames at a time, as a NIC's receive queue holds only so many.
  void Inject(const std::vector<Frame>& frames) {
    // Long sets use up virtual time: 8125 frames take 1015 pauses and the last one, 1016 times 30
    // ms or about 30.5 s. That stays well under the 120 s after which a partial datagram is
    // dropped.
    for (size_t i = 0; i < frames.size(); ++i) {
      wire.Inject(frames[i]);
      if (i % 8 == 7) Settle();
    }
    Settle();
  }
  // Every datagram the child holds, each recycled once read.
  std::vector<Got> Drain(EFI_IP4_PROTOCOL* ip) {
    std::vector<Got> out;
    for (;;) {
      // A fresh token for each pass. If a datagram is queued the receive completes during the
      // call, so the event tells at once whether there was one.
      EFI_IP4_COMPLETION_TOKEN t{NewEvent(), EFI_NOT_READY, {}};
      EXPECT_EQ(ip->Receive(ip, &t), EFI_SUCCESS);
      if (bs->CheckEvent(t.Event) != EFI_SUCCESS) {
        // Nothing was queued. The token is a local, so the posted receive must be withdrawn before
        // returning.
        ip->Cancel(ip, &t);
        bs->CloseEvent(t.Event);
        return out;
      }
      Got g{t.Status, {}, {}};
      EFI_IP4_RECEIVE_DATA* r = t.Packet.RxData;
      // Without receive data the entry still counts, with its status and empty vectors.
      if (r) {
        for (UINT32 i = 0; i < r->FragmentCount; ++i) {
          auto* b = static_cast<uint8_t*>(r->FragmentTable[i].FragmentBuffer);
          g.data.insert(g.data.end(), b, b + r->FragmentTable[i].FragmentLength);
        }
        if (r->Header) g.header.assign(reinterpret_cast<uint8_t*>(r->Header), reinterpret_cast<uint8_t*>(r->Header) + r->HeaderLength);
        // Signalling hands the buffers back to the stack, so it comes after both copies.
        bs->SignalEvent(r->RecycleSignal);
      }
      bs->CloseEvent(t.Event);
      out.push_back(g);
    }
  }
  // Takes the frames off the wire's sent list, so a call whose result is ignored serves to forget
  // earlier traffic. ARP frames are counted when the caller asks; other types are skipped.
  std::vector<Sent> SentIpv4(size_t* arps = nullptr) {
    std::vector<Sent> out;
    Frame f;
    while (wire.TakeSent(&f)) {
      const uint16_t type = uint16_t(f[12] << 8 | f[13]);
      if (type == 0x0806 && arps) ++*arps;
      if (type != 0x0800) continue;
      // The IPv4 header starts after 14 bytes of Ethernet: byte 14 holds version and length, 16
      // and 17 the total length.
      const uint32_t hl = (f[14] & 0x0F) * 4u, total = uint32_t(f[16] << 8 | f[17]);
      Sent s;
      s.header.assign(f.begin() + 14, f.begin() + 14 + hl);
      // Ends at the total length and not at the frame's end, so link padding stays out: a 28-byte
      // datagram in a 60-byte frame yields 8 payload bytes.
      s.payload.assign(f.begin() + 14 + hl, f.begin() + 14 + total);
      s.checksumOk = BlockChecksum(s.header.data(), hl) == 0xFFFF;
      out.push_back(s);
    }
    return out;
  }
  // The peer's MAC in the stack's ARP cache, through one answered request.
  void Resolve(EFI_IP4_PROTOCOL* ip) {
    static uint8_t data[8];
    EFI_IP4_TRANSMIT_DATA tx{};
    std::memcpy(tx.DestinationAddress.Addr, kPeerIp, 4);
    tx.TotalDataLength = 8;
    tx.FragmentCount = 1;
    tx.FragmentTable[0] = EFI_IP4_FRAGMENT_DATA{8, data};
    EFI_IP4_COMPLETION_TOKEN t{NewEvent(), EFI_NOT_READY, {}};
    t.Packet.TxData = &tx;
    // With no MAC known for the peer, this datagram waits while the stack asks for it.
    ASSERT_EQ(ip->Transmit(ip, &t), EFI_SUCCESS);
    Settle();
    formats::ArpPacket a{};
    a.HardwareType.Set(1);
    a.ProtocolType.Set(0x0800);
    a.HardwareLength = 6;
    a.ProtocolLength = 4;
    // Operation 2 is a reply; its sender fields carry the mapping the stack is waiting for.
    a.Operation.Set(2);
    std::memcpy(a.SenderHardware, kPeer.data(), 6);
    std::memcpy(a.SenderProtocol, kPeerIp, 4);
    std::memcpy(a.TargetHardware, kUs.data(), 6);
    std::memcpy(a.TargetProtocol, kOurIp, 4);
    const auto* b = reinterpret_cast<const uint8_t*>(&a);
    wire.Inject(EthernetFrame(kUs, kPeer, 0x0806, std::vector<uint8_t>(b, b + sizeof a)));
    Settle();
    // Completion shows that the reply was taken and the waiting datagram left.
    ASSERT_EQ(t.Status, EFI_SUCCESS);
    bs->CloseEvent(t.Event);
    // Drops the ARP request and the datagram from the record, so the test's own counts start at
    // zero.
    SentIpv4();
  }
  // Frame sets from scapy; the test is skipped without it.
  std::vector<std::vector<Frame>> Scapy(const std::vector<std::string>& expressions) {
    std::string why;
    if (ScapyPython(&why).empty()) return {};
    auto sets = ScapyFrames(expressions);
    EXPECT_EQ(sets.size(), expressions.size()) << "scapy failed";
    return sets;
  }

  MemoryWire wire;
  // Held by pointer because they can be built only once the machine is up, and because TearDown
  // must choose the order in which they go.
  std::unique_ptr<Nic> nic;
  std::unique_ptr<ManagedNetworkService> mnp;
  std::unique_ptr<ArpService> arp;
  std::unique_ptr<DeferredCallService> dpc;
  std::unique_ptr<RngService> rng;
  std::unique_ptr<IpSecService> ipsec;
  EFI_HANDLE image = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL* sb = nullptr;
  std::vector<EFI_HANDLE> children;
};

// A macro, because the return and the skip must leave the test body itself. An empty result after
// a recorded failure ends the test as failed and not as skipped.
#define NEED_SCAPY(sets)                                                  \
  if ((sets).empty()) {                                                   \
    if (HasFailure()) return;                                             \
    GTEST_SKIP() << "no python3 with scapy (python3-scapy)";              \
  }

// Eight bytes of UDP header and twelve of data: the 20 bytes each accepted case must deliver.
const std::string kUdp = "IP(src=PEER, dst=US)/UDP(sport=1, dport=2)/Raw(b'a' * 12)";

// Each case one frame: accepted or dropped; either way one receive is posted again, every frame
// is recycled once its datagram is read, and nothing stays held for reassembly.
TEST_F(Ipv4InputTest, TheHeaderChecksDropOrAccept) {
  // In the route options the second byte is the length and the third a pointer, counted from 1.
  // With length 7 there is one address slot, at 4: pointer 4 means a hop is still to visit, 8 that
  // the list is used up, and 12 lies beyond even that. A length of 2 leaves no room for the
  // pointer, and 11 overruns the four option bytes present.
  const struct {
    const char* what;
    // Fragment offsets count units of 8 bytes. Offset 8191 is byte 65528, and 8 more bytes end at
    // 65536, one past the limit. Offset 8189 is 65512, and 16 bytes end at 65528, which fits until
    // the 20-byte header is added. A fragment with more to follow must be a multiple of 8 long,
    // which 13 is not.
    std::string expr;
    bool accepted;
  } cases[] = {
      {"plain", "E/" + kUdp, true},
      {"link padding trimmed", "E/Raw(bytes(" + kUdp + ") + b'\\0' * 6)", true},
      {"version 5", "E/IP(src=PEER, dst=US, version=5)/UDP()/Raw(b'a' * 12)", false},
      {"header length 16", "E/Raw(b'\\x44' + bytes(" + kUdp + ")[1:])", false},
      {"total length past the frame", "E/IP(src=PEER, dst=US, len=200)/UDP()/Raw(b'a' * 12)", false},
      {"total length inside the header", "E/IP(src=PEER, dst=US, len=16)/UDP()/Raw(b'a' * 12)", false},
      {"wrong checksum", "E/IP(src=PEER, dst=US, chksum=0x1234)/UDP()/Raw(b'a' * 12)", false},
      // A zero checksum field is no licence: the header must still sum right.
      {"zero checksum field", "E/IP(src=PEER, dst=US, chksum=0)/UDP()/Raw(b'a' * 12)", false},
      {"options NOP and EOL", "E/withopts(" + kUdp + ", b'\\x01\\x01\\x01\\x00')", true},
      {"a lone option type at the end", "E/withopts(" + kUdp + ", b'\\x01\\x01\\x01\\x44')", false},
      {"RR longer than the options", "E/withopts(" + kUdp + ", b'\\x07\\x0b\\x04\\x00')", false},
      {"RR length 2", "E/withopts(" + kUdp + ", b'\\x07\\x02\\x00\\x00')", false},
      {"RR full", "E/withopts(" + kUdp + ", b'\\x07\\x07\\x08\\x0a\\x4d\\x00\\x01\\x00')", true},
      {"LSRR not used up", "E/withopts(" + kUdp + ", b'\\x83\\x07\\x04\\x0a\\x4d\\x00\\x09\\x00')", false},
      {"SSRR used up", "E/withopts(" + kUdp + ", b'\\x89\\x07\\x08\\x0a\\x4d\\x00\\x01\\x00')", true},
      {"SSRR pointer past its length", "E/withopts(" + kUdp + ", b'\\x89\\x07\\x0c\\x0a\\x4d\\x00\\x01\\x00')", false},
      {"end past 65535", "E/IP(src=PEER, dst=US, flags='MF', frag=8191, proto=17)/Raw(b'a' * 8)", false},
      {"end and header past 65535", "E/IP(src=PEER, dst=US, frag=8189, proto=17)/Raw(b'a' * 16)", false},
      {"don't-fragment on a fragment", "E/IP(src=PEER, dst=US, flags='DF+MF', proto=17)/Raw(b'a' * 16)", false},
      {"fragment of 13 bytes", "E/IP(src=PEER, dst=US, flags='MF', proto=17)/Raw(b'a' * 13)", false},
      {"empty fragment", "E/IP(src=PEER, dst=US, flags='MF', frag=2, proto=17)", false},
      {"another host", "E/IP(src=PEER, dst='10.77.0.9')/UDP()/Raw(b'a' * 12)", false},
      {"broadcast from our subnet", "E/IP(src=PEER, dst='255.255.255.255')/UDP()/Raw(b'a' * 12)", true},
      {"subnet broadcast", "E/IP(src=PEER, dst='10.77.0.255')/UDP()/Raw(b'a' * 12)", true},
      {"broadcast from elsewhere", "E/IP(src='10.99.0.1', dst='255.255.255.255')/UDP()/Raw(b'a' * 12)", false},
      {"from our subnet's broadcast", "E/IP(src='10.77.0.255', dst=US)/UDP()/Raw(b'a' * 12)", false},
  };
  std::vector<std::string> exprs;
  // One call makes the frames for the whole table, so sets[i] belongs to cases[i].
  for (const auto& c : cases) exprs.push_back(c.expr);
  auto sets = Scapy(exprs);
  NEED_SCAPY(sets);
  EFI_IP4_CONFIG_DATA config = Udp();
  // With broadcasts accepted, the broadcast from another subnet can be refused only for its source
  // address.
  config.AcceptBroadcast = TRUE;
  EFI_IP4_PROTOCOL* ip = Child(config);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const uint64_t posted = mnp->Counters().receivesPosted;
    const size_t pending = mnp->PendingReceives();  // the stack's and its ARP child's
    Inject(sets[i]);
    // One receive was used up, so exactly one must be posted again. A drop path that forgot this
    // would leave the stack deaf after a few bad frames; one that did it twice would raise the
    // pending count below.
    EXPECT_EQ(mnp->Counters().receivesPosted - posted, 1u);
    EXPECT_EQ(mnp->PendingReceives(), pending);
    auto got = Drain(ip);
    ASSERT_EQ(got.size(), cases[i].accepted ? 1u : 0u);
    if (cases[i].accepted) {
      EXPECT_EQ(got[0].data.size(), 20u);
    }
    // Compared after Drain, since an accepted datagram keeps its frame until the reader recycles
    // it.
    EXPECT_EQ(mnp->Counters().framesRecycled, mnp->Counters().framesDelivered);
    EXPECT_EQ(Service()->ReassemblyCount, 0u);
  }
}

// Which children take what: protocol, ICMP errors by the protocol they quote, broadcasts,
// groups, and a child that receives nothing at all.
TEST_F(Ipv4InputTest, EachChildTakesWhatItsFlagsAsk) {
  auto sets = Scapy({
      "E/IP(src=PEER, dst=US)/UDP()/Raw(b'u' * 8)",
      "E/IP(src=PEER, dst='10.77.0.255')/UDP()/Raw(b'u' * 8)",
      "E/IP(src=PEER, dst='255.255.255.255')/UDP()/Raw(b'u' * 8)",
      "E/IP(src=PEER, dst=US)/TCP()",
      "E/IP(src=PEER, dst=US)/ICMP(type=3, code=3)/IP(src=US, dst=PEER)/TCP()",
      "E/IP(src=PEER, dst=US)/ICMP(type=3, code=3)/IP(src=US, dst=PEER)/UDP()",
      "Ether(dst='01:00:5e:01:02:03', src='02:00:00:00:00:01')/IP(src=PEER, dst='239.1.2.3')/UDP()/Raw(b'm' * 8)",
      "Ether(dst='01:00:5e:09:09:09', src='02:00:00:00:00:01')/IP(src=PEER, dst='239.9.9.9')/UDP()/Raw(b'm' * 8)",
      "E/IP(src=PEER, dst=US)/ICMP(type=0, id=1, seq=1)",
  });
  NEED_SCAPY(sets);
  EFI_IP4_CONFIG_DATA udp = Udp(), bcast = Udp(), any = Udp(), tcpErrors = Udp(), tcp = Udp(), deaf = Udp(), icmp = Udp();
  bcast.AcceptBroadcast = TRUE;
  // Accepting any protocol does not include broadcasts: this child is missing from both broadcast
  // rows below.
  any.AcceptAnyProtocol = TRUE;
  tcpErrors.DefaultProtocol = tcp.DefaultProtocol = 6;
  tcpErrors.AcceptIcmpErrors = TRUE;
  // The largest timeout means the child receives nothing. Its other flags are wide open, so only
  // this value can keep it out of the taker sets.
  deaf.ReceiveTimeout = 0xFFFFFFFF;
  deaf.AcceptAnyProtocol = deaf.AcceptBroadcast = TRUE;
  icmp.DefaultProtocol = 1;
  // The taker sets below name children by their place here: 0 udp, 1 bcast, 2 any, 3 tcpErrors, 4
  // tcp, 5 deaf, 6 icmp.
  EFI_IP4_PROTOCOL* kids[] = {Child(udp), Child(bcast), Child(any), Child(tcpErrors), Child(tcp), Child(deaf), Child(icmp)};
  EFI_IPv4_ADDRESS group{{239, 1, 2, 3}};
  // Membership belongs to the child. The stack accepts the group once child 0 has joined, yet
  // child 2, which takes any protocol, still gets nothing sent to it.
  ASSERT_EQ(kids[0]->Groups(kids[0], TRUE, &group), EFI_SUCCESS);
  SentIpv4();
  const struct {
    const char* what;
    std::set<int> takers;
    EFI_STATUS status;
  } cases[] = {
      {"unicast UDP", {0, 1, 2}, EFI_SUCCESS},
      {"subnet broadcast", {1}, EFI_SUCCESS},
      {"limited broadcast", {1}, EFI_SUCCESS},
      {"TCP", {2, 3, 4}, EFI_SUCCESS},
      // An ICMP child takes every ICMP message; the others by the protocol quoted.
      {"port unreachable quoting TCP", {2, 3, 6}, EFI_ICMP_ERROR},
      {"port unreachable quoting UDP", {2, 6}, EFI_ICMP_ERROR},
      {"a joined group", {0}, EFI_SUCCESS},
      {"a group nobody joined", {}, EFI_SUCCESS},
      {"echo reply", {2, 6}, EFI_SUCCESS},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    Inject(sets[i]);
    std::set<int> takers;
    for (int k = 0; k < int(std::size(kids)); ++k) {
      // Children expected to stay empty are drained too, both to prove it and so that no datagram
      // is carried into the next case.
      auto got = Drain(kids[k]);
      if (got.empty()) continue;
      takers.insert(k);
      EXPECT_EQ(got.size(), 1u);
      // Only the two unreachable messages complete with an error; an echo reply is ordinary data,
      // even to the ICMP child.
      EXPECT_EQ(got[0].status, cases[i].status);
    }
    EXPECT_EQ(takers, cases[i].takers);
  }
  // Up to three children share one frame here, and it can go back only after the last of them has
  // recycled its copy.
  EXPECT_EQ(mnp->Counters().framesRecycled, mnp->Counters().framesDelivered);
}

// Raw children get the IP header in front of the data, others get it separately. Two raw children
// take the same datagram, so a header put in front twice, or seen by the plain child, would show
// in the lengths.
TEST_F(Ipv4InputTest, APromiscuousChildSeesDatagramsForOthersAndRawChildrenGetTheHeaderOnce) {
  auto sets = Scapy({"E/IP(src=PEER, dst='10.77.0.9')/UDP()/Raw(b'p' * 8)",
                     "E/withopts(IP(src=PEER, dst=US)/UDP()/Raw(b'r' * 8), b'\\x01\\x01\\x01\\x00')"});
  NEED_SCAPY(sets);
  EFI_IP4_CONFIG_DATA promiscuous = Udp(), raw = Udp();
  promiscuous.AcceptPromiscuous = TRUE;
  raw.RawData = TRUE;
  EFI_IP4_PROTOCOL* plain = Child();
  EFI_IP4_PROTOCOL* all = Child(promiscuous);
  EFI_IP4_PROTOCOL* raw1 = Child(raw);
  EFI_IP4_PROTOCOL* raw2 = Child(raw);
  Inject(sets[0]);
  EXPECT_TRUE(Drain(plain).empty());
  EXPECT_EQ(Drain(all).size(), 1u);
  // Emptied without a check, so the next datagram is the only one they hold.
  Drain(raw1), Drain(raw2);
  // With options: the raw children get header, options and data; the others the data alone.
  Inject(sets[1]);
  for (EFI_IP4_PROTOCOL* r : {raw1, raw2}) {
    auto got = Drain(r);
    ASSERT_EQ(got.size(), 1u);
    // A 20-byte header with 4 bytes of options, then 8 of UDP header and 8 of data.
    ASSERT_EQ(got[0].data.size(), 24u + 16u);
    // Version 4 and six 32-bit words, so the length field counts the options.
    EXPECT_EQ(got[0].data[0], 0x46);
    EXPECT_EQ(BlockChecksum(got[0].data.data(), 24), 0xFFFF);
    // The first option byte, a NOP, directly after the fixed 20 bytes.
    EXPECT_EQ(got[0].data[20], 1);
  }
  auto got = Drain(plain);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data.size(), 16u);
  // A child without raw data still sees the options, through the header pointer of its receive
  // data.
  ASSERT_EQ(got[0].header.size(), 24u);
  EXPECT_EQ(BlockChecksum(got[0].header.data(), 24), 0xFFFF);
}

// Fragment sets in any order give the datagram; duplicates are harmless; overlaps (teardrop
// and its kin) and bytes past the end drop the whole datagram, leaving nothing held.
TEST_F(Ipv4InputTest, ReassemblyTakesAnyOrderAndDropsOverlaps) {
  // The bytes repeat every 251, which shares no factor with 8 or 800, so a fragment put in a
  // neighbour's place shows up as wrong data. With the UDP header it is 3008 bytes: 800 to a
  // fragment makes the four that the shuffle below asks for.
  const std::string whole = "IP(src=PEER, dst=US, id=77)/UDP(sport=9, dport=9)/Raw(bytes(i % 251 for i in range(3000)))";
  const std::string frags = "fragment(" + whole + ", fragsize=800)";
  // 1016 bytes and 8 of header make 1024, which is 128 fragments of 8.
  const std::string tiny = "fragment(IP(src=PEER, dst=US, id=78)/UDP()/Raw(bytes(i % 251 for i in range(1016))), fragsize=8)";
  // Left without its closing parenthesis, so that each case can add its own flags and offset. The
  // bad sets share id 79, so anything left from one would meet the next.
  const std::string ipf = "IP(src=PEER, dst=US, id=79, proto=17";
  // Byte ranges of the bad sets: the teardrop is 0 to 48 with an end at 28 inside it; the head
  // overlap is 0 to 64 against 32 to 96; the longer repeat is 0 to 16 and then 0 to 32. Past the
  // end, the last fragment stops at 72 and another starts at 80. Two ends claim 72 and then 40.
  const struct {
    const char* what;
    std::string expr;
    bool whole;
  } cases[] = {
      {"in order", "[E/f for f in " + frags + "]", true},
      {"reversed", "[E/f for f in reversed(" + frags + ")]", true},
      {"shuffled", "[E/f for f in random.sample(" + frags + ", 4)]", true},
      {"a repeat in the middle", "(lambda l: [E/l[0], E/l[1], E/l[1], E/l[2], E/l[3]])(" + frags + ")", true},
      {"tiny fragments shuffled", "[E/f for f in random.sample(" + tiny + ", 128)]", true},
      {"teardrop", "[E/" + ipf + ", flags='MF', frag=0)/Raw(b't' * 48), E/" + ipf + ", frag=3)/Raw(b't' * 4)]", false},
      {"overlap at the head", "[E/" + ipf + ", flags='MF', frag=0)/Raw(b'o' * 64), E/" + ipf + ", frag=4)/Raw(b'o' * 64)]", false},
      {"same start, longer", "[E/" + ipf + ", frag=4)/Raw(b'o' * 8), E/" + ipf + ", flags='MF', frag=0)/Raw(b'o' * 16), E/" + ipf + ", flags='MF', frag=0)/Raw(b'o' * 32)]", false},
      {"past the end", "[E/" + ipf + ", frag=8)/Raw(b'e' * 8), E/" + ipf + ", flags='MF', frag=10)/Raw(b'e' * 8)]", false},
      {"two ends", "[E/" + ipf + ", frag=8)/Raw(b'e' * 8), E/" + ipf + ", frag=4)/Raw(b'e' * 8)]", false},
  };
  std::vector<std::string> exprs;
  for (const auto& c : cases) exprs.push_back(c.expr);
  auto sets = Scapy(exprs);
  NEED_SCAPY(sets);
  EFI_IP4_PROTOCOL* ip = Child();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    Inject(sets[i]);
    auto got = Drain(ip);
    ASSERT_EQ(got.size(), cases[i].whole ? 1u : 0u);
    EXPECT_EQ(Service()->ReassemblyCount, 0u);
    if (!cases[i].whole) continue;
    // The delivered data starts with the 8-byte UDP header, which the pattern check skips.
    const size_t n = got[0].data.size() - 8;
    ASSERT_TRUE(n == 3000 || n == 1016);
    for (size_t k = 0; k < n; ++k) ASSERT_EQ(got[0].data[8 + k], k % 251) << k;
    // The header tells of the whole datagram.
    ASSERT_EQ(got[0].header.size(), 20u);
    // Twenty bytes of IP header, 8 of UDP and the data: 3028 or 1044. No single fragment carried
    // that length.
    EXPECT_EQ(got[0].header[2] << 8 | got[0].header[3], int(28 + n));
    // The mask covers the more-fragments bit and the high bits of the offset, and leaves out
    // don't-fragment.
    EXPECT_EQ(got[0].header[6] & 0x3F, 0);
    // Length and fragment fields differ from those that arrived, so the checksum has to be made
    // anew for the header to sum right.
    EXPECT_EQ(BlockChecksum(got[0].header.data(), 20), 0xFFFF);
  }
  EXPECT_EQ(mnp->Counters().framesRecycled, mnp->Counters().framesDelivered);
}

// What a peer can make the stack hold is bounded: datagrams (oldest go first) and bytes; a
// 64 KiB datagram of 8-byte fragments in random order still goes together, in linear time.
TEST_F(Ipv4InputTest, HeldFragmentsAreBoundedAndFloodsStayCheap) {
  // The first set opens 1000 datagrams under different ids and finishes none. The second is one
  // datagram of 65000 bytes in 8125 fragments.
  auto sets = Scapy({
      "[E/IP(src=PEER, dst=US, id=i, flags='MF', proto=17)/Raw(b'f' * 8) for i in range(1000)]",
      "[E/f for f in random.sample(fragment(IP(src=PEER, dst=US, id=5000, proto=17)/Raw(bytes(i % 251 for i in range(65000))), "
      "fragsize=8), 8125)]",
  });
  NEED_SCAPY(sets);
  EFI_IP4_CONFIG_DATA config = Udp();
  EFI_IP4_PROTOCOL* ip = Child(config);
  // Taken once the child exists, so the difference below counts what the flood alone adds.
  const size_t before = emu::OutstandingAllocations(image);
  Inject(sets[0]);
  // Exactly at the limit: each new id beyond it pushes an older entry out, and new ones are not
  // refused.
  EXPECT_EQ(Service()->ReassemblyCount, kIpv4ReassemblyMaxEntries);
  // The pool the stack holds: a few records per datagram kept, not per fragment sent.
  EXPECT_LT(emu::OutstandingAllocations(image) - before, kIpv4ReassemblyMaxEntries * 5);
  EXPECT_LE(Service()->ReassemblyBytes, kIpv4ReassemblyMaxBytes);
  // Real time, unlike the virtual time elsewhere, because it is the work per fragment that is
  // measured. The bound is loose, there to catch a search that grows with the fragments held.
  const auto start = std::chrono::steady_clock::now();
  Inject(sets[1]);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto got = Drain(ip);
  // The large datagram completes although the table was full when its first fragment came.
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].data.size(), 65000u);
  // A sample of 66 positions, from 0 to 64805.
  for (size_t k = 0; k < 65000; k += 997) ASSERT_EQ(got[0].data[k], k % 251);
  EXPECT_LT(seconds, 30.0);
  EXPECT_LE(Service()->ReassemblyBytes, kIpv4ReassemblyMaxBytes);
  // Past the 120 s life of the entries still left from the first set, so both totals must fall
  // back to zero.
  Settle(121000000000ull);
  EXPECT_EQ(Service()->ReassemblyCount, 0u);
  EXPECT_EQ(Service()->ReassemblyBytes, 0u);
  EXPECT_EQ(mnp->Counters().framesRecycled, mnp->Counters().framesDelivered);
}

// A child that never reads holds a bounded queue; the oldest datagrams go first.
TEST_F(Ipv4InputTest, AChildThatNeverReadsHoldsABoundedQueue) {
  // The source port numbers the datagrams from 1 to 200 and is the first two bytes the child
  // reads.
  auto sets = Scapy({"[E/IP(src=PEER, dst=US)/UDP(sport=i)/Raw(b'q' * 8) for i in range(1, 201)]"});
  NEED_SCAPY(sets);
  EFI_IP4_PROTOCOL* ip = Child();
  Inject(sets[0]);
  auto got = Drain(ip);
  ASSERT_EQ(got.size(), kIpv4ChildQueueLimit);
  // If the limit were 50, ports 151 to 200 would remain and the first read would give 151.
  EXPECT_EQ(got[0].data[0] << 8 | got[0].data[1], int(201 - kIpv4ChildQueueLimit));  // the newest kept
  // Datagrams pushed out of the queue must give their frames back too, though nobody read them.
  EXPECT_EQ(mnp->Counters().framesRecycled, mnp->Counters().framesDelivered);
}

// One good request must come back as a reply. Nine more, each with a bad checksum or an address
// that is not a single host's, must get no answer, so a broadcast or a forged source cannot make
// the stack send.
TEST_F(Ipv4InputTest, EchoRequestsAreAnsweredOnlyFromAndToOneHost) {
  auto sets = Scapy({
      "E/IP(src=PEER, dst=US)/ICMP(type=8, id=0x1234, seq=7)/Raw(b'ping data 123')",
      "E/IP(src=PEER, dst=US)/ICMP(type=8, id=1, seq=1, chksum=0)/Raw(b'x')",
      "E/IP(src=PEER, dst=US)/ICMP(type=8, id=1, seq=1, chksum=0x4321)/Raw(b'x')",
      "E/IP(src='0.0.0.0', dst=US)/ICMP(type=8)",
      "E/IP(src='255.255.255.255', dst=US)/ICMP(type=8)",
      "E/IP(src='224.0.0.5', dst=US)/ICMP(type=8)",
      "E/IP(src='10.77.0.255', dst=US)/ICMP(type=8)",
      "E/IP(src=PEER, dst='10.77.0.255')/ICMP(type=8)",
      "E/IP(src=PEER, dst='255.255.255.255')/ICMP(type=8)",
      "Ether(dst='01:00:5e:00:00:01', src='02:00:00:00:00:01')/IP(src=PEER, dst='224.0.0.1')/ICMP(type=8)",
  });
  NEED_SCAPY(sets);
  EFI_IP4_PROTOCOL* ip = Child();
  // Without the peer's MAC a reply would wait on ARP, and an empty list of sent datagrams would
  // prove nothing.
  Resolve(ip);
  Inject(sets[0]);
  auto sent = SentIpv4();
  ASSERT_EQ(sent.size(), 1u);
  const Sent& r = sent[0];
  EXPECT_TRUE(r.checksumOk);
  EXPECT_EQ(r.header[8], 64);
  EXPECT_EQ(r.Protocol(), 1);
  EXPECT_EQ(r.Dst(), 0x0A4D0001u);
  ASSERT_EQ(r.payload.size(), 8u + 13u);
  // Type 0 is the reply. Changing it from 8 alters the message's sum, so the checksum tested next
  // cannot be the request's.
  EXPECT_EQ(r.payload[0], 0);
  EXPECT_EQ(BlockChecksum(r.payload.data(), r.payload.size()), 0xFFFF);
  EXPECT_EQ(r.payload[4] << 8 | r.payload[5], 0x1234);
  EXPECT_EQ(r.payload[6] << 8 | r.payload[7], 7);
  EXPECT_EQ(std::string(r.payload.begin() + 8, r.payload.end()), "ping data 123");
  // Names for sets 1 to 9, in their order; set 0 is the request that is answered.
  const char* silent[] = {"zero checksum field", "wrong checksum", "from 0.0.0.0", "from the limited broadcast",
                          "from a group", "from the subnet broadcast", "to the subnet broadcast",
                          "to the limited broadcast", "to all hosts"};
  for (size_t i = 0; i < std::size(silent); ++i) {
    SCOPED_TRACE(silent[i]);
    Inject(sets[1 + i]);
    EXPECT_TRUE(SentIpv4().empty());
  }
  // A request of 4,000 bytes, itself in fragments, is answered in fragments.
  auto big = Scapy({"[E/f for f in fragment(IP(src=PEER, dst=US, id=9)/ICMP(type=8)/Raw(b'\\x00' * 4000), fragsize=1480)]"});
  Inject(big[0]);
  sent = SentIpv4();
  // The reply is 8 bytes of ICMP header and 4000 of data. At 1480 to a fragment that makes 1480,
  // 1480 and 1048.
  ASSERT_EQ(sent.size(), 3u);
  size_t bytes = 0;
  for (const Sent& s : sent) {
    bytes += s.payload.size();
    EXPECT_TRUE(s.checksumOk);
  }
  EXPECT_EQ(bytes, 4008u);
  EXPECT_EQ(mnp->Counters().framesRecycled, mnp->Counters().framesDelivered);
}

// A redirect changes the cached next hop only when it comes from that next hop and names a
// gateway on the subnet.
TEST_F(Ipv4InputTest, ARedirectMovesACachedRouteOnlyFromItsNextHop) {
  auto sets = Scapy({
      "E/IP(src='10.77.0.3', dst=US)/ICMP(type=5, code=1, gw='10.77.0.254')/IP(src=US, dst='10.99.0.5')/UDP()",
      "E/IP(src=PEER, dst=US)/ICMP(type=5, code=1, gw='10.88.0.1')/IP(src=US, dst='10.99.0.5')/UDP()",
      "E/IP(src=PEER, dst=US)/ICMP(type=5, code=1, gw='10.77.0.254')/IP(src=US, dst='10.99.0.5')/UDP()",
  });
  NEED_SCAPY(sets);
  UefiImageInit(nullptr, emu::SystemTable());  // the route lookup below runs here
  EFI_IP4_PROTOCOL* ip = Child();
  EFI_IPv4_ADDRESS net{{10, 99, 0, 0}}, mask{{255, 255, 0, 0}}, gw{{10, 77, 0, 1}};
  ASSERT_EQ(ip->Routes(ip, FALSE, &net, &mask, &gw), EFI_SUCCESS);
  Ipv4RouteCacheEntry* e = Ipv4ResolveRoute(ChildFromIp4(ip)->RouteTable, 0x0A630005, 0x0A4D0002);
  ASSERT_NE(e, nullptr);
  const uint32_t expected[] = {0x0A4D0001, 0x0A4D0001, 0x0A4D00FE};
  for (size_t i = 0; i < 3; ++i) {
    Inject(sets[i]);
    EXPECT_EQ(e->NextHop, expected[i]) << i;
  }
  Ipv4RouteCacheRelease(e);
}

struct Igmp {
  uint8_t type;
  uint32_t dst, group;
  // alert stands for three things together: a 24-byte header, the router alert option 0x94 of
  // length 4, and a TTL of 1. checksumOk needs both the message's sum and the header's.
  bool alert, checksumOk;
};

std::vector<Igmp> IgmpOf(const std::vector<Sent>& sent) {
  std::vector<Igmp> out;
  for (const Sent& s : sent) {
    if (s.Protocol() != 2) continue;
    // The message is 8 bytes: type first, the group in bytes 4 to 7.
    out.push_back(Igmp{s.payload[0], s.Dst(),
                       uint32_t(s.payload[4]) << 24 | s.payload[5] << 16 | s.payload[6] << 8 | s.payload[7],
                       s.header.size() == 24 && s.header[20] == 0x94 && s.header[21] == 4 && s.header[8] == 1,
                       BlockChecksum(s.payload.data(), 8) == 0xFFFF && s.checksumOk});
  }
  return out;
}

// Follows one group through two joins and two departures. The wire and the NIC's filter must see a
// single member: one report at the first join, one leave when the last child goes.
TEST_F(Ipv4InputTest, TwoChildrenOnOneGroupMakeOneMembership) {
  EFI_IP4_PROTOCOL* a = Child();
  EFI_IP4_PROTOCOL* b = Child();
  SentIpv4();
  // The filter list need not be empty at this point, so later counts are taken relative to this
  // one.
  const UINTN filters = nic->Snp()->Mode->MCastFilterCount;
  EFI_IPv4_ADDRESS group{{239, 1, 2, 3}};
  ASSERT_EQ(a->Groups(a, TRUE, &group), EFI_SUCCESS);
  EXPECT_EQ(a->Groups(a, TRUE, &group), EFI_ALREADY_STARTED);
  ASSERT_EQ(b->Groups(b, TRUE, &group), EFI_SUCCESS);
  auto igmp = IgmpOf(SentIpv4());
  // Three calls to join, one report: the repeat by the first child is refused and the second child
  // joins a group already reported.
  ASSERT_EQ(igmp.size(), 1u);
  // A version 2 report, sent to the group it reports.
  EXPECT_EQ(igmp[0].type, 0x16);
  EXPECT_EQ(igmp[0].dst, 0xEF010203u);
  EXPECT_EQ(igmp[0].group, 0xEF010203u);
  EXPECT_TRUE(igmp[0].alert);
  EXPECT_TRUE(igmp[0].checksumOk);
  EXPECT_EQ(nic->Snp()->Mode->MCastFilterCount, filters + 1);
  // The unsolicited report is repeated once, 10 s on.
  Settle(10500000000ull);
  EXPECT_EQ(IgmpOf(SentIpv4()).size(), 1u);
  // The second child is still a member, so this departure must put nothing on the wire.
  ASSERT_EQ(a->Groups(a, FALSE, &group), EFI_SUCCESS);
  EXPECT_EQ(a->Groups(a, FALSE, &group), EFI_NOT_FOUND);
  EXPECT_TRUE(IgmpOf(SentIpv4()).empty());
  // The last member going (its configuration reset, the last on its address) leaves the group
  // on the wire before its interface goes.
  ASSERT_EQ(a->Configure(a, nullptr), EFI_SUCCESS);
  ASSERT_EQ(b->Configure(b, nullptr), EFI_SUCCESS);
  igmp = IgmpOf(SentIpv4());
  ASSERT_EQ(igmp.size(), 1u);
  EXPECT_EQ(igmp[0].type, 0x17);
  EXPECT_EQ(igmp[0].dst, 0xE0000002u);
  EXPECT_TRUE(igmp[0].alert);
  EXPECT_EQ(nic->Snp()->Mode->MCastFilterCount, filters);
}

// Queries in virtual time: a general v2 query makes reports due within its time, sooner ones
// stay; another member's report cancels ours; a v1 querier makes reports v1 and leaves silent.
TEST_F(Ipv4InputTest, IgmpQueriesAndReportsFollowTheirTimers) {
  // Queries go to all hosts, 224.0.0.1. Their second argument is the response time in tenths of a
  // second: 100 is 10 s, 30 is 3 s, and 0 marks a version 1 querier.
  const std::string all = "Ether(dst='01:00:5e:00:00:01', src='02:00:00:00:00:01')/IP(src=PEER, dst='224.0.0.1', ttl=1, proto=2)/";
  auto sets = Scapy({
      all + "igmp(0x11, 100, '0.0.0.0')",
      all + "igmp(0x11, 30, '239.1.2.4')",
      "Ether(dst='01:00:5e:01:02:03', src='02:00:00:00:00:07')/IP(src='10.77.0.7', dst='239.1.2.3', ttl=1, proto=2)/"
      "igmp(0x16, 0, '239.1.2.3')",
      all + "igmp(0x11, 0, '0.0.0.0')",
      all + "igmp(0x11, 100, '0.0.0.0', chksum=0)",
  });
  NEED_SCAPY(sets);
  EFI_IP4_PROTOCOL* ip = Child();
  EFI_IPv4_ADDRESS g3{{239, 1, 2, 3}}, g4{{239, 1, 2, 4}};
  ASSERT_EQ(ip->Groups(ip, TRUE, &g3), EFI_SUCCESS);
  ASSERT_EQ(ip->Groups(ip, TRUE, &g4), EFI_SUCCESS);
  Settle(10500000000ull);  // both initial reports repeated
  SentIpv4();
  // The records belong to the stack. They stay valid while the child is a member, so their
  // countdowns can be watched between frames.
  Ipv4GroupRecord* r3 = IgmpFindGroup(Service(), 0xEF010203);
  Ipv4GroupRecord* r4 = IgmpFindGroup(Service(), 0xEF010204);
  ASSERT_TRUE(r3 && r4);
  // Zero means that no report is due.
  EXPECT_EQ(r3->DelayTicks, 0);
  Inject(sets[1]);  // group-specific, 3 s
  EXPECT_EQ(r4->DelayTicks, 3);
  EXPECT_EQ(r3->DelayTicks, 0);
  Inject(sets[0]);  // general, 10 s: 239.1.2.4 stays at 3
  // This group had nothing pending and takes the query's 10. The other is already due in 3, and a
  // longer time must not put it off.
  EXPECT_EQ(r3->DelayTicks, 10);
  EXPECT_EQ(r4->DelayTicks, 3);
  EXPECT_EQ(IgmpFindGroup(Service(), kIpv4AllHosts)->DelayTicks, 0);
  Inject(sets[2]);  // another member reports 239.1.2.3
  EXPECT_EQ(r3->DelayTicks, 0);
  // Another host was the last to report the group, and the record has to remember that.
  EXPECT_FALSE(r3->ReportedByUs);
  Settle(3200000000ull);
  auto igmp = IgmpOf(SentIpv4());
  ASSERT_EQ(igmp.size(), 1u);
  EXPECT_EQ(igmp[0].group, 0xEF010204u);
  EXPECT_EQ(igmp[0].type, 0x16);
  Inject(sets[4]);  // a query whose checksum field is 0 (and wrong) is ignored
  EXPECT_EQ(r3->DelayTicks, 0);
  Inject(sets[3]);  // v1
  // Counted in one-second ticks. While it runs, the stack answers in version 1.
  EXPECT_EQ(Service()->IgmpV1QuerierTimer, 400);
  Settle(10500000000ull);
  igmp = IgmpOf(SentIpv4());
  // The query named no group, so both groups report within 10 s, each as type 0x12, the version 1
  // report.
  ASSERT_EQ(igmp.size(), 2u);
  for (const Igmp& m : igmp) EXPECT_EQ(m.type, 0x12);
  // A null address leaves all the child's groups at once.
  ASSERT_EQ(ip->Groups(ip, FALSE, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(IgmpOf(SentIpv4()).empty());  // no leave while a v1 querier is about
}

// The one-second timer in virtual time.
TEST_F(Ipv4InputTest, TheTimerAgesWhatTheStackHolds) {
  auto sets = Scapy({"E/IP(src=PEER, dst=US, id=3, flags='MF', proto=17)/Raw(b'h' * 64)",
                     "E/IP(src=PEER, dst=US)/UDP()/Raw(b'h' * 8)"});
  NEED_SCAPY(sets);
  EFI_IP4_CONFIG_DATA brief = Udp(), patient = Udp();
  // Timeouts are in microseconds: 2.5 s, which the one-second tick has to round up. Zero below
  // means no limit.
  brief.ReceiveTimeout = 2500000;
  patient.ReceiveTimeout = 0;
  EFI_IP4_PROTOCOL* b = Child(brief);
  EFI_IP4_PROTOCOL* p = Child(patient);
  // A reassembly missing a fragment is gone 120 s after its first one came.
  Inject(sets[0]);
  EXPECT_EQ(Service()->ReassemblyCount, 1u);
  // With the 30 ms spent in Inject this is 118.93 s, still inside the limit; the next step reaches
  // 120.13 s.
  Settle(118900000000ull);
  EXPECT_EQ(Service()->ReassemblyCount, 1u);
  Settle(1200000000ull);
  EXPECT_EQ(Service()->ReassemblyCount, 0u);
  EXPECT_EQ(mnp->Counters().framesRecycled, mnp->Counters().framesDelivered);

  // Held datagrams: 2.5 s lasts three ticks; 0 keeps them.
  Inject(sets[1]);
  Settle(2000000000ull);
  // Looked at in place, since draining would take away the datagram that the next tick is meant to
  // expire.
  EXPECT_EQ(ListIsEmpty(&ChildFromIp4(b)->Received), FALSE);
  Settle(1000000000ull);
  EXPECT_TRUE(Drain(b).empty());
  Settle(20000000000ull);
  // Still there after 23 s, so expiring one child's datagram leaves the other child's share alone.
  EXPECT_EQ(Drain(p).size(), 1u);

  // A transmit of 1 µs still parked for ARP is aborted at the next tick.
  EFI_IP4_CONFIG_DATA hasty = Udp();
  hasty.TransmitTimeout = 1;
  // This test never calls Resolve, so the peer's MAC is unknown and the datagram has to wait.
  EFI_IP4_PROTOCOL* t = Child(hasty);
  static uint8_t data[8];
  EFI_IP4_TRANSMIT_DATA tx{};
  std::memcpy(tx.DestinationAddress.Addr, kPeerIp, 4);
  tx.TotalDataLength = 8;
  tx.FragmentCount = 1;
  tx.FragmentTable[0] = EFI_IP4_FRAGMENT_DATA{8, data};
  // Starts as success, so the not-ready found after the call must have been set by Transmit.
  EFI_IP4_COMPLETION_TOKEN token{NewEvent(), EFI_SUCCESS, {}};
  token.Packet.TxData = &tx;
  ASSERT_EQ(t->Transmit(t, &token), EFI_SUCCESS);
  EXPECT_EQ(token.Status, EFI_NOT_READY);
  Settle(1000000000ull);
  EXPECT_EQ(token.Status, EFI_ABORTED);
  // An aborted token is signalled like a finished one; a caller waiting on the event would
  // otherwise hang.
  EXPECT_EQ(bs->CheckEvent(token.Event), EFI_SUCCESS);
  bs->CloseEvent(token.Event);
}

// IPsec installed after the stack: datagrams pass it both ways; a new table it gives back is
// recycled once; DisabledFlag gives the full packet size back; a zeroed header is read again
// from what came back; a refusal drops input and fails output.
TEST_F(Ipv4InputTest, DatagramsPassTheIpSecHookBothWays) {
  auto sets = Scapy({"E/IP(src=PEER, dst=US)/UDP(sport=5, dport=6)/Raw(b's' * 8)",
                     "E/IP(src=PEER, dst=US)/ICMP(type=8, id=3, seq=4)/Raw(b'echo')"});
  NEED_SCAPY(sets);
  EFI_IP4_PROTOCOL* ip = Child();
  // Done before the hook exists, so the ARP exchange is over and later sends leave at once.
  Resolve(ip);
  ipsec = std::make_unique<IpSecService>();
  Settle();
  static uint8_t data[16] = "outbound-data!!";
  EFI_IP4_TRANSMIT_DATA tx{};
  std::memcpy(tx.DestinationAddress.Addr, kPeerIp, 4);
  tx.TotalDataLength = 16;
  tx.FragmentCount = 1;
  tx.FragmentTable[0] = EFI_IP4_FRAGMENT_DATA{16, data};
  // Returns what Transmit returned. On success the token must also have completed within the
  // settling time; a refusal comes back from the call itself.
  auto send = [&]() {
    EFI_IP4_COMPLETION_TOKEN t{NewEvent(), EFI_NOT_READY, {}};
    t.Packet.TxData = &tx;
    EFI_STATUS s = ip->Transmit(ip, &t);
    Settle();
    if (s == EFI_SUCCESS) {
      EXPECT_EQ(t.Status, EFI_SUCCESS);
      EXPECT_EQ(bs->CheckEvent(t.Event), EFI_SUCCESS);
    }
    bs->CloseEvent(t.Event);
    return s;
  };
  EFI_IP4_MODE_DATA mode{};
  // The child is sent 8 bytes of UDP header and 8 of data. A new table adds the 8 bytes given to
  // SetMode, so 16 becomes 24 in either direction. While the hook is active 54 bytes of each
  // packet are kept for it: 1480 becomes 1426. The disabled row keeps the refusing mode, so its
  // datagrams can pass only if the hook is not obeyed.
  const struct {
    const char* what;
    IpSecService::Mode mode;
    bool disabled;
    size_t inLength;  // what the child gets; 0: dropped
    EFI_STATUS out;
    size_t outLength;  // the payload on the wire
    uint32_t maxPacket;
  } cases[] = {
      {"same table", IpSecService::Mode::SameTable, false, 16, EFI_SUCCESS, 16, 1480 - 54},
      {"new table", IpSecService::Mode::NewTable, false, 24, EFI_SUCCESS, 24, 1480 - 54},
      {"zeroed header", IpSecService::Mode::ZeroHeaderNewTable, false, 16, EFI_SUCCESS, 0, 1480 - 54},
      {"refused", IpSecService::Mode::Refuse, false, 0, EFI_ACCESS_DENIED, 0, 1480 - 54},
      {"disabled", IpSecService::Mode::Refuse, true, 16, EFI_SUCCESS, 16, 1480},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ipsec->SetMode(c.mode, std::vector<uint8_t>(8, 0xA5));
    ipsec->SetDisabled(c.disabled);
    // The number of calls so far is the index of the first call this datagram causes.
    const size_t calls = ipsec->Calls().size();
    Inject(sets[0]);
    auto got = Drain(ip);
    ASSERT_EQ(got.size(), c.inLength ? 1u : 0u);
    if (c.inLength) {
      EXPECT_EQ(got[0].data.size(), c.inLength);
    }
    if (!c.disabled) {
      ASSERT_GT(ipsec->Calls().size(), calls);
      // Direction 0 is inbound; the send further down must end with direction 1.
      EXPECT_EQ(ipsec->Calls()[calls].direction, 0);
      EXPECT_EQ(ipsec->Calls()[calls].protocol, 17);
      EXPECT_EQ(ipsec->Calls()[calls].header[0], 0x45);  // network order
    }
    // The zeroed header is tried on input only, so the outgoing length in its row is not used.
    if (c.mode != IpSecService::Mode::ZeroHeaderNewTable) {
      EXPECT_EQ(send(), c.out);
      auto sent = SentIpv4();
      ASSERT_EQ(sent.size(), c.out == EFI_SUCCESS ? 1u : 0u);
      if (!sent.empty()) {
        EXPECT_EQ(sent[0].payload.size(), c.outLength);
        EXPECT_TRUE(sent[0].checksumOk);
      }
      if (!c.disabled) {
        EXPECT_EQ(ipsec->Calls().back().direction, 1);
      }
    }
    ip->GetModeData(ip, &mode, nullptr, nullptr);
    EXPECT_EQ(mode.MaxPacketSize, c.maxPacket);
    // Checked after the child has recycled its datagram and the send has completed, when no table
    // may still be in use.
    EXPECT_EQ(ipsec->Recycled(), ipsec->TablesGiven());
  }
  // The stack's own datagram (an echo reply, no transmit wrap) replaced on the way out.
  ipsec->SetDisabled(false);
  ipsec->SetMode(IpSecService::Mode::NewTable, std::vector<uint8_t>(8, 0x5A), 1);
  Inject(sets[1]);
  auto sent = SentIpv4();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Protocol(), 1);
  // Eight bytes of ICMP header, the 4 of the request's data and the 8 added make 20, so index 19
  // is the last added byte.
  ASSERT_EQ(sent[0].payload.size(), 8u + 4u + 8u);
  EXPECT_EQ(sent[0].payload[19], 0x5A);
  EXPECT_TRUE(sent[0].checksumOk);
  // The new table in both directions, the zeroed header inbound and this reply make four.
  EXPECT_GE(ipsec->TablesGiven(), 4u);
  EXPECT_EQ(ipsec->Recycled(), ipsec->TablesGiven());
  EXPECT_EQ(mnp->Counters().framesRecycled, mnp->Counters().framesDelivered);
}

}  // namespace

namespace {

int gReconfigSignals;
// Stands in for the stack's own reconfiguration handler, so a restart is counted and no DHCP
// exchange begins.
VOID EFIAPI CountReconfig(EFI_EVENT, VOID*) { ++gReconfigSignals; }

// The timer watches the cable: its return starts the settings over under the DHCP policy only.
TEST_F(Ipv4InputTest, TheCableComingBackRestartsDhcpOnlyUnderThatPolicy) {
  Ipv4ServiceContext* s = Service();
  EFI_EVENT mine = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CountReconfig, nullptr, &mine), EFI_SUCCESS);
  EFI_EVENT theirs = s->ReconfigEvent;
  const EFI_IP4_CONFIG2_POLICY policy = s->Config2.Policy;
  // The service signals whatever event its context holds. Both this field and the policy are put
  // back at the end, the event before mine is closed, so the stack is never left with a closed
  // event.
  s->ReconfigEvent = mine;
  gReconfigSignals = 0;
  const struct {
    EFI_IP4_CONFIG2_POLICY policy;
    int signals;
  } cases[] = {{Ip4Config2PolicyStatic, 0}, {Ip4Config2PolicyDhcp, 1}};
  // The NIC's mode follows the cable when its status is read.
  auto cable = [&](bool present) {
    nic->SetMediaPresent(present);
    UINT32 interrupts = 0;
    nic->Snp()->GetStatus(nic->Snp(), &interrupts, nullptr);
  };
  for (const auto& c : cases) {
    // Written straight into the context, so that changing the policy does not itself start a
    // reconfiguration.
    s->Config2.Policy = c.policy;
    cable(false);
    // Long enough for one tick of the timer to notice that the cable is gone.
    Settle(1100000000ull);
    EXPECT_FALSE(s->MediaPresent);
    cable(true);
    Settle(3100000000ull);
    EXPECT_TRUE(s->MediaPresent);
    // Under the static policy the cable's return is noted but signals nothing; under DHCP it
    // signals once, although several ticks pass with the cable in.
    EXPECT_EQ(gReconfigSignals, c.signals) << c.policy;
    gReconfigSignals = 0;
  }
  s->ReconfigEvent = theirs;
  s->Config2.Policy = policy;
  bs->CloseEvent(mine);
}

}  // namespace
