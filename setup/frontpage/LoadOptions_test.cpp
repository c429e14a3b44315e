// Load-option records and variables on the bench's variable store.
#include "setup/frontpage/LoadOptions.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "emu/bootmgr/BootBench.h"
#include "emu/core/Machine.h"
#include "emu/platform/Platform.h"
#include "emu/runtime/Runtime.h"
#include "support/uefi/ImageContext.h"
#include "support/uefi/LoadOption.h"
#include "support/uefi/Pool.h"
#include "support/uefi/UefiLib.h"

#if defined(FRONTPAGE_HAVE_EFIBOOT)
// The host's load-option routines this test calls (C linkage, opaque types).
extern "C" {
// C linkage carries no parameter types, so a signature here that differs from the library's would
// still link and then misbehave at run time.
int efi_loadopt_is_valid(void* opt, size_t size);
const unsigned char* efi_loadopt_desc(void* opt, ssize_t limit);
// Returns a signed size: the test below takes a value above 0 as the number of bytes written to
// buf.
ssize_t efi_loadopt_create(uint8_t* buf, ssize_t size, uint32_t attributes, void* dp, ssize_t dp_size,
                           unsigned char* description, uint8_t* optional_data, size_t optional_data_size);
int efi_loadopt_optional_data(void* opt, size_t opt_size, unsigned char** datap, size_t* len);
}
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// Low byte first, whatever the host's byte order: 0x1234 is appended as 34 12. The first cast
// drops the high bits.
void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

// Builds the image of an order variable, packed 16-bit numbers with no header or count: {0, 2}
// becomes 00 00 02 00.
Bytes Order(std::initializer_list<uint16_t> numbers) {
  Bytes b;
  for (uint16_t n : numbers) Put16(b, n);
  return b;
}

// Laid out by hand, as another tool might: the length field says what the writer claims.
Bytes Option(uint16_t listLength, const std::u16string& desc, bool terminate, const Bytes& list, const Bytes& opt = {}) {
  // The 32-bit attributes, low byte first: 1 is LOAD_OPTION_ACTIVE.
  Bytes b = {1, 0, 0, 0};
  // Written as given and never checked against list.size(), so a case can claim 40 bytes while
  // supplying 12.
  Put16(b, listLength);
  for (char16_t c : desc) Put16(b, c);
  // Left out on request, so that a reader looking for the description's end runs into the end of
  // the variable.
  if (terminate) Put16(b, 0);
  b.insert(b.end(), list.begin(), list.end());
  b.insert(b.end(), opt.begin(), opt.end());
  return b;
}

// Type 0x7F, subtype 0xFF, then the 16-bit length 4, which is the node header alone.
const Bytes kEnd = {0x7F, 0xFF, 4, 0};
// The first node's length of 8 covers its 4-byte header and two UTF-16 units, the letter and its
// terminator. With the 4-byte end node the list is 12 bytes, which is what a truthful length field
// must say.
const Bytes kPath = {4, 4, 8, 0, 'a', 0, 0, 0, 0x7F, 0xFF, 4, 0};  // File(a), end
// A well-formed option: the length field is taken from kPath itself, so claim and content agree,
// and opt starts right after the end node.
Bytes Good(const std::u16string& desc = u"Disk", const Bytes& opt = {}) {
  return Option(static_cast<uint16_t>(kPath.size()), desc, true, kPath, opt);
}

// Non-volatile 1, boot service 2 and runtime 4 added up, the same value as
// LoadOptionVariableAttributes.
constexpr UINT32 kNvBsRt = 7;

// Gives each test a newly booted machine and fails it if pool memory is still held at the end. A
// record a test fills must therefore be freed before the test returns, and a library call that
// fails must leave nothing allocated.
class LoadOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    emu::Boot(emu::MachineConfig{});
    UefiImageInit(nullptr, emu::SystemTable());
    emu::InstallPlatformProtocols();
    emu::InstallStatusCodeRecorder();
    emu::InstallVariableWriteLock();
    // Taken last, so that whatever the installations above allocated belongs to the baseline and
    // is not reported as a leak.
    baseline_ = emu::OutstandingAllocations(nullptr);
  }
  void TearDown() override {
    // Has to come before Shutdown, while the machine whose allocations are counted still exists.
    EXPECT_EQ(emu::OutstandingAllocations(nullptr), baseline_) << "leaked";
    emu::Shutdown();
  }

  // The assertion returns from this helper only. A failed store marks the test as failed, but the
  // test body goes on running.
  static void Set(const std::u16string& name, const Bytes& data) {
    ASSERT_EQ(emu::RuntimeServices()->SetVariable(name.c_str(), &EFI_GLOBAL_VARIABLE, kNvBsRt, data.size(), data.data()),
              EFI_SUCCESS);
  }
  static std::optional<Bytes> Get(const std::u16string& name) {
    // A variable larger than this buffer makes GetVariable fail and so looks absent to the caller;
    // the tests that use Get store far smaller ones.
    UINT8 buffer[4096];
    UINTN size = sizeof(buffer);
    if (emu::RuntimeServices()->GetVariable(name.c_str(), &EFI_GLOBAL_VARIABLE, nullptr, &size, buffer) != EFI_SUCCESS)
      return std::nullopt;
    return Bytes(buffer, buffer + size);
  }

  // Outstanding allocations the test is allowed to end with.
  size_t baseline_ = 0;
};

