// pci and mm's configuration forms over the bench's PCI model, on a running shell instance.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "emu/pci/Pci.h"
#include "tests/shell/debug1/Debug1Fixture.h"

namespace debug1test {
namespace {

// A function's configuration space built field by field.
struct Config {
  std::vector<uint8_t> b;
  explicit Config(size_t size, uint16_t vendor, uint16_t device, uint32_t classCode, uint8_t header = 0)
      : b(size, 0) {
    Put16(0, vendor);
    Put16(2, device);
    b[9] = uint8_t(classCode), b[10] = uint8_t(classCode >> 8), b[11] = uint8_t(classCode >> 16);
    b[0x0E] = header;
  }
  void Put16(size_t at, uint16_t v) { b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8); }
  void Put32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
  }
  // A capability in the list (the status bit and the pointer set when it is the first).
  void Cap(uint8_t at, uint8_t id, uint8_t next) {
    if (b[0x34] == 0) b[0x34] = at;
    b[6] |= 0x10;
    b[at] = id, b[at + 1] = next;
  }
  void Ext(uint16_t at, uint16_t id, uint16_t next) { Put32(at, id | (1u << 16) | (uint32_t(next) << 20)); }
};

class Debug1PciTest : public Debug1Test {
 protected:
  void SetUp() override {
    Debug1Test::SetUp();
    if (HasFatalFailure()) return;
    Add(0, 0, 0, Config(256, 0x8086, 0x29C0, 0x060000));
    Add(0, 0, 1, Config(256, 0x8086, 0x29C1, 0x060000));  // answers, but device 0 is single-function
    Config nic(4096, 0x8086, 0x10D3, 0x020000);
    nic.Cap(0xC8, 0x01, 0xD0);
    nic.Cap(0xD0, 0x05, 0xE0);
    nic.Cap(0xE0, 0x10, 0x00);
    nic.Put16(0xE2, 0x0002);       // version 2, endpoint
    nic.Put32(0xE4, 0x00008CC1);   // 256-byte payloads
    nic.Put32(0xEC, 0x00000011);   // 2.5 GT/s x1
    nic.Put16(0xF2, 0x0011);
    nic.Ext(0x100, 0x0001, 0x140);  // AER
    nic.Ext(0x140, 0x0003, 0x000);  // serial number
    nic.Put32(0x144, 0x12345678);
    nic.Put32(0x148, 0x9ABCDEF0);
    Add(0, 2, 0, nic);
    Add(0, 3, 0, Config(256, 0x1B36, 0x000D, 0x0C0330, 0x80));  // xHCI, multi-function
    Add(0, 3, 1, Config(256, 0x1B36, 0x000E, 0x010601));
    // The faults' fixtures: each must end, inside its buffers.
    Config cycle(256, 0x1234, 0x0001, 0x020000);
    cycle.Cap(0x40, 0x05, 0x50);
    cycle.Cap(0x50, 0x01, 0x40);
    Add(0, 4, 0, cycle);
    Add(0, 5, 0, Express(0x40, {{0x100, 0x0003, 0x140}, {0x140, 0x0001, 0x100}}));     // points back
    Add(0, 6, 0, Express(0x40, {{0x100, 0x0003, 0x040}}));                           // below 0x100
    Config vendor = Express(0x40, {{0x100, 0x0003, 0xFF0}, {0xFF0, 0x000B, 0x000}});  // length past 0xFFF
    vendor.Put32(0xFF4, 0xFFF00001);
    Add(0, 7, 0, vendor);
    Config late(4096, 0x1234, 0x0008, 0x020000);  // the PCI Express capability at 0xF0
    late.Cap(0xF0, 0x10, 0x00);
    late.Put16(0xF2, 0x0042);  // root port
    late.Put32(0xFC, 0x00000012);
    late.Put16(0x102, 0x0021);  // link status, past the 256 bytes
    Add(0, 8, 0, late);
    emu::RootBridgeOptions o;
    o.busMax = 0x7F;
    emu::InstallPciRootBridge(o);
    emu::RootBridgeOptions bare;
    bare.segment = 1;
    bare.descriptors = false;
    emu::InstallPciRootBridge(bare);
    Add(1, 0x1F, 0, Config(256, 0x8086, 0x2918, 0x060100), 0x40);
  }
  void TearDown() override {
    emu::RemovePciRootBridges();
    emu::ClearPciFunctions();
    Debug1Test::TearDown();
  }
  static Config Express(uint8_t at, std::vector<std::array<uint16_t, 3>> ext) {
    Config c(4096, 0x1234, 0x0005, 0x020000);
    c.Cap(at, 0x10, 0x00);
    c.Put16(at + 2, 0x0002);
    for (const auto& e : ext) c.Ext(e[0], e[1], e[2]);
    return c;
  }
  void Add(uint16_t seg, uint8_t dev, uint8_t fn, const Config& c, uint8_t bus = 0) {
    emu::AddPciFunction(emu::PciFunction{seg, bus, dev, fn, c.b});
  }
};

