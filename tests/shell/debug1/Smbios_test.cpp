// smbiosview on tables published on the bench: QEMU's captured tables against dmidecode's
// decode of the same files, the command's filters and statistics on built tables, the
// decoders' gates and special fields, the event log, and malformed tables that must end inside
// their bounds.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "emu/cpu/CpuModel.h"
#include "emu/io/Smbios.h"
#include "shell/commands/debug1/smbios/Smbios.h"
#include "tests/shell/debug1/Debug1Fixture.h"
#include "tests/shell/debug1/SmbiosBuilder.h"
#include "tools/testlib/Command.h"

namespace debug1test {
namespace {

namespace fs = std::filesystem;
using smbiostest::Builder;
using smbiostest::Bytes;

// Publishes SMBIOS dumps, captured ones or ones assembled with Builder, and compares what
// smbiosview prints with dmidecode's reading or with expected fragments. Tests of the command go
// through Publish and a command line; tests of single decoders go through Decode, which calls
// RecordDump directly and cuts its text out of the running console log. Published tables, low
// pages and the decoders' version are shared state: the fixture's TearDown undoes the first two,
// and Decode sets the version anew on each call.
std::string Capture(const std::string& name) { return std::string(FW_SOURCE_DIR) + "tests/shell/debug1/fixtures/smbios/" + name; }

Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields no characters and so an empty dump, not an error at this
  // point.
  return Bytes((std::istreambuf_iterator<char>(in)), {});
}

std::string RunTool(const std::string& command) { return testlib::CommandOutput(command); }

// The host shell returns a non-zero status for a command it cannot find, so a missing tool reads
// as false.
bool HaveDmidecode() { return system("dmidecode --version >/dev/null 2>&1") == 0; }

// The search resumes one character after each hit, so overlapping matches count as well: "aa" is
// found twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class SmbiosTest : public Debug1Test {
 public:
  // CheckAgainstDmidecode is a free function and runs its commands through this public entry.
  Ran RunLine(const std::u16string& line) { return Run(line); }

 protected:
  void TearDown() override {
    emu::RemoveSmbiosTables();
    for (auto [at, pages] : pages_) emu::BootServices()->FreePages(at, pages);
    Debug1Test::TearDown();
  }
  // The bench answers with a reason that is empty on success. A failure is recorded without ending
  // the test, and the returned addresses let a test damage the published copy in place.
  emu::SmbiosPublished Publish(const Bytes& dump) {
    emu::SmbiosPublished p;
    std::string why = emu::PublishSmbiosTables(dump, &p);
    EXPECT_EQ(why, "");
    return p;
  }
  // Bench memory below 4 GiB, for an event log.
  UINT8* Low(size_t bytes) {
    // With AllocateMaxAddress this is read as the highest address allowed and then overwritten
    // with the one found. The limit matters because EventLogStructure stores the log's address in
    // 32 bits.
    EFI_PHYSICAL_ADDRESS at = 0xFFFFFFFF;
    // Rounds up to whole pages: 0x1000 bytes take one page, 0x1001 take two.
    const UINTN pages = (bytes + 0xFFF) / 0x1000;
    EXPECT_EQ(emu::BootServices()->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, pages, &at), EFI_SUCCESS);
    pages_.push_back({at, pages});
    // AllocatePages promises nothing about the contents, and the tests write only the log bytes
    // they care about. The rest must read as zero.
    std::memset(reinterpret_cast<void*>(at), 0, pages * 0x1000);
    return reinterpret_cast<UINT8*>(at);
  }
  // One structure of a built 2.x table decoded at the level, with the version in force.
  std::string Decode(const Builder& b, UINT8 level, UINT8 major = 2, UINT8 minor = 8) {
    const Bytes& t = b.table;
    smbios::Table table{t.data(), t.size(), 0};
    // Describes the structure at offset 0 by the header that Builder::Add lays down: the type in
    // byte 0, the handle in bytes 2 and 3. Further structures in the builder are not decoded, so a
    // caller with several has to split them first.
    smbios::Entry e{0, table.StructureEnd(0), table.U16(2), t[0]};
    // The decoders take the version from these globals, which would otherwise still hold the
    // values of an earlier call or run.
    smbios::gMajor = major;
    smbios::gMinor = minor;
    size_t before = emu::ConsoleLog().size();
    smbios::RecordDump(table, e, level);
    // Text still held back must reach the log before it is cut at the length noted earlier, or the
    // end of the dump would be lost.
    emu::FlushConsoleLog();
    return emu::ConsoleLog().substr(before);
  }
  // The address and page count of each Low allocation, kept together because FreePages needs both.
  std::vector<std::pair<EFI_PHYSICAL_ADDRESS, UINTN>> pages_;
};

// ---- QEMU's tables, next to dmidecode ----

// dmidecode's "Key: value" of the first structure of the type.
std::string DmiField(const std::string& dmi, int type, const std::string& key) {
  std::istringstream in(dmi);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind("Handle ", 0) == 0) {
      // The next "Handle" line after the match closes the structure, so a key it lacks is reported
      // as absent and not taken from a later one.
      if (inside) break;
      // The comma after the number is part of the match; without it type 1 would also accept "DMI
      // type 17,".
      inside = line.find("DMI type " + std::to_string(type) + ",") != std::string::npos;
      continue;
    }
    // The line must start with one tab, which leaves out deeper nested lines. The value starts
    // after the tab, the key, the colon and the space: for "Type" that is character 7, its size
    // plus 3.
    if (inside && line.rfind("\t" + key + ": ", 0) == 0) return line.substr(key.size() + 3);
  }
  return "<absent>";
}

// Our "Label: value" (or heading value) of the structure of the type, from a -t run.
std::string OurField(const std::string& out, const std::string& label) {
  // Takes the first occurrence in the whole output, so when two tables are shown the value comes
  // from the one printed first.
  size_t at = out.find(label);
  if (at == std::string::npos) return "<absent>";
  at += label.size();
  size_t end = out.find('\n', at);
  // Without a newline after the label, end is npos and substr simply takes the rest of the text.
  std::string v = out.substr(at, end - at);
  while (!v.empty() && (v.front() == ' ' || v.front() == ':')) v.erase(v.begin());
  while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
  return v;
}

