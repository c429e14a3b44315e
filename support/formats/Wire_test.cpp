// Wire headers over a captured ARP request and an IPv4/UDP frame: fields in host order through
// the accessors, setters writing network order.
#include <gtest/gtest.h>

#include <vector>

#include "support/formats/Wire.h"

namespace {

using namespace formats;

// Reads a fixed ARP frame through const views, then writes an IPv4 frame through mutable ones and
// checks the raw bytes, so a getter and setter that were wrong in the same way would still show.
TEST(Wire, ReadsAndWritesNetworkOrder) {
  const std::vector<UINT8> arp = {
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x52, 0x54, 0x00, 0x12, 0x34, 0x56, 0x08, 0x06,  // Ethernet
      0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01, 0x52, 0x54, 0x00, 0x12, 0x34, 0x56,  // ARP
      10,   0,    2,    15,   0,    0,    0,    0,    0,    0,    10,   0,    2,    2};
  ByteView v(arp.data(), arp.size());
  auto* eth = WireAt<EthernetHeader>(v, 0);
  ASSERT_NE(eth, nullptr);
  EXPECT_EQ(eth->Type(), kEtherTypeArp);
  auto* a = WireAt<ArpPacket>(v, sizeof(EthernetHeader));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->HardwareType.Get(), kArpHardwareEthernet);
  EXPECT_EQ(a->ProtocolType.Get(), kEtherTypeIpv4);
  EXPECT_EQ(a->Operation.Get(), kArpRequest);
  EXPECT_EQ(a->TargetProtocol[3], 2);
  EXPECT_EQ(WireAt<ArpPacket>(v, sizeof(EthernetHeader) + 1), nullptr) << "one byte short";

  // Ethernet 14, IPv4 with 4 bytes of options 24, UDP 8 and payload 8 make 54 bytes.
  std::vector<UINT8> frame(14 + 24 + 8 + 8, 0);
  auto* e = WireAt<EthernetHeader>(frame.data(), frame.size(), 0);
  e->SetType(kEtherTypeIpv4);
  EXPECT_EQ(frame[12], 0x08);
  EXPECT_EQ(frame[13], 0x00);
  auto* ip = WireAt<Ipv4Header>(frame.data(), frame.size(), 14);
  ip->SetVersionAndLength(4, 24);
  ip->TotalLength.Set(24 + 16);
  // The low 13 bits count units of 8 bytes, so 3 reads back as offset 24.
  ip->FlagsAndFragment.Set(0x2000 | 3);
  ip->Protocol = kIpProtocolUdp;
  // Version 4 in the high half, 24 / 4 = 6 in the low half.
  EXPECT_EQ(frame[14], 0x46);
  EXPECT_EQ(frame[17], 40);
  EXPECT_EQ(ip->Version(), 4);
  EXPECT_EQ(ip->HeaderLength(), 24u);
  EXPECT_TRUE(ip->MoreFragments());
  EXPECT_FALSE(ip->DontFragment());
  EXPECT_EQ(ip->FragmentOffset(), 24u);
  auto* udp = WireAt<UdpHeader>(frame.data(), frame.size(), 14 + ip->HeaderLength());
  // 3260 is 0x0CBC, high byte first in the frame.
  udp->DestinationPort.Set(3260);
  EXPECT_EQ(frame[14 + 24 + 2], 0x0C);
  EXPECT_EQ(frame[14 + 24 + 3], 0xBC);
  // The ICMP header reuses the 8 payload bytes, so its sequence ends the frame.
  auto* icmp = WireAt<IcmpHeader>(frame.data(), frame.size(), frame.size() - 8);
  icmp->Sequence.Set(0x0102);
  EXPECT_EQ(frame.back(), 0x02);
  EXPECT_EQ(WireAt<IgmpHeader>(frame.data(), frame.size(), frame.size() - 7), nullptr);
}

}  // namespace
