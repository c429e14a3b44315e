// The shell's network commands at the bench's prompt over the IPv4 stack, on a TAP device in a
// namespace of the test's own: a lease from dnsmasq there, the kernel's echo replies, a silent
// address of the same subnet, and a static address set and reset.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "emu/net/Ip6.h"
#include "tools/testlib/Command.h"

namespace {

namespace fs = std::filesystem;
using testlib::Shell;
using testlib::Slurp;
using testlib::Count;

std::string Missing() {
  if (geteuid() != 0) return "needs root for a network namespace";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  if (Shell("command -v dnsmasq >/dev/null") != 0) return "no dnsmasq";
  return "";
}

// A namespace with a TAP device at 10.77.0.1/24 (IPv6 off); gone with the object.
struct Namespace {
  std::string name;
  fs::path dir;
  bool ok = false;
  explicit Namespace(const std::string& tag) : name("fwsh" + tag + std::to_string(getpid())) {
    dir = fs::temp_directory_path() / name;
    fs::remove_all(dir);
    fs::create_directories(dir / "fs");
    ok = Shell("ip netns add " + name) == 0 &&
         In("echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6; echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6") == 0 &&
         In("ip link set lo up && ip tuntap add dev fwtap0 mode tap") == 0 &&
         In("ip addr add 10.77.0.1/24 dev fwtap0 && ip link set fwtap0 up") == 0;
  }
  ~Namespace() {
    Shell("ip netns pids " + name + " 2>/dev/null | xargs -r kill 2>/dev/null");
    Shell("ip netns del " + name + " >/dev/null 2>&1");
    if (!::testing::Test::HasFailure()) fs::remove_all(dir);
  }
  int In(const std::string& command) const { return Shell("ip netns exec " + name + " sh -c '" + command + "'"); }
  // The shell with the stack on the TAP, typing Keys (Esc first passes over the start-up
  // countdown), the NIC with Settings added; what the console showed, without carriage returns.
  std::string Run(const std::string& keys, const std::string& settings = "") const {
    std::ofstream(dir / "keys.txt") << "{esc}" << keys;
    const fs::path log = dir / "console.txt";
    Shell(std::string(VM_EXECUTABLE) + " --state " + (dir / "state").string() + " --vars " + (dir / "vars.bin").string() +
          " --fs " + (dir / "fs").string() + " --driver Ipv4Stack --nic tap:" + name +
          ":fwtap0" + settings + " --time real --keys @" + (dir / "keys.txt").string() + " --log " + log.string() + " >" +
          (dir / "vm.txt").string() + " 2>&1");
    std::string text = Slurp(log);
    std::erase(text, '\r');
    return text;
  }
};

// The text between the first From and the next To after it.
std::string Between(const std::string& text, const std::string& from, const std::string& to) {
  const size_t a = text.find(from);
  if (a == std::string::npos) return "";
  const size_t b = text.find(to, a + from.size());
  return text.substr(a + from.size(), b == std::string::npos ? std::string::npos : b - a - from.size());
}

TEST(ShellNetwork, DhcpLeaseIsListedAndTheKernelAnswersPings) {
  if (std::string why = Missing(); !why.empty()) GTEST_SKIP() << why;
  Namespace ns("d");
  ASSERT_TRUE(ns.ok);
  const fs::path log = ns.dir / "dnsmasq.log";
  ASSERT_EQ(ns.In("dnsmasq --port=0 --interface=fwtap0 --bind-interfaces --dhcp-range=10.77.0.50,10.77.0.60,255.255.255.0,1h"
                  " --dhcp-option=3,10.77.0.1 --dhcp-option=6,10.77.0.53 --log-dhcp --log-facility=" + log.string() +
                  " --dhcp-leasefile=" + (ns.dir / "leases").string() + " --pid-file=" + (ns.dir / "pid").string()),
            0);
  const std::string out = ns.Run(
      "ifconfig -s eth0 dhcp\n{wait 8000}ifconfig -l\n"
      "ping -n 3 10.77.0.1\n{wait 5000}"
      "ping -n 1 -l 32768 10.77.0.1\n{wait 3000}"
      "ping -n 3 10.77.0.99\n{wait 14000}echo status %lasterror%\n");
  const std::string dhcp = Slurp(log);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(dhcp, m, std::regex("DHCPACK\\(fwtap0\\) (10\\.77\\.0\\.[0-9]+) 52:54:00:12:34:56"))) << dhcp;
  const std::string leased = m[1];
  ASSERT_TRUE(std::regex_search(dhcp, m, std::regex("option: +3 router +([0-9.]+)"))) << dhcp;
  const std::string router = m[1];
  ASSERT_TRUE(std::regex_search(dhcp, m, std::regex("option: +6 dns-server +([0-9.]+)"))) << dhcp;
  const std::string dns = m[1];