// The UUID as dmidecode writes it from the 16 bytes our dump shows (time fields little-endian).
std::string OurUuid(const std::string& out) {
  std::smatch m;
  // Each half of the dump line is 8 bytes as hex pairs with 7 spaces between them, hence 23
  // characters.
  if (!std::regex_search(out, m, std::regex("Dump Uuid\nsize=16:\n00000000: ([0-9A-F ]{23})-([0-9A-F ]{23})")))
    return "<absent>";
  std::istringstream hex(m[1].str() + " " + m[2].str());
  std::vector<std::string> b;
  for (std::string x; hex >> x;) {
    for (char& ch : x) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    b.push_back(x);
  }
  if (b.size() != 16) return "<short>";
  // Indexes into the dumped bytes, with -1 for a dash. The first three fields are stored
  // little-endian and come out reversed: bytes 00 11 22 33 44 55 66 77 88 99 start the text as
  // 33221100-5544-7766-8899.
  const int order[] = {3, 2, 1, 0, -1, 5, 4, -1, 7, 6, -1, 8, 9, -1, 10, 11, 12, 13, 14, 15};
  std::string s;
  for (int i : order) s += i < 0 ? "-" : b[size_t(i)];
  return s;
}

void CheckAgainstDmidecode(SmbiosTest* t, const std::string& file) {
  SCOPED_TRACE(file);
  const std::string dmi = RunTool("dmidecode --from-dump '" + file + "' 2>&1");
  // Proves that dmidecode understood the file before its fields are used. The assertion leaves
  // only this function, so the caller still goes on to its next file.
  ASSERT_TRUE(Has(dmi, "Handle 0x0000")) << dmi;
  // One row pairs dmidecode's key with the label smbiosview prints for the same field. The label
  // for the memory size starts with a newline so that it matches only at the start of a line, not
  // at the end of a longer label.
  struct Field {
    int type;
    const char* dmiKey;
    const char* ours;
    const char* unit;  // what dmidecode adds after the number
  } fields[] = {
      {0, "Vendor", "Vendor:", ""},
      {0, "Version", "BiosVersion:", ""},
      {0, "Release Date", "BiosReleaseDate:", ""},
      {1, "Manufacturer", "Manufacturer:", ""},
      {1, "Product Name", "ProductName:", ""},
      {1, "Serial Number", "SerialNumber:", ""},
      {1, "SKU Number", "SKUNumber:", ""},
      {2, "Product Name", "ProductName:", ""},
      {3, "Type", "System Enclosure or Chassis Types:", ""},
      {3, "Serial Number", "SerialNumber:", ""},
      {4, "Family", "Processor Family:", ""},
      {4, "Version", "ProcessorVersion:", ""},
      {4, "Max Speed", "MaxSpeed:", " MHz"},
      {4, "Current Speed", "CurrentSpeed:", " MHz"},
      {4, "Part Number", "PartNumber:", ""},
      {17, "Type", "Memory Device - Type:", ""},
      {17, "Form Factor", "Memory Device - Form Factor:", ""},
      {17, "Size", "\nSize:", " MB"},
      {17, "Locator", "DeviceLocator:", ""},
  };
  std::map<int, std::string> byType;
  // One run per type is kept and shared by that type's rows, so the command does not run again for
  // each field.
  for (int type : {0, 1, 2, 3, 4, 17}) byType[type] = t->RunLine(Wide("smbiosview -t " + std::to_string(type))).output;
  for (const Field& f : fields) {
    SCOPED_TRACE(std::string("type ") + std::to_string(f.type) + " " + f.dmiKey);
    // Only the first table's structure: both tables hold the same values.
    EXPECT_EQ(OurField(byType[f.type], f.ours) + f.unit, DmiField(dmi, f.type, f.dmiKey));
  }
  EXPECT_EQ(OurUuid(byType[1]), DmiField(dmi, 1, "UUID"));

  // The statistics list: handles and types in dmidecode's order.
  std::string stats = t->RunLine(u"smbiosview -s").output;
  std::vector<std::string> ours, theirs;
  // Both lists are brought to the form type/handle before they are compared. The command pads the
  // type to three digits, so it goes through stoi: Type=001 with handle 0100 becomes 1/0100, as on
  // dmidecode's side. Comparing whole vectors checks order and count as well as content.
  std::regex ourLine("Type=(\\d+)   Handle=0x([0-9A-F]{4})");
  for (std::sregex_iterator it(stats.begin(), stats.end(), ourLine), end; it != end; ++it)
    ours.push_back(std::to_string(std::stoi((*it)[1])) + "/" + (*it)[2].str());
  std::regex dmiLine("Handle 0x([0-9A-F]{4}), DMI type (\\d+),");
  for (std::sregex_iterator it(dmi.begin(), dmi.end(), dmiLine), end; it != end; ++it)
    theirs.push_back((*it)[2].str() + "/" + (*it)[1].str());
  EXPECT_EQ(ours, theirs) << stats << dmi;
}

TEST_F(SmbiosTest, QemuCapturesAgreeWithDmidecode) {
  if (!HaveDmidecode()) GTEST_SKIP() << "dmidecode is not installed";
  std::vector<std::string> files;
  for (const char* name : {"qemu-pc-32.bin", "qemu-pc-64.bin", "qemu-q35-32.bin", "qemu-q35-64.bin"})
    files.push_back(Capture(name));
  // Captured again from the machine when QEMU and the capture flash are here.
  fs::path fresh = fs::temp_directory_path() / ("smbios-capture-" + std::to_string(getpid()));
  // The fresh capture is an extra: without the flash image or QEMU the stored captures are still
  // checked.
  if (fs::exists(SMBIOS_CAPTURE_FLASH) && system("qemu-system-x86_64 --version >/dev/null 2>&1") == 0) {
    std::string listed = RunTool(std::string(FW_SOURCE_DIR) + "tools/smbios/smbios-capture '" +
                                 SMBIOS_CAPTURE_FLASH + "' '" + fresh.string() + "'");
    EXPECT_EQ(Count(listed, ".bin\n"), 4u) << listed;
    for (const char* name : {"qemu-pc-32.bin", "qemu-q35-64.bin"}) files.push_back((fresh / name).string());
  }
  for (const std::string& file : files) {
    Publish(ReadBytes(file));
    CheckAgainstDmidecode(this, file);
    // A 2.x and a 3.x table can be published side by side, as the next test does. Without this the
    // 32-bit table of the file before would still be printed ahead of a 64-bit one, and OurField
    // would read the wrong file's values.
    emu::RemoveSmbiosTables();
  }
  fs::remove_all(fresh);
}

