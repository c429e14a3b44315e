// ping and ifconfig on a shell instance over a scripted IPv4 interface: the argument checks,
// the exchange and its summary, the first-send refusals, replies that must not count, and
// ifconfig's words, gateway check and wait for a late manual address, in machine time.
#include <gtest/gtest.h>

#include <regex>

#include "emu/console/Console.h"
#include "shell/commands/network1/Network1.h"
#include "tests/shell/ShellCoreFixture.h"
#include "tests/shell/network1/Ip4Double.h"

namespace network1test {
namespace {

// What one command line left behind: the shell status with the EFI error bit removed, and the
// console text it printed, without carriage returns.
struct Ran {
  UINT64 status;
  std::string output;
};

// SetUp builds the wire and network card but no IPv4 interface; a test calls Stack first to
// install one with the script it wants, then Run for each command line. The idle hook moves
// machine time on, so waits inside a command end by the emulated clock and the tests can measure
// them with NowNs.
class Network1Test : public shelltest::ShellCoreTest {
 protected:
  // The span points into the static kSets array, so it stays valid after this call returns.
  std::span<const CommandSet* const> Sets() override { return kSets; }
  void SetUp() override {
    shelltest::ShellCoreTest::SetUp();
    if (HasFatalFailure()) return;
    // The card must exist before Stack runs, because the IPv4 double is installed on its handle.
    nic = std::make_unique<emu::net::Nic>(emu::net::NicConfig{}, &wire);
    // Time passes while a command polls an event, as on a real machine.
    idle = emu::AddIdleHook([](void*) { emu::AdvanceTime(1000000); }, nullptr);
  }
  // Undoes SetUp in reverse: the clock hook goes first, then the IPv4 double before the card whose
  // handle it was built on, and the shell core last.
  void TearDown() override {
    emu::RemoveIdleHook(idle);
    ip.reset();
    nic.reset();
    shelltest::ShellCoreTest::TearDown();
  }
  // Replaces the scripted interface. The old double is destroyed before the new one is built; a
  // plain assignment would construct the second while the first was still installed on the same
  // handle.
  void Stack(const Ip4Script& script) {
    ip.reset();
    ip = std::make_unique<Ip4Double>(nic->Handle(), script);
  }
  // Runs one line through the shell's dispatcher and returns only what that line added to the
  // console log. The log is cumulative, so its length is taken first, and it is flushed before it
  // is read so that pending text is included.
  Ran Run(const std::u16string& line) {
    size_t before = emu::ConsoleLog().size();
    EFI_STATUS reported = EFI_SUCCESS;
    DispatchCommandLine(line.c_str(), &reported);
    // Memory the command put on the deferred list is released here, so it does not pile up from
    // one line to the next.
    DeferredFreeDrain(&gShell->DeferredFreeList);
    emu::FlushConsoleLog();
    std::string log = emu::ConsoleLog();
    // substr throws when the start lies past the end, so the start is capped at the log's length;
    // a log that became shorter gives an empty string.
    log = log.substr(before < log.size() ? before : log.size());
    std::erase(log, '\r');
    // EFI error codes carry the top bit. Clearing it lets the tables compare directly with the
    // SHELL_ constants.
    return {reported & ~EFI_ERROR_BIT, log};
  }
  static inline const CommandSet* const kSets[] = {&gLevel2CommandSet, &gNetwork1CommandSet};
  // Declared ahead of the card, which holds a pointer to it, so the wire is destroyed after the
  // card even if TearDown did not reset it.
  emu::net::MemoryWire wire;
  std::unique_ptr<emu::net::Nic> nic;
  std::unique_ptr<Ip4Double> ip;
  int idle = -1;
};

// The search resumes one character after each hit, so overlapping occurrences would count too.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(Network1Test, PingRefusesBadArgumentsAndInterfaces) {
  Stack(Ip4Script{});
  const struct {
    const char16_t* line;
    UINT64 status;
    const char* message;
  } cases[] = {
      {u"ping -n 0 10.0.0.1", SHELL_INVALID_PARAMETER, "ping: Invalid argument - '0'"},
      {u"ping -n 10001 10.0.0.1", SHELL_INVALID_PARAMETER, "ping: Invalid argument - '10001'"},
      {u"ping -l 15 10.0.0.1", SHELL_INVALID_PARAMETER, "ping: Invalid argument - '15'"},
      {u"ping -l 32769 10.0.0.1", SHELL_INVALID_PARAMETER, "ping: Invalid argument - '32769'"},
      {u"ping", SHELL_INVALID_PARAMETER, "ping: Too few arguments."},
      {u"ping 10.0.0.1 10.0.0.3", SHELL_INVALID_PARAMETER, "ping: Too many arguments."},
      {u"ping 10.0.0.256", SHELL_INVALID_PARAMETER, "ping: Invalid argument - '10.0.0.256'"},
      {u"ping -s 1.2.3 10.0.0.1", SHELL_INVALID_PARAMETER, "ping: Invalid argument - '1.2.3'"},
      {u"ping 169.254.3.4", SHELL_ACCESS_DENIED, "Ping: Require source interface option"},
      {u"ping -s 10.0.0.9 10.0.0.1", SHELL_ACCESS_DENIED, "ping: No configured interfaces were found."},
      {u"ping -_s 10.0.0.9 10.0.0.1", SHELL_ACCESS_DENIED, "ping: No configured interfaces were found."},
  };
  for (const auto& c : cases) {
    Ran r = Run(c.line);
    // The char16_t line is narrowed one unit at a time so that a failure prints readable text;
    // this works because the lines are plain ASCII.
    EXPECT_EQ(r.status, c.status) << std::string(c.line, c.line + std::char_traits<char16_t>::length(c.line));
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  }
  // Neither is link-local: the check passes them on to the exchange.
  for (const char16_t* line : {u"ping -n 1 169.254.0.1", u"ping -n 1 169.254.255.1", u"ping -n 1 -l 16 10.0.0.1"})
    EXPECT_EQ(Run(line).output.find("Require source"), std::string::npos);
}

TEST_F(Network1Test, PingCountsRepliesAndPrintsTheSummary) {
  Stack(Ip4Script{});
  Ran r = Run(u"ping -n 3 -l 64 10.0.0.1");
  EXPECT_EQ(r.status, SHELL_SUCCESS);
  EXPECT_NE(r.output.find("Ping 10.0.0.1 64 data bytes."), std::string::npos) << r.output;
  // Sequence numbers start at 1. The ttl of 77 differs from the 128 checked below, so the printed
  // value is not the one ping configures for its own packets. The times are matched as any digits
  // because they depend on the clock.
  for (int seq = 1; seq <= 3; ++seq)
    EXPECT_TRUE(std::regex_search(r.output, std::regex("64 bytes from 10.0.0.1 : icmp_seq=" + std::to_string(seq) +
                                                       " ttl=77 time([0-9]+)~([0-9]+)ms")))
        << r.output;
  EXPECT_NE(r.output.find("3 packets transmitted, 3 received, 0% packet loss"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Rtt(round trip time) min="), std::string::npos) << r.output;
  // back() on an empty vector is undefined, so the test stops here if ping never configured the
  // interface.
  ASSERT_FALSE(ip->configured.empty());
  const EFI_IP4_CONFIG_DATA& c = ip->configured.back();
  // Protocol 1 is ICMP. The checks that follow hold ping to a narrow receive filter: its own
  // default address and ICMP errors, but no other protocols, broadcast or promiscuous traffic.
  EXPECT_EQ(c.DefaultProtocol, 1);
  EXPECT_TRUE(c.UseDefaultAddress && c.AcceptIcmpErrors);
  EXPECT_FALSE(c.AcceptAnyProtocol || c.AcceptBroadcast || c.AcceptPromiscuous);
  EXPECT_EQ(c.TimeToLive, 128);
}

// Each row spoils the replies in one way, and the outcome must be the same: both requests time
// out, nothing counts as received, and the command still reports success.
TEST_F(Network1Test, RepliesThatCannotBeReadOrDoNotMatchTimeOut) {
  const struct {
    const char* what;
    // Size of the reply's first fragment in bytes; rows that test another fault leave it at 0.
    uint32_t firstFragment;
    int32_t lengthChange;
    bool echo;
  } cases[] = {
      {"a first fragment of 8 bytes", 8, 0, true},
      {"a first fragment of 11 bytes", 11, 0, true},
      {"a length other than sent", 0, -4, true},
      {"silence", 0, 0, false},
  };
  for (const auto& c : cases) {
    Ip4Script s;
    s.firstFragment = c.firstFragment;
    s.lengthChange = c.lengthChange;
    s.echo = c.echo;
    Stack(s);
    Ran r = Run(u"ping -n 2 10.0.0.1");
    EXPECT_EQ(r.status, SHELL_SUCCESS) << c.what;
    EXPECT_EQ(Count(r.output, " timeout."), 2u) << c.what << "\n" << r.output;
    EXPECT_NE(r.output.find("2 packets transmitted, 0 received, 100% packet loss"), std::string::npos) << r.output;
    // With no reply there is no round trip to summarise, so the Rtt line must be left out.
    EXPECT_EQ(r.output.find("Rtt"), std::string::npos) << r.output;
  }
  // Split after the echo header, the reply is read and counts.
  Ip4Script split;
  // One byte more than the 11 refused above, so the two cases pin the boundary from both sides.
  split.firstFragment = 12;
  Stack(split);
  EXPECT_NE(Run(u"ping -n 1 10.0.0.1").output.find("1 packets transmitted, 1 received"), std::string::npos);
}

// The script makes the first send return each status in turn. Errors end the command with access
// denied and a message of their own, but EFI_NOT_READY does not: the packet is counted, so the
// summary reads 1 transmitted and 0 received.
TEST_F(Network1Test, FirstSendRefusalsAreReported) {
  const struct {
    EFI_STATUS status;
    UINT64 result;
    const char* message;
  } cases[] = {
      {EFI_NOT_FOUND, SHELL_ACCESS_DENIED, "There are no sources in 10.0.0.1's multicast domain."},
      {EFI_NO_MAPPING, SHELL_ACCESS_DENIED, "There is no route to the destination '10.0.0.1' from the source"},
      {EFI_DEVICE_ERROR, SHELL_ACCESS_DENIED, "ping: Network function failed with Device Error"},
      // Queued by the stack: it counts as sent, and with nothing to answer it times out.
      {EFI_NOT_READY, SHELL_SUCCESS, "1 packets transmitted, 0 received, 100% packet loss"},
  };
  for (const auto& c : cases) {
    Ip4Script s;
    s.firstSend = c.status;
    Stack(s);
    Ran r = Run(u"ping -n 1 10.0.0.1");
    EXPECT_EQ(r.status, c.result) << c.message;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  }
}

// An unknown interface name prints the same message in all modes but not the same status: -l and
// -r still report success, while -s reports an invalid parameter. Scripts that test the status
// depend on this difference.
TEST_F(Network1Test, IfconfigChecksItsArguments) {
  Stack(Ip4Script{});
  const struct {
    const char16_t* line;
    UINT64 status;
    const char* message;
  } cases[] = {
      {u"ifconfig", SHELL_INVALID_PARAMETER, "Flags lack. Please type 'ifConfig -?' for help info."},
      {u"ifconfig -c eth0 -l", SHELL_INVALID_PARAMETER, "The option '-c' is unsupported now."},
      {u"ifconfig -r -s eth0 dhcp", SHELL_INVALID_PARAMETER, "ifconfig: Parameters conflict."},
      {u"ifconfig -s", SHELL_INVALID_PARAMETER, "Lack interface name."},
      {u"ifconfig -s eth0", SHELL_INVALID_PARAMETER, "Lack interface config option."},
      {u"ifconfig -l eth7", SHELL_SUCCESS, "Invalid interface name.\n\n---"},
      {u"ifconfig -l ETH0", SHELL_SUCCESS, "Invalid interface name."},  // names compare with case
      {u"ifconfig -s eth7 dhcp", SHELL_INVALID_PARAMETER, "Invalid interface name."},
      {u"ifconfig -r eth7", SHELL_SUCCESS, "Invalid interface name."},
      {u"ifconfig -s eth0 static 10.0.0.2 255.255.255.0", SHELL_INVALID_PARAMETER, "Lack interface config option."},
      {u"ifconfig -s eth0 static 10.0.0.x 255.255.255.0 10.0.0.1", SHELL_INVALID_PARAMETER,
       "Invalid ipv4 address: '10.0.0.x'"},
      {u"ifconfig -s eth0 dns 10.0.0.53 1.2.3", SHELL_INVALID_PARAMETER, "Invalid ipv4 address: '1.2.3'"},
  };
  for (const auto& c : cases) {
    Ran r = Run(c.line);
    EXPECT_EQ(r.status, c.status) << std::string(c.line, c.line + std::char_traits<char16_t>::length(c.line));
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  }
}

TEST_F(Network1Test, IfconfigGatewayCheckPerMask) {
  const struct {
    const char16_t* mask;
    const char16_t* gateway;
    bool ok;
  } cases[] = {
      {u"255.255.255.0", u"10.0.0.1", true},      {u"255.255.255.0", u"10.0.0.0", false},
      {u"255.255.255.0", u"10.0.0.255", false},   {u"255.255.255.0", u"0.0.0.0", false},
      {u"255.255.255.0", u"255.255.255.255", false}, {u"255.255.255.254", u"10.0.0.2", true},
      {u"255.255.255.254", u"10.0.0.3", true},    {u"0.0.0.0", u"0.0.0.0", true},
      {u"0.0.0.0", u"255.255.255.255", true},
  };
  for (const auto& c : cases) {
    // A new interface for each row keeps an address set by an accepted row from affecting the next
    // one.
    Stack(Ip4Script{});
    Ran r = Run(std::u16string(u"ifconfig -s eth0 static 10.0.0.2 ") + c.mask + u" " + c.gateway);
    EXPECT_EQ(r.status, c.ok ? SHELL_SUCCESS : SHELL_INVALID_PARAMETER) << r.output;
    // Checked in both directions: the message must appear for refused rows and be absent for
    // accepted ones.
    EXPECT_EQ(r.output.find("Invalid gateway address") != std::string::npos, !c.ok) << r.output;
  }
}

TEST_F(Network1Test, IfconfigWordsAndTheLateManualAddress) {
  Stack(Ip4Script{});
  Ran r = Run(u"ifconfig -s eth0 dhcp static 10.0.0.2 255.255.255.0 10.0.0.1");
  EXPECT_EQ(r.status, SHELL_SUCCESS);
  EXPECT_NE(r.output.find("Conflict commands. Bad command static is skipped."), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Unknown commands. Bad command 10.0.0.2 is skipped."), std::string::npos) << r.output;
  r = Run(u"ifconfig -s eth0 dns 10.0.0.53 dns");
  EXPECT_EQ(r.status, SHELL_INVALID_PARAMETER) << r.output;  // "dns" is read as an address
  r = Run(u"ifconfig -s eth0 dhcp dhcp");
  EXPECT_NE(r.output.find("Duplicate commands. Bad command dhcp is skipped."), std::string::npos) << r.output;
  // Forgets the settings made by the dhcp lines above, so the emptiness check below speaks for the
  // next command alone.
  ip->sets.clear();
  r = Run(u"ifconfig -s eth0 pErMaNeNt dhcp");
  EXPECT_EQ(r.status, SHELL_SUCCESS);
  EXPECT_NE(r.output.find("The option 'PERMANENT' is unsupported now."), std::string::npos) << r.output;
  EXPECT_TRUE(ip->sets.empty());  // the walk ended there

  // Applied two seconds later: awaited. Never applied: given up after five seconds.
  for (ManualApply apply : {ManualApply::Later, ManualApply::Never}) {
    Ip4Script s;
    s.manual = apply;
    Stack(s);
    // This is machine time, which the idle hook advances while the command polls, so the wait is
    // not spent on the host's clock.
    const uint64_t before = emu::NowNs();
    r = Run(u"ifconfig -s eth0 static 10.0.0.9 255.255.255.0 10.0.0.1");
    const uint64_t waited = emu::NowNs() - before;
    if (apply == ManualApply::Later) {
      EXPECT_EQ(r.status, SHELL_SUCCESS) << r.output;
      // The bounds are nanoseconds: at least the two seconds the address takes to apply, yet under
      // the five-second limit, which shows that the wait ended on the address and not on the
      // timeout.
      EXPECT_GE(waited, 2000000000u);
      EXPECT_LT(waited, 5000000000u);
      ASSERT_FALSE(ip->sets.empty());
      // The gateway is the last setting made, after the address has been waited for.
      EXPECT_EQ(ip->sets.back().type, Ip4Config2DataTypeGateway);
    } else {
      EXPECT_EQ(r.status, SHELL_ACCESS_DENIED);
      EXPECT_NE(r.output.find("Failed to set address."), std::string::npos) << r.output;
      EXPECT_GE(waited, 5000000000u);
    }
  }
}

TEST_F(Network1Test, IfconfigListsAndResets) {
  Ip4Script s;
  // Starting from DHCP makes the reset below meaningful: its final policy equals the initial one,
  // so only the recorded sets can show that anything happened.
  s.policy = Ip4Config2PolicyDhcp;
  Stack(s);
  Ran r = Run(u"ifconfig -l");
  EXPECT_EQ(r.status, SHELL_SUCCESS);
  EXPECT_NE(r.output.find("name         : eth0\nMedia State  : Media present\npolicy       : dhcp\n"
                          "mac addr     : 52:54:00:12:34:56\n\nipv4 address : 10.0.0.2\n\nsubnet mask  : 255.255.255.0\n\n"
                          "default gateway: 10.0.0.1\n\n  Routes (2 entries):\n    Entry[0]\n     Subnet : 10.0.0.0\n"
                          "     Netmask: 255.255.255.0\n     Gateway: 0.0.0.0\n    Entry[1]\n     Subnet : 0.0.0.0\n"
                          "     Netmask: 0.0.0.0\n     Gateway: 10.0.0.1\n\nDNS server   : \n      10.0.0.53\n\n"),
            std::string::npos)
      << r.output;
  ip->sets.clear();
  EXPECT_EQ(Run(u"ifconfig -r eth0").status, SHELL_SUCCESS);
  // Stops here on a wrong count, since the next two lines index both entries.
  ASSERT_EQ(ip->sets.size(), 2u);  // static, then DHCP
  EXPECT_EQ(ip->sets[0].data[0], Ip4Config2PolicyStatic);
  EXPECT_EQ(ip->sets[1].data[0], Ip4Config2PolicyDhcp);
}

}  // namespace
}  // namespace network1test
