// A person's runs of vm with MemDiskDriver: at the Shell a disk made from a FAT image in the
// form is mapped and dumped, equal to the file byte for byte; started from a firmware volume,
// the reserved disks made in the form are in the NFIT vm dumps after ready-to-boot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "emu/vm/TestMachine.h"
#include "tools/fv/FvBuilder.h"
#include "uefi/Pi/FirmwareFile.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kFormSet = "2A46715F-3581-4A55-8E73-2B769AAA30C5";
constexpr EFI_GUID kDriverFile = {0x28a03ff4, 0x12b3, 0x4305, {0xa4, 0x17, 0xbb, 0x1a, 0x4f, 0x94, 0x08, 0x1e}};

std::vector<uint8_t> ReadHostFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
void WriteHostFile(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}
bool Have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }
int Sh(const std::string& command) { return std::system(command.c_str()); }

struct Scratch {
  fs::path dir = fs::temp_directory_path() /
                 ("ramdisk-vm-" + std::to_string(getpid()) + "-" +
                  testing::UnitTest::GetInstance()->current_test_info()->name());
  Scratch() { fs::create_directories(dir); }
  ~Scratch() { fs::remove_all(dir); }
};

// The bytes dblk showed, block after block, from its "OOOOOOOO: xx xx ...-xx ..." lines.
std::vector<uint8_t> Dumped(const std::string& log) {
  std::vector<uint8_t> out;
  static const std::regex line(R"(([0-9A-F]{8}): ((?:[0-9A-F]{2}[ -]){15}[0-9A-F]{2}))");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    const std::string bytes = (*it)[2];
    for (size_t at = 0; at + 1 < bytes.size(); at += 3) out.push_back(uint8_t(std::stoul(bytes.substr(at, 2), nullptr, 16)));
  }
  return out;
}

// The Shell starts the form's program from a second volume; "Create from file" picks the FAT
// image on the first. map -r then names the disk, and dblk's blocks are the file's bytes.
TEST(RamDiskAtTheShell, DiskFromAFatImageIsMappedAndDumpedAsTheFile) {
  if (!Have("mkfs.fat") || !Have("mcopy")) GTEST_SKIP() << "dosfstools/mtools missing (tools/deps)";
  Scratch s;
  const fs::path images = s.dir / "images", tools = s.dir / "tools";
  fs::create_directories(images);
  fs::create_directories(tools);
  std::vector<uint8_t> data(5000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 31 + 7);
  WriteHostFile(s.dir / "data.bin", data);
  const std::string img = (images / "disk.img").string();
  ASSERT_EQ(Sh("mkfs.fat -C " + img + " 64 >/dev/null && mcopy -i " + img + " " + (s.dir / "data.bin").string() +
               " ::DATA.BIN"), 0);
  const std::vector<uint8_t> file = ReadHostFile(img);
  ASSERT_EQ(file.size(), 64u * 1024);
  fs::copy_file(fs::path(FW_IMAGE_DIR) / "FormsSend.so", tools / "FormsSend.efi");

  emu::VmOptions o;
  o.fsDirs = {images.string(), tools.string()};
  o.drivers = {"MemDiskDriver", "FormPresenter"};
  o.keysGiven = true;
  // Into the form; "Create from file", the first volume, the image after "***NEW FILE***" and
  // "***NEW FOLDER***"; two Escs back at the Shell ("Create from file" showed the main form over itself).
  o.keys = std::string("{esc}{wait 100}fs1:FormsSend.efi ") + kFormSet + "\n{wait 200}" +
           "{down}{down}{enter}{wait 100}{enter}{wait 100}{down}{down}{enter}{wait 300}{esc}{wait 300}{esc}{wait 300}"
           "map -r\n{wait 100}";
  // dblk takes hex: 16 blocks at 0, 10, ... 70.
  for (int lba = 0; lba < 8; ++lba) o.keys += "dblk blk0 " + std::to_string(lba) + "0 10\n{wait 100}";
  const emu::TestRun r = emu::RunTestMachine(o, FW_IMAGE_DIR);
  EXPECT_EQ(r.exitCode, 0) << r.message;
  // map -r: the disk's mapping, its path the virtual disk's node over the file's 64 KiB.
  const size_t map = r.log.find("Shell> map -r");
  ASSERT_NE(map, std::string::npos) << r.log;
  const std::string shell = r.log.substr(map);
  std::smatch m;
  static const std::regex mapped(R"(BLK0: Alias\(s\):\s*\n\s*VirtualDisk\(0x([0-9A-F]+),0x([0-9A-F]+),0\))");
  ASSERT_TRUE(std::regex_search(shell, m, mapped)) << shell.substr(0, 2000);
  EXPECT_EQ(std::stoull(m[2].str(), nullptr, 16) - std::stoull(m[1].str(), nullptr, 16) + 1, file.size());
  const std::vector<uint8_t> dumped = Dumped(shell);
  ASSERT_EQ(dumped.size(), file.size()) << shell.substr(0, 4000);
  EXPECT_EQ(dumped[510], 0x55);
  EXPECT_EQ(dumped[511], 0xAA);
  size_t firstDifference = 0;
  while (firstDifference < file.size() && dumped[firstDifference] == file[firstDifference]) ++firstDifference;
  EXPECT_EQ(firstDifference, file.size()) << "the disk differs from the file at byte " << firstDifference;
}