TEST_F(LoadOptions, NamesAreUpperCaseHexAfterAnExactPrefix) {
  struct Case {
    const char16_t* name;
    bool valid;
    UINT32 type;
    UINT16 number;
  } cases[] = {
      {u"Boot000A", true, LoadOptionTypeBoot, 10},
      {u"PlatformRecovery0001", true, LoadOptionTypePlatformRecovery, 1},
      {u"Driver00FF", true, LoadOptionTypeDriver, 0xFF},
      {u"SysPrep0000", true, LoadOptionTypeSysPrep, 0},
      {u"Boot000a", false, 0, 0},
      {u"boot000A", false, 0, 0},
      {u"Boot", false, 0, 0},
      {u"Boot00001", false, 0, 0},
      {u"BootOrder", false, 0, 0},
  };
  // Each output starts at 99, a value no valid case expects, so a parse that reports success
  // without writing it is caught too.
  for (const Case& c : cases) {
    UINT32 type = 99;
    UINT16 number = 99;
    // The label takes the first four characters without looking for a terminator, so a name in the
    // table needs at least four; "Boot" has exactly that.
    EXPECT_EQ(ParseLoadOptionName(c.name, &type, &number) != FALSE, c.valid) << std::string(c.name, c.name + 4);
    if (c.valid) {
      EXPECT_EQ(type, c.type);
      EXPECT_EQ(number, c.number);
    } else {
      EXPECT_EQ(type, 99u) << "outputs are written only on success";
    }
  }
  // A null name has to be refused before either output is written, as both outputs are null here
  // as well.
  EXPECT_FALSE(ParseLoadOptionName(nullptr, nullptr, nullptr));
  CHAR16 name[LoadOptionNameLength];
  // The reverse direction: 10 is formatted as four upper-case digits, 000A, which the parser
  // accepts, unlike 000a.
  LoadOptionVariableName(name, LoadOptionTypeBoot, 10);
  EXPECT_EQ(std::u16string(name), u"Boot000A");
}

