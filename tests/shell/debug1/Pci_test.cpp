// pci and mm's configuration forms over the bench's PCI model, on a running shell instance.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include <unistd.h>

#include "emu/pci/Pci.h"
#include "tests/shell/debug1/Debug1Fixture.h"
#include "tools/testlib/Command.h"

namespace debug1test {
namespace {

// A function's configuration space built field by field.
struct Config {
  // Indexed by register offset, one byte each. The writers below check no bounds, so the offset
  // plus the width has to fit the size given to the constructor.
  std::vector<uint8_t> b;
  // Registers not named here stay zero. Bit 7 of the header type marks a multi-function device,
  // which is what 0x80 sets for the xHCI function.
  explicit Config(size_t size, uint16_t vendor, uint16_t device, uint32_t classCode, uint8_t header = 0)
      : b(size, 0) {
    Put16(0, vendor);
    Put16(2, device);
    // The class code goes in low byte first: 0x0C0330 puts 30 (programming interface) at 9, 03
    // (subclass) at 10 and 0C (base class) at 11.
    b[9] = uint8_t(classCode), b[10] = uint8_t(classCode >> 8), b[11] = uint8_t(classCode >> 16);
    b[0x0E] = header;
  }
  // Configuration space is little-endian: Put16(0, 0x8086) stores 86 80.
  void Put16(size_t at, uint16_t v) { b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8); }
  void Put32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
  }
  // A capability in the list (the status bit and the pointer set when it is the first).
  void Cap(uint8_t at, uint8_t id, uint8_t next) {
    // Later calls leave the pointer alone, so the head of the list has to be added first.
    if (b[0x34] == 0) b[0x34] = at;
    // Bit 4 of the Status register's low byte says that a capability list exists.
    b[6] |= 0x10;
    // Writes the two header bytes alone; the caller fills in the capability's registers with Put16
    // and Put32.
    b[at] = id, b[at + 1] = next;
  }
  // Packs an extended capability header: ID in bits 15:0, version 1 in 19:16, next offset in
  // 31:20. Ext(0x100, 0x0001, 0x140) stores 0x14010001. It needs a 4096-byte Config.
  void Ext(uint16_t at, uint16_t id, uint16_t next) { Put32(at, id | (1u << 16) | (uint32_t(next) << 20)); }
};

