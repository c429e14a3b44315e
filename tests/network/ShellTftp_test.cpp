// tftp at the bench's prompt: files from tftpd-hpa on loopback compared with cmp, the block
// size on the wire only when asked, a scripted server's odd answers (tsize 0, "TSIZE", a size
// no allocation can hold, more data than announced, an ERROR), interfaces in turn and by name,
// and an old local file kept when the new one cannot be written whole.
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
  if (Shell("command -v in.tftpd >/dev/null && command -v tshark >/dev/null && command -v /usr/bin/python3 >/dev/null") != 0)
    return "no in.tftpd, tshark or python3";
  return "";
}

// A namespace holding the TAP devices the NICs sit on (their traffic stays there; TFTP goes
// over the host's loopback), tftpd-hpa serving `served`, and a directory for the volume.
struct Bench {
  std::string name = "fwtftp" + std::to_string(getpid());
  fs::path dir = fs::temp_directory_path() / name;
  int port = 0;
  bool ok = false;
  Bench() {
    fs::remove_all(dir);
    fs::create_directories(dir / "served" / "sub");
    fs::create_directories(dir / "fs");
    ok = Shell("ip netns add " + name) == 0 &&
         In("ip link set lo up && ip tuntap add dev fwtap0 mode tap && ip tuntap add dev fwtap1 mode tap && "
            "ip link set fwtap0 up && ip link set fwtap1 up") == 0;
    // A free port: the kernel picks it for a socket that is closed again at once.
    for (int tries = 0; ok && tries < 5 && port == 0; ++tries) {
      port = 20000 + (getpid() * 7 + tries * 131) % 30000;
      if (Shell("in.tftpd --foreground --address 127.0.0.1:" + std::to_string(port) + " --secure " +
                (dir / "served").string() + " >/dev/null 2>&1 & echo $! > " + (dir / "tftpd.pid").string()) != 0)
        port = 0;
      ::usleep(200000);
      if (Shell("kill -0 $(cat " + (dir / "tftpd.pid").string() + ") 2>/dev/null") != 0) port = 0;
    }
    ok = ok && port != 0;
  }
  ~Bench() {
    Shell("kill $(cat " + (dir / "tftpd.pid").string() + ") 2>/dev/null");
    Shell("ip netns del " + name + " >/dev/null 2>&1");
    if (!::testing::Test::HasFailure()) fs::remove_all(dir);
  }
  int In(const std::string& command) const { return Shell("ip netns exec " + name + " sh -c '" + command + "'"); }
  // The shell with one NIC (or two, the first without MTFTP4) typing Keys in FS0:; the
  // console text.
  std::string Run(const std::string& keys, bool twoNics = false, const std::string& extra = "") const {
    std::ofstream(dir / "keys.txt") << "{esc}fs0:\n" << keys;
    const fs::path log = dir / "console.txt";
    std::string nics = twoNics ? " --nic tap:" + name + ":fwtap0,tftp=off --nic tap:" + name + ":fwtap1,mac=52:54:00:12:34:57"
                               : " --nic tap:" + name + ":fwtap0";
    Shell(std::string(VM_EXECUTABLE) + " --state " + (dir / "state").string() + " --vars " + (dir / "vars.bin").string() +
          " --fs " + (dir / "fs").string() + extra + " --driver Ipv4Stack" + nics + " --time real --keys @" +
          (dir / "keys.txt").string() + " --log " + log.string() + " >" + (dir / "vm.txt").string() + " 2>&1");
    std::string text = Slurp(log);
    std::erase(text, '\r');
    return text;
  }
  std::string Tftp(const std::string& args) const { return "tftp -r " + std::to_string(port) + " " + args + "\n"; }
};

void WriteFile(const fs::path& p, size_t size, unsigned seed) {
  std::ofstream out(p, std::ios::binary);
  for (size_t i = 0; i < size; ++i) out.put(char((i * 131 + seed) % 256));
}

