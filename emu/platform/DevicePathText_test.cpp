/*
 * Checks the device path text converters through their protocol tables, the way a caller reaches
 * them. Small helpers turn a null result into a plain string and hold the returned memory, so the
 * tests can compare text and bytes directly. The tables of cases cover exact round trips, longest
 * fields, the generic fallback, display and long forms, whole paths, and text or bytes that must
 * be refused. A new node kind belongs in the round-trip table first, since that test compares both
 * directions.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "emu/platform/Platform.h"
#include "emu/platform/internal/TestSupport.h"

namespace emu::platform {
namespace {

using Path = EFI_DEVICE_PATH_PROTOCOL;

// The widened string is a temporary that lasts until the end of the full expression, so it is
// still alive while the converter reads it. A refused text gives an empty Owned, which the tests
// check as false.
Owned<Path> FromText(const std::string& text) {
  return Owned<Path>(DevicePathFromTextProtocol()->ConvertTextToDevicePath(Widen(text).c_str()));
}
// Parses the text as a single node. The result has no end node behind it, so it must be read by
// its own length and not walked as a path.
Owned<Path> NodeFromText(const std::string& text) {
  return Owned<Path>(DevicePathFromTextProtocol()->ConvertTextToDeviceNode(Widen(text).c_str()));
}
// Takes a void pointer so that raw bytes from a test vector can be passed as well as converted
// nodes. A null result becomes "<null>", which keeps a failed conversion a readable string
// mismatch instead of a null dereference. The defaults give the canonical text: full fields,
// shortcuts allowed.
std::string NodeText(const void* node, bool displayOnly = false, bool shortcuts = true) {
  Owned<CHAR16> t(DevicePathToTextProtocol()->ConvertDeviceNodeToText(static_cast<const Path*>(node), displayOnly, shortcuts));
  return t ? Narrow(t.get()) : "<null>";
}
// Same convention as NodeText, but the input must end in an end node or hold a node the converter
// rejects, because no size is passed along.
std::string PathText(const void* path, bool displayOnly = false, bool shortcuts = true) {
  Owned<CHAR16> t(DevicePathToTextProtocol()->ConvertDevicePathToText(static_cast<const Path*>(path), displayOnly, shortcuts));
  return t ? Narrow(t.get()) : "<null>";
}
// Trusts the length field in the node's header, so it is meant for nodes the converter built, not
// for malformed input.
std::vector<uint8_t> NodeBytes(const Path* n) {
  const auto* p = reinterpret_cast<const uint8_t*>(n);
  return {p, p + DevicePathNodeLength(n)};
}

// In a node the first three GUID fields are little-endian and the last eight bytes keep text
// order: D79DF6B0-EF44-43BD becomes B0F69DD7 44EF BD43 in the VenHw case below.
constexpr const char* G = "D79DF6B0-EF44-43BD-9797-43E93BCF5FA8";

struct RoundTrip {
  std::string text;  // canonical text, with shortcuts
  // Left null, the layout goes unchecked and just the round trip counts. In "0101 0600 02 1F" the
  // type and subtype are 1 and 1, the length is 6 in little-endian, then function 2 comes before
  // device 0x1F, the reverse of the order in Pci(0x1F,0x2).
  const char* bytes = nullptr;  // the node, when the layout itself is worth pinning
};

// Every supported kind: text -> node -> the same text, and node -> text -> the same bytes.
const RoundTrip kRoundTrips[] = {
    {"Pci(0x1F,0x2)", "0101 0600 02 1F"},
    {"PcCard(0x1)"},
    {"MemoryMapped(0xB,0xFED00000,0xFED003FF)"},
    {std::string("VenHw(") + G + ")"},
    {std::string("VenHw(") + G + ",0102AB)", "0104 1700 B0F69DD7 44EF BD43 979743E93BCF5FA8 0102AB"},
    {"Ctrl(0x0)"},
    {"BMC(0x1,0xCA2)"},
    {"PciRoot(0x0)", "0201 0C00 D041030A 00000000"},
    {"PcieRoot(0x1)"},
    {"Floppy(0x0)"},
    {"Keyboard(0x0)"},
    {"Serial(0x1)"},
    {"ParallelPort(0x0)"},
    {"Acpi(PNP0C09,0x0)"},
    {"Acpi(0xFFFF,0x2)"},
    {"AcpiEx(PNP0A03,PNP0A08,0x0,HID1,CID1,UID1)", "0202 1F00 D041030A 00000000 D041080A 48494431 00 55494431 00 43494431 00"},
    {"AcpiEx(PNP0A03,0x0,0x1,,,)"},
    {"AcpiExp(PNP0A03,PNP0A08,UID00)"},
    {"AcpiAdr(0x80010100)"},
    {"AcpiAdr(0x80010100,0x80010200)"},
    {"Ata(Primary,Master,0x0)"},
    {"Ata(Secondary,Slave,0x1)"},
    {"Scsi(0x0,0x1)"},
    {"Fibre(0x1122334455667788,0x0)"},
    {"FibreEx(0x1122334455667788,0x1)", "0315 1800 00000000 1122334455667788 0000000000000001"},
    {"I1394(0x1122334455667788)"},
    {"USB(0x1,0x0)"},
    {"I2O(0x5)"},
    {std::string("Infiniband(0x1,") + G + ",0x2,0x3,0x4)"},
    {"VenPcAnsi()"},
    {"VenVt100()"},
    {"VenVt100Plus()"},
    {"VenUtf8()"},
    {"UartFlowCtrl(Hardware)"},
    {"UartFlowCtrl(XonXoff)"},
    {"SAS(0x5000C500A1B2C3D4,0x0,0x0,NoTopology,0,0,0,0x0)"},
    {"SAS(0x5000C500A1B2C3D4,0x1,0x2,SATA,External,Expanded,3,0x0)"},
    {"SAS(0x5000C500A1B2C3D4,0x0,0x0,SAS,Internal,Direct,0,0x0)"},
    {std::string("VenMsg(") + G + ",00FF)"},
    {"MAC(525400123456,0x1)"},
    {"IPv4(192.168.0.1,TCP,Static,192.168.0.2,192.168.0.254,255.255.255.0)"},
    {"IPv4(10.0.0.1:3260,UDP,DHCP,0.0.0.0:68,0.0.0.0,0.0.0.0)",
     "030C 1B00 00000000 0A000001 4400 BC0C 1100 00 00000000 00000000"},
    {"IPv6(fe80:0:0:0:0:0:0:1,TCP,Static,0:0:0:0:0:0:0:0,64,0:0:0:0:0:0:0:0)"},
    {"IPv6([2001:db8:0:0:0:0:0:1]:80,UDP,StatefulAutoConfigure,2001:db8:0:0:0:0:0:2,48,2001:db8:0:0:0:0:0:fffe)"},
    {"Uart(115200,8,N,1)"},
    {"Uart(DEFAULT,DEFAULT,D,D)"},
    {"Uart(9600,7,E,1.5)"},
    {"UsbHID(0x46D,0xC52B,0x1,0x2)"},
    {"UsbMassStorage(0x0,0x0,0x6,0x50)"},
    {"UsbDeviceFirmwareUpdate(0x1,0x2,0x1)", "030F 0B00 0100 0200 FE 01 01"},
    {"UsbClass(0x1,0x2,0xFF,0x0,0x0)"},
    {"UsbWwid(0x1,0x2,0x0,SER,123)"},
    {"Unit(0x3)"},
    {"Sata(0x0,0xFFFF,0x0)"},
    {"iSCSI(iqn.2004-01.com.example:target,0x1,0x0,None,None,None,TCP)"},
    {"iSCSI(iqn.x:t,0x1,0x1000000000000,CRC32C,CRC32C,CHAP_UNI,TCP)", "0313 1900 0000 0A10 0001000000000000 0100 69716E2E783A74"},
    {"Vlan(100)"},
    {"NVMe(0x1,00-11-22-33-44-55-66-77)"},
    {"Uri(http://example.com/boot.efi)"},
    {"UFS(0x0,0x1)"},
    {"SD(0x0)"},
    {"eMMC(0x1)"},
    {"Bluetooth(001122334455)"},
    {"Wi-Fi(homenet)"},
    {"BluetoothLE(001122334455,0x1)"},
    {"HD(1,GPT,0B9A1E5C-7A3B-4B0C-9D1E-2F3A4B5C6D7E,0x800,0x100000)"},
    {"HD(2,MBR,0xA1B2C3D4,0x3F,0x1000)",
     "0401 2A00 02000000 3F00000000000000 0010000000000000 D4C3B2A1000000000000000000000000 01 01"},
    {"CDROM(0x1,0x10,0x20)"},
    {std::string("VenMedia(") + G + ")"},
    {"\\EFI\\BOOT\\BOOTX64.EFI"},
    {std::string("Media(") + G + ")"},
    {std::string("FvFile(") + G + ")"},
    {std::string("Fv(") + G + ")"},
    {"Offset(0x0,0x1FF)"},
    {"VirtualDisk(0x1000,0x1FFF,0)"},
    {"VirtualCD(0x1000,0x1FFF,1)"},
    {"PersistentVirtualDisk(0x1000,0x1FFF,0)"},
    {"PersistentVirtualCD(0x1000,0x1FFF,0)"},
    {std::string("RamDisk(0x1000,0x1FFF,1,") + G + ")"},
    {"BBS(HD,Drive0,0x0)"},
    {"BBS(0x80,x,0x1)"},
    {"Path(3,99,0102)", "0363 0600 0102"},
    {"Path(0,0,)"},
};

TEST(DevicePathText, EveryKindRoundTrips) {
  // The trace names the failing text, as the assertions below are shared by the whole table.
  for (const RoundTrip& c : kRoundTrips) {
    SCOPED_TRACE(c.text);
    Owned<Path> node = NodeFromText(c.text);
    ASSERT_TRUE(node);
    std::vector<uint8_t> bytes = NodeBytes(node.get());
    // Without this check a parser and a printer that agree on the same wrong layout would still
    // pass.
    if (c.bytes) {
      EXPECT_EQ(bytes, HexBytes(c.bytes));
    }
    EXPECT_EQ(NodeText(node.get()), c.text);
    // Parses the text that was printed, not the table's text, so bytes to text to bytes is covered
    // as well.
    Owned<Path> again = NodeFromText(NodeText(node.get()));
    ASSERT_TRUE(again);
    EXPECT_EQ(NodeBytes(again.get()), bytes);
  }
}

// Each field at its longest text, numbers at their largest, strings and data long: a text that
// outgrows what the converter sets aside for a node stops it, so every one must convert, read
// back, and stay the same inside one long path.
TEST(DevicePathText, LongestTextsOfEveryFieldKind) {
  // The IPv6 string has eight groups of four digits, 39 characters, with no zero run to shorten.
  // The number is the largest 64-bit value, 18 characters with its prefix.
  const std::string ff6 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", u64 = "0xFFFFFFFFFFFFFFFF";
  const std::string cases[] = {
      "UsbDeviceFirmwareUpdate(0xFFFF,0xFFFF,0xFF)",
      "MemoryMapped(0xFFFFFFFF," + u64 + "," + u64 + ")",
      "Acpi(0xFFFFFFFF,0xFFFFFFFF)",
      "AcpiEx(0xFFFFFFFF,0xFFFFFFFF,0xFFFFFFFF," + std::string(100, 'h') + "," + std::string(100, 'c') + "," +
          std::string(100, 'u') + ")",
      "Ata(Secondary,Slave,0xFFFF)",
      "FibreEx(" + u64 + "," + u64 + ")",
      std::string("Infiniband(0xFFFFFFFF,") + G + "," + u64 + "," + u64 + "," + u64 + ")",
      "IPv4(255.255.255.255:65535,UDP,Static,255.255.255.255:65535,255.255.255.255,255.255.255.255)",
      "IPv6([" + ff6 + "]:65535,UDP,StatelessAutoConfigure,[" + ff6 + "]:65535,255," + ff6 + ")",
      "Uart(18446744073709551615,255,S,1.5)",
      "UsbClass(0xFFFF,0xFFFF,0xFF,0xFF,0xFF)",
      "UsbWwid(0xFFFF,0xFFFF,0xFFFF," + std::string(300, 'S') + ")",
      "iSCSI(" + std::string(300, 'i') + ",0xFFFF," + u64 + ",CRC32C,CRC32C,CHAP_UNI,TCP)",
      "NVMe(0xFFFFFFFF,FF-FF-FF-FF-FF-FF-FF-FF)",
      "Uri(" + std::string(600, 'u') + ")",
      "Wi-Fi(" + std::string(32, 'w') + ")",
      std::string("VenHw(") + G + "," + std::string(800, 'F') + ")",
      "SAS(" + u64 + "," + u64 + ",0xFFFF,SATA,External,Expanded,256,0xFFFFFFFF)",
      "HD(4294967295,GPT,0B9A1E5C-7A3B-4B0C-9D1E-2F3A4B5C6D7E," + u64 + "," + u64 + ")",
      "RamDisk(" + u64 + "," + u64 + ",65535," + G + ")",
      "BBS(Network," + std::string(300, 'b') + ",0xFFFF)",
      "Path(3,255," + std::string(600, 'F') + ")",
  };
  // Collects the cases into one path, joined by slashes; none of the texts contains a slash of its
  // own.
  std::string path;
  for (const std::string& text : cases) {
    // Some texts run to hundreds of characters, so the trace shows just the first 60.
    SCOPED_TRACE(text.substr(0, 60));
    Owned<Path> node = NodeFromText(text);
    ASSERT_TRUE(node);
    EXPECT_EQ(NodeText(node.get()), text);
    // Display and long forms may differ from the input, so here it is enough that each of the four
    // combinations converts at all.
    for (bool displayOnly : {false, true})
      for (bool shortcuts : {false, true}) EXPECT_NE(NodeText(node.get(), displayOnly, shortcuts), "<null>");
    // The separator goes before every text but the first, since a leading slash would make the
    // path invalid.
    path += (path.empty() ? "" : "/") + text;
  }
  Owned<Path> whole = FromText(path);
  ASSERT_TRUE(whole);
  // Compares against the joined input, so a field cut short or a node dropped in the long path
  // shows up as a difference.
  EXPECT_EQ(PathText(whole.get()), path);
}

TEST(DevicePathText, FilePathIsItsText) {
  Owned<Path> node = NodeFromText("\\A");
  ASSERT_TRUE(node);
  // The length 0x0A is the 4-byte header plus three 16-bit units: the backslash (5C00), the letter
  // A (4100) and the terminator. The terminator is stored in the node although the text does not
  // show it.
  EXPECT_EQ(NodeBytes(node.get()), HexBytes("0404 0A00 5C00 4100 0000"));
  EXPECT_EQ(NodeText(node.get()), "\\A");
}

// Nodes no named form carries exactly are written generically, and read back the same.
TEST(DevicePathText, InexactNodesFallBackToPath) {
  // The first case is a Pci node one byte too long. Printed as Pci(0x1F,0x2) it would read back as
  // 6 bytes and lose the last one, so it has to come out as type, subtype and raw data in hex.
  const struct {
    const char* bytes;
    const char* text;
  } cases[] = {
      {"0101 0700 02 1F 00", "Path(1,1,021F00)"},  // Pci with a wrong length
      {"0401 2A00 01000000 0000000000000000 0000000000000000 00000000000000000000000000000000 00 00",
       "Path(4,1,0100000000000000000000000000000000000000000000000000000000000000000000000000)"},  // no signature
      {"0404 0700 41 00 00", "Path(4,4,410000)"},  // file path of odd size
      {"0404 0800 5000 2800", "Path(4,4,50002800)"},  // no terminator
      {"030B 2500 525400123456 0100000000000000000000000000000000000000000000000000 01",
       "Path(3,11,525400123456010000000000000000000000000000000000000000000000000001)"},  // bytes past the 6
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<uint8_t> node = HexBytes(c.bytes);
    // The vector holds a lone node with no end node, which is enough here because the node
    // converter is bounded by the header's length.
    EXPECT_EQ(NodeText(node.data()), c.text);
    Owned<Path> back = NodeFromText(c.text);
    ASSERT_TRUE(back);
    // The length field is rebuilt from the hex: 021F00 is 3 bytes, plus the 4-byte header gives
    // the original 0700.
    EXPECT_EQ(NodeBytes(back.get()), node);
  }
}

TEST(DevicePathText, DisplayAndLongForms) {
  // Shared by the disk cases, so that the input and the expected text cannot drift apart.
  const std::string guid = "0B9A1E5C-7A3B-4B0C-9D1E-2F3A4B5C6D7E";
  // Each row gives the text to parse, the two flags for printing, and the text expected back. With
  // shortcuts off, PciRoot(0x0) prints as Acpi(PNP0A03,0x0), since both stand for the same node.
  // With display only on, fields are dropped, so that text need not read back to the same node.
  const struct {
    std::string text;
    bool displayOnly, shortcuts;
    std::string expect;
  } cases[] = {
      {"PciRoot(0x0)", false, false, "Acpi(PNP0A03,0x0)"},
      {"Serial(0x1)", false, false, "Acpi(PNP0501,0x1)"},
      {"VenUtf8()", false, false, "VenMsg(AD15A0D6-8BEC-4ACF-A073-D01DE77E2D88)"},
      {"UsbHID(0x46D,0xC52B,0x1,0x2)", false, false, "UsbClass(0x46D,0xC52B,0x3,0x1,0x2)"},
      {"VirtualDisk(0x1000,0x1FFF,0)", false, false, "RamDisk(0x1000,0x1FFF,0,77AB535A-45FC-624B-5560-F7B281D1F96E)"},
      {"IPv4(192.168.0.1,TCP,Static,192.168.0.2,192.168.0.254,255.255.255.0)", true, true, "IPv4(192.168.0.1)"},
      {"IPv6(fe80::1,TCP,Static,::,64,::)", true, true, "IPv6(fe80:0:0:0:0:0:0:1)"},
      {"HD(1,GPT," + guid + ",0x800,0x100000)", true, true, "HD(1,GPT," + guid + ")"},
      {"CDROM(0x1,0x10,0x20)", true, true, "CDROM(0x1)"},
      {"BBS(HD,Drive0,0x0)", true, true, "BBS(HD,Drive0)"},
      // Other spellings the text allows.
      {"Pci(31,2)", false, true, "Pci(0x1F,0x2)"},
      {"Acpi(0x0A0341D0,0)", false, true, "PciRoot(0x0)"},
      {"MAC(525400123456)", false, true, "MAC(525400123456,0x0)"},
      {"HD(1,GPT," + guid + ")", false, true, "HD(1,GPT," + guid + ",0x0,0x0)"},
      {"Uart(115200,8,n,1)", false, true, "Uart(115200,8,N,1)"},
      {"Sata(1)", false, true, "Sata(0x1,0x0,0x0)"},
      {"Uri()", false, true, "Uri()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Owned<Path> node = NodeFromText(c.text);
    ASSERT_TRUE(node);
    // Parsing takes no flags; they matter just for printing. That is why Acpi(0x0A0341D0,0) comes
    // back as PciRoot(0x0): the bytes D041030A, read as a little-endian number, are the id
    // PNP0A03.
    EXPECT_EQ(NodeText(node.get(), c.displayOnly, c.shortcuts), c.expect);
  }
}

TEST(DevicePathText, WholePaths) {
  // The cases mix in characters that also act as separators: slashes inside the Uri parentheses,
  // and parentheses and blanks inside a file path. A comma outside parentheses starts another
  // instance.
  const char* cases[] = {
      "PciRoot(0x0)/Pci(0x1,0x1)/Ata(Primary,Master,0x0)",
      "PciRoot(0x0)/Pci(0x2,0x0)/MAC(525400123456,0x1)/IPv4(0.0.0.0,TCP,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)",
      "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/HD(1,MBR,0xA1B2C3D4,0x800,0x1000)/\\EFI\\BOOT\\BOOTX64.EFI",
      "Fv(7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1)/FvFile(462CAA21-7614-4503-836E-8AB6F4662331)",
      "PciRoot(0x0)/Serial(0x0)/Uart(115200,8,N,1)/VenPcAnsi(),PciRoot(0x0)/Pci(0x1,0x0)",
      "Uri(http://example.com/a/b.efi)",
      "\\Program Files (x86)\\a b",
      "",
  };
  // Texts longer than the converter's first buffer, across nodes and within one.
  std::string nodes, file = "\\";
  // Each node text is 64 characters, so eight of them with seven slashes make 519.
  for (int i = 0; i < 8; ++i) nodes += std::string(i ? "/" : "") + "VenHw(" + G + ",00112233445566778899)";
  // One single node this time: the leading backslash, ten names of 5 characters and fifty of 6 add
  // up to 351.
  for (int i = 0; i < 60; ++i) file += "dir" + std::to_string(i) + "\\";
  std::vector<std::string> texts(std::begin(cases), std::end(cases));
  // The long file path is tried both as the last node and in front of a comma with another
  // instance after it.
  texts.insert(texts.end(), {nodes, "Pci(0x1,0x0)/" + file, file + ",Pci(0x2,0x0)"});
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    Owned<Path> path = FromText(text);
    ASSERT_TRUE(path);
    EXPECT_EQ(PathText(path.get()), text);
  }
  // Empty text is a valid path made of the end node alone, whose 4 bytes the size includes.
  EXPECT_EQ(DevicePathUtilitiesProtocol()->GetDevicePathSize(FromText("").get()), 4u);
  // The temporary path stays alive until the whole expression has been evaluated, so the call may
  // read it.
  EXPECT_TRUE(DevicePathUtilitiesProtocol()->IsDevicePathMultiInstance(FromText("Pci(0x0,0x0),Pci(0x1,0x0)").get()));
}

TEST(DevicePathText, RefusesBadText) {
  // A std::string copy is needed because two character pointers cannot be joined with a plus sign
  // below.
  const std::string g = G;
  // Many rows sit just past a limit: 0x100 for a byte, 65536 for the 16-bit Vlan id, 0x100000000
  // for a 32-bit Acpi id, and 33 characters for Wi-Fi where the longest-text test accepts 32. Keep
  // such rows at the first refused value, or an off-by-one would slip through.
  const std::string cases[] = {
      "Pci(",
      "Pci(0x1F)",           // the function is required
      "Pci()",
      "Pci(0x100,0x0)",      // does not fit a byte
      "Pci(1,2,3)",          // too many parameters
      "Pci(0xZZ,0x0)",
      "Pci(-1,0)",
      "Pci(1F,0)",           // hex needs its 0x
      "Pci(99999999999999999999999,0)",
      "Pci(0x,0)",
      "Foo(1)",              // no such node
      "VenHw(not-a-guid)",
      "VenHw(" + g + ",123)",  // odd number of hex digits
      "VenHw()",
      "Acpi(PNP0A0G,0)",
      "Acpi(0x100000000,0)",
      "AcpiEx(PNP0A03,0,0)",
      "AcpiExp(PNP0A03,0,)",
      "AcpiAdr()",
      "IPv4(256.0.0.1)",
      "IPv4(1.2.3)",
      "IPv4(1.2.3.4.5)",
      "IPv4(1.2.3.4:70000)",
      "IPv4(1.2.3.4,XTP)",
      "IPv6(1::2::3)",
      "IPv6(1:2:3:4:5:6:7:8:9)",
      "IPv6(12345::1)",
      "IPv6([::1]80)",
      "MAC(12345)",
      "MAC()",
      "MAC(" + std::string(66, '0') + ")",
      "HD(1,XYZ,0)",
      "HD(1,MBR,0x100000000,0,0)",
      "HD(1,GPT,0x1,0,0)",
      "HD(1,MBR)",
      "Uart(115200,8,Q,1)",
      "Uart(115200,256,N,1)",
      "SAS(0x1,0x0,0x0,SAS,Outside,Direct,0,0)",
      "SAS(0x1,0x0,0x0,SAS,Internal,Direct,257,0)",
      "Path(127,255,)",
      "Path(3,1,0)",
      "Path(3)",
      "Sata(0x1,0x2,0x3,0x4)",
      "NVMe(0x1,00-11)",
      "FibreEx(0x112233445566778899,0x0)",
      "Wi-Fi(" + std::string(33, 'a') + ")",
      "iSCSI()",
      "iSCSI(t,0x1,0x0,Maybe,None,None,TCP)",
      "Vlan(65536)",
      "BBS(Tape,x,0)",
  };
  // Tried as a lone node and as a path of one node, because the two entry points parse separately
  // and both have to refuse.
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(NodeFromText(text));
    EXPECT_FALSE(FromText(text));
  }
  // These fail because of their separators, not their nodes: a slash or comma with no node text on
  // one side is refused, even though a wholly empty path is accepted.
  const char* paths[] = {"Pci(0x1,0x0)/", "Pci(0x1,0x0)//Pci(0x1,0x0)", ",", "Pci(0x1,0x0),", "/Pci(0x1,0x0)"};
  for (const char* text : paths) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(FromText(text));
  }
  // Null text is turned down by the protocol functions themselves, before its length is measured.
  EXPECT_FALSE(DevicePathFromTextProtocol()->ConvertTextToDeviceNode(nullptr));
  EXPECT_FALSE(DevicePathFromTextProtocol()->ConvertTextToDevicePath(nullptr));
  // Unlike a path, a node has no empty form, so the text that gives a bare end node in WholePaths
  // is refused here.
  EXPECT_FALSE(NodeFromText(""));
}

TEST(DevicePathText, RefusesMalformedPaths) {
  // Here "<null>" comes from the helpers, so a match means that the converter returned null
  // without touching the pointer.
  EXPECT_EQ(PathText(nullptr), "<null>");
  EXPECT_EQ(NodeText(nullptr), "<null>");
  // The length field says 2, less than the 4-byte header itself, so both the node and the path
  // converter must refuse it although an end node follows.
  std::vector<uint8_t> shortNode = HexBytes("0101 0200 7FFF 0400");
  EXPECT_EQ(PathText(shortNode.data()), "<null>");
  EXPECT_EQ(NodeText(shortNode.data()), "<null>");
  // The first node is a proper 6-byte Pci node; the second, at offset 6, has length 0. A walk that
  // added that length would stay in place for good, so the path is refused. The node converter is
  // left out, as the first node alone is valid.
  std::vector<uint8_t> zero = HexBytes("0101 0600 0000 0101 0000");
  EXPECT_EQ(PathText(zero.data()), "<null>");
}

}  // namespace
}  // namespace emu::platform
