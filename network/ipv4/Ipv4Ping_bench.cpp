// The kernel's flood ping from a namespace of our own to a child's address on a bench NIC
// attached to a TAP device there (the stack answers), next to the same ping over a veth pair
// into a second namespace (the kernel answers); both with 56 and 30,000 bytes of data. The
// figure is the average round trip ping reports. Real time. Needs root, /dev/net/tun and ping
// (otherwise it says so and reports nothing).
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "emu/core/Machine.h"
#include "emu/net/Arp.h"
#include "emu/net/Net.h"
#include "emu/net/Rng.h"
#include "emu/net/Tap.h"
#include "tools/benchlib/Bench.h"
#include "uefi/Protocol/Ip4.h"

namespace {

// Builds throwaway network namespaces with shell commands, runs ping in them and reads its summary
// back from a file in /tmp. main first has OurRtts boot the emulated machine on a TAP device and
// poll the stack while ping runs in a second thread, then has KernelRtt time the veth pair. Both
// make their namespace and file names from one tag and remove them when a run ends, so the runs
// must follow one another. A time of -1 stands for a run without a usable result.
int Shell(const std::string& c) {
  const int rc = std::system(c.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string Read(const std::string& file) {
  std::string out;
  if (FILE* f = std::fopen(file.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// The average round trip in seconds from ping's summary, or -1 (also when replies were lost
// beyond a few).
double AverageRtt(const std::string& out, int count) {
  const size_t rx = out.find(" received");
  const size_t rtt = out.find("rtt min/avg/max/mdev = ");
  if (rx == std::string::npos || rtt == std::string::npos) return -1;
  // The count stands between the last comma and " received": "50 packets transmitted, 49 received"
  // gives 49. At least 95 percent must come back, which is 47 of 50 in whole numbers.
  const size_t from = out.rfind(", ", rx);
  if (std::atoi(out.c_str() + (from == std::string::npos ? 0 : from + 2)) < count * 95 / 100) return -1;
  // The label is 23 characters long, so the search starts at the minimum and stops at the slash
  // before the average. "0.031/0.045/..." gives 0.045 ms, returned as 0.000045 s.
  const char* p = std::strchr(out.c_str() + rtt + 23, '/');
  return p ? std::atof(p + 1) / 1000 : -1;
}

// Quiet mode leaves little but the summary in the file, and errors go there too, where AverageRtt
// finds no figures and returns -1.
std::string PingCommand(int count, int size, const std::string& to, const std::string& out) {
  return "ping -q -f -c " + std::to_string(count) + " -s " + std::to_string(size) + " -W 1 " + to + " > " + out + " 2>&1";
}

double KernelRtt(const std::string& tag, int count, int size) {
  const std::string a = tag + "a", b = tag + "b", out = "/tmp/" + tag + ".kping";
  Shell("ip netns add " + a + " && ip netns add " + b);
  // The steps are chained, so a failed one skips the ping; the namespaces are deleted either way,
  // which takes the veth pair with them.
  const bool ok = Shell("ip link add " + tag + "0 netns " + a + " type veth peer name " + tag + "1 netns " + b) == 0 &&
                  Shell("ip netns exec " + a + " sh -c 'ip link set lo up; ip addr add 10.77.1.1/24 dev " + tag + "0; ip link set " +
                        tag + "0 up'") == 0 &&
                  Shell("ip netns exec " + b + " sh -c 'ip link set lo up; ip addr add 10.77.1.2/24 dev " + tag + "1; ip link set " +
                        tag + "1 up'") == 0;
  if (ok) {
    Shell("ip netns exec " + a + " ping -c 1 -W 2 10.77.1.2 >/dev/null 2>&1");  // neighbours known
    Shell("ip netns exec " + a + " " + PingCommand(count, size, "10.77.1.2", out));
  }
  Shell("ip netns del " + a + " 2>/dev/null; ip netns del " + b + " 2>/dev/null");
  const double rtt = ok ? AverageRtt(Read(out), count) : -1;
  std::remove(out.c_str());
  return rtt;
}

// Both sizes against one machine: [0] 56 bytes, [1] 30,000.
bool OurRtts(const std::string& tag, int count, const std::string& imageDir, double* rtt) {
  const std::string ns = tag + "s", out = "/tmp/" + tag + ".oping";
  rtt[0] = rtt[1] = -1;
  if (Shell("ip netns add " + ns + " && ip netns exec " + ns + " sh -c 'ip link set lo up; ip tuntap add dev fwtap0 mode tap;"
            " ip addr add 10.77.0.1/24 dev fwtap0; ip link set fwtap0 up'") != 0)
    return false;
  std::string why;
  auto wire = emu::net::AttachedTapWire::Open(ns, "fwtap0", &why);
  if (wire) {
    emu::MachineConfig config;
    // ping measures by the host's clock, so the machine has to run in real time as well.
    config.time = emu::TimeMode::Real;
    emu::Boot(config);
    {
      // The NIC and the services live in a block of their own, so they are destroyed before
      // emu::Shutdown and while the wire is still open.
      emu::net::Nic nic(emu::net::NicConfig{}, wire.get());
      emu::net::ManagedNetworkService mnp(nic.Handle(), nic.Snp());
      emu::net::ArpService arp(nic.Handle());
      emu::net::DeferredCallService dpc;
      emu::net::RngService rng;
      EFI_BOOT_SERVICES* bs = emu::BootServices();
      EFI_HANDLE image = nullptr, child = nullptr;
      EFI_SERVICE_BINDING_PROTOCOL* sb = nullptr;
      EFI_IP4_PROTOCOL* ip = nullptr;
      // Each step needs the one before it, and the chain stops at the first failure. The child
      // exists once the body is entered, so it is destroyed there.
      if (emu::LoadImageFromHostFile((imageDir + "/Ipv4Stack.so").c_str(), emu::BenchImageHandle(), &image) == EFI_SUCCESS &&
          bs->StartImage(image, nullptr, nullptr) == EFI_SUCCESS &&
          bs->ConnectController(nic.Handle(), nullptr, nullptr, TRUE) == EFI_SUCCESS &&
          bs->HandleProtocol(nic.Handle(), &EFI_IP4_SERVICE_BINDING_PROTOCOL_GUID, reinterpret_cast<VOID**>(&sb)) == EFI_SUCCESS &&
          sb->CreateChild(sb, &child) == EFI_SUCCESS &&
          bs->HandleProtocol(child, &EFI_IP4_PROTOCOL_GUID, reinterpret_cast<VOID**>(&ip)) == EFI_SUCCESS) {
        EFI_IP4_CONFIG_DATA c{};
        // 17 is UDP. The child posts no receive; it gives the stack an address and a Poll to be
        // driven by.
        c.DefaultProtocol = 17;
        c.StationAddress = EFI_IPv4_ADDRESS{{10, 77, 0, 2}};
        c.SubnetMask = EFI_IPv4_ADDRESS{{255, 255, 255, 0}};
        c.TimeToLive = 64;
        if (ip->Configure(ip, &c) == EFI_SUCCESS) {
          const int sizes[2] = {56, 30000};
          for (int k = 0; k < 2; ++k) {
            // The ping runs beside; this thread is the machine, polling as a busy firmware would.
            std::atomic<bool> done{false};
            std::thread ping([&] {
              // One ping first gets the ARP exchange out of the way, so the flood does not time
              // it.
              Shell("ip netns exec " + ns + " ping -c 1 -W 2 10.77.0.2 >/dev/null 2>&1");
              Shell("ip netns exec " + ns + " " + PingCommand(count, sizes[k], "10.77.0.2", out));
              // Set after the shell has returned, so polling goes on until ping has its last reply
              // and has written its summary.
              done = true;
            });
            while (!done) ip->Poll(ip);
            ping.join();
            rtt[k] = AverageRtt(Read(out), count);
          }
        }
        // A null configuration resets the child before it is destroyed.
        ip->Configure(ip, nullptr);
        sb->DestroyChild(sb, child);
      }
      // Tested apart from the chain, because the image may be loaded even when a later step
      // failed.
      if (image) bs->UnloadImage(image);
    }
    emu::Shutdown();
  } else {
    std::fprintf(stderr, "ipv4_ping_rtt: %s\n", why.c_str());
  }
  Shell("ip netns del " + ns + " 2>/dev/null");
  std::remove(out.c_str());
  return rtt[0] > 0 && rtt[1] > 0;
}

}  // namespace

int main() {
  // Missing prerequisites return 0, so a machine that cannot run this does not count as a failure.
  if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0 || Shell("command -v ping >/dev/null") != 0) {
    std::fprintf(stderr, "ipv4_ping_rtt: needs root, /dev/net/tun and ping; not run\n");
    return 0;
  }
  const int count = bench::Quick() ? 50 : 5000;
  // The process id keeps the names of runs at the same time apart, and the tag is short enough for
  // an interface name, which Linux limits to 15 characters.
  const std::string tag = "fwp" + std::to_string(getpid());
  double ours[2];
  const bool ok = OurRtts(tag, count, FW_IMAGE_DIR, ours);
  // A braced list is evaluated left to right, so the second run reuses the names after the first
  // has deleted them.
  const double peer[2] = {KernelRtt(tag, count, 56), KernelRtt(tag, count, 30000)};
  if (!ok || peer[0] < 0 || peer[1] < 0) {
    std::fprintf(stderr, "ipv4_ping_rtt: a run failed (ours %f %f, peer %f %f)\n", ours[0], ours[1], peer[0], peer[1]);
    return 1;
  }
  bench::Report("ipv4_ping_rtt", ours[0], peer[0]);
  bench::Report("ipv4_ping_rtt_30000", ours[1], peer[1]);
  return 0;
}
