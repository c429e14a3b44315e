// Boot-option discovery over the bench's device doubles.
#include "setup/frontpage/BootDiscovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "emu/bootmgr/BootDevices.h"
#include "emu/core/Machine.h"
#include "emu/platform/Platform.h"
#include "emu/runtime/Runtime.h"
#include "setup/frontpage/LoadOptions.h"
#include "support/uefi/ImageContext.h"
#include "support/uefi/Pool.h"
#include "uefi/Protocol/DiskInfo.h"
#include "uefi/Protocol/FirmwareVolume2.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- Device paths ----

Bytes Node(uint8_t type, uint8_t subType, const Bytes& body) {
  // The length field is little-endian and counts the four header bytes too: an 8-byte body gives
  // 12, stored as 0x0C 0x00.
  Bytes n = {type, subType, static_cast<uint8_t>(body.size() + 4), static_cast<uint8_t>((body.size() + 4) >> 8)};
  n.insert(n.end(), body.begin(), body.end());
  return n;
}
// Takes the lowest size bytes of v, least significant first, and drops the rest: Le(0x0A0341D0, 4)
// gives D0 41 03 0A.
Bytes Le(uint64_t v, size_t size) {
  Bytes b;
  for (size_t i = 0; i < size; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}
// Joins the parts as they are and adds no end node, so the result can serve as a node's body or as
// a prefix that more nodes follow.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
Bytes Acpi(uint32_t hid, uint32_t uid) { return Node(2, 1, Cat({Le(hid, 4), Le(uid, 4)})); }
// The node stores the function before the device, the reverse of the argument order.
Bytes Pci(uint8_t device, uint8_t function) { return Node(1, 1, {function, device}); }
// Built with Cat rather than Path, because an end node here would cut off each path that starts
// with it.
const Bytes kRoot = Cat({Acpi(0x0A0341D0, 0)});
// The body holds the port, the port multiplier's port and the LUN. 0xFFFF in the second field
// means that the disk is attached directly.
Bytes Sata(uint16_t port) { return Node(3, 18, Cat({Le(port, 2), Le(0xFFFF, 2), Le(0, 2)})); }
Bytes Usb(uint8_t port) { return Node(3, 5, {port, 0}); }
Bytes Scsi(uint16_t target) { return Node(3, 2, Cat({Le(target, 2), Le(0, 2)})); }
// The address field is 32 bytes wide whatever the address length, so six bytes are zero-padded
// before the interface type byte. The body is 33 bytes and the node 37.
Bytes Mac(const Bytes& six) {
  Bytes body = six;
  body.resize(32, 0);
  body.push_back(1);
  return Node(3, 11, body);
}
Bytes Vlan(uint16_t id) { return Node(3, 20, Le(id, 2)); }
// Zeroed addresses are enough here and in Ipv6: the expected network texts show the protocol
// family, the MAC address and the VLAN, but no IP address.
Bytes Ipv4() { return Node(3, 12, Bytes(23, 0)); }
Bytes Ipv6() { return Node(3, 13, Bytes(56, 0)); }
Bytes Uri() { return Node(3, 24, {}); }
Bytes NvmeNs(uint32_t nsid) { return Node(3, 23, Cat({Le(nsid, 4), Le(0, 8)})); }
Bytes SdNode() { return Node(3, 26, {0}); }
Bytes EmmcNode() { return Node(3, 29, {0}); }
Bytes Controller() { return Node(1, 5, Le(0, 4)); }
// Stores the name as UTF-16, low byte first, with its terminating null inside the node: "boot.img"
// makes an 18-byte body and a node length of 22.
Bytes File(const std::u16string& name) {
  Bytes body;
  for (char16_t c : name) {
    body.push_back(static_cast<uint8_t>(c));
    body.push_back(static_cast<uint8_t>(c >> 8));
  }
  body.push_back(0);
  body.push_back(0);
  return Node(4, 4, body);
}
const Bytes kEnd = {0x7F, 0xFF, 4, 0};
// Closes the list with the end node. Code that walks a path stops there, so bytes passed as a
// complete device path have to come from here or carry kEnd themselves.
Bytes Path(std::initializer_list<Bytes> nodes) {
  Bytes p = Cat(nodes);
  p.insert(p.end(), kEnd.begin(), kEnd.end());
  return p;
}

// ATA IDENTIFY data: strings hold two characters per word, the first in the high byte.
Bytes AtaIdentify(const std::string& model, const std::string& serial) {
  Bytes id(512, 0);
  // Pads or cuts the text to the field size, then swaps each pair of bytes through i ^ 1. For the
  // model at byte 54, the 'Q' of "QEMU" lands at 55 and the 'E' at 54.
  auto put = [&](size_t at, const std::string& text, size_t size) {
    std::string padded = text;
    padded.resize(size, ' ');
    for (size_t i = 0; i < size; ++i) id[at + (i ^ 1)] = static_cast<uint8_t>(padded[i]);
  };
  // The serial number fills words 10 to 19 and the model words 27 to 46, which gives byte offsets
  // 20 and 54.
  put(20, serial, 20);
  put(54, model, 40);
  return id;
}
Bytes ScsiInquiry(const std::string& vendor, const std::string& product) {
  // The vendor takes 8 characters from byte 8 and the product 16 from byte 16, both padded with
  // blanks and without a terminating null. A reader has to go by the field widths.
  Bytes inq(96, 0);
  std::string v = vendor, p = product;
  v.resize(8, ' ');
  p.resize(16, ' ');
  std::memcpy(&inq[8], v.data(), 8);
  std::memcpy(&inq[16], p.data(), 16);
  return inq;
}

// The path depends on the port alone, so two disks with different texts on the same port have
// equal paths. A test uses this to name disk 0 without knowing its model.
emu::DeviceDouble SataDisk(uint16_t port, const std::string& model, const std::string& serial) {
  emu::DeviceDouble d;
  d.path = Path({kRoot, Pci(0x1F, 2), Sata(port)});
  d.blockIo = true;
  d.diskInfo = true;
  d.diskInterface = EFI_DISK_INFO_AHCI_INTERFACE_GUID;
  d.identify = AtaIdentify(model, serial);
  return d;
}
// Offers a file system and no block I/O, so discovery can reach it as a file-system candidate
// only.
emu::DeviceDouble UsbVolume(uint8_t port, const std::u16string& maker, const std::u16string& product,
                            const std::u16string& serial) {
  emu::DeviceDouble d;
  d.path = Path({kRoot, Pci(0x1D, 0), Usb(port)});
  d.fileSystem = true;
  d.usb = true;
  d.manufacturer = maker;
  d.product = product;
  d.serial = serial;
  return d;
}
// The tail goes between the MAC node and the end node and decides the kind of boot: an IP node
// alone reads as PXE, an IP node with a URI node as HTTP.
emu::DeviceDouble Nic(const Bytes& tail) {
  emu::DeviceDouble d;
  d.path = Cat({kRoot, Pci(3, 0), Mac({0x52, 0x54, 0x00, 0x12, 0x34, 0x56}), tail, kEnd});
  d.loadFile = true;
  return d;
}

// Gives each test a newly booted machine and checks at the end that pool allocations are back at
// their starting count, so a leak in discovery fails the test that caused it.
class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    emu::Boot(emu::MachineConfig{});
    UefiImageInit(nullptr, emu::SystemTable());
    emu::InstallPlatformProtocols();
    // Taken last, so that what booting and the platform protocols allocated is not counted as a
    // leak.
    baseline_ = emu::OutstandingAllocations(nullptr);
  }
  void TearDown() override {
    // The count has to be read before Shutdown, while the machine it belongs to is still up.
    EXPECT_EQ(emu::OutstandingAllocations(nullptr), baseline_) << "leaked";
    emu::Shutdown();
  }

  // Attaches the device just for one description, so cases in a loop do not see each other. The
  // text is copied before its pool memory is freed, and a NULL result becomes "(null)", which
  // shows up as a plain mismatch.
  static std::u16string Describe(const emu::DeviceDouble& spec) {
    EFI_HANDLE h = emu::AddDeviceDouble(spec);
    CHAR16* text = BootDescriptionMake(h);
    std::u16string result = text != nullptr ? std::u16string(text) : u"(null)";
    PoolFree(text);
    emu::RemoveDeviceDouble(h);
    return result;
  }

  // A variable larger than 4096 bytes makes GetVariable fail, so it reads as absent, like one that
  // does not exist.
  static std::optional<Bytes> Get(const std::u16string& name) {
    UINT8 buffer[4096];
    UINTN size = sizeof(buffer);
    if (emu::RuntimeServices()->GetVariable(name.c_str(), &EFI_GLOBAL_VARIABLE, nullptr, &size, buffer) != EFI_SUCCESS)
      return std::nullopt;
    return Bytes(buffer, buffer + size);
  }
  static std::vector<uint16_t> BootOrder() {
    std::vector<uint16_t> order;
    // Entries are 16-bit numbers, low byte first: 05 00 is option 5. A missing variable gives an
    // empty order, and an odd last byte is ignored.
    if (std::optional<Bytes> b = Get(u"BootOrder"))
      for (size_t i = 0; i + 1 < b->size(); i += 2) order.push_back(static_cast<uint16_t>((*b)[i] | ((*b)[i + 1] << 8)));
    return order;
  }
  // The descriptions of the options in BootOrder, in order.
  static std::vector<std::u16string> Listed() {
    std::vector<std::u16string> texts;
    UINTN count = 0;
    // The descriptions are copied into strings before the array is freed, because they live inside
    // the records. No array gives an empty list.
    LoadOptionRecord* all = ReadAllLoadOptions(&count);
    for (UINTN i = 0; i < count; ++i) texts.emplace_back(all[i].Description);
    if (all != nullptr) LoadOptionArrayFree(all, count);
    return texts;
  }

  size_t baseline_ = 0;
};