TEST_F(SmbiosTest, BothTablesInOneRunTwoPointOneFirst) {
  // The 3.x table is published first, so finding the 2.x one first in the output shows the
  // command's own order and not the order of publishing.
  Publish(ReadBytes(Capture("qemu-q35-64.bin")));
  Publish(ReadBytes(Capture("qemu-q35-32.bin")));
  std::string out = Run(u"smbiosview -t 1").output;
  size_t two = out.find("SMBIOS Entry Point Structure:"), three = out.find("SMBIOS 3.0 (64-bit) Entry Point Structure:");
  ASSERT_NE(two, std::string::npos) << out;
  ASSERT_NE(three, std::string::npos) << out;
  EXPECT_LT(two, three);
  EXPECT_EQ(Count(out, "Structure Type: System Information"), 2u) << out;
  emu::RemoveSmbiosTables();
  Publish(ReadBytes(Capture("qemu-pc-64.bin")));
  out = Run(u"smbiosview -t 1").output;
  // Position 0 means that nothing comes before the 3.x heading, so no trace of the removed 2.x
  // table is left.
  EXPECT_EQ(out.find("SMBIOS 3.0 (64-bit) Entry Point Structure:"), 0u) << out;
}

// ---- The command ----

Builder SmallTable() {
  Builder b;
  // The header and 14 field bytes make 18, the three strings with their NULs 24, and the closing
  // NUL 1. That is 43 bytes, the offset 0x2B the statistics test expects for the next structure,
  // which itself takes 27 + 6 + 1 = 34 bytes, or 0x22. Changing a string here changes those
  // numbers.
  b.Add(0, 0x0000, {1, 2, 0, 0xE8, 3, 0, 0x80, 0, 0, 0, 0, 0, 0, 0}, {"Vendor A", "1.0", "01/01/2025"});
  b.Add(1, 0x0100, Bytes(0x17, 0), {"Maker"});
  b.Add(3, 0x0300, {1, 0x83, 0, 0, 0, 3, 3, 3, 3}, {"Case Maker"});
  b.Add(11, 0x0B00, {2}, {"one", "two"});
  b.End(0x7F00);
  return b;
}

TEST_F(SmbiosTest, ArgumentErrorsAndAbsentTables) {
  // No table is published in this test. The first row is well formed and so fails for want of a
  // table; the others must be refused for their arguments although no table exists either.
  struct Case {
    const char16_t* line;
    UINT64 status;
    const char* shows;
  } cases[] = {
      {u"smbiosview", SHELL_NOT_FOUND, "Cannot get SMBIOS Table"},
      {u"smbiosview -x", SHELL_INVALID_PARAMETER, "smbiosview: Unknown flag - '-x'"},
      {u"smbiosview 3", SHELL_INVALID_PARAMETER, "smbiosview: Too many arguments."},
      {u"smbiosview -t 1 -s", SHELL_INVALID_PARAMETER, "smbiosview: Too many arguments."},
      {u"smbiosview -a -h 1", SHELL_INVALID_PARAMETER, "smbiosview: Too many arguments."},
      {u"smbiosview -t", SHELL_INVALID_PARAMETER, "smbiosview: Missing argument for flag - '-t'"},
      {u"smbiosview -h", SHELL_INVALID_PARAMETER, "smbiosview: Missing argument for flag - '-h'"},
  };
  for (const Case& c : cases) {
    Ran r = Run(c.line);
    EXPECT_EQ(r.status, c.status) << shelltest::Narrow(reinterpret_cast<const CHAR16*>(c.line));
    EXPECT_TRUE(Has(r.output, c.shows)) << r.output;
  }
}

TEST_F(SmbiosTest, TypeAndHandleFilters) {
  Publish(SmallTable().Dump2());
  // Type 254 stands for no filter and shows all five structures. With a type filter the index is
  // the place in the table, so the chassis is 2; asked for by its handle, the same structure is
  // shown with index 0.
  struct Case {
    const char16_t* line;
    std::vector<std::string> shows;
    size_t structures;  // "Dump Structure as:" lines
  } cases[] = {
      {u"smbiosview -t 254", {"QueryType   = Random \n", "QueryHandle = Random\n"}, 5},
      {u"smbiosview -t 3", {"QueryType   = 3\n", "Type=3, Handle=0x300\nDump Structure as:\nIndex=2,"}, 1},
      // Only the low 8 bits filter: 0xFF, which no structure has.
      {u"smbiosview -t 0x1FF", {"QueryType   = 255\n"}, 0},
      {u"smbiosview -h 0x300", {"QueryHandle = 0x300\n", "Dump Structure as:\nIndex=0,Length="}, 1},
      {u"smbiosview -h 0x1234", {"QueryHandle = 0x1234\n"}, 0},
      {u"smbiosview -h 0xFFFF", {"QueryHandle = 0xFFFF\n"}, 0},
  };
  for (const Case& c : cases) {
    Ran r = Run(c.line);
    // A filter that matches nothing is still a success; only the number of dumped structures tells
    // the rows apart.
    EXPECT_EQ(r.status, SHELL_SUCCESS) << r.output;
    for (const std::string& s : c.shows) EXPECT_TRUE(Has(r.output, s)) << s << "\n" << r.output;
    EXPECT_EQ(Count(r.output, "Dump Structure as:"), c.structures) << r.output;
    // The closing separator is always there.
    EXPECT_TRUE(Has(r.output, "\n=========================================================\n")) << r.output;
  }
}

