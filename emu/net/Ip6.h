// The bench's IPv6 for ICMPv6 only: EFI_IP6_SERVICE_BINDING_PROTOCOL and EFI_IP6_CONFIG_PROTOCOL
// on a NIC handle, children with EFI_IP6_PROTOCOL over a host raw ICMPv6 socket. The one
// address is ::1 and the one reachable host is ::1: anything else is refused at Configure
// with EFI_ACCESS_DENIED. The project has no IPv6 stack; this is test equipment only.
#pragma once

#include <memory>

#include "uefi/Protocol/Ip6.h"

namespace emu::net {

class Ip6LoopbackService {
 public:
  explicit Ip6LoopbackService(EFI_HANDLE controller);
  ~Ip6LoopbackService();
  Ip6LoopbackService(const Ip6LoopbackService&) = delete;
  Ip6LoopbackService& operator=(const Ip6LoopbackService&) = delete;
  // Whether this host can open an ICMPv6 socket to ::1 (root, loopback up with IPv6 on).
  static bool Available();
  size_t LiveChildren() const;
  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace emu::net