// The cases go from texts that the device supplies itself to the fallback that judges by path and
// flags. Padded fields show how blanks fold: the 40-character model and 20-character serial number
// become "UEFI QEMU HARDDISK QM00001 ", with one blank left of the serial number's padding.
TEST_F(Discovery, EachBuilderDescribesItsDevice) {
  emu::DeviceDouble scsi;
  scsi.path = Path({kRoot, Pci(4, 0), Scsi(0)});
  scsi.blockIo = true;
  scsi.diskInfo = true;
  scsi.diskInterface = EFI_DISK_INFO_SCSI_INTERFACE_GUID;
  scsi.inquiry = ScsiInquiry("QEMU", "QEMU HARDDISK");
  emu::DeviceDouble sd;
  sd.path = Path({kRoot, Pci(5, 0), SdNode()});
  sd.blockIo = true;
  sd.diskInfo = true;
  sd.diskInterface = EFI_DISK_INFO_SD_MMC_INTERFACE_GUID;
  // Both cards offer the same disk information interface and differ, apart from the PCI function,
  // in the messaging node, so the path has to tell SD from eMMC.
  emu::DeviceDouble emmc = sd;
  emmc.path = Path({kRoot, Pci(5, 1), EmmcNode()});
  // Only the first messaging node decides: behind a USB node the disk information says nothing,
  // and the fallback walks on past the card's node to the end.
  emu::DeviceDouble sdBehindUsb = sd;
  sdBehindUsb.path = Path({kRoot, Pci(5, 2), Usb(1), SdNode()});
  // The strings are set but reading them fails, so the expected text must come from the fallback
  // and contain none of them.
  emu::DeviceDouble unreadable = UsbVolume(2, u"Maker", u"Stick", u"42");
  unreadable.usbStringsFail = true;
  // No URI node follows the address node, which is what makes this PXE and not HTTP.
  emu::DeviceDouble pxe6 = Nic(Ipv6());
  emu::DeviceDouble named;
  named.path = Path({kRoot, Pci(6, 0), File(u"boot.img")});
  named.loadFile = true;
  emu::DeviceDouble cd;
  // Has no disk information, so no model can be read. The SATA node together with the removable
  // flag has to give the text.
  cd.path = Path({kRoot, Pci(0x1F, 2), Sata(1)});
  cd.blockIo = true;
  cd.removable = true;
  emu::DeviceDouble floppy;
  // Recognized by its ACPI node alone; the device is not marked as removable.
  floppy.path = Path({kRoot, Acpi(0x060441D0, 0)});
  floppy.blockIo = true;
  emu::DeviceDouble removable;
  removable.path = Path({kRoot, Pci(7, 0), Controller()});
  removable.blockIo = true;
  removable.removable = true;
  emu::DeviceDouble misc;
  // Offers nothing but a path without any messaging node, so each more specific description has to
  // decline.
  misc.path = Path({kRoot, Pci(8, 0)});
  struct Case {
    const char* what;
    emu::DeviceDouble device;
    std::u16string text;
  } cases[] = {
      {"ATA identify, byte pairs swapped", SataDisk(0, "QEMU HARDDISK", "QM00001"), u"UEFI QEMU HARDDISK QM00001 "},
      {"SCSI inquiry", scsi, u"UEFI QEMU QEMU HARDDISK "},
      {"SD card", sd, u"UEFI SD Device"},
      {"eMMC", emmc, u"UEFI eMMC Device"},
      {"SD card behind a USB node", sdBehindUsb, u"UEFI Misc Device"},
      {"USB strings", UsbVolume(1, u"  Acme", u"Flash   Drive", u"0042"), u"UEFI Acme Flash Drive 0042"},
      {"USB strings unreadable: the fallback", unreadable, u"UEFI USB Device"},
      {"HTTP on a VLAN", Nic(Cat({Vlan(5), Ipv4(), Uri()})), u"UEFI HTTPv4 (MAC:525400123456 VLAN5)"},
      {"PXE over IPv6", pxe6, u"UEFI PXEv6 (MAC:525400123456)"},
      {"load file by name", named, u"UEFI boot.img"},
      {"removable SATA", cd, u"UEFI DVD/CDROM"},
      {"floppy controller", floppy, u"UEFI Floppy"},
      {"hardware controller", removable, u"UEFI Removable Disk"},
      {"nothing known", misc, u"UEFI Misc Device"},
  };
  // EXPECT and not ASSERT, so that one wrong text does not hide the cases after it; the trace
  // names the case that failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Describe(c.device), c.text);
  }
}