// Puts a fixed machine behind two root bridges: segment 0 with well-formed functions on devices 0,
// 2 and 3 and awkward ones on 4 to 8, and segment 1 with a single function on bus 0x40. Tests name
// functions by these addresses, so moving one breaks the expected output.
class Debug1PciTest : public Debug1Test {
 protected:
  void SetUp() override {
    Debug1Test::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so it has to be looked
    // for here.
    if (HasFatalFailure()) return;
    Add(0, 0, 0, Config(256, 0x8086, 0x29C0, 0x060000));
    // Function 0's header type has bit 7 clear, so a scan that honours it never lists this one.
    Add(0, 0, 1, Config(256, 0x8086, 0x29C1, 0x060000));  // answers, but device 0 is single-function
    Config nic(4096, 0x8086, 0x10D3, 0x020000);
    // The list runs 0xC8, 0xD0, 0xE0 and ends at a zero pointer: power management, MSI, PCI
    // Express.
    nic.Cap(0xC8, 0x01, 0xD0);
    nic.Cap(0xD0, 0x05, 0xE0);
    nic.Cap(0xE0, 0x10, 0x00);
    nic.Put16(0xE2, 0x0002);       // version 2, endpoint
    // Device Capabilities, at +4: the low three bits hold 1, and 128 << 1 is 256.
    nic.Put32(0xE4, 0x00008CC1);   // 256-byte payloads
    // Link Capabilities, at +0x0C: speed code 1 in bits 3:0 and width 1 in bits 9:4.
    nic.Put32(0xEC, 0x00000011);   // 2.5 GT/s x1
    // Link Status, at +0x12, uses the same speed and width fields for the current link.
    nic.Put16(0xF2, 0x0011);
    nic.Ext(0x100, 0x0001, 0x140);  // AER
    nic.Ext(0x140, 0x0003, 0x000);  // serial number
    // The low half of the serial number comes first, so the number reads 9ABCDEF012345678.
    nic.Put32(0x144, 0x12345678);
    nic.Put32(0x148, 0x9ABCDEF0);
    Add(0, 2, 0, nic);
    Add(0, 3, 0, Config(256, 0x1B36, 0x000D, 0x0C0330, 0x80));  // xHCI, multi-function
    Add(0, 3, 1, Config(256, 0x1B36, 0x000E, 0x010601));
    // The faults' fixtures: each must end, inside its buffers.
    Config cycle(256, 0x1234, 0x0001, 0x020000);
    // 0x40 leads to 0x50 and back again; a walk that merely follows pointers to zero would not
    // end.
    cycle.Cap(0x40, 0x05, 0x50);
    cycle.Cap(0x50, 0x01, 0x40);
    Add(0, 4, 0, cycle);
    Add(0, 5, 0, Express(0x40, {{0x100, 0x0003, 0x140}, {0x140, 0x0001, 0x100}}));     // points back
    Add(0, 6, 0, Express(0x40, {{0x100, 0x0003, 0x040}}));                           // below 0x100
    // The second header sits 16 bytes before the end of configuration space.
    Config vendor = Express(0x40, {{0x100, 0x0003, 0xFF0}, {0xFF0, 0x000B, 0x000}});  // length past 0xFFF
    // The length field in bits 31:20 claims 0xFFF bytes from 0xFF0, which would run to 0x1FEE,
    // while the buffer stops at 0xFFF.
    vendor.Put32(0xFF4, 0xFFF00001);
    Add(0, 7, 0, vendor);
    Config late(4096, 0x1234, 0x0008, 0x020000);  // the PCI Express capability at 0xF0
    // From this offset the capability crosses the 256-byte line: Link Capabilities at 0xFC is
    // below it, Link Status at 0x102 is above.
    late.Cap(0xF0, 0x10, 0x00);
    late.Put16(0xF2, 0x0042);  // root port
    late.Put32(0xFC, 0x00000012);
    late.Put16(0x102, 0x0021);  // link status, past the 256 bytes
    Add(0, 8, 0, late);
    emu::RootBridgeOptions o;
    // Bus 0x90, used by the pci and mm tests, must stay outside this range for their errors to
    // appear.
    o.busMax = 0x7F;
    emu::InstallPciRootBridge(o);
    emu::RootBridgeOptions bare;
    bare.segment = 1;
    // This bridge reports no bus range, yet the listing is expected to find the function on its
    // bus 0x40.
    bare.descriptors = false;
    emu::InstallPciRootBridge(bare);
    Add(1, 0x1F, 0, Config(256, 0x8086, 0x2918, 0x060100), 0x40);
  }
  // The PCI model is reached through free functions and is not a member of the fixture, so what
  // SetUp added has to be taken out here or the next test would find it.
  void TearDown() override {
    emu::RemovePciRootBridges();
    emu::ClearPciFunctions();
    Debug1Test::TearDown();
  }
  // Builds a 4096-byte version 2 endpoint with its PCI Express capability at the given offset.
  // Each entry is {offset, ID, next}; links are written unchecked, which lets callers build broken
  // chains.
  static Config Express(uint8_t at, std::vector<std::array<uint16_t, 3>> ext) {
    Config c(4096, 0x1234, 0x0005, 0x020000);
    c.Cap(at, 0x10, 0x00);
    c.Put16(at + 2, 0x0002);
    for (const auto& e : ext) c.Ext(e[0], e[1], e[2]);
    return c;
  }
  // The bus comes last because it is nearly always 0; PciFunction itself takes it second.
  void Add(uint16_t seg, uint8_t dev, uint8_t fn, const Config& c, uint8_t bus = 0) {
    emu::AddPciFunction(emu::PciFunction{seg, bus, dev, fn, c.b});
  }
};

// Malformed commands give SHELL_INVALID_PARAMETER, while well-formed ones naming an absent bus or
// segment give SHELL_NOT_FOUND. Numbers are hexadecimal: device 20 is 32, past the limit of 31,
// and function 8 is past 7. Bus 90 parses but lies above 0x7F.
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
    // Both status and text are checked, since several rows share a status and differ just in the
    // message.
    EXPECT_TRUE(Has(r.output, c.shows)) << shelltest::Narrow(reinterpret_cast<const CHAR16*>(c.line)) << "\n"
                                        << r.output;
  }
}

TEST_F(Debug1PciTest, ListsEveryFunctionOnceWithItsClass) {
  Ran r = Run(u"pci");
  EXPECT_EQ(r.status, SHELL_SUCCESS);
  EXPECT_TRUE(Has(r.output, "   Seg  Bus  Dev  Func\n   ---  ---  ---  ----\n")) << r.output;
  // Class 0x060000 splits into base 06, subclass 00 and interface 0, which select the two names
  // and the last number.
  EXPECT_TRUE(Has(r.output, "    00   00   00    00 ==> Bridge Device - Host/PCI bridge\n"
                            "             Vendor 8086 Device 29C0 Prog Interface 0\n"))
      << r.output;
  EXPECT_FALSE(Has(r.output, "    00   00   00    01 ==> ")) << "a single-function device shows function 0 only";
  EXPECT_TRUE(Has(r.output, "    00   00   02    00 ==> Network Controller - Ethernet controller\n"));
  // Interface 30 is the low byte of class code 0x0C0330.
  EXPECT_TRUE(Has(r.output, "    00   00   03    00 ==> Serial Bus Controllers - USB\n"
                            "             Vendor 1B36 Device 000D Prog Interface 30\n"));
  EXPECT_TRUE(Has(r.output, "    00   00   03    01 ==> Mass Storage Controller - Serial ATA controller\n"));
  // Shows that the scan reaches segment 1 although its bridge has no descriptors.
  EXPECT_TRUE(Has(r.output, "    01   40   1F    00 ==> Bridge Device - PCI/ISA bridge\n")) << r.output;
}