// One table, one verdict: what bcfg's reader takes is an option here too, and nothing it takes
// is refused as malformed (which would delete it).
TEST_F(LoadOptions, ReaderAgreesWithBcfgOnEveryVariable) {
  // A walk that advances by the node's length would stay on this node for ever if it accepted 0.
  const Bytes zeroNode = {4, 4, 0, 0, 0x7F, 0xFF, 4, 0};
  // Length 2 cannot even hold the 4-byte header that contains it.
  const Bytes shortNode = {4, 4, 2, 0, 0x7F, 0xFF, 4, 0};
  // Used with a list length of 8, so the end node supplied after it falls outside the list and
  // counts as optional data. A reader that walks on past the list would wrongly find it.
  const Bytes noEnd = {4, 4, 8, 0, 'a', 0, 0, 0};
  struct Case {
    const char* what;
    Bytes variable;
    EFI_STATUS status;
    size_t optionalData;
  } cases[] = {
      {"six bytes", {1, 0, 0, 0, 12, 0}, EFI_INVALID_PARAMETER, 0},
      {"description without its NUL", Option(12, u"Disk", false, {}), EFI_INVALID_PARAMETER, 0},
      {"path past the variable", Option(40, u"D", true, kPath), EFI_INVALID_PARAMETER, 0},
      {"zero-length node", Option(8, u"D", true, zeroNode), EFI_INVALID_PARAMETER, 0},
      {"node length below its header", Option(8, u"D", true, shortNode), EFI_INVALID_PARAMETER, 0},
      {"node header cut by the variable's end", Option(10, u"D", true, {4, 4, 8, 0, 'a', 0, 0, 0, 0x7F, 0xFF}),
       EFI_INVALID_PARAMETER, 0},
      {"bytes after the end node inside the list", Option(14, u"D", true, kPath, {1, 2}), EFI_INVALID_PARAMETER, 0},
      {"no end node inside the list", Option(8, u"D", true, noEnd, kEnd), EFI_INVALID_PARAMETER, 0},
      {"path ending at the list's length", Good(), EFI_SUCCESS, 0},
      {"one byte of optional data", Good(u"Disk", {0x5A}), EFI_SUCCESS, 1},
      {"empty description", Good(u""), EFI_SUCCESS, 0},
      // Well formed but naming nothing: bcfg lists it, so it is kept, though never booted.
      {"empty path list", Option(0, u"D", true, {}), EFI_UNSUPPORTED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoadOptionView view = {};
    // The shared view judges the raw bytes directly, before the same bytes go through the variable
    // store and ReadLoadOption.
    bool bcfgTakes = LoadOptionParse(c.variable.data(), c.variable.size(), &view) != FALSE;
    Set(u"Boot0001", c.variable);
    LoadOptionRecord r = {};
    EFI_STATUS s = ReadLoadOption(u"Boot0001", &EFI_GLOBAL_VARIABLE, &r);
    EXPECT_EQ(s, c.status);
    // Only EFI_INVALID_PARAMETER counts as a refusal. The empty path list gives EFI_UNSUPPORTED,
    // yet the view accepts it, so both sides of this comparison are true.
    EXPECT_EQ(bcfgTakes, s != EFI_INVALID_PARAMETER);
    // Only a successful read hands over memory to free. After the other results the record is
    // dropped, and the leak check in TearDown would show anything left behind.
    if (s == EFI_SUCCESS) {
      EXPECT_EQ(r.OptionNumber, 1u);
      EXPECT_EQ(r.OptionType, LoadOptionTypeBoot);
      EXPECT_EQ(r.OptionalDataSize, c.optionalData);
      EXPECT_EQ(r.OptionalData == nullptr, c.optionalData == 0);
      // Comparing kPath.size() bytes is right for every case that gets here, since all of them
      // were built by Good.
      EXPECT_EQ(Bytes(reinterpret_cast<UINT8*>(r.FilePath), reinterpret_cast<UINT8*>(r.FilePath) + kPath.size()), kPath);
      LoadOptionFree(&r);
    }
  }
  LoadOptionRecord r = {};
  EXPECT_EQ(ReadLoadOption(u"Boot0002", &EFI_GLOBAL_VARIABLE, &r), EFI_NOT_FOUND);
  // Another status than the line above, although neither variable exists: the lower-case digit
  // makes the name itself invalid.
  EXPECT_EQ(ReadLoadOption(u"Boot000a", &EFI_GLOBAL_VARIABLE, &r), EFI_INVALID_PARAMETER);
}

TEST_F(LoadOptions, WrittenOptionsReadBackAndDecodeWithTheHostLibrary) {
  const UINT8 opt[] = {9, 8, 7};
  LoadOptionRecord r = {};
  ASSERT_EQ(LoadOptionInit(&r, 10, LoadOptionTypeBoot, LOAD_OPTION_ACTIVE, u"Mine",
                           reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(kPath.data()), opt, sizeof(opt)),
            EFI_SUCCESS);
  ASSERT_EQ(WriteLoadOption(&r), EFI_SUCCESS);
  // One option, one write: WriteLoadOption leaves the order variable alone, which is
  // AddLoadOptionToOrder's work.
  ASSERT_EQ(emu::VariableWrites().size(), 1u);
  EXPECT_EQ(emu::VariableWrites()[0].name, u"Boot000A");
  EXPECT_EQ(emu::VariableWrites()[0].attributes, kNvBsRt);
  std::optional<Bytes> stored = Get(u"Boot000A");
  ASSERT_TRUE(stored.has_value());
  // Byte for byte the layout made by hand: attributes 1, path length 12, the text with its
  // terminator, the path, then 9 8 7.
  EXPECT_EQ(*stored, Good(u"Mine", {9, 8, 7}));
  LoadOptionRecord back = {};
  ASSERT_EQ(ReadLoadOption(u"Boot000A", &EFI_GLOBAL_VARIABLE, &back), EFI_SUCCESS);
  EXPECT_EQ(LoadOptionFind(&r, &back, 1), 0u);
  LoadOptionFree(&back);
  LoadOptionFree(&r);
  // Bad records and arguments.
  EXPECT_EQ(LoadOptionInit(&r, 1, LoadOptionTypeBoot, 0, u"x", reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(kEnd.data()),
                           nullptr, 3),
            EFI_INVALID_PARAMETER);
  // Type 4 is one past LoadOptionTypeMax and has no prefix to build a name from.
  EXPECT_EQ(LoadOptionInit(&r, 1, 4, 0, u"x", reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(kEnd.data()), nullptr, 0),
            EFI_INVALID_PARAMETER);
  r = {};
  r.OptionNumber = LoadOptionNumberUnassigned;
  // Borrowed from the constant above, not allocated, so this record must not be passed to
  // LoadOptionFree.
  r.FilePath = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(kEnd.data()));
  EXPECT_EQ(WriteLoadOption(&r), EFI_INVALID_PARAMETER);
#if !defined(FRONTPAGE_HAVE_EFIBOOT)
  // Comes after the checks that need no host library, so those have run even where the test is
  // listed as skipped.
  GTEST_SKIP() << "libefiboot is not installed on this host";
#else
  // A copy, because the host routines take pointers to non-const data.
  Bytes mine = *stored;
  ASSERT_TRUE(efi_loadopt_is_valid(mine.data(), mine.size()));
  EXPECT_STREQ(reinterpret_cast<const char*>(efi_loadopt_desc(mine.data(), static_cast<ssize_t>(mine.size()))), "Mine");
  unsigned char* data = nullptr;
  size_t length = 0;
  ASSERT_EQ(efi_loadopt_optional_data(mine.data(), mine.size(), &data, &length), 0);
  EXPECT_EQ(Bytes(data, data + length), Bytes({9, 8, 7}));
  // And what the host library makes reads here.
  uint8_t theirs[256];
  unsigned char desc[] = "Theirs";
  uint8_t extra[] = {1, 2};
  Bytes path = kPath;
  // The description goes in as 8-bit text and is read back below as UTF-16, so the conversion is
  // the host library's.
  ssize_t size = efi_loadopt_create(theirs, sizeof(theirs), LOAD_OPTION_ACTIVE, path.data(),
                                    static_cast<ssize_t>(path.size()), desc, extra, sizeof(extra));
  ASSERT_GT(size, 0);
  Set(u"Boot0003", Bytes(theirs, theirs + size));
  ASSERT_EQ(ReadLoadOption(u"Boot0003", &EFI_GLOBAL_VARIABLE, &back), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(back.Description), u"Theirs");
  EXPECT_EQ(back.OptionalDataSize, 2u);
  LoadOptionFree(&back);
#endif
}