// The first line of Command's output that holds Label, the rest of it with blanks folded and
// trimmed; empty when the tool or the line is missing.
std::string ToolField(const std::string& command, const std::string& label) {
  // The tool's error output is dropped, so a missing tool looks the same as output without the
  // label: the result is an empty string.
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return "";
  std::string field;
  char line[512];
  // Stops at the first line that yields text. A line with the label but only blanks after it
  // leaves the field empty, and the search goes on.
  while (field.empty() && std::fgets(line, sizeof(line), pipe) != nullptr) {
    std::string text = line;
    size_t at = text.find(label);
    if (at == std::string::npos) continue;
    std::string rest = text.substr(at + label.size());
    for (char c : rest) {
      if (c == '\n') break;
      // Skips a blank at the start or after another blank, so "   QEMU   HARDDISK" becomes "QEMU
      // HARDDISK". At most one trailing blank is left for the step after the loop.
      if (c == ' ' && (field.empty() || field.back() == ' ')) continue;
      field.push_back(c);
    }
    while (!field.empty() && field.back() == ' ') field.pop_back();
  }
  pclose(pipe);
  return field;
}

// Widens each char by itself, which is right for ASCII text such as these model and vendor names.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// hdparm and sg_inq read the same identify and inquiry fixtures as this system does.
TEST_F(Discovery, HostToolsReadTheDiskFixturesAlike) {
  // The host tools are optional: without both of them the test is skipped, not failed.
  if (std::system("command -v hdparm >/dev/null && command -v sg_inq >/dev/null") != 0)
    GTEST_SKIP() << "hdparm or sg_inq is not installed";
  // The process id keeps test runs that overlap in time out of each other's directory.
  std::string dir = "/tmp/discovery-" + std::to_string(getpid());
  ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
  Bytes identify = AtaIdentify("QEMU HARDDISK", "QM00001");
  {
    std::ofstream out(dir + "/identify.txt");
    for (size_t w = 0; w < 256; ++w) {
      char word[8];
      // hdparm reads the data as 256 hexadecimal words, here eight to a line. Each word is put
      // together low byte first: the model's first two bytes, 0x45 and 0x51, print as 5145, which
      // is "QE" with the first character in the high byte.
      std::snprintf(word, sizeof(word), "%04x%c", identify[2 * w] | (identify[2 * w + 1] << 8), w % 8 == 7 ? '\n' : ' ');
      out << word;
    }
  }
  Bytes inquiry = ScsiInquiry("QEMU", "QEMU HARDDISK");
  inquiry[2] = 5;   // SPC-3
  inquiry[3] = 2;   // response data format
  // Counts the bytes that follow this one: 96 in all less the first five.
  inquiry[4] = 91;  // additional length
  {
    std::ofstream out(dir + "/inquiry.hex");
    for (uint8_t b : inquiry) {
      char hex[4];
      std::snprintf(hex, sizeof(hex), "%02x ", b);
      out << hex;
    }
    out << "\n";
  }
  std::string model = ToolField("hdparm --Istdin < " + dir + "/identify.txt", "Model Number:");
  std::string serial = ToolField("hdparm --Istdin < " + dir + "/identify.txt", "Serial Number:");
  std::string vendor = ToolField("sg_inq --inhex=" + dir + "/inquiry.hex", "Vendor identification:");
  std::string product = ToolField("sg_inq --inhex=" + dir + "/inquiry.hex", "Product identification:");
  // Removed before the assertions, so that a failing one does not leave the directory behind.
  std::system(("rm -rf " + dir).c_str());
  // An empty field means that the tool could not read the fixture. Stopping here reports that,
  // instead of a confusing mismatch in the comparison below.
  ASSERT_FALSE(model.empty());
  ASSERT_FALSE(vendor.empty());
  emu::DeviceDouble scsi;
  scsi.path = Path({kRoot, Pci(4, 0), Scsi(0)});
  scsi.blockIo = true;
  scsi.diskInfo = true;
  scsi.diskInterface = EFI_DISK_INFO_SCSI_INTERFACE_GUID;
  // The very bytes that sg_inq parsed, including the three header bytes set above.
  scsi.inquiry = inquiry;
  // Ours keeps one folded trailing blank of the padded field.
  EXPECT_EQ(Describe(SataDisk(0, "QEMU HARDDISK", "QM00001")), Wide("UEFI " + model + " " + serial + " "));
  EXPECT_EQ(Describe(scsi), Wide("UEFI " + vendor + " " + product + " "));
}