TEST_F(Debug1PciTest, DumpAndExplanationOfAnExpressFunction) {
  Ran r = Run(u"pci 0 2 -i");
  EXPECT_EQ(r.status, SHELL_SUCCESS);
  // The EFI address holds bus, device, function and register in one byte each from the top, so
  // device 2 gives 00020000.
  EXPECT_TRUE(Has(r.output, "  PCI Segment 00 Bus 00 Device 02 Func 00 [EFI 0000020000]\n")) << r.output;
  // The 10 at offset 6 is the capability list bit that Cap set.
  EXPECT_TRUE(Has(r.output, "  00000000: 86 80 D3 10 00 00 10 00-00 00 00 02 00 00 00 00")) << r.output;
  EXPECT_TRUE(Has(r.output, "Start dumping PCIex extended configuration space (0x100 - 0xFFF)."));
  // Header 0x00010003 followed by the two halves of the serial number, each low byte first.
  EXPECT_TRUE(Has(r.output, "  00000140: 03 00 01 00 78 56 34 12-F0 DE BC 9A"));
  EXPECT_TRUE(Has(r.output, "Vendor ID(0): 8086     Device ID(2): 10D3\n"));
  EXPECT_TRUE(Has(r.output, "Class: Network Controller - Ethernet controller - UNDEFINED\n")) << r.output;
  EXPECT_TRUE(Has(r.output, "Pci Express device capability structure:\n"));
  EXPECT_TRUE(Has(r.output, "  Device/PortType(7:4):             PCI Express Endpoint\n")) << r.output;
  EXPECT_TRUE(Has(r.output, "  Max_Payload_Size Supported(2:0):          256 bytes\n")) << r.output;
  EXPECT_TRUE(Has(r.output, "  Maximum Link Speed(3:0):                            2.5 GT/s\n")) << r.output;
  EXPECT_TRUE(Has(r.output, "  Negotiated Link Width(9:4):                         x1\n")) << r.output;
  // Version 2 of the capability has room for slot registers in every port type, so the type
  // decides whether they are explained.
  EXPECT_FALSE(Has(r.output, "Slot Capabilities(")) << "an endpoint has no slot registers";
  EXPECT_TRUE(Has(r.output, "  Advanced Error Reporting\n"));
  EXPECT_TRUE(Has(r.output, "  Serial Number\n    SerialNumber                   9ABCDEF012345678\n")) << r.output;
  // The number after -ec is an extended capability ID; 3 picks the serial number and leaves out
  // error reporting, ID 1.
  Ran only = Run(u"pci 0 2 -i -ec 3");
  EXPECT_TRUE(Has(only.output, "  Serial Number\n"));
  EXPECT_FALSE(Has(only.output, "  Advanced Error Reporting\n"));
}

// The host bridge has 256 bytes and no capability list, so nothing may lead the command into the
// PCI Express output.
TEST_F(Debug1PciTest, ConventionalFunctionHasNoExpressPart) {
  Ran r = Run(u"pci 0 0 -i");
  EXPECT_EQ(r.status, SHELL_SUCCESS);
  EXPECT_TRUE(Has(r.output, "Header Type(0E):    00, Single function, PCI device\n")) << r.output;
  EXPECT_FALSE(Has(r.output, "Start dumping PCIex"));
  EXPECT_FALSE(Has(r.output, "Pci Express device capability structure"));
}

