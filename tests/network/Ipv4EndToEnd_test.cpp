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
#include <vector>

#include "tools/testlib/Command.h"

namespace {

namespace fs = std::filesystem;
using testlib::Shell;
using testlib::Slurp;

bool CanMakeNamespaces(std::string* why) {
  if (geteuid() != 0) *why = "needs root for a network namespace";
  else if (access("/dev/net/tun", R_OK | W_OK) != 0) *why = "no /dev/net/tun";
  else if (Shell("command -v tshark >/dev/null && command -v python3 >/dev/null") != 0) *why = "no tshark or python3";
  return why->empty();
}

// A namespace with a persistent TAP device at 10.77.0.1/24 (or a port of a snooping bridge
// that holds the address); gone with the object.
struct Namespace {
  std::string name = "fwip4" + std::to_string(getpid());
  bool ok = false;
  explicit Namespace(bool bridge = false) {
    ok = Shell("ip netns add " + name) == 0 &&
         In("echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6; echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6") == 0 &&
         In("ip link set lo up && ip tuntap add dev fwtap0 mode tap") == 0 &&
         (bridge ? In("ip link add br0 type bridge mcast_snooping 1 mcast_querier 1 && ip link set fwtap0 master br0 && "
                      "ip addr add 10.77.0.1/24 dev br0 && ip link set br0 up && ip link set fwtap0 up") == 0
                 : In("ip addr add 10.77.0.1/24 dev fwtap0 && ip link set fwtap0 up") == 0);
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
    if (fs::exists(fw))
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

struct ListenRun {
  fs::path dir;
  std::thread vm;
  ListenRun(const Namespace& ns, const std::string& tag, const std::string& args) {
    dir = fs::temp_directory_path() / ("fwip4-" + std::to_string(getpid()) + tag);
    fs::create_directories(dir);
    const std::string cmd = std::string(VM_EXECUTABLE) + " --state " + (dir / "state").string() +
                            " --driver Ipv4Stack --nic tap:" + ns.name + ":fwtap0 --image Ip4Listen --args \"" + args +
                            "\" --time real --keys '{wait 1}' --log " + (dir / "log.txt").string() + " >" +
                            (dir / "out.txt").string() + " 2>&1";
    vm = std::thread([cmd] { Shell(cmd); });
  }
  std::string Log() { return Slurp(dir / "log.txt"); }
  ~ListenRun() {
    if (vm.joinable()) vm.join();
    if (!::testing::Test::HasFailure()) fs::remove_all(dir);  // kept for a look when it failed
  }
};

// The count of "N received" in ping's summary, or -1.
int Received(const std::string& out) {
  const size_t at = out.find(" received");
  if (at == std::string::npos) return -1;
  size_t from = out.rfind(", ", at);
  return std::atoi(out.c_str() + (from == std::string::npos ? 0 : from + 2));
}

TEST(Ipv4EndToEnd, TheKernelsPingsAndDatagramsAreAnsweredThroughTheTap) {
  std::string why;
  if (!CanMakeNamespaces(&why) || Shell("command -v ping >/dev/null") != 0) GTEST_SKIP() << (why.empty() ? "no ping" : why);
  Namespace ns;
  ASSERT_TRUE(ns.ok);
  ListenRun run(ns, "listen", "30000 0");
  const fs::path& dir = run.dir;
  const std::string pcap = (dir / "tap.pcap").string();
  std::thread capture([&] { ns.In("timeout 40 tshark -q -i fwtap0 -a duration:28 -w " + pcap + " >/dev/null 2>&1"); });
  ::sleep(3);  // the machine up, the child configured, the capture running
  const std::string p1 = (dir / "p1.txt").string(), p2 = (dir / "p2.txt").string(), p3 = (dir / "p3.txt").string();
  ns.In("ping -c 3 -i 0.2 -W 3 10.77.0.2 > " + p1 + " 2>&1");
  ns.In("ping -c 2 -i 0.5 -W 3 -s 30000 10.77.0.2 > " + p2 + " 2>&1");
  ns.In("ping -f -c 500 -W 1 10.77.0.2 > " + p3 + " 2>&1");
  // A datagram to the child; its answer goes to a closed port and comes back as an ICMP error.
  std::ofstream(dir / "udp.py") << "import socket, time\n"
                                   "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                   "s.bind(('10.77.0.1', 6000))\n"
                                   "s.sendto(b'hello', ('10.77.0.2', 7000))\n"
                                   "time.sleep(1)\n";
  ns.In("python3 " + (dir / "udp.py").string());
  capture.join();
  run.vm.join();
  EXPECT_EQ(Received(Slurp(p1)), 3) << Slurp(p1);
  EXPECT_EQ(Received(Slurp(p2)), 2) << Slurp(p2);
  EXPECT_GE(Received(Slurp(p3)), 475) << Slurp(p3);
  const std::string log = run.Log();
  EXPECT_NE(log.find("Ip4Listen: got 13 bytes from 10.77.0.1 port 6000"), std::string::npos) << log;
  EXPECT_NE(log.find("Ip4Listen: answered to port 6001: Success"), std::string::npos) << log;
  EXPECT_NE(log.find("Ip4Listen: ICMP error type 3 code 3 from 10.77.0.1"), std::string::npos) << log;
  EXPECT_NE(log.find("Ip4Listen: done"), std::string::npos) << log;

  // Every header checksum right both ways; every echo reply whole and its checksum right; the
  // 30,000-byte replies came in fragments that put together without error.
  const std::string fields = (dir / "fields.txt").string();
  Shell("tshark -r " + pcap + " -o ip.check_checksum:TRUE -o ip.defragment:TRUE -Y ip -T fields -E separator=, -E occurrence=f "
        "-e ip.src -e ip.checksum.status -e icmp.type -e icmp.checksum.status -e ip.fragment.error -e ip.len "
        "-e ip.reassembled.length > " + fields + " 2>/dev/null");
  std::istringstream lines(Slurp(fields));
  std::string line;
  int headers = 0, badHeaders = 0, replies = 0, badReplies = 0, bigReplies = 0, fragmentErrors = 0;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::stringstream ls(line);
    for (std::string c; std::getline(ls, c, ',');) f.push_back(c);
    f.resize(7);
    ++headers;
    badHeaders += f[1] != "1";
    fragmentErrors += !f[4].empty();
    if (f[0] == "10.77.0.2" && f[2] == "0") {
      ++replies;
      badReplies += f[3] != "1";
      bigReplies += f[6] == "30008";
    }
  }
  EXPECT_GT(headers, 500);
  EXPECT_EQ(badHeaders, 0);
  EXPECT_GE(replies, 480);
  EXPECT_EQ(badReplies, 0);
  EXPECT_EQ(bigReplies, 2);
  EXPECT_EQ(fragmentErrors, 0);
}

TEST(Ipv4EndToEnd, ASnoopingBridgeListsTheGroupWhileAChildIsInIt) {
  std::string why;
  if (!CanMakeNamespaces(&why) || Shell("command -v bridge >/dev/null") != 0) GTEST_SKIP() << (why.empty() ? "no bridge" : why);
  Namespace ns(true);
  ASSERT_TRUE(ns.ok);
  // The capture first: the report of the join goes out as the machine starts.
  const fs::path cap = fs::temp_directory_path() / ("fwip4-" + std::to_string(getpid()) + "group.pcap");
  const std::string pcap = cap.string();
  std::thread capture([&] { ns.In("timeout 35 tshark -q -i fwtap0 -a duration:24 -w " + pcap + " >/dev/null 2>&1"); });
  ::sleep(3);
  ListenRun run(ns, "group", "14000 1");
  const fs::path& dir = run.dir;
  const std::string in = (dir / "in.txt").string(), out = (dir / "out2.txt").string();
  ::sleep(5);  // joined at the start, left after 7 s
  ns.In("bridge mdb show > " + in);
  ::sleep(8);
  ns.In("bridge mdb show > " + out);
  capture.join();
  run.vm.join();
  EXPECT_NE(Slurp(in).find("grp 239.1.2.3"), std::string::npos) << Slurp(in) << run.Log();
  EXPECT_EQ(Slurp(out).find("grp 239.1.2.3"), std::string::npos) << Slurp(out);
  EXPECT_NE(run.Log().find("Ip4Listen: left 239.1.2.3: Success"), std::string::npos) << run.Log();
  // Our IGMP: reports to the group and one leave to all routers, each with the router alert,
  // TTL 1 and a right checksum (status 1).
  const std::string fields = (dir / "igmp.txt").string();
  Shell("tshark -r " + pcap + " -Y 'igmp && ip.src == 10.77.0.2' -T fields -E separator=, -E occurrence=f -e igmp.type -e ip.dst "
        "-e ip.opt.type -e ip.ttl -e igmp.checksum.status > " + fields + " 2>/dev/null");
  const std::string igmp = Slurp(fields);
  EXPECT_NE(igmp.find("0x16,239.1.2.3,148,1,1"), std::string::npos) << igmp;
  EXPECT_NE(igmp.find("0x17,224.0.0.2,148,1,1"), std::string::npos) << igmp;
  if (!HasFailure()) fs::remove(cap);
}

}  // namespace
