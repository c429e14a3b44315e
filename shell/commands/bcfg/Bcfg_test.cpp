// bcfg on a shell instance started in the test, over the bench's variable store.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "emu/console/Console.h"
#include "emu/core/Machine.h"
#include "emu/hii/Hii.h"
#include "emu/platform/Platform.h"
#include "emu/runtime/Runtime.h"
#include "emu/storage/Storage.h"
#include "shell/commands/bcfg/Bcfg.h"
#include "shell/core/internal/ShellCore.h"
#include "support/uefi/UefiLib.h"
#include "uefi/Protocol/SimpleTextOut.h"

#if defined(BCFG_HAVE_EFIBOOT)
// The few routines of the host's load-option reader this test calls (C linkage, opaque types).
extern "C" {
const unsigned char* efi_loadopt_desc(void* opt, ssize_t limit);
uint32_t efi_loadopt_attrs(void* opt);
uint16_t efi_loadopt_pathlen(void* opt, ssize_t limit);
void* efi_loadopt_path(void* opt, ssize_t limit);
int efi_loadopt_optional_data(void* opt, size_t opt_size, unsigned char** datap, size_t* len);
int efi_loadopt_is_valid(void* opt, size_t size);
ssize_t efidp_format_device_path(char* buf, size_t size, const void* dp, ssize_t limit);
}
#endif

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// DispatchCommandLine reports a command's shell status with the error bit set, so the expected
// values carry it too.
constexpr EFI_STATUS kInvalidParameter = EFI_ERROR_BIT | SHELL_INVALID_PARAMETER;
constexpr EFI_STATUS kNotFound = EFI_ERROR_BIT | SHELL_NOT_FOUND;
// The same three attributes as kAttributes in BcfgShared.h. SetVariable refuses to rewrite an
// existing variable under different attributes, so options planted by a test must match what bcfg
// writes.
constexpr UINT32 kNvBsRt = 7;

void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

// Builds the bytes of an order variable, low byte first: Order({2, 0, 1}) gives 02 00 00 00 01 00.
// A number's place in the list is its position, which is what bcfg's index arguments refer to.
Bytes Order(std::initializer_list<uint16_t> numbers) {
  Bytes b;
  for (uint16_t n : numbers) Put16(b, n);
  return b;
}

// A load option as any writer lays it out.
Bytes Option(uint32_t attributes, const std::u16string& desc, const Bytes& list, const Bytes& opt = {}) {
  // Attributes take bytes 0 to 3, the path list's length bytes 4 and 5, and the description starts
  // at 6. The optional data has no length of its own; it is whatever follows the list. With "Zero"
  // and kFilePath that makes 6 + 10 + 18 = 34 bytes.
  Bytes b(4);
  std::memcpy(b.data(), &attributes, 4);
  Put16(b, static_cast<uint16_t>(list.size()));
  for (char16_t c : desc) Put16(b, c);
  Put16(b, 0);
  b.insert(b.end(), list.begin(), list.end());
  b.insert(b.end(), opt.begin(), opt.end());
  return b;
}

const Bytes kFilePath = {4, 4, 14, 0, 'x', 0, '.', 0, 'e', 0, 'f', 0, 0, 0, 0x7F, 0xFF, 4, 0};