TEST_F(Discovery, NvmeDiskIsNamedFromItsControllersIdentifyData) {
  // Kept without an end node because it is used twice: closed with kEnd as the controller's own
  // path, and as the prefix of the namespace's path. The shared prefix is what ties the namespace
  // to its controller.
  Bytes controller = Cat({kRoot, Pci(2, 0)});
  Bytes controllerPath = Cat({controller, kEnd});
  emu::AddNvmeController({controllerPath, "QEMU NVMe Ctrl", "deadbeef"});
  emu::DeviceDouble ns;
  ns.path = Path({controller, NvmeNs(1)});
  ns.blockIo = true;
  EXPECT_EQ(Describe(ns), u"UEFI QEMU NVMe Ctrl deadbeef 1");
  // One description may cost one command only. Opcode 6 with 1 in cdw10 is the Identify command
  // for the controller, whose data is 4096 bytes long. The timeout counts units of 100 ns, so
  // 50000000 is five seconds.
  ASSERT_EQ(emu::NvmeCommands().size(), 1u);
  const emu::NvmeCommandRecord& cmd = emu::NvmeCommands()[0];
  EXPECT_EQ(cmd.opcode, 6);
  EXPECT_EQ(cmd.cdw10, 1u);
  EXPECT_EQ(cmd.transferLength, 4096u);
  EXPECT_EQ(cmd.timeout, 50000000u);
}

