// The bench's ARP for IPv4 over Ethernet: the frame reader (also fuzzed) and the service
// binding on a NIC whose children each resolve and answer through their own MNP child.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "emu/net/Net.h"
#include "uefi/Protocol/Arp.h"

namespace emu::net {

// One ARP message for IPv4 over Ethernet, read out of a frame's payload.
struct ArpMessage {
  uint16_t operation = 0;  // 1 request, 2 reply
  Mac senderMac{}, targetMac{};
  uint32_t senderIp = 0, targetIp = 0;  // network order bytes as a big-endian number
};
// False for anything but a well-formed Ethernet/IPv4 request or reply (trailing padding is
// allowed).
bool ReadArpMessage(const uint8_t* payload, size_t size, ArpMessage* out);

struct ArpCounters {
  uint64_t childrenCreated = 0;
  uint64_t childrenDestroyed = 0;
  uint64_t requestsSent = 0;
  uint64_t repliesSent = 0;
};

// EFI_ARP_SERVICE_BINDING_PROTOCOL on a controller that already carries the MNP service
// binding. Zeros in a child's configuration take the defaults below; a resolution is asked
// 1 + RetryCount times, RetryTimeOut apart, then its events are signalled with the MAC left zero.
class ArpService {
 public:
  static constexpr uint32_t kDefaultRetryCount = 3;
  static constexpr uint64_t kDefaultRetryTimeOut = 10000000;    // 1 s in 100 ns units
  static constexpr uint64_t kDefaultEntryTimeOut = 4000000000;  // 400 s

  explicit ArpService(EFI_HANDLE controller);
  ~ArpService();
  ArpService(const ArpService&) = delete;
  ArpService& operator=(const ArpService&) = delete;

  const ArpCounters& Counters() const;
  size_t LiveChildren() const;
  size_t PendingResolutions() const;
  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace emu::net