TEST_F(SmbiosTest, StatisticsListsTheAnnouncedCountAndStaysAtDetail) {
  // Two more structures announced than the table holds: their records print as zeros.
  Publish(SmallTable().Dump2(2, 8, 7));
  std::string out = Run(u"smbiosview -s").output;
  EXPECT_TRUE(Has(out, "Index=0001   Type=000   Handle=0x0000   Offset=0x0000   Length=0x")) << out;
  EXPECT_TRUE(Has(out, "Index=0005   Type=127   Handle=0x7F00")) << out;
  // Seven announced less five real ones leaves two zero records. Their index is 0 too, which sets
  // them apart from the real records, numbered from 1.
  EXPECT_EQ(Count(out, "Index=0000   Type=000   Handle=0x0000   Offset=0x0000   Length=0x0000"), 2u) << out;
  EXPECT_TRUE(Has(out, "Inter Anchor:         _DMI_")) << "entry point at SHOW_DETAIL\n" << out;
  // Offsets are the sums of the lengths before.
  EXPECT_TRUE(Has(out, "Index=0002   Type=001   Handle=0x0100   Offset=0x002B   Length=0x0022")) << out;

  // "-a" sticks for every later run; "-s" still prints the entry point at SHOW_DETAIL.
  EXPECT_TRUE(Has(Run(u"smbiosview -a").output, "ShowType    = SHOW_ALL"));
  // This line asks for no level, so SHOW_ALL can only be left over from the run before.
  EXPECT_TRUE(Has(Run(u"smbiosview -t 0").output, "ShowType    = SHOW_ALL"));
  EXPECT_TRUE(Has(Run(u"smbiosview -s").output, "Index=0001   Type=000"));

  // An announced count of 0 is an empty list, not an allocation failure.
  emu::RemoveSmbiosTables();
  // Dump2 replaces only a negative count by the real one, so the 0 reaches the entry point as it
  // is.
  Publish(SmallTable().Dump2(2, 8, 0));
  Ran none = Run(u"smbiosview -s");
  EXPECT_EQ(none.status, SHELL_SUCCESS);
  EXPECT_FALSE(Has(none.output, "Out of memory")) << none.output;
  EXPECT_FALSE(Has(none.output, "Index=")) << none.output;
}

TEST_F(SmbiosTest, DamagedAnchorsAndTheThreeSizingPass) {
  Builder b = SmallTable();
  size_t beforeEnd = b.table.size() - 6;  // everything but the end structure
  struct Case {
    // The maximum size written into the 3.x entry point. SmallTable is 122 bytes, 116 of them
    // before the end structure, so the smallest maximum that passes is 120 and 119 is already
    // refused.
    int64_t maxSize;
    UINT64 status;
    bool shown;
  } cases[] = {
      {int64_t(beforeEnd + 4), SHELL_SUCCESS, true},  // the end structure counts 4 bytes, not 6
      {int64_t(beforeEnd + 3), SHELL_NOT_FOUND, false},
      {int64_t(beforeEnd), SHELL_NOT_FOUND, false},
      // A maximum far past the table: only the table's own page is read.
      {int64_t(beforeEnd + 0x100000), SHELL_SUCCESS, true},
  };
  for (const Case& c : cases) {
    Publish(b.Dump3(3, 0, c.maxSize));
    Ran r = Run(u"smbiosview -t 127");
    EXPECT_EQ(r.status, c.status) << c.maxSize;
    EXPECT_EQ(Has(r.output, "SMBIOS 3.0 (64-bit) Entry Point Structure:"), c.shown) << r.output;
    EXPECT_FALSE(Has(r.output, "damaged")) << "no message for a table too big";
  }
  // A bad 2.x anchor stops the run before the 3.x table.
  emu::SmbiosPublished two = Publish(b.Dump2());
  // The change is made after publishing, in the entry point the command will read: the anchor
  // becomes "_XM_". The 3.x table from the last row above is still published and was shown there,
  // so its absence below means that the run stopped at the 2.x anchor.
  reinterpret_cast<UINT8*>(two.entryPoint)[1] = 'X';
  Ran r = Run(u"smbiosview");
  EXPECT_EQ(r.status, SHELL_NOT_FOUND);
  EXPECT_TRUE(Has(r.output, "SmbiosView: SMBIOS table damaged")) << r.output;
  EXPECT_FALSE(Has(r.output, "3.0 (64-bit)")) << r.output;
}

TEST_F(SmbiosTest, DuplicateHandlesReturnToTheFirstAndStopAtTheCount) {
  Builder b;
  // The third structure repeats the first one's handle. A walk that goes from handle to handle
  // finds the first structure again at that point, and so reaches neither type 3 nor the end
  // structure. Only the announced count of four stops it, after two rounds.
  b.Add(1, 0x10, Bytes(0x17, 0)).Add(2, 0x20, Bytes(4, 0)).Add(3, 0x10, Bytes(9, 0)).End(0x40);
  Publish(b.Dump2());
  std::string out = Run(u"smbiosview -s").output;
  // 0x10 (type 1), 0x20, then 0x10 again: the first structure of that handle, and so on.
  std::vector<std::string> want = {"Type=001   Handle=0x0010", "Type=002   Handle=0x0020",
                                   "Type=001   Handle=0x0010", "Type=002   Handle=0x0020"};
  std::regex line("Type=\\d{3}   Handle=0x[0-9A-F]{4}");
  std::vector<std::string> got;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) got.push_back(it->str());
  EXPECT_EQ(got, want) << out;
}

// ---- Decoding ----

