// tftp's argument checks on a shell instance over the bench's MTFTP4: the counts of positional
// arguments, the 16-bit numbers, the block-size range and the host address, each with its
// message and status; the limits themselves pass on to the exchange.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "emu/console/Console.h"
#include "emu/net/Mtftp4.h"
#include "emu/net/Net.h"
#include "shell/commands/tftp/Tftp.h"
#include "tests/shell/ShellCoreFixture.h"

namespace {

// Stacks the card, the managed network service and MTFTP4 on one handle, then lets a test run
// lines and compare their output with the request counter. No idle hook is installed here.
class TftpTest : public shelltest::ShellCoreTest {
 protected:
  std::span<const CommandSet* const> Sets() override { return kSets; }
  void SetUp() override {
    shelltest::ShellCoreTest::SetUp();
    if (HasFatalFailure()) return;
    // The order matters: the managed network service takes both the card's handle and its Snp, so
    // the card comes first.
    nic = std::make_unique<emu::net::Nic>(emu::net::NicConfig{}, &wire);
    mnp = std::make_unique<emu::net::ManagedNetworkService>(nic->Handle(), nic->Snp());
    mtftp = std::make_unique<emu::net::Mtftp4Service>(nic->Handle());
  }
  // Releases the services in reverse order, so none outlives the card it was built on.
  void TearDown() override {
    mtftp.reset();
    mnp.reset();
    nic.reset();
    shelltest::ShellCoreTest::TearDown();
  }
  struct Ran {
    UINT64 status;
    std::string output;
  };
  // Widens the line byte by byte, which is right for ASCII only, dispatches it, and cuts the new
  // text out of the cumulative console log.
  Ran Run(const std::string& line) {
    const std::u16string wide(line.begin(), line.end());
    const size_t before = emu::ConsoleLog().size();
    EFI_STATUS reported = EFI_SUCCESS;
    DispatchCommandLine(wide.c_str(), &reported);
    DeferredFreeDrain(&gShell->DeferredFreeList);
    emu::FlushConsoleLog();
    std::string log = emu::ConsoleLog();
    // The start is capped at the log's length because substr throws beyond it.
    log = log.substr(before < log.size() ? before : log.size());
    std::erase(log, '\r');
    return {reported & ~EFI_ERROR_BIT, log};
  }
  static inline const CommandSet* const kSets[] = {&gTftpCommandSet};
  emu::net::MemoryWire wire;
  std::unique_ptr<emu::net::Nic> nic;
  std::unique_ptr<emu::net::ManagedNetworkService> mnp;
  std::unique_ptr<emu::net::Mtftp4Service> mtftp;
};

// The -s rows use 7 and 65465, one step outside the 8 and 65464 that the second loop accepts;
// 65536 and 70000 do not fit in 16 bits.
TEST_F(TftpTest, ArgumentsAreCheckedBeforeAnyTraffic) {
  const struct {
    const char* line;
    const char* message;
  } cases[] = {
      {"tftp", "tftp: Too few arguments"},
      {"tftp 127.0.0.1", "tftp: Too few arguments"},
      {"tftp 127.0.0.1 a.bin b.bin c.bin", "tftp: Too many arguments"},
      {"tftp -r 70000 127.0.0.1 a.bin", "tftp: Invalid argument - '70000'"},
      {"tftp -l 65536 127.0.0.1 a.bin", "tftp: Invalid argument - '65536'"},
      {"tftp -s 7 127.0.0.1 a.bin", "tftp: Invalid argument - '7'"},
      {"tftp -s 65465 127.0.0.1 a.bin", "tftp: Invalid argument - '65465'"},
      {"tftp -t 0 127.0.0.1 a.bin", "tftp: Invalid argument - '0'"},
      {"tftp -c x 127.0.0.1 a.bin", "tftp: Invalid argument - 'x'"},
      {"tftp 127.0.0.256 a.bin", "tftp: Invalid argument - '127.0.0.256'"},
      {"tftp 127.0.0.1 dir/", "tftp: Invalid argument - 'dir/'"},
  };
  for (const auto& c : cases) {
    const Ran r = Run(c.line);
    EXPECT_EQ(r.status, SHELL_INVALID_PARAMETER) << c.line;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.line << "\n" << r.output;
    // The counter runs for the whole test, so zero after each row also proves that no earlier row
    // sent a request.
    EXPECT_EQ(mtftp->Counters().requests, 0u) << c.line;
  }
  // The limits themselves are taken: each reaches the (silent) server and times out there.
  for (const char* line : {"tftp -c 1 -t 1 -r 65535 -s 8 127.0.0.1 a.bin", "tftp -c 1 -t 1 -r 9 -s 65464 127.0.0.1 a.bin"}) {
    // The first of these lines raises the counter, so the second is judged by the difference and
    // not by the total.
    const uint64_t before = mtftp->Counters().requests;
    const Ran r = Run(line);
    EXPECT_EQ(r.output.find("Invalid argument"), std::string::npos) << line << "\n" << r.output;
    // The command asks for the file's size first; that query fails here, which gives the not-found
    // status and exactly one more request.
    EXPECT_NE(r.output.find("Unable to get the size of the file 'a.bin' on 'eth0'"), std::string::npos) << r.output;
    EXPECT_EQ(r.status, SHELL_NOT_FOUND) << line;
    EXPECT_EQ(mtftp->Counters().requests, before + 1) << line;
  }
}

}  // namespace
