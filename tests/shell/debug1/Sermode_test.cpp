// sermode on a bench serial port whose line is a pseudo-terminal: what it sets, stty sees.
#include <cctype>
#include <cstdio>

#include "emu/io/Serial.h"
#include "tests/shell/debug1/Debug1Fixture.h"

namespace debug1test {
namespace {

// Runs sermode on an emulated serial port and checks it from two sides: the command's own status
// and text, and the line settings that the host's stty reads from the port's path. SetUp installs
// the port and keeps its handle number as text, which the tests put into the command lines they
// build. Refused commands are followed by a look at the line itself, and the port's failures are
// switched on only after that look.
class Debug1SerialTest : public Debug1Test {
 protected:
  void SetUp() override {
    Debug1Test::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this test
    // the port would be installed on a half-built fixture.
    if (HasFatalFailure()) return;
    port_ = emu::InstallSerialPort();
    ASSERT_NE(port_, nullptr);
    // Built after the port is installed, so that the number lookup that follows can find its
    // handle.
    HandleNumberListBuild();
    number_ = Hex(HandleToNumber(port_));
    // The expected lines hold the number as the command prints it, with capital digits. The cast
    // keeps toupper's argument in the range it accepts.
    for (char& c : number_) c = char(std::toupper(uint8_t(c)));
  }
  void TearDown() override {
    emu::RemoveSerialPorts();
    Debug1Test::TearDown();
  }
  std::string Stty() {
    std::string out;
    FILE* p = popen(("stty -a -F " + emu::SerialPortPath(port_) + " 2>&1").c_str(), "r");
    if (p == nullptr) return out;
    char buffer[512];
    while (std::fgets(buffer, sizeof(buffer), p) != nullptr) out += buffer;
    pclose(p);
    return out;
  }
  EFI_HANDLE port_ = nullptr;
  std::string number_;
};

TEST_F(Debug1SerialTest, SettingsReachTheTerminalLine) {
  Ran show = Run(u"sermode");
  EXPECT_EQ(show.status, SHELL_SUCCESS);
  EXPECT_TRUE(Has(show.output, number_ + "(")) << show.output;
  EXPECT_TRUE(Has(show.output, ") - (115200, N, 8, 1)")) << show.output;
  Ran set = Run(Wide("sermode " + number_ + " 9600 e 7 2"));
  EXPECT_EQ(set.status, SHELL_SUCCESS) << set.output;
  // The success message pads the number to two digits: 7 is expected as 07, while A3 stays as it
  // is.
  EXPECT_TRUE(Has(set.output, "Mode set on handle " + std::string(number_.size() < 2 ? "0" : "") + number_ + " successfully."))
      << set.output;
  const std::string stty = Stty();
  EXPECT_TRUE(Has(stty, "speed 9600 baud")) << stty;
  // A Linux pseudo-terminal keeps cs8 and no parity whatever it is told; the rate and the stop
  // bits it takes.
  EXPECT_TRUE(Has(stty, " cstopb")) << stty;
  EXPECT_TRUE(Has(Run(Wide("sermode " + number_)).output, ") - (9600, E, 7, 2)"));
}

TEST_F(Debug1SerialTest, RefusedArgumentsAndStatuses) {
  struct Case {
    std::string line;
    UINT64 status;
    const char* shows;
  } cases[] = {
      {"sermode " + number_ + " 9600 x 8 1", SHELL_INVALID_PARAMETER, "sermode: Invalid argument - 'x'"},
      {"sermode " + number_ + " 9600 xy 8 1", SHELL_INVALID_PARAMETER, "sermode: Invalid argument - 'xy'"},
      {"sermode " + number_ + " 9600 n 6 1", SHELL_INVALID_PARAMETER, "sermode: Invalid argument - '6'"},
      {"sermode " + number_ + " 9600 n 8 3", SHELL_INVALID_PARAMETER, "sermode: Invalid argument - '3'"},
      {"sermode " + number_ + " 9600 n", SHELL_INVALID_PARAMETER, "sermode: Too few arguments."},
      {"sermode 1 2 3 4 5 6", SHELL_INVALID_PARAMETER, "sermode: Too many arguments."},
      {"sermode " + number_ + " 9601 n 8 1", SHELL_UNSUPPORTED, "One or more of the new settings is not supported"},
      {"sermode " + number_ + " 9600 n 8 15", SHELL_UNSUPPORTED, "One or more of the new settings is not supported"},
      {"sermode 1 9600 n 8 1", SHELL_INVALID_PARAMETER, "sermode: Handle 01 is not a serial device handle."},
      {"sermode 1", SHELL_NOT_FOUND, "sermode: No serial port or specified serial port found."},
  };
  // 15 stop bits pass the argument check that 3 fails, so that row gets the unsupported status
  // instead. A handle that is no port gives different statuses with and without settings.
  for (const Case& c : cases) {
    Ran r = Run(Wide(c.line));
    EXPECT_EQ(r.status, c.status) << c.line;
    EXPECT_TRUE(Has(r.output, c.shows)) << c.line << "\n" << r.output;
  }
  EXPECT_TRUE(Has(Stty(), "speed 115200 baud")) << "nothing was changed";
  // The command below is valid, so its failure can only come from the injected status. Both
  // injected statuses end as access denied; only the message tells them apart.
  emu::FailSerialSetAttributes(EFI_DEVICE_ERROR);
  Ran device = Run(Wide("sermode " + number_ + " 9600 n 8 1"));
  EXPECT_EQ(device.status, SHELL_ACCESS_DENIED);
  EXPECT_TRUE(Has(device.output, "is not functioning correctly.")) << device.output;
  emu::FailSerialSetAttributes(EFI_TIMEOUT);
  Ran other = Run(Wide("sermode " + number_ + " 9600 n 8 1"));
  EXPECT_EQ(other.status, SHELL_ACCESS_DENIED);
  EXPECT_TRUE(Has(other.output, "was not successful.")) << other.output;
}

}  // namespace
}  // namespace debug1test