TEST_F(Debug1PciTest, ArgumentErrors) {
  struct Case {
    const char16_t* line;
    UINT64 status;
    const char* shows;
  } cases[] = {
      {u"pci 0", SHELL_INVALID_PARAMETER, "pci: Too few arguments."},
      {u"pci 0 0 0 1", SHELL_INVALID_PARAMETER, "pci: Too many arguments."},
      {u"pci 0 20", SHELL_INVALID_PARAMETER, "pci: Invalid argument - '20'"},
      {u"pci xz 0", SHELL_INVALID_PARAMETER, "pci: Invalid parameter - 'xz'. Must be hexadecimal."},
      {u"pci 0 0 8", SHELL_INVALID_PARAMETER, "pci: Invalid argument - '8'"},
      {u"pci -ec", SHELL_INVALID_PARAMETER, "pci: Missing argument for flag - '-ec'"},
      {u"pci -s", SHELL_INVALID_PARAMETER, "pci: Missing argument for flag - '-s'"},
      {u"pci 90 0", SHELL_NOT_FOUND, "pci: Cannot find protocol interface for segment 0, bus 90."},
      {u"pci 0 0 -s 2", SHELL_NOT_FOUND, "pci: Cannot find protocol interface for segment 2, bus 0."},
  };
  for (const Case& c : cases) {
    Ran r = Run(c.line);
    EXPECT_EQ(r.status, c.status) << shelltest::Narrow(reinterpret_cast<const CHAR16*>(c.line));
    EXPECT_TRUE(Has(r.output, c.shows)) << shelltest::Narrow(reinterpret_cast<const CHAR16*>(c.line)) << "\n"
                                        << r.output;
  }
}

TEST_F(Debug1PciTest, ListsEveryFunctionOnceWithItsClass) {
  Ran r = Run(u"pci");
  EXPECT_EQ(r.status, SHELL_SUCCESS);
  EXPECT_TRUE(Has(r.output, "   Seg  Bus  Dev  Func\n   ---  ---  ---  ----\n")) << r.output;
  EXPECT_TRUE(Has(r.output, "    00   00   00    00 ==> Bridge Device - Host/PCI bridge\n"
                            "             Vendor 8086 Device 29C0 Prog Interface 0\n"))
      << r.output;
  EXPECT_FALSE(Has(r.output, "    00   00   00    01 ==> ")) << "a single-function device shows function 0 only";
  EXPECT_TRUE(Has(r.output, "    00   00   02    00 ==> Network Controller - Ethernet controller\n"));
  EXPECT_TRUE(Has(r.output, "    00   00   03    00 ==> Serial Bus Controllers - USB\n"
                            "             Vendor 1B36 Device 000D Prog Interface 30\n"));
  EXPECT_TRUE(Has(r.output, "    00   00   03    01 ==> Mass Storage Controller - Serial ATA controller\n"));
  EXPECT_TRUE(Has(r.output, "    01   40   1F    00 ==> Bridge Device - PCI/ISA bridge\n")) << r.output;
}

TEST_F(Debug1PciTest, DumpAndExplanationOfAnExpressFunction) {
  Ran r = Run(u"pci 0 2 -i");
  EXPECT_EQ(r.status, SHELL_SUCCESS);
  EXPECT_TRUE(Has(r.output, "  PCI Segment 00 Bus 00 Device 02 Func 00 [EFI 0000020000]\n")) << r.output;
  EXPECT_TRUE(Has(r.output, "  00000000: 86 80 D3 10 00 00 10 00-00 00 00 02 00 00 00 00")) << r.output;
  EXPECT_TRUE(Has(r.output, "Start dumping PCIex extended configuration space (0x100 - 0xFFF)."));
  EXPECT_TRUE(Has(r.output, "  00000140: 03 00 01 00 78 56 34 12-F0 DE BC 9A"));
  EXPECT_TRUE(Has(r.output, "Vendor ID(0): 8086     Device ID(2): 10D3\n"));
  EXPECT_TRUE(Has(r.output, "Class: Network Controller - Ethernet controller - UNDEFINED\n")) << r.output;
  EXPECT_TRUE(Has(r.output, "Pci Express device capability structure:\n"));
  EXPECT_TRUE(Has(r.output, "  Device/PortType(7:4):             PCI Express Endpoint\n")) << r.output;
  EXPECT_TRUE(Has(r.output, "  Max_Payload_Size Supported(2:0):          256 bytes\n")) << r.output;
  EXPECT_TRUE(Has(r.output, "  Maximum Link Speed(3:0):                            2.5 GT/s\n")) << r.output;
  EXPECT_TRUE(Has(r.output, "  Negotiated Link Width(9:4):                         x1\n")) << r.output;
  EXPECT_FALSE(Has(r.output, "Slot Capabilities(")) << "an endpoint has no slot registers";
  EXPECT_TRUE(Has(r.output, "  Advanced Error Reporting\n"));
  EXPECT_TRUE(Has(r.output, "  Serial Number\n    SerialNumber                   9ABCDEF012345678\n")) << r.output;
  Ran only = Run(u"pci 0 2 -i -ec 3");
  EXPECT_TRUE(Has(only.output, "  Serial Number\n"));
  EXPECT_FALSE(Has(only.output, "  Advanced Error Reporting\n"));
}