TEST_F(Discovery, StripExtraSpacesFoldsBlanks) {
  struct Case {
    // A trailing run shrinks to one blank but does not vanish, while a text of blanks alone
    // becomes empty, because its whole run counts as leading.
    std::u16string in, out;
  } cases[] = {{u"   a  b   c", u"a b c"}, {u"a   ", u"a "}, {u"", u""}, {u"   ", u""}};
  for (const Case& c : cases) {
    std::u16string text = c.in;
    StripExtraSpaces(text.data());
    // Compared through c_str, which stops at the null written by the call; the string object still
    // has its old length.
    EXPECT_EQ(std::u16string(text.c_str()), c.out);
  }
}

// A machine with six candidates: two SATA disks, two USB volumes, an NVMe namespace and a network
// device. A partition on the first disk is added as well and must not become a seventh.
class DiscoveryBench : public Discovery {
 protected:
  void SetUp() override {
    // Has to run first: the doubles can be added only once the machine is booted.
    Discovery::SetUp();
    disk0_ = emu::AddDeviceDouble(SataDisk(0, "Disk A", "S1"));
    disk1_ = emu::AddDeviceDouble(SataDisk(1, "Disk B", "S2"));
    // Partitions are not candidates of their own.
    emu::DeviceDouble part;
    // The path is disk 0's path with a hard-drive node behind it, as a partition driver would
    // publish it.
    part.path = Path({kRoot, Pci(0x1F, 2), Sata(0), Node(4, 1, Bytes(38, 0))});
    part.blockIo = true;
    part.logicalPartition = true;
    emu::AddDeviceDouble(part);
    emu::AddDeviceDouble(UsbVolume(1, u"Acme", u"Stick", u"001"));
    emu::AddDeviceDouble(UsbVolume(2, u"Acme", u"Stick", u"002"));
    Bytes controller = Cat({kRoot, Pci(2, 0)});
    emu::AddNvmeController({Cat({controller, kEnd}), "NVMe Disk", "N1"});
    emu::DeviceDouble ns;
    ns.path = Path({controller, NvmeNs(1)});
    ns.blockIo = true;
    emu::AddDeviceDouble(ns);
    emu::AddDeviceDouble(Nic(Cat({Ipv4(), Uri()})));
  }
  EFI_HANDLE disk0_ = nullptr, disk1_ = nullptr;
};

