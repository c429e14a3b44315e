// The stack as a driver on a bench NIC with an in-memory wire: binding, children, sending with
// fragmentation and ARP, Transmit's refusals, teardown and unload.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "emu/core/testing/MachineTest.h"
#include "emu/net/Arp.h"
#include "emu/net/Net.h"
#include "emu/net/Rng.h"
#include "support/formats/Wire.h"
#include "network/ipv4/Ipv4Internal.h"
#include "support/net/Checksum.h"
#include "uefi/Protocol/ComponentName.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Protocol/Ip4.h"
#include "uefi/Protocol/IpSec.h"

namespace {

using namespace emu::net;

// The 0x02 in the first byte marks a locally administered unicast address, so it belongs to no
// real card.
constexpr Mac kPeer{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr uint8_t kOurIp[4] = {10, 77, 0, 2}, kPeerIp[4] = {10, 77, 0, 1};

std::vector<uint8_t> ArpReply() {
  formats::ArpPacket p{};
  p.HardwareType.Set(1);
  p.ProtocolType.Set(0x0800);
  p.HardwareLength = 6;
  p.ProtocolLength = 4;
  p.Operation.Set(2);
  std::memcpy(p.SenderHardware, kPeer.data(), 6);
  std::memcpy(p.SenderProtocol, kPeerIp, 4);
  const Mac us{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  std::memcpy(p.TargetHardware, us.data(), 6);
  std::memcpy(p.TargetProtocol, kOurIp, 4);
  const auto* b = reinterpret_cast<const uint8_t*>(&p);
  return std::vector<uint8_t>(b, b + sizeof p);
}

// One IPv4 packet as it left the NIC, so a fragmented datagram gives several with the same id. The
// fragment field keeps flags and offset together: 0x2000 is "more fragments" and the low 13 bits
// count units of 8 bytes. totalLength includes the header, payload does not.
struct SentDatagram {
  uint16_t id, fragment;
  uint32_t totalLength;
  bool checksumOk;
  std::vector<uint8_t> payload;
};

// Builds the NIC, the services above it and the loaded driver in Bring, which each test calls
// itself so that it can choose the configuration. Bring starts the image but binds nothing: a test
// connects the NIC or calls binding->Start. Frames the stack sends pile up on the wire until
// SentIpv4 takes them, and time moves only through Settle.
class Ipv4StackTest : public emu::testing::MachineTest {
 protected:
  // Builds from the bottom up, as MNP and ARP are made on the NIC's handle. With deferred false
  // the deferred call service is left out for the test to add later. A failed ASSERT here returns
  // from Bring alone; the test's body goes on.
  void Bring(NicConfig config = NicConfig{}, bool deferred = true) {
    nic = std::make_unique<Nic>(config, &wire);
    mnp = std::make_unique<ManagedNetworkService>(nic->Handle(), nic->Snp());
    arp = std::make_unique<ArpService>(nic->Handle());
    if (deferred) dpc = std::make_unique<DeferredCallService>();
    rng = std::make_unique<RngService>(11);
    ASSERT_EQ(emu::LoadImageFromHostFile(FW_IMAGE_DIR "/Ipv4Stack.so", emu::BenchImageHandle(), &image), EFI_SUCCESS);
    ASSERT_EQ(bs->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
    VOID* p = nullptr;
    ASSERT_EQ(bs->HandleProtocol(image, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &p), EFI_SUCCESS);
    binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(p);
  }
  // The image is unloaded first, while the services it holds children of still exist. A test that
  // unloads it itself must set image to null, or it would be unloaded twice. Members already reset
  // are null and are passed over.
  void TearDown() override {
    if (image) bs->UnloadImage(image);
    arp.reset();
    mnp.reset();
    nic.reset();
    dpc.reset();
    rng.reset();
    MachineTest::TearDown();
  }
  // Looks the protocol up anew on each call, so it doubles as the probe for whether the stack is
  // on the NIC: null means it is not.
  EFI_SERVICE_BINDING_PROTOCOL* Service() {
    VOID* p = nullptr;
    if (bs->HandleProtocol(nic->Handle(), &EFI_IP4_SERVICE_BINDING_PROTOCOL_GUID, &p) != EFI_SUCCESS) return nullptr;
    return static_cast<EFI_SERVICE_BINDING_PROTOCOL*>(p);
  }
  // Makes a child and, unless station is null, configures it for UDP on a /24. With raw set the
  // caller supplies the IP header in its data. The handle goes back through h, as DestroyChild and
  // HandleProtocol need it.
  EFI_IP4_PROTOCOL* Child(EFI_HANDLE* h, const uint8_t* station = kOurIp, bool raw = false) {
    EFI_SERVICE_BINDING_PROTOCOL* sb = Service();
    EXPECT_NE(sb, nullptr);
    *h = nullptr;
    EXPECT_EQ(sb->CreateChild(sb, h), EFI_SUCCESS);
    VOID* p = nullptr;
    EXPECT_EQ(bs->HandleProtocol(*h, &EFI_IP4_PROTOCOL_GUID, &p), EFI_SUCCESS);
    auto* ip = static_cast<EFI_IP4_PROTOCOL*>(p);
    if (station) {
      EFI_IP4_CONFIG_DATA c{};
      c.DefaultProtocol = 17;
      std::memcpy(c.StationAddress.Addr, station, 4);
      c.SubnetMask = EFI_IPv4_ADDRESS{{255, 255, 255, 0}};
      c.TimeToLive = 64;
      c.RawData = raw;
      EXPECT_EQ(ip->Configure(ip, &c), EFI_SUCCESS);
    }
    return ip;
  }
  // An event with no notification function, so tests read it with CheckEvent, which also clears
  // it. The caller closes it.
  EFI_EVENT NewEvent() {
    EFI_EVENT e = nullptr;
    EXPECT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &e), EFI_SUCCESS);
    return e;
  }
  // The IPv4 datagrams the NIC sent since the last call.
  std::vector<SentDatagram> SentIpv4(size_t* arpRequests = nullptr) {
    std::vector<SentDatagram> out;
    Frame f;
    // Empties the wire, so a later call sees just what was sent after this one. Frames that are
    // not IPv4 are dropped.
    while (wire.TakeSent(&f)) {
      const uint16_t type = uint16_t(f[12] << 8 | f[13]);
      // Adds to the caller's count without clearing it first, so the caller starts it at zero.
      if (type == 0x0806 && arpRequests) ++*arpRequests;
      if (type != 0x0800) continue;
      auto* h = reinterpret_cast<const formats::Ipv4Header*>(f.data() + 14);
      SentDatagram d;
      d.id = h->Identification.Get();
      d.fragment = h->FlagsAndFragment.Get();
      d.totalLength = h->TotalLength.Get();
      // Summed over the header with its checksum field in place, a correct header gives all ones
      // in ones' complement arithmetic.
      d.checksumOk = BlockChecksum(h, h->HeaderLength()) == 0xFFFF;
      // The end comes from the header's total length and not from the frame, so padding of a short
      // frame stays out: 8 bytes of data make 14 + 28 = 42 bytes, below Ethernet's minimum of 60.
      d.payload.assign(f.begin() + 14 + h->HeaderLength(), f.begin() + 14 + d.totalLength);
      out.push_back(d);
    }
    return out;
  }
  // Moves the emulated clock, 30 ms by default, so that timers and received frames are worked
  // through without real waiting.
  void Settle(uint64_t ns = 30000000) { emu::AdvanceTime(ns); }

  // Declared before the NIC that points at it, so it is destroyed after it.
  MemoryWire wire;
  std::unique_ptr<Nic> nic;
  std::unique_ptr<ManagedNetworkService> mnp;
  std::unique_ptr<ArpService> arp;
  std::unique_ptr<DeferredCallService> dpc;
  std::unique_ptr<RngService> rng;
  EFI_HANDLE image = nullptr;
  EFI_DRIVER_BINDING_PROTOCOL* binding = nullptr;
};

TEST_F(Ipv4StackTest, StartsOncePerNicWithTheLinkMtuLessTheHeader) {
  for (uint16_t vlan : {uint16_t(0), uint16_t(5)}) {
    NicConfig config;
    config.vlanId = vlan;
    Bring(config);
    ASSERT_EQ(bs->ConnectController(nic->Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
    ASSERT_NE(Service(), nullptr);
    // ConnectController has bound the driver already, so a direct second Start must be refused.
    EXPECT_EQ(binding->Start(binding, nic->Handle(), nullptr), EFI_ALREADY_STARTED);
    EXPECT_GE(nic->Snp()->Mode->MCastFilterCount, 1u);  // all-hosts
    EFI_HANDLE h;
    EFI_IP4_PROTOCOL* ip = Child(&h, nullptr);
    EFI_IP4_MODE_DATA mode{};
    ip->GetModeData(ip, &mode, nullptr, nullptr);
    EXPECT_FALSE(mode.IsStarted);
    // 1500 less the 20 bytes of IP header is 1480; a VLAN tag takes 4 more and leaves 1476.
    EXPECT_EQ(mode.MaxPacketSize, vlan ? 1476u : 1480u);
    EXPECT_EQ(mode.IcmpTypeCount, 23u);
    // The stack holds the NIC's MNP child: disconnecting that stops it.
    UINTN count = 0;
    EFI_HANDLE* all = nullptr;
    ASSERT_EQ(bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &all), EFI_SUCCESS);
    // Goes over every handle because the one that matters, the MNP child the stack holds, is not
    // known here. Most handles have nothing to do with this image, so the results are ignored.
    for (UINTN i = 0; i < count; ++i) bs->DisconnectController(all[i], image, nullptr);
    bs->FreePool(all);
    EXPECT_EQ(Service(), nullptr);
    EXPECT_EQ(mnp->LiveChildren(), 0u);
    EXPECT_EQ(emu::OutstandingAllocations(image), 0u);
    ASSERT_EQ(bs->UnloadImage(image), EFI_SUCCESS);
    // Cleared so that TearDown does not unload it again. The services go as well, in TearDown's
    // order, because the next pass calls Bring for a new set.
    image = nullptr;
    arp.reset();
    mnp.reset();
    nic.reset();
    dpc.reset();
    rng.reset();
  }
}

TEST_F(Ipv4StackTest, FragmentsGoLastFirstBehindOneArpRequest) {
  Bring();
  ASSERT_EQ(bs->ConnectController(nic->Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
  EFI_HANDLE h;
  EFI_IP4_PROTOCOL* ip = Child(&h);
  std::vector<uint8_t> data(3000);
  // Seven is odd, so the pattern takes 256 different values before it repeats. Fragment offsets
  // 1480 and 2960 are no multiples of 256, so a misplaced fragment shows up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  EFI_IP4_TRANSMIT_DATA tx{};
  std::memcpy(tx.DestinationAddress.Addr, kPeerIp, 4);
  tx.TotalDataLength = 3000;
  tx.FragmentCount = 1;
  tx.FragmentTable[0] = EFI_IP4_FRAGMENT_DATA{3000, data.data()};
  EFI_IP4_COMPLETION_TOKEN t1{NewEvent(), EFI_SUCCESS, {}}, t2{NewEvent(), EFI_SUCCESS, {}};
  t1.Packet.TxData = t2.Packet.TxData = &tx;
  ASSERT_EQ(ip->Transmit(ip, &t1), EFI_SUCCESS);
  // The token is still waiting for ARP, and a pending token may not be queued a second time.
  EXPECT_EQ(ip->Transmit(ip, &t1), EFI_ACCESS_DENIED);
  ASSERT_EQ(ip->Transmit(ip, &t2), EFI_SUCCESS);
  size_t arps = 0;
  // Neither datagram may leave before the address is known, and the second joins the request of
  // the first instead of sending its own.
  EXPECT_TRUE(SentIpv4(&arps).empty());
  EXPECT_EQ(arps, 1u);
  // The token was built with EFI_SUCCESS, so this value shows that Transmit itself marked it as
  // pending.
  EXPECT_EQ(t1.Status, EFI_NOT_READY);

  wire.Inject(EthernetFrame(Mac{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}, kPeer, 0x0806, ArpReply()));
  Settle();
  auto sent = SentIpv4();
  ASSERT_EQ(sent.size(), 6u);
  // 3000 bytes split as 1480 + 1480 + 40 at offsets 0, 1480 and 2960. In units of 8 these are 0,
  // 185 and 370. The last fragment goes first and is the one without the 0x2000 flag.
  const uint16_t frags[3] = {2960 / 8, uint16_t(0x2000 | 1480 / 8), 0x2000};
  for (size_t d = 0; d < 2; ++d) {
    std::vector<uint8_t> whole(3000);
    for (size_t i = 0; i < 3; ++i) {
      const SentDatagram& s = sent[d * 3 + i];
      EXPECT_EQ(s.fragment, frags[i]) << d << i;
      EXPECT_TRUE(s.checksumOk);
      EXPECT_EQ(s.id, sent[d * 3].id);
      // The mask drops the flags: 0x20B9 & 0x1FFF is 185, and times 8 gives byte 1480.
      const size_t at = size_t(s.fragment & 0x1FFF) * 8;
      ASSERT_LE(at + s.payload.size(), whole.size());
      std::memcpy(whole.data() + at, s.payload.data(), s.payload.size());
    }
    // The first one sent is the tail: 20 bytes of header and the 40 bytes from 2960 to 3000.
    EXPECT_EQ(sent[d * 3].totalLength, 20u + 40u);
    EXPECT_EQ(whole, data);
  }
  EXPECT_NE(sent[0].id, sent[3].id);
  EXPECT_EQ(t1.Status, EFI_SUCCESS);
  EXPECT_EQ(t2.Status, EFI_SUCCESS);
  EXPECT_EQ(bs->CheckEvent(t1.Event), EFI_SUCCESS);
  EXPECT_EQ(bs->CheckEvent(t1.Event), EFI_NOT_READY);  // signalled once
  bs->CloseEvent(t1.Event);
  bs->CloseEvent(t2.Event);
}

TEST_F(Ipv4StackTest, AnUnresolvedNextHopFailsItsDatagramsWithNoMapping) {
  Bring();
  ASSERT_EQ(bs->ConnectController(nic->Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
  EFI_HANDLE h;
  EFI_IP4_PROTOCOL* ip = Child(&h);
  uint8_t data[100] = {};
  EFI_IP4_TRANSMIT_DATA tx{};
  std::memcpy(tx.DestinationAddress.Addr, kPeerIp, 4);
  tx.TotalDataLength = 100;
  tx.FragmentCount = 1;
  tx.FragmentTable[0] = EFI_IP4_FRAGMENT_DATA{100, data};
  EFI_IP4_COMPLETION_TOKEN t{NewEvent(), EFI_SUCCESS, {}};
  t.Packet.TxData = &tx;
  ASSERT_EQ(ip->Transmit(ip, &t), EFI_SUCCESS);
  // Six seconds without a reply, enough for ARP to give up. The datagram must then complete with
  // an error, not stay parked.
  Settle(6000000000ull);
  EXPECT_EQ(t.Status, EFI_NO_MAPPING);
  EXPECT_EQ(bs->CheckEvent(t.Event), EFI_SUCCESS);
  // A parked datagram that is cancelled completes aborted and its ARP request goes.
  t.Status = EFI_SUCCESS;
  ASSERT_EQ(ip->Transmit(ip, &t), EFI_SUCCESS);
  EXPECT_EQ(arp->PendingResolutions(), 1u);
  EXPECT_EQ(ip->Cancel(ip, &t), EFI_SUCCESS);
  EXPECT_EQ(t.Status, EFI_ABORTED);
  EXPECT_EQ(arp->PendingResolutions(), 0u);
  // The cancelled token has left the stack, so naming it again finds nothing. A null token means
  // all of them and succeeds with none waiting.
  EXPECT_EQ(ip->Cancel(ip, &t), EFI_NOT_FOUND);
  EXPECT_EQ(ip->Cancel(ip, nullptr), EFI_SUCCESS);
  bs->CloseEvent(t.Event);
}

TEST_F(Ipv4StackTest, TransmitRefusesBadArguments) {
  Bring();
  ASSERT_EQ(bs->ConnectController(nic->Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
  // Two children on one address: one gives the stack payload to put a header on, the other gives
  // it packets that already carry one.
  EFI_HANDLE h, hr;
  EFI_IP4_PROTOCOL* ip = Child(&h);
  EFI_IP4_PROTOCOL* raw = Child(&hr, kOurIp, true);
  static uint8_t data[70000];
  struct Case {
    const char* what;
    bool raw;
    uint32_t total;
    std::vector<uint32_t> lengths;
    std::vector<uint8_t> options;
    EFI_STATUS status;
  };
  // The fourth case is over by a single byte: 20 of header, 40 of options and 65476 of data make
  // 65536. In the fifth the option's length is 1, less than its own type and length bytes. In the
  // last the raw header claims 24 bytes and just 22 are given.
  const Case cases[] = {
      {"fragment of length 0", false, 1, {1, 0}, {}, EFI_INVALID_PARAMETER},
      {"lengths do not add up", false, 10, {4, 4}, {}, EFI_INVALID_PARAMETER},
      {"too long", false, 65536, {65536}, {}, EFI_BAD_BUFFER_SIZE},
      {"options and data beyond 65535", false, 65476, {65476}, std::vector<uint8_t>(40, 1), EFI_BAD_BUFFER_SIZE},
      {"bad option", false, 10, {10}, {0x44, 1, 0, 0}, EFI_INVALID_PARAMETER},
      {"raw header shorter than its length", true, 22, {22}, {}, EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buf(c.total + 64);
    if (c.raw) {
      // Version 4 and a header length of 6 words, so 6 * 4 = 24 bytes.
      buf[0] = 0x46;  // 24 bytes of header, DF set
      buf[6] = 0x40;
    }
    // The structure ends in a fragment table with room for one entry, so a case with more needs
    // the bytes behind it. A vector also gives them zeroed.
    std::vector<uint8_t> txBytes(sizeof(EFI_IP4_TRANSMIT_DATA) + c.lengths.size() * sizeof(EFI_IP4_FRAGMENT_DATA));
    auto* tx = reinterpret_cast<EFI_IP4_TRANSMIT_DATA*>(txBytes.data());
    std::memcpy(tx->DestinationAddress.Addr, kPeerIp, 4);
    tx->TotalDataLength = c.total;
    tx->FragmentCount = uint32_t(c.lengths.size());
    for (size_t i = 0; i < c.lengths.size(); ++i)
      tx->FragmentTable[i] = EFI_IP4_FRAGMENT_DATA{c.lengths[i], c.total > buf.size() ? data : buf.data()};
    tx->OptionsLength = uint32_t(c.options.size());
    tx->OptionsBuffer = c.options.empty() ? nullptr : const_cast<uint8_t*>(c.options.data());
    EFI_IP4_COMPLETION_TOKEN t{NewEvent(), EFI_SUCCESS, {}};
    t.Packet.TxData = tx;
    EFI_IP4_PROTOCOL* p = c.raw ? raw : ip;
    EXPECT_EQ(p->Transmit(p, &t), c.status) << c.what;
    // A refused send must leave the caller's fragment table as it was.
    EXPECT_EQ(tx->FragmentTable[0].FragmentBuffer, c.total > buf.size() ? data : buf.data()) << c.what;
    bs->CloseEvent(t.Event);
  }
  EFI_IP4_COMPLETION_TOKEN t{nullptr, EFI_SUCCESS, {}};
  // No event and no data to send: refused before anything is queued.
  EXPECT_EQ(ip->Transmit(ip, &t), EFI_INVALID_PARAMETER);
}

// Each destination sees its own sequence: a watcher of one learns nothing of the others.
TEST_F(Ipv4StackTest, IdentificationsAreKeptPerDestination) {
  Bring();
  ASSERT_EQ(bs->ConnectController(nic->Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
  EFI_HANDLE h;
  EFI_IP4_PROTOCOL* ip = Child(&h);
  uint8_t data[8] = {};
  // Sends 8 bytes, waits for completion and returns the identification seen on the wire, or 0
  // unless exactly one packet left. The transmit data lives in this call, which is why it must
  // complete before returning.
  auto send = [&](EFI_IPv4_ADDRESS to) {
    EFI_IP4_TRANSMIT_DATA tx{};
    tx.DestinationAddress = to;  // broadcasts: no ARP
    tx.TotalDataLength = 8;
    tx.FragmentCount = 1;
    tx.FragmentTable[0] = EFI_IP4_FRAGMENT_DATA{8, data};
    EFI_IP4_COMPLETION_TOKEN t{NewEvent(), EFI_SUCCESS, {}};
    t.Packet.TxData = &tx;
    EXPECT_EQ(ip->Transmit(ip, &t), EFI_SUCCESS);
    Settle();
    EXPECT_EQ(t.Status, EFI_SUCCESS);
    bs->CloseEvent(t.Event);
    auto sent = SentIpv4();
    return sent.size() == 1 ? sent[0].id : uint16_t(0);
  };
  const EFI_IPv4_ADDRESS subnet{{10, 77, 0, 255}}, all{{255, 255, 255, 255}};
  // The other destination is put in between on purpose: with one counter for both, a2 would be a1
  // + 2.
  const uint16_t a1 = send(subnet), b = send(all), a2 = send(subnet);
  // The cast makes the sequence wrap, so 65535 is followed by 0.
  EXPECT_EQ(a2, uint16_t(a1 + 1));
  EXPECT_NE(b, uint16_t(a1 + 1));
  EXPECT_NE(b, uint16_t(a1 - 1));
}

TEST_F(Ipv4StackTest, SupportedWaitsForDeferredCalls) {
  Bring(NicConfig{}, false);
  // The NIC, MNP and ARP are in place here, so the refusal can come from the absent deferred calls
  // alone.
  EXPECT_EQ(binding->Supported(binding, nic->Handle(), nullptr), EFI_UNSUPPORTED);
  dpc = std::make_unique<DeferredCallService>();
  EXPECT_EQ(binding->Supported(binding, nic->Handle(), nullptr), EFI_SUCCESS);
}

TEST_F(Ipv4StackTest, UnloadLeavesNoNotificationBehind) {
  Bring();
  ASSERT_EQ(bs->ConnectController(nic->Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
  EFI_HANDLE h;
  Child(&h);
  ASSERT_EQ(bs->UnloadImage(image), EFI_SUCCESS);
  // Already unloaded; left set, TearDown would unload it once more.
  image = nullptr;
  EXPECT_EQ(Service(), nullptr);
  EXPECT_EQ(mnp->LiveChildren(), 0u);
  EXPECT_EQ(arp->LiveChildren(), 0u);
  // IPsec arriving now must find nothing of the unloaded image to call.
  static int ipsec;
  EFI_HANDLE ih = nullptr;
  // Installing a protocol signals whoever registered for it. A registration left by the driver
  // would now call into memory that is gone.
  ASSERT_EQ(bs->InstallProtocolInterface(&ih, &EFI_IPSEC2_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &ipsec), EFI_SUCCESS);
  bs->UninstallProtocolInterface(ih, &EFI_IPSEC2_PROTOCOL_GUID, &ipsec);
}

TEST_F(Ipv4StackTest, EveryStartFailureIsUndone) {
  Bring();
  // Fails the first allocation of Start, then the second, and so on. If Start makes k of them,
  // passes 1 to k each hit one and pass k + 1 hits none, which is the run that must succeed and
  // end the loop.
  for (uint64_t n = 1;; ++n) {
    const emu::AllocationCounts before = emu::CountAllocations();
    const size_t held = emu::OutstandingAllocations(nullptr);  // Start's are counted as ours
    emu::FailNthAllocation(n);
    EFI_STATUS s = binding->Start(binding, nic->Handle(), nullptr);
    // Switched off before the checks, so that they do not run into the failure themselves.
    emu::FailNthAllocation(0);
    // Tells a failure that was really injected from an n beyond Start's last allocation.
    const bool injected = emu::CountAllocations().injected > before.injected;
    if (!injected) {
      ASSERT_EQ(s, EFI_SUCCESS) << n;
      break;
    }
    EXPECT_TRUE(EFI_ERROR(s)) << n;
    EXPECT_EQ(Service(), nullptr) << n;
    EXPECT_EQ(mnp->LiveChildren(), 0u) << n;
    EXPECT_EQ(arp->LiveChildren(), 0u) << n;
    EXPECT_EQ(emu::OutstandingAllocations(nullptr), held) << n;
    // Ends the test if Start keeps reaching the nth allocation, instead of looping for ever.
    ASSERT_LT(n, 200u);
  }
}

}  // namespace

namespace {

// Both lists must hold four bytes: they are copied as they come, with no check. Fields not set
// here stay zero, so options such as promiscuous receive or the default address are off.
EFI_IP4_CONFIG_DATA Station(std::initializer_list<uint8_t> ip, std::initializer_list<uint8_t> mask) {
  EFI_IP4_CONFIG_DATA c{};
  c.DefaultProtocol = 17;
  std::copy(ip.begin(), ip.end(), c.StationAddress.Addr);
  std::copy(mask.begin(), mask.end(), c.SubnetMask.Addr);
  c.TimeToLive = 64;
  return c;
}

TEST_F(Ipv4StackTest, ConfigureMovesThroughItsStates) {
  Bring();
  ASSERT_EQ(bs->ConnectController(nic->Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
  EFI_HANDLE h;
  EFI_IP4_PROTOCOL* ip = Child(&h, nullptr);
  EFI_IP4_CONFIG_DATA deflt{};
  deflt.UseDefaultAddress = TRUE;
  // The rows run in order on one child, and each starts from the state the last one left.
  // Repeating the same configuration is accepted, a different one needs a NULL first. The default
  // address gives EFI_NO_MAPPING while there is none, yet the child counts as started, so it too
  // needs a NULL.
  const struct {
    const char* what;
    EFI_IP4_CONFIG_DATA config;
    bool null;
    EFI_STATUS status;
    bool started;
  } steps[] = {
      {"host part zero", Station({10, 0, 0, 0}, {255, 0, 0, 0}), false, EFI_INVALID_PARAMETER, false},
      {"class D", Station({224, 0, 0, 1}, {240, 0, 0, 0}), false, EFI_INVALID_PARAMETER, false},
      {"mask with a hole", Station({1, 2, 3, 4}, {255, 0, 255, 0}), false, EFI_INVALID_PARAMETER, false},
      {"static", Station({10, 77, 0, 2}, {255, 255, 255, 0}), false, EFI_SUCCESS, true},
      {"the same again", Station({10, 77, 0, 2}, {255, 255, 255, 0}), false, EFI_SUCCESS, true},
      {"another address", Station({10, 77, 0, 3}, {255, 255, 255, 0}), false, EFI_ALREADY_STARTED, true},
      {"the default address instead", deflt, false, EFI_ALREADY_STARTED, true},
      {"NULL", {}, true, EFI_SUCCESS, false},
      {"the default address, not there yet", deflt, false, EFI_NO_MAPPING, true},
      {"NULL again", {}, true, EFI_SUCCESS, false},
  };
  for (const auto& s : steps) {
    // Configure takes a pointer to data it may write, so each step passes a copy of its constant
    // row.
    EFI_IP4_CONFIG_DATA c = s.config;
    EXPECT_EQ(ip->Configure(ip, s.null ? nullptr : &c), s.status) << s.what;
    EFI_IP4_MODE_DATA mode{};
    ip->GetModeData(ip, &mode, nullptr, nullptr);
    EXPECT_EQ(bool(mode.IsStarted), s.started) << s.what;
  }
}

TEST_F(Ipv4StackTest, ChildrenWithOneAddressShareOneInterface) {
  Bring();
  ASSERT_EQ(bs->ConnectController(nic->Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
  EFI_HANDLE h1, h2;
  EFI_IP4_PROTOCOL* a = Child(&h1);
  EFI_IP4_PROTOCOL* b = Child(&h2);
  EXPECT_EQ(arp->LiveChildren(), 1u);  // one interface, one ARP child
  EXPECT_EQ(a->Configure(a, nullptr), EFI_SUCCESS);
  // The second child still uses the interface, so its ARP child stays; it goes with the last user
  // below.
  EXPECT_EQ(arp->LiveChildren(), 1u);
  EXPECT_EQ(b->Configure(b, nullptr), EFI_SUCCESS);
  EXPECT_EQ(arp->LiveChildren(), 0u);
  // The promiscuous filter follows the children that ask for it.
  EFI_IP4_CONFIG_DATA c = Station({10, 77, 0, 2}, {255, 255, 255, 0});
  c.AcceptPromiscuous = TRUE;
  ASSERT_EQ(a->Configure(a, &c), EFI_SUCCESS);
  EXPECT_TRUE(nic->Snp()->Mode->ReceiveFilterSetting & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS);
  ASSERT_EQ(a->Configure(a, nullptr), EFI_SUCCESS);
  // The one child that asked is no longer configured, so the filter has to go back.
  EXPECT_FALSE(nic->Snp()->Mode->ReceiveFilterSetting & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS);
  EFI_SERVICE_BINDING_PROTOCOL* sb = Service();
  EXPECT_EQ(sb->DestroyChild(sb, h1), EFI_SUCCESS);
  // The handle no longer carries the child's protocol, so the binding does not accept it as its
  // own.
  EXPECT_EQ(sb->DestroyChild(sb, h1), EFI_UNSUPPORTED);
  EXPECT_EQ(sb->DestroyChild(sb, h2), EFI_SUCCESS);
}

TEST_F(Ipv4StackTest, RoutesAreCheckedAndExportedLongestFirst) {
  Bring();
  ASSERT_EQ(bs->ConnectController(nic->Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
  EFI_HANDLE hu, h;
  EFI_IP4_PROTOCOL* idle = Child(&hu, nullptr);
  EFI_IP4_PROTOCOL* ip = Child(&h);
  EFI_IPv4_ADDRESS any{}, gw{{10, 77, 0, 1}}, net{{10, 1, 0, 0}}, m16{{255, 255, 0, 0}};
  // Order matters here too: the repeated /16 is refused because the row before added it. The
  // delete names the same network with another gateway, which shows that the gateway is part of
  // what is matched.
  const struct {
    const char* what;
    EFI_IP4_PROTOCOL* child;
    bool remove;
    EFI_IPv4_ADDRESS dest, mask, gateway;
    EFI_STATUS status;
  } cases[] = {
      {"not started", idle, false, any, any, gw, EFI_NOT_STARTED},
      {"mask with a hole", ip, false, net, EFI_IPv4_ADDRESS{{255, 0, 255, 0}}, gw, EFI_INVALID_PARAMETER},
      {"gateway off the subnet", ip, false, net, m16, EFI_IPv4_ADDRESS{{10, 78, 0, 1}}, EFI_INVALID_PARAMETER},
      {"gateway the broadcast", ip, false, net, m16, EFI_IPv4_ADDRESS{{10, 77, 0, 255}}, EFI_INVALID_PARAMETER},
      {"default route", ip, false, any, any, gw, EFI_SUCCESS},
      {"a /16", ip, false, net, m16, gw, EFI_SUCCESS},
      {"the /16 again", ip, false, net, m16, gw, EFI_ACCESS_DENIED},
      {"deleting what is not there", ip, true, net, m16, EFI_IPv4_ADDRESS{{10, 77, 0, 9}}, EFI_NOT_FOUND},
  };
  for (const auto& c : cases) {
    EFI_IPv4_ADDRESS d = c.dest, m = c.mask, g = c.gateway;
    EXPECT_EQ(c.child->Routes(c.child, c.remove, &d, &m, &g), c.status) << c.what;
  }
  EXPECT_EQ(ip->Routes(ip, FALSE, nullptr, &any, &gw), EFI_INVALID_PARAMETER);
  EFI_IP4_MODE_DATA mode{};
  ASSERT_EQ(ip->GetModeData(ip, &mode, nullptr, nullptr), EFI_SUCCESS);
  // The two routes added above and the one for the child's own subnet, which came with Configure.
  ASSERT_EQ(mode.RouteCount, 3u);
  const uint8_t masks[3] = {24, 16, 0};
  for (uint32_t i = 0; i < 3; ++i) {
    uint32_t m = 0;
    for (uint8_t byte : mode.RouteTable[i].SubnetMask.Addr) m += __builtin_popcount(byte);
    EXPECT_EQ(m, masks[i]) << i;
  }
  EXPECT_EQ(mode.RouteTable[0].GatewayAddress.Addr[3], 0);  // the subnet itself: direct
  // An explicit gateway needs no route; a destination without one has none.
  EFI_HANDLE h2;
  // On the same address as the first child but with none of its added routes, as these belong to a
  // child and not to the interface.
  EFI_IP4_PROTOCOL* other = Child(&h2, kOurIp);
  uint8_t data[8] = {};
  EFI_IP4_TRANSMIT_DATA tx{};
  tx.DestinationAddress = EFI_IPv4_ADDRESS{{192, 168, 5, 5}};
  tx.TotalDataLength = 8;
  tx.FragmentCount = 1;
  tx.FragmentTable[0] = EFI_IP4_FRAGMENT_DATA{8, data};
  EFI_IP4_COMPLETION_TOKEN t{NewEvent(), EFI_SUCCESS, {}};
  t.Packet.TxData = &tx;
  EXPECT_EQ(other->Transmit(other, &t), EFI_NOT_FOUND);
  // In order: source, gateway, protocol 17, type of service 0, time to live 64, and fragmenting
  // allowed. The gateway given here takes the place of a route lookup.
  EFI_IP4_OVERRIDE_DATA o{{{10, 77, 0, 2}}, gw, 17, 0, 64, FALSE};
  tx.OverrideData = &o;
  EXPECT_EQ(other->Transmit(other, &t), EFI_SUCCESS);
  EXPECT_EQ(arp->PendingResolutions(), 1u);  // for the gateway
  EXPECT_EQ(other->Cancel(other, &t), EFI_SUCCESS);
  bs->CloseEvent(t.Event);
}

TEST_F(Ipv4StackTest, OptionsGoWithTheFragmentsThatMustCarryThem) {
  // The top bit of an option's type says whether later fragments carry it: 0x9E has it and 0x1E
  // does not. The result is filled up to a multiple of 4, as the header length counts words, so
  // the 5 bytes of the third case become 8. In the last case the one-byte no-operation stays with
  // the option that follows it.
  const struct {
    std::vector<uint8_t> options;
    std::vector<uint8_t> first, other;
  } cases[] = {
      {{0x1E, 4, 1, 2}, {0x1E, 4, 1, 2}, {}},
      {{0x9E, 4, 1, 2}, {0x9E, 4, 1, 2}, {0x9E, 4, 1, 2}},
      {{0x1E, 5, 1, 2, 3}, {0x1E, 5, 1, 2, 3, 0, 0, 0}, {}},  // an end-of-list, then zeros
      {{1, 0x9E, 3, 7}, {1, 0x9E, 3, 7}, {1, 0x9E, 3, 7}},
  };
  for (const auto& c : cases) {
    for (bool first : {true, false}) {
      uint8_t out[40];
      // On the way in the room in out, on the way back the bytes used.
      UINT32 len = sizeof out;
      ASSERT_EQ(Ipv4CopyOptions(c.options.data(), UINT32(c.options.size()), first, out, &len), EFI_SUCCESS);
      const auto& want = first ? c.first : c.other;
      EXPECT_EQ(std::vector<uint8_t>(out, out + len), want);
    }
  }
  UINT32 need = 0;
  const uint8_t five[5] = {0x1E, 5, 1, 2, 3};
  // With no buffer the call just reports the size, padding included: 5 bytes need 8.
  EXPECT_EQ(Ipv4CopyOptions(five, 5, TRUE, nullptr, &need), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(need, 8u);
}

TEST(Ipv4Options, ValidityOfSourceRoutesAndLengths) {
  // Route options hold a type, a length, a pointer and then 4-byte slots. Length 7 is 3 + 4, one
  // slot; pointer 4 is that first slot and 8 is just past it, meaning full. A source route to send
  // must start at 4, and one received must be used up, so the same bytes can be valid in one
  // direction and not in the other.
  const struct {
    std::vector<uint8_t> options;
    bool received, valid;
  } cases[] = {
      {{7, 7, 4, 0, 0, 0, 0}, false, true},          // record route
      {{7, 8, 4, 0, 0, 0, 0, 0}, false, false},      // (L - 3) not a multiple of 4
      {{7, 7, 5, 0, 0, 0, 0}, false, false},         // pointer not a multiple of 4
      {{7, 7, 12, 0, 0, 0, 0}, false, false},        // pointer past L + 1
      {{0x83, 7, 4, 0, 0, 0, 0}, false, true},       // a loose route to send: pointer 4
      {{0x83, 7, 8, 0, 0, 0, 0}, false, false},
      {{0x89, 7, 8, 0, 0, 0, 0}, true, true},        // a strict route received: used up
      {{0x89, 7, 4, 0, 0, 0, 0}, true, false},
      {{7, 9, 4, 0, 0, 0, 0}, false, false},         // longer than what is left
      {{0x44, 1}, false, false},                     // below 2
      {{1, 1, 0, 0x44, 0}, false, true},             // ends at end-of-list
      {{0x44, 4, 0, 0}, false, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bool(Ipv4OptionsValid(c.options.data(), UINT32(c.options.size()), c.received)), c.valid)
        << int(c.options[0]) << " " << int(c.options[1]);
}

TEST_F(Ipv4StackTest, APartialFailureTakesBackTheQueuedFragments) {
  Bring();
  ASSERT_EQ(bs->ConnectController(nic->Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
  EFI_HANDLE h;
  EFI_IP4_PROTOCOL* ip = Child(&h);
  std::vector<uint8_t> data(3000);
  EFI_IP4_TRANSMIT_DATA tx{};
  std::memcpy(tx.DestinationAddress.Addr, kPeerIp, 4);
  tx.TotalDataLength = 3000;
  tx.FragmentCount = 1;
  tx.FragmentTable[0] = EFI_IP4_FRAGMENT_DATA{3000, data.data()};
  EFI_IP4_COMPLETION_TOKEN t{NewEvent(), EFI_SUCCESS, {}};
  t.Packet.TxData = &tx;
  size_t failures = 0;
  // Fails one allocation of Transmit after another. The token and its event are used again each
  // time, which works only if a failed send has forgotten the token: otherwise the next would get
  // EFI_ACCESS_DENIED.
  for (uint64_t n = 1; n < 100; ++n) {
    const emu::AllocationCounts before = emu::CountAllocations();
    emu::FailNthAllocation(n);
    EFI_STATUS s = ip->Transmit(ip, &t);
    emu::FailNthAllocation(0);
    // The loop ends with the first send that succeeds, whether no allocation was hit or the stack
    // managed without the one that failed.
    if (emu::CountAllocations().injected == before.injected || s == EFI_SUCCESS) {
      ASSERT_EQ(s, EFI_SUCCESS);  // (a token map refill may fail and leave room enough)
      break;
    }
    ++failures;
    EXPECT_EQ(s, EFI_OUT_OF_RESOURCES) << n;
    EXPECT_EQ(bs->CheckEvent(t.Event), EFI_NOT_READY) << n;  // a failed send signals nothing
  }
  // Makes sure that the sweep failed at several depths and did not succeed right away.
  EXPECT_GE(failures, 3u);
  // Only the datagram that went through is sent once ARP answers.
  wire.Inject(EthernetFrame(Mac{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}, kPeer, 0x0806, ArpReply()));
  Settle();
  // Three fragments, one datagram. Fragments left parked by a failed attempt would be released by
  // the same ARP answer and raise the count.
  EXPECT_EQ(SentIpv4().size(), 3u);
  EXPECT_EQ(t.Status, EFI_SUCCESS);
  bs->CloseEvent(t.Event);
}

}  // namespace

namespace {

TEST_F(Ipv4StackTest, NamesGroupsAndTheDefaultAddressBeforeItIsThere) {
  Bring();
  ASSERT_EQ(bs->ConnectController(nic->Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
  EFI_HANDLE h, hd;
  EFI_IP4_PROTOCOL* ip = Child(&h, nullptr);
  EFI_COMPONENT_NAME2_PROTOCOL* names = nullptr;
  ASSERT_EQ(bs->HandleProtocol(image, &EFI_COMPONENT_NAME2_PROTOCOL_GUID, reinterpret_cast<VOID**>(&names)), EFI_SUCCESS);
  CHAR16* name = nullptr;
  ASSERT_EQ(names->GetDriverName(names, "en", &name), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"IP4 Network Service Driver");
  // Without a child handle the question is about the NIC itself, which this driver does not name.
  EXPECT_EQ(names->GetControllerName(names, nic->Handle(), nullptr, "en", &name), EFI_UNSUPPORTED);
  ASSERT_EQ(names->GetControllerName(names, nic->Handle(), h, "en", &name), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"IPv4 (Not started)");
  EFI_IPv4_ADDRESS group{{224, 0, 0, 9}}, unicast{{10, 0, 0, 9}};
  // Groups checks the state before it joins: the same address is no use to a child that is not
  // configured.
  EXPECT_EQ(ip->Groups(ip, TRUE, &group), EFI_NOT_STARTED);
  EFI_IP4_CONFIG_DATA c = Station({10, 77, 0, 2}, {255, 255, 255, 0});
  ASSERT_EQ(ip->Configure(ip, &c), EFI_SUCCESS);
  ASSERT_EQ(names->GetControllerName(names, nic->Handle(), h, "en", &name), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"IPv4 (SrcIP=10.77.0.2)");
  EXPECT_EQ(ip->Groups(ip, TRUE, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ip->Groups(ip, TRUE, &unicast), EFI_INVALID_PARAMETER);

  // A child of the default address before there is one: configured, but nothing to send from.
  EFI_IP4_PROTOCOL* d = Child(&hd, nullptr);
  EFI_IP4_CONFIG_DATA deflt{};
  deflt.UseDefaultAddress = TRUE;
  deflt.DefaultProtocol = 17;
  // An error status, but the configuration is kept. The calls below therefore answer
  // EFI_NO_MAPPING and not EFI_NOT_STARTED.
  EXPECT_EQ(d->Configure(d, &deflt), EFI_NO_MAPPING);
  uint8_t data[8] = {};
  EFI_IP4_TRANSMIT_DATA tx{};
  tx.DestinationAddress = EFI_IPv4_ADDRESS{{10, 77, 0, 1}};
  tx.TotalDataLength = 8;
  tx.FragmentCount = 1;
  tx.FragmentTable[0] = EFI_IP4_FRAGMENT_DATA{8, data};
  EFI_IP4_COMPLETION_TOKEN t{NewEvent(), EFI_SUCCESS, {}};
  t.Packet.TxData = &tx;
  EXPECT_EQ(d->Transmit(d, &t), EFI_NO_MAPPING);
  EXPECT_EQ(d->Groups(d, TRUE, &group), EFI_NO_MAPPING);
  // The token was never queued, yet the answer is not EFI_NOT_FOUND: the absent address is checked
  // first.
  EXPECT_EQ(d->Cancel(d, &t), EFI_NO_MAPPING);
  bs->CloseEvent(t.Event);
}

}  // namespace

namespace {

// A held datagram as input leaves it: header (host order) before the data, in head room.
PacketBuffer* HeldDatagram(const std::vector<uint8_t>& payload) {
  // Room for the 20-byte header and the payload in one piece, so trimming later leaves the header
  // in place in front of the data.
  PacketBuffer* p = PacketBufferAlloc(UINT32(20 + payload.size()));
  UINT8* at = PacketBufferReserve(p, UINT32(20 + payload.size()), FALSE);
  at[0] = 0x45;
  // Copied in host order, so on a little-endian machine the bytes are the reverse of those on the
  // wire. Receive has to turn them round for the caller.
  const UINT16 total = UINT16(20 + payload.size()), id = 0x1234;
  std::memcpy(at + 2, &total, 2);
  std::memcpy(at + 4, &id, 2);
  at[8] = 64;
  at[9] = 17;
  const UINT32 src = 0x0A4D0001, dst = 0x0A4D0002;
  std::memcpy(at + 12, &src, 4);
  std::memcpy(at + 16, &dst, 4);
  std::memcpy(at + 20, payload.data(), payload.size());
  p->NetworkHeader = at;
  // Takes the header off the front of the data without moving anything; NetworkHeader, set just
  // before, still points at it.
  PacketBufferTrim(p, 20, TRUE);
  reinterpret_cast<Ipv4ReceiveInfo*>(p->ProtocolData)->Status = EFI_SUCCESS;
  return p;
}

// A second buffer on the same storage, as input gives each accepting child.
PacketBuffer* Share(PacketBuffer* p) {
  // Makes the buffer's own bookkeeping with no storage; the lines below point it at the storage of
  // p.
  PacketBuffer* q = PacketBufferCreateHeaders(p->SegmentCount, 0);
  q->Vector = p->Vector;
  // Counted by hand because the vector pointer was copied directly. The count is what tells
  // Receive that someone else still uses the bytes.
  ++p->Vector->RefCount;
  q->SegmentCount = p->SegmentCount;
  q->TotalSize = p->TotalSize;
  std::memcpy(q->Segments, p->Segments, p->SegmentCount * sizeof(PacketBufferSegment));
  // Carries over the receive status that HeldDatagram set.
  std::memcpy(q->ProtocolData, p->ProtocolData, sizeof q->ProtocolData);
  q->NetworkHeader = p->NetworkHeader;
  return q;
}

TEST_F(Ipv4StackTest, TheFirstOfTwoChildrenGetsACopyAndTheLastTheSharedBuffer) {
  Bring();
  // The packet buffer helpers run in the test program itself here, not in the loaded image, so the
  // program's own copy needs the system table before the first of them is called.
  UefiImageInit(nullptr, emu::SystemTable());
  ASSERT_EQ(bs->ConnectController(nic->Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
  EFI_HANDLE h1, h2;
  EFI_IP4_PROTOCOL* a = Child(&h1);
  EFI_IP4_PROTOCOL* b = Child(&h2);
  const std::vector<uint8_t> payload = {1, 2, 3, 4, 5, 6, 7, 8};
  PacketBuffer* pa = HeldDatagram(payload);
  PacketBuffer* pb = Share(pa);
  // Put straight into the children's queues in place of real input. From here on the buffers
  // belong to the children.
  ListInsertTail(&ChildFromIp4(a)->Received, &pa->Link);
  ListInsertTail(&ChildFromIp4(b)->Received, &pb->Link);

  EFI_IP4_COMPLETION_TOKEN ta{NewEvent(), EFI_NOT_READY, {}}, tb{NewEvent(), EFI_NOT_READY, {}};
  // A datagram is waiting already, so the token completes within the call.
  ASSERT_EQ(a->Receive(a, &ta), EFI_SUCCESS);
  ASSERT_EQ(ta.Status, EFI_SUCCESS);
  EFI_IP4_RECEIVE_DATA* ra = ta.Packet.RxData;
  ASSERT_NE(ra, nullptr);
  // The other child still shares the storage, so this one is given memory of its own. That leaves
  // the second as the last user, and it can have the storage itself.
  EXPECT_NE(ra->FragmentTable[0].FragmentBuffer, pb->Segments[0].Head);  // a copy
  ASSERT_EQ(b->Receive(b, &tb), EFI_SUCCESS);
  EFI_IP4_RECEIVE_DATA* rb = tb.Packet.RxData;
  ASSERT_NE(rb, nullptr);
  EXPECT_EQ(rb->FragmentTable[0].FragmentBuffer, pb->Segments[0].Head);  // the shared buffer
  for (EFI_IP4_RECEIVE_DATA* r : {ra, rb}) {
    EXPECT_EQ(r->DataLength, payload.size());
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(r->FragmentTable[0].FragmentBuffer),
                                   static_cast<uint8_t*>(r->FragmentTable[0].FragmentBuffer) + 8),
              payload);
    ASSERT_EQ(r->HeaderLength, 20u);
    // The total length is 20 + 8 = 28, held as a host number in the queue and handed out in
    // network order.
    EXPECT_EQ(r->Header->TotalLength, __builtin_bswap16(28));  // network order again
    EXPECT_EQ(r->Header->SourceAddress.Addr[3], 1);
    EXPECT_EQ(r->Options, nullptr);
  }
  // Two tokens on one event are one too many; a third waits.
  ASSERT_EQ(a->Receive(a, &tb), EFI_SUCCESS);
  // A different token with the event of one that is waiting: the event alone is enough for a
  // refusal.
  EFI_IP4_COMPLETION_TOKEN same{tb.Event, EFI_NOT_READY, {}};
  EXPECT_EQ(a->Receive(a, &same), EFI_ACCESS_DENIED);
  // The recycle events hand the received data back to the stack, so ra and rb must not be read
  // after this.
  bs->SignalEvent(ra->RecycleSignal);
  bs->SignalEvent(rb->RecycleSignal);
  // Nothing arrived for the token queued last, so it is still waiting, and cancelling with null
  // completes it as aborted.
  EXPECT_EQ(a->Cancel(a, nullptr), EFI_SUCCESS);
  EXPECT_EQ(tb.Status, EFI_ABORTED);
  bs->CloseEvent(ta.Event);
  bs->CloseEvent(tb.Event);
}

}  // namespace

namespace {

// Start's calls to MNP failing one at a time, in the order Start makes them: each failure
// leaves nothing behind, and the next Start works.
TEST_F(Ipv4StackTest, EveryFailedCallOfStartIsUndone) {
  Bring();
  // nth picks out one call of several to the same function: GetModeData is listed twice, as
  // Start's first and second use of it fail at different depths with different things to undo.
  const struct {
    const char* member;
    unsigned nth;
    const char* step;
  } cases[] = {
      {"CreateChild", 1, "the MNP child"},          {"Configure", 1, "its configuration"},
      {"GetModeData", 1, "the mode data"},          {"McastIpToMac", 1, "the all-hosts MAC"},
      {"Groups", 1, "joining all-hosts"},           {"GetModeData", 2, "the default interface"},
      {"Receive", 1, "the first receive"},
  };
  for (const auto& c : cases) {
    mnp->FailCall(c.member, EFI_DEVICE_ERROR, c.nth);
    // Start is called from here: what it allocates is counted as the caller's.
    const size_t before = emu::OutstandingAllocations(nullptr);
    const EFI_STATUS s = binding->Start(binding, nic->Handle(), nullptr);
    EXPECT_TRUE(EFI_ERROR(s)) << c.step;
    EXPECT_EQ(Service(), nullptr) << c.step;
    EXPECT_EQ(mnp->LiveChildren(), 0u) << c.step;
    EXPECT_EQ(emu::OutstandingAllocations(nullptr), before) << c.step;
  }
  // With no failure set, Start works on the same NIC, so none of the failed attempts left it half
  // bound.
  EXPECT_EQ(binding->Start(binding, nic->Handle(), nullptr), EFI_SUCCESS);
}

}  // namespace

namespace {

// The MNP service going (as when its driver stops) stops the stack through the MNP child it
// holds: children destroyed, the service gone, nothing left.
TEST_F(Ipv4StackTest, TheManagedNetworkServiceGoingStopsTheStack) {
  Bring();
  ASSERT_EQ(bs->ConnectController(nic->Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
  // Taken with the stack running and before the child exists. Stopping the stack may free more
  // than the child took, so the check at the end allows less than this but not more.
  const size_t before = emu::OutstandingAllocations(nullptr);
  EFI_HANDLE h;
  Child(&h);
  VOID* p = nullptr;
  mnp.reset();
  EXPECT_EQ(Service(), nullptr);
  // The child's handle was not destroyed by the test; the stack has to remove the protocol when it
  // stops.
  EXPECT_NE(bs->HandleProtocol(h, &EFI_IP4_PROTOCOL_GUID, &p), EFI_SUCCESS);
  EXPECT_LE(emu::OutstandingAllocations(nullptr), before);
}

// An ARP child going stops the children that use it, and with them gone the service.
TEST_F(Ipv4StackTest, AnArpChildGoingStopsTheChildrenOnIt) {
  Bring();
  ASSERT_EQ(bs->ConnectController(nic->Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
  EFI_HANDLE h, idle;
  Child(&h);
  Child(&idle, nullptr);  // on no interface: kept
  // Destroys the ARP child under the configured child's interface. The idle one has no interface
  // and so no tie to ARP.
  arp.reset();
  VOID* p = nullptr;
  EXPECT_NE(bs->HandleProtocol(h, &EFI_IP4_PROTOCOL_GUID, &p), EFI_SUCCESS);
  EXPECT_EQ(bs->HandleProtocol(idle, &EFI_IP4_PROTOCOL_GUID, &p), EFI_SUCCESS);
  // One child is left, so the service must still be there.
  EXPECT_NE(Service(), nullptr);
}

}  // namespace