// Two records alike except for their paths, 4 bytes against 12. The sizes must be compared first,
// or the byte comparison would read 8 bytes beyond the shorter path.
TEST_F(LoadOptions, FindComparesPathSizesBeforeBytes) {
  LoadOptionRecord stored = {};
  LoadOptionRecord key = {};
  ASSERT_EQ(LoadOptionInit(&stored, 1, LoadOptionTypeBoot, 1, u"D", reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(kEnd.data()),
                           nullptr, 0),
            EFI_SUCCESS);
  // The key's longer path would be compared past the end of the stored one's copy.
  ASSERT_EQ(LoadOptionInit(&key, 1, LoadOptionTypeBoot, 1, u"D", reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(kPath.data()),
                           nullptr, 0),
            EFI_SUCCESS);
  EXPECT_EQ(LoadOptionFind(&key, &stored, 1), ~UINTN(0));
  EXPECT_EQ(LoadOptionFind(&stored, &stored, 1), 0u);
  LoadOptionFree(&stored);
  LoadOptionFree(&key);
}

// The hash index gives LoadOptionFind's answers: the first of equal records, none for a key
// that differs in any compared field, and the same when its table could not be allocated.
TEST_F(LoadOptions, IndexAnswersAsFindDoes) {
  // Differs from kPath in a single byte and not in size, so only a comparison of the contents
  // tells them apart.
  const Bytes other = {4, 4, 8, 0, 'b', 0, 0, 0, 0x7F, 0xFF, 4, 0};
  const UINT8 data[2] = {1, 2};
  struct Spec {
    UINT32 type, attributes;
    const char16_t* description;
    const Bytes* path;
    UINT32 dataSize;
  } specs[] = {
      {LoadOptionTypeBoot, 1, u"Disk", &kPath, 0},     // 0
      {LoadOptionTypeBoot, 1, u"Disk", &other, 0},     // 1: another path of the same size
      {LoadOptionTypeBoot, 1, u"Disk", &kPath, 0},     // 2: equal to 0
      {LoadOptionTypeBoot, 1, u"Disk", &kPath, 2},     // 3: optional data
      {LoadOptionTypeBoot, 1, u"Disk", &kEnd, 0},      // 4: a shorter path
      {LoadOptionTypeDriver, 1, u"Disk", &kPath, 0},   // 5: another type
      {LoadOptionTypeBoot, 0, u"Disk", &kPath, 0},     // 6: inactive
      {LoadOptionTypeBoot, 1, u"Disk 2", &kPath, 0},   // 7: another text
  };
  constexpr size_t n = sizeof(specs) / sizeof(specs[0]);
  LoadOptionRecord records[n] = {};
  for (size_t i = 0; i < n; ++i)
    ASSERT_EQ(LoadOptionInit(&records[i], i, specs[i].type, specs[i].attributes, specs[i].description,
                             reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(specs[i].path->data()),
                             specs[i].dataSize ? data : nullptr, specs[i].dataSize),
              EFI_SUCCESS);
  // Record 2 equals record 0, so looking it up gives 0, the first match. Each other record finds
  // itself.
  const UINTN expected[n] = {0, 1, 0, 3, 4, 5, 6, 7};
  // The second pass makes the table's allocation fail, and the lookups must still give the same
  // answers.
  for (bool tableAllocated : {true, false}) {
    SCOPED_TRACE(tableAllocated ? "table" : "no table");
    LoadOptionIndex index;
    // Only the first and the last five as stored: the others are missing keys.
    if (!tableAllocated) emu::FailNthAllocation(1);
    EXPECT_EQ(LoadOptionIndexBuild(&index, records, 3), tableAllocated ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES);
    // Switched off at once, so that no later allocation in this pass is hit.
    emu::FailNthAllocation(0);
    for (size_t i = 0; i < n; ++i) {
      // With three records indexed, key 2 still resolves to 0, while keys 3 to 7 are not among
      // them and must give all ones.
      const UINTN want = expected[i] < 3 ? expected[i] : ~UINTN(0);
      EXPECT_EQ(LoadOptionIndexFind(&index, &records[i]), want) << i;
      EXPECT_EQ(LoadOptionFind(&records[i], records, 3), want) << i;
    }
    // Called in both passes, so it has to accept an index whose table was never allocated.
    LoadOptionIndexFree(&index);
    ASSERT_EQ(LoadOptionIndexBuild(&index, records, n), EFI_SUCCESS);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(LoadOptionIndexFind(&index, &records[i]), expected[i]) << i;
    LoadOptionIndexFree(&index);
  }
  // A field replaced by the caller is freed on its own; the record's copy goes with it.
  CHAR16* former = records[0].Description;
  // The new text is an allocation of its own, while the old one lies inside the record's Storage.
  records[0].Description = static_cast<CHAR16*>(PoolDuplicate(sizeof(u"New"), u"New"));
  // Frees nothing here, as the former text is part of the record's one allocation; freeing it
  // separately would pass the pool an address it never handed out.
  LoadOptionFreeReplaced(&records[0], former);
  // For record 0 this must release both the replaced description and Storage; the leak check in
  // TearDown notices if either stays.
  for (LoadOptionRecord& r : records) LoadOptionFree(&r);
}

