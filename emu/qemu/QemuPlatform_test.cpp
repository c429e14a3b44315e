// The platform flash on QEMU: the core, the configuration database and VmPlatformInit boot
// the machine to the DXE IPL stand-in. For each machine line QEMU first describes the machine
// itself through QMP (its RAM from "info mtree -f", the device-memory region from "info
// mtree") and its trace (the files it adds to fw_cfg); the table the platform module must produce is then
// written from those facts by the module's rules, and compared with what the stand-in prints:
// the ordered HOBs, tokens 1-17, the permanent memory and the MTRR map.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "premem/platform/mtrr/testing/MtrrOracle.h"
#include "tools/testlib/Sample.h"

namespace {

namespace fs = std::filesystem;
using namespace mtrroracle;

constexpr uint64_t GB = 0x40000000, k4G = 0x100000000ull;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Hex(uint64_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

bool QemuPresent() { return std::system("command -v qemu-system-x86_64 >/dev/null 2>&1") == 0; }

struct Line {
  std::string machine;
  std::string memory;
  bool aperture64g = false;  // -fw_cfg opt/qarv/X-PciMmio64Mb=65536
  bool dma = true;
  int cpus = 1;
  bool flags = false;  // both flag files by file=, CR LF
  bool s3 = true;
  std::string Name() const {
    return machine + " -m " + memory + (aperture64g ? " aperture 64G" : "") + (dma ? "" : " dma off") + " smp " +
           std::to_string(cpus) + (flags ? " flags" : "") + (s3 ? "" : " no S3");
  }
  std::string Args(const fs::path& dir) const {
    std::string a = "-machine " + machine + " -m " + memory + " -smp " + std::to_string(cpus) + " -nic none";
    if (!dma) a += " -global fw_cfg_io.dma_enabled=off";
    if (aperture64g) a += " -fw_cfg name=opt/qarv/X-PciMmio64Mb,string=65536";
    if (flags)
      a += " -fw_cfg name=opt/qarv/PcdSetNxForStack,file=" + (dir / "nx").string() +
           " -fw_cfg name=opt/qarv/PcdPropertiesTableEnable,file=" + (dir / "properties").string();
    if (!s3) a += machine == "pc" ? " -global PIIX4_PM.disable_s3=1" : " -global ICH9-LPC.disable_s3=1";
    return a;
  }
};

std::vector<Line> Lines() {
  const char* machines[] = {"pc", "q35"};
  const char* memories[] = {"256", "2048", "3000", "4G", "4G,slots=2,maxmem=8G"};
  const int cpus[] = {1, 4, 8};
  std::vector<Line> lines;
  for (const auto& l : fwtest::MatrixLines({2, 5, 2, 2, 3, 2, 2}))
    lines.push_back({machines[l[0]], memories[l[1]], l[2] == 1, l[3] == 0, cpus[l[4]], l[5] == 1, l[6] == 0});
  return lines;
}

// What QEMU says about the machine before it runs.
struct Reference {
  std::vector<Span> ram;  // RAM of the processor's address space, merged
  uint64_t deviceMemoryEnd = 0;
  std::map<std::string, uint64_t> files;
};

// The text answers of human-monitor commands in a QMP transcript, in order, unescaped.
std::vector<std::string> QmpReturns(const std::string& transcript) {
  std::vector<std::string> out;
  const std::string key = "\"return\": \"";
  for (size_t at = transcript.find(key); at != std::string::npos; at = transcript.find(key, at)) {
    std::string text;
    size_t i = at + key.size();
    for (; i < transcript.size() && transcript[i] != '"'; ++i) {
      if (transcript[i] != '\\' || i + 1 >= transcript.size()) {
        text += transcript[i];
        continue;
      }
      const char c = transcript[++i];
      text += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    }
    out.push_back(text);
    at = i;
  }
  return out;
}

// QEMU's own description of the machine, asked through QMP before it runs.
Reference Describe(const fs::path& dir, const fs::path& image, const Line& line) {
  fs::path out = dir / "qmp.txt", trace = dir / "trace.txt";
  std::string command =
      "printf '%s\\n' '{\"execute\":\"qmp_capabilities\"}'"
      " '{\"execute\":\"human-monitor-command\",\"arguments\":{\"command-line\":\"info mtree -f\"}}'"
      " '{\"execute\":\"human-monitor-command\",\"arguments\":{\"command-line\":\"info mtree\"}}'"
      " '{\"execute\":\"quit\"}' | timeout 30 qemu-system-x86_64 " +
      line.Args(dir) + " -S -display none -serial none -monitor none -qmp stdio -trace fw_cfg_add_file -bios '" +
      image.string() + "' >" + out.string() + " 2>" + trace.string();
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  Reference ref;
  const std::vector<std::string> answers = QmpReturns(ReadFile(out));
  EXPECT_EQ(answers.size(), 2u) << ReadFile(out);
  if (answers.size() != 2) return ref;
  const std::string& flat = answers[0];
  size_t at = flat.find("Root memory region: system");
  EXPECT_NE(at, std::string::npos) << flat;
  std::istringstream in(flat.substr(at));
  std::string row;
  std::getline(in, row);
  std::regex ram(R"(^\s+([0-9a-f]+)-([0-9a-f]+) \(prio -?\d+, ram\))");
  while (std::getline(in, row) && !(row.empty() || row == "\r")) {
    std::smatch m;
    if (!std::regex_search(row, m, ram)) continue;
    uint64_t b = std::stoull(m[1], nullptr, 16), e = std::stoull(m[2], nullptr, 16) + 1;
    if (!ref.ram.empty() && ref.ram.back().End == b) ref.ram.back().End = e;
    else ref.ram.push_back({b, e, WB});
  }
  std::smatch m;
  if (std::regex_search(answers[1], m, std::regex(R"(([0-9a-f]+)-([0-9a-f]+) \(prio 0, i/o\): device-memory)")))
    ref.deviceMemoryEnd = std::stoull(m[2], nullptr, 16) + 1;
  std::regex added(R"(fw_cfg_add_file \S+ #\d+: (\S+) \((\d+) bytes\))");
  std::string text = ReadFile(trace);
  for (std::sregex_iterator it(text.begin(), text.end(), added), end; it != end; ++it)
    ref.files[(*it)[1]] = std::stoull((*it)[2]);
  return ref;
}

std::string Boot(const fs::path& dir, const fs::path& image, const std::string& args, int* exitCode) {
  fs::path log = dir / "debugcon.log";
  fs::remove(log);
  std::string command = "timeout 60 qemu-system-x86_64 " + args + " -nographic -no-reboot -bios '" + image.string() +
                        "' -debugcon file:" + log.string() +
                        " -global isa-debugcon.iobase=0x402 -device isa-debug-exit,iobase=0xf4,iosize=0x04"
                        " </dev/null >/dev/null 2>&1";
  int status = std::system(command.c_str());
  *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ReadFile(log);
}

// The printed HOB list, parsed: one map of field -> value text per HOB.
using Hob = std::map<std::string, std::string>;
std::vector<Hob> PrintedHobs(const std::string& log) {
  std::vector<Hob> out;
  std::istringstream in(log);
  for (std::string row; std::getline(in, row);) {
    if (row.rfind("hob type ", 0) != 0) continue;
    std::istringstream words(row);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    Hob h;
    h["hob"] = w[2];
    // "name value" pairs; two-word names (memory width, io width) are joined.
    for (size_t i = 3; i + 1 < w.size();) {
      std::string key = w[i];
      if ((key == "memory" || key == "io") && i + 2 < w.size() && w[i + 1] == "width") key += " width", ++i;
      h[key] = w[i + 1];
      i += 2;
    }
    out.push_back(h);
  }
  return out;
}

uint64_t Num(const Hob& h, const char* key) { return std::stoull(h.at(key), nullptr, 16); }

// The platform module's HOBs in the form of the table: from the first RAM HOB to the CPU HOB,
// pool HOBs left out.
std::vector<std::string> ModuleHobs(const std::vector<Hob>& hobs, uint64_t runtimePages) {
  static const std::map<uint64_t, std::string> kResources = {{0, "ram"}, {1, "mmio"}, {2, "io"}, {5, "resv"}};
  static const std::map<uint64_t, uint64_t> kAttributes = {{0, 0x3C07}, {1, 0x407}, {2, 3}, {5, 0x407}};
  static const std::map<uint64_t, std::string> kTypes = {{10, "nvs"}, {4, "bsdata"}, {0, "reserved"}, {6, "rtdata"}};
  const std::string zero = "0";  // the stand-in's zero GUID
  std::vector<std::string> out;
  bool started = false;
  for (const Hob& h : hobs) {
    if (!h.count("hob")) continue;
    const uint64_t type = Num(h, "hob");
    if (type == 3 && !started) started = Num(h, "resource") == 0;
    if (!started || type == 7) continue;
    std::string line;
    if (type == 3) {
      const uint64_t r = Num(h, "resource");
      line = kResources.at(r) + " " + h.at("start") + "+" + h.at("size");
      if (Num(h, "attributes") != kAttributes.at(r) || h.at("owner") != zero) line += " attributes " + h.at("attributes");
    } else if (type == 2) {
      const uint64_t base = Num(h, "base");
      line = "alloc " + kTypes.at(Num(h, "type")) + " " + (base == runtimePages ? "*" : h.at("base")) + "+" + h.at("size");
      if (h.at("name") != zero) line += " named";
    } else if (type == 5) {
      line = "fv " + h.at("base") + "+" + h.at("size");
    } else if (type == 6) {
      line = "cpu " + std::to_string(Num(h, "memory width")) + " " + std::to_string(Num(h, "io width"));
      if (h.at("reserved") != "000000000000") line += " reserved " + h.at("reserved");
    } else if (type == 4 && h.at("guid") == "9f04194c3741d34d9c108b97a83ffdfa") {
      line = h.at("data") ==
                     "0a000000040000000900000008000000000000000400000006000000240000000500000030000000"
                     "030000008001000004000000000f00000f00000000000000"
                 ? "pages"
                 : "pages " + h.at("data");
    } else {
      line = "type " + std::to_string(type);
    }
    out.push_back(line);
    if (type == 6) break;
  }
  return out;
}

// The machine as the module must describe it, from QEMU's facts and the module's rules.
struct Expected {
  std::vector<std::string> hobs;
  std::map<int, uint64_t> tokens;  // token 11 is checked apart
  uint64_t peiBase, peiTop;
  uint64_t lowTop;
};

Expected Expect(const Line& line, const Reference& ref) {
  const bool q35 = line.machine == "q35";
  uint64_t lowTop = 0, highEnd = k4G;
  for (const Span& r : ref.ram) {
    if (r.End <= k4G) lowTop = r.End;
    else highEnd = std::max(highEnd, r.End);
  }
  Expected e;
  e.lowTop = lowTop;
  uint64_t aperture = line.aperture64g ? 64 * GB : 32 * GB;
  uint64_t end = ref.files.count("etc/reserved-memory-end") ? ref.deviceMemoryEnd : highEnd;
  uint64_t base = (end + GB - 1) / GB * GB;
  uint64_t p = uint64_t(1) << (63 - __builtin_clzll(aperture));
  base = (base + p - 1) / p * p;
  const uint64_t top = base + aperture;
  uint32_t width = 63 - __builtin_clzll(top) + ((top & (top - 1)) ? 1 : 0);
  width = std::max(width, 36u);

  const uint64_t s3Size = uint64_t(line.cpus) * 0x8000 + 0x80000;
  const uint64_t peiTop = line.s3 ? lowTop - s3Size : lowTop;
  const uint64_t pages = width <= 39 ? (uint64_t(1) << (width - 30)) + 1 : (uint64_t(1) << (width - 39)) * 513;
  const uint64_t cap = pages * 4096 + 0x4001000;
  e.peiTop = peiTop;
  e.peiBase = peiTop - 0x1300000 > cap ? peiTop - cap : 0x1300000;

  auto& h = e.hobs;
  h = {"ram 0x0+0xa0000", "ram 0x100000+" + Hex(lowTop - 0x100000)};
  if (highEnd > k4G) h.push_back("ram 0x100000000+" + Hex(highEnd - k4G));
  const std::string kept = line.s3 ? "nvs" : "bsdata";
  if (line.s3)
    for (const char* a : {"", "alloc nvs 0x810000+0x10000", "alloc nvs 0x807000+0x1000", "alloc nvs 0x800000+0x6000"})
      h.push_back(*a ? std::string(a) : "alloc nvs " + Hex(peiTop) + "+" + Hex(s3Size));
  h.push_back("alloc " + kept + " 0x806000+0x1000");
  h.push_back("alloc rtdata *+0x84000");
  h.push_back("alloc " + kept + " 0x820000+0xe0000");
  for (const char* a : {"fv 0x900000+0xa00000", "alloc bsdata 0x900000+0xa00000", "pages", "mmio 0xa0000+0x60000"})
    h.push_back(a);
  const uint64_t window = q35 ? 0x90000000 : lowTop >= 2 * GB ? lowTop : 0x80000000;
  h.push_back("mmio " + Hex(window) + "+" + Hex(0xFC000000 - window));
  h.push_back("mmio 0xfec00000+0x1000");
  h.push_back("mmio 0xfed00000+0x400");
  if (q35)
    for (const char* a : {"mmio 0xfed1c000+0x4000", "resv 0x80000000+0x10000000", "alloc reserved 0x80000000+0x10000000"})
      h.push_back(a);
  h.push_back("mmio 0xfee00000+0x100000");
  h.push_back(q35 ? "io 0x6000+0xa000" : "io 0xc000+0x4000");
  h.push_back("cpu " + std::to_string(width) + " 16");

  e.tokens = {{1, 0},
              {2, line.flags ? 1 : 0},
              {3, q35 ? 0x29C0 : 0x1237},
              {4, q35 ? 0x6000 : 0xC000},
              {5, q35 ? 0xA000 : 0x4000},
              {6, window},
              {7, 0xFC000000 - window},
              {8, base},
              {9, aperture},
              {10, 0},
              {12, 0},
              {13, line.flags ? 1 : 0},
              {14, line.s3 ? 1 : 0},
              {15, 0},
              {16, uint64_t(line.cpus)},
              {17, 0xFFFFFFFF}};
  return e;
}

// "prefix VALUE" lines of the log, in order.
std::vector<std::string> LinesAfter(const std::string& log, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string row; std::getline(in, row);)
    if (row.rfind(prefix, 0) == 0) out.push_back(row.substr(prefix.size()));
  return out;
}

fs::path PlatformImage() {
  const char* env = std::getenv("FW_QEMU_FLASH");
  fs::path flash =
      env ? fs::path(env) : fs::path(FW_SOURCE_DIR) / "build" / "firmware" / "emu" / "qemu" / "qemu_flash.bin";
  return flash.parent_path() / "qemu_flash_platform.bin";
}

class QemuPlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QemuPresent()) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
    image_ = PlatformImage();
    if (!fs::exists(image_)) GTEST_SKIP() << image_ << " is absent: build the firmware preset first";
    dir_ = fs::temp_directory_path() / ("qemu-platform-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "nx", std::ios::binary) << "1\r\n";
    std::ofstream(dir_ / "properties", std::ios::binary) << "y\r\n";
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  fs::path image_, dir_;
};