// Computes the CRC bit by bit without the firmware's CalculateCrc32, so the hot key test does not
// check that service against itself. The term 0u - (crc & 1) is all ones when the low bit is set
// and zero otherwise, which applies the polynomial without a branch.
uint32_t Crc32(const Bytes& data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t byte : data) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// Gives each test its own emulated machine, console, variable store and running shell, with a
// scratch directory mounted as the volume the command lines call fs0:. Tests plant variables with
// Set, run a line with Run, then judge the outcome by Shows and Get. TearDown also fails a test
// that leaks memory or leaves files open.
class BcfgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running side by side out of each other's
    // directories.
    root_ = fs::temp_directory_path() / ("bcfg-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "twins");
    Write("boot.efi", "MZ");
    Write("data.bin", std::string("\x01\x02\x03\x04\x05", 5));
    Write("twins/a.efi", "a");
    Write("twins/b.efi", "b");
    emu::MachineConfig config;
    config.variableStoreLimit = 1 << 20;  // room for a full order array
    // AddStopsWhenNoNumberIsFree stores 65535 order entries of two bytes, 131070 bytes in one
    // variable, so this limit has to stay above that.
    config.variableMaxSize = 1 << 19;
    emu::Boot(config);
    ASSERT_EQ(emu::InstallConsoles(emu::ConsoleOptions{}), EFI_SUCCESS);
    emu::InstallPlatformProtocols();
    emu::InstallHiiServices();
    volume_ = emu::AddVolume(root_.string());
    ASSERT_NE(volume_, nullptr);
    static constexpr EFI_GUID kMarker = {0x3d0b8c71, 0x55a2, 0x4c1e, {0x8e, 0x61, 0x2a, 0x90, 0x4f, 0x17, 0xc3, 0x05}};
    // Installing a protocol on a null handle creates the handle. The marker has no other use than
    // to give the shell an image handle to run under.
    ASSERT_EQ(emu::BootServices()->InstallProtocolInterface(&image_, &kMarker, EFI_NATIVE_INTERFACE, &marker_),
              EFI_SUCCESS);
    UefiImageInit(image_, emu::SystemTable());
    PrintSetSystemTable(emu::SystemTable());
    // Taken after the machine is set up but before the shell starts, so whatever the shell and its
    // commands allocate must be gone again once the shell has stopped.
    baseline_ = emu::OutstandingAllocations(nullptr);
    ASSERT_EQ(ShellInstanceStart(image_, emu::SystemTable(), kSets, 2), EFI_SUCCESS);
  }

  void TearDown() override {
    // The shell has to stop before the counts are compared, since its own allocations are above
    // the baseline. The volume must still exist when its open files are counted, so storage goes
    // down after that.
    ShellInstanceStop(EFI_SUCCESS);
    EXPECT_EQ(emu::OutstandingAllocations(nullptr), baseline_) << "leaked";
    EXPECT_EQ(emu::OpenFileHandles(volume_), 0u) << "file handles left open";
    emu::RemoveConsoles();
    emu::ShutdownStorage();
    emu::Shutdown();
    fs::remove_all(root_);
  }

  void Write(const std::string& name, const std::string& text) { std::ofstream(root_ / name, std::ios::binary) << text; }

  // Runs one line on a clear screen and keeps what it printed.
  EFI_STATUS Run(const std::u16string& line) {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = emu::SystemTable()->ConOut;
    out->ClearScreen(out);
    // Two results are kept apart: the return value says whether the line could be dispatched at
    // all, and reported holds the command's own status, which the tests compare.
    EFI_STATUS reported = EFI_SUCCESS;
    EXPECT_EQ(DispatchCommandLine(line.c_str(), &reported), EFI_SUCCESS) << std::string(line.begin(), line.end());
    screen_ = emu::ConsoleScreen().Text();
    return reported;
  }
  bool Shows(const std::string& part) const { return screen_.find(part) != std::string::npos; }

  void Set(const std::u16string& name, const Bytes& data) {
    ASSERT_EQ(emu::SystemTable()->RuntimeServices->SetVariable(name.c_str(), &EFI_GLOBAL_VARIABLE, kNvBsRt, data.size(),
                                                               const_cast<uint8_t*>(data.data())),
              EFI_SUCCESS);
  }
  std::optional<Bytes> Get(const std::u16string& name) {
    // A first call with size 0 must answer EFI_BUFFER_TOO_SMALL and fill in the size. Another
    // answer counts as no variable, so callers see a missing option as nullopt.
    UINTN size = 0;
    EFI_RUNTIME_SERVICES* rt = emu::SystemTable()->RuntimeServices;
    if (rt->GetVariable(name.c_str(), &EFI_GLOBAL_VARIABLE, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
      return std::nullopt;
    Bytes b(size);
    if (rt->GetVariable(name.c_str(), &EFI_GLOBAL_VARIABLE, nullptr, &size, b.data()) != EFI_SUCCESS) return std::nullopt;
    return b;
  }
  // Two listed options, as a firmware setup would leave them.
  void TwoOptions() {
    Set(u"Boot0000", Option(1, u"Zero", kFilePath));
    Set(u"Boot0001", Option(1, u"One", kFilePath));
    Set(u"BootOrder", Order({0, 1}));
  }
  // A handle whose protocol a driver holds: a controller; with Path it also has a device path.
  EFI_HANDLE Controller(const Bytes* Path) {
    static constexpr EFI_GUID kBus = {0x1c8f3e20, 0x7b44, 0x4a09, {0x9d, 0x2e, 0x61, 0x0a, 0x5c, 0x33, 0x8e, 0x71}};
    EFI_BOOT_SERVICES* bs = emu::BootServices();
    EFI_HANDLE controller = nullptr, driver = nullptr;
    EXPECT_EQ(bs->InstallProtocolInterface(&controller, &kBus, EFI_NATIVE_INTERFACE, &marker_), EFI_SUCCESS);
    if (Path != nullptr) {
      // The handle database keeps the pointer and not a copy, so the bytes behind Path must stay
      // alive and unmoved while commands read this handle's path.
      EXPECT_EQ(bs->InstallProtocolInterface(&controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                             const_cast<uint8_t*>(Path->data())),
                EFI_SUCCESS);
    }
    EXPECT_EQ(bs->InstallProtocolInterface(&driver, &kBus, EFI_NATIVE_INTERFACE, &marker_), EFI_SUCCESS);
    VOID* iface = nullptr;
    EXPECT_EQ(bs->OpenProtocol(controller, &kBus, &iface, driver, controller, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);
    return controller;
  }

  // SetUp passes the number of entries as a literal 2, which has to change together with this
  // list.
  static inline const CommandSet* const kSets[] = {&gLevel2CommandSet, &gBcfgCommandSet};
  fs::path root_;
  EFI_HANDLE volume_ = nullptr;
  EFI_HANDLE image_ = nullptr;
  int marker_ = 0;
  size_t baseline_ = 0;
  std::string screen_;
};

TEST_F(BcfgTest, RefusesBadInput) {
  TwoOptions();
  // One listed driver makes index 0 exist for the driver case, so the refusal it expects concerns
  // the hot key and not the index.
  Set(u"DriverOrder", Order({0}));
  struct Case {
    const char16_t* line;
    const char* shows;
  } cases[] = {
      {u"bcfg", "bcfg: Too few arguments."},
      {u"bcfg boot", "bcfg: Too few arguments."},
      {u"bcfg boot -opt", "bcfg: Missing argument for flag - '-opt'"},
      {u"bcfg boot -x dump", "bcfg: Unknown flag - '-x'"},
      {u"bcfg disk dump", "bcfg: Driver or Boot must be selected."},
      {u"bcfg boot dump extra", "bcfg: Too many arguments"},
      {u"bcfg boot frob", "bcfg: Invalid argument - 'frob'"},
      {u"bcfg boot rm 2", "bcfg: Numbers must be under 2."},
      {u"bcfg boot rm zz", "bcfg: Invalid argument - 'zz'"},
      {u"bcfg boot mv 1 1", "bcfg: Numbers must be under 2."},
      {u"bcfg boot mv 0", "bcfg: Too few arguments."},
      {u"bcfg boot -v add 0 fs0:\\boot.efi d", "bcfg: Invalid argument - '-v (without dump)'"},
      {u"bcfg boot add 0 fs0:\\boot.efi", "bcfg: Too few arguments."},
      {u"bcfg boot add x fs0:\\boot.efi d", "bcfg: Invalid argument - 'x'"},
      {u"bcfg driver -opt 0 1 2 3", "bcfg: Boot must be selected for hot key options."},
      {u"bcfg boot -opt 2 fs0:\\data.bin", "bcfg: Invalid argument - 'Option Index'"},
      {u"bcfg boot -opt 0 fs0:\\none.bin", "bcfg: File not found - 'fs0:\\none.bin'"},
      // Handle numbers are 16 bits: 10001 must not become handle 1.
      {u"bcfg boot addh 0 10001 d", "bcfg: Invalid argument - '10001'"},
      {u"bcfg boot modh 0 10001", "bcfg: Invalid argument - '10001'"},
      {u"bcfg boot add 0 fs0:\\twins\\*.efi d", "bcfg: The file 'fs0:\\twins\\*.efi' matches multiple files."},
      {u"bcfg boot add 0 fs0:\\none.efi d", "bcfg: Cannot open file - 'fs0:\\none.efi'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.line), kInvalidParameter) << std::string(c.line, c.line + 30);
    EXPECT_TRUE(Shows(c.shows)) << screen_;
  }
  // Nothing of that touched the store.
  EXPECT_EQ(Get(u"BootOrder"), Order({0, 1}));
  // With Boot0000 and Boot0001 present, 0002 is the number an add would have taken, and Key0000
  // the first a hot key would have taken.
  EXPECT_FALSE(Get(u"Boot0002").has_value());
  EXPECT_FALSE(Get(u"Key0000").has_value());
}

TEST_F(BcfgTest, EmptyListDumpsNothing) {
  // There is no BootOrder variable at all here, and a listing still counts as success.
  EXPECT_EQ(Run(u"bcfg boot dump"), EFI_SUCCESS);
  EXPECT_TRUE(Shows("No options found.")) << screen_;
}

TEST_F(BcfgTest, AddListMoveModifyRemove) {
  TwoOptions();
  EXPECT_EQ(Run(u"bcfg boot add 0 fs0:\\boot.efi \"My OS\""), EFI_SUCCESS);
  // Number and position are different things: 0 and 1 are in use, so the new option becomes
  // Boot0002, while the argument 0 puts it first in the order.
  EXPECT_TRUE(Shows("Target = 0002.")) << screen_;
  EXPECT_TRUE(Shows("bcfg: Add Boot0002 as 0")) << screen_;
  EXPECT_EQ(Get(u"BootOrder"), Order({2, 0, 1}));

  EXPECT_EQ(Run(u"bcfg boot dump"), EFI_SUCCESS);
  EXPECT_TRUE(Shows("Option: 00. Variable: Boot0002")) << screen_;
  EXPECT_TRUE(Shows("  Desc    - My OS\n")) << screen_;
  // The path is wider than what is left of the screen row. The console's text therefore has a line
  // break inside the file name, and the expected string must have it too.
  EXPECT_TRUE(Shows("/HD(1,MBR,0x564F4C00)/\\b\noot.efi")) << screen_;
  EXPECT_TRUE(Shows("Option: 02. Variable: Boot0001")) << screen_;

  // Positions count in the current order. Moving 0 to 2 turns {2, 0, 1} into {0, 1, 2}; moving 2
  // to 1 then gives {0, 2, 1}, so position 1 now means Boot0002 in the commands below.
  EXPECT_EQ(Run(u"bcfg boot mv 0 2"), EFI_SUCCESS);
  EXPECT_EQ(Get(u"BootOrder"), Order({0, 1, 2}));
  EXPECT_EQ(Run(u"bcfg boot mv 2 1"), EFI_SUCCESS);
  EXPECT_EQ(Get(u"BootOrder"), Order({0, 2, 1}));

  EXPECT_EQ(Run(u"bcfg boot -opt 1 fs0:\\data.bin"), EFI_SUCCESS);
  EXPECT_EQ(Run(u"bcfg boot mod 1 \"New name\""), EFI_SUCCESS);
  std::optional<Bytes> option = Get(u"Boot0002");
  ASSERT_TRUE(option.has_value());
  Bytes tail(option->end() - 5, option->end());
  EXPECT_EQ(tail, Bytes({1, 2, 3, 4, 5})) << "mod keeps the optional data";
  EXPECT_EQ(Run(u"bcfg boot dump -v"), EFI_SUCCESS);
  EXPECT_TRUE(Shows("  Desc    - New name\n")) << screen_;
  EXPECT_TRUE(Shows("  Optional- Y")) << screen_;
  EXPECT_TRUE(Shows("01 02 03 04 05")) << screen_;

  // Position 1 holds Boot0002, so that variable goes and Boot0001 stays. Reading the argument as
  // an option number would delete the wrong one.
  EXPECT_EQ(Run(u"bcfg boot rm 1"), EFI_SUCCESS);
  EXPECT_FALSE(Get(u"Boot0002").has_value());
  EXPECT_EQ(Get(u"BootOrder"), Order({0, 1}));
  EXPECT_TRUE(Get(u"Boot0000").has_value());
}

TEST_F(BcfgTest, AddPicksAFreeNumberAndPosition) {
  // Boot0000 belongs to someone even though BootOrder leaves it out.
  Bytes foreign = Option(1, u"Foreign", kFilePath);
  Set(u"Boot0000", foreign);
  Set(u"BootOrder", Order({1}));
  Set(u"Boot0001", Option(1, u"One", kFilePath));
  // Position 9 lies beyond a list of one entry, so the option is appended at position 1. Its
  // number is 2, because Boot0000 exists unlisted and 1 is listed.
  EXPECT_EQ(Run(u"bcfg boot add 9 fs0:\\boot.efi Next"), EFI_SUCCESS);
  EXPECT_TRUE(Shows("Target = 0002.")) << screen_;
  EXPECT_TRUE(Shows("bcfg: Add Boot0002 as 1")) << screen_;
  EXPECT_EQ(Get(u"Boot0000"), foreign);
  EXPECT_EQ(Get(u"BootOrder"), Order({1, 2}));

  // addp keeps the path from the partition node on.
  EXPECT_EQ(Run(u"bcfg driver addp 0 fs0:\\boot.efi Part"), EFI_SUCCESS);
  std::optional<Bytes> driver = Get(u"Driver0000");
  ASSERT_TRUE(driver.has_value());
  // The path list starts after the six fixed bytes and the description: "Part" with its terminator
  // is 10 bytes, so the first node is at offset 16.
  size_t list = 6 + sizeof(u"Part");
  EXPECT_EQ((*driver)[list], 4);
  EXPECT_EQ((*driver)[list + 1], 1);
  EXPECT_EQ(Get(u"DriverOrder"), Order({0}));
}

TEST_F(BcfgTest, AddStopsWhenNoNumberIsFree) {
  Bytes order;
  // Lists 0x0000 to 0xFFFE without creating the variables, so being listed alone must make a
  // number taken. 0xFFFF is not in the list, and add is expected to refuse all the same.
  for (uint32_t n = 0; n < 0xFFFF; ++n) Put16(order, static_cast<uint16_t>(n));
  Set(u"BootOrder", order);
  EXPECT_EQ(Run(u"bcfg boot add 0 fs0:\\boot.efi Full"), kInvalidParameter);
  EXPECT_TRUE(Shows("bcfg: Could not find unused target index.")) << screen_;
  EXPECT_FALSE(Shows("Target =")) << screen_;
  EXPECT_EQ(Get(u"BootOrder"), order);
  EXPECT_FALSE(Get(u"Boot0000").has_value());
}

TEST_F(BcfgTest, BrokenOptionsAreReportedNotRead) {
  Bytes valid = Option(1, u"Good", kFilePath);
  // The description "No" has no terminator, so a reader looking for one would run off the end of
  // the record.
  Bytes truncated = {1, 0, 0, 0, 0, 0, 'N', 0, 'o', 0};
  Bytes pastEnd = Option(1, u"Long", kFilePath);
  // Byte 4 is the low byte of the path list's length. It now claims 200 bytes where 18 follow, in
  // a record of 34.
  pastEnd[4] = 200;
  // A node of length zero would never move a path walk forward, so it has to be caught before the
  // path is walked.
  Bytes zeroNode = Option(1, u"Zero", {4, 4, 0, 0, 0x7F, 0xFF, 4, 0});
  struct Case {
    const char* what;
    Bytes record;
  } cases[] = {{"truncated description", truncated}, {"path list past the end", pastEnd}, {"zero-length node", zeroNode}};
  Set(u"Boot0001", valid);
  Set(u"BootOrder", Order({0, 1}));
  for (const Case& c : cases) {
    Set(u"Boot0000", c.record);
    EXPECT_EQ(Run(u"bcfg boot dump -v"), kInvalidParameter) << c.what;
    EXPECT_TRUE(Shows("bcfg: Variable 'Boot0000' corrupt.")) << c.what << "\n" << screen_;
    // The broken option comes first in the order, so finding Good on the screen shows that the
    // listing goes on past it, even though the command ends with an error.
    EXPECT_TRUE(Shows("Desc    - Good")) << c.what << "\n" << screen_;
    EXPECT_EQ(Run(u"bcfg boot mod 0 Fixed"), kNotFound) << c.what;
    EXPECT_TRUE(Shows("No options found.")) << c.what << "\n" << screen_;
    EXPECT_EQ(Run(u"bcfg boot -opt 0 fs0:\\data.bin"), kInvalidParameter) << c.what;
    EXPECT_TRUE(Shows("bcfg: Unable to set Boot0000")) << c.what << "\n" << screen_;
    // Both edits must leave the record byte for byte as it was; a refused change may not repair or
    // shorten it.
    EXPECT_EQ(Get(u"Boot0000"), c.record) << c.what;
  }
  // Number 5 is listed but has no variable, which is reported as unreadable and not as corrupt.
  Set(u"BootOrder", Order({5, 1}));
  EXPECT_EQ(Run(u"bcfg boot dump"), kInvalidParameter);
  EXPECT_TRUE(Shows("bcfg: Unable to read from 'Boot0005'")) << screen_;
}

TEST_F(BcfgTest, ModifyKeepsAttributesAndOptionalData) {
  // The attributes differ from the 1 that add writes, so an edit that rebuilt the option from
  // defaults would be noticed.
  Set(u"Boot0000", Option(0x9, u"Old", kFilePath, {0xEE, 0xFF}));
  Set(u"BootOrder", Order({0}));
  EXPECT_EQ(Run(u"bcfg boot modf 0 fs0:\\boot.efi"), EFI_SUCCESS);
  std::optional<Bytes> option = Get(u"Boot0000");
  ASSERT_TRUE(option.has_value());
  EXPECT_EQ((*option)[0], 0x9);
  EXPECT_EQ(Bytes(option->end() - 2, option->end()), Bytes({0xEE, 0xFF}));
  EXPECT_EQ(Run(u"bcfg boot dump"), EFI_SUCCESS);
  EXPECT_TRUE(Shows("Desc    - Old")) << screen_;
  EXPECT_TRUE(Shows("/HD(1,MBR,0x564F4C00)/\\b")) << screen_;

  // modh: the new path comes from the handle, and a handle without one is refused.
  Bytes ownPath = {1, 1, 6, 0, 2, 7, 0x7F, 0xFF, 4, 0};
  UINT64 withPath = HandleToNumber(Controller(&ownPath));
  UINT64 withoutPath = HandleToNumber(Controller(nullptr));
  std::u16string line = u"bcfg boot modh 0 ";
  CHAR16 number[8];
  // The command reads handle numbers as hexadecimal, so the number is formatted with %x. The cast
  // gives that format the 32-bit argument it expects.
  FormatWide(number, sizeof(number), u"%x", static_cast<UINT32>(withoutPath));
  EXPECT_EQ(Run(line + number), kInvalidParameter);
  EXPECT_TRUE(Shows("bcfg: Invalid argument - 'Handle should point to controller.'")) << screen_;
  EXPECT_EQ(Get(u"Boot0000"), option);
  FormatWide(number, sizeof(number), u"%x", static_cast<UINT32>(withPath));
  EXPECT_EQ(Run(line + number), EFI_SUCCESS) << screen_;
  // The whole record is compared: only the path list may differ from before, while attributes,
  // description and optional data carry over.
  EXPECT_EQ(Get(u"Boot0000"), Option(0x9, u"Old", ownPath, {0xEE, 0xFF}));
  // addh takes the same handle for a new option.
  EXPECT_EQ(Run(u"bcfg boot addh 1 " + std::u16string(number) + u" Handle"), EFI_SUCCESS) << screen_;
  EXPECT_EQ(Get(u"Boot0001"), Option(1, u"Handle", ownPath));
}

TEST_F(BcfgTest, OptionalTextAndHotKeys) {
  TwoOptions();
  // A quoted text that names no file is stored as text with its terminator.
  EXPECT_EQ(Run(u"bcfg boot -opt 1 ^\"hello^\""), EFI_SUCCESS) << screen_;
  Bytes expected = Option(1, u"One", kFilePath);
  for (char16_t c : std::u16string(u"hello")) Put16(expected, c);
  Put16(expected, 0);
  EXPECT_EQ(Get(u"Boot0001"), expected);
  // New data replaces the old.
  EXPECT_EQ(Run(u"bcfg boot -opt 1 fs0:\\data.bin"), EFI_SUCCESS);
  Bytes withFile = Option(1, u"One", kFilePath, {1, 2, 3, 4, 5});
  EXPECT_EQ(Get(u"Boot0001"), withFile);

  // Key0000 is taken, so the hot key lands in Key0001.
  Set(u"Key0000", Bytes(10, 0));
  // 0x80000000 asks for two keys, so four numbers follow as scan code and character pairs: (0,
  // 0x61) and (0x17, 0).
  EXPECT_EQ(Run(u"bcfg boot -opt 1 0x80000000 0 0x61 0x17 0"), EFI_SUCCESS) << screen_;
  Bytes key(4);
  // The CRC covers Boot0001 as it stands now, with the file's five bytes at its end. Changing the
  // option before the hot key is made would change the expected value.
  uint32_t keyData = 0x80000000u, crc = Crc32(withFile);
  std::memcpy(key.data(), &keyData, 4);
  key.resize(8);
  std::memcpy(key.data() + 4, &crc, 4);
  Put16(key, 1);
  for (uint16_t v : {0, 0x61, 0x17, 0}) Put16(key, v);
  EXPECT_EQ(Get(u"Key0001"), key);
  // More keys than KeyData counts would be lost: refused.
  EXPECT_EQ(Run(u"bcfg boot -opt 1 0x40000000 0 0x61 0x17 0"), kInvalidParameter);
  EXPECT_TRUE(Shows("bcfg: Invalid argument - '0x17 0'")) << screen_;
  EXPECT_FALSE(Get(u"Key0002").has_value());
}

TEST_F(BcfgTest, WrittenOptionsReadBackWithTheHostDecoder) {
#if !defined(BCFG_HAVE_EFIBOOT)
  GTEST_SKIP() << "libefiboot is not installed on this host";
#else
  EXPECT_EQ(Run(u"bcfg boot add 0 fs0:\\boot.efi \"Decoded OS\""), EFI_SUCCESS);
  EXPECT_EQ(Run(u"bcfg boot -opt 0 fs0:\\data.bin"), EFI_SUCCESS);
  std::optional<Bytes> option = Get(u"Boot0000");
  ASSERT_TRUE(option.has_value());
  Bytes b = *option;
  // The option is read by a decoder that shares no code with bcfg, so a layout mistake made alike
  // by bcfg and by Option above would still show.
  ASSERT_TRUE(efi_loadopt_is_valid(b.data(), b.size()));
  EXPECT_EQ(efi_loadopt_attrs(b.data()), 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(efi_loadopt_desc(b.data(), static_cast<ssize_t>(b.size()))), "Decoded OS");
  uint16_t pathLength = efi_loadopt_pathlen(b.data(), static_cast<ssize_t>(b.size()));
  void* path = efi_loadopt_path(b.data(), static_cast<ssize_t>(b.size()));
  ASSERT_NE(path, nullptr);
  char text[512] = {};
  ASSERT_GT(efidp_format_device_path(text, sizeof(text), path, pathLength), 0);
  EXPECT_NE(std::string(text).find("HD(1,MBR,0x564f4c00,0x800,0x20000)/File(\\boot.efi)"), std::string::npos) << text;
  unsigned char* data = nullptr;
  size_t dataLength = 0;
  ASSERT_EQ(efi_loadopt_optional_data(b.data(), b.size(), &data, &dataLength), 0);
  EXPECT_EQ(Bytes(data, data + dataLength), Bytes({1, 2, 3, 4, 5}));
#endif
}

}  // namespace

// rm with each of its allocations failing in turn: the order never names a missing option,
// and a removal that did not happen says why.
TEST_F(BcfgTest, RemoveUnderFailedAllocationsKeepsTheOrderWhole) {
  int removed = 0, kept = 0;
  // Low values of n fail an allocation inside the command; high ones lie past its last allocation
  // and let it finish. The two counts at the end prove that the range covers both.
  for (uint64_t n = 1; n <= 120; ++n) {
    // Restores both options and the order, since the round before may have removed Boot0000.
    TwoOptions();
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = emu::SystemTable()->ConOut;
    out->ClearScreen(out);
    emu::FailNthAllocation(n);
    DispatchCommandLine(u"bcfg boot rm 0", nullptr);
    // Injection is switched off before the results are read, so that a failure cannot hit the
    // checks themselves.
    emu::FailNthAllocation(0);
    DeferredFreeDrain(&gShell->DeferredFreeList);
    screen_ = emu::ConsoleScreen().Text();
    std::optional<Bytes> order = Get(u"BootOrder");
    bool zero = Get(u"Boot0000").has_value(), one = Get(u"Boot0001").has_value();
    // Two outcomes are accepted: Boot0000 gone from both store and order, or nothing changed and a
    // message shown. An order that still lists a deleted option falls into the second branch and
    // fails there.
    if (order == Order({1}) && !zero && one) {
      ++removed;
    } else {
      EXPECT_EQ(order, Order({0, 1})) << "allocation " << n << "\n" << screen_;
      EXPECT_TRUE(zero && one) << "allocation " << n;
      EXPECT_TRUE(Shows("bcfg: ") || Shows("Error Status: Out of Resources")) << "allocation " << n << "\n" << screen_;
      ++kept;
    }
  }
  EXPECT_GT(kept, 0);
  EXPECT_GT(removed, 0);
}
