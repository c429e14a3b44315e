// 64 MiB of 60 KiB UDP datagrams from a child of the stack, on a bench NIC attached to a TAP
// device of a namespace of our own, to a socket there; next to the kernel sending the same
// over a veth pair between two namespaces of our own. Real time. Needs root and /dev/net/tun
// (otherwise it says so and reports nothing).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emu/core/Machine.h"
#include "emu/net/Arp.h"
#include "emu/net/Net.h"
#include "emu/net/Rng.h"
#include "emu/net/Tap.h"
#include "tools/benchlib/Bench.h"
#include "uefi/Protocol/Ip4.h"

namespace {

// Bytes of IP payload per datagram: 61440, the first 8 of them the UDP header, so the kernel's
// side sends 61432 bytes of data to match. At an MTU of 1500 that is 42 fragments, 41 of 1480
// bytes and one of 760.
constexpr UINT32 kDatagram = 60 * 1024;

// Gives the command's exit status, or -1 if it did not exit by itself. A command ending in & gives
// 0 at once, whatever becomes of it.
int Shell(const std::string& c) {
  const int rc = std::system(c.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Reads at most 255 bytes, enough for one number; a file that cannot be opened reads as empty,
// which the caller takes for a failed run.
std::string Read(const std::string& file) {
  FILE* f = std::fopen(file.c_str(), "r");
  if (!f) return {};
  char buf[256] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  return std::string(buf, n);
}

// Seconds for the kernel to send `count` datagrams over a veth pair; negative on failure.
double KernelSeconds(const std::string& tag, size_t count) {
  // The tag holds the process id, so two runs do not meet. It also names the interfaces, which
  // Linux limits to 15 characters: "fwb", seven digits and one more make 11.
  const std::string a = tag + "a", b = tag + "b", out = "/tmp/" + tag + ".peer";
  // The status is not looked at here: without both namespaces the next command fails and clears
  // ok.
  Shell("ip netns add " + a + " && ip netns add " + b);
  bool ok = Shell("ip link add " + tag + "0 netns " + a + " type veth peer name " + tag + "1 netns " + b) == 0 &&
            Shell("ip netns exec " + a + " sh -c 'ip link set lo up; ip addr add 10.77.1.1/24 dev " + tag +
                  "0; ip link set " + tag + "0 up'") == 0 &&
            Shell("ip netns exec " + b + " sh -c 'ip link set lo up; ip addr add 10.77.1.2/24 dev " + tag +
                  "1; ip link set " + tag + "1 up'") == 0;
  if (ok) {
    // The receiver runs in the background and ends by itself after 3 seconds of silence, or after
    // 60 in any case. The pause that follows gives it time to bind.
    Shell("ip netns exec " + b + " timeout 60 python3 -c \"import socket; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);"
          "s.bind(('10.77.1.2',5555)); s.settimeout(3)\n"
          "try:\n  while True: s.recv(65536)\nexcept Exception: pass\" &");
    ::usleep(300000);
    // One datagram goes before the clock starts, so ARP is not timed, and neither is the start of
    // the interpreter. The seconds come back through a file, as an exit status cannot hold them.
    ok = Shell("ip netns exec " + a + " python3 -c \"import socket,time; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);"
               "s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1<<22); d=bytes(" + std::to_string(kDatagram - 8) +
               "); s.sendto(d,('10.77.1.2',5555)); t=time.perf_counter()\n"
               "for i in range(" + std::to_string(count) + "): s.sendto(d,('10.77.1.2',5555))\n"
               "open('" + out + "','w').write(str(time.perf_counter()-t))\"") == 0;
  }
  // Done after a failure as well; the errors are dropped because a namespace may not have been
  // made.
  Shell("ip netns del " + a + " 2>/dev/null; ip netns del " + b + " 2>/dev/null");
  const std::string t = Read(out);
  std::remove(out.c_str());
  return ok && !t.empty() ? std::atof(t.c_str()) : -1;
}

struct Child {
  EFI_IP4_PROTOCOL* ip = nullptr;
};

// Seconds for our child to send `count` datagrams, each waited for; negative on failure.
double OurSeconds(const std::string& tag, size_t count, const std::string& imageDir) {
  const std::string ns = tag + "s";
  if (Shell("ip netns add " + ns + " && ip netns exec " + ns + " sh -c 'ip link set lo up; ip tuntap add dev fwtap0 mode tap;"
            " ip addr add 10.77.0.1/24 dev fwtap0; ip link set fwtap0 up'") != 0)
    return -1;
  // A socket has to listen on the port, or the kernel would answer with ICMP errors and add work
  // to the run.
  Shell("ip netns exec " + ns + " timeout 120 python3 -c \"import socket; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);"
        "s.bind(('10.77.0.1',5555)); s.settimeout(5)\n"
        "try:\n  while True: s.recv(65536)\nexcept Exception: pass\" &");
  ::usleep(300000);
  double seconds = -1;
  std::string why;
  auto wire = emu::net::AttachedTapWire::Open(ns, "fwtap0", &why);
  if (wire) {
    emu::MachineConfig config;
    // The result is taken from the host's steady clock, so the machine must run in real time too.
    config.time = emu::TimeMode::Real;
    emu::Boot(config);
    {
      emu::net::Nic nic(emu::net::NicConfig{}, wire.get());
      emu::net::ManagedNetworkService mnp(nic.Handle(), nic.Snp());
      emu::net::ArpService arp(nic.Handle());
      emu::net::DeferredCallService dpc;
      emu::net::RngService rng;
      EFI_BOOT_SERVICES* bs = emu::BootServices();
      EFI_HANDLE image = nullptr;
      EFI_SERVICE_BINDING_PROTOCOL* sb = nullptr;
      EFI_HANDLE child = nullptr;
      EFI_IP4_PROTOCOL* ip = nullptr;
      EFI_EVENT done = nullptr;
      std::vector<uint8_t> data(kDatagram);
      EFI_IP4_TRANSMIT_DATA tx{};
      EFI_IP4_COMPLETION_TOKEN token{};
      // Sends one datagram and polls the stack until the token's event is signalled. The
      // CheckEvent that succeeds also clears the event, so the same token and event serve the next
      // send. After about two million polls it gives up and returns false.
      auto sendOne = [&]() {
        token.Status = EFI_NOT_READY;
        if (ip->Transmit(ip, &token) != EFI_SUCCESS) return false;
        for (int spins = 0; bs->CheckEvent(done) != EFI_SUCCESS; ++spins) {
          ip->Poll(ip);
          if (spins > 2000000) return false;
        }
        return token.Status == EFI_SUCCESS;
      };
      // Each step needs the one before it: the service binding is on the NIC only once the started
      // driver is connected, and the child comes from that binding. The first failure skips the
      // run and leaves seconds at -1.
      if (emu::LoadImageFromHostFile((imageDir + "/Ipv4Stack.so").c_str(), emu::BenchImageHandle(), &image) == EFI_SUCCESS &&
          bs->StartImage(image, nullptr, nullptr) == EFI_SUCCESS &&
          bs->ConnectController(nic.Handle(), nullptr, nullptr, TRUE) == EFI_SUCCESS &&
          bs->HandleProtocol(nic.Handle(), &EFI_IP4_SERVICE_BINDING_PROTOCOL_GUID, reinterpret_cast<VOID**>(&sb)) == EFI_SUCCESS &&
          sb->CreateChild(sb, &child) == EFI_SUCCESS &&
          bs->HandleProtocol(child, &EFI_IP4_PROTOCOL_GUID, reinterpret_cast<VOID**>(&ip)) == EFI_SUCCESS) {
        EFI_IP4_CONFIG_DATA c{};
        c.DefaultProtocol = 17;
        c.StationAddress = EFI_IPv4_ADDRESS{{10, 77, 0, 2}};
        c.SubnetMask = EFI_IPv4_ADDRESS{{255, 255, 255, 0}};
        c.TimeToLive = 64;
        bs->CreateEvent(0, 0, nullptr, nullptr, &done);
        // UDP to port 5555 without a checksum (0: none).
        data[0] = 0x9C, data[1] = 0x40, data[2] = 0x15, data[3] = 0xB3;
        // The UDP length, high byte first: 61440 is 0xF000, so F0 and 00. It counts the header's
        // own 8 bytes.
        data[4] = UINT8(kDatagram >> 8), data[5] = UINT8(kDatagram);
        tx.DestinationAddress = EFI_IPv4_ADDRESS{{10, 77, 0, 1}};
        tx.TotalDataLength = kDatagram;
        // One buffer of the caller's; the stack cuts it into IP fragments itself.
        tx.FragmentCount = 1;
        tx.FragmentTable[0] = EFI_IP4_FRAGMENT_DATA{kDatagram, data.data()};
        token.Event = done;
        token.Packet.TxData = &tx;
        if (ip->Configure(ip, &c) == EFI_SUCCESS && sendOne()) {  // the first one waits for ARP
          const auto start = std::chrono::steady_clock::now();
          bool ok = true;
          // The first failed send ends the loop, and the time of a broken run is not reported.
          for (size_t i = 0; i < count && ok; ++i) ok = sendOne();
          const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
          if (ok) seconds = took.count();
        }
        if (done) bs->CloseEvent(done);
        ip->Configure(ip, nullptr);
        sb->DestroyChild(sb, child);
      }
      // Unloaded inside the block, while the NIC and the services the driver was started on still
      // exist.
      if (image) bs->UnloadImage(image);
    }
    emu::Shutdown();
  } else {
    std::fprintf(stderr, "ipv4_send: %s\n", why.c_str());
  }
  Shell("ip netns del " + ns + " 2>/dev/null");
  return seconds;
}

}  // namespace

int main() {
  // Exits with 0, so a host that cannot run the bench does not count as a failure.
  if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) {
    std::fprintf(stderr, "ipv4_send: needs root and /dev/net/tun; not run\n");
    return 0;
  }
  // 67108864 / 61440 rounds down to 1092 datagrams, a little under 64 MiB; a quick run sends 16.
  const size_t count = bench::Quick() ? 16 : (64u << 20) / kDatagram;
  const std::string tag = "fwb" + std::to_string(getpid());
  const double ours = OurSeconds(tag, count, FW_IMAGE_DIR);
  const double peer = KernelSeconds(tag, count);
  // Both times are needed for a comparison, so one failed side fails the whole bench.
  if (ours < 0 || peer < 0) {
    std::fprintf(stderr, "ipv4_send: a run failed (ours %f, peer %f)\n", ours, peer);
    return 1;
  }
  bench::Report("ipv4_send", ours, peer);
  return 0;
}