TEST_F(QemuPlatform, HobsTokensAndMtrrsEqualTheTable) {
  std::map<std::string, bool> dmaCompared;
  for (const Line& line : Lines()) {
    SCOPED_TRACE(line.Name());
    const Reference ref = Describe(dir_, image_, line);
    int exitCode = -1;
    const std::string log = Boot(dir_, image_, line.Args(dir_), &exitCode);
    ASSERT_EQ(exitCode, (0x40 << 1) | 1) << log;
    const Expected want = Expect(line, ref);

    std::map<int, uint64_t> tokens;
    for (const std::string& row : LinesAfter(log, "token ")) {
      size_t space = row.find(' ');
      tokens[std::stoi(row.substr(0, space), nullptr, 16)] = std::stoull(row.substr(space + 1), nullptr, 16);
    }
    ASSERT_EQ(tokens.size(), 17u) << log;
    const uint64_t runtime = tokens[11];
    EXPECT_NE(runtime, 0u);
    tokens.erase(11);
    EXPECT_EQ(tokens, want.tokens);

    const std::vector<Hob> hobs = PrintedHobs(log);
    ASSERT_FALSE(hobs.empty()) << log;
    EXPECT_EQ(ModuleHobs(hobs, runtime), want.hobs) << log;
    // The hand-off table: a normal boot, and the permanent memory the module installed.
    EXPECT_EQ(Num(hobs[0], "bootmode"), 0u);
    EXPECT_EQ(hobs[0].at("memory"), Hex(want.peiBase) + "-" + Hex(want.peiTop));

    // The MTRRs: write-back RAM below 4 GB, as QEMU lays it out, the rest below 4 GB
    // uncacheable, and write-back by default above.
    MsrImage msrs;
    msrs.Width = uint32_t(std::stoul(LinesAfter(log, "mtrr width ").at(0), nullptr, 16));
    std::map<uint32_t, uint64_t> values;
    for (const std::string& row : LinesAfter(log, "mtrr msr ")) {
      size_t space = row.find(' ');
      values[uint32_t(std::stoul(row.substr(0, space), nullptr, 16))] = std::stoull(row.substr(space + 1), nullptr, 16);
    }
    EXPECT_EQ(LinesAfter(log, "mtrr cap ").at(0), "0x508 default 0xc06");
    msrs.DefType = 0xC06;
    const uint32_t fixedMsrs[11] = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A, 0x26B, 0x26C, 0x26D, 0x26E, 0x26F};
    for (int k = 0; k < 11; ++k) msrs.Fixed[k] = values.at(fixedMsrs[k]);
    for (uint32_t n = 0; n < 8; ++n) msrs.Variable.push_back({values.at(0x200 + 2 * n), values.at(0x201 + 2 * n)});
    std::vector<Span> ramBelow4G;
    for (const Span& r : ref.ram)
      if (r.Base < k4G) ramBelow4G.push_back({r.Base, std::min(r.End, k4G), WB});
    ASSERT_EQ(ramBelow4G, (std::vector<Span>{{0, 0xA0000, WB}, {0x100000, want.lowTop, WB}}))
        << "QEMU lays out low memory otherwise than the table assumes";
    EXPECT_EQ(msrs.Map(), (std::vector<Span>{{0, 0xA0000, WB},
                                             {0xA0000, 0x100000, UC},
                                             {0x100000, want.lowTop, WB},
                                             {want.lowTop, k4G, UC},
                                             {k4G, msrs.Limit(), WB}}));
    if (line.machine == "q35") {
      EXPECT_EQ(LinesAfter(log, "mmconfig host bridge "), std::vector<std::string>{"0x29c0"});
    }

    // DMA on and off give the same output, once per machine.
    if (!dmaCompared[line.machine]) {
      dmaCompared[line.machine] = true;
      Line other = line;
      other.dma = !line.dma;
      int otherExit = -1;
      EXPECT_EQ(Boot(dir_, image_, other.Args(dir_), &otherExit), log);
      EXPECT_EQ(otherExit, exitCode);
    }
  }
}