TEST_F(LoadOptions, FreeNumberSkipsOrderBootNextAndStoredOptions) {
  UINTN n = 99;
  // With no order, no BootNext and no stored options the search starts and ends at 0.
  ASSERT_EQ(FindFreeOptionNumber(LoadOptionTypeBoot, &n), EFI_SUCCESS);
  EXPECT_EQ(n, 0u);
  Set(u"BootOrder", Order({0, 1, 3}));
  Set(u"BootNext", Order({2}));
  ASSERT_EQ(FindFreeOptionNumber(LoadOptionTypeBoot, &n), EFI_SUCCESS);
  // 0, 1 and 3 are in the order and 2 is BootNext's, so 4 is the lowest number left, although no
  // Boot#### variable exists yet.
  EXPECT_EQ(n, 4u);
  // An option another tool wrote without ordering it is not free to overwrite.
  Set(u"Boot0004", Good());
  ASSERT_EQ(FindFreeOptionNumber(LoadOptionTypeBoot, &n), EFI_SUCCESS);
  EXPECT_EQ(n, 5u);
  // BootNext reserves nothing for the other types, nor when it is not one number.
  ASSERT_EQ(FindFreeOptionNumber(LoadOptionTypeDriver, &n), EFI_SUCCESS);
  // BootOrder holds 0 too, but each type is numbered separately.
  EXPECT_EQ(n, 0u);
  Set(u"BootOrder", Order({0, 1}));
  Set(u"BootNext", Order({2, 9}));
  ASSERT_EQ(FindFreeOptionNumber(LoadOptionTypeBoot, &n), EFI_SUCCESS);
  // Two numbers make BootNext four bytes long, so it is ignored and 2 is free again.
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(FindFreeOptionNumber(4, &n), EFI_INVALID_PARAMETER);
}