TEST_F(DiscoveryBench, EveryDeviceGetsOneOptionAndASecondSyncWritesNothing) {
  SyncDiscoveredBootOptions();
  // The order goes by kind and not by time of arrival: block devices, then file systems, then
  // load-file devices. The NVMe disk was added after the USB sticks but stands before them.
  std::vector<std::u16string> expected = {u"UEFI Disk A S1 ",       u"UEFI Disk B S2 ",
                                          u"UEFI NVMe Disk N1 1",    u"UEFI Acme Stick 001",
                                          u"UEFI Acme Stick 002",    u"UEFI HTTPv4 (MAC:525400123456)"};
  EXPECT_EQ(Listed(), expected);
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{0, 1, 2, 3, 4, 5}));
  // Marked as the system's own.
  std::optional<Bytes> option = Get(u"Boot0000");
  ASSERT_TRUE(option.has_value());
  ASSERT_GE(option->size(), 16u);
  // Optional data is the last part of a stored option, so the marker is found in its final 16
  // bytes.
  EXPECT_EQ(std::memcmp(option->data() + option->size() - 16, &DISCOVERED_OPTION_GUID, 16), 0);
  // Forgets the writes of the first sync, so that the check below sees those of the second alone.
  // Rewriting even an unchanged option or BootOrder would fail it.
  emu::ClearVariableWrites();
  SyncDiscoveredBootOptions();
  EXPECT_TRUE(emu::VariableWrites().empty());
}

TEST_F(DiscoveryBench, RemovedDiskLosesOnlyItsDiscoveredOption) {
  SyncDiscoveredBootOptions();
  // The user's own option for disk 0, as bcfg writes it: no discovered marker.
  LoadOptionRecord mine = {};
  // Empty model and serial number are enough, since only the path is used and it follows from the
  // port.
  Bytes path = SataDisk(0, "", "").path;
  ASSERT_EQ(LoadOptionInit(&mine, LoadOptionNumberUnassigned, LoadOptionTypeBoot, LOAD_OPTION_ACTIVE, u"My disk",
                           reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()), nullptr, 0),
            EFI_SUCCESS);
  ASSERT_EQ(AddLoadOptionToOrder(&mine), EFI_SUCCESS);
  LoadOptionFree(&mine);
  // From here on no device matches option 0, while the user's option still names the same path.
  // The marker alone tells the two apart.
  emu::RemoveDeviceDouble(disk0_);
  SyncDiscoveredBootOptions();
  std::vector<std::u16string> listed = Listed();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), u"UEFI Disk A S1 "), 0);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), u"My disk"), 1);
  // The variable itself has to go, not just its entry in BootOrder.
  EXPECT_FALSE(Get(u"Boot0000").has_value());
}

TEST_F(DiscoveryBench, InactiveDiscoveredOptionIsReplacedAtTheEnd) {
  SyncDiscoveredBootOptions();
  std::optional<Bytes> first = Get(u"Boot0000");
  ASSERT_TRUE(first.has_value());
  (*first)[0] = 0;  // the user made it inactive
  // An option starts with its 32-bit attributes, low byte first, and the active flag is bit 0, so
  // zeroing byte 0 switched it off. The 7 stores it as non-volatile with boot-service and runtime
  // access.
  ASSERT_EQ(emu::RuntimeServices()->SetVariable(u"Boot0000", &EFI_GLOBAL_VARIABLE, 7, first->size(), first->data()),
            EFI_SUCCESS);
  SyncDiscoveredBootOptions();
  // Number 0 is free again once the inactive option is gone: the new one takes it.
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{1, 2, 3, 4, 5, 0}));
  std::optional<Bytes> again = Get(u"Boot0000");
  ASSERT_TRUE(again.has_value());
  // The replacement is active again, so this is a new option under the old number and not the
  // inactive one moved to the end.
  EXPECT_EQ((*again)[0], 1);
  EXPECT_EQ(Listed().back(), u"UEFI Disk A S1 ");
}

