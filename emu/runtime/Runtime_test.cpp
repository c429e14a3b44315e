/*
 * Tests the runtime services through the function table that InitRuntimeServices fills, the way a
 * booted image would call them. The fixture boots the services on a fake clock and a fake power
 * switch, and a second boot on the same file stands for a restart of the machine. Most tests write
 * with Set, read back with Get or Walk, and compare both the status and what is left in the store,
 * so a refused write must also leave the old value alone. Tests about files shut the services down
 * before they plant or inspect bytes, because shutdown writes the store back. Tests about rules
 * compare slices of the RulesBroken log taken around the calls.
 */
#include "emu/runtime/Runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

namespace emu {
namespace {

// Two namespaces for the same names: a variable is found by name and GUID together, so a value set
// under one must not show up under the other.
constexpr EFI_GUID kGuidA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kGuidB = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {8, 7, 6, 5, 4, 3, 2, 1}};
constexpr UINT32 NV = EFI_VARIABLE_NON_VOLATILE, BS = EFI_VARIABLE_BOOTSERVICE_ACCESS,
                 RT = EFI_VARIABLE_RUNTIME_ACCESS, APPEND = EFI_VARIABLE_APPEND_WRITE,
                 TIMED = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

// Time in nanoseconds as the services see it; it stands still unless a test moves it.
// RuntimeConfig takes plain function pointers, which cannot carry a fixture's this, so the clock
// and the power-off list are globals that SetUp resets.
uint64_t gNow = 0;
uint64_t FakeNow() { return gNow; }
std::vector<PowerOffRecord> gPowerOffs;
// Records the call and returns, so ResetSystem comes back to the test instead of ending the
// process.
void FakePowerOff(const PowerOffRecord& r) { gPowerOffs.push_back(r); }

// Owns one set of runtime services and one scratch directory per test. booted_ must match whether
// the services are up: a test that calls ShutdownRuntimeServices itself sets it to false, or Boot
// and TearDown would shut down a second time.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart. Tests in one process share
    // the path, hence the removal before it is created again.
    dir_ = std::filesystem::temp_directory_path() / ("emu_runtime_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    gNow = 0;
    gPowerOffs.clear();
  }
  void TearDown() override {
    // Shutdown comes before the directory is removed, since it writes the store back into that
    // directory.
    if (booted_) ShutdownRuntimeServices();
    std::filesystem::remove_all(dir_);
  }
  // Starts the services, ending the previous run first so that its store is on disk before the new
  // run loads it. Without a file nothing carries over, so a plain Boot() gives an empty store.
  // maxVariableSize keeps its default of 8 KiB, which the size test counts on.
  void Boot(uint64_t limit = 64 * 1024, std::string file = "") {
    if (booted_) ShutdownRuntimeServices();
    RuntimeConfig c;
    c.varsFile = file;
    c.storeLimit = limit;
    c.nowNs = FakeNow;
    c.powerOff = FakePowerOff;
    InitRuntimeServices(&rt_, c);
    booted_ = true;
  }
  void Reboot(const std::string& file) { Boot(64 * 1024, file); }
  EFI_STATUS Set(const char16_t* name, UINT32 attrs, const std::string& data, const EFI_GUID& guid = kGuidA) {
    // Empty data goes out as size 0 with a null pointer, which deletes the variable unless APPEND
    // is set.
    return rt_.SetVariable(name, &guid, attrs, data.size(), data.empty() ? nullptr : data.data());
  }
  // The value, or nullopt when GetVariable does not find it.
  std::optional<std::string> Get(const char16_t* name, UINT32* attrs = nullptr, const EFI_GUID& guid = kGuidA) {
    // Values read through this helper must fit in 4096 bytes; the maximum-size test asks
    // GetVariable for the size instead.
    char buf[4096];
    UINTN size = sizeof buf;
    EFI_STATUS s = rt_.GetVariable(name, &guid, attrs, &size, buf);
    if (s == EFI_NOT_FOUND) return std::nullopt;
    EXPECT_EQ(s, EFI_SUCCESS);
    // Built from the returned size rather than up to a terminator, so zero bytes inside a value
    // are compared too.
    return std::string(buf, size);
  }
  std::string Path(const char* name) { return (dir_ / name).string(); }

  EFI_RUNTIME_SERVICES rt_{};
  std::filesystem::path dir_;
  bool booted_ = false;
};