  // The listing: what dnsmasq handed out, and the route through the gateway it named.
  const std::string listing = Between(out, "ifconfig -l", "ping -n 3 10.77.0.1");
  EXPECT_NE(listing.find("name         : eth0"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Media State  : Media present"), std::string::npos) << listing;
  EXPECT_NE(listing.find("policy       : dhcp"), std::string::npos) << listing;
  EXPECT_NE(listing.find("mac addr     : 52:54:00:12:34:56"), std::string::npos) << listing;
  EXPECT_NE(listing.find("ipv4 address : " + leased + "\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("subnet mask  : 255.255.255.0"), std::string::npos) << listing;
  EXPECT_NE(listing.find("default gateway: " + router + "\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("DNS server   : \n      " + dns + "\n"), std::string::npos) << listing;

  // Three replies carrying the kernel's TTL, each time a pair, and the summary.
  const std::string three = Between(out, "ping -n 3 10.77.0.1", "ping -n 1 -l 32768");
  EXPECT_NE(three.find("Ping 10.77.0.1 16 data bytes."), std::string::npos) << three;
  EXPECT_EQ(Count(three, "16 bytes from 10.77.0.1 : icmp_seq="), 3u) << three;
  EXPECT_EQ(Count(three, "ttl=64 time"), 3u) << three;
  EXPECT_TRUE(std::regex_search(three, std::regex("time[0-9]+~[0-9]+ms"))) << three;
  EXPECT_NE(three.find("3 packets transmitted, 3 received, 0% packet loss"), std::string::npos) << three;
  EXPECT_NE(three.find("Rtt(round trip time) min="), std::string::npos) << three;

  // 32,768 bytes leave in fragments and the reply comes back in fragments, whole.
  const std::string big = Between(out, "ping -n 1 -l 32768", "ping -n 3 10.77.0.99");
  EXPECT_NE(big.find("32768 bytes from 10.77.0.1 : icmp_seq=1 ttl=64"), std::string::npos) << big;
  EXPECT_NE(big.find("1 packets transmitted, 1 received, 0% packet loss"), std::string::npos) << big;

  // Nobody holds .99: one time-out per request, all lost, no round-trip line, and success.
  const std::string silent = Between(out, "ping -n 3 10.77.0.99", "echo status");
  for (int seq = 1; seq <= 3; ++seq)
    EXPECT_NE(silent.find("Echo request sequence " + std::to_string(seq) + " timeout."), std::string::npos) << silent;
  EXPECT_NE(silent.find("3 packets transmitted, 0 received, 100% packet loss"), std::string::npos) << silent;
  EXPECT_EQ(silent.find("Rtt"), std::string::npos) << silent;
  EXPECT_NE(out.find("status 0x0"), std::string::npos) << out;
}

TEST(ShellNetwork, AStaticAddressIsSetListedUsedAndReset) {
  if (std::string why = Missing(); !why.empty()) GTEST_SKIP() << why;
  Namespace ns("s");
  ASSERT_TRUE(ns.ok);
  const std::string out = ns.Run(
      "ifconfig -s eth0 static 10.77.0.7 255.255.255.0 10.77.0.1\n{wait 1000}ifconfig -l eth0\n"
      "ping -n 1 10.77.0.1\n{wait 3000}ifconfig -r eth0\n{wait 1000}ifconfig -l\n");
  const std::string set = Between(out, "ifconfig -l eth0", "ping -n 1");
  EXPECT_NE(set.find("policy       : static"), std::string::npos) << set;
  EXPECT_NE(set.find("ipv4 address : 10.77.0.7\n"), std::string::npos) << set;
  EXPECT_NE(set.find("default gateway: 10.77.0.1"), std::string::npos) << set;
  EXPECT_NE(out.find("1 packets transmitted, 1 received, 0% packet loss"), std::string::npos) << out;
  const std::string reset = out.substr(out.rfind("ifconfig -l"));
  EXPECT_NE(reset.find("policy       : dhcp"), std::string::npos) << reset;
}

// Each NIC has the bench's IPv6 loopback service, the host kernel answering ::1; without it
// (ip6=off) no interface can send.
TEST(ShellNetwork, PingReachesIpv6LoopbackUnlessTheNicHasNoIpv6) {
  if (std::string why = Missing(); !why.empty()) GTEST_SKIP() << why;
  if (!emu::net::Ip6LoopbackService::Available()) GTEST_SKIP() << "::1 unavailable (no IPv6 on loopback)";
  Namespace ns("6");
  ASSERT_TRUE(ns.ok);
  const std::string keys = "ping -_ip6 -n 2 ::1\n{wait 4000}echo status %lasterror%\n";
  const std::string out = ns.Run(keys);
  EXPECT_EQ(Count(out, "16 bytes from ::1 : icmp_seq="), 2u) << out;
  EXPECT_NE(out.find("2 packets transmitted, 2 received, 0% packet loss"), std::string::npos) << out;
  EXPECT_NE(out.find("status 0x0"), std::string::npos) << out;
  const std::string off = ns.Run(keys, ",ip6=off");
  EXPECT_EQ(off.find("bytes from ::1"), std::string::npos) << off;
  EXPECT_NE(off.find("status 0xF"), std::string::npos) << off;
}

}  // namespace
