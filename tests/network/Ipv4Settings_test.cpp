// The NIC's settings through the runner against the kernel: a lease from dnsmasq in the test's
// namespace, and a static address set in one run answering the kernel's ping in the next.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tools/testlib/Command.h"

namespace {

namespace fs = std::filesystem;
using testlib::Shell;
using testlib::Slurp;

std::string Missing() {
  if (geteuid() != 0) return "needs root for a network namespace";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  if (Shell("command -v dnsmasq >/dev/null && command -v ping >/dev/null") != 0) return "no dnsmasq or ping";
  return "";
}

// A namespace with a TAP device at 10.77.0.1/24; gone with the object.
struct Namespace {
  std::string name;
  fs::path dir;
  bool ok = false;
  explicit Namespace(const std::string& tag) : name("fwcfg" + tag + std::to_string(getpid())) {
    dir = fs::temp_directory_path() / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    ok = Shell("ip netns add " + name) == 0 && In("ip link set lo up && ip tuntap add dev fwtap0 mode tap") == 0 &&
         In("ip addr add 10.77.0.1/24 dev fwtap0 && ip link set fwtap0 up") == 0;
  }
  ~Namespace() {
    Shell("ip netns pids " + name + " 2>/dev/null | xargs -r kill 2>/dev/null");
    Shell("ip netns del " + name + " >/dev/null 2>&1");
    if (!::testing::Test::HasFailure()) fs::remove_all(dir);
  }
  int In(const std::string& command) const { return Shell("ip netns exec " + name + " sh -c '" + command + "'"); }
  // The runner with the stack on the TAP and the settings probe; its console goes to out.
  std::string Vm(const std::string& args, const fs::path& vars, const fs::path& out) const {
    return std::string(VM_EXECUTABLE) + " --state " + (dir / "state").string() + " --vars " + vars.string() +
           " --driver Ipv4Stack --nic tap:" + name + ":fwtap0 --image Ip4Dhcp --args \"" + args +
           "\" --time real --keys '{wait 1}' >" + out.string() + " 2>&1";
  }
  // Waits for the probe's READY, then pings addr from the namespace: the replies received.
  int PingWhenReady(const fs::path& out, const std::string& addr) const {
    for (int i = 0; i < 300 && Slurp(out).find("READY") == std::string::npos; ++i) ::usleep(50000);
    if (Slurp(out).find("READY") == std::string::npos) return -1;
    In("ping -c 1 -W 2 " + addr + " >/dev/null 2>&1");  // the kernel resolves our MAC first
    return In("ping -c 3 -i 0.2 -W 2 " + addr + " | grep -q \" 3 received\"") == 0 ? 3 : 0;
  }
};

TEST(Ipv4Settings, ANicLeasesItsAddressFromDnsmasqAndAnswersThePingThere) {
  if (std::string why = Missing(); !why.empty()) GTEST_SKIP() << why;
  Namespace ns("d");
  ASSERT_TRUE(ns.ok);
  const fs::path log = ns.dir / "dnsmasq.log", out = ns.dir / "out.txt";
  ASSERT_EQ(ns.In("dnsmasq --port=0 --interface=fwtap0 --bind-interfaces --dhcp-range=10.77.0.50,10.77.0.60,255.255.255.0,1h"
                  " --dhcp-option=3,10.77.0.1 --dhcp-option=6,10.77.0.53 --log-dhcp --log-facility=" + log.string() +
                  " --dhcp-leasefile=" + (ns.dir / "leases").string() + " --pid-file=" + (ns.dir / "pid").string()),
            0);
  std::thread vm([&] { Shell(ns.Vm("dhcp 5000", ns.dir / "vars.bin", out)); });
  std::string leased;
  for (int i = 0; i < 300 && leased.empty(); ++i) {
    const std::string text = Slurp(out);
    if (auto at = text.find("ADDR "); at != std::string::npos && text.find("READY") != std::string::npos)
      leased = text.substr(at + 5, text.find_first_of("\r\n", at) - at - 5);
    else
      ::usleep(50000);
  }
  const int replies = leased.empty() ? -1 : ns.PingWhenReady(out, leased);
  vm.join();
  const std::string text = Slurp(out), dhcp = Slurp(log);
  ASSERT_EQ(leased.rfind("10.77.0.", 0), 0u) << text;
  EXPECT_NE(dhcp.find("DHCPACK(fwtap0) " + leased + " 52:54:00:12:34:56"), std::string::npos) << dhcp;
  EXPECT_NE(text.find("MASK 255.255.255.0"), std::string::npos) << text;
  EXPECT_NE(text.find("ROUTE 0.0.0.0/0.0.0.0 via 10.77.0.1"), std::string::npos) << text;
  EXPECT_NE(text.find("DNS 10.77.0.53"), std::string::npos) << text;
  EXPECT_EQ(replies, 3) << "the kernel's ping to the leased address";
}

TEST(Ipv4Settings, AStaticAddressSetInOneRunAnswersThePingInTheNext) {
  if (std::string why = Missing(); !why.empty()) GTEST_SKIP() << why;
  Namespace ns("s");
  ASSERT_TRUE(ns.ok);
  const fs::path vars = ns.dir / "vars.bin", first = ns.dir / "first.txt", second = ns.dir / "second.txt";
  ASSERT_EQ(Shell(ns.Vm("static 0", vars, first)), 0) << Slurp(first);
  EXPECT_NE(Slurp(first).find("ADDR 10.77.0.2"), std::string::npos) << Slurp(first);
  // The second run sets nothing: the address comes from the stored settings.
  std::thread vm([&] { Shell(ns.Vm("4000", vars, second)); });
  const int replies = ns.PingWhenReady(second, "10.77.0.2");
  vm.join();
  const std::string text = Slurp(second);
  EXPECT_NE(text.find("ADDR 10.77.0.2"), std::string::npos) << text;
  EXPECT_NE(text.find("ROUTE 0.0.0.0/0.0.0.0 via 10.77.0.1"), std::string::npos) << text;
  EXPECT_EQ(replies, 3) << text;
}

}  // namespace