TEST_F(Debug1PciTest, ConventionalFunctionHasNoExpressPart) {
  Ran r = Run(u"pci 0 0 -i");
  EXPECT_EQ(r.status, SHELL_SUCCESS);
  EXPECT_TRUE(Has(r.output, "Header Type(0E):    00, Single function, PCI device\n")) << r.output;
  EXPECT_FALSE(Has(r.output, "Start dumping PCIex"));
  EXPECT_FALSE(Has(r.output, "Pci Express device capability structure"));
}

// Each ends, reads inside its buffers (the sanitizer would say otherwise) and shows what it can.
TEST_F(Debug1PciTest, MalformedCapabilityListsEndInsideTheirBuffers) {
  Ran cycle = Run(u"pci 0 4 -i");
  EXPECT_EQ(cycle.status, SHELL_SUCCESS);
  EXPECT_FALSE(Has(cycle.output, "Start dumping PCIex"));
  for (const char16_t* line : {u"pci 0 5 -i", u"pci 0 6 -i"}) {
    Ran r = Run(line);
    EXPECT_EQ(r.status, SHELL_SUCCESS);
    const size_t first = r.output.find("  Serial Number\n");
    ASSERT_NE(first, std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("  Serial Number\n", first + 1), std::string::npos) << "shown once";
  }
  Ran vendor = Run(u"pci 0 7 -i");
  EXPECT_TRUE(Has(vendor.output, "  VendorSpecific\n    VendorSpecificHeader           FFF00001\n")) << vendor.output;
  EXPECT_TRUE(Has(vendor.output, "    00000FF0: 0B 00 01 00 01 00 F0 FF-00 00 00 00 00 00 00 00")) << vendor.output;
  Ran late = Run(u"pci 0 8 -i");
  EXPECT_TRUE(Has(late.output, "  Device/PortType(7:4):             Root Port of PCI Express Root Complex\n"))
      << late.output;
  EXPECT_TRUE(Has(late.output, "Link Status(12):              0021\n")) << late.output;
  EXPECT_TRUE(Has(late.output, "  Current Link Speed(3:0):                            2.5 GT/s\n")) << late.output;
}

TEST_F(Debug1PciTest, MmReachesConfigurationSpace) {
  Ran r = Run(u"mm 0002000E -pci -n");
  EXPECT_TRUE(Has(r.output, "PCI  0x000000000002000E : 0x00")) << r.output;
  Ran word = Run(u"mm 00200144 -pcie -w 4 -n");  // register 0x144 of 00:02.0, above 0xFF
  EXPECT_TRUE(Has(word.output, "PCIE  0x0000000000200144 : 0x12345678")) << word.output;
  EXPECT_EQ(Run(u"mm 00020010 ABCD1234 -pci -w 4").status, SHELL_SUCCESS);
  EXPECT_EQ(emu::PciConfigRead(0, 0, 2, 0, 0x10, 4), 0xABCD1234u);
  Ran bus = Run(u"mm 90000000 -pci -n");
  EXPECT_EQ(bus.status, SHELL_INVALID_PARAMETER);
  EXPECT_TRUE(Has(bus.output, "mm: Address parameter 0000000090000000 is not a valid PCI/PCIE address.")) << bus.output;
  // The bridges have no memory window: dmem -mmio says the access failed.
  Ran mmio = Run(u"dmem 1000 10 -mmio");
  EXPECT_EQ(mmio.status, SHELL_NOT_FOUND);
  EXPECT_TRUE(Has(mmio.output, "dmem: Problem accessing the data using Protocol - PciRootBridgeIo")) << mmio.output;
  // Segment 1 has no descriptors: no bus matches there.
  EXPECT_EQ(Run(u"mm 100000000 -pci -n").status, SHELL_INVALID_PARAMETER);
}