// Each ends, reads inside its buffers (the sanitizer would say otherwise) and shows what it can.
TEST_F(Debug1PciTest, MalformedCapabilityListsEndInsideTheirBuffers) {
  // Getting past this call is itself the check that the looping list ends.
  Ran cycle = Run(u"pci 0 4 -i");
  EXPECT_EQ(cycle.status, SHELL_SUCCESS);
  // The loop holds IDs 05 and 01 and no PCI Express capability, so the extended space is not
  // dumped.
  EXPECT_FALSE(Has(cycle.output, "Start dumping PCIex"));
  // In both functions the serial number at 0x100 is valid and the chain goes wrong after it, so it
  // must be shown exactly once.
  for (const char16_t* line : {u"pci 0 5 -i", u"pci 0 6 -i"}) {
    Ran r = Run(line);
    EXPECT_EQ(r.status, SHELL_SUCCESS);
    const size_t first = r.output.find("  Serial Number\n");
    // This must be fatal: with npos, first + 1 would wrap to 0 and the next search would start
    // over from the beginning.
    ASSERT_NE(first, std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("  Serial Number\n", first + 1), std::string::npos) << "shown once";
  }
  Ran vendor = Run(u"pci 0 7 -i");
  EXPECT_TRUE(Has(vendor.output, "  VendorSpecific\n    VendorSpecificHeader           FFF00001\n")) << vendor.output;
  // The 16 bytes from 0xFF0 to 0xFFF are what really exists of the claimed 0xFFF.
  EXPECT_TRUE(Has(vendor.output, "    00000FF0: 0B 00 01 00 01 00 F0 FF-00 00 00 00 00 00 00 00")) << vendor.output;
  Ran late = Run(u"pci 0 8 -i");
  EXPECT_TRUE(Has(late.output, "  Device/PortType(7:4):             Root Port of PCI Express Root Complex\n"))
      << late.output;
  // 0xF0 + 0x12 is 0x102, so this value shows that the explanation reads on into the extended
  // space. 0x0021 means speed code 1 and width x2.
  EXPECT_TRUE(Has(late.output, "Link Status(12):              0021\n")) << late.output;
  EXPECT_TRUE(Has(late.output, "  Current Link Speed(3:0):                            2.5 GT/s\n")) << late.output;
}

// Every rate the link registers encode (16 GT/s and up as well), and a PCI Express function
// whose extended space cannot be reached (all ones past 256 bytes) shows no extended capability.
TEST_F(Debug1PciTest, LinkRatesAndAnUnreachableExtendedSpace) {
  struct Case {
    // Goes into the speed field of both link registers. Code 7 has no rate, and the two registers
    // word that differently.
    uint8_t code;
    const char* maximum;
    const char* current;
  } cases[] = {{1, "2.5 GT/s", "2.5 GT/s"},   {3, "8.0 GT/s", "8.0 GT/s"},   {4, "16.0 GT/s", "16.0 GT/s"},
               {5, "32.0 GT/s", "32.0 GT/s"}, {6, "64.0 GT/s", "64.0 GT/s"}, {7, "Unknown", "Reserved"}};
  for (const Case& c : cases) {
    // The function has a PCI Express capability but just 256 bytes, so the command tries the
    // extended space and finds nothing behind it.
    Config f(256, 0x1234, 0x0009, 0x020000);
    f.Cap(0x40, 0x10, 0x00);
    f.Put16(0x42, 0x0002);
    // 0x10 is width x1 in bits 9:4 and the code fills bits 3:0, so code 5 gives 0x15.
    f.Put32(0x4C, 0x00000010u | c.code);
    f.Put16(0x52, uint16_t(0x0010 | c.code));
    // Each pass adds the function at the same address, and the test counts on the latest one being
    // read.
    Add(0, 9, 0, f);
    Ran r = Run(u"pci 0 9 -i");
    EXPECT_TRUE(Has(r.output, std::string("  Maximum Link Speed(3:0):                            ") + c.maximum + "\n"))
        << int(c.code) << r.output;
    EXPECT_TRUE(Has(r.output, std::string("  Current Link Speed(3:0):                            ") + c.current + "\n"))
        << int(c.code) << r.output;
    EXPECT_TRUE(Has(r.output, "Start dumping PCIex extended configuration space")) << r.output;
    // A header of all ones must end the walk and not be taken for a capability with ID 0xFFFF.
    EXPECT_FALSE(Has(r.output, "Unknown PCIe extended capability ID")) << r.output;
  }
}