TEST_F(SmbiosTest, OutlineIsThreeLinesAndNormalIsRaw) {
  Builder b = SmallTable();
  // Decode reads only the structure at offset 0, so each of SmallTable's five is copied into a
  // builder of its own. The end of one is the start of the next.
  for (size_t at = 0, n = 0; n < 5; ++n) {
    Builder one;
    smbios::Table t{b.table.data(), b.table.size(), 0};
    size_t end = t.StructureEnd(at);
    one.table.assign(b.table.begin() + long(at), b.table.begin() + long(end));
    std::string out = Decode(one, smbios::ShowOutline);
    EXPECT_EQ(Count(out, "\n"), 3u) << out;
    EXPECT_EQ(out.rfind("Structure Type:", 0), 0u) << out;
    at = end;
  }
  Builder chassis;
  chassis.Add(3, 0x300, {1, 0x83, 0, 0, 0, 3, 3, 3, 3}, {"Case"});
  EXPECT_TRUE(Has(Decode(chassis, smbios::ShowNormal), "System Enclosure or Chassis Types:0x83\n"));
  // 0x83 is the chassis type 3, Desktop, with the top bit set for the lock. The normal level
  // prints the raw byte, the detail level takes the two apart.
  std::string detail = Decode(chassis, smbios::ShowDetail);
  EXPECT_TRUE(Has(detail, "System Enclosure or Chassis Types:  Desktop\nChassis Lock present\n")) << detail;
  EXPECT_EQ(detail, Decode(chassis, smbios::ShowAll));
}

TEST_F(SmbiosTest, VersionAndLengthGates) {
  // The bytes are the same for each row and only the Length byte changes, so a label that comes or
  // goes does so because of Length or version. When Length stops short, the string area starts
  // inside the leftover fields, and their two closing zeros end it.
  auto bios = [](int length) {
    Builder b;
    Bytes f = {1, 2, 0, 0xE8, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x1F, 2, 7, 0xFF, 0xFF, 0, 0};
    b.Add(0, 0, f, {"V", "1", "D"}, length);
    return b;
  };
  // The second extension byte is 0x1F in each row that reaches it, and the version decides how
  // many of its bits have names. At 2.3 bits 2 to 7 are reserved, at 2.4 bits 3 to 7, at 2.7 bits
  // 5 to 7. A Length of 0x13 covers just the first extension byte at 0x12, and 0x14 adds the
  // second.
  struct Case {
    int length;
    UINT8 major, minor;
    std::vector<std::string> shows, hides;
  } cases[] = {
      {0x12, 2, 8, {}, {"Extension Byte1", "Extension Byte2"}},
      {0x13, 2, 8, {"Extension Byte1:\n ACPI is supported"}, {"Extension Byte2"}},
      {0x14, 2, 3, {"Extension Byte2:\n BIOS Boot Specification", " Bits 2:7 are reserved"}, {"targeted", "SystemBios"}},
      {0x15, 2, 4, {"Enable targeted content distribution", " Bits 3:7 are reserved", "SystemBiosMajorRelease: 2"},
       {"UEFI Specification"}},
      {0x18, 2, 7, {"UEFI Specification is supported", "virtual machine", " Bits 5:7 are reserved"},
       {"ExtendedBiosSize"}},
      {0x1A, 3, 1, {"ExtendedBiosSize:  0 MB"}, {}},
  };
  for (const Case& c : cases) {
    std::string out = Decode(bios(c.length), smbios::ShowDetail, c.major, c.minor);
    for (const std::string& s : c.shows) EXPECT_TRUE(Has(out, s)) << c.length << " " << s << "\n" << out;
    for (const std::string& s : c.hides) EXPECT_FALSE(Has(out, s)) << c.length << " " << s << "\n" << out;
  }
  // Processor family 0xFE: the second family field only when the Length reaches past 0x28.
  Bytes cpu(0x2C, 0);
  cpu[2] = 0xFE;                            // family
  // Field offsets count the 4-byte header, which Builder adds itself, so the index into the field
  // bytes is 4 less.
  smbiostest::Put16(cpu, 0x28 - 4, 0x101);  // second family
  // The field takes bytes 0x28 and 0x29. Length 0x2A just covers it, while Length 0x28 ends in
  // front of it and leaves only the 0xFE, although the bytes in memory are the same.
  for (auto [length, shows] : {std::pair{0x2A, "Processor Family: ARMv8"},
                               std::pair{0x28, "Processor Family: Undefined processor family and type"}}) {
    Builder b;
    b.Add(4, 0x400, cpu, {}, length);
    std::string out = Decode(b, smbios::ShowDetail, 2, 6);
    EXPECT_TRUE(Has(out, shows)) << out;
  }
}

