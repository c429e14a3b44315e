// The runner's network and driver stage: NICs on TAP devices of the test's namespace, each with
// SNP, MNP and ARP (deferred calls and RNG once per machine), and drivers started before the image.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "emu/vm/Vm.h"

namespace emu {

// "tap:NS:DEV[,mac=52:54:00:12:34:56][,mtu=1500][,vlan=5][,tftp=off][,ip6=off]"; false with a message.
bool ParseNicOption(const std::string& text, VmNicOption* spec, std::string* error);

class VmNetwork;
struct VmNetworkDeleter {
  void operator()(VmNetwork* n) const;
};
using VmNetworkPtr = std::unique_ptr<VmNetwork, VmNetworkDeleter>;
// Attaches every NIC; NULL with a message naming the first that cannot be attached. With real
// time the machine's idle wait sleeps on the TAP devices. A nonzero dhcp4AfterMs installs the
// DHCP4 service bindings that many milliseconds of machine time later, as a driver loaded late.
VmNetworkPtr AttachVmNetwork(const std::vector<VmNicOption>& nics, bool realTime, uint64_t dhcp4AfterMs,
                             std::string* error);

// Loads and starts each driver file in order, then connects every handle recursively once.
// False with a message for a driver that cannot be loaded or whose entry fails; *loaded gets
// the images that stay resident.
bool StartVmDrivers(const std::vector<std::string>& files, std::vector<EFI_HANDLE>* loaded, std::string* error);
// Unloads them, last first (a driver without Unload stays).
void UnloadVmDrivers(const std::vector<EFI_HANDLE>& loaded);

}  // namespace emu