TEST(ShellTftp, FilesOfEverySizeArriveWholeAndTheBlockSizeIsSentOnlyWhenAsked) {
  if (std::string why = Missing(); !why.empty()) GTEST_SKIP() << why;
  Bench b;
  ASSERT_TRUE(b.ok);
  const struct {
    const char* name;
    size_t size;
  } files[] = {{"empty.bin", 0}, {"one.bin", 1}, {"block.bin", 512}, {"blocks.bin", 512 * 3 + 1}, {"big.bin", 3 << 20}};
  std::string keys;
  for (const auto& f : files) {
    WriteFile(b.dir / "served" / f.name, f.size, unsigned(f.size));
    keys += b.Tftp(std::string("127.0.0.1 ") + f.name);
  }
  WriteFile(b.dir / "served" / "sub" / "deep.bin", 70000, 3);
  WriteFile(b.dir / "fs" / "deep.bin", 10, 9);  // replaced
  keys += b.Tftp("-s 1468 127.0.0.1 sub/deep.bin");
  keys += b.Tftp("127.0.0.1 one.bin copy.bin");
  const std::string pcap = (b.dir / "lo.pcap").string();
  std::thread capture([&] {
    Shell("timeout 40 tshark -q -i lo -f 'udp port " + std::to_string(b.port) + "' -a duration:30 -w " + pcap +
          " >/dev/null 2>&1");
  });
  ::sleep(2);
  const std::string out = b.Run(keys);
  capture.join();
  for (const auto& f : files)
    EXPECT_EQ(Shell("cmp " + (b.dir / "served" / f.name).string() + " " + (b.dir / "fs" / f.name).string()), 0)
        << f.name << "\n" << out;
  EXPECT_EQ(Shell("cmp " + (b.dir / "served/sub/deep.bin").string() + " " + (b.dir / "fs/deep.bin").string()), 0) << out;
  EXPECT_EQ(Shell("cmp " + (b.dir / "served/one.bin").string() + " " + (b.dir / "fs/copy.bin").string()), 0) << out;
  EXPECT_NE(out.find("Downloading the file 'big.bin'\n[" + std::string(39, '=') + ">]    3072 Kb"), std::string::npos)
      << out;
  // Of all the read requests only the -s 1468 ones carry blksize.
  const std::string fields = (b.dir / "rrq.txt").string();
  Shell("tshark -r " + pcap + " -d udp.port==" + std::to_string(b.port) +
        ",tftp -Y tftp.opcode==1 -T fields -e tftp.source_file -e tftp.option.name -e tftp.option.value > " + fields +
        " 2>/dev/null");
  const std::string rrq = Slurp(fields);
  EXPECT_NE(rrq.find("sub/deep.bin\ttsize\t0\n"), std::string::npos) << rrq;
  EXPECT_NE(rrq.find("sub/deep.bin\tblksize\t1468\n"), std::string::npos) << rrq;
  EXPECT_NE(rrq.find("big.bin\ttsize\t0\n"), std::string::npos) << rrq;
  EXPECT_NE(rrq.find("big.bin\t\t\n"), std::string::npos) << rrq;
  EXPECT_EQ(rrq.find("big.bin\tblksize"), std::string::npos) << rrq;
}