TEST_F(Debug1PciTest, MmReachesConfigurationSpace) {
  // With -pci the address has two digits each for bus, device, function and register: 00, 02, 00,
  // 0E.
  Ran r = Run(u"mm 0002000E -pci -n");
  EXPECT_TRUE(Has(r.output, "PCI  0x000000000002000E : 0x00")) << r.output;
  // With -pcie the register takes three digits, which moves the other fields one digit to the
  // left.
  Ran word = Run(u"mm 00200144 -pcie -w 4 -n");  // register 0x144 of 00:02.0, above 0xFF
  EXPECT_TRUE(Has(word.output, "PCIE  0x0000000000200144 : 0x12345678")) << word.output;
  EXPECT_EQ(Run(u"mm 00020010 ABCD1234 -pci -w 4").status, SHELL_SUCCESS);
  // Reads the model directly, so a write that mm merely echoed would not pass.
  EXPECT_EQ(emu::PciConfigRead(0, 0, 2, 0, 0x10, 4), 0xABCD1234u);
  // Bus 0x90 is above the bridge's last bus, 0x7F.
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

// The same bytes through lspci -F: QEMU's captured machine (by port, 256 bytes a function, and
// by ECAM, 4096) and the hand-made small machine. Identities, class names, the capability list,
// the port type, link speed and width and the extended capabilities agree, function by function.
class Debug1PciDumpTest : public Debug1Test {
 protected:
  // Unload has usually run already after the last file, so it must cope with an empty model.
  void TearDown() override {
    Unload();
    Debug1Test::TearDown();
  }
  // Parses a dump, adds its functions and puts a default root bridge over them. The returned copy
  // outlives Unload, which lets the test compare captures afterwards. A parse failure is recorded
  // but does not stop the test.
  std::vector<emu::PciFunction> Load(const std::string& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {}), error;
    std::vector<emu::PciFunction> functions;
    EXPECT_TRUE(emu::LoadPciDump(text, &functions, &error)) << path << ": " << error;
    for (const emu::PciFunction& f : functions) emu::AddPciFunction(f);
    emu::InstallPciRootBridge(emu::RootBridgeOptions{});
    return functions;
  }
  void Unload() {
    emu::RemovePciRootBridges();
    emu::ClearPciFunctions();
  }
};

std::string Upper(std::string s) {
  // The cast matters: toupper is undefined for negative values, which a plain char may hold.
  for (char& c : s) c = char(std::toupper(uint8_t(c)));
  return s;
}

std::string RunTool(const std::string& command) { return testlib::CommandOutput(command); }

std::string Fixture(const std::string& name) {
  // Nothing is put between the two parts, so FW_SOURCE_DIR has to end with a slash.
  return std::string(FW_SOURCE_DIR) + "tests/shell/debug1/fixtures/" + name;
}

// One function as lspci -vvv -nn decodes it.
struct Peer {
  // Bus, device and function stay as lspci prints them, in lower case; the IDs are raised to the
  // shell's upper case.
  std::string bus, dev, fn, className, vendor, device;
  bool capList = false;
  std::vector<std::pair<unsigned, std::string>> caps;      // offset, name
  std::vector<std::pair<unsigned, std::string>> extended;  // offset, name
  // Empty when lspci printed no such line; CheckAgainstLspci uses that to decide what to compare.
  std::string port, maxSpeed, maxWidth, speed, width, serial;
};

// Reads line by line: a header line starts a new Peer, and the indented lines after it fill in the
// latest one.
std::vector<Peer> ReadPeer(const std::string& lspci) {
  // Matches a line such as "00:02.0 Ethernet controller [0200]: name [8086:10d3]". It depends on
  // -nn for the bracketed numbers and on the address having no domain in front.
  static const std::regex kHeader(
      "^([0-9a-f]{2}):([0-9a-f]{2})\\.([0-7]) (.+?) \\[[0-9a-f]{4}\\]: .*?"
      "\\[([0-9a-f]{4}):([0-9a-f]{4})\\].*");
  // One tab exactly: nested status lines are indented further and must not match.
  static const std::regex kStatus("^\tStatus: Cap([+-])");
  static const std::regex kCapability("^\tCapabilities: \\[([0-9a-f]+)( v[0-9]+)?\\] (.*)");
  // The lazy group with the optional slot part makes "Express (v2) Root Port (Slot+), MSI 00"
  // yield "Root Port".
  static const std::regex kExpress("Express \\(v[0-9]\\) (.+?)( \\(Slot[+-]\\))?, MSI");
  static const std::regex kLinkCap("LnkCap:.*Speed ([0-9.]+)GT/s, Width x([0-9]+)");
  // The part up to the comma skips a remark such as "(ok)" after the speed.
  static const std::regex kLinkStatus("LnkSta:\\s*Speed ([0-9.]+)GT/s[^,]*, Width x([0-9]+)");
  static const std::regex kSerial("Device Serial Number ([0-9a-f-]+)");
  std::vector<Peer> out;
  std::istringstream in(lspci);
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, m, kHeader)) {
      out.push_back(Peer{m[1], m[2], m[3], m[4], Upper(m[5]), Upper(m[6])});
      continue;
    }
    // Text before the first function header has no Peer to go to.
    if (out.empty()) continue;
    Peer& p = out.back();
    if (std::regex_search(line, m, kStatus)) p.capList = m[1] == "+";
    if (std::regex_search(line, m, kCapability)) {
      // Offsets are hexadecimal. Those below 0x100 belong to the conventional list, the others to
      // the extended one.
      const unsigned at = unsigned(std::stoul(m[1], nullptr, 16));
      (at < 0x100 ? p.caps : p.extended).push_back({at, m[3]});
    }
    if (std::regex_search(line, m, kExpress)) p.port = m[1];
    if (std::regex_search(line, m, kLinkCap)) p.maxSpeed = m[1], p.maxWidth = m[2];
    if (std::regex_search(line, m, kLinkStatus)) p.speed = m[1], p.width = m[2];
    if (std::regex_search(line, m, kSerial)) {
      // The shell prints the serial number without dashes: 9a-bc-de-f0-12-34-56-78 becomes
      // 9ABCDEF012345678.
      p.serial = Upper(m[1]);
      p.serial.erase(std::remove(p.serial.begin(), p.serial.end(), '-'), p.serial.end());
    }
  }
  return out;
}

