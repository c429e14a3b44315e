// The DHCP option reader on any area: every option it reports lies inside the area.
#include <cstdlib>

#include "emu/net/Dhcp4.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<emu::net::DhcpOption> opts;
  if (emu::net::ReadDhcpOptions(data, size, &opts))
    for (const auto& o : opts)
      if (o.at + 2 + o.length > size || data[o.at] != o.code || data[o.at + 1] != o.length) std::abort();
  return 0;
}
