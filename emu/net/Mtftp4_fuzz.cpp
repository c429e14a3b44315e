// The bench TFTP client's OACK reader: any bytes, no read past them.
#include <cstddef>
#include <cstdint>

#include "emu/net/Mtftp4.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<emu::net::TftpOption> options;
  emu::net::ParseTftpOack(data, size, &options);
  return 0;
}
