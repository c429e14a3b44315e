// Arbitrary bytes as an Ethernet frame: each header is taken only where all of it is there,
// and every accessor reads inside it.
#include <cstddef>
#include <cstdint>

#include "support/formats/Wire.h"

using namespace formats;

// Takes the Ethernet header, then ARP or IPv4, then the protocol header the IPv4 one names, and
// stops at the first that does not fit. A type other than ARP is read as IPv4, so more inputs
// reach the deeper headers. The sum gives the reads a use, and masking it with 0 returns 0 to
// libFuzzer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView frame(data, size);
  auto* eth = WireAt<EthernetHeader>(frame, 0);
  if (eth == nullptr) return 0;
  UINT64 sum = 0;
  if (eth->Type() == kEtherTypeArp) {
    if (auto* a = WireAt<ArpPacket>(frame, sizeof(*eth))) sum += a->Operation.Get() + a->ProtocolType.Get();
    return int(sum & 0);
  }
  auto* ip = WireAt<Ipv4Header>(frame, sizeof(*eth));
  if (ip == nullptr || ip->HeaderLength() < sizeof(*ip)) return 0;
  sum += ip->TotalLength.Get() + ip->FragmentOffset() + ip->Version();
  // Options move the next header: a length of 24 puts it at 38.
  UINT64 at = sizeof(*eth) + ip->HeaderLength();
  switch (ip->Protocol) {
    case kIpProtocolIcmp:
      if (auto* i = WireAt<IcmpHeader>(frame, at)) sum += i->Sequence.Get() + i->Identifier.Get();
      break;
    case kIpProtocolIgmp:
      if (auto* g = WireAt<IgmpHeader>(frame, at)) sum += g->Type + g->Group[3];
      break;
    case kIpProtocolUdp:
      if (auto* u = WireAt<UdpHeader>(frame, at)) sum += u->Length.Get() + u->DestinationPort.Get();
      break;
    default: break;
  }
  return int(sum & 0);
}
