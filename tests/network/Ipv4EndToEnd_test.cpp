// The runner starts the IPv4 stack on a NIC attached to a TAP device in a namespace of this
// test's own; the probe's 4,000-byte UDP datagram reaches a python3 socket there whole, and a
// capture on the TAP shows its fragments, their checksums and the ARP exchange.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

int Shell(const std::string& command) {
  const int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string Slurp(const fs::path& file) {
  std::ifstream in(file);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool CanMakeNamespaces(std::string* why) {
  if (geteuid() != 0) *why = "needs root for a network namespace";
  else if (access("/dev/net/tun", R_OK | W_OK) != 0) *why = "no /dev/net/tun";
  else if (Shell("command -v tshark >/dev/null && command -v python3 >/dev/null") != 0) *why = "no tshark or python3";
  return why->empty();
}

// A namespace with a persistent TAP device at 10.77.0.1/24; gone with the object.
struct Namespace {
  std::string name = "fwip4" + std::to_string(getpid());
  bool ok = false;
  Namespace() {
    ok = Shell("ip netns add " + name) == 0 &&
         In("echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6; echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6") == 0 &&
         In("ip link set lo up && ip tuntap add dev fwtap0 mode tap && ip addr add 10.77.0.1/24 dev fwtap0 && "
            "ip link set fwtap0 up") == 0;
  }
  ~Namespace() { Shell("ip netns del " + name + " >/dev/null 2>&1"); }
  int In(const std::string& command) const { return Shell("ip netns exec " + name + " sh -c '" + command + "'"); }
};

void SendOnce(bool pe) {
  std::string why;
  if (!CanMakeNamespaces(&why)) GTEST_SKIP() << why;
  if (pe) {
    const fs::path fw = fs::path(FW_SOURCE_DIR) / "build/firmware";
    bool found = false;
    for (auto& e : fs::recursive_directory_iterator(fw, fs::directory_options::skip_permission_denied))
      found = found || e.path().filename() == "Ipv4Stack.efi";
    if (!found) GTEST_SKIP() << "no firmware build";
  }
  Namespace ns;
  ASSERT_TRUE(ns.ok);
  const fs::path dir = fs::temp_directory_path() / ("fwip4-" + std::to_string(getpid()) + (pe ? "pe" : "so"));
  fs::create_directories(dir);
  const std::string pcap = (dir / "tap.pcap").string(), got = (dir / "got.txt").string();
  // The receiver writes the length and a digest of the datagram it gets.
  std::ofstream(dir / "rx.py") << "import socket, hashlib\n"
                                  "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                  "s.bind(('10.77.0.1', 5555))\n"
                                  "s.settimeout(20)\n"
                                  "d, a = s.recvfrom(65536)\n"
                                  "ok = all(d[i] == (i + 8) % 251 for i in range(len(d)))\n"
                                  "open('" + got + "', 'w').write('%d %s %s\\n' % (len(d), a[0], ok))\n";
  std::thread capture([&] { ns.In("timeout 25 tshark -q -i fwtap0 -a duration:20 -c 5 -w " + pcap + " >/dev/null 2>&1"); });
  std::thread receiver([&] { ns.In("python3 " + (dir / "rx.py").string()); });
  const std::string neigh = (dir / "neigh.txt").string();
  std::thread watcher([&] {
    ns.In("for i in $(seq 300); do m=$(ip neigh show 10.77.0.2 | grep -o 52:54:00:12:34:56) && "
          "{ echo $m > " + neigh + "; break; }; sleep 0.02; done");
  });
  ::sleep(2);  // both listening
  const std::string vm = std::string(VM_EXECUTABLE) + " --state " + (dir / "state").string() + (pe ? " --pe" : "") +
                         " --driver Ipv4Stack --nic tap:" + ns.name + ":fwtap0 --image Ip4Probe --args \"5555 1500\" --time real"
                         " --keys '{wait 8000}' --log " + (dir / "log.txt").string();
  EXPECT_EQ(Shell(vm + " >" + (dir / "out.txt").string() + " 2>&1"), 0) << Slurp(dir / "out.txt");
  receiver.join();
  capture.join();
  watcher.join();
  EXPECT_EQ(Slurp(got), "3992 10.77.0.2 True\n") << Slurp(dir / "log.txt");
  EXPECT_NE(Slurp(dir / "log.txt").find("Ip4Probe: sent 4000 bytes: Success"), std::string::npos);

  // The capture: one ARP request and reply, then the fragments, last first, all checksums good.
  const std::string fields = (dir / "fields.txt").string();
  Shell("tshark -r " + pcap + " -o ip.check_checksum:TRUE -o ip.defragment:FALSE -T fields -e arp.opcode"
        " -e ip.flags.mf -e ip.frag_offset -e ip.checksum.status -e ip.len > " + fields + " 2>/dev/null");
  EXPECT_EQ(Slurp(fields),
            "1\t\t\t\t\n"
            "2\t\t\t\t\n"
            "\t0\t370\t1\t1060\n"  // offsets in 8-byte units; status 1: good
            "\t1\t185\t1\t1500\n"
            "\t1\t0\t1\t1500\n");
  // The kernel learnt our MAC (while the link was up: it forgets it with the carrier).
  EXPECT_EQ(Slurp(neigh), "52:54:00:12:34:56\n");
  fs::remove_all(dir);
}

TEST(Ipv4EndToEnd, AChildsDatagramReachesAKernelSocketWhole) { SendOnce(false); }
TEST(Ipv4EndToEnd, ThePeImagesDoTheSame) { SendOnce(true); }

}  // namespace
