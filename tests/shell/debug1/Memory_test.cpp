// dmem, mm, memmap and dblk on a running shell instance.
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <vector>

#include "emu/cpu/CpuModel.h"
#include "emu/storage/Storage.h"
#include "tests/shell/debug1/Debug1Fixture.h"
#include "uefi/Protocol/BlockIo.h"

namespace debug1test {
namespace {

// A pool block of the bench's: memory the commands may reach.
class Debug1MemoryTest : public Debug1Test {
 protected:
  void SetUp() override {
    Debug1Test::SetUp();
    ASSERT_EQ(emu::BootServices()->AllocatePool(EfiBootServicesData, 64, reinterpret_cast<VOID**>(&block_)),
              EFI_SUCCESS);
    // The byte at offset i holds 0x10 + i, from 0x10 to 0x4F, so any dumped byte tells which
    // offset it came from.
    for (int i = 0; i < 64; ++i) block_[i] = UINT8(0x10 + i);
    ++baseline_;  // the block is the test's, not the shell's
  }
  void TearDown() override {
    // The block is freed and baseline_ lowered again before the base TearDown, which mirrors SetUp
    // and keeps the count in step with the pool.
    emu::BootServices()->FreePool(block_);
    --baseline_;
    Debug1Test::TearDown();
  }
  // The address as text for a command line; Shown gives the form to look for in the output.
  std::string At(uint64_t offset = 0) { return Hex(reinterpret_cast<uint64_t>(block_) + offset); }
  // As mm shows an address: 16 digits.
  std::string Shown(uint64_t offset = 0) { return Hex16(reinterpret_cast<uint64_t>(block_) + offset); }
  UINT8* block_ = nullptr;
};

// Numbers on these command lines are hexadecimal. Port FFFE with width 2 is the last one that fits
// and succeeds, while FFFF is misaligned. The value 100 is refused for port 80 because the default
// width is one byte.
TEST_F(Debug1MemoryTest, ArgumentErrors) {
  struct Case {
    std::string line;
    UINT64 status;
    const char* shows;
  } cases[] = {
      {"dmem -x", SHELL_INVALID_PARAMETER, "dmem: Unknown flag - '-x'"},
      {"dmem 1 2 3", SHELL_INVALID_PARAMETER, "dmem: Too many arguments."},
      {"dmem xq 1g", SHELL_INVALID_PARAMETER, "dmem: Invalid argument - 'xq'\ndmem: Invalid argument - '1g'"},
      {"mm", SHELL_INVALID_PARAMETER, "mm: Too few arguments."},
      {"mm 1 2 3", SHELL_INVALID_PARAMETER, "mm: Too many arguments."},
      {"mm 1 -w", SHELL_INVALID_PARAMETER, "mm: Missing argument for flag - '-w'"},
      {"mm 1 -mem -io", SHELL_INVALID_PARAMETER, "mm: Too many arguments."},
      {"mm 1 -w 3", SHELL_INVALID_PARAMETER, "mm: Bad value - '3' for flag - '-w'"},
      {"mm 1001 -w 2", SHELL_INVALID_PARAMETER, "mm: Address parameter 0000000000001001 is not aligned."},
      {"mm FFFF -io -w 2", SHELL_INVALID_PARAMETER, "mm: Address parameter 000000000000FFFF is not aligned."},
      {"mm FFFE -io -w 4 -n", SHELL_INVALID_PARAMETER, "mm: Address parameter 000000000000FFFE is not aligned."},
      {"mm FFFC -io -w 8 -n", SHELL_INVALID_PARAMETER, "mm: Address parameter 000000000000FFFC is not aligned."},
      {"mm FFFE -io -w 2 -n", SHELL_SUCCESS, "IO  0x000000000000FFFE : 0xFFFF"},
      {"mm 10000 -io -n", SHELL_INVALID_PARAMETER, "mm: IO address out of range 0 - 0xFFFF"},
      {"mm 80 100 -io", SHELL_INVALID_PARAMETER, "mm: Invalid argument - '100'"},
      {"mm 80 zz -io", SHELL_INVALID_PARAMETER, "mm: Invalid argument - 'zz'"},
      {"mm 0 -pci -n", SHELL_NOT_FOUND, "mm: Protocol - PciRootBridgeIo not found."},
      {"dmem 0 10 -mmio", SHELL_NOT_FOUND, "dmem: Protocol - PciRootBridgeIo not found."},
      {"memmap x", SHELL_INVALID_PARAMETER, "memmap: Too many arguments."},
      {"dblk", SHELL_INVALID_PARAMETER, "dblk: Too few arguments."},
      {"dblk a 1 2 3", SHELL_INVALID_PARAMETER, "dblk: Too many arguments."},
      {"dblk nomap 0 0", SHELL_INVALID_PARAMETER, "dblk: Invalid argument - '0'"},
      {"dblk nomap", SHELL_INVALID_PARAMETER, "dblk: Invalid argument - 'nomap'"},
      {"dblk fs0 0 1", SHELL_INVALID_PARAMETER, "dblk: Mapped device 'fs0' does not have protocol BlockIo"},
  };
  // The command line is added to each failure message, since all cases share the same two checks.
  for (const Case& c : cases) {
    Ran r = Run(Wide(c.line));
    EXPECT_EQ(r.status, c.status) << c.line;
    EXPECT_TRUE(Has(r.output, c.shows)) << c.line << "\n" << r.output;
  }
}

TEST_F(Debug1MemoryTest, DmemShowsTheSystemTableAndItsTablePointers) {
  // Only the addresses of these arrays matter: dmem has to print them, and their contents are not
  // checked.
  static UINT8 acpi20[8], smbios[8], smbios3[8];
  const EFI_GUID kAcpi20 = {0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
  const EFI_GUID kSmbios = {0xeb9d2d31, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
  const EFI_GUID kSmbios3 = {0xf2fd1544, 0x9794, 0x4a2c, {0x99, 0x2e, 0xe5, 0xbb, 0xcf, 0x20, 0xe3, 0x94}};
  EFI_BOOT_SERVICES* bs = emu::BootServices();
  ASSERT_EQ(bs->InstallConfigurationTable(&kAcpi20, acpi20), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallConfigurationTable(&kSmbios, smbios), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallConfigurationTable(&kSmbios3, smbios3), EFI_SUCCESS);  // the later one is shown
  // With no arguments dmem dumps 0x200 bytes from the system table and then lists the table
  // pointers.
  Ran r = Run(u"dmem");
  EXPECT_EQ(r.status, SHELL_SUCCESS);
  EFI_SYSTEM_TABLE* st = emu::SystemTable();
  const uint64_t at = reinterpret_cast<uint64_t>(st);
  EXPECT_TRUE(Has(r.output, "Memory Address " + Hex16(at) + " 200 Bytes")) << r.output;
  // The table starts with its signature, which reads as IBI SYST in the text column; the star
  // opens that column.
  EXPECT_TRUE(Has(r.output, "*IBI SYST")) << r.output;
  EXPECT_TRUE(Has(r.output, "Valid EFI Header at Address " + Hex16(at))) << r.output;
  EXPECT_TRUE(Has(r.output, "Boot Services    " + Hex16(reinterpret_cast<uint64_t>(st->BootServices))));
  EXPECT_TRUE(Has(r.output, "ACPI 2.0 Table   " + Hex16(reinterpret_cast<uint64_t>(acpi20))));
  EXPECT_TRUE(Has(r.output, "SMBIOS Table     " + Hex16(reinterpret_cast<uint64_t>(smbios3)))) << r.output;
  // No MPS table was installed, so its pointer is shown as zero.
  EXPECT_TRUE(Has(r.output, "MPS Table        0000000000000000"));
  // Installing a null pointer removes the entry, so the system table no longer refers to these
  // arrays after the test.
  bs->InstallConfigurationTable(&kAcpi20, nullptr);
  bs->InstallConfigurationTable(&kSmbios, nullptr);
  bs->InstallConfigurationTable(&kSmbios3, nullptr);
}

TEST_F(Debug1MemoryTest, MmWritesMemoryThatDmemAndMmThenShow) {
  // Writes 0xBEEF low byte first: EF lands at offset 8 and BE at offset 9.
  EXPECT_EQ(Run(Wide("mm " + At(8) + " BEEF -w 2")).status, SHELL_SUCCESS);
  EXPECT_EQ(block_[8], 0xEF);
  EXPECT_EQ(block_[9], 0xBE);
  // The length is hexadecimal, so 1f asks for 31 bytes. The last one is at offset 0x1E and holds
  // 0x2E, which leaves the second line one byte short.
  Ran dump = Run(Wide("dmem " + At() + " 1f"));
  EXPECT_TRUE(Has(dump.output, "Memory Address " + Hex16(reinterpret_cast<uint64_t>(block_)) + " 1F Bytes"))
      << dump.output;
  EXPECT_TRUE(Has(dump.output, "10 11 12 13 14 15 16 17-EF BE 1A 1B 1C 1D 1E 1F")) << dump.output;
  EXPECT_TRUE(Has(dump.output, "20 21 22 23 24 25 26 27-28 29 2A 2B 2C 2D 2E ")) << dump.output;  // 0x1F bytes
  Ran read = Run(Wide("mm " + At(8) + " -w 4 -n"));
  // The four bytes from offset 8 are EF BE 1A 1B, read as one little-endian value.
  EXPECT_TRUE(Has(read.output, "MEM  0x" + Shown(8) + " : 0x1B1ABEEF"))
      << read.output;
}

TEST_F(Debug1MemoryTest, UnmappedAddressesAreCaughtNotACrash) {
  emu::ExpectRule("unmapped memory access");
  Ran mem = Run(u"mm 10 -w 4 -n");
  // The command still succeeds; the failed access shows only as a value with all bits set.
  EXPECT_EQ(mem.status, SHELL_SUCCESS);
  EXPECT_TRUE(Has(mem.output, ": 0xFFFFFFFF")) << mem.output;
  // CPU I/O 2 refuses what is not memory; the processor access after it is caught the same way.
  EXPECT_TRUE(Has(Run(u"mm 20 -mmio -n").output, ": 0xFF"));
  EXPECT_TRUE(Has(Run(u"dmem 30 4").output, "FF FF FF FF"));
}

TEST_F(Debug1MemoryTest, PortsThroughCpuIo2ThenTheProcessor) {
  std::vector<std::pair<UINT32, UINT32>> writes;
  // The read handler answers 0x5A to one-byte reads and 0x1234 to other widths, so the printed
  // value also shows which width reached the port.
  emu::CpuModel::Current().AttachPort(0x80, {[](UINT16, UINT32 w) { return w == 1 ? 0x5Au : 0x1234u; },
                                             [&](UINT16, UINT32 w, UINT32 v) { writes.push_back({w, v}); }});
  EXPECT_TRUE(Has(Run(u"mm 80 -io -n").output, "IO  0x0000000000000080 : 0x5A"));
  emu::FailCpuIo2(EFI_DEVICE_ERROR);  // every call: the direct port access serves
  EXPECT_TRUE(Has(Run(u"mm 80 -io -w 2 -n").output, ": 0x1234"));
  EXPECT_EQ(Run(u"mm 80 7 -io").status, SHELL_SUCCESS);
  // Ends the forced failure, so the refusal in the next step comes from CPU I/O 2 itself.
  emu::FailCpuIo2(EFI_SUCCESS, 0);
  // No 8-byte port instruction: CPU I/O 2 refuses the width and the direct read gives 0.
  EXPECT_TRUE(Has(Run(u"mm 80 -io -w 8 -n").output, ": 0x0000000000000000"));
  // Exactly one write of width 1 and value 7: the failed CPU I/O 2 call must not reach the port as
  // well.
  EXPECT_EQ(writes, (std::vector<std::pair<UINT32, UINT32>>{{1, 7}}));
  // The write handler refers to the local vector, so it has to be detached before this function
  // returns.
  emu::CpuModel::Current().DetachPort(0x80);
}

TEST_F(Debug1MemoryTest, InteractiveLoopWritesKeepsRepeatsAndStops) {
  // The keys play four answers: 22 is stored at offset 0, an empty Enter keeps offset 1, 123 does
  // not fit in a byte and makes mm ask again at offset 2, and q ends the loop.
  for (char c : std::string("22\r\r123\rq\r")) emu::ConsoleKeyboard().Push(emu::MakeKey(0, c == '\r' ? u'\r' : c));
  Ran r = Run(Wide("mm " + At()));
  EXPECT_EQ(r.status, SHELL_SUCCESS);
  EXPECT_EQ(block_[0], 0x22);
  EXPECT_EQ(block_[1], 0x11);
  EXPECT_EQ(block_[2], 0x12);
  EXPECT_TRUE(Has(r.output, "mm: Input had incorrect format")) << r.output;
  // The prompt for offset 2 must appear twice, once before the bad input and once after it, still
  // with the old value 0x12.
  const std::string third = Shown(2) + " : 0x12 > ";
  const size_t first = r.output.find(third);
  ASSERT_NE(first, std::string::npos) << r.output;
  EXPECT_NE(r.output.find(third, first + 1), std::string::npos) << "the same address is asked again\n" << r.output;
  // After q the loop must not move on to offset 3.
  EXPECT_FALSE(Has(r.output, Shown(3) + " : ")) << r.output;
}

// Reads a number with thousands separators: 8,192 gives 8192. Base 0 takes a leading 0 as octal,
// so the text must not be zero-padded, and text without digits makes stoull throw.
uint64_t Number(const std::string& text) {
  std::string digits;
  for (char c : text)
    if (c != ',') digits += c;
  return std::stoull(digits, nullptr, 0);
}

TEST_F(Debug1MemoryTest, MemmapTotalsEqualItsLines) {
  // One page more than needed, because the vector need not start on a page boundary. A start of
  // 0x1234 rounds up to 0x2000; the two pages end at 0x4000, inside a buffer that ends at 0x4234.
  std::vector<UINT8> device(3 * EFI_PAGE_SIZE);
  const UINT64 mmio = (reinterpret_cast<UINT64>(device.data()) + EFI_PAGE_SIZE - 1) & ~UINT64(EFI_PAGE_SIZE - 1);
  emu::AddMemoryRegion(mmio, 2 * EFI_PAGE_SIZE, EfiMemoryMappedIO);
  VOID* oem = nullptr;
  // A type outside the standard range has no name, so memmap lists it under its number, 80000000.
  ASSERT_EQ(emu::BootServices()->AllocatePages(AllocateAnyPages, EFI_MEMORY_TYPE(0x80000000u), 3,
                                               reinterpret_cast<EFI_PHYSICAL_ADDRESS*>(&oem)),
            EFI_SUCCESS);
  Ran r = Run(u"memmap");
  EXPECT_EQ(r.status, SHELL_SUCCESS);
  // Says for each type name whether its pages belong in Total Memory. Reserved, unusable and both
  // MMIO types do not.
  const std::map<std::string, bool> counted = {
      {"Reserved", false},  {"LoaderCode", true}, {"LoaderData", true}, {"BS_Code", true},    {"BS_Data", true},
      {"RT_Code", true},    {"RT_Data", true},    {"Available", true},  {"Unusable", false},  {"ACPI_Recl", true},
      {"ACPI_NVS", true},   {"MMIO", false},      {"MMIO_Port", false}, {"PalCode", true},    {"Persistent", true},
      {"80000000", true}};
  // Groups: type, first address, last address, page count, attributes. Headings and summary lines
  // do not match and are skipped.
  std::regex line("^(\\S+) +([0-9A-F]{16})-([0-9A-F]{16}) ([0-9A-F]{16}) ([0-9A-F]{16})$");
  std::istringstream in(r.output);
  std::string text;
  uint64_t total = 0, mmioPages = 0, lines = 0;
  while (std::getline(in, text)) {
    std::smatch m;
    if (!std::regex_match(text, m, line)) continue;
    ++lines;
    // A type name that is not in the table stops the test here, before the lookup with at() below
    // could throw.
    ASSERT_TRUE(counted.count(m[1])) << text;
    const uint64_t start = std::stoull(m[2], nullptr, 16), end = std::stoull(m[3], nullptr, 16);
    const uint64_t pages = std::stoull(m[4], nullptr, 16);
    // The end address is inclusive: two pages from 0x1000 end at 0x2FFF.
    EXPECT_EQ(end, start + pages * EFI_PAGE_SIZE - 1) << text;
    if (counted.at(m[1])) total += pages;
    if (m[1] == "MMIO") mmioPages += pages;
  }
  // Keeps the test from passing on totals of zero if the line format changes and the expression
  // stops matching.
  EXPECT_GT(lines, 3u);
  EXPECT_EQ(mmioPages, 2u) << r.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.output, m, std::regex("Total Memory: +([0-9,]+) MB \\(([0-9,]+) Bytes\\)")));
  EXPECT_EQ(Number(m[2]), total * EFI_PAGE_SIZE);
  // Megabytes are rounded down, which the shift does as well.
  EXPECT_EQ(Number(m[1]), (total * EFI_PAGE_SIZE) >> 20);
  // Two pages of 4096 bytes make 8,192, and the three pages of the numbered type make 12,288.
  EXPECT_TRUE(std::regex_search(r.output, std::regex("  MMIO      : +2 Pages \\(8,192 Bytes\\)"))) << r.output;
  EXPECT_TRUE(std::regex_search(r.output, std::regex("  80000000  : +3 Pages \\(12,288 Bytes\\)"))) << r.output;
  EXPECT_FALSE(Has(r.output, "Unusable  :"));

  // The standard format on its own: its summary against its own lines.
  Ran sfo = Run(u"memmap -sfo");
  EXPECT_TRUE(Has(sfo.output, "ShellCommand,\"memmap\"")) << sfo.output;
  // This format uses longer type names than the plain listing, so it needs a table of its own with
  // the same split.
  const std::map<std::string, bool> standard = {
      {"Reserved", false},        {"LoaderCode", true},        {"LoaderData", true},       {"BootServiceCode", true},
      {"BootServiceData", true},  {"RuntimeCode", true},       {"RuntimeData", true},      {"Available", true},
      {"UnusableMemory", false},  {"ACPIReclaimMemory", true}, {"ACPIMemoryNVS", true},    {"MemoryMappedIO", false},
      {"MemoryMappedIOPortSpace", false}, {"PalCode", true},   {"Persistent", true}};
  // The type must consist of letters, so a row named by a number would be skipped. Group 4 is the
  // page count.
  const std::regex item("^MemoryMap,\"([A-Za-z]+)\",\"([0-9A-F]+)\",\"([0-9A-F]+)\",\"([0-9A-F]+)\",\"[0-9A-F]+\"$");
  std::istringstream sin(sfo.output);
  uint64_t sfoTotal = 0, sfoMmio = 0;
  while (std::getline(sin, text)) {
    std::smatch row;
    if (!std::regex_match(text, row, item)) continue;
    ASSERT_TRUE(standard.count(row[1])) << text;
    const uint64_t pages = std::stoull(row[4], nullptr, 16);
    if (standard.at(row[1])) sfoTotal += pages;
    if (row[1] == "MemoryMappedIO") sfoMmio += pages;
  }
  EXPECT_EQ(sfoMmio, 2u) << sfo.output;
  std::smatch s;
  // A repeated group keeps only its last match, so the outer group takes all 16 quoted numbers at
  // once and the loop below splits them.
  ASSERT_TRUE(std::regex_search(sfo.output, s, std::regex("MemoryMapSummary((,\"[0-9]+\"){16})")));
  std::vector<uint64_t> sums;
  std::string rest = s[1];
  const std::regex digits("[0-9]+");
  for (std::sregex_iterator it(rest.begin(), rest.end(), digits), e; it != e; ++it)
    sums.push_back(std::stoull(it->str()));
  ASSERT_EQ(sums.size(), 16u);
  // The OEM type has no line of its own here but counts in the total.
  EXPECT_EQ(sums[0], (sfoTotal + 3) * EFI_PAGE_SIZE);
  EXPECT_EQ(sums[9], 2 * EFI_PAGE_SIZE);  // MMIO
  emu::BootServices()->FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(oem), 3);
  // The region lies inside the local vector, so it must leave the memory map before that storage
  // is released.
  emu::RemoveMemoryRegion(mmio);
}

class Debug1DiskTest : public Debug1Test {
 protected:
  void SetUp() override {
    Debug1Test::SetUp();
    if (HasFatalFailure()) return;
    // The name is built next to the root directory, not inside it, so TearDown has to delete the
    // file itself.
    image_ = root_.string() + "-disk.img";
    std::ofstream out(image_, std::ios::binary);
    // Forty blocks of 512 bytes. Byte i of block b is (b * 7 + i) & 0xFF, so block 1 starts with
    // 07 08 and a read from the wrong block shows at once.
    for (int b = 0; b < 40; ++b)
      for (int i = 0; i < 512; ++i) out.put(char((b * 7 + i) & 0xFF));
    // Closed before the disk is added, so that all 40 blocks are in the file by then.
    out.close();
    emu::DiskOptions options;
    // Set explicitly, because the test below checks that this 0 is still there after dblk has read
    // the disk.
    options.ioAlign = 0;
    disk_ = emu::AddDisk(image_, options);
    ASSERT_NE(disk_, nullptr);
    // Refreshes the shell's mappings, so the disk added after start can be reached as blk0.
    Run(u"map -r");
  }
  void TearDown() override {
    Debug1Test::TearDown();
    // Deleted after the base TearDown, so the file is there for as long as the fixture is still
    // being taken down.
    std::filesystem::remove(image_);
  }
  std::string image_;
  EFI_HANDLE disk_ = nullptr;
};

TEST_F(Debug1DiskTest, BlocksAsHexClampedToSixteenAndTheMediaLeftAlone) {
  // Both numbers are hexadecimal: start at block 1 and ask for 32 blocks. The count is cut to 16,
  // which gives 16 * 512 = 0x2000 bytes.
  Ran r = Run(u"dblk blk0 1 20");
  ASSERT_EQ(r.status, SHELL_SUCCESS) << r.output;
  EXPECT_TRUE(Has(r.output, "LBA 0000000000000001 Size 00002000 bytes BlkIo ")) << r.output;
  // Lines as xxd groups them, from block 1 (offsets from 0).
  std::ostringstream expected;
  // The dump has 512 lines, and the step of 257 samples two of them, at offsets 0 and 0x1010. The
  // second comes from disk byte 4624, which is block 9, byte 16, so it starts with 9 * 7 + 16 =
  // 0x4F.
  for (int line = 0; line < 0x2000 / 16; line += 0x101) {
    char b[80];
    int n = std::snprintf(b, sizeof(b), "%08X: ", line * 16);
    for (int i = 0; i < 16; ++i) {
      const int at = 512 + line * 16 + i;
      // A dash follows the eighth byte and a space the others. The finished line takes 58
      // characters and fits the buffer.
      n += std::snprintf(b + n, sizeof(b) - n, "%02X%c", ((at / 512) * 7 + at % 512) & 0xFF, i == 7 ? '-' : ' ');
    }
    EXPECT_TRUE(Has(r.output, b)) << b;
  }
  EXPECT_TRUE(Has(r.output, "00001FF0: ")) << "16 blocks";
  EXPECT_FALSE(Has(r.output, "00002000: "));
  EFI_BLOCK_IO_PROTOCOL* io = nullptr;
  ASSERT_EQ(emu::BootServices()->HandleProtocol(disk_, &EFI_BLOCK_IO_PROTOCOL_GUID, reinterpret_cast<VOID**>(&io)),
            EFI_SUCCESS);
  EXPECT_EQ(io->Media->IoAlign, 0u) << "the driver's media record was changed";
  // Hexadecimal 28 is block 40, the first one past the end, as the last block is 39.
  Ran past = Run(u"dblk blk0 28");
  EXPECT_EQ(past.status, SHELL_DEVICE_ERROR);
  EXPECT_TRUE(Has(past.output, "dblk: Read file error - 'BlockIo'")) << past.output;
}

}  // namespace
}  // namespace debug1test