// The same bytes through lspci -F: identities, class, port type, link speed and width and the
// extended capabilities agree.
class Debug1PciDumpTest : public Debug1Test {
 protected:
  void SetUp() override {
    Debug1Test::SetUp();
    if (HasFatalFailure()) return;
    path_ = std::string(FW_SOURCE_DIR) + "tests/shell/debug1/fixtures/small-machine.txt";
    std::ifstream in(path_);
    std::string text((std::istreambuf_iterator<char>(in)), {}), error;
    std::vector<emu::PciFunction> functions;
    ASSERT_TRUE(emu::LoadPciDump(text, &functions, &error)) << error;
    for (const emu::PciFunction& f : functions) emu::AddPciFunction(f);
    emu::InstallPciRootBridge(emu::RootBridgeOptions{});
  }
  void TearDown() override {
    emu::RemovePciRootBridges();
    emu::ClearPciFunctions();
    Debug1Test::TearDown();
  }
  std::string path_;
};

std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(uint8_t(c)));
  return s;
}

TEST_F(Debug1PciDumpTest, AgreesWithLspci) {
  FILE* p = popen(("lspci -F " + path_ + " -vvv -n 2>/dev/null").c_str(), "r");
  std::string lspci;
  if (p != nullptr) {
    char buffer[512];
    while (std::fgets(buffer, sizeof(buffer), p) != nullptr) lspci += buffer;
    pclose(p);
  }
  if (lspci.empty()) GTEST_SKIP() << "no lspci (pciutils)";
  const std::map<std::string, std::string> extended = {{"Advanced Error Reporting", "  Advanced Error Reporting\n"},
                                                       {"Device Serial Number", "  Serial Number\n"}};
  const std::map<std::string, std::string> ports = {{"Endpoint", "PCI Express Endpoint"},
                                                    {"Root Port", "Root Port of PCI Express Root Complex"}};
  std::istringstream in(lspci);
  std::string line, ours;
  size_t functions = 0;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, std::regex("^([0-9a-f]{2}):([0-9a-f]{2})\\.([0-9a-f]) ([0-9a-f]{4}): ([0-9a-f]{4}):([0-9a-f]{4}).*"))) {
      ++functions;
      ours = Run(Wide("pci " + m[1].str() + " " + m[2].str() + " " + m[3].str() + " -i")).output;
      EXPECT_TRUE(Has(ours, "Vendor ID(0): " + Upper(m[5]) + "     Device ID(2): " + Upper(m[6]))) << line << ours;
      continue;
    }
    if (std::regex_search(line, m, std::regex("Express \\(v[0-9]\\) ([A-Za-z ]+?),"))) {
      ASSERT_TRUE(ports.count(m[1])) << line;
      EXPECT_TRUE(Has(ours, "  Device/PortType(7:4):             " + ports.at(m[1]) + "\n")) << line;
    }
    if (std::regex_search(line, m, std::regex("LnkCap:.*Speed ([0-9.]+)GT/s, Width x([0-9]+)"))) {
      EXPECT_TRUE(std::regex_search(ours, std::regex("  Maximum Link Speed\\(3:0\\): +" + m[1].str() + " GT/s\n"))) << line;
      EXPECT_TRUE(std::regex_search(ours, std::regex("  Maximum Link Width\\(9:4\\): +x" + m[2].str() + "\n"))) << line;
    }
    if (std::regex_search(line, m, std::regex("LnkSta:.*Speed ([0-9.]+)GT/s.*Width x([0-9]+)"))) {
      EXPECT_TRUE(std::regex_search(ours, std::regex("  Current Link Speed\\(3:0\\): +" + m[1].str() + " GT/s\n"))) << line;
      EXPECT_TRUE(std::regex_search(ours, std::regex("  Negotiated Link Width\\(9:4\\): +x" + m[2].str() + "\n"))) << line;
    }
    if (std::regex_search(line, m, std::regex("Device Serial Number ([0-9a-f-]+)"))) {
      std::string serial = Upper(m[1]);
      serial.erase(std::remove(serial.begin(), serial.end(), '-'), serial.end());
      EXPECT_TRUE(Has(ours, "    SerialNumber                   " + serial + "\n")) << line;
    }
    if (std::regex_search(line, m, std::regex("Capabilities: \\[([0-9a-f]{3}) v[0-9]+\\] ([A-Za-z]+(?: [A-Za-z]+)*)"))) {
      ASSERT_TRUE(extended.count(m[2])) << line;
      EXPECT_TRUE(Has(ours, extended.at(m[2]))) << line;
      EXPECT_TRUE(Has(ours, "    00000" + Upper(m[1]) + ": ")) << "the capability's dump at its offset: " << line;
    }
  }
  EXPECT_EQ(functions, 3u) << lspci;
}

}  // namespace
}  // namespace debug1test