// The driver's volume as fvtool's library builds it: the image, a decoy raw section, the SSDT.
void WriteDriverVolume(const fs::path& out) {
  fv::SectionSpec pe;
  pe.kind = fv::SectionKind::Pe32;
  pe.image.bytes = ReadHostFile(fs::path(FW_IMAGE_DIR) / "MemDiskDriver.so");
  fv::SectionSpec decoy;
  decoy.kind = fv::SectionKind::Raw;
  decoy.data.assign(64, 0);
  std::memcpy(decoy.data.data(), "SSDT", 4);
  fv::SectionSpec ssdt;
  ssdt.kind = fv::SectionKind::Raw;
  ssdt.data = ReadHostFile(RAMDISK_SSDT);
  ASSERT_FALSE(ssdt.data.empty()) << "no SSDT built (iasl missing? run tools/deps)";
  fv::FileSpec file;
  file.name = kDriverFile;
  file.type = EFI_FV_FILETYPE_DRIVER;
  file.sections = {pe, decoy, ssdt};
  fv::VolumeSpec spec;
  spec.files = {file};
  std::vector<uint8_t> bytes;
  std::vector<fv::PlacedFile> placed;
  std::string error;
  ASSERT_TRUE(fv::BuildVolume(spec, &bytes, &placed, &error)) << error;
  WriteHostFile(out, bytes);
}

// vm --fv ramdisk.fv --driver FormPresenter --ready-to-boot --acpi-dump DIR: two reserved disks
// and a boot-services one made by keys; iasl reads the NFIT of the two and the SSDT.
TEST(RamDiskFromAVolume, ReservedDisksMadeInTheFormAreInTheDumpedNfit) {
  if (!Have("iasl")) GTEST_SKIP() << "iasl missing (tools/deps)";
  Scratch s;
  WriteDriverVolume(s.dir / "ramdisk.fv");
  for (bool ready : {false, true}) {
    SCOPED_TRACE(ready ? "ready-to-boot signalled" : "no ready-to-boot");
    const fs::path dump = s.dir / (ready ? "acpi" : "acpi-none");
    emu::VmOptions o;
    o.fvFiles = {(s.dir / "ramdisk.fv").string()};
    o.drivers = {"FormPresenter"};
    o.image = "FormsSend";
    o.args = kFormSet;
    o.readyToBoot = ready;
    o.acpiDumpDir = dump.string();
    o.keysGiven = true;
    // Memory type Reserved, "Create raw", "Create & Exit" (4 KiB); again (the raw form keeps
    // its highlight on "Create & Exit"); then with the type back at boot-services data.
    o.keys = "{enter}{wait 100}{down}{enter}{wait 100}{down}{enter}{wait 100}{down}{enter}{wait 200}"
             "{up}{enter}{wait 100}{down}{enter}{wait 100}{down}{enter}{wait 100}{enter}{wait 200}"
             "{enter}{wait 100}{enter}{wait 200}";
    const emu::TestRun r = emu::RunTestMachine(o, FW_IMAGE_DIR);
    EXPECT_EQ(r.exitCode, 0) << r.message;
    EXPECT_EQ(std::regex_search(r.screenText, std::regex("RAM Disk 2:")), true) << r.screenText;
    if (!ready) {
      EXPECT_FALSE(fs::exists(dump / "nfit.dat"));
      EXPECT_FALSE(fs::exists(dump / "ssdt.dat"));
      continue;
    }
    ASSERT_EQ(Sh("cd " + dump.string() + " && iasl -d nfit.dat ssdt.dat >/dev/null 2>&1"), 0);
    const std::vector<uint8_t> dsl = ReadHostFile(dump / "nfit.dsl");
    const std::string nfit(dsl.begin(), dsl.end());
    EXPECT_NE(nfit.find("Table Length : 00000098"), std::string::npos) << nfit;
    const std::regex range("Address Range Length : 0000000000001000");
    EXPECT_EQ(std::distance(std::sregex_iterator(nfit.begin(), nfit.end(), range), std::sregex_iterator()), 2) << nfit;
    EXPECT_NE(nfit.find("77AB535A-45FC-624B-5560-F7B281D1F96E"), std::string::npos) << nfit;
    const std::vector<uint8_t> ssdt = ReadHostFile(dump / "ssdt.dsl");
    EXPECT_NE(std::string(ssdt.begin(), ssdt.end()).find("ACPI0012"), std::string::npos);
    EXPECT_FALSE(fs::exists(dump / "ssdt2.dat"));
  }
}

}  // namespace
