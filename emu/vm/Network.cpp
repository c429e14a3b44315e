/*
 * Turns --nic options into network stacks on TAP devices, and starts the drivers that run before
 * the image. ParseNicOption fills one VmNicOption per text; AttachVmNetwork opens each TAP and
 * stacks the services on the NIC's handle, and the resulting VmNetwork owns them. An idle hook and
 * a timer event may hold a raw pointer to that object, so its destructor removes them before it
 * takes the services down. Drivers are handled separately, as a list of image handles that the
 * caller keeps.
 */
#include "emu/vm/Network.h"

#include <cstdio>
#include <cstdlib>

#include "emu/net/Arp.h"
#include "emu/net/Dhcp4.h"
#include "emu/net/Ip6.h"
#include "emu/tcp/Tcp.h"
#include "emu/net/Mtftp4.h"
#include "emu/net/Net.h"
#include "emu/net/Rng.h"
#include "emu/net/Tap.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/PciIo.h"

namespace emu {

// Settings are gathered in a local copy and stored in *out at the very end, so a failed parse
// leaves the caller's option untouched.
bool ParseNicOption(const std::string& text, VmNicOption* out, std::string* error) {
  // Returns false so that each check can report and leave in one statement.
  auto bad = [&](const std::string& why) {
    *error = "--nic " + text + ": " + why + " (tap:NS:DEV[,mac=..][,mtu=..][,vlan=..][,pci=B:D.F][,tftp=off][,ip6=off])";
    return false;
  };
  if (text.rfind("tap:", 0) != 0) return bad("only tap: NICs");
  std::string rest = text.substr(4);
  std::vector<std::string> parts;
  // Splits at commas and keeps empty pieces: "t:eth0,vlan=5" gives "t:eth0" and "vlan=5", while a
  // trailing comma gives an empty piece that is refused below as an unknown setting.
  for (size_t at = 0;;) {
    size_t comma = rest.find(',', at);
    parts.push_back(rest.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  const size_t colon = parts[0].find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= parts[0].size()) return bad("needs a namespace and a device");
  VmNicOption s;
  s.ns = parts[0].substr(0, colon);
  s.dev = parts[0].substr(colon + 1);
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    char* end = nullptr;
    if (p.rfind("mac=", 0) == 0) {
      unsigned b[6];
      char tail;
      // The extra %c catches trailing text: it would make the count 7, and a short address gives
      // fewer than 6. The lowest bit of the first byte marks a group address, so 52:... passes and
      // 01:... is refused.
      if (std::sscanf(p.c_str() + 4, "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6 ||
          (b[0] & 1))
        return bad("mac takes six hex bytes of a unicast address");
      for (int k = 0; k < 6; ++k) s.mac[size_t(k)] = uint8_t(b[k]);
    } else if (p.rfind("mtu=", 0) == 0) {
      const unsigned long v = std::strtoul(p.c_str() + 4, &end, 10);
      // A nonzero *end means text after the digits. An empty value reads as 0 and fails the range
      // check.
      if (*end != 0 || v < 576 || v > 9000) return bad("mtu takes 576 to 9000");
      s.mtu = uint32_t(v);
    } else if (p.rfind("vlan=", 0) == 0) {
      const unsigned long v = std::strtoul(p.c_str() + 5, &end, 10);
      // The range is checked before the value is narrowed to 16 bits.
      if (*end != 0 || v < 1 || v > 4094) return bad("vlan takes 1 to 4094");
      s.vlan = uint16_t(v);
    } else if (p.rfind("pci=", 0) == 0) {
      unsigned bus = 0, dev = 0, fn = 0;
      char tail;
      // "03:1f.2" gives bus 3, device 31, function 2; "00:20.0" is refused because 0x20 is above
      // the last device number, 0x1F.
      if (std::sscanf(p.c_str() + 4, "%2x:%2x.%1x%c", &bus, &dev, &fn, &tail) != 3 || dev > 0x1F || fn > 7)
        return bad("pci takes BUS:DEVICE.FUNCTION in hex, as lspci writes it");
      s.pci = true;
      s.pciBus = uint8_t(bus), s.pciDevice = uint8_t(dev), s.pciFunction = uint8_t(fn);
    } else if (p == "tftp=off") {
      s.tftp = false;
    } else if (p == "ip6=off") {
      s.ip6 = false;
    } else {
      return bad("unknown setting '" + p + "'");
    }
  }
  *out = s;
  return true;
}

class VmNetwork {
 public:
  // Members are destroyed in reverse order, so the wire outlives the NIC that holds a raw pointer
  // to it. This also covers a port dropped half built when AttachVmNetwork fails.
  struct Port {
    std::unique_ptr<net::AttachedTapWire> wire;
    std::unique_ptr<net::Nic> nic;
    std::unique_ptr<net::ManagedNetworkService> mnp;
    std::unique_ptr<net::ArpService> arp;
    std::unique_ptr<net::Dhcp4Service> dhcp;
    std::unique_ptr<net::Mtftp4Service> mtftp;
    std::unique_ptr<net::Ip6LoopbackService> ip6;
  };
  std::vector<Port> ports;
  // Shared by all ports. Both are released after the destructor's body has taken down the services
  // of each port.
  std::unique_ptr<net::DeferredCallService> deferred;
  std::unique_ptr<net::RngService> rng;
  // Stays -1 when no idle hook was added, which the destructor checks.
  int idle = -1;
  EFI_EVENT lateDhcp = nullptr;

  // Timer callback that gives each port still lacking DHCP4 its service.
  static VOID EFIAPI InstallDhcp(EFI_EVENT, VOID* context) {
    auto* n = static_cast<VmNetwork*>(context);
    for (Port& p : n->ports)
      if (!p.dhcp) p.dhcp = std::make_unique<net::Dhcp4Service>(p.nic->Handle());
  }

  // Waits on the first port's wire and notes activity when Wait returns true.
  static void Idle(void* context) {
    auto* n = static_cast<VmNetwork*>(context);
    if (!n->ports.empty() && n->ports.front().wire->Wait(1)) NoteActivity();
  }

  ~VmNetwork() {
    // The hook and the event carry this object's address, so they go before anything they could
    // touch.
    if (idle >= 0) RemoveIdleHook(idle);
    if (lateDhcp) BootServices()->CloseEvent(lateDhcp);
    // The TCP4 services were installed on the NIC handles, so they are shut down while those
    // handles still exist.
    if (!ports.empty()) ShutdownTcp4();
    for (auto it = ports.rbegin(); it != ports.rend(); ++it) {
      it->ip6.reset();
      it->mtftp.reset();
      it->dhcp.reset();
      it->arp.reset();
      it->mnp.reset();
      it->nic.reset();
    }
  }
};

// Defined here because the header only declares VmNetwork, and delete needs the complete type to
// run its destructor.
void VmNetworkDeleter::operator()(VmNetwork* n) const { delete n; }

namespace {

// The device path (without its end) of the PCI I/O handle of the NIC's function.
bool PciFunctionPath(const VmNicOption& nic, std::vector<uint8_t>* path) {
  EFI_BOOT_SERVICES* bs = BootServices();
  EFI_HANDLE* handles = nullptr;
  UINTN count = 0;
  if (bs->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &count, &handles) != EFI_SUCCESS) return false;
  bool found = false;
  for (UINTN i = 0; i < count && !found; ++i) {
    VOID* p = nullptr;
    if (bs->HandleProtocol(handles[i], &EFI_PCI_IO_PROTOCOL_GUID, &p) != EFI_SUCCESS) continue;
    auto* io = static_cast<EFI_PCI_IO_PROTOCOL*>(p);
    UINTN seg = 0, bus = 0, dev = 0, fn = 0;
    // The option has no field for a segment, so only segment 0 can match. A matching function
    // without a device path is passed over as well.
    if (io->GetLocation(io, &seg, &bus, &dev, &fn) != EFI_SUCCESS || seg != 0 || bus != nic.pciBus ||
        dev != nic.pciDevice || fn != nic.pciFunction ||
        bs->HandleProtocol(handles[i], &EFI_DEVICE_PATH_PROTOCOL_GUID, &p) != EFI_SUCCESS)
      continue;
    // Bytes 2 and 3 of a node hold its whole length, low byte first: 6 and 0 mean that 6 bytes are
    // copied and skipped. The end node is left out so that further nodes can follow.
    for (auto* n = static_cast<const uint8_t*>(p); n[0] != END_DEVICE_PATH_TYPE; n += n[2] | n[3] << 8)
      path->insert(path->end(), n, n + (n[2] | n[3] << 8));
    found = true;
  }
  bs->FreePool(handles);
  return found;
}

}  // namespace

VmNetworkPtr AttachVmNetwork(const std::vector<VmNicOption>& nics, bool realTime, uint64_t dhcp4AfterMs,
                             std::string* error) {
  VmNetworkPtr n(new VmNetwork());
  // An empty network is still a non-null result, since null tells the caller that attaching
  // failed.
  if (nics.empty()) return n;
  n->deferred = std::make_unique<net::DeferredCallService>();
  n->rng = std::make_unique<net::RngService>();
  for (const VmNicOption& nic : nics) {
    std::string why;
    VmNetwork::Port port;
    port.wire = net::AttachedTapWire::Open(nic.ns, nic.dev, &why);
    if (!port.wire) {
      *error = "vm: --nic tap:" + nic.ns + ":" + nic.dev + ": " + why;
      return nullptr;
    }
    net::NicConfig config;
    config.mac = nic.mac;
    config.maxPacketSize = nic.mtu;
    config.vlanId = nic.vlan;
    if (nic.pci && !PciFunctionPath(nic, &config.parentPath)) {
      *error = "vm: --nic tap:" + nic.ns + ":" + nic.dev + ": no PCI I/O for its function";
      return nullptr;
    }
    // The raw pointer survives the later move of the port, which moves the unique_ptr and not the
    // wire itself.
    port.nic = std::make_unique<net::Nic>(config, port.wire.get());
    port.mnp = std::make_unique<net::ManagedNetworkService>(port.nic->Handle(), port.nic->Snp());
    port.arp = std::make_unique<net::ArpService>(port.nic->Handle());
    // With a delay set this stays null, and InstallDhcp fills it in when the timer fires.
    if (dhcp4AfterMs == 0) port.dhcp = std::make_unique<net::Dhcp4Service>(port.nic->Handle());
    if (nic.tftp) port.mtftp = std::make_unique<net::Mtftp4Service>(port.nic->Handle());
    if (nic.ip6) port.ip6 = std::make_unique<net::Ip6LoopbackService>(port.nic->Handle());
    // TCP4 over host sockets opened in the NIC's namespace, so its addresses are reachable.
    if (!AddTcp4Service(port.nic->Handle(), nic.ns.c_str())) {
      *error = "vm: --nic tap:" + nic.ns + ":" + nic.dev + ": no TCP4 in namespace " + nic.ns + " (/run/netns)";
      return nullptr;
    }
    // Ports are added only when complete. On an earlier return, n's destructor takes down the NICs
    // attached so far.
    n->ports.push_back(std::move(port));
  }
  if (dhcp4AfterMs != 0) {
    EFI_BOOT_SERVICES* bs = BootServices();
    // Returning n later does not move the object, so the address given to the event stays valid.
    // UEFI timers count in units of 100 ns, so 250 ms becomes 2,500,000.
    if (bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, VmNetwork::InstallDhcp, n.get(), &n->lateDhcp) !=
            EFI_SUCCESS ||
        bs->SetTimer(n->lateDhcp, TimerRelative, dhcp4AfterMs * 10000) != EFI_SUCCESS) {
      *error = "vm: --dhcp4-after: cannot arm its timer";
      return nullptr;
    }
  }
  if (realTime) n->idle = AddIdleHook(VmNetwork::Idle, n.get());
  return n;
}