TEST_F(LoadOptions, FreeNumberOfAFullOrderIsOutOfResources) {
  // The fixture's machine is replaced by one with a larger store: an order of all 65,536 numbers
  // takes 131,072 bytes in one variable.
  emu::Shutdown();
  emu::MachineConfig config;
  config.variableStoreLimit = 1 << 20;
  config.variableMaxSize = 1 << 19;
  emu::Boot(config);
  UefiImageInit(nullptr, emu::SystemTable());
  Bytes all;
  // The counter is 32 bits wide because a 16-bit one would wrap to 0 and never reach 0x10000.
  for (uint32_t i = 0; i < 0x10000; ++i) Put16(all, static_cast<uint16_t>(i));
  Set(u"BootOrder", all);
  UINTN n = 7;
  EXPECT_EQ(FindFreeOptionNumber(LoadOptionTypeBoot, &n), EFI_OUT_OF_RESOURCES);
  // The output keeps its former value on failure.
  EXPECT_EQ(n, 7u);
  // SetUp's figure came from the machine shut down above, so TearDown needs one from this machine.
  baseline_ = emu::OutstandingAllocations(nullptr);
}

TEST_F(LoadOptions, DeleteDropsTheFirstOrderEntryAndTheVariable) {
  // The duplicate shows that one call removes one entry: the second 5 stays in the order even
  // though the variable is gone.
  Set(u"BootOrder", Order({5, 5}));
  Set(u"Boot0005", Good());
  EXPECT_EQ(DeleteLoadOption(5, LoadOptionTypeBoot), EFI_SUCCESS);
  EXPECT_EQ(Get(u"BootOrder"), Order({5}));
  EXPECT_FALSE(Get(u"Boot0005").has_value());
  // An odd trailing byte is no entry; whole entries are written back.
  Bytes odd = Order({5, 6});
  // The variable is now five bytes, 05 00 06 00 77. Two whole entries are read, 6 is removed, and
  // only 05 00 is written back.
  odd.push_back(0x77);
  Set(u"BootOrder", odd);
  // The status is not checked, since Boot0006 was never stored; the point is the order that
  // remains.
  DeleteLoadOption(6, LoadOptionTypeBoot);
  EXPECT_EQ(Get(u"BootOrder"), Order({5}));
  // Four hex digits end at FFFF, so 0x10000 names no variable.
  EXPECT_EQ(DeleteLoadOption(0x10000, LoadOptionTypeBoot), EFI_INVALID_PARAMETER);
}

TEST_F(LoadOptions, ReadAllDeletesOnlyMissingAndMalformedOptions) {
  // A null Count is accepted here because without a BootOrder it is not written.
  EXPECT_EQ(ReadAllLoadOptions(nullptr), nullptr) << "no BootOrder";
  // Boot0002 is never stored, so its entry stands for a missing option.
  Set(u"BootOrder", Order({1, 2, 3, 4, 5}));
  Set(u"Boot0001", Good(u"One"));
  Set(u"Boot0003", Option(40, u"D", true, kPath));  // malformed
  Set(u"Boot0004", Good(u"Four"));
  Set(u"Boot0005", Option(0, u"No path", true, {}));  // bcfg's, kept
  UINTN count = 0;
  LoadOptionRecord* all = ReadAllLoadOptions(&count);
  ASSERT_NE(all, nullptr);
  // Only 1 and 4 can be booted. 5 has no path, so it is left out of the array but not out of the
  // store.
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(std::u16string(all[0].Description), u"One");
  EXPECT_EQ(std::u16string(all[1].Description), u"Four");
  LoadOptionArrayFree(all, count);
  // 2 was missing and 3 malformed, so both entries go. 5 stays in the order although the array
  // lacks it.
  EXPECT_EQ(Get(u"BootOrder"), Order({1, 4, 5}));
  EXPECT_FALSE(Get(u"Boot0003").has_value());
  EXPECT_TRUE(Get(u"Boot0005").has_value());
}