// 18 MB leaves no room above the pre-memory stage's lowest base: the module reports its error
// code and the run stops there, without memory and without a hang.
TEST_F(QemuPlatform, LowTopWithoutRoomStops) {
  for (const char* machine : {"pc", "q35"}) {
    SCOPED_TRACE(machine);
    int exitCode = -1;
    const std::string log = Boot(dir_, image_, std::string("-machine ") + machine + " -m 18 -nic none", &exitCode);
    EXPECT_EQ(exitCode, (0x20 << 1) | 1) << log;
    EXPECT_NE(log.find("status 0x90000002 0x5100a\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("dxe ipl"), std::string::npos) << log;
  }
}

}  // namespace

namespace {

// (type, value, instance) of a status code.
using Code = std::tuple<uint64_t, uint64_t, uint64_t>;

// The codes the bench printer logged, in order ("status TYPE VALUE [instance N]").
std::vector<Code> LoggedCodes(const std::string& log) {
  std::vector<Code> out;
  for (const std::string& row : LinesAfter(log, "status ")) {
    std::istringstream w(row);
    std::string type, value, word, instance = "0";
    w >> type >> value >> word >> instance;
    out.emplace_back(std::stoull(type, nullptr, 16), std::stoull(value, nullptr, 16), std::stoull(instance, nullptr, 16));
  }
  return out;
}

// The ring as the DXE IPL stand-in prints it, oldest record first.
std::vector<Code> RingCodes(const std::string& log) {
  std::vector<Code> out;
  for (const std::string& row : LinesAfter(log, "ring 0x")) {
    std::istringstream w("0x" + row);
    std::string type, value, instance;
    w >> type >> value >> instance;
    out.emplace_back(std::stoull(type, nullptr, 16), std::stoull(value, nullptr, 16), std::stoull(instance, nullptr, 16));
  }
  return out;
}

// The router takes the SEC's status-code PPI over, the bench printer logs through it, and the
// sink's ring reaches the DXE IPL stand-in holding every code since the sink's own end code,
// in the logged order: a start and end pair for each module after it.
TEST_F(QemuPlatform, TheRingHoldsTheLoggedCodesSinceTheSink) {
  for (const char* machine : {"pc", "q35"}) {
    SCOPED_TRACE(machine);
    int exitCode = -1;
    const std::string log = Boot(dir_, image_, std::string("-machine ") + machine + " -m 2048 -nic none", &exitCode);
    ASSERT_EQ(exitCode, (0x40 << 1) | 1) << log;
    const std::vector<Code> logged = LoggedCodes(log), ring = RingCodes(log);
    ASSERT_EQ(LinesAfter(log, "ring wrap ").size(), 1u) << log;
    EXPECT_EQ(LinesAfter(log, "ring wrap ")[0], "0x0 next " + Hex(ring.size())) << "a boot fills less than the ring";
    ASSERT_FALSE(ring.empty()) << log;
    EXPECT_EQ(ring[0], Code(1, 0x03020003, 0)) << "the sink's own end code comes first";
    ASSERT_LE(ring.size(), logged.size());
    EXPECT_EQ(std::vector<Code>(logged.end() - ring.size(), logged.end()), ring) << log;
    std::vector<uint64_t> trail;
    for (const Code& c : ring)
      if (std::get<1>(c) == 0x03020002 || std::get<1>(c) == 0x03020003) trail.push_back(std::get<1>(c));
    ASSERT_GE(trail.size(), 7u) << "the configuration database, the platform module and the stand-in";
    for (size_t i = 1; i < trail.size(); ++i) EXPECT_EQ(trail[i], i % 2 ? 0x03020002u : 0x03020003u) << i;
  }
}

}  // namespace

namespace {

struct S3Run {
  std::string log;
  int exitCode = -1;
  bool suspended = false;
};

// Boots the platform flash with the stand-in playing the driver stage (VARIANT: 64, 32 or
// fail). A QMP client is connected before the guest runs and answers the SUSPEND event with
// system_wakeup; the run ends when QEMU exits.
S3Run BootThroughS3(const fs::path& dir, const fs::path& image, const std::string& args, const std::string& variant) {
  const fs::path socketPath = dir / "qmp.sock", log = dir / "debugcon.log";
  fs::remove(socketPath);
  fs::remove(log);
  const std::string command = "exec timeout 60 qemu-system-x86_64 " + args + " -nographic -bios '" + image.string() +
                              "' -debugcon file:" + log.string() +
                              " -global isa-debugcon.iobase=0x402 -device isa-debug-exit,iobase=0xf4,iosize=0x04"
                              " -fw_cfg name=opt/qarv/bench-s3,string=" +
                              variant + " -qmp unix:" + socketPath.string() +
                              ",server=on,wait=on </dev/null >/dev/null 2>&1";
  S3Run run;
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
  bool connected = false;
  for (int i = 0; i < 400 && !connected; ++i) {
    connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    if (!connected) usleep(25000);
  }
  auto send = [fd](const std::string& text) { return write(fd, text.data(), text.size()) == ssize_t(text.size()); };
  // Reads until Stop is seen or the peer ends; false on a 30 s silence or the end.
  std::string received;
  auto readUntil = [&](const std::string& stop) {
    for (;;) {
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0) return false;
      char buffer[4096];
      const ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n <= 0) return false;
      received.append(buffer, size_t(n));
      if (!stop.empty() && received.find(stop) != std::string::npos) return true;
    }
  };
  if (connected && send("{\"execute\":\"qmp_capabilities\"}\n")) {
    run.suspended = readUntil("\"SUSPEND\"");
    if (run.suspended && send("{\"execute\":\"system_wakeup\"}\n")) readUntil("");
  }
  close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.log = ReadFile(log);
  return run;
}