// After a failure *loaded still lists the drivers started before it, so the caller can unload
// them.
bool StartVmDrivers(const std::vector<std::string>& files, std::vector<EFI_HANDLE>* loaded, std::string* error) {
  EFI_BOOT_SERVICES* bs = BootServices();
  for (const std::string& file : files) {
    EFI_HANDLE image = nullptr;
    EFI_STATUS s = LoadImageFromHostFile(file.c_str(), BenchImageHandle(), &image);
    if (s == EFI_SUCCESS) s = bs->StartImage(image, nullptr, nullptr);
    if (EFI_ERROR(s)) {
      char hex[24];
      std::snprintf(hex, sizeof hex, "0x%llX", static_cast<unsigned long long>(s));
      // An empty name means the status is not a known one, and the hex value is printed instead.
      const char* name = StatusName(s);
      *error = "vm: --driver " + file + ": " + (*name ? std::string(name) : std::string(hex));
      return false;
    }
    loaded->push_back(image);
  }
  if (files.empty()) return true;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  // Connecting waits until all drivers have started, so that their order does not decide which
  // handles they get to see. The results are ignored because a handle that no driver takes is
  // normal.
  if (bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles) == EFI_SUCCESS) {
    for (UINTN i = 0; i < count; ++i) bs->ConnectController(handles[i], nullptr, nullptr, TRUE);
    bs->FreePool(handles);
  }
  return true;
}

void UnloadVmDrivers(const std::vector<EFI_HANDLE>& loaded) {
  // The status is ignored, so a driver that refuses to unload does not keep the others loaded.
  for (auto it = loaded.rbegin(); it != loaded.rend(); ++it) BootServices()->UnloadImage(*it);
}

}  // namespace emu