// Whichever allocation fails, the valid option and its order entry survive the read.
TEST_F(LoadOptions, ReadAllKeepsValidOptionsWhenMemoryRunsOut) {
  Set(u"BootOrder", Order({4}));
  Set(u"Boot0004", Good(u"Four"));
  // Each round fails a different allocation. If n is beyond the number the read makes, that round
  // is an ordinary read.
  for (uint64_t n = 1; n <= 12; ++n) {
    SCOPED_TRACE(n);
    emu::FailNthAllocation(n);
    UINTN count = 0;
    LoadOptionRecord* all = ReadAllLoadOptions(&count);
    // Cleared before the checks, so a failure not yet used up cannot strike outside the read.
    emu::FailNthAllocation(0);
    // The result may be null or an array, depending on which allocation failed.
    if (all != nullptr) LoadOptionArrayFree(all, count);
    // Running out of memory says nothing about the option, so it must not be treated like a
    // missing or malformed one, whose entry is removed.
    EXPECT_EQ(Get(u"BootOrder"), Order({4}));
    EXPECT_TRUE(Get(u"Boot0004").has_value());
  }
}

TEST_F(LoadOptions, AddWritesOrderThenOptionAndUndoesAFailure) {
  LoadOptionRecord r = {};
  ASSERT_EQ(LoadOptionInit(&r, LoadOptionNumberUnassigned, LoadOptionTypeBoot, 1, u"New",
                           reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(kPath.data()), nullptr, 0),
            EFI_SUCCESS);
  Set(u"BootOrder", Order({0}));
  Set(u"Boot0001", Good(u"Unordered"));
  emu::ClearVariableWrites();
  ASSERT_EQ(AddLoadOptionToOrder(&r), EFI_SUCCESS);
  // 0 is in the order and 1 is stored without being ordered, so the record gets 2, and the number
  // is written back into it.
  EXPECT_EQ(r.OptionNumber, 2u);
  ASSERT_EQ(emu::VariableWrites().size(), 2u);
  EXPECT_EQ(emu::VariableWrites()[0].name, u"BootOrder");
  EXPECT_EQ(emu::VariableWrites()[1].name, u"Boot0002");
  EXPECT_EQ(Get(u"BootOrder"), Order({0, 2}));
  EXPECT_EQ(Get(u"Boot0001"), Good(u"Unordered"));
  // Already ordered: nothing written.
  emu::ClearVariableWrites();
  // The record kept number 2 from the first call, which is now in the order.
  EXPECT_EQ(AddLoadOptionToOrder(&r), EFI_ALREADY_STARTED);
  EXPECT_TRUE(emu::VariableWrites().empty());
  // The option write fails: the order entry goes again.
  r.OptionNumber = LoadOptionNumberUnassigned;
  // 3 is the number the next call will choose: 0 and 2 are ordered, and 1 and 2 are stored.
  emu::FailVariableWrites(u"Boot0003", EFI_DEVICE_ERROR);
  EXPECT_EQ(AddLoadOptionToOrder(&r), EFI_DEVICE_ERROR);
  // EFI_SUCCESS as the status lifts the injected failure.
  emu::FailVariableWrites(u"Boot0003", EFI_SUCCESS);
  // The entry for 3 was written before the option failed, so this equality proves it was taken out
  // again.
  EXPECT_EQ(Get(u"BootOrder"), Order({0, 2}));
  EXPECT_FALSE(Get(u"Boot0003").has_value());
  // Recovery options have no order.
  r.OptionType = LoadOptionTypePlatformRecovery;
  EXPECT_EQ(AddLoadOptionToOrder(&r), EFI_INVALID_PARAMETER);
  LoadOptionFree(&r);
}

