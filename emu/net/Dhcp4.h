// The bench's DHCP4 client (RFC 2131): its option reader (also fuzzed) and the service binding
// on a NIC whose children each run one exchange through their own MNP child, never through
// the IPv4 stack under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "emu/net/Net.h"
#include "uefi/Protocol/Dhcp4.h"

namespace emu::net {

struct DhcpOption {
  size_t at;  // offset of the option's code byte in the area read
  uint8_t code, length;
};
// The options of an option area up to its end option: pads skipped, false when an option runs
// past the area.
bool ReadDhcpOptions(const uint8_t* area, size_t size, std::vector<DhcpOption>* out);

struct Dhcp4Counters {
  uint64_t childrenCreated = 0, childrenDestroyed = 0;
  uint64_t discovers = 0, requests = 0, acks = 0;
};

// EFI_DHCP4_SERVICE_BINDING_PROTOCOL on a controller with the MNP service binding. A child's
// DISCOVER goes out with the broadcast flag; an offer its callback answers with EFI_NOT_READY
// is passed over; zeros in the configuration take 4 tries, 4 s apart, for each phase.
class Dhcp4Service {
 public:
  explicit Dhcp4Service(EFI_HANDLE controller);
  ~Dhcp4Service();
  Dhcp4Service(const Dhcp4Service&) = delete;
  Dhcp4Service& operator=(const Dhcp4Service&) = delete;

  const Dhcp4Counters& Counters() const;
  size_t LiveChildren() const;
  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace emu::net
