// ping's hidden IPv6 path end to end: ICMPv6 echo requests to ::1 through the bench's IPv6
// over a host socket, answered by the Linux kernel in a network namespace of the test's own
// (loopback up, IPv6 on). Skipped, saying why, where ::1 cannot be reached.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>

#include "emu/console/Console.h"
#include "emu/net/Ip6.h"
#include "emu/net/Net.h"
#include "shell/commands/network1/Network1.h"
#include "tests/shell/ShellCoreFixture.h"

namespace {

// The namespace keeps the traffic to this process; its loopback starts down.
std::string IsolateLoopback() {
  if (geteuid() != 0) return "needs root for a network namespace";
  if (unshare(CLONE_NEWNET) != 0) return "no network namespace";
  std::ofstream("/proc/sys/net/ipv6/conf/lo/disable_ipv6") << "0";
  if (std::system("ip link set lo up") != 0) return "loopback cannot be brought up";
  if (!emu::net::Ip6LoopbackService::Available()) return "::1 unavailable (no IPv6 on loopback)";
  return "";
}

class Ping6Test : public shelltest::ShellCoreTest {
 protected:
  std::span<const CommandSet* const> Sets() override { return kSets; }
  void SetUp() override {
    why = IsolateLoopback();
    shelltest::ShellCoreTest::SetUp();
    if (HasFatalFailure()) return;
    nic = std::make_unique<emu::net::Nic>(emu::net::NicConfig{}, &wire);
    idle = emu::AddIdleHook([](void*) { emu::AdvanceTime(1000000); }, nullptr);
  }
  void TearDown() override {
    emu::RemoveIdleHook(idle);
    ip6.reset();
    nic.reset();
    shelltest::ShellCoreTest::TearDown();
  }
  std::pair<UINT64, std::string> Run(const std::u16string& line) {
    const size_t before = emu::ConsoleLog().size();
    EFI_STATUS reported = EFI_SUCCESS;
    DispatchCommandLine(line.c_str(), &reported);
    DeferredFreeDrain(&gShell->DeferredFreeList);
    emu::FlushConsoleLog();
    std::string log = emu::ConsoleLog();
    log = log.substr(before < log.size() ? before : log.size());
    std::erase(log, '\r');
    return {reported & ~EFI_ERROR_BIT, log};
  }
  static inline const CommandSet* const kSets[] = {&gLevel2CommandSet, &gNetwork1CommandSet};
  std::string why;
  emu::net::MemoryWire wire;
  std::unique_ptr<emu::net::Nic> nic;
  std::unique_ptr<emu::net::Ip6LoopbackService> ip6;
  int idle = -1;
};

TEST_F(Ping6Test, EchoRequestsToLoopbackAreAnsweredByTheKernel) {
  // Without an IPv6 service no interface can send.
  EXPECT_EQ(Run(u"ping -_ip6 -n 1 ::1").first, SHELL_ACCESS_DENIED);
  if (!why.empty()) GTEST_SKIP() << why;
  ip6 = std::make_unique<emu::net::Ip6LoopbackService>(nic->Handle());
  const auto [status, out] = Run(u"ping -_ip6 -n 3 -l 40 ::1");
  EXPECT_EQ(status, SHELL_SUCCESS) << out;
  EXPECT_NE(out.find("Ping ::1 40 data bytes."), std::string::npos) << out;
  // The hop limit is the kernel's own on its reply.
  for (int seq = 1; seq <= 3; ++seq)
    EXPECT_TRUE(std::regex_search(out, std::regex("40 bytes from ::1 : icmp_seq=" + std::to_string(seq) +
                                                  " ttl=64 time[0-9]+~[0-9]+ms")))
        << out;
  EXPECT_NE(out.find("3 packets transmitted, 3 received, 0% packet loss"), std::string::npos) << out;
  EXPECT_EQ(ip6->LiveChildren(), 0u);
  // A source that no interface holds.
  EXPECT_EQ(Run(u"ping -_ip6 -n 1 -s ::2 ::1").first, SHELL_ACCESS_DENIED);
}

}  // namespace
