// The ARP reader on arbitrary payloads: never reads past them, and what it takes is well formed.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "emu/net/Arp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> copy(data, data + size);  // exact bounds for the sanitizer
  emu::net::ArpMessage m;
  if (emu::net::ReadArpMessage(copy.data(), copy.size(), &m)) {
    if (size < 28 || (m.operation != 1 && m.operation != 2)) std::abort();
  }
  return 0;
}
