// The NIC's lease and stored settings through the runner against the kernel and dnsmasq in the
// test's namespace: a damaged stored variable, a DHCP4 service that comes late, the cable pulled
// and put back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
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
using testlib::Count;

std::string Missing() {
  if (geteuid() != 0) return "needs root for a network namespace";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  if (Shell("command -v dnsmasq >/dev/null && command -v ping >/dev/null") != 0) return "no dnsmasq or ping";
  return "";
}

// Waits up to 15 s for what to appear in the file.
bool WaitFor(const fs::path& file, const std::string& what, size_t times = 1) {
  for (int i = 0; i < 300 && Count(Slurp(file), what) < times; ++i) ::usleep(50000);
  return Count(Slurp(file), what) >= times;
}

// A namespace with a TAP device at 10.77.0.1/24 and, on request, dnsmasq leasing there; gone
// with the object.
struct Namespace {
  std::string name = "fwlease" + std::to_string(getpid());
  fs::path dir = fs::temp_directory_path() / name;
  bool ok = false;
  Namespace() {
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
  fs::path DhcpLog() const { return dir / "dnsmasq.log"; }
  bool StartDnsmasq() const {
    return In("dnsmasq --port=0 --interface=fwtap0 --bind-interfaces --dhcp-range=10.77.0.50,10.77.0.60,255.255.255.0,1h"
              " --dhcp-option=3,10.77.0.1 --dhcp-option=6,10.77.0.53 --log-dhcp --log-facility=" + DhcpLog().string() +
              " --dhcp-leasefile=" + (dir / "leases").string() + " --pid-file=" + (dir / "pid").string()) == 0;
  }
  // The runner with the stack on the TAP and the settings probe (or other options: more, at the
  // end, wins); its console goes to out.
  std::string Vm(const std::string& args, const fs::path& out, const std::string& more = "",
                 const std::string& time = "real") const {
    return std::string(VM_EXECUTABLE) + " --state " + (dir / "state").string() + " --vars " + (dir / "vars.bin").string() +
           " --driver Ipv4Stack --nic tap:" + name + ":fwtap0 --image Ip4Dhcp --args \"" + args + "\" --time " + time +
           " --keys '{wait 1}' " + more + " >" + out.string() + " 2>&1";
  }
  // The kernel's pings to addr answered, of 3.
  int Ping(const std::string& addr) const {
    In("ping -c 1 -W 2 " + addr + " >/dev/null 2>&1");  // the kernel resolves our MAC first
    return In("ping -c 3 -i 0.2 -W 2 " + addr + " | grep -q \" 3 received\"") == 0 ? 3 : 0;
  }
};

// The address the probe printed once it was ready, or empty.
std::string Leased(const fs::path& out) {
  if (!WaitFor(out, "READY")) return "";
  const std::string text = Slurp(out);
  const size_t at = text.find("ADDR ");
  return at == std::string::npos ? "" : text.substr(at + 5, text.find_first_of("\r\n", at) - at - 5);
}

// ---- The variable store file, as the bench keeps it: records, then a CRC-32 of all before it ----

uint32_t Crc32(const std::string& bytes, size_t n) {
  uint32_t c = 0xFFFFFFFF;
  for (size_t i = 0; i < n; ++i) {
    c ^= uint8_t(bytes[i]);
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

const std::string kName("5\0" "2\0" "5\0" "4\0" "0\0" "0\0" "1\0" "2\0" "3\0" "4\0" "5\0" "6\0", 24);

// Where the NIC's variable's data starts in the store, and its size; npos when it is not there.
size_t VariableData(const std::string& store, size_t* size) {
  const size_t name = store.find(kName);
  if (name == std::string::npos || name < 8) return std::string::npos;
  *size = uint8_t(store[name - 4]) | uint32_t(uint8_t(store[name - 3])) << 8;
  return name + kName.size();
}

TEST(Ipv4Lease, OneChangedByteOfTheStoredSettingsGivesTheStaticDefaultsInTheNextRun) {
  if (std::string why = Missing(); !why.empty()) GTEST_SKIP() << why;
  // The settings of "static": policy, address and mask, gateway; data packed from the end.
  const struct {
    const char* what;
    size_t fromEnd;  // 0: the first byte of the variable
    bool fromStart;
  } cases[] = {{"a byte of the address", 12, false}, {"the checksum", 0, true}, {"the record count", 2, true}};
  for (const auto& k : cases) {
    Namespace ns;
    ASSERT_TRUE(ns.ok);
    const fs::path first = ns.dir / "first.txt", second = ns.dir / "second.txt", vars = ns.dir / "vars.bin";
    ASSERT_EQ(Shell(ns.Vm("static 0", first, "", "virtual")), 0) << Slurp(first);
    ASSERT_NE(Slurp(first).find("ADDR 10.77.0.2"), std::string::npos) << Slurp(first);
    std::string store = Slurp(vars);
    size_t size = 0;
    const size_t data = VariableData(store, &size);
    ASSERT_NE(data, std::string::npos) << k.what;
    ASSERT_EQ(size, 4u + 3 * 12 + 16) << k.what;
    store[k.fromStart ? data + k.fromEnd : data + size - k.fromEnd] ^= 0x01;
    const uint32_t crc = Crc32(store, store.size() - 4);
    for (int i = 0; i < 4; ++i) store[store.size() - 4 + size_t(i)] = char(crc >> (8 * i));
    std::ofstream(vars, std::ios::binary | std::ios::trunc) << store;

    ASSERT_EQ(Shell(ns.Vm("0", second, "", "virtual")), 0) << Slurp(second);
    const std::string text = Slurp(second);
    EXPECT_NE(text.find("ADDR 0.0.0.0"), std::string::npos) << k.what << "\n" << text;
    EXPECT_EQ(text.find("via 10.77.0.1"), std::string::npos) << k.what << "\n" << text;
    EXPECT_FALSE(fs::exists(vars.string() + ".corrupt")) << "the store itself was sound: " << k.what;
    // The defaults are stored in its place: one record, the static policy.
    store = Slurp(vars);
    const size_t now = VariableData(store, &size);
    ASSERT_NE(now, std::string::npos) << k.what;
    EXPECT_EQ(store.substr(now + 2, size - 2), std::string("\1\0" "\x10\0" "\0\0" "\4\0\0\0" "\1\0\0\0" "\0\0\0\0", 18))
        << k.what;
  }
}

TEST(Ipv4Lease, ADhcp4ServiceComingLateStartsDhcpForThePolicySetAndForThePolicyStored) {
  if (std::string why = Missing(); !why.empty()) GTEST_SKIP() << why;
  Namespace ns;
  ASSERT_TRUE(ns.ok);
  ASSERT_TRUE(ns.StartDnsmasq());
  const struct {
    const char* what;
    const char* args;
  } cases[] = {{"policy set while the service is missing", "dhcp 1000"}, {"policy replayed from the store", "1000"}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const fs::path out = ns.dir / ("run" + std::to_string(i) + ".txt");
    int rc = -1;
    std::thread vm([&] { rc = Shell(ns.Vm(cases[i].args, out, "--dhcp4-after 3000")); });
    const std::string leased = Leased(out);
    const int replies = leased.empty() ? -1 : ns.Ping(leased);
    vm.join();
    const std::string text = Slurp(out), dhcp = Slurp(ns.DhcpLog());
    EXPECT_EQ(rc, 0) << cases[i].what << "\n" << text;
    ASSERT_EQ(leased.rfind("10.77.0.", 0), 0u) << cases[i].what << "\n" << text;
    EXPECT_EQ(Count(dhcp, "DHCPACK(fwtap0) " + leased + " 52:54:00:12:34:56"), i + 1) << cases[i].what << "\n" << dhcp;
    EXPECT_NE(text.find("ROUTE 0.0.0.0/0.0.0.0 via 10.77.0.1"), std::string::npos) << cases[i].what << "\n" << text;
    EXPECT_EQ(replies, 3) << cases[i].what;
  }
}

TEST(Ipv4Lease, TheCablePulledAndPutBackUnderDhcpLeasesAgain) {
  if (std::string why = Missing(); !why.empty()) GTEST_SKIP() << why;
  Namespace ns;
  ASSERT_TRUE(ns.ok);
  ASSERT_TRUE(ns.StartDnsmasq());
  const fs::path out = ns.dir / "out.txt";
  int rc = -1;
  std::thread vm([&] { rc = Shell(ns.Vm("dhcp 16000", out)); });
  const std::string leased = Leased(out);
  bool again = false;
  int replies = -1;
  if (!leased.empty()) {
    ns.In("ip link set fwtap0 down; sleep 3; ip link set fwtap0 up");
    again = WaitFor(ns.DhcpLog(), "DHCPACK(fwtap0)", 2);
    if (again) replies = ns.Ping(leased);
  }
  vm.join();
  const std::string dhcp = Slurp(ns.DhcpLog());
  ASSERT_EQ(leased.rfind("10.77.0.", 0), 0u) << Slurp(out);
  EXPECT_EQ(rc, 0) << Slurp(out);
  EXPECT_EQ(Count(dhcp, "DHCPDISCOVER(fwtap0)"), 2u) << dhcp;
  EXPECT_EQ(Count(dhcp, "DHCPACK(fwtap0) " + leased + " 52:54:00:12:34:56"), 2u) << dhcp;
  EXPECT_TRUE(again);
  EXPECT_EQ(replies, 3) << "the kernel's ping after the cable came back";
}

// The form walked by keys: Configured on, DHCP on, saved; the lease follows while the form is
// still up, and the next run, which sets nothing, leases by the stored policy.
TEST(Ipv4Lease, TheFormsDhcpSwitchLeasesFromDnsmasqOnceSaved) {
  if (std::string why = Missing(); !why.empty()) GTEST_SKIP() << why;
  Namespace ns;
  ASSERT_TRUE(ns.ok);
  ASSERT_TRUE(ns.StartDnsmasq());
  const fs::path form = ns.dir / "form.txt", screen = ns.dir / "screen.txt", next = ns.dir / "next.txt";
  ASSERT_EQ(Shell(ns.Vm("", form,
                        "--driver FormPresenter --image FormsSend --args 9B942747-154E-4D29-A436-BF7100C8B53B --screen " +
                            screen.string() + " --keys '{enter}{wait 200}{down}{enter}{wait 200}{down}{enter}{wait 9000}'")),
            0)
      << Slurp(form);
  const std::string shown = Slurp(screen), during = Slurp(ns.DhcpLog());
  EXPECT_NE(shown.find("Enable DHCP"), std::string::npos) << shown;
  EXPECT_EQ(Count(during, "DHCPACK(fwtap0) 10.77.0.5"), 1u) << shown << during;

  int rc = -1;
  std::thread vm([&] { rc = Shell(ns.Vm("2000", next)); });
  const std::string leased = Leased(next);
  const int replies = leased.empty() ? -1 : ns.Ping(leased);
  vm.join();
  ASSERT_EQ(leased.rfind("10.77.0.5", 0), 0u) << Slurp(next);
  EXPECT_EQ(rc, 0) << Slurp(next);
  EXPECT_NE(during.find("DHCPACK(fwtap0) " + leased + " 52:54:00:12:34:56"), std::string::npos) << during;
  EXPECT_EQ(replies, 3);
}

}  // namespace