TEST_F(RuntimeTest, GetVariableSizeProbe) {
  Boot();
  ASSERT_EQ(Set(u"Var", BS | RT, "abc"), EFI_SUCCESS);
  UINTN size = 0;
  EXPECT_EQ(rt_.GetVariable(u"Var", &kGuidA, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3u);
  UINT32 attrs = 0;
  // One byte short of the 3 needed. The attributes and the required size are still reported with
  // the error.
  size = 2;
  char buf[8] = {};
  EXPECT_EQ(rt_.GetVariable(u"Var", &kGuidA, &attrs, &size, buf), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(attrs, BS | RT);
  EXPECT_EQ(size, 3u);
  // size is 3 from the call before, which is enough for the value, so the null buffer itself is
  // the error here and not a size probe.
  EXPECT_EQ(rt_.GetVariable(u"Var", &kGuidA, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  size = sizeof buf;
  EXPECT_EQ(rt_.GetVariable(u"Var", &kGuidA, nullptr, &size, buf), EFI_SUCCESS);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(rt_.GetVariable(u"Var", &kGuidB, nullptr, &size, buf), EFI_NOT_FOUND);
  EXPECT_EQ(rt_.GetVariable(nullptr, &kGuidA, nullptr, &size, buf), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_.GetVariable(u"Var", nullptr, nullptr, &size, buf), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_.GetVariable(u"Var", &kGuidA, nullptr, nullptr, buf), EFI_INVALID_PARAMETER);
}

TEST_F(RuntimeTest, SetVariableAttributeRules) {
  // One write and its outcome. For a refused write, after is the value from before it, which shows
  // that the refusal changed nothing.
  struct Case {
    const char* what;
    bool existing;  // "Var" = "ab" with NV|BS first
    UINT32 attrs;
    const char* data;
    EFI_STATUS expected;
    const char* after;  // the value afterwards; nullptr: absent
  };
  const Case cases[] = {
      {"BS", false, BS, "x", EFI_SUCCESS, "x"},
      {"NV+BS+RT", false, NV | BS | RT, "x", EFI_SUCCESS, "x"},
      {"RT without BS", false, RT, "x", EFI_INVALID_PARAMETER, nullptr},
      {"NV+RT", false, NV | RT, "x", EFI_INVALID_PARAMETER, nullptr},
      {"NV alone", false, NV, "x", EFI_INVALID_PARAMETER, nullptr},
      {"unknown bit", false, BS | 0x80, "x", EFI_INVALID_PARAMETER, nullptr},
      {"authenticated (deprecated)", false, NV | BS | 0x10, "x", EFI_UNSUPPORTED, nullptr},
      {"hardware error record", false, NV | BS | RT | 0x08, "x", EFI_UNSUPPORTED, nullptr},
      {"delete missing by attributes 0", false, 0, "", EFI_NOT_FOUND, nullptr},
      {"delete missing by size 0", false, BS, "", EFI_NOT_FOUND, nullptr},
      {"append creates", false, NV | BS | APPEND, "cd", EFI_SUCCESS, "cd"},
      {"changed attributes", true, BS, "x", EFI_INVALID_PARAMETER, "ab"},
      {"added RT", true, NV | BS | RT, "x", EFI_INVALID_PARAMETER, "ab"},
      {"rewrite", true, NV | BS, "z", EFI_SUCCESS, "z"},
      {"append", true, NV | BS | APPEND, "cd", EFI_SUCCESS, "abcd"},
      {"append nothing", true, NV | BS | APPEND, "", EFI_SUCCESS, "ab"},
      {"delete by attributes 0", true, 0, "", EFI_SUCCESS, nullptr},
      {"delete by size 0", true, NV | BS, "", EFI_SUCCESS, nullptr},
      {"delete with other attributes", true, BS, "", EFI_INVALID_PARAMETER, "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh in-memory store for each case, so "Var" exists beforehand just where the case asks
    // for it.
    Boot();
    if (c.existing) {
      ASSERT_EQ(Set(u"Var", NV | BS, "ab"), EFI_SUCCESS);
    }
    EXPECT_EQ(Set(u"Var", c.attrs, c.data), c.expected);
    std::optional<std::string> v = Get(u"Var");
    if (c.after)
      EXPECT_EQ(v, c.after);
    else
      EXPECT_EQ(v, std::nullopt);
  }
  Boot();
  // A null pointer with a non-zero size is an error, unlike the null with size 0 that Set sends
  // for a delete.
  EXPECT_EQ(rt_.SetVariable(u"Var", &kGuidA, BS, 4, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"", BS, "x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_.SetVariable(nullptr, &kGuidA, BS, 1, "x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_.SetVariable(u"Var", nullptr, BS, 1, "x"), EFI_INVALID_PARAMETER);
}

// The rules broken since `before` entries of RulesBroken.
std::vector<std::string> RulesSince(size_t before) {
  // Copies the tail of the log. With 3 entries before and 5 now, the result is the last 2. The min
  // keeps the start inside the list should it be shorter than before.
  const std::vector<std::string>& all = RulesBroken();
  return {all.begin() + long(std::min(before, all.size())), all.end()};
}

TEST_F(RuntimeTest, GlobalVariablesKeepTheirAttributesAndReadOnlyOnesRefuseWrites) {
  // The cases below break these two rules on purpose, so both are announced before the first
  // write.
  ExpectRule("read-only variable");
  ExpectRule("variable attributes");
  using Rules = std::vector<std::string>;
  const Rules none, readOnly{"read-only variable"}, attributes{"variable attributes"};
  struct Case {
    const char16_t* name;
    UINT32 attrs;
    // Becomes a std::string in Set, so it ends at the first zero byte: "\x01\x00" sends one byte
    // and "\x00" sends none.
    const char* data;
    EFI_STATUS expected;
    Rules rules;
  };
  const Case cases[] = {
      {u"SecureBoot", BS | RT, "\x01", EFI_WRITE_PROTECTED, readOnly},
      {u"SetupMode", NV | BS | RT, "\x00", EFI_WRITE_PROTECTED, readOnly},
      {u"PlatformLangCodes", BS | RT, "en-US", EFI_WRITE_PROTECTED, readOnly},
      {u"OsIndicationsSupported", BS | RT, "12345678", EFI_WRITE_PROTECTED, readOnly},
      {u"VendorKeys", 0, "", EFI_WRITE_PROTECTED, readOnly},  // nor deleted
      {u"PlatformRecovery0000", BS | RT, "x", EFI_WRITE_PROTECTED, readOnly},
      {u"BootOrder", NV | BS | RT, "\x01\x00", EFI_SUCCESS, none},
      {u"BootOrder", BS | RT, "\x01\x00", EFI_INVALID_PARAMETER, attributes},
      {u"BootOrder", NV | BS, "\x01\x00", EFI_INVALID_PARAMETER, attributes},
      {u"BootOrder", NV | BS | RT | APPEND, "\x01\x00", EFI_SUCCESS, none},
      {u"Boot000A", NV | BS | RT, "opt", EFI_SUCCESS, none},
      {u"Boot000A", BS, "opt", EFI_INVALID_PARAMETER, attributes},
      {u"Driver1234", BS | RT, "opt", EFI_INVALID_PARAMETER, attributes},
      {u"Key0001", NV | BS, "key", EFI_INVALID_PARAMETER, attributes},
      {u"SysPrepFFFF", NV | BS | RT, "x", EFI_SUCCESS, none},
      {u"PlatformLang", BS | RT, "fr-FR", EFI_INVALID_PARAMETER, attributes},
      {u"Timeout", NV | BS | RT, "\x05\x00", EFI_SUCCESS, none},
      {u"BootNext", BS | RT, "\x01\x00", EFI_INVALID_PARAMETER, attributes},
      {u"BootCurrent", BS | RT, "\x01\x00", EFI_SUCCESS, none},  // the boot manager writes it
      {u"BootCurrent", NV | BS | RT, "\x01\x00", EFI_INVALID_PARAMETER, attributes},
      {u"ConInDev", NV | BS | RT, "dp", EFI_INVALID_PARAMETER, attributes},
      // Not the standard's names: lowercase digits, a fifth digit, another GUID.
      {u"Boot000a", BS, "x", EFI_SUCCESS, none},
      {u"Boot00001", BS, "x", EFI_SUCCESS, none},
  };
  for (const Case& c : cases) {
    // The names are plain ASCII, so narrowing them character by character gives a readable label.
    // The attributes are added because BootOrder, Boot000A and BootCurrent appear more than once.
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)) + " " +
                 std::to_string(c.attrs));
    Boot();
    // Taken after Boot, so the slice compared below holds just what this one write broke.
    size_t before = RulesBroken().size();
    EXPECT_EQ(Set(c.name, c.attrs, c.data, EFI_GLOBAL_VARIABLE), c.expected);
    EXPECT_EQ(RulesSince(before), c.rules);
    // The store was empty at the start of the case, so the variable exists exactly when the write
    // was accepted.
    EXPECT_EQ(Get(c.name, nullptr, EFI_GLOBAL_VARIABLE).has_value(), c.expected == EFI_SUCCESS);
  }
  // Under another GUID the names are free; the platform sets its own read-only variables; a
  // delete by attributes 0 is no attribute change.
  Boot();
  size_t before = RulesBroken().size();
  EXPECT_EQ(Set(u"SecureBoot", BS, "x", kGuidA), EFI_SUCCESS);
  EXPECT_EQ(Set(u"BootOrder", BS, "x", kGuidA), EFI_SUCCESS);
  EXPECT_EQ(StorePlatformVariable(u"SecureBoot", EFI_GLOBAL_VARIABLE, BS | RT, "\x01", 1), EFI_SUCCESS);
  EXPECT_EQ(Get(u"SecureBoot", nullptr, EFI_GLOBAL_VARIABLE), "\x01");
  // Size 0 makes this a delete. It is refused as well, and the value the platform stored stays.
  EXPECT_EQ(Set(u"SecureBoot", BS | RT, "", EFI_GLOBAL_VARIABLE), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Get(u"SecureBoot", nullptr, EFI_GLOBAL_VARIABLE), "\x01");
  ASSERT_EQ(Set(u"Boot0001", NV | BS | RT, "opt", EFI_GLOBAL_VARIABLE), EFI_SUCCESS);
  EXPECT_EQ(Set(u"Boot0001", 0, "", EFI_GLOBAL_VARIABLE), EFI_SUCCESS);
  // One entry for the whole block: the refused delete of SecureBoot. The platform's own write, the
  // writes under kGuidA and the deletion of Boot0001 add nothing.
  EXPECT_EQ(RulesSince(before), readOnly);
}

TEST_F(RuntimeTest, OneVariableIsBoundedByTheMaximumSize) {
  Boot();
  UINT64 max = 0, remaining = 0, biggest = 0;
  ASSERT_EQ(rt_.QueryVariableInfo(NV | BS, &max, &remaining, &biggest), EFI_SUCCESS);
  // The 64 KiB store has plenty of room, so the reported maximum is the configured one.
  EXPECT_EQ(biggest, 8u * 1024);
  // Name (with its terminator) and data count: "V" takes 4 bytes.
  EXPECT_EQ(Set(u"V", NV | BS, std::string(8 * 1024 - 4, 'a')), EFI_SUCCESS);
  // One byte more than above: 4 + 8189 is 8193, past the limit of 8192. The store still has room,
  // so the status is EFI_INVALID_PARAMETER and not EFI_OUT_OF_RESOURCES.
  EXPECT_EQ(Set(u"W", NV | BS, std::string(8 * 1024 - 3, 'a')), EFI_INVALID_PARAMETER);
  // An append is measured by its result: 4 + 8188 + 1 is 8193. The size probe below shows that the
  // value did not grow.
  EXPECT_EQ(Set(u"V", NV | BS | APPEND, "b"), EFI_INVALID_PARAMETER);
  UINTN size = 0;
  EXPECT_EQ(rt_.GetVariable(u"V", &kGuidA, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 8u * 1024 - 4);
  // The name alone breaks the limit: 4096 characters of 2 bytes plus the terminator are 8194
  // bytes, before any data.
  std::u16string longName(4 * 1024, u'n');
  EXPECT_EQ(Set(longName.c_str(), BS, "x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Get(longName.c_str()), std::nullopt);
  // A store smaller than the maximum bounds the reported size by what it can hold.
  Boot(256);
  ASSERT_EQ(rt_.QueryVariableInfo(BS, &max, &remaining, &biggest), EFI_SUCCESS);
  // 256 - 32 leaves 224 bytes for name and data, far below the configured 8 KiB.
  EXPECT_EQ(biggest, 256u - kVariableOverhead);
}

// Walks GetNextVariableName with a buffer that grows on EFI_BUFFER_TOO_SMALL.
std::vector<std::pair<std::u16string, EFI_GUID>> Walk(EFI_RUNTIME_SERVICES& rt) {
  std::vector<std::pair<std::u16string, EFI_GUID>> out;
  // A lone terminator is the empty name, which asks for the first variable. The one-element buffer
  // also makes the first variable found take the EFI_BUFFER_TOO_SMALL path.
  std::vector<CHAR16> name(1, 0);
  EFI_GUID guid{};
  for (;;) {
    UINTN size = name.size() * sizeof(CHAR16);
    EFI_STATUS s = rt.GetNextVariableName(&size, name.data(), &guid);
    if (s == EFI_BUFFER_TOO_SMALL) {
      EXPECT_GT(size, name.size() * sizeof(CHAR16));
      // size now holds the bytes needed. Resizing keeps the previous name at the front of the
      // buffer, so the repeated call goes on from the same variable.
      name.resize(size / sizeof(CHAR16));
      continue;
    }
    if (s == EFI_NOT_FOUND) return out;
    EXPECT_EQ(s, EFI_SUCCESS);
    if (s != EFI_SUCCESS) return out;
    // On success size is the length of the name in bytes with its terminator, for example 10 for
    // "Same", and not the capacity passed in.
    EXPECT_EQ(size, (std::u16string(name.data()).size() + 1) * sizeof(CHAR16));
    out.push_back({name.data(), guid});
  }
}

TEST_F(RuntimeTest, GetNextVariableNameWalksEveryGuid) {
  Boot();
  ASSERT_EQ(Set(u"Boot0001", NV | BS | RT, "1"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Same", BS, "2", kGuidB), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Same", BS, "3", kGuidA), EFI_SUCCESS);
  ASSERT_EQ(Set(u"AVeryLongVariableNameIndeed", NV | BS, "4", kGuidB), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Boot0001", NV | BS | RT, "5"), EFI_SUCCESS);  // a rewrite keeps its place
  auto walk = Walk(rt_);
  // Five writes but four variables. The two named "Same" differ in their GUID and come back in the
  // order they were created.
  ASSERT_EQ(walk.size(), 4u);
  EXPECT_EQ(walk[0].first, u"Boot0001");
  EXPECT_TRUE(walk[0].second == kGuidA);
  EXPECT_EQ(walk[1].first, u"Same");
  EXPECT_TRUE(walk[1].second == kGuidB);
  EXPECT_EQ(walk[2].first, u"Same");
  EXPECT_TRUE(walk[2].second == kGuidA);
  EXPECT_EQ(walk[3].first, u"AVeryLongVariableNameIndeed");

  CHAR16 name[8] = {u'N', u'o', u'n', u'e', 0};
  EFI_GUID guid = kGuidA;
  UINTN size = sizeof name;
  EXPECT_EQ(rt_.GetNextVariableName(&size, name, &guid), EFI_INVALID_PARAMETER);  // not a variable
  // Four characters fill the 8 bytes, leaving no terminator within size. "Same" does exist under
  // kGuidA, so the refusal comes from the missing terminator and not from an unknown name.
  CHAR16 unterminated[4] = {u'S', u'a', u'm', u'e'};
  size = sizeof unterminated;
  EXPECT_EQ(rt_.GetNextVariableName(&size, unterminated, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_.GetNextVariableName(nullptr, name, &guid), EFI_INVALID_PARAMETER);
  size = sizeof name;
  EXPECT_EQ(rt_.GetNextVariableName(&size, name, nullptr), EFI_INVALID_PARAMETER);
}

// The look-up and the store sizes follow deletes in the middle of the list, in-place rewrites and
// appends, in both stores.
TEST_F(RuntimeTest, LookupsAndSizesFollowDeletesRewritesAndAppends) {
  Boot(4096, Path("vars"));
  // The same steps run on the volatile store and then on the non-volatile one. Each pass deletes
  // what it made, so the second starts from an empty store.
  for (UINT32 attrs : {BS, NV | BS}) {
    SCOPED_TRACE(attrs);
    UINT64 max = 0, empty = 0, remaining = 0, biggest = 0;
    ASSERT_EQ(rt_.QueryVariableInfo(attrs, &max, &empty, &biggest), EFI_SUCCESS);
    ASSERT_EQ(Set(u"A", attrs, "aaaa"), EFI_SUCCESS);
    ASSERT_EQ(Set(u"B", attrs, "bb"), EFI_SUCCESS);
    ASSERT_EQ(Set(u"C", attrs, "c"), EFI_SUCCESS);
    // B sits between A and C. After it goes, C must still be found under its own name for both the
    // read and the append that follow.
    ASSERT_EQ(Set(u"B", attrs, ""), EFI_SUCCESS);
    EXPECT_EQ(Get(u"B"), std::nullopt);
    EXPECT_EQ(Get(u"C"), "c");
    ASSERT_EQ(Set(u"C", attrs | APPEND, "cc"), EFI_SUCCESS);
    ASSERT_EQ(Set(u"A", attrs, "a"), EFI_SUCCESS);
    EXPECT_EQ(Get(u"C"), "ccc");
    EXPECT_EQ(Get(u"A"), "a");
    ASSERT_EQ(rt_.QueryVariableInfo(attrs, &max, &remaining, &biggest), EFI_SUCCESS);
    // A and C remain, each costing 32 bytes of overhead and 4 of name, plus 1 byte of data for A
    // and 3 for C: 2 * 36 + 4 = 76. The old "aaaa" and the deleted B must no longer count.
    EXPECT_EQ(empty - remaining, 2 * (kVariableOverhead + 4) + 1 + 3);
    ASSERT_EQ(Set(u"A", attrs, ""), EFI_SUCCESS);
    ASSERT_EQ(Set(u"C", attrs, ""), EFI_SUCCESS);
    ASSERT_EQ(rt_.QueryVariableInfo(attrs, &max, &remaining, &biggest), EFI_SUCCESS);
    EXPECT_EQ(remaining, empty);
  }
  ASSERT_EQ(Set(u"Kept", NV | BS, "k"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Later", NV | BS, "l"), EFI_SUCCESS);
  // Deletes the earlier of the two records just before the restart, so the file must drop it and
  // still yield the one after it.
  ASSERT_EQ(Set(u"Kept", NV | BS, ""), EFI_SUCCESS);
  Reboot(Path("vars"));
  EXPECT_EQ(Get(u"Later"), "l");
  EXPECT_EQ(Get(u"Kept"), std::nullopt);
}

TEST_F(RuntimeTest, StoreLimitRefusesAndKeepsTheOldValue) {
  Boot(256);
  UINT64 max = 0, remaining = 0, biggest = 0;
  ASSERT_EQ(rt_.QueryVariableInfo(NV | BS, &max, &remaining, &biggest), EFI_SUCCESS);
  EXPECT_EQ(max, 256u);
  EXPECT_EQ(remaining, 256u);
  ASSERT_EQ(Set(u"V", NV | BS, std::string(100, 'a')), EFI_SUCCESS);
  ASSERT_EQ(rt_.QueryVariableInfo(NV | BS, &max, &remaining, &biggest), EFI_SUCCESS);
  // 32 + 4 + 100 is 136, which leaves 120 of the 256 bytes.
  EXPECT_EQ(remaining, 256u - (kVariableOverhead + 4 + 100));
  // W would need 32 + 4 + 120 = 156 bytes with 120 free. The append after it would bring V to 36 +
  // 230 = 266, past the whole store.
  EXPECT_EQ(Set(u"W", NV | BS, std::string(120, 'b')), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Set(u"V", NV | BS | APPEND, std::string(130, 'b')), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Get(u"V"), std::string(100, 'a'));
  EXPECT_EQ(Get(u"W"), std::nullopt);
  // Replacing counts the old value as freed; the volatile store has its own limit.
  EXPECT_EQ(Set(u"V", NV | BS, std::string(200, 'c')), EFI_SUCCESS);
  EXPECT_EQ(Set(u"W", BS, std::string(200, 'd')), EFI_SUCCESS);
  // Attributes must name a valid kind of variable here too: none at all, or RT without BS, picks
  // no store.
  EXPECT_EQ(rt_.QueryVariableInfo(0, &max, &remaining, &biggest), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_.QueryVariableInfo(RT, &max, &remaining, &biggest), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_.QueryVariableInfo(NV | BS, nullptr, &remaining, &biggest), EFI_INVALID_PARAMETER);
}

TEST_F(RuntimeTest, NonVolatileVariablesSurviveARestart) {
  std::string file = Path("vars.bin");
  Reboot(file);
  ASSERT_EQ(Set(u"Kept", NV | BS | RT, "persistent"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Other", NV | BS, "b", kGuidB), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Gone", BS, "volatile"), EFI_SUCCESS);
  UINT32 high1 = 0, high2 = 0;
  ASSERT_EQ(rt_.GetNextHighMonotonicCount(&high1), EFI_SUCCESS);
  Reboot(file);
  UINT32 attrs = 0;
  EXPECT_EQ(Get(u"Kept", &attrs), "persistent");
  EXPECT_EQ(attrs, NV | BS | RT);
  EXPECT_EQ(Get(u"Other", nullptr, kGuidB), "b");
  EXPECT_EQ(Get(u"Gone"), std::nullopt);
  ASSERT_EQ(rt_.GetNextHighMonotonicCount(&high2), EFI_SUCCESS);
  // If the first call gave h, the restart makes it h + 1 and the next call h + 2.
  EXPECT_GT(high2, high1 + 1);  // one more per boot, and one per call
  ASSERT_EQ(Set(u"Kept", 0, ""), EFI_SUCCESS);
  Reboot(file);
  EXPECT_EQ(Get(u"Kept"), std::nullopt);
  EXPECT_EQ(Get(u"Other", nullptr, kGuidB), "b");
  // Just "Other" is left: "Gone" was volatile and "Kept" was deleted before the last restart.
  EXPECT_EQ(Walk(rt_).size(), 1u);
}

// Reads a whole file as raw bytes. A file that cannot be opened also reads as an empty string, so
// a test that cares about the difference has to check for existence separately.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A store with its header but damaged records is set aside (PATH.corrupt, then numbered, an
// earlier copy never overwritten); a file without the header is refused and left untouched.
TEST_F(RuntimeTest, DamagedStoreIsSetAsideAndAForeignFileIsLeftAlone) {
  std::string file = Path("vars.bin");
  Reboot(file);
  ASSERT_EQ(Set(u"Kept", NV | BS, "value"), EFI_SUCCESS);
  // The file is read after shutdown has written it, so good is a complete store to derive the
  // damaged ones from.
  ShutdownRuntimeServices();
  booted_ = false;
  const std::string good = Slurp(file);

  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string flipped = good, version = good;
  // Byte 30 lies past the 8 bytes kept by the "header only" case, so the file is still recognised
  // as a store and must be rejected for its contents.
  flipped[30] ^= 0x40;
  version[8] = 2;
  const Case damaged[] = {
      {"truncated", good.substr(0, good.size() - 7)},
      {"flipped bit", flipped},
      {"other version", version},
      {"header only", good.substr(0, 8)},
  };
  // The damaged contents so far, in order: copies[0] belongs in ".corrupt", copies[1] in
  // ".corrupt.2" and so on.
  std::vector<std::string> copies;
  for (const Case& c : damaged) {
    SCOPED_TRACE(c.what);
    // The running services must end before the damaged bytes are planted, because their write-back
    // at shutdown would replace them.
    if (booted_) ShutdownRuntimeServices();
    booted_ = false;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
    ::testing::internal::CaptureStderr();
    Reboot(file);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, ::testing::HasSubstr("is corrupt"));
    EXPECT_EQ(Get(u"Kept"), std::nullopt);
    // After the damaged file was set aside the path holds a new store that takes writes again.
    EXPECT_EQ(Set(u"New", NV | BS, "n"), EFI_SUCCESS);
    copies.push_back(c.bytes);
    // Checks the earlier copies again in every round, so a later start that overwrote one of them
    // would show up here.
    for (size_t n = 1; n <= copies.size(); ++n) {
      const std::string kept = file + ".corrupt" + (n == 1 ? "" : "." + std::to_string(n));
      EXPECT_EQ(Slurp(kept), copies[n - 1]) << kept;
    }
    const std::string newest = copies.size() == 1 ? "" : "." + std::to_string(copies.size());
    EXPECT_THAT(err, ::testing::HasSubstr(file + ".corrupt" + newest));
  }

  const Case foreign[] = {
      {"empty", ""},
      {"garbage", "this is not a store"},
      {"short", "EMUN"},
  };
  for (const Case& c : foreign) {
    SCOPED_TRACE(c.what);
    if (booted_) ShutdownRuntimeServices();
    booted_ = false;
    // Clears out the ".corrupt" files of the rounds above, so the existence check at the end
    // speaks for this case alone.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
    std::string why;
    EXPECT_FALSE(VariableStoreUsable(file, &why));
    EXPECT_THAT(why, ::testing::HasSubstr("not a variable store"));
    ::testing::internal::CaptureStderr();
    Reboot(file);
    // Non-volatile writes fail while the foreign file is in place; the volatile store does not
    // depend on it and keeps working.
    EXPECT_EQ(Set(u"New", NV | BS, "n"), EFI_DEVICE_ERROR);
    EXPECT_EQ(Set(u"Vol", BS, "v"), EFI_SUCCESS);
    ShutdownRuntimeServices();
    booted_ = false;
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("refused"));
    // Compared after shutdown, since the write-back there is the last chance for the file to be
    // changed.
    EXPECT_EQ(Slurp(file), c.bytes);
    EXPECT_FALSE(std::filesystem::exists(file + ".corrupt"));
  }

  // A directory is no store either, and stays as it is.
  const std::string sub = Path("vars-dir");
  std::filesystem::create_directories(sub);
  std::ofstream(sub + "/inside") << "x";
  std::string why;
  EXPECT_FALSE(VariableStoreUsable(sub, &why));
  EXPECT_THAT(why, ::testing::HasSubstr("not a regular file"));
  ::testing::internal::CaptureStderr();
  Reboot(sub);
  EXPECT_EQ(Set(u"New", NV | BS, "n"), EFI_DEVICE_ERROR);
  ShutdownRuntimeServices();
  booted_ = false;
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Slurp(sub + "/inside"), "x");
  // A path with nothing at it is usable: the store is created there.
  EXPECT_TRUE(VariableStoreUsable(Path("missing.bin"), &why));
}

// Temporary files a killed writer left are removed at the next start; a live writer's stay.
TEST_F(RuntimeTest, StaleTemporariesAreRemovedAtStart) {
  std::string file = Path("vars.bin");
  // Gets a process id that no longer belongs to a running process: the child exits at once and
  // waitpid reaps it. _exit leaves without running the test program's exit handlers or flushing
  // its buffers a second time.
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The part after ".tmp." is the writer's process id, and whether that process still runs decides
  // the file's fate. "notapid" names no process, so that file is not taken for a leftover and
  // stays.
  const std::string stale = file + ".tmp." + std::to_string(child), live = file + ".tmp.1",
                    other = file + ".tmp.notapid";
  for (const std::string& p : {stale, live, other}) std::ofstream(p) << "left";
  Reboot(file);
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(live));  // process 1 runs
  EXPECT_TRUE(std::filesystem::exists(other));
}

TEST_F(RuntimeTest, UnwritableStoreRefusesNonVolatileWrites) {
  ::testing::internal::CaptureStderr();
  // The parent directory does not exist, so the store file cannot be created there.
  Reboot(Path("missing-dir/vars.bin"));
  EXPECT_EQ(Set(u"Nv", NV | BS, "x"), EFI_DEVICE_ERROR);
  EXPECT_EQ(Get(u"Nv"), std::nullopt);  // memory and file never disagree
  EXPECT_EQ(Set(u"Vol", BS, "x"), EFI_SUCCESS);
  ShutdownRuntimeServices();
  booted_ = false;
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("cannot write the variable store"));
}

TEST_F(RuntimeTest, InjectedRefusals) {
  Boot();
  ASSERT_EQ(Set(u"Locked", NV | BS, "old"), EFI_SUCCESS);
  RefuseVariableWrites(u"Locked", true);
  EXPECT_EQ(Set(u"Locked", NV | BS, "new"), EFI_WRITE_PROTECTED);
  // A delete counts as a write and is refused as well, while "Free" below is not affected by the
  // lock on another name.
  EXPECT_EQ(Set(u"Locked", 0, ""), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Set(u"Free", NV | BS, "x"), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Locked"), "old");
  RefuseVariableWrites(u"Locked", false);
  EXPECT_EQ(Set(u"Locked", NV | BS, "new"), EFI_SUCCESS);
  // The empty name stands for every variable, so "Free" fails without being named.
  FailVariableWrites(u"", EFI_DEVICE_ERROR);
  EXPECT_EQ(Set(u"Free", NV | BS, "y"), EFI_DEVICE_ERROR);
  FailVariableWrites(u"", EFI_SUCCESS);
  EXPECT_EQ(Set(u"Free", NV | BS, "y"), EFI_SUCCESS);
}

TEST_F(RuntimeTest, ExitBootServicesHidesBootOnlyVariables) {
  ExpectRule("variable after ExitBootServices");
  Boot();
  ASSERT_EQ(Set(u"Boot", BS, "b"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Run", BS | RT, "r"), EFI_SUCCESS);
  RuntimeExitBootServices();
  EXPECT_EQ(Get(u"Boot"), std::nullopt);
  EXPECT_EQ(Get(u"Run"), "r");
  // Without RUNTIME_ACCESS the new variable could not be seen at this stage, so creating it is
  // refused.
  EXPECT_EQ(Set(u"Boot2", BS, "x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Walk(rt_).size(), 1u);
  // Volatile runtime variables are read-only now; each attempt breaks a rule.
  size_t before = RulesBroken().size();
  EXPECT_EQ(Set(u"Run", BS | RT, "new"), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Set(u"Run", BS | RT | APPEND, "+"), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Set(u"Run", BS | RT, ""), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Set(u"Run", 0, ""), EFI_WRITE_PROTECTED);
  // Nothing called "Run2" exists that could be write-protected, so creating a volatile variable
  // gives EFI_INVALID_PARAMETER instead. It still breaks the rule, which makes five entries for
  // five attempts.
  EXPECT_EQ(Set(u"Run2", BS | RT, "x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RulesSince(before), std::vector<std::string>(5, "variable after ExitBootServices"));
  EXPECT_EQ(Get(u"Run"), "r");
  EXPECT_EQ(Set(u"NvRun", NV | BS | RT, "n"), EFI_SUCCESS);
  // Still five: creating a non-volatile runtime variable is allowed at this stage and breaks no
  // rule.
  EXPECT_EQ(RulesSince(before).size(), 5u);
}

TEST_F(RuntimeTest, RuntimeWriteCannotShadowAHiddenVariable) {
  std::string file = Path("vars.bin");
  Reboot(file);
  ASSERT_EQ(Set(u"Boot", NV | BS, "boot only"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Other", NV | BS | RT, "o"), EFI_SUCCESS);
  RuntimeExitBootServices();
  // The boot-only "Boot" is hidden now but still in the store. Accepting this write would put a
  // second record with the same name and GUID beside it.
  EXPECT_EQ(Set(u"Boot", NV | BS | RT, "runtime"), EFI_INVALID_PARAMETER);
  // A delete gets the answer for a missing variable, and the restart below shows that the hidden
  // one survived it.
  EXPECT_EQ(Set(u"Boot", 0, ""), EFI_NOT_FOUND);
  ::testing::internal::CaptureStderr();
  Reboot(file);
  // Silence on loading shows that the store was not found corrupt, as a damaged one is reported on
  // stderr.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(Get(u"Boot"), "boot only");
  EXPECT_EQ(Get(u"Other"), "o");
}

// EFI_VARIABLE_AUTHENTICATION_2 with an empty PKCS7 certificate, then the payload.
std::string Timed(uint16_t year, uint8_t second, const std::string& payload, uint16_t certType = 0x0EF1) {
  EFI_TIME t{};
  t.Year = year;
  t.Month = 5;
  t.Day = 1;
  t.Second = second;
  std::string s(reinterpret_cast<const char*>(&t), sizeof t);
  // The header counts itself: 4 bytes of length, 2 of revision, 2 of type and 16 of GUID make 24,
  // with no certificate data after them.
  uint32_t length = 24;
  uint16_t revision = 0x0200;
  const EFI_GUID pkcs7 = {0x4AAFD29D, 0x68DF, 0x49EE, {0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7}};
  s.append(reinterpret_cast<const char*>(&length), 4);
  s.append(reinterpret_cast<const char*>(&revision), 2);
  s.append(reinterpret_cast<const char*>(&certType), 2);
  s.append(reinterpret_cast<const char*>(&pkcs7), 16);
  return s + payload;
}

// Matches AuthenticatedWritePolicy. Refusing a single name lets the test show that the verdict is
// taken for each write, with "dbx" still passing.
EFI_STATUS RefuseDb(const CHAR16* name, const EFI_GUID&, UINT32, const uint8_t*, size_t) {
  return std::u16string(name) == u"db" ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
}

TEST_F(RuntimeTest, TimeBasedAuthenticatedWrites) {
  Boot();
  const UINT32 a = NV | BS | RT | TIMED;
  UINT32 attrs = 0;
  ASSERT_EQ(Set(u"KEK", a, Timed(2024, 1, "one")), EFI_SUCCESS);
  EXPECT_EQ(Get(u"KEK", &attrs), "one");  // the descriptor is not stored
  EXPECT_EQ(attrs, a);
  // An equal timestamp is not later, so it is refused just like the older one after it.
  EXPECT_EQ(Set(u"KEK", a, Timed(2024, 1, "same second")), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Set(u"KEK", a, Timed(2023, 1, "older")), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Set(u"KEK", a | APPEND, Timed(2023, 1, "+two")), EFI_SUCCESS);  // appends may be older
  EXPECT_EQ(Get(u"KEK"), "one+two");
  EXPECT_EQ(Set(u"KEK", a, Timed(2024, 2, "three")), EFI_SUCCESS);
  EXPECT_EQ(Get(u"KEK"), "three");
  // Its timestamp is newer than the stored one, so the certificate type is what fails. The five
  // bytes of "short" after it cannot even hold the 40-byte descriptor.
  EXPECT_EQ(Set(u"KEK", a, Timed(2024, 3, "x", 0x0002)), EFI_SECURITY_VIOLATION);  // not a GUID certificate
  EXPECT_EQ(Set(u"KEK", a, "short"), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Set(u"KEK", 0, ""), EFI_SECURITY_VIOLATION);  // only an authenticated write deletes it
  EXPECT_EQ(Set(u"KEK", NV | BS | RT, "plain"), EFI_INVALID_PARAMETER);
  RelaxAuthenticatedTimestamps(true);
  // Second 2 of 2024 is already stored with "three", so this write passes because of the relaxed
  // check alone.
  EXPECT_EQ(Set(u"KEK", a, Timed(2024, 2, "again")), EFI_SUCCESS);
  RelaxAuthenticatedTimestamps(false);
  // 2025 with second 0 is later than 2024 with second 2, since the year counts first. The strict
  // comparison is back on, so a delete has to pass it too.
  EXPECT_EQ(Set(u"KEK", a, Timed(2025, 0, "")), EFI_SUCCESS);  // header only: delete
  EXPECT_EQ(Get(u"KEK"), std::nullopt);
  SetAuthenticatedWritePolicy(RefuseDb);
  EXPECT_EQ(Set(u"db", a, Timed(2024, 1, "sig")), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Set(u"dbx", a, Timed(2024, 1, "sig")), EFI_SUCCESS);
  // Back to the default, so the refusal of "db" does not outlast this test.
  SetAuthenticatedWritePolicy(nullptr);
}

TEST_F(RuntimeTest, SetTimeValidation) {
  Boot();
  // The order runs from year down to nanosecond, then zone and daylight. Defaults give midnight
  // with no zone offset, so a case spells out just the fields up to the one it tests.
  auto T = [](uint16_t y, uint8_t mo, uint8_t d, uint8_t h = 0, uint8_t mi = 0, uint8_t s = 0, uint32_t ns = 0,
              int16_t tz = 0, uint8_t dl = 0) {
    EFI_TIME t{};
    t.Year = y, t.Month = mo, t.Day = d, t.Hour = h, t.Minute = mi, t.Second = s;
    t.Nanosecond = ns, t.TimeZone = tz, t.Daylight = dl;
    return t;
  };
  struct Case {
    const char* what;
    EFI_TIME time;
    bool valid;
  };
  const Case cases[] = {
      {"plain", T(2024, 6, 15, 12, 30, 45), true},
      {"leap day", T(2024, 2, 29), true},
      {"no leap day", T(2023, 2, 29), false},
      {"2000 is a leap year", T(2000, 2, 29), true},
      {"2100 is not", T(2100, 2, 29), false},
      {"first year", T(1900, 1, 1), true},
      {"before 1900", T(1899, 12, 31), false},
      {"last year", T(9999, 12, 31, 23, 59, 59, 999999999), true},
      {"after 9999", T(10000, 1, 1), false},
      {"month 0", T(2024, 0, 1), false},
      {"month 13", T(2024, 13, 1), false},
      {"day 0", T(2024, 1, 0), false},
      {"April 31", T(2024, 4, 31), false},
      {"hour 24", T(2024, 1, 1, 24), false},
      {"minute 60", T(2024, 1, 1, 0, 60), false},
      {"second 60", T(2024, 1, 1, 0, 0, 60), false},
      {"nanosecond 1e9", T(2024, 1, 1, 0, 0, 0, 1000000000), false},
      {"zone -1440", T(2024, 1, 1, 0, 0, 0, 0, -1440), true},
      {"zone 1441", T(2024, 1, 1, 0, 0, 0, 0, 1441), false},
      {"zone unspecified", T(2024, 1, 1, 0, 0, 0, 0, EFI_UNSPECIFIED_TIMEZONE), true},
      {"daylight bits", T(2024, 1, 1, 0, 0, 0, 0, 0, 3), true},
      {"unknown daylight bit", T(2024, 1, 1, 0, 0, 0, 0, 0, 4), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The table is const and SetTime takes a pointer to a modifiable time, so each case is passed
    // as a copy.
    EFI_TIME t = c.time;
    EXPECT_EQ(rt_.SetTime(&t), c.valid ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
  }
  EXPECT_EQ(rt_.SetTime(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(RuntimeTest, ClockRunsOnMachineTime) {
  Boot();
  EFI_TIME t{};
  t.Year = 2024, t.Month = 2, t.Day = 28, t.Hour = 23, t.Minute = 59, t.Second = 59;
  t.TimeZone = 60, t.Daylight = EFI_TIME_ADJUST_DAYLIGHT;
  ASSERT_EQ(rt_.SetTime(&t), EFI_SUCCESS);
  // 23:59:59 plus 1.5 s is 00:00:00.5 on the next day. 2024 is a leap year, so that day is 29
  // February, and one step carries through seconds, minutes, hours and the day.
  gNow += 1500000000;  // 1.5 s
  EFI_TIME now{};
  EFI_TIME_CAPABILITIES caps{};
  ASSERT_EQ(rt_.GetTime(&now, &caps), EFI_SUCCESS);
  EXPECT_EQ(now.Year, 2024);
  EXPECT_EQ(now.Month, 2);
  EXPECT_EQ(now.Day, 29);
  EXPECT_EQ(now.Hour, 0);
  EXPECT_EQ(now.Second, 0);
  EXPECT_EQ(now.Nanosecond, 500000000u);
  // The zone and the daylight bits are handed back as set; they do not shift the hour that is
  // read.
  EXPECT_EQ(now.TimeZone, 60);
  EXPECT_EQ(now.Daylight, EFI_TIME_ADJUST_DAYLIGHT);
  EXPECT_GT(caps.Resolution, 0u);
  SetWallClock(t);
  ASSERT_EQ(rt_.GetTime(&now, nullptr), EFI_SUCCESS);
  // The clock counts from the moment it is set, so the 1.5 s that passed before do not push it
  // into the 29th again.
  EXPECT_EQ(now.Day, 28);
  FailGetTime(EFI_DEVICE_ERROR);
  EXPECT_EQ(rt_.GetTime(&now, nullptr), EFI_DEVICE_ERROR);
  // The injected failure is cleared first, so the null time pointer is what the next call is
  // refused for.
  FailGetTime(EFI_SUCCESS);
  EXPECT_EQ(rt_.GetTime(nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(RuntimeTest, ResetAndTheUnsupportedServices) {
  Boot();
  // "reason" in 16-bit characters with its terminator takes 14 bytes, and one binary byte follows.
  // sizeof counts 16 with the literal's own terminator, so 15 are passed, and the record must keep
  // them whole, zero bytes included.
  const char data[] = "r\0e\0a\0s\0o\0n\0\0\0\xAB";
  rt_.ResetSystem(EfiResetWarm, EFI_ABORTED, sizeof data - 1, data);
  ASSERT_EQ(gPowerOffs.size(), 1u);
  EXPECT_TRUE(gPowerOffs[0].reset);
  EXPECT_EQ(gPowerOffs[0].resetType, EfiResetWarm);
  EXPECT_EQ(gPowerOffs[0].resetStatus, EFI_ABORTED);
  EXPECT_EQ(gPowerOffs[0].resetData, std::string(data, sizeof data - 1));
  // The services keep their own record of the reset beside the one given to the power switch.
  EXPECT_TRUE(LastResetSystem().happened);

  BOOLEAN enabled, pending;
  EFI_TIME t{};
  EXPECT_EQ(rt_.GetWakeupTime(&enabled, &pending, &t), EFI_UNSUPPORTED);
  EXPECT_EQ(rt_.SetWakeupTime(TRUE, &t), EFI_UNSUPPORTED);
  EXPECT_EQ(rt_.SetVirtualAddressMap(0, 0, 1, nullptr), EFI_UNSUPPORTED);
  void* p = nullptr;
  EXPECT_EQ(rt_.ConvertPointer(0, &p), EFI_UNSUPPORTED);
  EXPECT_EQ(rt_.UpdateCapsule(nullptr, 0, 0), EFI_UNSUPPORTED);
  UINT64 max;
  EFI_RESET_TYPE type;
  EXPECT_EQ(rt_.QueryCapsuleCapabilities(nullptr, 0, &max, &type), EFI_UNSUPPORTED);
  UINT32 a = 0, b = 0;
  EXPECT_EQ(rt_.GetNextHighMonotonicCount(&a), EFI_SUCCESS);
  EXPECT_EQ(rt_.GetNextHighMonotonicCount(&b), EFI_SUCCESS);
  // Two calls in a row differ by exactly one, with no restart in between to add its own step.
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(rt_.GetNextHighMonotonicCount(nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace emu
