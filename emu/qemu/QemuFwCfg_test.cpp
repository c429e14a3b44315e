// The fw_cfg and MTRR bench volume on QEMU: for each machine line the same machine is first
// described by QEMU itself (the files it adds to fw_cfg, from -trace fw_cfg_add_file, and its
// RAM from the monitor's "info mtree -f"), then booted; the module's directory, its bytes by
// DMA and by port, and the MTRRs it programmed are checked against that description.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "emu/qemu/Layout.h"
#include "premem/platform/mtrr/testing/MtrrOracle.h"
#include "tools/testlib/Sample.h"

namespace {

namespace fs = std::filesystem;
using namespace mtrroracle;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool QemuPresent() { return std::system("command -v qemu-system-x86_64 >/dev/null 2>&1") == 0; }

struct Line {
  std::string machine;
  std::string memory;
  bool dma;
  std::string Name() const { return machine + " -m " + memory + (dma ? "" : " dma off"); }
  std::string Args() const {
    return "-machine " + machine + " -m " + memory + " -nic none" + (dma ? "" : " -global fw_cfg_io.dma_enabled=off");
  }
};

std::vector<Line> Lines() {
  const char* machines[] = {"pc", "q35"};
  const char* memories[] = {"256", "2048", "3000", "4G"};
  std::vector<Line> lines;
  for (const auto& l : fwtest::MatrixLines({2, 4, 2})) lines.push_back({machines[l[0]], memories[l[1]], l[2] == 0});
  return lines;
}

struct Reference {
  std::map<std::string, uint64_t> files;  // name -> size, as QEMU added them
  std::vector<Span> ram;                  // RAM of the system address space, merged
};

Reference Describe(const fs::path& dir, const fs::path& image, const Line& line) {
  fs::path trace = dir / "trace.txt", mtree = dir / "mtree.txt";
  std::string command = "printf 'info mtree -f\\nquit\\n' | timeout 20 qemu-system-x86_64 " + line.Args() +
                        " -S -display none -serial none -monitor stdio -trace fw_cfg_add_file -bios '" +
                        image.string() + "' >" + mtree.string() + " 2>" + trace.string();
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  Reference ref;
  std::regex added(R"(fw_cfg_add_file \S+ #\d+: (\S+) \((\d+) bytes\))");
  std::string text = ReadFile(trace);
  for (std::sregex_iterator it(text.begin(), text.end(), added), end; it != end; ++it)
    ref.files[(*it)[1]] = std::stoull((*it)[2]);
  // The first flat view rooted at "system" is the processor's.
  std::string views = ReadFile(mtree);
  size_t at = views.find("Root memory region: system");
  EXPECT_NE(at, std::string::npos) << views;
  std::istringstream in(views.substr(at));
  std::string row;
  std::getline(in, row);
  std::regex ram(R"(^\s+([0-9a-f]+)-([0-9a-f]+) \(prio -?\d+, ram\))");
  // The monitor ends its rows with CR LF; a view ends at an empty row.
  while (std::getline(in, row) && !(row.empty() || row == "\r")) {
    std::smatch m;
    if (!std::regex_search(row, m, ram)) continue;
    uint64_t b = std::stoull(m[1], nullptr, 16), e = std::stoull(m[2], nullptr, 16) + 1;
    if (!ref.ram.empty() && ref.ram.back().End == b)
      ref.ram.back().End = e;
    else
      ref.ram.push_back({b, e, WB});
  }
  return ref;
}

std::string Boot(const fs::path& dir, const fs::path& image, const Line& line, int* exitCode) {
  fs::path log = dir / "debugcon.log";
  std::string command = "timeout 30 qemu-system-x86_64 " + line.Args() + " -nographic -no-reboot -bios '" +
                        image.string() + "' -debugcon file:" + log.string() +
                        " -global isa-debugcon.iobase=0x402 -device isa-debug-exit,iobase=0xf4,iosize=0x04"
                        " </dev/null >/dev/null 2>&1";
  int status = std::system(command.c_str());
  *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ReadFile(log);
}

// "prefix VALUE" lines of the log, in order.
std::vector<std::string> LinesAfter(const std::string& log, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string row; std::getline(in, row);)
    if (row.rfind(prefix, 0) == 0) out.push_back(row.substr(prefix.size()));
  return out;
}

