// A stand-in EFI_IPSEC2_PROTOCOL for the IP stack's tests; no IPsec is implemented. ProcessExt
// records what it saw and, as the test asks, gives back the same fragment table, a new one it
// owns (the data with bytes added at its end) with a recycle event, or a refusal.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "uefi/Protocol/IpSec.h"

namespace emu::net {

class IpSecService {
 public:
  enum class Mode { SameTable, NewTable, ZeroHeaderNewTable, Refuse };
  struct Seen {
    uint8_t direction;
    uint8_t protocol;
    uint32_t optionsLength;
    std::vector<uint8_t> header;  // 20 bytes, network order, as given
    std::vector<uint8_t> data;    // the fragments' bytes, joined
  };
  IpSecService();  // installs the protocol on a new handle
  ~IpSecService();
  IpSecService(const IpSecService&) = delete;
  IpSecService& operator=(const IpSecService&) = delete;
  // Direction 0 inbound, 1 outbound, 2 both: the other direction gets the same table back.
  void SetMode(Mode mode, std::vector<uint8_t> tail = {}, uint8_t direction = 2);
  void SetDisabled(bool disabled);
  const std::vector<Seen>& Calls() const;
  // Recycle events signalled, once per new table given out (counted by their notifications).
  uint64_t Recycled() const;
  uint64_t TablesGiven() const;
  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace emu::net