// The first 256 bytes as our dump shows them (indent 2, offsets below 0x100).
std::vector<uint8_t> DumpedBytes(const std::string& ours) {
  // Rows missing from the output leave zeros.
  std::vector<uint8_t> b(256, 0);
  std::istringstream in(ours);
  for (std::string line; std::getline(in, line);) {
    // A full row is at least 59 characters: 12 before the first byte, then 16 bytes three columns
    // apart, the last ending at 12 + 45 + 2. The prefix rejects offsets from 0x100 up and the
    // capability dumps, which are indented by four.
    if (line.size() < 59 || line.compare(0, 8, "  000000") != 0 || line[10] != ':' ||
        !std::isxdigit(uint8_t(line[8])) || !std::isxdigit(uint8_t(line[9])))
      continue;
    const unsigned at = unsigned(std::stoul(line.substr(8, 2), nullptr, 16));
    // The dash between the eighth and ninth bytes takes the place of a blank, so the step of three
    // holds across it.
    for (unsigned i = 0; i < 16; ++i) b[at + i] = uint8_t(std::stoul(line.substr(12 + 3 * i, 2), nullptr, 16));
  }
  return b;
}

// What follows a label and its blanks on our line ("" when the label is absent).
std::string Value(const std::string& ours, const std::string& label) {
  // Takes the first occurrence, so the label has to be specific enough to occur first where it is
  // meant.
  const size_t at = ours.find(label);
  if (at == std::string::npos) return "";
  const size_t from = ours.find_first_not_of(' ', at + label.size());
  return ours.substr(from, ours.find('\n', from) - from);
}

// "16" and "16.0 GT/s", "2.5" and "2.5 GT/s": the same rate.
bool SameSpeed(const std::string& ours, const std::string& peer) {
  // The suffix is tested first because stod throws on text such as "Unknown" or on an empty
  // string. It reads the leading number and ignores the unit.
  return ours.size() > 5 && ours.compare(ours.size() - 5, 5, " GT/s") == 0 && !peer.empty() &&
         std::stod(ours) == std::stod(peer);
}