// A machine suspended by the stand-in through PM1a_CNT and woken by QMP boots again on the S3
// path: the PEI memory is the reservation and the only RAM HOB the low 640 KB; the stand-in
// calls S3RestoreConfig2, the store's buffers are restored, the runner returns through the
// record, and the waking vector (or, with only the 32-bit vector, the runner's transfer
// routine) is reached. A failing runner is a minor error on the way.
TEST_F(QemuPlatform, SuspendedAndWokenByQmpTheMachineResumesToTheWakingVector) {
  struct Case {
    const char* machine;
    int cpus;
    const char* variant;
  } cases[] = {{"pc", 1, "64"},  {"pc", 1, "32"},  {"pc", 1, "fail"}, {"pc", 4, "64"},
               {"q35", 1, "64"}, {"q35", 4, "64"}, {"q35", 4, "32"},  {"q35", 4, "fail"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.machine) + " smp " + std::to_string(c.cpus) + " " + c.variant);
    const S3Run run = BootThroughS3(dir_, image_,
                                    std::string("-machine ") + c.machine + " -m 2048 -nic none -smp " +
                                        std::to_string(c.cpus),
                                    c.variant);
    ASSERT_TRUE(run.suspended) << run.log;
    const bool wide = std::string(c.variant) != "32";
    EXPECT_EQ(run.exitCode, ((wide ? 0x41 : 0x42) << 1) | 1) << run.log;
    const size_t second = run.log.find("dxe ipl: driver stage saved, sleeping\n");
    ASSERT_NE(second, std::string::npos) << run.log;
    const std::string boot2 = run.log.substr(second);
    const std::vector<Hob> hobs = PrintedHobs(boot2);
    ASSERT_FALSE(hobs.empty()) << boot2;
    EXPECT_EQ(Num(hobs[0], "bootmode"), 0x11u);
    const uint64_t lowTop = 0x80000000, reservation = uint64_t(c.cpus) * 0x8000 + 0x80000;
    EXPECT_EQ(hobs[0].at("memory"), Hex(lowTop - reservation) + "-" + Hex(lowTop));
    int ram = 0;
    for (const Hob& h : hobs) ram += Num(h, "hob") == 3 && Num(h, "resource") == 0;
    EXPECT_EQ(ram, 1);
    std::vector<std::string> codes;
    const std::string resumed = boot2.substr(boot2.find("dxe ipl: S3 resume\n"));
    for (const std::string& row : LinesAfter(resumed, "status ")) codes.push_back(row);
    std::vector<std::string> want = {"0x1 0x3031005"};
    if (std::string(c.variant) == "fail") want.push_back("0x40000002 0x3031003");
    want.push_back("0x1 0x3031006");
    EXPECT_EQ(codes, want) << resumed;
    EXPECT_NE(resumed.find("dxe ipl: runner ran the script\n"), std::string::npos) << resumed;
    EXPECT_NE(resumed.find("dxe ipl: witness restored in place\n"), std::string::npos) << resumed;
    if (wide) EXPECT_NE(resumed.find("\nWOKE\n"), std::string::npos) << resumed;
    else EXPECT_NE(resumed.find("dxe ipl: transfer routine 0x9000 0x0\n"), std::string::npos) << resumed;
  }
}

}  // namespace