TEST_F(Discovery, EqualTextsAreNumberedInOrder) {
  for (uint16_t port = 0; port < 3; ++port) emu::AddDeviceDouble(SataDisk(port, "Same", "X"));
  SyncDiscoveredBootOptions();
  // The first keeps its plain text and the later ones get a blank and a number from 2 up. The two
  // blanks before the 2 are the one left from the padded serial number and the separator.
  EXPECT_EQ(Listed(), (std::vector<std::u16string>{u"UEFI Same X ", u"UEFI Same X  2", u"UEFI Same X  3"}));
}

TEST_F(Discovery, OwnFirmwareFileIsNoCandidate) {
  // The volume's interface is a single byte with no functions behind it: the handle carries the
  // protocol, which is enough to locate it by path. It is static so that the address stays valid
  // after the test.
  static constexpr UINT8 kVolumeMarker = 0;
  Bytes fv = Path({Node(4, 7, Bytes(16, 0x11))});
  EFI_HANDLE volume = nullptr;
  // The volume's path equals the first node of the load-file paths below, so a lookup by path
  // matches the volume and leaves the file node over.
  ASSERT_EQ(emu::BootServices()->InstallMultipleProtocolInterfaces(&volume, &EFI_DEVICE_PATH_PROTOCOL_GUID, fv.data(),
                                                                   &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID,
                                                                   const_cast<UINT8*>(&kVolumeMarker), nullptr),
            EFI_SUCCESS);
  // A firmware-file node holds the name as the 16 raw bytes of the GUID, in memory order.
  Bytes ownName(reinterpret_cast<const uint8_t*>(&FRONT_MENU_FILE_GUID),
                reinterpret_cast<const uint8_t*>(&FRONT_MENU_FILE_GUID) + 16);
  Bytes otherName(16, 0x22);
  emu::DeviceDouble own;
  own.path = Path({Node(4, 7, Bytes(16, 0x11)), Node(4, 6, ownName)});
  own.loadFile = true;
  emu::DeviceDouble other = own;
  other.path = Path({Node(4, 7, Bytes(16, 0x11)), Node(4, 6, otherName)});
  emu::AddDeviceDouble(own);
  emu::AddDeviceDouble(other);
  EXPECT_TRUE(IsOwnFirmwareFile(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(own.path.data())));
  EXPECT_FALSE(IsOwnFirmwareFile(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(other.path.data())));
  // A file node cut short names nothing.
  Bytes cut = Path({Node(4, 7, Bytes(16, 0x11)), Node(4, 6, Bytes(8, 0))});
  EXPECT_FALSE(IsOwnFirmwareFile(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(cut.data())));
  SyncDiscoveredBootOptions();
  // Both devices are attached, so the one option left belongs to the file with the other name.
  EXPECT_EQ(Listed().size(), 1u);
}

// Whatever allocation fails, a sync never takes a device's option for stale.
TEST_F(DiscoveryBench, SyncShortOfMemoryDeletesNothing) {
  SyncDiscoveredBootOptions();
  std::vector<uint16_t> order = BootOrder();
  ASSERT_EQ(order.size(), 6u);
  // Every allocation of a sync in turn, until one runs through without a failure.
  for (uint64_t n = 1; n < 1000; ++n) {
    SCOPED_TRACE(n);
    // The loop ends by this count: once a sync makes fewer than n allocations, no failure is
    // injected and the number stays the same. The limit of 1000 only keeps the loop finite.
    uint64_t injected = emu::CountAllocations().injected;
    emu::FailNthAllocation(n);
    SyncDiscoveredBootOptions();
    // Disarmed at once, so that a failure not used up by the sync cannot hit the next round.
    emu::FailNthAllocation(0);
    // Checked before the loop may end, so the run without a failure has to keep the order as well.
    ASSERT_EQ(BootOrder(), order);
    if (emu::CountAllocations().injected == injected) break;
  }
}

}  // namespace