// Compares one dump file, already loaded into the model, with lspci's reading of it. A fatal
// assertion ends this function but not the calling test, which still unloads the file and goes on
// to the next.
void CheckAgainstLspci(const std::string& file, size_t expected, const std::function<Ran(const std::string&)>& run) {
  SCOPED_TRACE(file);
  const std::vector<Peer> peer = ReadPeer(RunTool("lspci -F '" + file + "' -vvv -nn 2>/dev/null"));
  // Without this, empty lspci output would skip the loop below and pass.
  ASSERT_EQ(peer.size(), expected) << "lspci's functions";
  // lspci's class (subclass) names and ours; lspci's capability names and their ids.
  const std::map<std::string, std::string> classes = {
      {"Host bridge", "Bridge Device - Host/PCI bridge"},
      {"PCI bridge", "Bridge Device - PCI/PCI bridge"},
      {"ISA bridge", "Bridge Device - PCI/ISA bridge"},
      {"VGA compatible controller", "Display Controller - VGA/8514 controller"},
      {"Ethernet controller", "Network Controller - Ethernet controller"},
      {"SATA controller", "Mass Storage Controller - Serial ATA controller"},
      {"USB controller", "Serial Bus Controllers - USB"},
      {"SMBus", "Serial Bus Controllers - System Management Bus"},
      {"Unclassified device", "Pre 2.0 device - UNDEFINED"}};
  // Names are matched by prefix and the first hit wins, so "MSI-X" has to stay ahead of "MSI". A
  // sorted map would lose that order.
  const std::vector<std::pair<std::string, unsigned>> capIds = {
      {"Power Management", 0x01}, {"MSI-X", 0x11},     {"MSI", 0x05},     {"Express", 0x10},
      {"Vendor Specific", 0x09},  {"Subsystem", 0x0D}, {"SATA HBA", 0x12}};
  struct Ext {
    unsigned id;
    const char* heading;
  };
  const std::map<std::string, Ext> extended = {{"Advanced Error Reporting", {0x01, "  Advanced Error Reporting\n"}},
                                               {"Device Serial Number", {0x03, "  Serial Number\n"}},
                                               {"Access Control Services", {0x0D, "  ACS\n"}}};
  const std::map<std::string, std::string> ports = {
      {"Endpoint", "PCI Express Endpoint"},
      {"Root Port", "Root Port of PCI Express Root Complex"},
      {"Root Complex Integrated Endpoint", "Root Complex Integrated Endpoint"}};
  const std::string listing = run("pci").output;
  for (const Peer& p : peer) {
    SCOPED_TRACE(p.bus + ":" + p.dev + "." + p.fn);
    // The listing: one entry per function with its class names and identities.
    ASSERT_TRUE(classes.count(p.className)) << p.className;
    std::smatch m;
    // Rebuilds the listing's columns: 00:02.0 becomes "    00   00   02    00 ==> ", always on
    // segment 00.
    const std::string entry = "    00   " + Upper(p.bus) + "   " + Upper(p.dev) + "    0" + p.fn + " ==> ";
    const size_t at = listing.find(entry);
    ASSERT_NE(at, std::string::npos) << listing;
    // Cuts out the rest of this line and the line after it: the inner find gives the first line's
    // end, the outer one the second's.
    const std::string lines =
        listing.substr(at + entry.size(), listing.find('\n', listing.find('\n', at) + 1) - at - entry.size());
    EXPECT_EQ(lines.substr(0, lines.find('\n')), classes.at(p.className));
    EXPECT_TRUE(Has(lines, "Vendor " + p.vendor + " Device " + p.device + " Prog Interface")) << lines;

    // lspci's numbers can be passed on as they are, since pci reads its arguments as hexadecimal
    // too.
    const std::string ours = run("pci " + p.bus + " " + p.dev + " " + p.fn + " -i").output;
    EXPECT_TRUE(Has(ours, "Vendor ID(0): " + p.vendor + "     Device ID(2): " + p.device)) << ours;
    EXPECT_TRUE(Has(ours, "Class: " + classes.at(p.className) + " - ")) << ours;
    EXPECT_TRUE(Has(ours, std::string("(04)New Capabilities linked list:   ") + (p.capList ? "1" : "0"))) << ours;
    // The capability list our dump shows, walked from 0x34: lspci's, in its order, with its ids.
    const std::vector<uint8_t> bytes = DumpedBytes(ours);
    std::vector<unsigned> chain;
    // The low two pointer bits are reserved and masked off, and a pointer below 0x40 ends the
    // list. The limit of 48 is the number of four-byte slots from 0x40 to 0xFF, so a loop cannot
    // run on.
    for (unsigned c = p.capList ? bytes[0x34] : 0; c >= 0x40 && chain.size() < 48; c = bytes[c + 1] & 0xFC)
      chain.push_back(c);
    // Fatal, because the loop below indexes both lists with i.
    ASSERT_EQ(chain.size(), p.caps.size()) << "the capability list";
    for (size_t i = 0; i < chain.size(); ++i) {
      EXPECT_EQ(chain[i], p.caps[i].first) << p.caps[i].second;
      auto id = std::find_if(capIds.begin(), capIds.end(),
                             [&](const auto& c) { return p.caps[i].second.rfind(c.first, 0) == 0; });
      ASSERT_NE(id, capIds.end()) << p.caps[i].second;
      // The chain holds offsets, and the byte at each one is the capability ID.
      EXPECT_EQ(bytes[chain[i]], id->second) << p.caps[i].second;
    }
    // The PCI Express capability's explanation.
    if (!p.port.empty()) {
      ASSERT_TRUE(ports.count(p.port)) << p.port;
      EXPECT_TRUE(Has(ours, "  Device/PortType(7:4):             " + ports.at(p.port) + "\n")) << ours;
    } else {
      EXPECT_FALSE(Has(ours, "Pci Express device capability structure")) << ours;
    }
    // Functions for which lspci prints no link capabilities have no rates or widths to compare.
    if (!p.maxSpeed.empty()) {
      EXPECT_TRUE(SameSpeed(Value(ours, "  Maximum Link Speed(3:0):"), p.maxSpeed)) << ours;
      EXPECT_EQ(Value(ours, "  Maximum Link Width(9:4):"), "x" + p.maxWidth);
      EXPECT_TRUE(SameSpeed(Value(ours, "  Current Link Speed(3:0):"), p.speed)) << ours;
      EXPECT_EQ(Value(ours, "  Negotiated Link Width(9:4):"), "x" + p.width);
    }
    // Extended capabilities: each of lspci's once, at its offset, and nothing else.
    EXPECT_FALSE(Has(ours, "Unknown PCIe extended capability ID")) << ours;
    // Counts lspci's capabilities by our heading. Looking up a heading never counted gives 0,
    // which the last loop uses to demand its absence.
    std::map<std::string, size_t> seen;
    for (const auto& [offset, name] : p.extended) {
      auto e =
          std::find_if(extended.begin(), extended.end(), [&](const auto& x) { return name.rfind(x.first, 0) == 0; });
      // A name missing from the table fails here instead of going unchecked, and e is dereferenced
      // right after.
      ASSERT_NE(e, extended.end()) << name;
      ++seen[e->second.heading];
      char line[32];
      // The four leading blanks tell a capability's own dump from the main dump, which has two.
      std::snprintf(line, sizeof(line), "    %08X: ", offset);
      EXPECT_TRUE(Has(ours, line)) << "the capability's dump at its offset: " << name;
      const std::string only = run("pci " + p.bus + " " + p.dev + " " + p.fn + " -i -ec " + Hex(e->second.id)).output;
      // With the -ec filter the chosen heading must be present and the other known ones absent.
      for (const auto& [other, x] : extended)
        EXPECT_EQ(Has(only, x.heading), x.id == e->second.id) << "-ec " << e->second.id << ": " << other;
    }
    for (const auto& [name, x] : extended) {
      size_t n = 0;
      // Restarting at k + 1 counts repeated headings, so a capability shown twice fails.
      for (size_t k = ours.find(x.heading); k != std::string::npos; k = ours.find(x.heading, k + 1)) ++n;
      EXPECT_EQ(n, seen[x.heading]) << name;
    }
    if (!p.serial.empty()) {
      EXPECT_TRUE(Has(ours, "    SerialNumber                   " + p.serial + "\n")) << ours;
    }
  }
}

