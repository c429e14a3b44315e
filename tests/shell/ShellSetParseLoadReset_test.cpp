// set, parse, load and reset end to end: keys at the prompt, the screen and the machine read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "emu/core/Machine.h"
#include "emu/runtime/internal/Runtime.h"
#include "emu/vm/TestMachine.h"
#include "uefi/Protocol/LoadedImage.h"

namespace {

namespace fs = std::filesystem;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
// The search resumes one character past each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Each test owns a directory tree: "vol" is what the shell sees as fs0:, while vars.bin lies
// beside it, out of the shell's view. Every Run boots a fresh machine over the same two, so files
// and non-volatile variables carry from one Run to the next within a test.
class ShellSetParseLoadResetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("shell-spl-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A tree left by an earlier process with the same pid would otherwise leak old files and
    // variables into this test.
    fs::remove_all(root_);
    fs::create_directories(root_ / "vol" / "sub");
    Write("vol/a.txt", "hello\n");
    Write("vol/sub/c.txt", "c");
  }
  void TearDown() override {
    // The policy outlives a single Run, so it is cleared here, where it is reached even when an
    // ASSERT has ended the test early.
    emu::SetImagePolicy(nullptr);
    fs::remove_all(root_);
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before a
  // following Run. Binary mode keeps "\r\n" as written; the parent directory must already exist.
  void Write(const std::string& name, const std::string& text) { std::ofstream(root_ / name, std::ios::binary) << text; }
  // One built image can be copied under several names, which lets the log tell the copies apart.
  void CopyImage(const std::string& image, const std::string& as) {
    fs::copy_file(fs::path(FW_IMAGE_DIR) / (image + ".so"), root_ / "vol" / as, fs::copy_options::overwrite_existing);
  }

  emu::TestRun Run(const std::string& keys) {
    emu::VmOptions o;
    o.image = "Shell";
    o.args = "Shell.efi -nostartup";  // no countdown to take the first key typed
    o.fsDirs = {(root_ / "vol").string()};
    o.varsFile = (root_ / "vars.bin").string();
    o.keysGiven = true;
    // Going to fs0: first makes the relative names in the tests resolve on the volume.
    o.keys = "fs0:\n" + keys;
    o.mode = 1;
    return emu::RunTestMachine(o, FW_IMAGE_DIR);
  }
  // The global variables the next run starts with.
  void StoreGlobal(const std::u16string& name, uint64_t value) {
    // Read, change and write back, so the other variables survive. The store has to load, which is
    // why a Run comes before the first call. A failed ASSERT leaves only this helper, not the test
    // that called it.
    emu::runtime::StoreFile store;
    std::string error;
    ASSERT_EQ(emu::runtime::ReadStoreFile(VarsFile(), &store, &error), emu::runtime::StoreRead::Loaded) << error;
    emu::runtime::StoredVariable v;
    v.name = name;
    v.guid = EFI_GLOBAL_VARIABLE;
    v.attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
    v.data.resize(8);
    std::memcpy(v.data.data(), &value, 8);
    // The old entry goes before the new one is added; otherwise the store would hold the name
    // twice and ReadGlobal would return the earlier value.
    std::erase_if(store.variables, [&](const emu::runtime::StoredVariable& old) { return old.name == name; });
    store.variables.push_back(v);
    ASSERT_TRUE(emu::runtime::WriteStoreFile(VarsFile(), store, &error)) << error;
  }
  // The value of a global variable after the last run; -1 when it is absent.
  int64_t ReadGlobal(const std::u16string& name) {
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
    emu::runtime::StoreFile store;
    std::string error;
    EXPECT_EQ(emu::runtime::ReadStoreFile(VarsFile(), &store, &error), emu::runtime::StoreRead::Loaded) << error;
    for (const auto& v : store.variables)
      if (v.name == name && std::memcmp(&v.guid, &EFI_GLOBAL_VARIABLE, sizeof(EFI_GUID)) == 0 && v.data.size() == 8) {
        int64_t x = 0;
        std::memcpy(&x, v.data.data(), 8);
        return x;
      }
    return -1;
  }
  std::string VarsFile() const { return (root_ / "vars.bin").string(); }
  fs::path root_;
};

// ---- set ----

TEST_F(ShellSetParseLoadResetTest, SetDefinesListsAndDeletes) {
  // The order of the lines matters: "color" is listed while it exists, deleted, then asked for
  // again, so the same command gives both its value and the "not defined" message.
  emu::TestRun r = Run(
      "set color blue\nset -v vol1 yes\nset\nset color\nset nothere\n"
      "set -d color\nset color\nset -d\nset -d vol1 more\nset a b c\nset -x\n");
  const std::string& s = r.log;
  // The listing: each name right-aligned in 8 columns, in the store's order.
  EXPECT_TRUE(Has(s, "   color = blue\n")) << s;
  EXPECT_TRUE(Has(s, "    vol1 = yes\n")) << s;
  EXPECT_TRUE(Has(s, "set: Environment Variable 'nothere' not defined.")) << s;
  EXPECT_TRUE(Has(s, "set: Environment Variable 'color' not defined.")) << s;  // after -d
  EXPECT_TRUE(Has(s, "set: Missing argument for flag - '-d'")) << s;
  // One from "set -d vol1 more", one from "set a b c".
  EXPECT_EQ(Count(s, "set: Too many arguments."), 2u) << s;
  EXPECT_TRUE(Has(s, "set: Unknown flag - '-x'")) << s;
}

TEST_F(ShellSetParseLoadResetTest, SetVolatileOnlyLivesForOneBoot) {
  // Two boots over one vars.bin: "keep" returns from the file, while "gone", set with -v, was
  // never to be stored there.
  Run("set keep stays\nset -v gone away\n");
  emu::TestRun r = Run("set keep\nset gone\n");
  EXPECT_TRUE(Has(r.log, "    keep = stays")) << r.log;
  EXPECT_TRUE(Has(r.log, "set: Environment Variable 'gone' not defined.")) << r.log;
}

TEST_F(ShellSetParseLoadResetTest, SetRefusedLeavesLastErrorAlone) {
  // A read-only shell variable refuses the write; set is registered as a command that does not
  // affect "lasterror", so the value from start-up stays.
  emu::TestRun r = Run("set cwd x\nset rc %lasterror%\nset rc\n");
  EXPECT_TRUE(Has(r.log, "set: Unable to set cwd")) << r.log;
  EXPECT_TRUE(Has(r.log, "      rc = 0x0\n")) << r.log;
}

// ---- parse ----

class ShellParseTest : public ShellSetParseLoadResetTest {
 protected:
  // Two blocks of the shell's own ls -sfo output, as a file on the volume.
  void WriteListing() {
    // The input for parse is harvested from a real boot's log, so these tests follow the format ls
    // prints instead of a hand-written copy of it.
    emu::TestRun r = Run("ls -sfo\nls -sfo sub\n");
    std::string sfo;
    // Starting at the first record skips the start-up text and the first echoed command. Later
    // prompts and echoes are dropped by the prefix test in the loop.
    for (size_t at = r.log.find("ShellCommand,"); at != std::string::npos;) {
      size_t end = r.log.find('\n', at);
      std::string line = r.log.substr(at, end - at);
      if (line.rfind("ShellCommand,", 0) == 0 || line.rfind("VolumeInfo,", 0) == 0 || line.rfind("FileInfo,", 0) == 0)
        sfo += line + "\r\n";
      // A last line without a newline has end at npos; adding 1 to that would wrap to 0 and scan
      // the log again forever.
      at = end == std::string::npos ? end : end + 1;
    }
    // Both blocks must be present, since "parse -s 2" needs a second one to select.
    ASSERT_EQ(Count(sfo, "ShellCommand,\"ls\""), 2u) << r.log;
    Write("vol/list.sfo", sfo);
  }
};

TEST_F(ShellParseTest, ReadsBackLsStandardFormat) {
  WriteListing();
  emu::TestRun r = Run(
      "parse list.sfo VolumeInfo 3\n"
      "parse list.sfo FileInfo 2\n"
      "parse -s 2 list.sfo FileInfo 2\n"
      "parse -i 2 list.sfo FileInfo 5\n"
      "parse list.sfo VolumeInfo 1\n"
      "parse list.sfo File 4\n"
      "set after parse\nset after\n");
  const std::string& s = r.log;
  // Without -s the first block is read. The echoed command is part of the expected text, so the
  // value must be the very next line.
  EXPECT_TRUE(Has(s, "parse list.sfo VolumeInfo 3\n67108864\n")) << s;
  EXPECT_TRUE(Has(s, "FS0:\\a.txt\n")) << s;
  EXPECT_TRUE(Has(s, "FS0:\\sub\n")) << s;
  // Cut from the echo of this command to the echo of the next, so that names printed by the other
  // commands can't satisfy or spoil the checks.
  std::string second = s.substr(s.find("parse -s 2"));
  EXPECT_TRUE(Has(second.substr(0, second.find("parse -i")), "FS0:\\sub\\c.txt\n")) << s;
  EXPECT_FALSE(Has(second.substr(0, second.find("parse -i")), "FS0:\\a.txt")) << s;
  // -i 2: the second FileInfo record only (the root's entries come in directory order).
  std::string one = s.substr(s.find("parse -i 2"));
  one = one.substr(0, one.find("parse list.sfo VolumeInfo 1"));
  // One newline ends the echoed command and one ends the single value; a second record would make
  // three. Counting avoids depending on which entry came second.
  EXPECT_EQ(Count(one, "\n"), 2u) << one;
  // Columns count from 1, and column 1 is the record's own kind name, so the first value is column
  // 2.
  EXPECT_TRUE(Has(s, "VolumeInfo 1\nVolumeInfo\n")) << s;
  // A prefix selects every kind it begins: File matches the FileInfo records.
  EXPECT_TRUE(Has(s, "parse list.sfo File 4\n4096\n0\n")) << s;
  // A file argument never reads the keyboard: the next typed line still runs.
  EXPECT_TRUE(Has(s, "   after = parse")) << s;
}

TEST_F(ShellParseTest, FieldsUnescapeAndMissingColumnsAreCounted) {
  // The first Rec holds the escapes: ^" gives a quote, ^^ gives one caret, and ^x is no escape, so
  // both characters stay. The last Rec stands behind an empty line.
  Write("vol/esc.sfo",
        "ShellCommand,\"t\"\r\nRec,\"a^\"b\",\"c^^d\",\"e^xf\",\"g\",\"h\"\r\nRec,\"1\",\"2\",\"3\",\"4\",\"5\"\r\n"
        "Other,\"no\"\r\n\r\nRec,\"after the empty line\"\r\n");
  emu::TestRun r = Run(
      "parse esc.sfo Rec 2\nparse esc.sfo Rec 3\nparse esc.sfo Rec 4\n"
      "parse esc.sfo Rec 20\nset rc %lasterror%\nset rc\nparse esc.sfo Rec 0\nset rc0 %lasterror%\nset rc0\n");
  const std::string& s = r.log;
  // The newline on each side makes the value a whole line, so the raw text a^"b would not pass.
  EXPECT_TRUE(Has(s, "\na\"b\n")) << s;
  EXPECT_TRUE(Has(s, "\nc^d\n")) << s;
  EXPECT_TRUE(Has(s, "\ne^xf\n")) << s;
  // "parse esc.sfo Rec 2" would print this text if reading went on past the empty line.
  EXPECT_FALSE(Has(s, "after the empty line")) << s;
  // Both Rec records have six columns, so column 20 draws one message from each. Column 0 adds
  // none, and its status is 0x0.
  EXPECT_EQ(Count(s, "parse: Missing argument for flag - 'Column Index'"), 2u) << s;
  EXPECT_TRUE(Has(s, "      rc = 0x2\n")) << s;
  EXPECT_TRUE(Has(s, "     rc0 = 0x0\n")) << s;
}

TEST_F(ShellParseTest, BadInput) {
  struct Case {
    const char* line;
    const char* shows;
    const char* status;
  } cases[] = {
      {"parse x.sfo Rec", "parse: Too few arguments.", "0x2"},
      {"parse x.sfo Rec 1 2", "parse: Too many arguments.", "0x2"},
      {"parse missing.sfo Rec 1", "parse: Cannot open file - 'missing.sfo'", "0xE"},
      {"parse sub Rec 1", "parse: 'sub' is not a file.", "0xE"},
      {"parse -q x Rec 1", "parse: Unknown flag - '-q'", "0x2"},
  };
  std::string keys;
  // lasterror is copied into rc straight after each command, before another command can change it;
  // the second set then prints it.
  for (const Case& c : cases) keys += std::string(c.line) + "\nset rc %lasterror%\nset rc\n";
  emu::TestRun r = Run(keys);
  size_t at = 0;
  for (const Case& c : cases) {
    // The search moves forward through the log, one case after another. It has to, because the
    // first case's line is also the beginning of the second's.
    at = r.log.find(c.line, at);
    ASSERT_NE(at, std::string::npos) << c.line << "\n" << r.log;
    // "set rc\n" can't match "set rc %lasterror%", so this finds the printing command. Its 7
    // characters and the 15 of "      rc = 0x2\n" fit in the 40 taken, with little of the next
    // case included.
    std::string part = r.log.substr(at, r.log.find("set rc\n", at) + 40 - at);
    EXPECT_TRUE(Has(part, c.shows)) << part;
    EXPECT_TRUE(Has(part, std::string("rc = ") + c.status + "\n")) << part;
    ++at;
  }
}

// ---- load ----

EFI_STATUS RefuseNamedRefused(const char* name, const void*, size_t) {
  // The decision rests on the name alone, so a test chooses the outcome by what it calls the
  // copied image.
  return std::strstr(name, "refused") != nullptr ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
}

TEST_F(ShellSetParseLoadResetTest, LoadStartsDriversAndConnectsOnRequest) {
  CopyImage("shell_probe_driver", "probe.efi");
  CopyImage("shell_probe_driver", "quiet.efi");
  CopyImage("shell_probe_app", "app.efi");
  Write("vol/text.efi", "not an image at all");
  emu::TestRun r = Run(
      "load -nc quiet.efi\nset rc1 %lasterror%\nset rc1\n"
      "load app.efi\nset rc2 %lasterror%\nset rc2\n"
      "load text.efi\nload nothere.efi\nset rc3 %lasterror%\nset rc3\n"
      "load probe.efi\nset rc4 %lasterror%\nset rc4\nload\n");
  const std::string& s = r.log;
  // The image base is a 64-bit address: all of it is printed.
  const std::string loaded = "Image 'FS0:\\quiet.efi' loaded at ";
  size_t at = s.find(loaded);
  ASSERT_NE(at, std::string::npos) << s;
  at += loaded.size();
  std::string address = s.substr(at, s.find(' ', at) - at);
  // Eight hex digits hold only 32 bits, so a longer text shows the upper half was not cut off.
  EXPECT_GT(address.size(), 8u) << s;
  EXPECT_TRUE(Has(s, "Image 'FS0:\\quiet.efi' loaded at " + address + " - Success")) << s;
  // Needed beside the next check: a text that isn't found gives npos, which is greater than every
  // position and would pass there.
  EXPECT_LT(s.find("probe driver offered a controller"), std::string::npos);
  EXPECT_GT(s.find("probe driver offered a controller"), s.find("load probe.efi")) << s;  // not with -nc
  EXPECT_TRUE(Has(s, "     rc1 = 0x0\n")) << s;
  EXPECT_TRUE(Has(s, "Image 'FS0:\\app.efi' is not a driver.")) << s;
  EXPECT_TRUE(Has(s, "     rc2 = 0x7\n")) << s;
  EXPECT_TRUE(Has(s, "Image 'FS0:\\text.efi' is not an image.")) << s;
  EXPECT_TRUE(Has(s, "load: File not found - 'nothere.efi'")) << s;
  EXPECT_TRUE(Has(s, "     rc3 = 0xE\n")) << s;
  EXPECT_TRUE(Has(s, "Image 'FS0:\\probe.efi' loaded at ")) << s;
  EXPECT_TRUE(Has(s, "     rc4 = 0x0\n")) << s;
  EXPECT_TRUE(Has(s, "load: Too few arguments.")) << s;
}

// Loaded images seen while the shell waits at its prompt.
std::vector<size_t> gImageCounts;
// Called repeatedly during a run, it records a count only when it differs from the last one: 3, 3,
// 4, 3 would be kept as 3, 4, 3. A failed lookup records nothing.
void CountImages(void*) {
  EFI_BOOT_SERVICES* bs = emu::SystemTable()->BootServices;
  UINTN n = 0;
  EFI_HANDLE* handles = nullptr;
  if (bs->LocateHandleBuffer(ByProtocol, &EFI_LOADED_IMAGE_PROTOCOL_GUID, nullptr, &n, &handles) != EFI_SUCCESS) return;
  // Only the count is wanted, but the handle buffer was allocated for the caller and must be given
  // back on each call.
  bs->FreePool(handles);
  if (gImageCounts.empty() || gImageCounts.back() != n) gImageCounts.push_back(n);
}

TEST_F(ShellSetParseLoadResetTest, LoadUnloadsAnImageRefusedBySecurity) {
  CopyImage("shell_probe_driver", "refused.efi");
  emu::SetImagePolicy(RefuseNamedRefused);
  gImageCounts.clear();
  emu::AddIdleHook(CountImages, nullptr);
  emu::TestRun r = Run("load refused.efi\nset rc %lasterror%\nset rc\nload refused.efi\n");
  const std::string& s = r.log;
  EXPECT_EQ(Count(s, "load: UEFI function 'gBS->LoadImage' returned: Security Violation"), 2u) << s;
  EXPECT_FALSE(Has(s, "loaded at")) << s;
  EXPECT_FALSE(Has(s, "is not an image")) << s;
  EXPECT_TRUE(Has(s, "      rc = 0x7\n")) << s;
  // Nothing stays loaded: the count of images never rises above the shell's own.
  ASSERT_FALSE(gImageCounts.empty());
  // A single entry means the count never changed. An image left behind by a refusal would show up
  // as a second entry at a later prompt.
  EXPECT_EQ(gImageCounts.size(), 1u) << gImageCounts.size();
}

// ---- reset ----

TEST_F(ShellSetParseLoadResetTest, ResetKindsAndTheirData) {
  struct Case {
    const char* line;
    EFI_RESET_TYPE type;
    std::u16string data;
  } cases[] = {
      {"reset", EfiResetCold, u""},
      {"reset -c", EfiResetCold, u""},
      {"reset -c cold-text", EfiResetCold, u"cold-text"},
      {"reset -w warm", EfiResetWarm, u"warm"},
      {"reset -s bye", EfiResetShutdown, u"bye"},
  };
  // A reset ends the machine, so each case needs its own boot.
  for (const Case& c : cases) {
    emu::TestRun r = Run(std::string(c.line) + "\necho not reached\n");
    ASSERT_TRUE(r.poweredOff) << c.line << "\n" << r.log;
    // poweredOff is also set when the typed keys run out; this flag tells a real reset from that.
    EXPECT_TRUE(r.powerOff.reset) << c.line;
    EXPECT_EQ(r.powerOff.resetType, c.type) << c.line;
    std::string bytes;
    // The data is the UTF-16 text with its terminator: "warm" gives (4 + 1) * 2 = 10 bytes.
    // Without a text there is no data at all, not a lone terminator.
    if (!c.data.empty()) bytes.assign(reinterpret_cast<const char*>(c.data.c_str()), (c.data.size() + 1) * 2);
    EXPECT_EQ(r.powerOff.resetData, bytes) << c.line;
  }
  emu::TestRun r = Run("reset -s bye\n");
  EXPECT_TRUE(Has(r.log, "Reset with bye (8 bytes)")) << r.log;
}

TEST_F(ShellSetParseLoadResetTest, ResetRefusesConflictsAndAsksForFirmwareUi) {
  // The first three lines are refused and the shell reads on, which is how one boot can try all
  // four. This run also leaves the store file that StoreGlobal loads below.
  emu::TestRun r = Run("reset -w a -c b\nreset -s -c\nreset now\nreset -fwui\nset rc %lasterror%\nset rc\n");
  // The machine may still power off because the keys are used up, so only a power-off by reset
  // counts as a failure.
  EXPECT_FALSE(r.poweredOff && r.powerOff.reset) << r.log;
  EXPECT_EQ(Count(r.log, "reset: Too many arguments."), 3u) << r.log;
  EXPECT_TRUE(Has(r.log, "      rc = 0x3\n")) << r.log;  // no OsIndicationsSupported
  EXPECT_EQ(ReadGlobal(u"OsIndications"), -1);

  // Without the boot-to-firmware bit nothing is written and the reset goes on.
  StoreGlobal(u"OsIndicationsSupported", 0x4);
  // 0x4 has bit 0 clear, and bit 0 is the one that offers the firmware user interface.
  r = Run("reset -fwui\n");
  EXPECT_TRUE(r.powerOff.reset) << r.log;
  EXPECT_EQ(ReadGlobal(u"OsIndications"), -1);

  // With it the bit is added to what is there.
  StoreGlobal(u"OsIndicationsSupported", 0x5);
  StoreGlobal(u"OsIndications", 0x40);
  r = Run("reset -fwui -w\n");
  EXPECT_TRUE(r.powerOff.reset) << r.log;
  EXPECT_EQ(r.powerOff.resetType, EfiResetWarm);
  // 0x40 | 0x1 = 0x41: the bit stored earlier is kept. Writing the new bit alone would give 0x1.
  EXPECT_EQ(ReadGlobal(u"OsIndications"), 0x41);
}

}  // namespace