TEST(QemuFwCfg, DirectoryBytesAndMtrrsMatchTheMachine) {
  if (!QemuPresent()) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
  const char* env = std::getenv("FW_QEMU_FLASH");
  fs::path flash =
      env ? fs::path(env) : fs::path(FW_SOURCE_DIR) / "build" / "firmware" / "emu" / "qemu" / "qemu_flash.bin";
  fs::path image = flash.parent_path() / "qemu_flash_fwcfg.bin";
  if (!fs::exists(image)) GTEST_SKIP() << image << " is absent: build the firmware preset first";

  for (const Line& line : Lines()) {
    SCOPED_TRACE(line.Name());
    fs::path dir = fs::temp_directory_path() / ("qemu-fwcfg-" + std::to_string(getpid()));
    fs::create_directories(dir);
    Reference ref = Describe(dir, image, line);
    int exitCode = -1;
    std::string log = Boot(dir, image, line, &exitCode);
    fs::remove_all(dir);
    ASSERT_EQ(exitCode, (0x44 << 1) | 1) << log;
    EXPECT_NE(log.find(std::string("fwcfg: present 0x1 dma ") + (line.dma ? "0x1\n" : "0x0\n")), std::string::npos)
        << log;

    // The directory holds exactly the files QEMU added, with their sizes.
    std::map<std::string, uint64_t> seen;
    std::regex entry(R"(^0x[0-9a-f]+ 0x([0-9a-f]+) (\S+)$)");
    for (const std::string& row : LinesAfter(log, "fwcfg: file ")) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(row, m, entry)) << row;
      seen[m[2]] = std::stoull(m[1], nullptr, 16);
    }
    EXPECT_EQ(seen, ref.files);
    ASSERT_TRUE(ref.files.count("etc/e820"));

    // The same bytes by the first path (DMA when the device has it) and by port.
    const char* first = line.dma ? "dma " : "first ";
    for (const char* item : {"etc/e820 ", "etc/system-states ", "item5 "}) {
      std::vector<std::string> a = LinesAfter(log, std::string("fwcfg: ") + first + item);
      std::vector<std::string> b = LinesAfter(log, std::string("fwcfg: port ") + item);
      ASSERT_EQ(a.size(), 1u) << item << log;
      ASSERT_EQ(b.size(), 1u) << item << log;
      EXPECT_EQ(a[0], b[0]) << item;
      if (std::string(item) != "item5 ") {
        EXPECT_EQ(a[0].size(), 2 * ref.files[std::string(item, strlen(item) - 1)]);
      }
    }

    // The MTRRs: the map they give is WB exactly on RAM below 4 GB, and covers all RAM above.
    EXPECT_EQ(LinesAfter(log, "mtrr: cap 0xfe "), std::vector<std::string>{"0x508"});
    EXPECT_EQ(LinesAfter(log, "mtrr: apply "), std::vector<std::string>{"legacy 0x0 high 0x0"});
    MsrImage msrs;
    msrs.Width = uint32_t(std::stoul(LinesAfter(log, "mtrr: width ").at(0), nullptr, 16));
    std::map<uint32_t, uint64_t> values;
    for (const std::string& row : LinesAfter(log, "mtrr: msr ")) {
      size_t space = row.find(' ');
      values[uint32_t(std::stoul(row.substr(0, space), nullptr, 16))] = std::stoull(row.substr(space + 1), nullptr, 16);
    }
    msrs.DefType = values.at(0x2FF);
    const uint32_t fixedMsrs[11] = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A, 0x26B, 0x26C, 0x26D, 0x26E, 0x26F};
    for (int k = 0; k < 11; ++k) msrs.Fixed[k] = values.at(fixedMsrs[k]);
    for (uint32_t n = 0; values.count(0x200 + 2 * n + 1); ++n)
      msrs.Variable.push_back({values[0x200 + 2 * n], values[0x201 + 2 * n]});
    EXPECT_EQ(msrs.Variable.size(), 8u);

    constexpr uint64_t k4G = 0x100000000ull;
    std::vector<Span> want;
    uint64_t at = 0;
    for (const Span& r : ref.ram) {
      if (r.Base >= k4G) break;
      if (r.Base > at) want.push_back({at, r.Base, UC});
      want.push_back({r.Base, std::min(r.End, k4G), WB});
      at = std::min(r.End, k4G);
    }
    if (at < k4G) want.push_back({at, k4G, UC});
    std::vector<Span> got;
    for (Span s : msrs.Map()) {
      if (s.Base >= k4G) break;
      s.End = std::min(s.End, k4G);
      got.push_back(s);
    }
    EXPECT_EQ(got, want) << log;
    for (const Span& r : ref.ram)
      for (uint64_t a : {r.Base, r.End - 0x1000})
        if (a >= k4G) {
          EXPECT_EQ(msrs.TypeAt(a), std::optional<uint32_t>(WB)) << std::hex << a;
        }

    // The solver's stack depth on the SEC's 32 KB stack.
    std::vector<std::string> stack = LinesAfter(log, "mtrr: stack used ");
    ASSERT_EQ(stack.size(), 1u) << log;
    uint64_t used = std::stoull(stack[0], nullptr, 16);
    uint64_t left = std::stoull(stack[0].substr(stack[0].find(" of ") + 4), nullptr, 16);
    EXPECT_LT(used, left);
    RecordProperty("mtrr_stack_bytes", std::to_string(used));
  }
}

}  // namespace