TEST_F(Debug1PciDumpTest, AgreesWithLspciOnQemuAndTheSmallMachine) {
  // Leaves before anything is loaded, so a machine without lspci skips the test and does not fail
  // it.
  if (RunTool("lspci --version 2>/dev/null").empty()) GTEST_SKIP() << "no lspci (pciutils)";
  auto run = [this](const std::string& line) { return Run(Wide(line)); };
  struct File {
    std::string path;
    // The number of functions lspci must report, and the bytes each function must have; 0 leaves
    // the size unchecked.
    size_t functions, size;
  };
  // After the first entry the files go in pairs, port capture then ECAM capture. The comparison at
  // the end relies on that order.
  std::vector<File> files = {{Fixture("small-machine.txt"), 3, 0},
                             {Fixture("pci/qemu-q35-cf8.txt"), 11, 0x100},
                             {Fixture("pci/qemu-q35-ecam.txt"), 11, 0x1000}};
  // Captured again from the machine when QEMU and the capture flash are here.
  const std::string fresh = std::filesystem::temp_directory_path() / ("pci-capture-" + std::to_string(getpid()));
  if (std::filesystem::exists(PCI_CAPTURE_FLASH) && system("qemu-system-x86_64 --version >/dev/null 2>&1") == 0) {
    const std::string listed =
        RunTool(std::string(FW_SOURCE_DIR) + "tools/pci/pci-capture '" + PCI_CAPTURE_FLASH + "' '" + fresh + "'");
    EXPECT_TRUE(Has(listed, "qemu-q35-ecam.txt\n")) << listed;
    files.push_back({fresh + "/qemu-q35-cf8.txt", 11, 0x100});
    files.push_back({fresh + "/qemu-q35-ecam.txt", 11, 0x1000});
  }
  // Runs parallel to files and keeps the parsed functions after the model has been cleared.
  std::vector<std::vector<emu::PciFunction>> loaded;
  for (const File& f : files) {
    loaded.push_back(Load(f.path));
    for (const emu::PciFunction& fn : loaded.back()) {
      if (f.size != 0) {
        EXPECT_EQ(fn.config.size(), f.size) << f.path;
      }
    }
    CheckAgainstLspci(f.path, f.functions, run);
    // Otherwise the next file's functions would be added to this one's.
    Unload();
  }
  // By port and by ECAM, the same functions with the same first 256 bytes.
  for (size_t k = 1; k + 1 < files.size(); k += 2) {
    ASSERT_EQ(loaded[k].size(), loaded[k + 1].size());
    // The range comes from the port capture's 256 bytes, so the longer ECAM side has to be the
    // second one.
    for (size_t i = 0; i < loaded[k].size(); ++i)
      EXPECT_TRUE(std::equal(loaded[k][i].config.begin(), loaded[k][i].config.end(), loaded[k + 1][i].config.begin()))
          << files[k + 1].path << " function " << i;
  }
  // Does nothing when no capture was made, since a missing path is not an error here.
  std::filesystem::remove_all(fresh);
}

}  // namespace
}  // namespace debug1test
