// The bench's TFTP client (RFC 1350, options RFC 2347-2349): EFI_MTFTP4_SERVICE_BINDING_PROTOCOL
// on a NIC handle, children with EFI_MTFTP4_PROTOCOL over a host UDP socket. Only servers on
// the loopback network 127.0.0.0/8 are reachable: any other is refused at Configure with
// EFI_ACCESS_DENIED, so no test traffic leaves the host. Time-outs run in machine time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "uefi/Protocol/Mtftp4.h"

namespace emu::net {

struct TftpOption {
  std::string name, value;
};
// The options of an OACK body (name NUL value NUL ...); false when it is malformed: an option
// without its value, a text not ended by NUL, an empty name.
bool ParseTftpOack(const uint8_t* body, size_t size, std::vector<TftpOption>* out);

struct Mtftp4Counters {
  uint64_t childrenCreated = 0, childrenDestroyed = 0;
  uint64_t requests = 0;  // RRQs sent, retries included
};

class Mtftp4Service {
 public:
  explicit Mtftp4Service(EFI_HANDLE controller);
  ~Mtftp4Service();
  Mtftp4Service(const Mtftp4Service&) = delete;
  Mtftp4Service& operator=(const Mtftp4Service&) = delete;

  const Mtftp4Counters& Counters() const;
  size_t LiveChildren() const;
  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace emu::net