TEST(ShellTftp, OddServerAnswersAreHandledSoundly) {
  if (std::string why = Missing(); !why.empty()) GTEST_SKIP() << why;
  Bench b;
  ASSERT_TRUE(b.ok);
  const fs::path portFile = b.dir / "odd.port";
  Shell("/usr/bin/python3 " + std::string(SOURCE_DIR) + "/tftp_server.py " + portFile.string() + " & echo $! > " +
        (b.dir / "odd.pid").string());
  for (int i = 0; i < 100 && Slurp(portFile).empty(); ++i) ::usleep(50000);
  const std::string port = Slurp(portFile);
  ASSERT_FALSE(port.empty());
  auto tftp = [&](const std::string& args) { return "tftp -r " + port + " " + args + "\necho status %lasterror%\n"; };
  const std::string out = b.Run(tftp("127.0.0.1 zero") + tftp("127.0.0.1 upper") + tftp("127.0.0.1 huge") +
                                tftp("127.0.0.1 extra") + tftp("127.0.0.1 error") + tftp("127.0.0.1 caf\u00e9") +
                                tftp("-i eth9 127.0.0.1 zero eth9.bin"));
  Shell("kill $(cat " + (b.dir / "odd.pid").string() + ") 2>/dev/null");
  auto expect = [&](const std::string& name, size_t size) {
    std::string want;
    for (size_t i = 0; i < size; ++i) want.push_back(char((i * 7) % 256));
    EXPECT_EQ(Slurp(b.dir / "fs" / name), want) << name << "\n" << out;
  };
  // No size announced: the counter alone moves; more than announced: the bar stays full.
  expect("zero", 100);
  EXPECT_NE(out.find("Downloading the file 'zero'\n[                                        ]       0 Kb"), std::string::npos)
      << out;
  expect("upper", 600);  // option names ignore case
  expect("extra", 1500);
  EXPECT_NE(out.find("Downloading the file 'extra'\n[" + std::string(39, '=') + ">]       1 Kb"), std::string::npos) << out;
  EXPECT_NE(out.find("Unable to download the file 'huge' on 'eth0' - Bad Buffer Size"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(b.dir / "fs" / "huge"));
  EXPECT_NE(out.find("Unable to get the size of the file 'error' on 'eth0' - TFTP Error"), std::string::npos) << out;
  EXPECT_NE(out.find("tftp: Invalid argument - 'caf\u00e9'"), std::string::npos) << out;
  EXPECT_NE(out.find("Network Interface Card 'eth9' not found."), std::string::npos) << out;
  // zero, upper and extra succeed; huge, error, the name and eth9 do not.
  size_t ok = 0, notFound = 0, invalid = 0;
  for (size_t at = out.find("status "); at != std::string::npos; at = out.find("status ", at + 1)) {
    const std::string code = out.substr(at + 7, out.find('\n', at) - at - 7);
    ok += code == "0x0";
    notFound += code == "0xE";
    invalid += code == "0x2";
  }
  EXPECT_EQ(ok, 3u) << out;
  EXPECT_EQ(notFound, 3u) << out;
  EXPECT_EQ(invalid, 1u) << out;
}

TEST(ShellTftp, InterfacesAreTriedInTurnAndAnOldFileOutlivesAFailedWrite) {
  if (std::string why = Missing(); !why.empty()) GTEST_SKIP() << why;
  Bench b;
  ASSERT_TRUE(b.ok);
  WriteFile(b.dir / "served" / "one.bin", 700, 1);
  const std::string out = b.Run(b.Tftp("127.0.0.1 one.bin"), true);
  EXPECT_NE(out.find("Unable to open MTFTP4 protocol on 'eth0' - Unsupported"), std::string::npos) << out;
  EXPECT_EQ(Shell("cmp " + (b.dir / "served/one.bin").string() + " " + (b.dir / "fs/one.bin").string()), 0) << out;

  // A volume too small for the new file: the old one stays as it was.
  WriteFile(b.dir / "served" / "large.bin", 300000, 2);
  WriteFile(b.dir / "fs" / "keep.bin", 1000, 5);
  const std::string before = Slurp(b.dir / "fs" / "keep.bin");
  const std::string full = b.Run(b.Tftp("127.0.0.1 large.bin keep.bin"), false, " --fs-size 200000");
  EXPECT_NE(full.find("Unable to write into file 'keep.bin'"), std::string::npos) << full;
  EXPECT_EQ(Slurp(b.dir / "fs" / "keep.bin"), before);
  EXPECT_FALSE(fs::exists(b.dir / "fs" / "keep.bin.tftp~"));
}

}  // namespace
