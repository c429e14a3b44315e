// The bench's network boot: a NIC handle (PCI function, MAC node) carrying the bench's TCP4
// service, and a child of it (MAC, IPv4 and URI nodes) with EFI_LOAD_FILE_PROTOCOL that fetches
// its URI by HTTP over that TCP4. Only "http://" URIs on the loopback network are fetched.
//
// An executable answers a size query with EFI_BUFFER_TOO_SMALL; a disk image (".img" or ".iso",
// or the content types for them) with EFI_WARN_FILE_SYSTEM, and once the caller's buffer is
// filled it is registered with EFI_RAM_DISK_PROTOCOL as a virtual disk (or CD) over that buffer,
// the child's path as parent. A size query costs a HEAD request, a filled buffer one GET.
#pragma once

#include <cstdint>
#include <string>

#include "uefi/Base.h"

namespace emu {

struct NetworkBootConfig {
  std::string uri;           // e.g. "http://127.0.0.1:8080/disk.img"
  uint8_t pciDevice = 3;     // the NIC's PCI device number under PciRoot(0)
  uint8_t mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
};

// Call after Boot. Returns the load-file handle; nullptr when the URI is not an http URI with
// a dotted IPv4 host, or an install fails.
EFI_HANDLE AddNetworkBoot(const NetworkBootConfig& config);

// Uninstalls every NIC and load-file handle added (the TCP4 services too); returns how many
// TCP4 children the downloads left alive (0 when each request cleaned up).
size_t RemoveNetworkBoots();

}  // namespace emu