// A recovery option is volatile and locked: the lock is asked for its name alone, before the
// write, and once the driver stage ends nobody rewrites or deletes it.
TEST_F(LoadOptions, RecoveryOptionsAreWrittenThroughTheVariableLock) {
  LoadOptionRecord r = {};
  ASSERT_EQ(LoadOptionInit(&r, 0, LoadOptionTypePlatformRecovery, LOAD_OPTION_ACTIVE, u"Recovery",
                           reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(kPath.data()), nullptr, 0),
            EFI_SUCCESS);
  LoadOptionRecord boot = {};
  ASSERT_EQ(LoadOptionInit(&boot, 1, LoadOptionTypeBoot, LOAD_OPTION_ACTIVE, u"Disk",
                           reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(kPath.data()), nullptr, 0),
            EFI_SUCCESS);
  // Written before the recovery option, so the list of lock requests below would show it if the
  // lock were asked for ordinary options too.
  ASSERT_EQ(WriteLoadOption(&boot), EFI_SUCCESS);
  ASSERT_EQ(WriteLoadOption(&r), EFI_SUCCESS);
  EXPECT_EQ(emu::VariableLockRequests(), std::vector<std::u16string>{u"PlatformRecovery0000"});
  UINT32 attributes = 0;
  UINT8 buffer[256];
  UINTN size = sizeof(buffer);
  ASSERT_EQ(emu::RuntimeServices()->GetVariable(u"PlatformRecovery0000", &EFI_GLOBAL_VARIABLE, &attributes, &size, buffer),
            EFI_SUCCESS);
  // 2 + 4, boot service and runtime access without the non-volatile bit.
  EXPECT_EQ(attributes, 6u);
  EXPECT_EQ(Bytes(buffer, buffer + size), Option(static_cast<uint16_t>(kPath.size()), u"Recovery", true, kPath));
  // Until here the lock was only requested; from now on writes to the locked name are refused.
  emu::EndOfDriverStage();
  emu::ExpectRule("read-only variable");  // the writes below are refused, as they should be
  EXPECT_EQ(WriteLoadOption(&r), EFI_WRITE_PROTECTED);
  EXPECT_EQ(emu::RuntimeServices()->SetVariable(u"PlatformRecovery0000", &EFI_GLOBAL_VARIABLE, 6, 0, nullptr),
            EFI_WRITE_PROTECTED);
  // Deleting is a write as well, so it meets the same refusal, and the caller gets that status
  // rather than a success.
  EXPECT_EQ(DeleteLoadOption(0, LoadOptionTypePlatformRecovery), EFI_WRITE_PROTECTED);
  EXPECT_TRUE(Get(u"PlatformRecovery0000").has_value());
  EXPECT_EQ(WriteLoadOption(&boot), EFI_SUCCESS);  // other options stay writable
  LoadOptionFree(&r);
  LoadOptionFree(&boot);
}

TEST_F(LoadOptions, FailedWriteIsReportedWithNameAndData) {
  const UINT8 data[] = {1, 2, 3};
  // Only 2 of the 3 bytes are written. The successful call matters for the next line: it must
  // raise no status code.
  EXPECT_EQ(SetVariableAndReport(u"BootCurrent", &EFI_GLOBAL_VARIABLE, 6, 2, data), EFI_SUCCESS);
  EXPECT_TRUE(emu::StatusCodeReports().empty());
  emu::FailVariableWrites(u"Timeout", EFI_DEVICE_ERROR);
  // The caller still receives the write's own status; the report comes in addition to it.
  EXPECT_EQ(SetVariableAndReport(u"Timeout", &EFI_GLOBAL_VARIABLE, kNvBsRt, 3, data), EFI_DEVICE_ERROR);
  ASSERT_EQ(emu::StatusCodeReports().size(), 1u);
  const emu::StatusCodeReport& r = emu::StatusCodeReports()[0];
  EXPECT_EQ(r.type, 2u);
  EXPECT_EQ(r.value, 0x03058002u);
  ASSERT_TRUE(r.hasData);
  EXPECT_EQ(std::memcmp(&r.dataType, &VARIABLE_WRITE_FAILURE_DATA_GUID, sizeof(EFI_GUID)), 0);
  // 48 bytes of fixed part, 16 for "Timeout" (seven characters and the terminator, two bytes each)
  // and 3 of data.
  ASSERT_EQ(r.data.size(), 48u + 16 + 3);
  VariableWriteFailureData fixed;
  // Copied out because the report's data is a plain byte string with no promised alignment for the
  // structure.
  std::memcpy(&fixed, r.data.data(), sizeof(fixed));
  EXPECT_EQ(std::memcmp(&fixed.VendorGuid, &EFI_GLOBAL_VARIABLE, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(fixed.NameSize, 16u);
  EXPECT_EQ(fixed.DataSize, 3u);
  EXPECT_EQ(fixed.SetVariableStatus, EFI_DEVICE_ERROR);
  EXPECT_EQ(fixed.Attributes, kNvBsRt);
  // The name starts right after the fixed part. Seven characters are taken, leaving out the
  // terminator that NameSize counts.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(r.data.data() + 48), 7), u"Timeout");
  // The data follows the name at 48 + 16 = 64.
  EXPECT_EQ(r.data.substr(64), std::string("\x01\x02\x03", 3));
}

}  // namespace