TEST_F(SmbiosTest, SpecialDecoders) {
  // Several bytes pack two values. In bank connections each half is a bank and F means none, so
  // 0x1F is bank 1 alone and 0x23 is banks 2 and 3. Probe byte 0x63 is status 3 in the top three
  // bits and location 3 in the lower five. Voltage 0x8C has its top bit set, and the remaining 12
  // are tenths of a volt. The last two rows have no decoder, and the message differs between them.
  struct Case {
    UINT8 type;
    Bytes fields;
    std::string shows;
  } cases[] = {
      {6, {0, 0x1F, 0, 0, 0, 0x07, 0x07, 0}, "Bank Connections:Bank 1(RAS# 1)\n"},
      {6, {0, 0x23, 0, 0, 0, 0x07, 0x07, 0}, "Bank Connections:Banks 2 & 3(RAS# 2 & 3)\n"},
      {9, {0, 5, 3, 3, 3, 15, 0, 0, 0}, " Slot Id: the logical EISA slot number is: 15\n"},
      {9, {0, 5, 3, 3, 3, 0, 0, 0, 0}, " Slot Id: the logical EISA slot number is: error, not 1-15.\n"},
      {9, {0, 5, 3, 3, 3, 16, 0, 0, 0}, " Slot Id: the logical EISA slot number is: error, not 1-15.\n"},
      {26, {0, 0x63, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "Voltage Probe - Status: OK\nVoltage Probe - Location: Processor\n"},
      {4, Bytes{0, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x8C}, "Processor current voltage = (12/10)V\n"},
      {32, {0, 0, 0, 0, 0, 0, 7}, "System Boot Status:  Previously-requested image. "},
      {60, {}, "Structure Type:Undefined Value\n"},
      {125, {}, "Structure Type undefined!\n"},
  };
  for (const Case& c : cases) {
    Builder b;
    b.Add(c.type, 1, c.fields, {"text"});
    std::string out = Decode(b, smbios::ShowDetail);
    EXPECT_TRUE(Has(out, c.shows)) << int(c.type) << "\n" << out;
  }
}

TEST_F(SmbiosTest, NameLookupsAndBitNames) {
  // An upper bound of 0 makes an entry match its single value, and both ends of a real range
  // belong to it. The last entry has its bounds reversed and matches nothing, which is why 27 is
  // undefined.
  static constexpr smbios::ValueNameRange kTable[] = {
      {5, 0, u" five"}, {10, 20, u" ten to twenty"}, {30, 25, u" nothing"}};
  CHAR16 buffer[smbios::kNameBufferSize];
  // A match returns the value itself and a miss 0xFF. The name is written to the buffer with a
  // newline in both cases.
  struct Case {
    UINT8 value, result;
    const char* name;
  } cases[] = {{5, 5, " five\n"}, {10, 10, " ten to twenty\n"}, {20, 20, " ten to twenty\n"},
               {27, 0xFF, "Undefined Value\n"}, {21, 0xFF, "Undefined Value\n"}, {0, 0xFF, "Undefined Value\n"}};
  for (const Case& c : cases) {
    EXPECT_EQ(smbios::LookupValueName(kTable, 3, buffer, c.value), c.result) << int(c.value);
    EXPECT_EQ(shelltest::Narrow(buffer), c.name) << int(c.value);
  }
  static constexpr smbios::BitName kBits[] = {{0, u"zero"}, {3, u"three"}};
  size_t before = emu::ConsoleLog().size();
  // 0x9 sets bits 0 and 3, which both have names. 0x12 sets bits 1 and 4, which have none, so it
  // prints "No Info" and then the whole value as reserved bits. Zero prints "No Info" alone.
  smbios::SmbiosBitNames(kBits, 2, 0x9);
  smbios::SmbiosBitNames(kBits, 2, 0x12);
  smbios::SmbiosBitNames(kBits, 2, 0);
  emu::FlushConsoleLog();
  EXPECT_EQ(emu::ConsoleLog().substr(before),
            "zero | three\nNo Info\nIt also has reserved bits set 1 --- reserved bits: 0x12\nNo Info\n");
}

TEST_F(SmbiosTest, EveryTypeDecodedAtEachLevel) {
  // One field label per type that only its decoder prints.
  const std::map<int, const char*> labels = {
      {0, "BiosSegment: "}, {1, "Dump Uuid"}, {2, "LocationInChassis: "}, {3, "NumberofPowerCords: "},
      {4, "L3CacheHandle: "}, {5, "AssociatedMemorySlotNum: "}, {6, "Bank Connections:"},
      {7, "Cache Configuration:"}, {8, "InternalReferenceDesignator: "}, {9, "System Slot Length: "},
      {10, "Description String: "}, {11, "StringCount: "}, {12, "StringCount: "}, {13, "CurrentLanguages: "},
      {14, "GroupName: "}, {15, "LogChangeToken: "}, {16, "NumberOfMemoryDevices: "}, {17, "BankLocator: "},
      {18, "ErrorResolution: "}, {19, "PartitionWidth: "}, {20, "InterleavedDataDepth: "},
      {21, "NumberOfButtons: "}, {22, "SBDSDeviceChemistry: "}, {23, "ResetLimit: "},
      {24, "Hardware Security Settings: "}, {25, "NextScheduledPowerOnSecond: "}, {26, "Voltage Probe - Location:"},
      {27, "CoolingUnitGroup: "}, {28, "Temperature Probe - Status:"}, {29, "Electrical Current Probe - Location:"},
      {30, "Connections: "}, {31, "reserved by BIS"}, {32, "System Boot Status: "}, {33, "DeviceErrorAddress: 0x"},
      {34, "Management Device - Address Type:"}, {35, "ThresholdHandle: "}, {36, "UpperThresholdNonRecoverable: "},
      {37, "MemoryDeviceCount: "}, {38, "BaseAddress: "}, {39, "InputCurrentProbeHandle: "},
      {40, "NumberOfAdditionalInformationEntries: "}, {41, "DeviceTypeInstance: "}, {42, "MC Host Interface Type:"},
      {43, "TPM Device Characteristics: "}, {126, "Inactive structure"}, {127, "End-of-table!"}};
  Builder all;
  // The map runs in ascending order of type, so the end-of-table structure goes into the combined
  // table last.
  for (const auto& [type, label] : labels) {
    Bytes f(0x30, 0);
    // Gives neighbouring bytes different, mostly non-zero values, so the decoders work on filled
    // fields. The types whose bytes steer a walk are corrected below.
    for (size_t i = 0; i < f.size(); ++i) f[i] = uint8_t(i * 7 + type);
    if (type == 15) f[6] = 0;  // not memory-mapped: the log is not followed
    // One entry of 5 bytes. The pattern would have announced 40 entries of 47 bytes each, more
    // than the structure holds.
    if (type == 40) f[0] = 1, f[1] = 5;
    if (type == 127) f.clear();
    Builder one;
    one.Add(uint8_t(type), uint16_t(type << 8), f, {"one", "two", "three"});
    all.Add(uint8_t(type), uint16_t(type << 8), f, {"one", "two", "three"});
    for (UINT8 level : {smbios::ShowNormal, smbios::ShowDetail}) {
      std::string out = Decode(one, level, 3, 2);
      EXPECT_FALSE(Has(out, "Structure Type:Undefined Value")) << type;
      EXPECT_TRUE(Has(out, label)) << type << " at " << int(level) << "\n" << out;
    }
  }
  // dmidecode reads the built table as the same structures.
  if (!HaveDmidecode()) return;
  fs::path file = fs::temp_directory_path() / ("smbios-every-type-" + std::to_string(getpid()) + ".bin");
  smbiostest::WriteFile(file.string(), all.Dump3(3, 2));
  const std::string dmi = RunTool("dmidecode --from-dump '" + file.string() + "' 2>&1");
  fs::remove(file);
  for (const auto& [type, label] : labels) {
    char handle[64];
    // The handle was built as the type shifted by 8 bits, so type 17 is looked for as handle
    // 0x1100.
    std::snprintf(handle, sizeof(handle), "Handle 0x%04X, DMI type %d,", type << 8, type);
    EXPECT_TRUE(Has(dmi, handle)) << handle << "\n" << dmi;
  }
}

// ---- The event log ----

// A type 15 structure for a log at Address with the records at offset 0x10 after a type 1 header.
Builder EventLogStructure(uint32_t address, uint16_t areaLength, UINT8 method = 3, uint16_t headerStart = 0,
                          uint16_t dataStart = 0x10) {
  // Indexes are structure offsets less the 4-byte header: the access method at f[6] is offset
  // 0x0A, and the log address at f[0x0C] is offset 0x10.
  Bytes f(0x19, 0);
  smbiostest::Put16(f, 0, areaLength);
  smbiostest::Put16(f, 2, headerStart);
  smbiostest::Put16(f, 4, dataStart);
  f[6] = method;
  f[7] = 1;  // valid
  smbiostest::Put32(f, 0x0C, address);
  f[0x10] = 1;  // type 1 header
  f[0x11] = 2;  // two descriptors
  // The size of one descriptor: two bytes, the event type and its data format. The two descriptors
  // follow from f[0x13].
  f[0x12] = 2;
  f[0x13] = 0x01;  // single-bit ECC, handle format
  f[0x14] = 1;
  f[0x15] = 0x17;  // system boot, none
  f[0x16] = 0;
  Builder b;
  b.Add(15, 0xF00, f);
  return b;
}

TEST_F(SmbiosTest, EventLogRecordsOfEachFormat) {
  UINT8* log = Low(0x1000);
  log[0x05] = 0x3C;  // time window
  log[0x0F] = 1;     // header revision
  // A record is its type, a length byte, six BCD date and time bytes, then a format byte and its
  // data. The top bit of the length byte marks a record as read: 0x8D is 13 bytes, read. Year 0x99
  // gives 1999 and 0x21 gives 2021, while 0xA0 is no BCD number and must print an error. In the
  // POST record 09 00 00 01 sets bits 0, 3 and 24, and the last of these says that the second
  // DWORD counts.
  Bytes records = {
      0x01, 0x0B, 0x99, 0x12, 0x31, 0x23, 0x59, 0x58, 1, 0x34, 0x12,                          // handle
      0x02, 0x8D, 0x21, 0x01, 0x02, 0x03, 0x04, 0x05, 2, 0x78, 0x56, 0x34, 0x12,              // counter
      0x03, 0x0F, 0x21, 0x01, 0x02, 0x03, 0x04, 0x05, 3, 0xCD, 0xAB, 0x44, 0x33, 0x22, 0x11,  // both
      0x08, 0x11, 0x21, 1, 2, 3, 4, 5, 4, 0x09, 0, 0, 0x01, 0x80, 0, 0, 0,                    // POST
      0x10, 0x0D, 0x21, 1, 2, 3, 4, 5, 5, 0x10, 0, 0, 0,                                      // management
      0x10, 0x11, 0x21, 1, 2, 3, 4, 5, 6, 0x00, 0, 1, 0, 0x07, 0, 0, 0,                       // out of range
      0x17, 0x08, 0xA0, 1, 2, 3, 4, 5,                                                        // bad year
      0x17, 0x88, 0x80, 1, 2, 3, 4, 5,                                                        // read, no data
      0x17, 0x09, 0x21, 1, 2, 3, 4, 5, 0,                                                     // format 0
      0xFF, 0x08,
  };
  std::memcpy(log + 0x10, records.data(), records.size());
  // The cast to 32 bits loses nothing, because Low allocates below 4 GiB.
  Builder b = EventLogStructure(uint32_t(reinterpret_cast<uintptr_t>(log)), 0x200);
  std::string out = Decode(b, smbios::ShowDetail);
  const char* shows[] = {
      "Access method: Memory-mapped physical 32-bit address\n",
      "Supported Event Log Type Descriptors 2:\nSystem Event Log Type:  System boot\n",
      "Multiple Event Time Window: 0x3C\n",
      "HeaderRevision: 0x1\n",
      "System Event Log Type:  Single-bit ECC memory error\nLog Header Len:  11\nThis record has not been read\n"
      "Date/Time: 1999/12/31, 23:59:58\n",
      "Structure handle = 0x1234\n",
      "multiple-event counter: 0x12345678\n",
      "Structure handle = 0xABCD\nmultiple-event counter: 0x11223344\n",
      "POST Results Bitmap - First DWORD:\n Channel 2 Timer error |  CMOS Battery Failure |  Second DWORD has valid data\n",
      "POST Results Bitmap - Second DWORD:\n PCI Memory Conflict\n",
      "System Management Types:  System board temperature out of range\n",
      "System Management Types: A system-management probe or cooling device is out-of-range\n"
      "multiple-event counter: 0x7\n",
      "Date/Time: errorSystem Event Log Type:",
      "Log Header Len:  8\nThis record has been read\nDate/Time: 1980/",
      "No standard format data is available\n",
  };
  for (const char* s : shows) EXPECT_TRUE(Has(out, s)) << s << "\n" << out;
  EXPECT_EQ(Count(out, "Log Header Len:"), 9u) << "the 0xFF record ends the log\n" << out;
}

TEST_F(SmbiosTest, EventLogEndsAndRefusals) {
  UINT8* log = Low(0x1000);
  const uint32_t at = uint32_t(reinterpret_cast<uintptr_t>(log));
  const Bytes two = {0x17, 0x08, 0x21, 1, 2, 3, 4, 5, 0x17, 0x08, 0x21, 1, 2, 3, 4, 5};
  struct Case {
    const char* what;
    Bytes records;
    // The room for records is the area length less the distance from the header start to the data
    // start. 0x18 less 0x10 leaves 8 bytes, exactly one record; 0x08 leaves nothing. In the last
    // row the data starts before the header, so the sum is 0xFFF8 + 0x10 = 0x10008, which no
    // longer fits 16 bits.
    uint16_t areaLength, headerStart, dataStart;
    size_t records_shown;
  } cases[] = {
      {"first record is the end", {0xFF, 0x08}, 0x100, 0, 0x10, 0},
      {"a record shorter than its header ends the walk", {0x17, 0x08, 0x21, 1, 2, 3, 4, 5, 0x17, 0x03}, 0x100, 0, 0x10,
       1},
      {"a zero length ends it too", {0x17, 0x00, 0x21, 1, 2, 3, 4, 5}, 0x100, 0, 0x10, 0},
      {"the area's byte count bounds the walk", two, 0x18, 0, 0x10, 1},
      {"an area ending before its data is empty", two, 0x08, 0, 0x10, 0},
      {"a count past 16 bits is empty", two, 0xFFF8, 0x20, 0x10, 0},
  };
  for (const Case& c : cases) {
    // The rows share one page, so records of the row before must not remain behind a shorter list.
    // The zeros also end the walk after the last record, as a zero length does.
    std::memset(log, 0, 0x1000);
    std::memcpy(log + c.dataStart, c.records.data(), c.records.size());
    std::string out = Decode(EventLogStructure(at, c.areaLength, 3, c.headerStart, c.dataStart), smbios::ShowDetail);
    EXPECT_TRUE(Has(out, "System Event Log records:")) << c.what << "\n" << out;
    EXPECT_EQ(Count(out, "Log Header Len:"), c.records_shown) << c.what << "\n" << out;
  }
  // Access method 0: not read.
  std::string out = Decode(EventLogStructure(at, 0x100, 0), smbios::ShowDetail);
  EXPECT_TRUE(Has(out, "Access Method 0 has not supported\n")) << out;
  EXPECT_FALSE(Has(out, "System Event Log records:")) << out;
  // At SHOW_NORMAL the log is never touched, even where it is not memory.
  const size_t broken = emu::RulesBroken().size();
  out = Decode(EventLogStructure(0x10, 0x100), smbios::ShowNormal);
  EXPECT_EQ(emu::RulesBroken().size(), broken) << "the log was read";
  EXPECT_TRUE(Has(out, "Access method: 0x3\n")) << out;
  EXPECT_TRUE(Has(out, "System Event Log Type: 0x1\nEvent Log Variable Data Format Types: 0x1\n")) << out;
  EXPECT_FALSE(Has(out, "Log Header:")) << out;
  // At SHOW_DETAIL a log that is not memory is read through the checked accessor: the bench
  // catches it and the walk sees an empty log.
  emu::ExpectRule("unmapped memory access");
  out = Decode(EventLogStructure(0x10, 0x100), smbios::ShowDetail);
  EXPECT_TRUE(Has(out, "System Event Log records:")) << out;
  EXPECT_EQ(Count(out, "Log Header Len:"), 0u) << out;
}

// ---- Malformed tables end inside them ----

TEST_F(SmbiosTest, MalformedStructuresEndInsideTheTable) {
  // Several rows promise more than their bytes hold: type 37 claims 250 devices with three field
  // bytes, type 14 a Length of 0xFF. The decoders must still print the expected labels, with zeros
  // for values that lie past the table, as in "Handle200: 0x0000".
  struct Case {
    const char* what;
    Builder table;
    std::vector<std::string> shows;
  } cases[] = {
      {"strings with no double NUL at the table end", Builder().Add(1, 0x100, Bytes(0x17, 0)).Raw({}).End(), {}},
      {"a Length below the header", Builder().Add(1, 0x100, Bytes(0x17, 0)).Add(2, 0x200, {}, {}, 2), {}},
      // A Length below the header cannot be a structure: the walk ends before it.
      {"type 10 with Length 3", Builder().Add(10, 0xA00, {}, {}, 3), {"QueryHandle = Random\n"}},
            // An entry shorter than its header has no value and ends the list: no underflowed dump.
      {"type 40 entry of length 0", Builder().Add(40, 0x2800, {3, 0, 0, 0, 0, 0}),
       {"Entry Length: 0x0\n", "Dump Value\nsize=0:\n"}},
      {"type 40 entry of length 3", Builder().Add(40, 0x2800, {2, 3, 0, 0, 0, 0}),
       {"Entry Length: 0x3\n", "Dump Value\nsize=0:\n"}},
      {"type 5 exponents too large", Builder().Add(5, 0x500, {3, 4, 3, 3, 64, 0, 0, 0, 0, 0, 2, 1, 2}),
       {"(per slot): Undefined Value\n"}},
      {"type 5 handles past the structure", Builder().Add(5, 0x500, {3, 4, 3, 3, 10, 0, 0, 0, 0, 0, 200}),
       {"Handle200: 0x0000\n"}},
      {"type 14 items past the table", Builder().Add(14, 0xE00, {1, 2, 3}, {}, 0xFF), {"ItemType 1: 2\n"}},
      {"type 37 devices past the table", Builder().Add(37, 0x2500, {3, 1, 250}), {"Memory Device 250:\n"}},
      {"a gated group past the table end", Builder().Add(17, 0x1100, Bytes(0x10, 0), {}, 0x28),
       {"ConfiguredVoltage: 0\n"}},
  };
  for (Case& c : cases) {
    // The last structure's string area runs to the end of the table with no closing NUL.
    if (std::string(c.what).rfind("strings", 0) == 0) {
      // These are the two NULs that Add wrote after the end structure's header. The row is picked
      // by the start of its name, so renaming it would drop this step.
      c.table.table.pop_back();
      c.table.table.pop_back();
      c.table.Raw({'a', 'b', 'c'});
    }
    // The table is its own allocation, so a read past its end is a fault the sanitizer sees.
    Publish(c.table.Dump2(2, 8, 50));
    // The table holds one or two structures while 50 are announced, so the walk has to be stopped
    // by the bytes and not by the count.
    Ran r = Run(u"smbiosview");
    EXPECT_EQ(r.status, SHELL_SUCCESS) << c.what << "\n" << r.output;
    for (const std::string& s : c.shows) EXPECT_TRUE(Has(r.output, s)) << c.what << ": " << s << "\n" << r.output;
    Publish(c.table.Dump3(3, 0, int64_t(c.table.table.size())));
    r = Run(u"smbiosview -s");
    // The 3.x sizing may accept or refuse such a table, so both statuses are allowed. What counts
    // is that the run comes to an end.
    EXPECT_TRUE(r.status == SHELL_SUCCESS || r.status == SHELL_NOT_FOUND) << c.what;
    emu::RemoveSmbiosTables();
  }
}

}  // namespace
}  // namespace debug1test
