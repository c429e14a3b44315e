// ping's readers of echo replies: any IPv4 datagram (seeds made with scapy), its data split into
// two fragments at the length the first input byte gives, read as IPv4 and, with the first 40
// bytes as the header, as IPv6; no read outside the fragments.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "shell/commands/network1/Network1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t firstCap = data[0];
  ++data;
  --size;
  EFI_IP4_HEADER header{};
  const bool hasHeader = size >= sizeof header;
  size_t headerSize = 0;
  if (hasHeader) {
    std::memcpy(&header, data, sizeof header);
    headerSize = size_t(header.HeaderLength) * 4;
    if (headerSize < sizeof header || headerSize > size) headerSize = sizeof header;
  }
  // Each fragment in a buffer of its own, exactly as long as it says.
  const size_t rest = size - headerSize, first = rest < firstCap ? rest : firstCap;
  std::vector<uint8_t> one(data + headerSize, data + headerSize + first), two(data + headerSize + first, data + size);
  std::vector<uint8_t> storage(sizeof(EFI_IP4_RECEIVE_DATA) + sizeof(EFI_IP4_FRAGMENT_DATA));
  auto* rx = reinterpret_cast<EFI_IP4_RECEIVE_DATA*>(storage.data());
  rx->Header = hasHeader ? &header : nullptr;
  rx->HeaderLength = UINT32(headerSize);
  rx->DataLength = UINT32(rest);
  rx->FragmentCount = two.empty() ? (one.empty() ? 0 : 1) : 2;
  rx->FragmentTable[0] = {UINT32(one.size()), one.empty() ? nullptr : one.data()};
  rx->FragmentTable[1] = {UINT32(two.size()), two.empty() ? nullptr : two.data()};
  UINT16 sequence = 0;
  UINT32 stamp = 0;
  // Once from the sender, once from a multicast destination.
  const UINT8 group[4] = {224, 0, 0, 1};
  PingReadEchoReply(rx, header.SourceAddress.Addr, UINT32(rest), &sequence, &stamp);
  PingReadEchoReply(rx, group, UINT32(rest), &sequence, &stamp);

  EFI_IP6_HEADER header6{};
  const bool hasHeader6 = size >= sizeof header6;
  if (hasHeader6) std::memcpy(&header6, data, sizeof header6);
  const size_t rest6 = hasHeader6 ? size - sizeof header6 : size, first6 = rest6 < firstCap ? rest6 : firstCap;
  const uint8_t* body = data + (size - rest6);
  std::vector<uint8_t> one6(body, body + first6), two6(body + first6, body + rest6);
  std::vector<uint8_t> storage6(sizeof(EFI_IP6_RECEIVE_DATA) + sizeof(EFI_IP6_FRAGMENT_DATA));
  auto* rx6 = reinterpret_cast<EFI_IP6_RECEIVE_DATA*>(storage6.data());
  rx6->Header = hasHeader6 ? &header6 : nullptr;
  rx6->DataLength = UINT32(rest6);
  rx6->FragmentCount = two6.empty() ? (one6.empty() ? 0 : 1) : 2;
  rx6->FragmentTable[0] = {UINT32(one6.size()), one6.empty() ? nullptr : one6.data()};
  rx6->FragmentTable[1] = {UINT32(two6.size()), two6.empty() ? nullptr : two6.data()};
  const UINT8 allNodes[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  PingReadEcho6Reply(rx6, header6.SourceAddress.Addr, UINT32(rest6), &sequence, &stamp);
  PingReadEcho6Reply(rx6, allNodes, UINT32(rest6), &sequence, &stamp);
  return 0;
}
