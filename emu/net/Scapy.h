// Frames made by scapy (Debian's python3-scapy) for tests that need hostile or oddly shaped
// traffic built by a tool other than the code under test. Each expression is Python evaluated
// with scapy's names and: E, an Ethernet header from PEER_MAC to US_MAC; US and PEER, the two
// IPv4 addresses given; igmp(type, time, group[, chksum]), an IGMPv2 message as Raw; withopts(ip, bytes), the IPv4 packet
// with those bytes as its options (lengths and checksum made right) as Raw. It yields a packet or a list of packets; each becomes a whole frame.
#pragma once

#include <string>
#include <vector>

#include "emu/net/Net.h"

namespace emu::net {

struct ScapyContext {
  std::string us = "10.77.0.2", peer = "10.77.0.1";
  std::string usMac = "52:54:00:12:34:56", peerMac = "02:00:00:00:00:01";
};

// The python3 that has scapy, or "" (whyNot says why).
std::string ScapyPython(std::string* whyNot);
// One set of frames per expression; an empty result when scapy is missing or an expression
// fails (the error goes to stderr).
std::vector<std::vector<Frame>> ScapyFrames(const std::vector<std::string>& expressions,
                                            const ScapyContext& context = ScapyContext{});

}  // namespace emu::net
